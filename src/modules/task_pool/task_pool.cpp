// The pool: static storage, started once, FAILED and STOPPING final.
//
// Invariants: the pool mutex guards the ring (slots, head, tail, count) and the stopping flag;
// it is never held while a job runs or is released. Entries in the ring are jobs with one
// reference each; an entry whose job was claimed by a waiter is dropped when it reaches the
// head (or squeezed out by a submitter that finds the ring full). Nothing here allocates after
// the start: submitting and taking only move pointers.
#include "modules/task_pool/task_pool.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/task_pool/message_slot.h"
#include "runtime/platform/platform.h"

namespace {

constexpr uint64_t kDefaultWorkers = 4;
constexpr uint64_t kMaxWorkers = 64;
constexpr uint64_t kMaxCapacity = 65536;
constexpr uint64_t kDefaultTimeoutMs = 5000;
constexpr uint64_t kMaxTimeoutMs = 3600000;
constexpr uint64_t kWaitSliceMs = 10;

struct zarno_task_pool {
    std::atomic<uint32_t> state;
    ov_platform_mutex *mutex;
    ov_platform_condition *work;
    ov_platform_condition *space;
    ov_platform_thread **workers;
    uint64_t worker_count;
    zarno_task_pool_job **ring;
    uint64_t capacity;
    uint64_t head;
    uint64_t tail;
    uint64_t count;
    uint64_t submit_timeout_ms;
    uint8_t stopping;
};

// Trivially destructible: a worker that ends the process must not find it torn down.
zarno_task_pool g_pool;
std::atomic<uint32_t> g_deepest_help{0};
// Set when a job ends the process: the crypto library's own exit handler is about to tear down
// what a worker's per-thread release would still use.
std::atomic<bool> g_process_ending{false};

thread_local bool task_pool_worker_thread = false;
thread_local uint32_t task_pool_depth = 0;
thread_local uint32_t task_pool_locked_mutexes = 0;
thread_local const char *task_pool_stack_low = nullptr;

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

// Takes the head entry (pool mutex held); NULL when the ring is empty.
zarno_task_pool_job *take_head_locked() {
    if (g_pool.count == 0) {
        return nullptr;
    }
    zarno_task_pool_job *job = g_pool.ring[g_pool.head];
    g_pool.ring[g_pool.head] = nullptr;
    g_pool.head = (g_pool.head + 1) % g_pool.capacity;
    g_pool.count--;
    ov_platform_condition_signal(g_pool.space);
    return job;
}

// Drops the entries of jobs already claimed, keeping the order of the rest (pool mutex held).
// Their references are dropped here: the waiter that ran such a job holds its own, so this is
// never the last one in practice, and a release never enters the pool.
void squeeze_claimed_locked() {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < g_pool.count; ++i) {
        const uint64_t from = (g_pool.head + i) % g_pool.capacity;
        zarno_task_pool_job *job = g_pool.ring[from];
        g_pool.ring[from] = nullptr;
        if (job->claimed.load(std::memory_order_acquire) != 0) {
            release_job(job);
            continue;
        }
        g_pool.ring[(g_pool.head + kept) % g_pool.capacity] = job;
        kept++;
    }
    g_pool.count = kept;
    g_pool.tail = (g_pool.head + kept) % g_pool.capacity;
}

// Runs one claimed-now job nested on this thread; the MUTEX count is the run's own.
void run_nested(zarno_task_pool_job *job) {
    const uint32_t saved_locks = task_pool_locked_mutexes;
    task_pool_depth++;
    job->ops->run(job);
    task_pool_depth--;
    task_pool_locked_mutexes = saved_locks;
}

void *task_pool_worker_main(void *) {
    task_pool_worker_thread = true;
    task_pool_stack_low = static_cast<const char *>(__builtin_frame_address(0)) -
                          (ZARNO_TASK_POOL_STACK_BYTES - 256u * 1024u);
    ov_platform_mutex_lock(g_pool.mutex);
    for (;;) {
        while (g_pool.stopping == 0 && g_pool.count == 0) {
            ov_platform_condition_wait(g_pool.work, g_pool.mutex);
        }
        if (g_pool.count == 0) {
            break;  // stopping, and the queue is drained
        }
        zarno_task_pool_job *job = take_head_locked();
        ov_platform_mutex_unlock(g_pool.mutex);
        zarno_task_pool_run_claimed(job);
        release_job(job);
        ov_platform_mutex_lock(g_pool.mutex);
    }
    ov_platform_mutex_unlock(g_pool.mutex);
    if (!g_process_ending.load(std::memory_order_acquire)) {
        OPENSSL_thread_stop();
    }
    task_pool_worker_thread = false;
    return nullptr;
}

// Sets the stopping flag and wakes every waiter, worker or submitter.
void raise_stopping() {
    ov_platform_mutex_lock(g_pool.mutex);
    g_pool.stopping = 1;
    ov_platform_condition_broadcast(g_pool.work);
    ov_platform_condition_broadcast(g_pool.space);
    ov_platform_mutex_unlock(g_pool.mutex);
}

void task_pool_cleanup_partial(uint64_t started) {
    if (g_pool.mutex != nullptr) {
        raise_stopping();
    }
    for (uint64_t i = 0; i < started; ++i) {
        (void)ov_platform_thread_join(g_pool.workers[i], nullptr);
        ov_platform_thread_destroy(g_pool.workers[i]);
    }
    if (g_pool.ring != nullptr) {
        for (uint64_t i = 0; i < g_pool.count; ++i) {
            release_job(g_pool.ring[(g_pool.head + i) % g_pool.capacity]);
        }
    }
    std::free(g_pool.workers);
    std::free(g_pool.ring);
    ov_platform_condition_destroy(g_pool.work);
    ov_platform_condition_destroy(g_pool.space);
    ov_platform_mutex_destroy(g_pool.mutex);
    g_pool.mutex = nullptr;
    g_pool.work = nullptr;
    g_pool.space = nullptr;
    g_pool.workers = nullptr;
    g_pool.ring = nullptr;
    g_pool.worker_count = 0;
    g_pool.capacity = 0;
    g_pool.head = g_pool.tail = g_pool.count = 0;
}

// At process exit. On a worker thread (a job ended the process) it only stops the pool: joining
// there would join the thread itself. On any other thread the workers drain the queue first.
void task_pool_shutdown() {
    if (task_pool_worker_thread) {
        g_process_ending.store(true, std::memory_order_release);
        uint32_t ready = ZARNO_TASK_POOL_READY;
        g_pool.state.compare_exchange_strong(ready, ZARNO_TASK_POOL_STOPPING);
        ov_platform_mutex_lock(g_pool.mutex);
        g_pool.stopping = 1;
        ov_platform_mutex_unlock(g_pool.mutex);
        // Nobody will join the workers now: they end with the process, detached.
        for (uint64_t i = 0; i < g_pool.worker_count; ++i) {
            ov_platform_thread_destroy(g_pool.workers[i]);
            g_pool.workers[i] = nullptr;
        }
        return;
    }
    uint32_t ready = ZARNO_TASK_POOL_READY;
    if (!g_pool.state.compare_exchange_strong(ready, ZARNO_TASK_POOL_STOPPING)) {
        return;
    }
    // Each worker drains the queue before it ends, so the ring is empty once they are joined.
    task_pool_cleanup_partial(g_pool.worker_count);
}

bool fail_start(uint64_t started, char **message, const char *text) {
    task_pool_cleanup_partial(started);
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
    g_pool.mutex = ov_platform_mutex_create();
    g_pool.work = ov_platform_condition_create();
    g_pool.space = ov_platform_condition_create();
    g_pool.workers =
        static_cast<ov_platform_thread **>(std::calloc(workers, sizeof(ov_platform_thread *)));
    g_pool.ring =
        static_cast<zarno_task_pool_job **>(std::calloc(capacity, sizeof(zarno_task_pool_job *)));
    g_pool.capacity = capacity;
    g_pool.submit_timeout_ms = timeout;
    g_pool.head = g_pool.tail = g_pool.count = 0;
    g_pool.stopping = 0;
    if (g_pool.mutex == nullptr || g_pool.work == nullptr || g_pool.space == nullptr ||
        g_pool.workers == nullptr || g_pool.ring == nullptr) {
        return fail_start(0, message, "cannot allocate Zarno task worker pool");
    }
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        return fail_start(0, message, "cannot initialize task worker crypto lifecycle");
    }
    for (uint64_t i = 0; i < workers; ++i) {
        g_pool.workers[i] = ov_platform_thread_create_with_stack(task_pool_worker_main, nullptr,
                                                                 ZARNO_TASK_POOL_STACK_BYTES);
        if (g_pool.workers[i] == nullptr) {
            return fail_start(i, message, "cannot create Zarno task worker pool threads");
        }
        g_pool.worker_count = i + 1;
    }
    if (std::atexit(task_pool_shutdown) != 0) {
        return fail_start(workers, message, "cannot register task worker pool cleanup");
    }
    g_pool.state.store(ZARNO_TASK_POOL_READY, std::memory_order_release);
    return true;
}

}  // namespace

bool zarno_task_pool_submit(zarno_task_pool_job *job, char **message) {
    if (!task_pool_initialize(message)) {
        return false;
    }
    job->ops->retain(job);
    const uint64_t start = ov_platform_monotonic_time_ns();
    bool squeezed = false;
    for (;;) {
        ov_platform_mutex_lock(g_pool.mutex);
        if (g_pool.stopping != 0 && !task_pool_worker_thread) {
            ov_platform_mutex_unlock(g_pool.mutex);
            release_job(job);
            zarno_slot::set(message, "Zarno task worker pool is shutting down");
            return false;
        }
        if (g_pool.count >= g_pool.capacity && !squeezed) {
            squeeze_claimed_locked();
            squeezed = true;
        }
        if (g_pool.count < g_pool.capacity) {
            g_pool.ring[g_pool.tail] = job;
            g_pool.tail = (g_pool.tail + 1) % g_pool.capacity;
            g_pool.count++;
            ov_platform_condition_signal(g_pool.work);
            ov_platform_mutex_unlock(g_pool.mutex);
            return true;
        }
        const uint64_t elapsed = (ov_platform_monotonic_time_ns() - start) / 1000000u;
        if (elapsed >= g_pool.submit_timeout_ms) {
            const uint64_t capacity = g_pool.capacity;
            ov_platform_mutex_unlock(g_pool.mutex);
            release_job(job);
            zarno_slot::setf(message, "Zarno task queue is full (capacity %zu)",
                             static_cast<size_t>(capacity));
            return false;
        }
        if (zarno_task_pool_may_help()) {
            ov_platform_mutex_unlock(g_pool.mutex);
            if (!zarno_task_pool_execute_one_available()) {
                ov_platform_sleep_ms(1);
            }
        } else {
            (void)ov_platform_condition_wait_ms(g_pool.space, g_pool.mutex,
                                                g_pool.submit_timeout_ms - elapsed);
            ov_platform_mutex_unlock(g_pool.mutex);
        }
        squeezed = false;
    }
}

uint64_t zarno_task_pool_size(void) {
    return task_pool_initialize(nullptr) ? g_pool.worker_count : 0;
}

uint64_t zarno_task_pool_capacity(void) {
    return g_pool.state.load(std::memory_order_acquire) == ZARNO_TASK_POOL_READY ? g_pool.capacity
                                                                                : 0;
}

uint64_t zarno_task_pool_submit_timeout_ms(void) {
    return g_pool.state.load(std::memory_order_acquire) == ZARNO_TASK_POOL_READY
               ? g_pool.submit_timeout_ms
               : 0;
}

bool zarno_task_pool_current_is_worker(void) {
    return task_pool_worker_thread;
}

bool zarno_task_pool_may_help(void) {
    return task_pool_worker_thread && task_pool_depth < ZARNO_TASK_POOL_MAX_HELP_DEPTH &&
           task_pool_locked_mutexes == 0;
}

bool zarno_task_pool_execute_one_available(void) {
    if (!zarno_task_pool_may_help()) {
        return false;
    }
    const uint32_t state = g_pool.state.load(std::memory_order_acquire);
    if (state != ZARNO_TASK_POOL_READY && state != ZARNO_TASK_POOL_STOPPING) {
        return false;
    }
    for (;;) {
        ov_platform_mutex_lock(g_pool.mutex);
        zarno_task_pool_job *job = take_head_locked();
        ov_platform_mutex_unlock(g_pool.mutex);
        if (job == nullptr) {
            return false;
        }
        const uint32_t depth = task_pool_depth + 1;
        const bool ran = zarno_task_pool_run_claimed(job);
        release_job(job);
        if (ran) {
            uint32_t deepest = g_deepest_help.load(std::memory_order_relaxed);
            while (depth > deepest &&
                   !g_deepest_help.compare_exchange_weak(deepest, depth,
                                                         std::memory_order_relaxed)) {
            }
            return true;
        }
    }
}

bool zarno_task_pool_run_claimed(zarno_task_pool_job *job) {
    if (job == nullptr || job->claimed.exchange(1, std::memory_order_acq_rel) != 0) {
        return false;
    }
    run_nested(job);
    return true;
}

bool zarno_task_pool_stack_allows_nesting(void) {
    if (!task_pool_worker_thread || task_pool_stack_low == nullptr) {
        return false;
    }
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    return here > task_pool_stack_low &&
           static_cast<size_t>(here - task_pool_stack_low) >= ZARNO_TASK_POOL_STACK_RESERVE;
}

uint32_t zarno_task_pool_nesting_depth(void) {
    return task_pool_depth;
}

uint32_t zarno_task_pool_deepest_help(void) {
    return g_deepest_help.load(std::memory_order_relaxed);
}

void zarno_task_pool_note_mutex_locked(void) {
    task_pool_locked_mutexes++;
}

void zarno_task_pool_note_mutex_unlocked(void) {
    if (task_pool_locked_mutexes > 0) {
        task_pool_locked_mutexes--;
    }
}
