// The process-wide task pool: worker threads started on first use, one bounded ring of queued
// jobs, drained and joined at process exit.
//
// The pool knows a job only by the header below; the task module embeds it in its shared task.
// The ring holds one reference per queued job (taken at submit, dropped after the run or when a
// claimed entry is skipped). A job runs at most once: whoever swaps its claimed flag to 1 runs
// it, whether a worker taking it from the ring or a waiting worker that runs the job it waits
// for itself; the entry such a run leaves behind is skipped when it reaches the head.
//
// Waiting workers help, within bounds: a worker that must wait (AWAIT, MUTEX, CHANNEL, a full
// queue) runs other queued jobs only while fewer than ZARNO_TASK_POOL_MAX_HELP_DEPTH runs are
// nested on its stack and no run on the thread holds a locked MUTEX; otherwise it waits as any
// other thread does. Unbounded helping nests as deep as the queue is long and can bury the
// holder of a MUTEX beneath a run that wants it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct zarno_task_pool_job;

// What the pool calls on a job. `retain` and `release` manage the ring's reference; `release`
// may free the job and must not enter the pool.
struct zarno_task_pool_job_ops {
    void (*run)(zarno_task_pool_job *job);
    void (*retain)(zarno_task_pool_job *job);
    void (*release)(zarno_task_pool_job *job);
};

struct zarno_task_pool_job {
    std::atomic<uint8_t> claimed;
    const zarno_task_pool_job_ops *ops;
};

enum zarno_task_pool_state : uint32_t {
    ZARNO_TASK_POOL_NONE = 0,
    ZARNO_TASK_POOL_INITIALISING = 1,
    ZARNO_TASK_POOL_READY = 2,
    ZARNO_TASK_POOL_FAILED = 3,
    ZARNO_TASK_POOL_STOPPING = 4,
};

// Runs nested on one thread beyond which a waiting worker stops running other queued jobs.
inline constexpr uint32_t ZARNO_TASK_POOL_MAX_HELP_DEPTH = 8;
// Native stack of a worker: address space, committed only as deep recursion touches it.
inline constexpr size_t ZARNO_TASK_POOL_STACK_BYTES = 64u * 1024u * 1024u;
// A worker runs the job it waits for itself only with at least this much stack left.
inline constexpr size_t ZARNO_TASK_POOL_STACK_RESERVE = 1024u * 1024u;

// Starts the pool when needed and queues the job (one reference taken for the ring). False
// with a heap message in *message (the slot's old text freed) when the pool cannot start, is
// stopping, or the queue stays full for the submit time-out.
[[nodiscard]] bool zarno_task_pool_submit(zarno_task_pool_job *job, char **message);

// Starts the pool when needed; the worker count, 0 when the pool cannot start.
uint64_t zarno_task_pool_size(void);
// The queue capacity and submit time-out the pool took from the environment (0 before start).
uint64_t zarno_task_pool_capacity(void);
uint64_t zarno_task_pool_submit_timeout_ms(void);

// True on the pool's own worker threads.
bool zarno_task_pool_current_is_worker(void);

// Whether a wait on this thread may run other queued jobs now (a worker, under the nesting
// bound, holding no MUTEX).
bool zarno_task_pool_may_help(void);

// On a worker that may help: runs one queued job and answers true; false when none ran.
bool zarno_task_pool_execute_one_available(void);

// Runs `job` on the calling thread when nobody claimed it yet (true), as a nested run. The
// caller holds a reference. A worker waiting for a job it can run itself uses it; so does the
// pool. False when the job was already claimed.
bool zarno_task_pool_run_claimed(zarno_task_pool_job *job);

// True when the calling worker has room on its stack to run a waited-for job itself.
bool zarno_task_pool_stack_allows_nesting(void);

// Runs nested on the calling thread right now (0 outside any run).
uint32_t zarno_task_pool_nesting_depth(void);
// The deepest nesting at which any thread ran a queued job while helping (that run included),
// since the process started.
uint32_t zarno_task_pool_deepest_help(void);

// The MUTEX module counts the mutexes that runs on this thread hold locked; each run restores
// the count it found when it ends (a task that ends holding a lock gives up its share).
void zarno_task_pool_note_mutex_locked(void);
void zarno_task_pool_note_mutex_unlocked(void);
