// The process-wide task pool: threads started on first use, one bounded ring of queued jobs,
// drained and joined at process exit.
//
// The pool knows a job only by the header below; the task module embeds it in its shared task.
// The ring holds one reference per queued job (taken at submit, dropped after the run). A job
// runs at most once: whoever swaps its claimed flag to 1 runs it.
//
// Waiting is managed, never helped: a pool thread about to block (AWAIT of a running task, a
// MUTEX, a CHANNEL, a full queue) tells the pool, which wakes an idle thread or starts a spare
// so that ZARNO_TASK_WORKERS unblocked threads keep taking queued jobs; spares that stay idle
// for a while end. Running unrelated queued jobs on a waiting stack instead made the waiter's
// progress hang on whatever it picked up (a producer run beneath its own consumer never
// returns). The one job a waiter runs itself is the very job it waits for, still queued.
//
// ZARNO_TASK_MAX_THREADS caps all pool threads. At the cap a job that no thread could ever take
// (every pool thread blocked, none idle) is refused with a message naming the cap.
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
    uint64_t slot;        // the pool's: ring index while queued (pool mutex)
    uint64_t reserved_ns;  // the pool's: until then only its submitter takes it (pool mutex)
};

enum zarno_task_pool_state : uint32_t {
    ZARNO_TASK_POOL_NONE = 0,
    ZARNO_TASK_POOL_INITIALISING = 1,
    ZARNO_TASK_POOL_READY = 2,
    ZARNO_TASK_POOL_FAILED = 3,
    ZARNO_TASK_POOL_STOPPING = 4,
};

// Native stack of a pool thread: address space, committed only as deep recursion touches it.
inline constexpr size_t ZARNO_TASK_POOL_STACK_BYTES = 64u * 1024u * 1024u;
// A pool thread runs the job it waits for itself only with at least this much stack left.
inline constexpr size_t ZARNO_TASK_POOL_STACK_RESERVE = 1024u * 1024u;
// Jobs the pool runs at once, nested or not, are at most this many: a pool thread nests at most
// min(128, this / ZARNO_TASK_MAX_THREADS) runs. Each running task holds a runtime of its own
// (memory and mappings), so a chain of awaits stops with the cap's error at this length
// instead of exhausting the process's memory or its map count.
inline constexpr uint64_t ZARNO_TASK_POOL_MAX_RUNS = 32768;
inline constexpr uint32_t ZARNO_TASK_POOL_MAX_NESTING = 128;
// A spare thread that found nothing to run for this long ends.
inline constexpr uint64_t ZARNO_TASK_POOL_SPARE_IDLE_MS = 3000;
// The job a running pool thread queued last is left to that thread for this long (unless it
// blocks, queues another job or finishes first): it usually awaits it next and then runs it
// itself. A job another thread took instead holds the awaiting thread blocked for as long as
// it runs, so a chain of such awaits would otherwise cost a thread for every lost race; the
// time outlasts a time slice on a busy machine.
inline constexpr uint64_t ZARNO_TASK_POOL_RESERVE_MS = 10;

// Starts the pool when needed and queues the job (one reference taken for the ring). False
// with a heap message in *message (the slot's old text freed) when the pool cannot start, is
// stopping, the queue stays full for the submit time-out, or no thread could ever take the job.
[[nodiscard]] bool zarno_task_pool_submit(zarno_task_pool_job *job, char **message);

// Starts the pool when needed; the worker count, 0 when the pool cannot start.
uint64_t zarno_task_pool_size(void);
// What the pool took from the environment (0 before it started).
uint64_t zarno_task_pool_capacity(void);
uint64_t zarno_task_pool_submit_timeout_ms(void);
uint64_t zarno_task_pool_max_threads(void);
// Pool threads alive now, and the most that were alive at once since the start.
uint64_t zarno_task_pool_thread_count(void);
uint64_t zarno_task_pool_peak_threads(void);

// True on the pool's own threads.
bool zarno_task_pool_current_is_worker(void);

// On a pool thread with room on its stack and under its nesting bound: takes `job` out of the
// queue when it is still there and runs it here (true). The caller holds a reference. False
// when the job was taken already, is not queued, or this thread may not nest it.
bool zarno_task_pool_run_queued(zarno_task_pool_job *job);

// A pool thread about to block tells the pool first and the pool keeps its workers' worth of
// threads taking jobs. `needs_queued_job`: the thread waits for a job still in the queue; when
// no thread could ever take it (at the cap, every thread blocked) the call refuses with a
// message and the thread is not counted as blocked. Other threads: always true, nothing done.
[[nodiscard]] bool zarno_task_pool_block_begin(bool needs_queued_job, char **message);
// The blocked thread runs again (only after a true block_begin on a pool thread).
void zarno_task_pool_block_end(void);
