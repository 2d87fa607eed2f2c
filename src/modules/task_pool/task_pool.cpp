// The pool: static storage, started once, FAILED and STOPPING final.
//
// Invariants: the pool mutex guards the ring (slots, head, tail, count, holes), the thread
// records with their idle and free stacks, the live count, the list of submitters waiting for
// room, the last failed thread start and the stopping flags. It is never held while a job runs
// or is released, and never taken while another module's lock is held (waiters let go of their
// object's lock before they tell the pool they block). Entries in the ring are jobs with one
// reference each, or holes: a waiter that took its job out to run it itself leaves NULL behind,
// skipped when it reaches the head and squeezed out when a submit finds the ring full.
// Submitting and taking only move pointers and never allocate.
//
// Counting: `live` threads exist; `blocked` of them wait in a managed block (an atomic word:
// whoever wakes a blocked thread gives its count back at once, without the pool mutex);
// `idle_count` wait for work on their own semaphore, the most recent on top of the idle stack so
// that older spares stay idle and end. The pool keeps live - blocked at ZARNO_TASK_WORKERS while
// jobs are queued, up to the cap.
//
// The watch: one more thread, outside the count, that sleeps until every pool thread is blocked
// with jobs queued and no thread can be added (the cap, or a failed thread start). When that
// lasts for the submit time-out with no thread released meanwhile, it refuses the jobs that
// waited that long, so a program stuck at the cap ends with an error instead of hanging.
#include "modules/task_pool/task_pool.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/task_pool/message_slot.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/semaphore.h"

namespace {

constexpr uint64_t kDefaultWorkers = 4;
constexpr uint64_t kMaxWorkers = 64;
constexpr uint64_t kMaxCapacity = 65536;
constexpr uint64_t kDefaultTimeoutMs = 5000;
constexpr uint64_t kMaxTimeoutMs = 3600000;
// A few hundred threads keep ordinary programs of blocking tasks going; each thread reserves
// its stack's address space, so the ceiling stays well inside what a process can map.
constexpr uint64_t kDefaultMaxThreads = 256;
constexpr uint64_t kMaxMaxThreads = 4096;
// The watch only sleeps and refuses jobs.
constexpr size_t kWatchStackBytes = 256u * 1024u;
// Jobs the watch refuses in one go, between two looks at the ring.
constexpr size_t kRefusalBatch = 32;

// One record per thread the pool may run at once.
struct pool_thread {
    ov_platform_thread *handle;   // an ended thread's stays until the record is reused or joined
    // Its idle wait: a semaphore, not a condition on the pool mutex, so that the woken thread
    // neither waits for the mutex its waker still holds nor finds it marked contended (a
    // futile wake-up call on its next unlock). A post that comes after the thread stopped
    // waiting only makes its next wait go round once more. Made with the record's first thread.
    ov_platform_semaphore *wake;
    uint8_t woken;  // set by the thread that popped it off the idle stack (pool mutex)
};

struct zarno_task_pool {
    std::atomic<uint32_t> state;
    ov_platform_mutex *mutex;
    zarno_task_pool_wait_list space;  // submitters waiting for room
    pool_thread *threads;    // max_threads records
    uint32_t *idle;          // records of idle threads, the latest on top
    uint64_t idle_count;
    uint32_t *free_records;  // records no live thread uses
    uint64_t free_count;
    uint64_t worker_count;
    uint64_t max_threads;
    uint64_t live;
    uint64_t peak;
    std::atomic<uint64_t> blocked;
    // Rises whenever a blocked thread is released or the thread count changes: the watch's sign
    // that the pool moved.
    std::atomic<uint64_t> moves;
    std::atomic<uint64_t> runs;  // jobs running now, nested ones included
    int start_error;  // errno of the last thread that could not start; 0 once a thread ended
    zarno_task_pool_job **ring;
    uint64_t capacity;
    uint64_t head;
    uint64_t tail;
    uint64_t count;  // entries between head and tail, holes included
    uint64_t holes;
    uint64_t submit_timeout_ms;
    uint8_t stopping;
    ov_platform_thread *watch;
    ov_platform_condition *watch_wake;
    uint8_t watch_stop;
};

// Trivially destructible: a pool thread that ends the process must not find it torn down.
zarno_task_pool g_pool;
// Set when a job ends the process: the crypto library's own exit handler is about to tear down
// what a thread's per-thread release would still use.
std::atomic<bool> g_process_ending{false};

thread_local bool task_pool_worker_thread = false;
thread_local const char *task_pool_stack_low = nullptr;

// The semaphore a thread parks on in its waits. Each wait takes every post meant for it before
// it returns, so the count is 0 between waits.
struct thread_parker {
    ov_platform_semaphore *semaphore = nullptr;
    ~thread_parker() { ov_platform_semaphore_destroy(semaphore); }
};
thread_local thread_parker t_parker;

// A setting of the environment: the ZARNO_ name when set (even empty), else the ORVEL_ one;
// unset, empty, malformed or out of range takes the default.
uint64_t setting(const char *name, const char *legacy, uint64_t low, uint64_t high,
                 uint64_t fallback) {
    const char *text = ov_platform_getenv_compat(name, legacy);
    if (text == nullptr || text[0] == '\0') {
        return fallback;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        return fallback;
    }
    return value;
}

void release_job(zarno_task_pool_job *job) {
    if (job != nullptr) {
        job->ops->release(job);
    }
}

uint64_t pending_locked() {
    return g_pool.count - g_pool.holes;
}

// No thread can be added: the cap is reached, or the last thread start failed.
bool ceiling_locked() {
    return g_pool.live >= g_pool.max_threads || g_pool.start_error != 0;
}

// Every pool thread blocked (counting `more_blocked` more), none idle, and none can be added:
// nothing could take a queued job until a blocked thread is released.
bool exhausted_locked(uint64_t more_blocked) {
    return g_pool.idle_count == 0 && ceiling_locked() &&
           g_pool.blocked.load(std::memory_order_acquire) + more_blocked >= g_pool.live;
}

// Why no thread takes the job (pool mutex held).
void refusal_message(char **message) {
    if (g_pool.live < g_pool.max_threads && g_pool.start_error != 0) {
        zarno_slot::setf(message,
                         "Zarno task pool cannot run the task: all %llu pool threads are blocked "
                         "and no further thread could be started (%s)",
                         static_cast<unsigned long long>(g_pool.live),
                         std::strerror(g_pool.start_error));
        return;
    }
    zarno_slot::setf(message,
                     "Zarno task pool cannot run the task: all %llu pool threads are blocked "
                     "(raise ZARNO_TASK_MAX_THREADS)",
                     static_cast<unsigned long long>(g_pool.max_threads));
}

// The watch looks again when the pool may just have become stuck (pool mutex held).
void alert_watch_locked() {
    if (pending_locked() != 0 && exhausted_locked(0)) {
        ov_platform_condition_signal(g_pool.watch_wake);
    }
}

// Takes the next job (pool mutex held), skipping holes; NULL when none is queued. *room: the
// semaphore of a submitter to post for the slot freed, once the mutex is let go.
zarno_task_pool_job *take_locked(ov_platform_semaphore **room) {
    while (g_pool.count != 0) {
        zarno_task_pool_job *job = g_pool.ring[g_pool.head];
        g_pool.ring[g_pool.head] = nullptr;
        g_pool.head = (g_pool.head + 1) % g_pool.capacity;
        g_pool.count--;
        if (*room == nullptr) {
            *room = zarno_task_pool_wake_one(&g_pool.space);
        }
        if (job != nullptr) {
            return job;
        }
        g_pool.holes--;
    }
    return nullptr;
}

// The head job, holes at the head dropped first (pool mutex held); NULL when none is queued.
zarno_task_pool_job *head_locked() {
    while (g_pool.count != 0 && g_pool.ring[g_pool.head] == nullptr) {
        g_pool.head = (g_pool.head + 1) % g_pool.capacity;
        g_pool.count--;
        g_pool.holes--;
    }
    return g_pool.count != 0 ? g_pool.ring[g_pool.head] : nullptr;
}

// Closes the holes, keeping the order of the jobs (pool mutex held).
void squeeze_locked() {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < g_pool.count; ++i) {
        const uint64_t from = (g_pool.head + i) % g_pool.capacity;
        zarno_task_pool_job *job = g_pool.ring[from];
        g_pool.ring[from] = nullptr;
        if (job != nullptr) {
            const uint64_t to = (g_pool.head + kept) % g_pool.capacity;
            g_pool.ring[to] = job;
            job->slot = to;
            kept++;
        }
    }
    g_pool.count = kept;
    g_pool.holes = 0;
    g_pool.tail = (g_pool.head + kept) % g_pool.capacity;
}

void *task_pool_thread_main(void *user);

// Starts a thread on a free record (pool mutex held: the new thread waits for it before it
// looks at the ring). False when the cap is reached or the thread cannot start; the latter is
// kept in start_error, so that the pool counts itself at its ceiling until a thread ends.
bool launch_locked() {
    if (g_pool.free_count == 0) {
        return false;
    }
    const uint32_t index = g_pool.free_records[--g_pool.free_count];
    pool_thread *record = &g_pool.threads[index];
    if (record->handle != nullptr) {
        // An ended thread: it let go of the mutex for good before it ended.
        (void)ov_platform_thread_join(record->handle, nullptr);
        ov_platform_thread_destroy(record->handle);
        record->handle = nullptr;
    }
    if (record->wake == nullptr) {
        record->wake = ov_platform_semaphore_create();
    }
    errno = 0;
    if (record->wake != nullptr) {
        record->woken = 0;
        record->handle = ov_platform_thread_create_with_stack(
            task_pool_thread_main, reinterpret_cast<void *>(static_cast<uintptr_t>(index)),
            ZARNO_TASK_POOL_STACK_BYTES);
    }
    if (record->handle == nullptr) {
        g_pool.start_error = errno != 0 ? errno : EAGAIN;
        g_pool.free_records[g_pool.free_count++] = index;
        return false;
    }
    g_pool.start_error = 0;
    g_pool.live++;
    g_pool.moves.fetch_add(1, std::memory_order_acq_rel);
    if (g_pool.live > g_pool.peak) {
        g_pool.peak = g_pool.live;
    }
    return true;
}

// Queued jobs get a thread: an idle one, else a spare while fewer than the workers' worth of
// threads run unblocked (pool mutex held). The idle thread popped, to be woken with wake()
// once the caller let go of the mutex; NULL when none was.
pool_thread *dispatch_locked() {
    if (pending_locked() == 0) {
        return nullptr;
    }
    if (g_pool.idle_count != 0) {
        pool_thread *record = &g_pool.threads[g_pool.idle[--g_pool.idle_count]];
        record->woken = 1;
        return record;
    }
    if (g_pool.start_error == 0 &&
        g_pool.live - g_pool.blocked.load(std::memory_order_acquire) < g_pool.worker_count) {
        (void)launch_locked();
    }
    return nullptr;
}

// Wakes the thread dispatch_locked popped. The record outlives every thread that uses it.
void wake(pool_thread *record) {
    if (record != nullptr) {
        ov_platform_semaphore_post(record->wake);
    }
}

void leave_idle_stack_locked(uint32_t index) {
    for (uint64_t i = g_pool.idle_count; i-- > 0;) {
        if (g_pool.idle[i] == index) {
            std::memmove(&g_pool.idle[i], &g_pool.idle[i + 1],
                         (g_pool.idle_count - i - 1) * sizeof(g_pool.idle[0]));
            g_pool.idle_count--;
            return;
        }
    }
}

// Idle on the thread's own semaphore until woken or stopping; true when the thread should end
// because it stayed idle while more than the workers' worth of threads run unblocked. A thread
// woken for a job that was gone when it looked (its submitter awaited it first) goes to the
// bottom of the idle stack: the next job wakes one that has been asleep, which its submitter
// usually claims first, rather than this one, still awake and quicker than any submitter.
bool idle_locked(uint32_t index, bool woken_for_nothing) {
    pool_thread *self = &g_pool.threads[index];
    self->woken = 0;
    if (woken_for_nothing) {
        std::memmove(&g_pool.idle[1], &g_pool.idle[0], g_pool.idle_count * sizeof(g_pool.idle[0]));
        g_pool.idle[0] = index;
        g_pool.idle_count++;
    } else {
        g_pool.idle[g_pool.idle_count++] = index;
    }
    const uint64_t deadline =
        ov_platform_monotonic_time_ns() + ZARNO_TASK_POOL_SPARE_IDLE_MS * 1000000u;
    bool timed_out = false;
    while (self->woken == 0 && g_pool.stopping == 0 && !timed_out) {
        ov_platform_mutex_unlock(g_pool.mutex);
        timed_out = !ov_platform_semaphore_wait_until(self->wake, deadline);
        ov_platform_mutex_lock(g_pool.mutex);
    }
    if (self->woken != 0) {
        return false;
    }
    leave_idle_stack_locked(index);
    return timed_out && g_pool.stopping == 0 && pending_locked() == 0 &&
           g_pool.live - g_pool.blocked.load(std::memory_order_acquire) > g_pool.worker_count;
}

// Prepares and runs a job this thread holds for good.
void run_taken(zarno_task_pool_job *job) {
    g_pool.runs.fetch_add(1, std::memory_order_relaxed);
    void *prepared = job->ops->prepare != nullptr ? job->ops->prepare(job) : nullptr;
    job->ops->run(job, prepared);
    g_pool.runs.fetch_sub(1, std::memory_order_relaxed);
}

bool take_for_good(zarno_task_pool_job *job, uint8_t from) {
    return job->claimed.compare_exchange_strong(from, ZARNO_TASK_POOL_TAKEN,
                                                std::memory_order_acq_rel);
}

// Runs a job taken off the ring by a thread that does not wait for it: it prepares first, and
// an awaiter that takes the job over meanwhile runs it instead. True when it ran here.
bool run_claimed(zarno_task_pool_job *job) {
    if (job->ops->prepare == nullptr) {
        if (!take_for_good(job, ZARNO_TASK_POOL_FREE)) {
            return false;
        }
        run_taken(job);
        return true;
    }
    uint8_t free = ZARNO_TASK_POOL_FREE;
    if (!job->claimed.compare_exchange_strong(free, ZARNO_TASK_POOL_STARTING,
                                              std::memory_order_acq_rel)) {
        return false;
    }
    g_pool.runs.fetch_add(1, std::memory_order_relaxed);
    void *prepared = job->ops->prepare(job);
    const bool mine = take_for_good(job, ZARNO_TASK_POOL_STARTING);
    if (mine) {
        job->ops->run(job, prepared);
    } else {
        job->ops->abandon(job, prepared);
    }
    g_pool.runs.fetch_sub(1, std::memory_order_relaxed);
    return mine;
}

void *task_pool_thread_main(void *user) {
    const auto index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
    task_pool_worker_thread = true;
    task_pool_stack_low = static_cast<const char *>(__builtin_frame_address(0)) -
                          (ZARNO_TASK_POOL_STACK_BYTES - 256u * 1024u);
    ov_platform_mutex_lock(g_pool.mutex);
    bool woken = false;
    for (;;) {
        ov_platform_semaphore *room = nullptr;
        zarno_task_pool_job *job = take_locked(&room);
        if (job != nullptr) {
            ov_platform_mutex_unlock(g_pool.mutex);
            ov_platform_semaphore_post(room);
            (void)run_claimed(job);
            release_job(job);
            ov_platform_mutex_lock(g_pool.mutex);
            woken = false;
            continue;
        }
        if (g_pool.stopping != 0 || idle_locked(index, woken)) {
            break;  // stopping with the queue drained, or a spare nobody needs
        }
        woken = true;
    }
    g_pool.live--;
    g_pool.free_records[g_pool.free_count++] = index;
    g_pool.start_error = 0;  // room for another thread, maybe: the next one may start again
    g_pool.moves.fetch_add(1, std::memory_order_acq_rel);
    ov_platform_mutex_unlock(g_pool.mutex);
    if (!g_process_ending.load(std::memory_order_acquire)) {
        OPENSSL_thread_stop();
    }
    task_pool_worker_thread = false;
    return nullptr;
}

// Refuses the jobs that have been stuck for the submit time-out (pool mutex held, let go while
// they are refused). A job counts as stuck from when it was queued or the pool last moved,
// whichever is later. Batch after batch while the pool stays stuck: the waiters a refusal
// releases do not start the clock again for the jobs stuck as long. True when it refused any.
bool refuse_stuck_locked(uint64_t stuck_since_ns, uint64_t now_ns) {
    const uint64_t limit_ns = g_pool.submit_timeout_ms * 1000000u;
    bool refused = false;
    for (;;) {
        zarno_task_pool_job *stuck[kRefusalBatch];
        ov_platform_semaphore *rooms[kRefusalBatch];
        size_t taken = 0;
        for (zarno_task_pool_job *job = head_locked(); job != nullptr && taken < kRefusalBatch;
             job = head_locked()) {
            const uint64_t since =
                job->queued_ns > stuck_since_ns ? job->queued_ns : stuck_since_ns;
            if (now_ns - since < limit_ns) {
                break;
            }
            rooms[taken] = nullptr;
            stuck[taken] = take_locked(&rooms[taken]);
            taken++;
        }
        if (taken == 0) {
            return refused;
        }
        refused = true;
        char *message = nullptr;
        refusal_message(&message);
        ov_platform_mutex_unlock(g_pool.mutex);
        for (size_t i = 0; i < taken; ++i) {
            ov_platform_semaphore_post(rooms[i]);
            if (take_for_good(stuck[i], ZARNO_TASK_POOL_FREE)) {
                stuck[i]->ops->refuse(stuck[i], message != nullptr ? message : "");
            }
            release_job(stuck[i]);
        }
        std::free(message);
        ov_platform_mutex_lock(g_pool.mutex);
        if (!exhausted_locked(0)) {
            return true;  // a thread runs again and takes what is left
        }
    }
}

void *task_pool_watch_main(void *) {
    ov_platform_mutex_lock(g_pool.mutex);
    uint64_t seen = g_pool.moves.load(std::memory_order_acquire);
    uint64_t stuck_since = ov_platform_monotonic_time_ns();
    while (g_pool.watch_stop == 0) {
        const uint64_t moves = g_pool.moves.load(std::memory_order_acquire);
        const uint64_t now = ov_platform_monotonic_time_ns();
        if (moves != seen) {
            seen = moves;
            stuck_since = now;
        }
        if (pending_locked() == 0 || !exhausted_locked(0)) {
            ov_platform_condition_wait(g_pool.watch_wake, g_pool.mutex);
            seen = g_pool.moves.load(std::memory_order_acquire);
            stuck_since = ov_platform_monotonic_time_ns();
            continue;
        }
        if (g_pool.start_error != 0 && g_pool.live < g_pool.max_threads) {
            // Memory may have been freed since the last thread could not start: try once more
            // before anything is refused for it.
            g_pool.start_error = 0;
            if (launch_locked()) {
                continue;
            }
        }
        if (refuse_stuck_locked(stuck_since, now)) {
            continue;
        }
        const zarno_task_pool_job *job = head_locked();
        const uint64_t since = job->queued_ns > stuck_since ? job->queued_ns : stuck_since;
        const uint64_t due = since + g_pool.submit_timeout_ms * 1000000u;
        (void)ov_platform_condition_wait_ms(g_pool.watch_wake, g_pool.mutex,
                                            due > now ? (due - now + 999999u) / 1000000u : 1);
    }
    ov_platform_mutex_unlock(g_pool.mutex);
    return nullptr;
}

// Sets the stopping flag and wakes every idle thread and submitter.
void raise_stopping() {
    ov_platform_mutex_lock(g_pool.mutex);
    g_pool.stopping = 1;
    for (uint64_t i = 0; i < g_pool.idle_count; ++i) {
        ov_platform_semaphore_post(g_pool.threads[g_pool.idle[i]].wake);
    }
    zarno_task_pool_waiter *submitters = zarno_task_pool_take_all(&g_pool.space);
    ov_platform_condition_signal(g_pool.watch_wake);
    ov_platform_mutex_unlock(g_pool.mutex);
    zarno_task_pool_post_all(submitters);
}

// Joins every thread the pool has or had, including spares started while the others drain,
// and then the watch, which keeps refusing stuck jobs until the last of them ended.
void join_all() {
    for (;;) {
        ov_platform_thread *handle = nullptr;
        ov_platform_mutex_lock(g_pool.mutex);
        for (uint64_t i = 0; i < g_pool.max_threads && handle == nullptr; ++i) {
            handle = g_pool.threads[i].handle;
            g_pool.threads[i].handle = nullptr;
        }
        ov_platform_mutex_unlock(g_pool.mutex);
        if (handle == nullptr) {
            break;
        }
        (void)ov_platform_thread_join(handle, nullptr);
        ov_platform_thread_destroy(handle);
    }
    if (g_pool.watch != nullptr) {
        ov_platform_mutex_lock(g_pool.mutex);
        g_pool.watch_stop = 1;
        ov_platform_condition_signal(g_pool.watch_wake);
        ov_platform_mutex_unlock(g_pool.mutex);
        (void)ov_platform_thread_join(g_pool.watch, nullptr);
        ov_platform_thread_destroy(g_pool.watch);
        g_pool.watch = nullptr;
    }
}

// Stops and joins the threads, releases what the ring still holds and frees the pool.
void task_pool_cleanup() {
    if (g_pool.mutex != nullptr && g_pool.threads != nullptr && g_pool.watch_wake != nullptr) {
        raise_stopping();
        join_all();
    }
    if (g_pool.ring != nullptr) {
        for (uint64_t i = 0; i < g_pool.count; ++i) {
            release_job(g_pool.ring[(g_pool.head + i) % g_pool.capacity]);
        }
    }
    if (g_pool.threads != nullptr) {
        for (uint64_t i = 0; i < g_pool.max_threads; ++i) {
            ov_platform_semaphore_destroy(g_pool.threads[i].wake);
        }
    }
    std::free(g_pool.threads);
    std::free(g_pool.idle);
    std::free(g_pool.free_records);
    std::free(g_pool.ring);
    ov_platform_condition_destroy(g_pool.watch_wake);
    ov_platform_mutex_destroy(g_pool.mutex);
    g_pool.mutex = nullptr;
    g_pool.watch_wake = nullptr;
    g_pool.threads = nullptr;
    g_pool.idle = nullptr;
    g_pool.free_records = nullptr;
    g_pool.ring = nullptr;
    g_pool.worker_count = g_pool.max_threads = g_pool.capacity = 0;
    g_pool.idle_count = g_pool.free_count = g_pool.live = 0;
    g_pool.head = g_pool.tail = g_pool.count = g_pool.holes = 0;
}

// At process exit. On a pool thread (a job ended the process) it only stops the pool: joining
// there would join the thread itself. On any other thread the threads drain the queue first.
void task_pool_shutdown() {
    if (task_pool_worker_thread) {
        g_process_ending.store(true, std::memory_order_release);
        uint32_t ready = ZARNO_TASK_POOL_READY;
        g_pool.state.compare_exchange_strong(ready, ZARNO_TASK_POOL_STOPPING);
        ov_platform_mutex_lock(g_pool.mutex);
        g_pool.stopping = 1;
        // Nobody will join the threads now: they end with the process, detached.
        for (uint64_t i = 0; i < g_pool.max_threads; ++i) {
            ov_platform_thread_destroy(g_pool.threads[i].handle);
            g_pool.threads[i].handle = nullptr;
        }
        ov_platform_thread_destroy(g_pool.watch);
        g_pool.watch = nullptr;
        ov_platform_mutex_unlock(g_pool.mutex);
        return;
    }
    uint32_t ready = ZARNO_TASK_POOL_READY;
    if (!g_pool.state.compare_exchange_strong(ready, ZARNO_TASK_POOL_STOPPING)) {
        return;
    }
    task_pool_cleanup();
}

bool fail_start(char **message, const char *text) {
    task_pool_cleanup();
    g_pool.state.store(ZARNO_TASK_POOL_FAILED, std::memory_order_release);
    zarno_slot::set(message, text);
    return false;
}

bool task_pool_initialize(char **message) {
    const uint32_t seen = g_pool.state.load(std::memory_order_acquire);
    if (seen == ZARNO_TASK_POOL_READY) {
        return true;
    }
    if (seen == ZARNO_TASK_POOL_FAILED || seen == ZARNO_TASK_POOL_STOPPING) {
        zarno_slot::set(message, "Zarno task worker pool is unavailable");
        return false;
    }
    uint32_t none = ZARNO_TASK_POOL_NONE;
    if (!g_pool.state.compare_exchange_strong(none, ZARNO_TASK_POOL_INITIALISING)) {
        while (g_pool.state.load(std::memory_order_acquire) == ZARNO_TASK_POOL_INITIALISING) {
            ov_platform_sleep_ms(1);
        }
        if (g_pool.state.load(std::memory_order_acquire) == ZARNO_TASK_POOL_READY) {
            return true;
        }
        zarno_slot::set(message, "Zarno task worker pool initialization failed");
        return false;
    }
    const uint64_t workers = setting("ZARNO_TASK_WORKERS", "ORVEL_TASK_WORKERS", 1, kMaxWorkers,
                                     kDefaultWorkers);
    const uint64_t capacity = setting("ZARNO_TASK_QUEUE_CAPACITY", "ORVEL_TASK_QUEUE_CAPACITY", 1,
                                      kMaxCapacity, workers * 64);
    const uint64_t timeout = setting("ZARNO_TASK_SUBMIT_TIMEOUT_MS",
                                     "ORVEL_TASK_SUBMIT_TIMEOUT_MS", 0, kMaxTimeoutMs,
                                     kDefaultTimeoutMs);
    uint64_t max_threads = setting("ZARNO_TASK_MAX_THREADS", "ORVEL_TASK_MAX_THREADS", 1,
                                   kMaxMaxThreads, kDefaultMaxThreads);
    if (max_threads < workers) {
        max_threads = workers;
    }
    g_pool.mutex = ov_platform_mutex_create();
    g_pool.watch_wake = ov_platform_condition_create();
    g_pool.threads = static_cast<pool_thread *>(std::calloc(max_threads, sizeof(pool_thread)));
    g_pool.idle = static_cast<uint32_t *>(std::calloc(max_threads, sizeof(uint32_t)));
    g_pool.free_records = static_cast<uint32_t *>(std::calloc(max_threads, sizeof(uint32_t)));
    g_pool.ring =
        static_cast<zarno_task_pool_job **>(std::calloc(capacity, sizeof(zarno_task_pool_job *)));
    g_pool.worker_count = workers;
    g_pool.max_threads = max_threads;
    g_pool.capacity = capacity;
    g_pool.submit_timeout_ms = timeout;
    g_pool.head = g_pool.tail = g_pool.count = g_pool.holes = 0;
    g_pool.idle_count = g_pool.live = g_pool.peak = 0;
    g_pool.space = zarno_task_pool_wait_list{};
    g_pool.blocked.store(0);
    g_pool.moves.store(0);
    g_pool.runs.store(0);
    g_pool.start_error = 0;
    g_pool.stopping = 0;
    g_pool.watch = nullptr;
    g_pool.watch_stop = 0;
    if (g_pool.mutex == nullptr || g_pool.watch_wake == nullptr || g_pool.threads == nullptr ||
        g_pool.idle == nullptr || g_pool.free_records == nullptr || g_pool.ring == nullptr) {
        return fail_start(message, "cannot allocate Zarno task worker pool");
    }
    // Record 0 on top: the first threads take the first records.
    for (uint64_t i = 0; i < max_threads; ++i) {
        g_pool.free_records[i] = static_cast<uint32_t>(max_threads - 1 - i);
    }
    g_pool.free_count = max_threads;
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        return fail_start(message, "cannot initialize task worker crypto lifecycle");
    }
    ov_platform_mutex_lock(g_pool.mutex);
    bool started = true;
    for (uint64_t i = 0; i < workers && started; ++i) {
        started = launch_locked();
    }
    ov_platform_mutex_unlock(g_pool.mutex);
    if (started) {
        g_pool.watch = ov_platform_thread_create_with_stack(task_pool_watch_main, nullptr,
                                                            kWatchStackBytes);
        started = g_pool.watch != nullptr;
    }
    if (!started) {
        return fail_start(message, "cannot create Zarno task worker pool threads");
    }
    if (std::atexit(task_pool_shutdown) != 0) {
        return fail_start(message, "cannot register task worker pool cleanup");
    }
    g_pool.state.store(ZARNO_TASK_POOL_READY, std::memory_order_release);
    return true;
}

// A pool thread may run one more job nested on its stack.
bool may_nest() {
    if (!task_pool_worker_thread || task_pool_stack_low == nullptr ||
        g_pool.runs.load(std::memory_order_relaxed) >= ZARNO_TASK_POOL_MAX_RUNS) {
        return false;
    }
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    return here > task_pool_stack_low &&
           static_cast<size_t>(here - task_pool_stack_low) >= ZARNO_TASK_POOL_STACK_RESERVE;
}

// Counts the calling pool thread as blocked (pool mutex held); the idle thread to wake.
pool_thread *count_blocked_locked(zarno_task_pool_blocking *blocking) {
    blocking->counted.store(1, std::memory_order_relaxed);
    g_pool.blocked.fetch_add(1, std::memory_order_acq_rel);
    pool_thread *idle = dispatch_locked();
    alert_watch_locked();
    if (g_pool.space.head != nullptr && exhausted_locked(0)) {
        // Nobody is left to make room for the submitters waiting for it: they look again, and a
        // pool thread among them then fails at once rather than wait for room nobody makes.
        zarno_task_pool_post_all(zarno_task_pool_take_all(&g_pool.space));
    }
    return idle;
}

}  // namespace

bool zarno_task_pool_submit(zarno_task_pool_job *job, char **message) {
    if (!task_pool_initialize(message)) {
        return false;
    }
    job->ops->retain(job);
    const uint64_t start = ov_platform_monotonic_time_ns();
    const uint64_t deadline = start + g_pool.submit_timeout_ms * 1000000u;
    // A pool thread that waits for room counts as blocked, so that a spare drains the queue.
    zarno_task_pool_blocking blocking;
    ov_platform_mutex_lock(g_pool.mutex);
    for (;;) {
        if (g_pool.stopping != 0 && !task_pool_worker_thread) {
            ov_platform_mutex_unlock(g_pool.mutex);
            release_job(job);
            zarno_slot::set(message, "Zarno task worker pool is shutting down");
            return false;
        }
        if (g_pool.count >= g_pool.capacity && g_pool.holes != 0) {
            squeeze_locked();
        }
        if (g_pool.count < g_pool.capacity) {
            g_pool.ring[g_pool.tail] = job;
            job->slot = g_pool.tail;
            job->queued_ns = ov_platform_monotonic_time_ns();
            g_pool.tail = (g_pool.tail + 1) % g_pool.capacity;
            g_pool.count++;
            pool_thread *idle = dispatch_locked();
            alert_watch_locked();
            ov_platform_mutex_unlock(g_pool.mutex);
            wake(idle);
            zarno_task_pool_block_end(&blocking);
            return true;
        }
        if (may_nest()) {
            // Full: the new job runs here at once, as a call would. Waiting for room instead
            // could leave every thread waiting for room that only running jobs free.
            ov_platform_mutex_unlock(g_pool.mutex);
            zarno_task_pool_block_end(&blocking);
            if (take_for_good(job, ZARNO_TASK_POOL_FREE)) {
                run_taken(job);
            }
            release_job(job);
            return true;
        }
        const bool counted = blocking.counted.load(std::memory_order_relaxed) != 0;
        const bool timed_out = ov_platform_monotonic_time_ns() >= deadline;
        if (timed_out || (task_pool_worker_thread && exhausted_locked(counted ? 0 : 1))) {
            if (timed_out) {
                zarno_slot::setf(message, "Zarno task queue is full (capacity %zu)",
                                 static_cast<size_t>(g_pool.capacity));
            } else {
                refusal_message(message);  // nobody else could ever make room
            }
            ov_platform_mutex_unlock(g_pool.mutex);
            zarno_task_pool_block_end(&blocking);
            release_job(job);
            return false;
        }
        if (task_pool_worker_thread && !counted) {
            wake(count_blocked_locked(&blocking));
        }
        (void)zarno_task_pool_park(&g_pool.space, g_pool.mutex,
                                   task_pool_worker_thread ? &blocking : nullptr, deadline);
    }
}

uint64_t zarno_task_pool_size(void) {
    return task_pool_initialize(nullptr) ? g_pool.worker_count : 0;
}

namespace {

uint64_t when_ready(const uint64_t &field) {
    return g_pool.state.load(std::memory_order_acquire) == ZARNO_TASK_POOL_READY ? field : 0;
}

uint64_t locked_read(const uint64_t &field) {
    if (g_pool.state.load(std::memory_order_acquire) != ZARNO_TASK_POOL_READY) {
        return 0;
    }
    ov_platform_mutex_lock(g_pool.mutex);
    const uint64_t value = field;
    ov_platform_mutex_unlock(g_pool.mutex);
    return value;
}

}  // namespace

uint64_t zarno_task_pool_capacity(void) {
    return when_ready(g_pool.capacity);
}

uint64_t zarno_task_pool_submit_timeout_ms(void) {
    return when_ready(g_pool.submit_timeout_ms);
}

uint64_t zarno_task_pool_max_threads(void) {
    return when_ready(g_pool.max_threads);
}

uint64_t zarno_task_pool_thread_count(void) {
    return locked_read(g_pool.live);
}

uint64_t zarno_task_pool_peak_threads(void) {
    return locked_read(g_pool.peak);
}

bool zarno_task_pool_current_is_worker(void) {
    return task_pool_worker_thread;
}

bool zarno_task_pool_run_queued(zarno_task_pool_job *job) {
    if (job == nullptr || !may_nest()) {
        return false;
    }
    ov_platform_mutex_lock(g_pool.mutex);
    const bool queued = job->slot < g_pool.capacity && g_pool.ring[job->slot] == job;
    if (queued) {
        g_pool.ring[job->slot] = nullptr;
        g_pool.holes++;
    }
    ov_platform_mutex_unlock(g_pool.mutex);
    if (!queued) {
        // Another thread took it off the ring: still preparing, it lets this one run it.
        if (job->ops->prepare == nullptr || !take_for_good(job, ZARNO_TASK_POOL_STARTING)) {
            return false;
        }
        run_taken(job);
        return true;
    }
    const bool ran = take_for_good(job, ZARNO_TASK_POOL_FREE);
    if (ran) {
        run_taken(job);
    }
    release_job(job);  // the ring's reference; the caller holds its own
    return ran;
}

bool zarno_task_pool_block_begin(zarno_task_pool_blocking *blocking) {
    if (!task_pool_worker_thread || blocking == nullptr) {
        return false;
    }
    ov_platform_mutex_lock(g_pool.mutex);
    pool_thread *idle = count_blocked_locked(blocking);
    ov_platform_mutex_unlock(g_pool.mutex);
    wake(idle);
    return true;
}

void zarno_task_pool_block_end(zarno_task_pool_blocking *blocking) {
    if (blocking != nullptr && blocking->counted.exchange(0, std::memory_order_acq_rel) != 0) {
        g_pool.blocked.fetch_sub(1, std::memory_order_acq_rel);
        g_pool.moves.fetch_add(1, std::memory_order_acq_rel);
    }
}

ov_platform_semaphore *zarno_task_pool_parker(void) {
    if (t_parker.semaphore == nullptr) {
        t_parker.semaphore = ov_platform_semaphore_create();
    }
    return t_parker.semaphore;
}

namespace {

void unlink_waiter(zarno_task_pool_wait_list *list, zarno_task_pool_waiter *waiter) {
    if (waiter->previous != nullptr) {
        waiter->previous->next = waiter->next;
    } else {
        list->head = waiter->next;
    }
    if (waiter->next != nullptr) {
        waiter->next->previous = waiter->previous;
    } else {
        list->tail = waiter->previous;
    }
    waiter->listed = false;
}

}  // namespace

bool zarno_task_pool_park(zarno_task_pool_wait_list *list, ov_platform_mutex *mutex,
                          zarno_task_pool_blocking *blocking, uint64_t deadline_ns) {
    ov_platform_semaphore *wake = zarno_task_pool_parker();
    if (wake == nullptr) {
        ov_platform_mutex_unlock(mutex);
        ov_platform_sleep_ms(1);
        ov_platform_mutex_lock(mutex);
        return false;
    }
    zarno_task_pool_waiter waiter{wake, nullptr, list->tail, blocking, true};
    if (list->tail != nullptr) {
        list->tail->next = &waiter;
    } else {
        list->head = &waiter;
    }
    list->tail = &waiter;
    ov_platform_mutex_unlock(mutex);
    bool woken = true;
    if (deadline_ns == UINT64_MAX) {
        ov_platform_semaphore_wait(wake);
    } else {
        woken = ov_platform_semaphore_wait_until(wake, deadline_ns);
    }
    ov_platform_mutex_lock(mutex);
    if (!woken) {
        if (waiter.listed) {
            unlink_waiter(list, &waiter);
        } else {
            ov_platform_semaphore_wait(wake);  // taken off meanwhile: its post is on the way
            woken = true;
        }
    }
    return woken;
}

ov_platform_semaphore *zarno_task_pool_wake_one(zarno_task_pool_wait_list *list) {
    zarno_task_pool_waiter *waiter = list->head;
    if (waiter == nullptr) {
        return nullptr;
    }
    unlink_waiter(list, waiter);
    zarno_task_pool_block_end(waiter->blocking);
    return waiter->wake;
}

zarno_task_pool_waiter *zarno_task_pool_take_all(zarno_task_pool_wait_list *list) {
    zarno_task_pool_waiter *waiters = list->head;
    for (zarno_task_pool_waiter *waiter = waiters; waiter != nullptr; waiter = waiter->next) {
        waiter->listed = false;
        zarno_task_pool_block_end(waiter->blocking);
    }
    list->head = list->tail = nullptr;
    return waiters;
}

void zarno_task_pool_post_all(zarno_task_pool_waiter *waiters) {
    while (waiters != nullptr) {
        // A waiter goes once posted, and its record with it: read on before posting.
        zarno_task_pool_waiter *next = waiters->next;
        ov_platform_semaphore_post(waiters->wake);
        waiters = next;
    }
}
