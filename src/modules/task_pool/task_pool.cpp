// The pool: static storage, started once, FAILED and STOPPING final. The threads, the ring and
// submitting live here; the waits in task_pool_wait.cpp, the watch in task_pool_watch.cpp
// (task_pool_internal.h states the invariants they share).
//
// Counting: `live` threads exist; `blocked` of them wait in a managed block, `stuck` of them
// parked for good; `idle_count` wait for work on their own semaphore, the most recent on top of
// the idle stack so that older spares stay idle and end. The pool keeps live - blocked at
// ZARNO_TASK_WORKERS while jobs are queued, up to the cap. Entries in the ring are jobs with
// one reference each, or holes: a waiter that took its job out to run it itself leaves NULL
// behind, skipped when it reaches the head and squeezed out when a submit finds the ring full.
// Submitting and taking only move pointers and never allocate.
#include "modules/task_pool/task_pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/task_pool/message_slot.h"
#include "modules/task_pool/task_pool_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/semaphore.h"

ztp_pool_record ztp_pool;
thread_local bool ztp_worker_thread = false;

namespace {

constexpr uint64_t kDefaultWorkers = 4;
constexpr uint64_t kMaxWorkers = 64;
constexpr uint64_t kMaxCapacity = 65536;
constexpr uint64_t kDefaultTimeoutMs = 5000;
constexpr uint64_t kMaxTimeoutMs = 3600000;
// The cap bounds memory, not progress: a task parked in a wait costs about 40 KB resident,
// page tables included (docs/language.md gives the measurement), so the default lets a few
// thousand tasks wait at once (a ring of 1,000, 500 producer and consumer pairs) for some
// 160 MB at most. Each thread reserves its stack's address space and two mappings, which
// stays well inside what a process can map.
constexpr uint64_t kDefaultMaxThreads = 4096;
constexpr uint64_t kMaxMaxThreads = 4096;
// How long every thread must stay asleep before the deadlock rule ends their waits: long
// enough that a verdict never rests on a moment, short enough that a stuck program ends soon.
constexpr uint64_t kDefaultDeadlockGraceMs = 1000;
// The watch only sleeps and refuses jobs.
constexpr size_t kWatchStackBytes = 256u * 1024u;

// Set when a job ends the process: the exit handlers of the libraries the hooks serve are about
// to tear down what a thread's stop hook would still use.
std::atomic<bool> g_process_ending{false};

// The thread hooks other libraries registered, before the pool started (read without a lock
// from then on).
constexpr size_t kMaxThreadHooks = 4;
const zarno_task_pool_thread_hooks *g_thread_hooks[kMaxThreadHooks];
std::atomic<size_t> g_thread_hook_count{0};

thread_local const char *task_pool_stack_low = nullptr;

// A setting of the environment: the ZARNO_ name when set (even empty), else the ORVEL_ one
// (none when `legacy` is NULL); unset, empty, malformed or out of range takes the default.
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

// The watch looks again when the pool may just have become stuck (pool mutex held).
void alert_watch_locked() {
    if (ztp_pending_locked() != 0 && ztp_exhausted_locked()) {
        ztp_alert_watch();
    }
}

// Closes the holes, keeping the order of the jobs (pool mutex held).
void squeeze_locked() {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < ztp_pool.count; ++i) {
        const uint64_t from = (ztp_pool.head + i) % ztp_pool.capacity;
        zarno_task_pool_job *job = ztp_pool.ring[from];
        ztp_pool.ring[from] = nullptr;
        if (job != nullptr) {
            const uint64_t to = (ztp_pool.head + kept) % ztp_pool.capacity;
            ztp_pool.ring[to] = job;
            job->slot = to;
            kept++;
        }
    }
    ztp_pool.count = kept;
    ztp_pool.holes = 0;
    ztp_pool.tail = (ztp_pool.head + kept) % ztp_pool.capacity;
}

void *task_pool_thread_main(void *user);

// Queued jobs get a thread: an idle one, else a spare while fewer than the workers' worth of
// threads run unblocked (pool mutex held). The idle thread popped, to be woken with wake()
// once the caller let go of the mutex; NULL when none was or it is still spinning (it sees
// the pop itself). A popped thread is awake from here on: its count as asleep goes back at
// once.
ztp_pool_thread *dispatch_locked() {
    if (ztp_pending_locked() == 0) {
        return nullptr;
    }
    if (ztp_pool.idle_count != 0) {
        ztp_pool_thread *record = &ztp_pool.threads[ztp_pool.idle[--ztp_pool.idle_count]];
        const uint8_t was = record->idle_state.exchange(kZtpIdleWoken);
        ztp_threads.fetch_sub(kZtpPoolAsleep);
        ztp_pool.moves.fetch_add(kZtpPoolMove, std::memory_order_acq_rel);
        return was == kZtpIdleAsleep ? record : nullptr;
    }
    if (ztp_pool.start_error == 0 &&
        ztp_pool.live - ztp_pool.blocked.load(std::memory_order_acquire) < ztp_pool.worker_count) {
        (void)ztp_launch_locked();
    }
    return nullptr;
}

// Wakes the thread dispatch_locked popped. The record outlives every thread that uses it.
void wake(ztp_pool_thread *record) {
    if (record != nullptr) {
        ov_platform_semaphore_post(record->wake);
    }
}

// Takes a thread nobody popped off the idle stack; its count as asleep stays with it.
void leave_idle_stack_locked(uint32_t index) {
    for (uint64_t i = ztp_pool.idle_count; i-- > 0;) {
        if (ztp_pool.idle[i] == index) {
            std::memmove(&ztp_pool.idle[i], &ztp_pool.idle[i + 1],
                         (ztp_pool.idle_count - i - 1) * sizeof(ztp_pool.idle[0]));
            ztp_pool.idle_count--;
            return;
        }
    }
}

// Idle on the thread's own semaphore until woken or stopping; true when the thread should end
// because it stayed idle while more than the workers' worth of threads run unblocked. A thread
// woken for a job that was gone when it looked (its submitter awaited it first) goes to the
// bottom of the idle stack: the next job wakes one that has been asleep, which its submitter
// usually claims first, rather than this one, still awake and quicker than any submitter.
// An idle thread counts as asleep: it acts again only when a job is queued. One that just ran a
// job spins a moment before it sleeps: a starter that awaits each task in turn queues the next
// one soon after, and then neither posts nor waits for a wake-up.
//
// A spare whose idle timer ran out but which is still needed sleeps on with a new timer, and
// one that ends leaves still counted asleep (its count goes with its life, in one change): an
// idle thread that wakes to look at its timer is no thread that could act, and must never look
// to the deadlock rule like one that moved.
bool idle_locked(uint32_t index, bool woken_for_nothing, zarno_task_pool_spin_record *spins) {
    ztp_pool_thread *self = &ztp_pool.threads[index];
    if (woken_for_nothing) {
        std::memmove(&ztp_pool.idle[1], &ztp_pool.idle[0],
                     ztp_pool.idle_count * sizeof(ztp_pool.idle[0]));
        ztp_pool.idle[0] = index;
        ztp_pool.idle_count++;
    } else {
        ztp_pool.idle[ztp_pool.idle_count++] = index;
    }
    ztp_check_threads(ztp_threads.fetch_add(kZtpPoolAsleep) + kZtpPoolAsleep);
    // Only a thread beyond the workers' worth may have to end: the others sleep without a
    // timer, which the kernel would have to arm and cancel on every wake-up.
    const bool spare = ztp_pool.live > ztp_pool.worker_count;
    uint64_t deadline =
        spare ? ov_platform_monotonic_time_ns() + ZARNO_TASK_POOL_SPARE_IDLE_MS * 1000000u
              : UINT64_MAX;
    self->idle_state.store(spare || woken_for_nothing ? kZtpIdleAsleep : kZtpIdleAwake);
    bool timed_out = false;
    for (;;) {
        if (self->idle_state.load(std::memory_order_relaxed) == kZtpIdleWoken) {
            return false;  // whoever popped it took its count as asleep back
        }
        if (ztp_pool.stopping != 0) {
            leave_idle_stack_locked(index);
            ztp_threads.fetch_sub(kZtpPoolAsleep);  // it drains the queue before it ends
            return false;
        }
        if (timed_out) {
            if (ztp_pending_locked() == 0 &&
                ztp_pool.live - ztp_pool.blocked.load(std::memory_order_acquire) >
                    ztp_pool.worker_count) {
                leave_idle_stack_locked(index);
                return true;
            }
            deadline = ov_platform_monotonic_time_ns() + ZARNO_TASK_POOL_SPARE_IDLE_MS * 1000000u;
            timed_out = false;
        }
        ov_platform_mutex_unlock(ztp_pool.mutex);
        if (spare) {
            timed_out = !ov_platform_semaphore_wait_until(self->wake, deadline);
        } else if (self->idle_state.load(std::memory_order_relaxed) == kZtpIdleAsleep) {
            ov_platform_semaphore_wait(self->wake);  // whoever pops it posts
        } else {
            // Asleep only when nobody popped it during the spin: whoever does later posts.
            uint8_t awake = kZtpIdleAwake;
            if (!zarno_task_pool_spin_while(&self->idle_state, kZtpIdleAwake, spins) &&
                self->idle_state.compare_exchange_strong(awake, kZtpIdleAsleep)) {
                ov_platform_semaphore_wait(self->wake);
            }
        }
        ov_platform_mutex_lock(ztp_pool.mutex);
    }
}

// Prepares and runs a job this thread holds for good.
void run_taken(zarno_task_pool_job *job) {
    ztp_pool.runs.fetch_add(1, std::memory_order_relaxed);
    void *prepared = job->ops->prepare != nullptr ? job->ops->prepare(job) : nullptr;
    job->ops->run(job, prepared);
    ztp_pool.runs.fetch_sub(1, std::memory_order_relaxed);
}

// Runs a job taken off the ring by a thread that does not wait for it: it prepares first, and
// an awaiter that takes the job over meanwhile runs it instead. True when it ran here.
bool run_claimed(zarno_task_pool_job *job) {
    if (job->ops->prepare == nullptr) {
        if (!ztp_take_for_good(job, ZARNO_TASK_POOL_FREE)) {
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
    ztp_pool.runs.fetch_add(1, std::memory_order_relaxed);
    void *prepared = job->ops->prepare(job);
    const bool mine = ztp_take_for_good(job, ZARNO_TASK_POOL_STARTING);
    if (mine) {
        job->ops->run(job, prepared);
    } else {
        job->ops->abandon(job, prepared);
    }
    ztp_pool.runs.fetch_sub(1, std::memory_order_relaxed);
    return mine;
}

void *task_pool_thread_main(void *user) {
    const auto index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
    ztp_worker_thread = true;
    task_pool_stack_low = static_cast<const char *>(__builtin_frame_address(0)) -
                          (ZARNO_TASK_POOL_STACK_BYTES - 256u * 1024u);
    ov_platform_mutex_lock(ztp_pool.mutex);
    bool woken = false;
    bool asleep = false;
    zarno_task_pool_spin_record spins;
    for (;;) {
        ov_platform_semaphore *room = nullptr;
        zarno_task_pool_job *job = ztp_take_locked(&room);
        if (job != nullptr || room != nullptr) {
            // The room goes to its submitter even when every slot taken was a hole: it was
            // claimed for it, and nobody else would post it.
            ov_platform_mutex_unlock(ztp_pool.mutex);
            ov_platform_semaphore_post(room);
            if (job != nullptr) {
                (void)run_claimed(job);
                ztp_release_job(job);
                woken = false;
            }
            ov_platform_mutex_lock(ztp_pool.mutex);
            continue;
        }
        if (ztp_pool.stopping != 0) {
            break;  // stopping with the queue drained
        }
        if (idle_locked(index, woken, &spins)) {
            asleep = true;  // a spare nobody needs
            break;
        }
        woken = true;
    }
    ztp_pool.live--;
    ztp_pool.free_records[ztp_pool.free_count++] = index;
    ztp_pool.start_error = 0;  // room for another thread, maybe: the next one may start again
    ztp_update_starving_locked();
    // No move: a thread that ends was idle, and nothing it could have done changes.
    const uint64_t gone = asleep ? kZtpPoolLive + kZtpPoolAsleep : kZtpPoolLive;
    ztp_check_threads(ztp_threads.fetch_sub(gone) - gone);
    alert_watch_locked();
    ov_platform_mutex_unlock(ztp_pool.mutex);
    if (!g_process_ending.load(std::memory_order_acquire)) {
        for (size_t i = 0; i < g_thread_hook_count.load(std::memory_order_acquire); ++i) {
            if (g_thread_hooks[i]->thread_stop != nullptr) {
                g_thread_hooks[i]->thread_stop();
            }
        }
    }
    ztp_worker_thread = false;
    return nullptr;
}

// Sets the stopping flag and wakes every idle thread and submitter.
void raise_stopping() {
    ov_platform_mutex_lock(ztp_pool.mutex);
    ztp_pool.stopping = 1;
    for (uint64_t i = 0; i < ztp_pool.idle_count; ++i) {
        ov_platform_semaphore_post(ztp_pool.threads[ztp_pool.idle[i]].wake);
    }
    zarno_task_pool_waiter *submitters = zarno_task_pool_take_all(&ztp_pool.space);
    for (const zarno_task_pool_waiter *w = submitters; w != nullptr; w = w->next) {
        ztp_pool.promised++;  // each wakes as one woken for room, and gives it back
    }
    ov_platform_mutex_unlock(ztp_pool.mutex);
    ztp_alert_watch();
    zarno_task_pool_post_all(submitters);
}

// Joins every thread the pool has or had, including spares started while the others drain,
// and then the watch, which keeps applying its rules until the last of them ended: a task that
// waits for good once Main has returned gets the deadlock, so that exit never hangs.
void join_all() {
    for (;;) {
        ov_platform_thread *handle = nullptr;
        ov_platform_mutex_lock(ztp_pool.mutex);
        for (uint64_t i = 0; i < ztp_pool.max_threads && handle == nullptr; ++i) {
            handle = ztp_pool.threads[i].handle;
            ztp_pool.threads[i].handle = nullptr;
        }
        ov_platform_mutex_unlock(ztp_pool.mutex);
        if (handle == nullptr) {
            break;
        }
        (void)ov_platform_thread_join(handle, nullptr);
        ov_platform_thread_destroy(handle);
    }
    if (ztp_pool.watch != nullptr) {
        ov_platform_mutex_lock(ztp_pool.mutex);
        ztp_pool.watch_stop = 1;
        ov_platform_mutex_unlock(ztp_pool.mutex);
        ztp_alert_watch();
        (void)ov_platform_thread_join(ztp_pool.watch, nullptr);
        ov_platform_thread_destroy(ztp_pool.watch);
        ztp_pool.watch = nullptr;
    }
}

// Stops and joins the threads, releases what the ring still holds and frees the pool.
void task_pool_cleanup() {
    if (ztp_pool.mutex != nullptr && ztp_pool.threads != nullptr) {
        raise_stopping();
        join_all();
    }
    if (ztp_pool.ring != nullptr) {
        for (uint64_t i = 0; i < ztp_pool.count; ++i) {
            ztp_release_job(ztp_pool.ring[(ztp_pool.head + i) % ztp_pool.capacity]);
        }
    }
    if (ztp_pool.threads != nullptr) {
        for (uint64_t i = 0; i < ztp_pool.max_threads; ++i) {
            ov_platform_semaphore_destroy(ztp_pool.threads[i].wake);
        }
    }
    std::free(ztp_pool.threads);
    std::free(ztp_pool.idle);
    std::free(ztp_pool.free_records);
    std::free(ztp_pool.ring);
    ov_platform_mutex_destroy(ztp_pool.mutex);
    ztp_pool.mutex = nullptr;
    ztp_pool.threads = nullptr;
    ztp_pool.idle = nullptr;
    ztp_pool.free_records = nullptr;
    ztp_pool.ring = nullptr;
    ztp_pool.worker_count = ztp_pool.max_threads = ztp_pool.capacity = 0;
    ztp_pool.idle_count = ztp_pool.free_count = 0;
    ztp_pool.live = 0;
    ztp_pool.head = ztp_pool.tail = ztp_pool.count = ztp_pool.holes = 0;
}

// At process exit. On a pool thread (a job ended the process) it only stops the pool: joining
// there would join the thread itself. On any other thread the threads drain the queue first.
void task_pool_shutdown() {
    if (ztp_worker_thread) {
        g_process_ending.store(true, std::memory_order_release);
        uint32_t ready = ZARNO_TASK_POOL_READY;
        ztp_pool.state.compare_exchange_strong(ready, ZARNO_TASK_POOL_STOPPING);
        ov_platform_mutex_lock(ztp_pool.mutex);
        ztp_pool.stopping = 1;
        ztp_pool.watch_stop = 1;
        // Nobody will join the threads now: they end with the process, detached.
        for (uint64_t i = 0; i < ztp_pool.max_threads; ++i) {
            ov_platform_thread_destroy(ztp_pool.threads[i].handle);
            ztp_pool.threads[i].handle = nullptr;
        }
        ov_platform_thread_destroy(ztp_pool.watch);
        ztp_pool.watch = nullptr;
        ov_platform_mutex_unlock(ztp_pool.mutex);
        return;
    }
    uint32_t ready = ZARNO_TASK_POOL_READY;
    if (!ztp_pool.state.compare_exchange_strong(ready, ZARNO_TASK_POOL_STOPPING)) {
        return;
    }
    task_pool_cleanup();
}

bool fail_start(char **message, const char *text) {
    task_pool_cleanup();
    ztp_pool.state.store(ZARNO_TASK_POOL_FAILED, std::memory_order_release);
    zarno_slot::set(message, text);
    return false;
}

bool task_pool_initialize(char **message) {
    const uint32_t seen = ztp_pool.state.load(std::memory_order_acquire);
    if (seen == ZARNO_TASK_POOL_READY) {
        return true;
    }
    if (seen == ZARNO_TASK_POOL_FAILED || seen == ZARNO_TASK_POOL_STOPPING) {
        zarno_slot::set(message, "Zarno task worker pool is unavailable");
        return false;
    }
    uint32_t none = ZARNO_TASK_POOL_NONE;
    if (!ztp_pool.state.compare_exchange_strong(none, ZARNO_TASK_POOL_INITIALISING)) {
        while (ztp_pool.state.load(std::memory_order_acquire) == ZARNO_TASK_POOL_INITIALISING) {
            ov_platform_sleep_ms(1);
        }
        if (ztp_pool.state.load(std::memory_order_acquire) == ZARNO_TASK_POOL_READY) {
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
    ztp_pool.mutex = ov_platform_mutex_create();
    ztp_pool.threads =
        static_cast<ztp_pool_thread *>(std::calloc(max_threads, sizeof(ztp_pool_thread)));
    ztp_pool.idle = static_cast<uint32_t *>(std::calloc(max_threads, sizeof(uint32_t)));
    ztp_pool.free_records = static_cast<uint32_t *>(std::calloc(max_threads, sizeof(uint32_t)));
    ztp_pool.ring =
        static_cast<zarno_task_pool_job **>(std::calloc(capacity, sizeof(zarno_task_pool_job *)));
    ztp_pool.worker_count = workers;
    ztp_pool.max_threads = max_threads;
    ztp_pool.capacity = capacity;
    ztp_pool.submit_timeout_ms = timeout;
    ztp_pool.deadlock_grace_ms = setting("ZARNO_TASK_DEADLOCK_GRACE_MS", nullptr, 0, kMaxTimeoutMs,
                                    kDefaultDeadlockGraceMs);
    ztp_pool.head = ztp_pool.tail = ztp_pool.count = ztp_pool.holes = 0;
    ztp_pool.promised = 0;
    ztp_pool.idle_count = ztp_pool.peak = 0;
    ztp_pool.live = 0;
    ztp_pool.space = zarno_task_pool_wait_list{};
    ztp_pool.blocked.store(0);
    ztp_pool.starving.store(false);
    ztp_pool.moves.store(0);
    ztp_pool.runs.store(0);
    ztp_pool.start_error = 0;
    ztp_pool.stopping = 0;
    ztp_pool.watch = nullptr;
    ztp_pool.watch_stop = 0;
    if (ztp_pool.mutex == nullptr || ztp_pool.threads == nullptr || ztp_pool.idle == nullptr ||
        ztp_pool.free_records == nullptr || ztp_pool.ring == nullptr ||
        ztp_watch_alert_semaphore() == nullptr) {
        return fail_start(message, "cannot allocate Zarno task worker pool");
    }
    // Record 0 on top: the first threads take the first records.
    for (uint64_t i = 0; i < max_threads; ++i) {
        ztp_pool.free_records[i] = static_cast<uint32_t>(max_threads - 1 - i);
    }
    ztp_pool.free_count = max_threads;
    for (size_t i = 0; i < g_thread_hook_count.load(std::memory_order_acquire); ++i) {
        const char *failure =
            g_thread_hooks[i]->start != nullptr ? g_thread_hooks[i]->start() : nullptr;
        if (failure != nullptr) {
            return fail_start(message, failure);
        }
    }
    ov_platform_mutex_lock(ztp_pool.mutex);
    bool started = true;
    for (uint64_t i = 0; i < workers && started; ++i) {
        started = ztp_launch_locked();
    }
    ov_platform_mutex_unlock(ztp_pool.mutex);
    if (started) {
        ztp_pool.watch =
            ov_platform_thread_create_with_stack(ztp_watch_main, nullptr, kWatchStackBytes);
        started = ztp_pool.watch != nullptr;
    }
    if (!started) {
        return fail_start(message, "cannot create Zarno task worker pool threads");
    }
    if (std::atexit(task_pool_shutdown) != 0) {
        return fail_start(message, "cannot register task worker pool cleanup");
    }
    ztp_pool.state.store(ZARNO_TASK_POOL_READY, std::memory_order_release);
    return true;
}

// A pool thread may run one more job nested on its stack.
bool may_nest() {
    if (!ztp_worker_thread || task_pool_stack_low == nullptr ||
        ztp_pool.runs.load(std::memory_order_relaxed) >= ZARNO_TASK_POOL_MAX_RUNS) {
        return false;
    }
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    return here > task_pool_stack_low &&
           static_cast<size_t>(here - task_pool_stack_low) >= ZARNO_TASK_POOL_STACK_RESERVE;
}

// Counts the calling pool thread as blocked (pool mutex held); the idle thread to wake.
ztp_pool_thread *count_blocked_locked(zarno_task_pool_blocking *blocking) {
    blocking->counted.fetch_or(kZtpBlocked, std::memory_order_relaxed);
    ztp_pool.blocked.fetch_add(1, std::memory_order_acq_rel);
    return dispatch_locked();
}

// Gives back the slot promised to a submitter woken for room that will not take it (pool mutex
// held): the next waiter gets it when the queue has room for one. The semaphore to post once the
// mutex is let go, NULL when none.
ov_platform_semaphore *give_back_promise_locked(bool *promised) {
    if (!*promised) {
        return nullptr;
    }
    *promised = false;
    ztp_pool.promised--;
    if (ztp_pool.count + ztp_pool.promised >= ztp_pool.capacity) {
        return nullptr;
    }
    ov_platform_semaphore *next = zarno_task_pool_wake_one(&ztp_pool.space);
    if (next != nullptr) {
        ztp_pool.promised++;
    }
    return next;
}

// Whether the submitter finds room (pool mutex held): a slot promised to it, or one nobody was
// promised.
bool room_for_locked(bool promised) {
    return promised ? ztp_pool.count < ztp_pool.capacity
                    : ztp_pool.count + ztp_pool.promised < ztp_pool.capacity;
}

uint64_t when_ready(const uint64_t &field) {
    return ztp_pool.state.load(std::memory_order_acquire) == ZARNO_TASK_POOL_READY ? field : 0;
}

uint64_t locked_read(const uint64_t &field) {
    if (ztp_pool.state.load(std::memory_order_acquire) != ZARNO_TASK_POOL_READY) {
        return 0;
    }
    ov_platform_mutex_lock(ztp_pool.mutex);
    const uint64_t value = field;
    ov_platform_mutex_unlock(ztp_pool.mutex);
    return value;
}

}  // namespace

void ztp_release_job(zarno_task_pool_job *job) {
    if (job != nullptr) {
        job->ops->release(job);
    }
}

bool ztp_take_for_good(zarno_task_pool_job *job, uint8_t from) {
    return job->claimed.compare_exchange_strong(from, ZARNO_TASK_POOL_TAKEN,
                                                std::memory_order_acq_rel);
}

uint64_t ztp_pending_locked() {
    return ztp_pool.count - ztp_pool.holes;
}

bool ztp_ceiling_locked() {
    return ztp_pool.live >= ztp_pool.max_threads || ztp_pool.start_error != 0;
}

bool ztp_exhausted_locked() {
    return ztp_pool.idle_count == 0 && ztp_ceiling_locked() &&
           ztp_pool_asleep(ztp_threads.load()) >= ztp_pool.live;
}

zarno_task_pool_job *ztp_take_locked(ov_platform_semaphore **room) {
    while (ztp_pool.count != 0) {
        zarno_task_pool_job *job = ztp_pool.ring[ztp_pool.head];
        ztp_pool.ring[ztp_pool.head] = nullptr;
        ztp_pool.head = (ztp_pool.head + 1) % ztp_pool.capacity;
        ztp_pool.count--;
        if (*room == nullptr) {
            *room = zarno_task_pool_wake_one(&ztp_pool.space);
            if (*room != nullptr) {
                ztp_pool.promised++;
            }
        }
        if (job != nullptr) {
            ztp_update_starving_locked();
            return job;
        }
        ztp_pool.holes--;
    }
    return nullptr;
}

void ztp_update_starving_locked() {
    const bool starving = ztp_pending_locked() != 0 && ztp_ceiling_locked();
    if (ztp_pool.starving.load(std::memory_order_relaxed) != starving) {
        ztp_pool.starving.store(starving);
    }
}

zarno_task_pool_job *ztp_head_locked() {
    while (ztp_pool.count != 0 && ztp_pool.ring[ztp_pool.head] == nullptr) {
        ztp_pool.head = (ztp_pool.head + 1) % ztp_pool.capacity;
        ztp_pool.count--;
        ztp_pool.holes--;
    }
    return ztp_pool.count != 0 ? ztp_pool.ring[ztp_pool.head] : nullptr;
}

// Starts a thread on a free record (pool mutex held: the new thread waits for it before it
// looks at the ring). False when the cap is reached or the thread cannot start; the latter is
// kept in start_error, so that the pool counts itself at its ceiling until a thread ends.
bool ztp_launch_locked() {
    if (ztp_pool.free_count == 0) {
        return false;
    }
    const uint32_t index = ztp_pool.free_records[--ztp_pool.free_count];
    ztp_pool_thread *record = &ztp_pool.threads[index];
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
        record->idle_state.store(kZtpIdleAsleep, std::memory_order_relaxed);
        record->handle = ov_platform_thread_create_with_stack(
            task_pool_thread_main, reinterpret_cast<void *>(static_cast<uintptr_t>(index)),
            ZARNO_TASK_POOL_STACK_BYTES);
    }
    if (record->handle == nullptr) {
        ztp_pool.start_error = errno != 0 ? errno : EAGAIN;
        ztp_pool.free_records[ztp_pool.free_count++] = index;
        ztp_update_starving_locked();
        return false;
    }
    ztp_pool.start_error = 0;
    ztp_pool.live++;
    ztp_threads.fetch_add(kZtpPoolLive);
    ztp_update_starving_locked();
    ztp_pool.moves.fetch_add(kZtpPoolMove, std::memory_order_acq_rel);
    if (ztp_pool.live > ztp_pool.peak) {
        ztp_pool.peak = ztp_pool.live;
    }
    return true;
}

void ztp_refusal_message(char **message, bool deadlock) {
    const unsigned long long live = ztp_pool.live;
    if (live < ztp_pool.max_threads && ztp_pool.start_error != 0) {
        zarno_slot::setf(message,
                         deadlock ? "deadlock: the task cannot start, as every thread of the "
                                    "program waits and all %llu pool threads are taken; no "
                                    "further thread could be started (%s)"
                                  : "Zarno task pool cannot run the task: all %llu pool threads "
                                    "are blocked and no further thread could be started (%s)",
                         live, std::strerror(ztp_pool.start_error));
        return;
    }
    zarno_slot::setf(message,
                     deadlock ? "deadlock: the task cannot start, as every thread of the program "
                                "waits and all %llu pool threads are taken (raise "
                                "ZARNO_TASK_MAX_THREADS)"
                              : "Zarno task pool cannot run the task: all %llu pool threads are "
                                "blocked (raise ZARNO_TASK_MAX_THREADS)",
                     static_cast<unsigned long long>(ztp_pool.max_threads));
}

bool zarno_task_pool_submit(zarno_task_pool_job *job, char **message, const char **code) {
    if (code != nullptr) {
        *code = nullptr;
    }
    if (!task_pool_initialize(message)) {
        return false;
    }
    job->ops->retain(job);
    uint64_t deadline = 0;  // set when the queue is first found full
    // A pool thread that waits for room counts as blocked, so that a spare drains the queue.
    zarno_task_pool_blocking blocking;
    bool promised = false;  // woken for room: a slot is kept for this submitter
    ov_platform_mutex_lock(ztp_pool.mutex);
    for (;;) {
        if (ztp_pool.stopping != 0 && !ztp_worker_thread) {
            ov_platform_semaphore *next = give_back_promise_locked(&promised);
            ov_platform_mutex_unlock(ztp_pool.mutex);
            ov_platform_semaphore_post(next);
            zarno_task_pool_block_end(&blocking);
            ztp_release_job(job);
            zarno_slot::set(message, "Zarno task worker pool is shutting down");
            return false;
        }
        if (!room_for_locked(promised) && ztp_pool.holes != 0) {
            squeeze_locked();
        }
        if (room_for_locked(promised)) {
            if (promised) {
                ztp_pool.promised--;
            }
            ztp_pool.ring[ztp_pool.tail] = job;
            job->slot = ztp_pool.tail;
            job->queued_ns = ov_platform_monotonic_time_ns();
            ztp_pool.tail = (ztp_pool.tail + 1) % ztp_pool.capacity;
            ztp_pool.count++;
            ztp_pool_thread *idle = dispatch_locked();
            ztp_update_starving_locked();
            alert_watch_locked();
            ov_platform_mutex_unlock(ztp_pool.mutex);
            wake(idle);
            zarno_task_pool_block_end(&blocking);
            return true;
        }
        const uint64_t now = ov_platform_monotonic_time_ns();
        if (deadline == 0) {
            deadline = now + ztp_pool.submit_timeout_ms * 1000000u;
        }
        if (now >= deadline) {
            zarno_slot::setf(message, "Zarno task queue is full (capacity %zu)",
                             static_cast<size_t>(ztp_pool.capacity));
            ov_platform_semaphore *next = give_back_promise_locked(&promised);
            ov_platform_mutex_unlock(ztp_pool.mutex);
            ov_platform_semaphore_post(next);
            zarno_task_pool_block_end(&blocking);
            ztp_release_job(job);
            return false;
        }
        if (ztp_worker_thread &&
            (blocking.counted.load(std::memory_order_relaxed) & kZtpBlocked) == 0) {
            ztp_pool_thread *idle = count_blocked_locked(&blocking);
            ov_platform_mutex_unlock(ztp_pool.mutex);
            wake(idle);
            ov_platform_mutex_lock(ztp_pool.mutex);
            continue;  // a thread may have taken a job meanwhile
        }
        if (ov_platform_semaphore *next = give_back_promise_locked(&promised)) {
            // Promised a slot that is not there (the stopping pool woke every submitter): it
            // waits again as a newcomer, and the room there is goes to the next one.
            ov_platform_mutex_unlock(ztp_pool.mutex);
            ov_platform_semaphore_post(next);
            ov_platform_mutex_lock(ztp_pool.mutex);
            continue;
        }
        const zarno_task_pool_parked parked =
            zarno_task_pool_park(&ztp_pool.space, ztp_pool.mutex, &blocking, deadline, true);
        if (parked == zarno_task_pool_parked::deadlock) {
            ov_platform_mutex_unlock(ztp_pool.mutex);
            zarno_task_pool_block_end(&blocking);
            ztp_release_job(job);
            zarno_task_pool_deadlock_message(message, "the start of a task into the full queue");
            if (code != nullptr) {
                *code = ZARNO_TASK_DEADLOCK_CODE;
            }
            return false;
        }
        // Only a slot that freed (or the pool's stopping) wakes a submitter, and promises it.
        promised = parked == zarno_task_pool_parked::woken;
    }
}

bool zarno_task_pool_add_thread_hooks(const zarno_task_pool_thread_hooks *hooks) {
    const size_t count = g_thread_hook_count.load(std::memory_order_acquire);
    if (hooks == nullptr || count == kMaxThreadHooks ||
        ztp_pool.state.load(std::memory_order_acquire) != ZARNO_TASK_POOL_NONE) {
        return false;
    }
    g_thread_hooks[count] = hooks;
    g_thread_hook_count.store(count + 1, std::memory_order_release);
    return true;
}

uint64_t zarno_task_pool_size(void) {
    return task_pool_initialize(nullptr) ? ztp_pool.worker_count : 0;
}

bool zarno_task_pool_running(void) {
    return ztp_pool.state.load(std::memory_order_acquire) == ZARNO_TASK_POOL_READY;
}

uint64_t zarno_task_pool_capacity(void) {
    return when_ready(ztp_pool.capacity);
}

uint64_t zarno_task_pool_submit_timeout_ms(void) {
    return when_ready(ztp_pool.submit_timeout_ms);
}

uint64_t zarno_task_pool_max_threads(void) {
    return when_ready(ztp_pool.max_threads);
}

uint64_t zarno_task_pool_deadlock_grace_ms(void) {
    return when_ready(ztp_pool.deadlock_grace_ms);
}

uint64_t zarno_task_pool_thread_count(void) {
    return locked_read(ztp_pool.live);
}

uint64_t zarno_task_pool_peak_threads(void) {
    return locked_read(ztp_pool.peak);
}

bool zarno_task_pool_current_is_worker(void) {
    return ztp_worker_thread;
}

bool zarno_task_pool_run_queued(zarno_task_pool_job *job) {
    if (job == nullptr || !may_nest()) {
        return false;
    }
    ov_platform_mutex_lock(ztp_pool.mutex);
    const bool queued = job->slot < ztp_pool.capacity && ztp_pool.ring[job->slot] == job;
    if (queued) {
        ztp_pool.ring[job->slot] = nullptr;
        ztp_pool.holes++;
        ztp_update_starving_locked();
    }
    ov_platform_mutex_unlock(ztp_pool.mutex);
    if (!queued) {
        // Another thread took it off the ring: still preparing, it lets this one run it.
        if (job->ops->prepare == nullptr || !ztp_take_for_good(job, ZARNO_TASK_POOL_STARTING)) {
            return false;
        }
        run_taken(job);
        return true;
    }
    const bool ran = ztp_take_for_good(job, ZARNO_TASK_POOL_FREE);
    if (ran) {
        run_taken(job);
    }
    ztp_release_job(job);  // the ring's reference; the caller holds its own
    return ran;
}

bool zarno_task_pool_block_begin(zarno_task_pool_blocking *blocking) {
    if (!ztp_worker_thread || blocking == nullptr) {
        return false;
    }
    ov_platform_mutex_lock(ztp_pool.mutex);
    ztp_pool_thread *idle = count_blocked_locked(blocking);
    ov_platform_mutex_unlock(ztp_pool.mutex);
    wake(idle);
    return true;
}
