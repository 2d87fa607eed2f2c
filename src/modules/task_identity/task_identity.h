// Which asynchronous task is running on this thread. Values that belong to one task execution
// (DATABASE, FILE, binary files, digest states) record the id when they are made and refuse
// use under another; a locked MUTEX is owned by it.
#pragma once

#include <cstdint>

// The id of the task running on the calling thread; 0 outside any task.
uint64_t zarno_task_current_execution_id(void);

// A fresh id for a new task: 1, 2, 3 and so on, never 0.
uint64_t zarno_task_take_execution_id(void);

// Runs a task under its id: sets the thread's id for the object's lifetime and gives the
// previous one back on every way out, so a task run nested on a waiting worker's stack hands
// the outer task its id again.
class zarno_task_execution_scope {
public:
    explicit zarno_task_execution_scope(uint64_t id);
    ~zarno_task_execution_scope();
    zarno_task_execution_scope(const zarno_task_execution_scope &) = delete;
    zarno_task_execution_scope &operator=(const zarno_task_execution_scope &) = delete;

private:
    uint64_t saved_;
};
