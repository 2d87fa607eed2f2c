// The task module's own header: the shared task every TASK value, the queue and transfer
// records point at, and what the module's files share.
//
// Invariants: the task mutex guards state, worker thread id, times, handle count, result,
// flags, code, message and the waiters; it is never held together with the pool mutex (a waker
// gives a waiter's count as blocked back without it). The result value
// lives in the creator runtime and is touched only on that runtime's owner thread: made by the
// first AWAIT there, dropped when the last TASK value there dies. Everything the worker reads
// (module, transfers, streams, limits) is written before the task is queued and never after.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "modules/task/task.h"
#include "modules/task_pool/task_pool.h"
#include "modules/transfer/transfer.h"
#include "runtime/platform/platform.h"

struct ov_bytecode_module;

enum zarno_task_run_state : uint32_t {
    ZARNO_TASK_PENDING = 0,
    ZARNO_TASK_RUNNING = 1,
    ZARNO_TASK_COMPLETED = 2,
    ZARNO_TASK_FAULTED = 3,
};

struct zarno_task_global_transfer {
    char *name;
    zarno_task_transfer *value;
};

struct zarno_task {
    zarno_task_pool_job job;  // first: the pool's view of the task (claimed flag, operations)
    std::atomic<int32_t> references;
    ov_platform_mutex *mutex;
    zarno_task_pool_wait_list waiters;  // threads waiting for it to finish, posted when it does
    uint32_t state;  // zarno_task_run_state
    // Set with the final state (task mutex held); read without it by an awaiter's spin.
    std::atomic<uint8_t> done;
    uint64_t worker_thread_id;
    uint64_t id;
    uint64_t created_ns;
    uint64_t finished_ns;
    ov_runtime *creator;  // borrowed; may be gone while the task lives on elsewhere
    uint64_t creator_id;  // ov_runtime_id of the creator: what runtimes are compared by
    uint64_t handle_count;
    ov_value result;
    uint8_t result_materialized;
    uint8_t result_faulted;
    zarno_task_transfer *result_transfer;
    uint8_t faulted;
    char code[16];
    char *message;
    ov_bytecode_module *module;
    uint32_t function_index;
    zarno_task_transfer *receiver;
    zarno_task_transfer **arguments;
    uint64_t argument_count;
    zarno_task_global_transfer *globals;
    uint64_t global_count;
    FILE *output;
    FILE *error;
    uint64_t instruction_budget;
    uint64_t call_depth_limit;
    uint8_t trace_dispatch;
};

// A new task with one reference, its id and mutex, created now in `creator`. NULL
// when memory or the primitives run out.
zarno_task *zarno_task_new(ov_runtime *creator);
void zarno_task_retain(zarno_task *task);
void zarno_task_release(zarno_task *task);  // the last reference frees everything it holds

// The task of a TASK value reachable from this thread; NULL otherwise.
zarno_task *zarno_task_of(const ov_value *value);
// A TASK value for the task in `context` taking over one reference of the caller's (released
// when no value results). False with *message.
[[nodiscard]] bool zarno_task_native_value(ov_execution_context *context, zarno_task *task,
                                           ov_value *out, char **message);

// Capture with shared objects allowed: TASK, DATABASE and synchronization values cross.
[[nodiscard]] zarno_task_transfer *zarno_task_capture_shared(const ov_value *value,
                                                             char **message);

// The pool's operations on a task (task_run.cpp runs it).
extern const zarno_task_pool_job_ops zarno_task_job_ops;

// Whether `runtime` is the task's creator runtime. Compared by the process-unique id: a task can
// outlive its creator, and a later runtime may be allocated where the creator was.
inline bool zarno_task_in_creator(const zarno_task *task, const ov_runtime *runtime) {
    return runtime != nullptr && ov_runtime_id(runtime) == task->creator_id;
}

// Finished: completed or faulted (task mutex held).
inline bool zarno_task_finished_locked(const zarno_task *task) {
    return task->state == ZARNO_TASK_COMPLETED || task->state == ZARNO_TASK_FAULTED;
}

// Waits for the task to finish (task_wait.cpp). `limited` false: without limit, and a pool
// thread then runs the task itself when it is still queued. False with the code and message: a
// time-out, a wait that would deadlock, or one for a task no pool thread could ever take.
[[nodiscard]] bool zarno_task_wait_ready(zarno_task *task, bool limited, uint64_t timeout_ms,
                                         char *code, size_t code_capacity, char **message);
// WaitOnly and JoinDependency (task_wait.cpp).
[[nodiscard]] bool zarno_task_wait_only(zarno_task *task, ov_value *out, char *code,
                                        size_t code_capacity, char **message);
// JoinDependency of a reachable TASK value: AWAIT in the creator runtime, elsewhere a fresh copy
// of the result in the caller's runtime.
[[nodiscard]] bool zarno_task_join_dependency(ov_execution_context *context, const ov_value *value,
                                              ov_value *out, char *code, size_t code_capacity,
                                              char **message);

// Writes a code into a caller's buffer.
void zarno_task_set_code(char *code, size_t capacity, const char *text);
