// The process-wide task pool: threads started on first use, one bounded ring of queued jobs,
// drained and joined at process exit.
//
// The pool knows a job only by the header below; the task module embeds it in its shared task.
// The ring holds one reference per queued job (taken at submit, dropped after the run). A job
// runs at most once: whoever takes its claimed flag for good runs it (or refuses it). A thread
// that took a job off the ring first prepares to run it (a task makes its runtime) and takes it
// for good only then; until then a thread that awaits the job may take it over and run it
// itself, and the first thread drops what it prepared.
//
// Waiting is managed, never helped: a pool thread about to block (AWAIT of a running task, a
// MUTEX, a CHANNEL, room in a full queue) tells the pool, which wakes an idle thread or starts a
// spare so that ZARNO_TASK_WORKERS unblocked threads keep taking queued jobs; spares that stay
// idle for a while end. A thread counts as blocked exactly while it is: whoever wakes it gives
// its count back at once (see zarno_task_pool_waiter), so a released thread is never taken for
// a blocked one. The one job a waiter runs itself is the very job it waits for, still queued,
// and it wins it only by taking it out of the ring first: nothing holds a job back for anyone.
//
// ZARNO_TASK_MAX_THREADS caps all pool threads. When every pool thread is blocked at the cap (or
// below it, when no further thread could be started) and a job has stayed queued for the submit
// time-out, the pool's watch refuses that job: its task fails with a message naming the cap, and
// whoever awaits it gets that error. A pool thread whose submit finds the queue full runs the
// new job itself, so that no thread ever waits for room that only its own waiting keeps full.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/platform/platform.h"
#include "runtime/platform/semaphore.h"

struct zarno_task_pool_job;

// What the pool calls on a job. `prepare` (may be NULL: nothing to prepare, and no awaiter can
// take the job over) makes what `run` needs on the running thread and runs none of the job's
// work; `abandon` drops it when an awaiter took the job over. `retain` and `release` manage the
// ring's reference; `release` may free the job and must not enter the pool. `refuse` ends a job
// the pool claimed and will never run with the failure `message`; it must not enter the pool
// either.
struct zarno_task_pool_job_ops {
    void *(*prepare)(zarno_task_pool_job *job);
    void (*run)(zarno_task_pool_job *job, void *prepared);
    void (*abandon)(zarno_task_pool_job *job, void *prepared);
    void (*refuse)(zarno_task_pool_job *job, const char *message);
    void (*retain)(zarno_task_pool_job *job);
    void (*release)(zarno_task_pool_job *job);
};

// The claimed flag of a job.
inline constexpr uint8_t ZARNO_TASK_POOL_FREE = 0;
inline constexpr uint8_t ZARNO_TASK_POOL_STARTING = 1;  // a thread prepares to run it
inline constexpr uint8_t ZARNO_TASK_POOL_TAKEN = 2;     // run or refused by whoever took it

struct zarno_task_pool_job {
    std::atomic<uint8_t> claimed;
    const zarno_task_pool_job_ops *ops;
    uint64_t slot;       // the pool's: ring index while queued (pool mutex)
    uint64_t queued_ns;  // the pool's: when it was queued (pool mutex)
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
// A pool thread runs a job nested on its stack only with at least this much stack left.
inline constexpr size_t ZARNO_TASK_POOL_STACK_RESERVE = 1024u * 1024u;
// Jobs running at once, nested or not, past which no thread nests another one: each running
// task holds a runtime of its own, so a chain of awaits stops with the cap's error near this
// length instead of exhausting the process's memory or its map count.
inline constexpr uint64_t ZARNO_TASK_POOL_MAX_RUNS = 32768;
// A spare thread that found nothing to run for this long ends.
inline constexpr uint64_t ZARNO_TASK_POOL_SPARE_IDLE_MS = 3000;

// Starts the pool when needed and queues the job (one reference taken for the ring). On a pool
// thread a full queue runs the job at once on the caller's stack instead. False with a heap
// message in *message (the slot's old text freed) when the pool cannot start, is stopping, or
// the queue stays full for the submit time-out (or, on a pool thread that may not nest the job,
// when no other thread could ever make room).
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

// On a pool thread with room on its stack and under the run bound: takes `job` out of the
// queue when it is still there, or over from a thread still preparing to run it, and runs it
// here (true). The caller holds a reference. False when the job was taken for good already, was
// never queued, or this thread may not nest it.
bool zarno_task_pool_run_queued(zarno_task_pool_job *job);

// A pool thread's count as blocked. Taken by zarno_task_pool_block_begin and given back exactly
// once: by whoever wakes the thread (through its waiter) or by the thread itself.
struct zarno_task_pool_blocking {
    std::atomic<uint8_t> counted{0};
};

// A pool thread about to block tells the pool first, which keeps its workers' worth of threads
// taking jobs. True when counted (a pool thread); other threads: false, nothing done.
bool zarno_task_pool_block_begin(zarno_task_pool_blocking *blocking);
// Gives the count back when still held; any thread may call it, under any lock.
void zarno_task_pool_block_end(zarno_task_pool_blocking *blocking);

// The calling thread's own semaphore, which its waits park on; NULL when none can be made.
ov_platform_semaphore *zarno_task_pool_parker(void);

// A thread parked on the wait list of some object, whose mutex guards the list. The record
// lives on the waiting thread's stack; the waker takes it off the list, gives back its count as
// blocked and posts its semaphore, and the waiter never leaves before it took that post.
struct zarno_task_pool_waiter {
    ov_platform_semaphore *wake;
    zarno_task_pool_waiter *next;
    zarno_task_pool_waiter *previous;
    zarno_task_pool_blocking *blocking;  // NULL for a thread outside the pool
    bool listed;
};

struct zarno_task_pool_wait_list {
    zarno_task_pool_waiter *head = nullptr;
    zarno_task_pool_waiter *tail = nullptr;
};

// Parks the calling thread on `list` until a waker takes it off or the monotonic clock reaches
// `deadline_ns` (UINT64_MAX: no deadline). `mutex` guards the list: held on entry, let go while
// parked, held again on return. True when woken. False at the deadline, or when the thread has
// no semaphore (it then waits a millisecond, so a caller's loop still goes round).
bool zarno_task_pool_park(zarno_task_pool_wait_list *list, ov_platform_mutex *mutex,
                          zarno_task_pool_blocking *blocking, uint64_t deadline_ns);
// Takes the first waiter off `list` (its mutex held) and gives back its count as blocked. The
// semaphore to post once the mutex is let go, NULL when nobody waits.
ov_platform_semaphore *zarno_task_pool_wake_one(zarno_task_pool_wait_list *list);
// Takes every waiter off `list` (its mutex held), giving back their counts as blocked; the
// waiters, linked through `next`, to post with zarno_task_pool_post_all once the mutex is let go.
zarno_task_pool_waiter *zarno_task_pool_take_all(zarno_task_pool_wait_list *list);
void zarno_task_pool_post_all(zarno_task_pool_waiter *waiters);
