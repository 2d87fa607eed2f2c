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
// A start that finds the queue full waits for room like any other waiter; it never runs the new
// job on its own stack, where the job could wait for the very caller beneath it.
//
// A wait that can never end is an error. The pool knows every thread that may act on what the
// program's threads share: its own threads, and each other thread from its first task or
// synchronization object on (zarno_task_pool_enlist). When every one of them is idle with
// nothing queued or parked in a wait for good (without a time-out of its own, or for room in
// the queue), and this lasts for ZARNO_TASK_DEADLOCK_GRACE_MS with nothing released meanwhile,
// the watch thread ends those waits with the deadlock (OVR3034): first, when tasks are queued
// that no thread can take (the cap), by refusing those tasks, whose awaiters then go on; when
// that releases nobody, by ending every wait for good. Timed waits, SLEEP and work outside the
// pool's waits never count, so a thread in one keeps the program alive.
//
// ZARNO_TASK_MAX_THREADS caps all pool threads; it bounds memory, not progress. When every pool
// thread is parked for good at the cap (or below it, when no further thread could be started)
// and a job has stayed queued for the submit time-out, the watch refuses that job: its task
// fails with a message naming the cap, and whoever awaits it gets that error.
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
// the pool claimed and will never run with the failure `message` and, when the deadlock rule
// refused it, ZARNO_TASK_DEADLOCK_CODE as `code` (NULL: the cap's refusal); it must not enter
// the pool either.
struct zarno_task_pool_job_ops {
    void *(*prepare)(zarno_task_pool_job *job);
    void (*run)(zarno_task_pool_job *job, void *prepared);
    void (*abandon)(zarno_task_pool_job *job, void *prepared);
    void (*refuse)(zarno_task_pool_job *job, const char *code, const char *message);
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
// The longest spin before a sleep. Spins of 20 us won only wall time over this one and cost
// processor time where a task takes some 40 us; spins of 5 us were too short for a task that
// builds a small ARRAY.
inline constexpr uint64_t ZARNO_TASK_POOL_SPIN_NS = 10000;

// The code of the deadlock error, and of a task refused because of it.
inline constexpr char ZARNO_TASK_DEADLOCK_CODE[] = "OVR3034";

// Starts the pool when needed and queues the job (one reference taken for the ring). A full
// queue makes the caller wait for room (a pool thread hands its place to a spare meanwhile).
// False with a heap message in *message (the slot's old text freed) when the pool cannot start,
// is stopping, or the queue stays full for the submit time-out; *code (when given) is then
// ZARNO_TASK_DEADLOCK_CODE when the wait for room ended with the deadlock, else NULL.
[[nodiscard]] bool zarno_task_pool_submit(zarno_task_pool_job *job, char **message,
                                          const char **code = nullptr);

// What another library needs done around the pool's threads (the crypto library's per-thread
// state, say), so that the pool knows none of them: `start` (may be NULL) runs once, before the
// first pool thread starts, and a text it answers fails the pool's start with that message;
// `thread_stop` (may be NULL) runs on each pool thread as it ends, except when a job ends the
// process, whose exit handlers then tear down what it would use.
struct zarno_task_pool_thread_hooks {
    const char *(*start)(void);
    void (*thread_stop)(void);
};

// Registers hooks, which must live as long as the process, before the pool starts, from the
// thread that sets the process up (a module's install hook). False when the pool has started
// already or four hooks are registered.
bool zarno_task_pool_add_thread_hooks(const zarno_task_pool_thread_hooks *hooks);

// Starts the pool when needed; the worker count, 0 when the pool cannot start.
uint64_t zarno_task_pool_size(void);
// True once the pool runs (its watch with it).
bool zarno_task_pool_running(void);
// What the pool took from the environment (0 before it started).
uint64_t zarno_task_pool_capacity(void);
uint64_t zarno_task_pool_submit_timeout_ms(void);
uint64_t zarno_task_pool_max_threads(void);
uint64_t zarno_task_pool_deadlock_grace_ms(void);
// Pool threads alive now, and the most that were alive at once since the start.
uint64_t zarno_task_pool_thread_count(void);
uint64_t zarno_task_pool_peak_threads(void);
// What the deadlock rule compares: the threads that may act and those of them asleep now.
void zarno_task_pool_program_threads(uint64_t *may_act, uint64_t *asleep);

// True on the pool's own threads.
bool zarno_task_pool_current_is_worker(void);

// A thread outside the pool that starts a task or creates or waits on a synchronization object
// calls this first: from then until it ends it counts among the threads that may act, so that
// the deadlock rule never ends a wait that this thread could still end. Cheap after the first
// call; does nothing on a pool thread.
void zarno_task_pool_enlist(void);

// The text of a wait ended by the deadlock: "deadlock: <what> can never end, ...".
void zarno_task_pool_deadlock_message(char **message, const char *what);

// On a pool thread with room on its stack and under the run bound: takes `job` out of the
// queue when it is still there, or over from a thread still preparing to run it, and runs it
// here (true). The caller holds a reference. False when the job was taken for good already, was
// never queued, or this thread may not nest it.
bool zarno_task_pool_run_queued(zarno_task_pool_job *job);

// How the recent spins of one thread at one kind of wait went. After a spin that found nothing
// the next 2^misses - 1 waits there skip theirs (63 at most): where the other side is nearly
// always slower than a spin, the spin costs processor time only now and then.
struct zarno_task_pool_spin_record {
    uint8_t misses = 0;  // up one for a spin that found nothing, down one for one that did
    uint8_t skip = 0;    // waits still to go without a spin
};

// Spins a short while as long as `flag` holds `value`, before a wait that would sleep: a
// hand-off between two threads that are both awake costs no system call, where a sleep and its
// wake-up cost two and the scheduler's delay. True when the flag changed within the spin; at
// once false when `record` says to skip this one or the process may run on one processor only
// (the other side could not run meanwhile). `record` belongs to the calling thread.
bool zarno_task_pool_spin_while(const std::atomic<uint8_t> *flag, uint8_t value,
                                zarno_task_pool_spin_record *record);

// A thread's counts as waiting: blocked (a pool thread that handed its place over) and asleep
// (parked in a wait for good). Taken by zarno_task_pool_block_begin and zarno_task_pool_park
// and given back exactly once: by whoever wakes the thread (through its waiter) or by the
// thread itself.
struct zarno_task_pool_blocking {
    std::atomic<uint8_t> counted{0};
};

// A pool thread about to block tells the pool first, which keeps its workers' worth of threads
// taking jobs. True when counted (a pool thread); other threads: false, nothing done.
bool zarno_task_pool_block_begin(zarno_task_pool_blocking *blocking);
// Gives the counts back when still held; any thread may call it, under any lock.
void zarno_task_pool_block_end(zarno_task_pool_blocking *blocking);

// A thread parked on the wait list of some object, whose mutex guards the list. The record
// lives on the waiting thread's stack; whoever ends the wait swaps `claim` from parked first:
// a waker (it takes the record off the list), the deadlock rule or the waiter's own deadline.
// The one that wins gives back the waiter's counts and posts its semaphore once, and the waiter
// never leaves before it took that post.
struct zarno_task_pool_waiter {
    ov_platform_semaphore *wake;
    zarno_task_pool_waiter *next;
    zarno_task_pool_waiter *previous;
    zarno_task_pool_blocking *blocking;
    std::atomic<uint8_t> claim;
    bool listed;
};

struct zarno_task_pool_wait_list {
    zarno_task_pool_waiter *head = nullptr;
    zarno_task_pool_waiter *tail = nullptr;
};

enum class zarno_task_pool_parked : uint8_t {
    woken,      // a waker took it off: look again at what it waits for
    timed_out,  // the deadline came first
    deadlock,   // the deadlock rule ended the wait
};

// Parks the calling thread on `list` until a waker takes it off, the monotonic clock reaches
// `deadline_ns` (UINT64_MAX: no deadline) or, for a wait `for_good` (one without a time-out of
// its own, or for room in the queue), the deadlock rule ends it. `mutex` guards the list: held
// on entry, let go while parked, held again on return. A thread without a semaphore waits a
// millisecond and answers timed_out, so that a caller's loop still goes round.
zarno_task_pool_parked zarno_task_pool_park(zarno_task_pool_wait_list *list,
                                            ov_platform_mutex *mutex,
                                            zarno_task_pool_blocking *blocking,
                                            uint64_t deadline_ns, bool for_good);
// Takes the first waiter still parked off `list` (its mutex held) and gives back its counts.
// The semaphore to post once the mutex is let go, NULL when nobody waits.
ov_platform_semaphore *zarno_task_pool_wake_one(zarno_task_pool_wait_list *list);
// Takes every waiter off `list` (its mutex held), giving back the counts of those still parked;
// those, linked through `next`, to post with zarno_task_pool_post_all once the mutex is let go.
zarno_task_pool_waiter *zarno_task_pool_take_all(zarno_task_pool_wait_list *list);
void zarno_task_pool_post_all(zarno_task_pool_waiter *waiters);
