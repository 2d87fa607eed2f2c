// The task pool with jobs of its own: settings, a full queue, the drain at exit, a worker that
// ends the process, a waiter that runs its own queued job, spare threads for blocked ones, the
// cap on threads and a thread that cannot start. The pool starts once per process, so every
// case runs in a child process (a death test) that sets its environment first.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/task_pool/task_pool.h"
#include "runtime/platform/platform.h"

namespace {

struct test_job {
    zarno_task_pool_job job;  // first: the pool sees the job through it
    void (*work)(test_job *self);
    std::atomic<bool> started;
    std::atomic<bool> done;
    std::atomic<bool> refused;
    char refusal[256];
    int level;
    uint64_t thread_id;
};

void run_job(zarno_task_pool_job *job, void *) {
    auto *self = reinterpret_cast<test_job *>(job);
    self->thread_id = ov_platform_current_thread_id();
    self->started.store(true);
    self->work(self);
    self->done.store(true);
}

void refuse_job(zarno_task_pool_job *job, const char *code, const char *message) {
    auto *self = reinterpret_cast<test_job *>(job);
    std::snprintf(self->refusal, sizeof self->refusal, "%s%s%s", code != nullptr ? code : "",
                  code != nullptr ? ": " : "", message);
    self->refused.store(true);
}

// Jobs live in static storage for the whole child process: references need no counting.
void keep(zarno_task_pool_job *) {}

const zarno_task_pool_job_ops kOps{nullptr, run_job, nullptr, refuse_job, keep, keep};

void init_job(test_job *job, void (*work)(test_job *), int level = 0) {
    job->job.claimed.store(0);
    job->job.ops = &kOps;
    job->job.slot = 0;
    job->work = work;
    job->started.store(false);
    job->done.store(false);
    job->refused.store(false);
    job->refusal[0] = '\0';
    job->level = level;
}

// Until the job ran or was refused.
void settle(const test_job &job) {
    while (!job.done.load() && !job.refused.load()) {
        ov_platform_sleep_ms(1);
    }
}

void clear_settings() {
    for (const char *name : {"ZARNO_TASK_WORKERS", "ORVEL_TASK_WORKERS", "ZARNO_TASK_QUEUE_CAPACITY",
                             "ORVEL_TASK_QUEUE_CAPACITY", "ZARNO_TASK_SUBMIT_TIMEOUT_MS",
                             "ORVEL_TASK_SUBMIT_TIMEOUT_MS", "ZARNO_TASK_MAX_THREADS",
                             "ORVEL_TASK_MAX_THREADS", "ZARNO_TASK_DEADLOCK_GRACE_MS"}) {
        unsetenv(name);
    }
}

// What the synchronization objects do, reduced to a flag: a wait list whose waiters park until
// the gate opens, each wait for good unless it has a deadline.
struct gate {
    ov_platform_mutex *mutex = ov_platform_mutex_create();
    zarno_task_pool_wait_list list;
    bool open = false;
};

// Waits at the gate as a CHANNEL receive does (a pool thread hands its place over first);
// how the wait ended.
zarno_task_pool_parked wait_at(gate *g, uint64_t deadline_ns = UINT64_MAX) {
    zarno_task_pool_blocking blocking;
    (void)zarno_task_pool_block_begin(&blocking);
    ov_platform_mutex_lock(g->mutex);
    zarno_task_pool_parked parked = zarno_task_pool_parked::woken;
    while (!g->open && parked != zarno_task_pool_parked::deadlock &&
           (parked != zarno_task_pool_parked::timed_out || deadline_ns == UINT64_MAX)) {
        parked = zarno_task_pool_park(&g->list, g->mutex, &blocking, deadline_ns,
                                      deadline_ns == UINT64_MAX);
    }
    ov_platform_mutex_unlock(g->mutex);
    zarno_task_pool_block_end(&blocking);
    return parked;
}

void open_gate(gate *g) {
    ov_platform_mutex_lock(g->mutex);
    g->open = true;
    zarno_task_pool_waiter *waiters = zarno_task_pool_take_all(&g->list);
    ov_platform_mutex_unlock(g->mutex);
    zarno_task_pool_post_all(waiters);
}

TEST(TaskPool, SettingsFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *name;
        const char *settings[3][2];
        uint64_t workers;
        uint64_t capacity;
        uint64_t timeout_ms;
        uint64_t max_threads;
        uint64_t grace_ms;
    } cases[] = {
        {"defaults", {}, 4, 256, 5000, 4096, 1000},
        {"capacity follows the worker count", {{"ZARNO_TASK_WORKERS", "2"}}, 2, 128, 5000, 4096,
         1000},
        {"capacity above the range", {{"ZARNO_TASK_QUEUE_CAPACITY", "65537"}}, 4, 256, 5000, 4096,
         1000},
        {"capacity at the top", {{"ZARNO_TASK_QUEUE_CAPACITY", "65536"}}, 4, 65536, 5000, 4096,
         1000},
        {"older names",
         {{"ORVEL_TASK_QUEUE_CAPACITY", "9"},
          {"ORVEL_TASK_SUBMIT_TIMEOUT_MS", "7"},
          {"ORVEL_TASK_MAX_THREADS", "9"}},
         4, 9, 7, 9, 1000},
        {"time-out zero", {{"ZARNO_TASK_SUBMIT_TIMEOUT_MS", "0"}}, 4, 256, 0, 4096, 1000},
        {"time-out above the range", {{"ZARNO_TASK_SUBMIT_TIMEOUT_MS", "3600001"}}, 4, 256, 5000,
         4096, 1000},
        {"empty value hides the older name",
         {{"ZARNO_TASK_QUEUE_CAPACITY", ""}, {"ORVEL_TASK_QUEUE_CAPACITY", "9"}}, 4, 256, 5000,
         4096, 1000},
        {"thread cap lowered", {{"ZARNO_TASK_MAX_THREADS", " +300"}}, 4, 256, 5000, 300, 1000},
        {"thread cap above the range", {{"ZARNO_TASK_MAX_THREADS", "4097"}}, 4, 256, 5000, 4096,
         1000},
        {"thread cap malformed", {{"ZARNO_TASK_MAX_THREADS", "12x"}}, 4, 256, 5000, 4096, 1000},
        {"thread cap below the workers means the workers",
         {{"ZARNO_TASK_WORKERS", "6"}, {"ZARNO_TASK_MAX_THREADS", "2"}}, 6, 384, 5000, 6, 1000},
        {"grace for tests", {{"ZARNO_TASK_DEADLOCK_GRACE_MS", "40"}}, 4, 256, 5000, 4096, 40},
        {"grace malformed", {{"ZARNO_TASK_DEADLOCK_GRACE_MS", "-1"}}, 4, 256, 5000, 4096, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                clear_settings();
                for (const auto &setting : c.settings) {
                    if (setting[0] != nullptr) {
                        setenv(setting[0], setting[1], 1);
                    }
                }
                const uint64_t workers = zarno_task_pool_size();
                std::fprintf(stderr, "%llu %llu %llu %llu %llu\n",
                             static_cast<unsigned long long>(workers),
                             static_cast<unsigned long long>(zarno_task_pool_capacity()),
                             static_cast<unsigned long long>(zarno_task_pool_submit_timeout_ms()),
                             static_cast<unsigned long long>(zarno_task_pool_max_threads()),
                             static_cast<unsigned long long>(zarno_task_pool_deadlock_grace_ms()));
                _exit(workers == c.workers && zarno_task_pool_capacity() == c.capacity &&
                              zarno_task_pool_submit_timeout_ms() == c.timeout_ms &&
                              zarno_task_pool_max_threads() == c.max_threads &&
                              zarno_task_pool_deadlock_grace_ms() == c.grace_ms &&
                              zarno_task_pool_thread_count() == c.workers
                          ? 0
                          : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

std::atomic<bool> g_release{false};
std::atomic<bool> g_started{false};

void block_until_released(test_job *) {
    g_started.store(true);
    while (!g_release.load()) {
        ov_platform_sleep_ms(1);
    }
}

void nothing(test_job *) {}

void full_queue_child() {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "1", 1);
            setenv("ZARNO_TASK_QUEUE_CAPACITY", "1", 1);
            setenv("ZARNO_TASK_SUBMIT_TIMEOUT_MS", "0", 1);
            static test_job running;
            static test_job queued;
            static test_job refused;
            init_job(&running, block_until_released);
            init_job(&queued, nothing);
            init_job(&refused, nothing);
            char *message = nullptr;
            if (!zarno_task_pool_submit(&running.job, &message)) {
                _exit(1);
            }
            while (!g_started.load()) {
                ov_platform_sleep_ms(1);
            }
            const bool second = zarno_task_pool_submit(&queued.job, &message);
            const bool third = zarno_task_pool_submit(&refused.job, &message);
            std::fprintf(stderr, "%s\n", message != nullptr ? message : "");
            g_release.store(true);
            _exit(second && !third ? 3 : 1);
}

TEST(TaskPool, FullQueueWithoutTimeOutFailsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(full_queue_child(), testing::ExitedWithCode(3),
                "Zarno task queue is full \\(capacity 1\\)");
}

std::atomic<int> g_ran{0};

void count_after_a_while(test_job *) {
    ov_platform_sleep_ms(5);
    g_ran.fetch_add(1);
}

// Registered before the pool starts, so it runs after the pool's own exit handler.
void check_drained() {
    _exit(g_ran.load() == 10 ? 5 : 6);
}

TEST(TaskPool, QueuedJobsStillRunAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "1", 1);
            std::atexit(check_drained);
            static test_job jobs[10];
            for (test_job &job : jobs) {
                init_job(&job, count_after_a_while);
                if (!zarno_task_pool_submit(&job.job, nullptr)) {
                    _exit(1);
                }
            }
            std::exit(0);
        },
        testing::ExitedWithCode(5), "");
}

void end_process(test_job *) {
    std::exit(7);
}

TEST(TaskPool, WorkerThatEndsTheProcessDoesNotHangIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "2", 1);
            static test_job job;
            init_job(&job, end_process);
            if (!zarno_task_pool_submit(&job.job, nullptr)) {
                _exit(1);
            }
            for (;;) {
                ov_platform_sleep_ms(100);
            }
        },
        testing::ExitedWithCode(7), "");
}

// A chain of 12 levels on one worker: each level queues the next and waits for it by running it
// itself, on the same thread; a job another thread took cannot be run again.
constexpr int kLevels = 12;
test_job g_levels[kLevels + 1];
std::atomic<int> g_inline_runs{0};

void level(test_job *self) {
    if (self->level == kLevels) {
        return;
    }
    test_job *next = &g_levels[self->level + 1];
    init_job(next, level, self->level + 1);
    if (!zarno_task_pool_submit(&next->job, nullptr)) {
        _exit(1);
    }
    if (zarno_task_pool_run_queued(&next->job) && next->done.load() &&
        next->thread_id == self->thread_id) {
        g_inline_runs.fetch_add(1);
    }
}

TEST(TaskPool, WaiterRunsTheQueuedJobItWaitsFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "1", 1);
            init_job(&g_levels[0], level, 0);
            if (!zarno_task_pool_submit(&g_levels[0].job, nullptr)) {
                _exit(1);
            }
            while (!g_levels[0].done.load()) {
                ov_platform_sleep_ms(1);
            }
            // Taken and run already; and never on a thread outside the pool.
            const bool again = zarno_task_pool_run_queued(&g_levels[3].job);
            std::fprintf(stderr, "inline runs %d\n", g_inline_runs.load());
            _exit(g_inline_runs.load() == kLevels && !again ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

std::atomic<bool> g_flag{false};

// Blocks (as a managed wait) until g_flag is set by a job queued after it.
void wait_for_flag(test_job *) {
    zarno_task_pool_blocking blocking;
    if (!zarno_task_pool_block_begin(&blocking)) {
        _exit(2);
    }
    while (!g_flag.load()) {
        ov_platform_sleep_ms(1);
    }
    zarno_task_pool_block_end(&blocking);
}

void set_flag(test_job *) {
    g_flag.store(true);
}

std::atomic<int> g_counted{0};

void count(test_job *) {
    g_counted.fetch_add(1);
}

// Registered before the pool starts, so it runs after the pool's own exit handler has joined
// every thread, spares included.
void check_all_ran() {
    _exit(g_counted.load() == 10 && g_flag.load() && zarno_task_pool_thread_count() == 0 ? 5 : 6);
}

// One worker blocks; a spare takes the jobs queued behind it. The spare ends after an idle
// while, and at exit every thread is joined after the queue drained.
TEST(TaskPool, BlockedThreadGetsASpareThatEndsWhenIdle) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "1", 1);
            std::atexit(check_all_ran);
            static test_job blocked;
            static test_job setter;
            init_job(&blocked, wait_for_flag);
            init_job(&setter, set_flag);
            if (!zarno_task_pool_submit(&blocked.job, nullptr) ||
                !zarno_task_pool_submit(&setter.job, nullptr)) {
                _exit(1);
            }
            while (!blocked.done.load()) {
                ov_platform_sleep_ms(1);
            }
            const uint64_t peak = zarno_task_pool_peak_threads();
            const uint64_t until = ov_platform_monotonic_time_ns() + 20'000'000'000ull;
            while (zarno_task_pool_thread_count() > 1 && ov_platform_monotonic_time_ns() < until) {
                ov_platform_sleep_ms(10);
            }
            std::fprintf(stderr, "peak %llu, now %llu\n", static_cast<unsigned long long>(peak),
                         static_cast<unsigned long long>(zarno_task_pool_thread_count()));
            if (peak != 2 || zarno_task_pool_thread_count() != 1) {
                _exit(1);
            }
            // Again at exit: a blocked thread, a spare and queued jobs that must all run.
            g_flag.store(false);
            static test_job again;
            static test_job counters[10];
            static test_job last;
            init_job(&again, wait_for_flag);
            init_job(&last, set_flag);
            bool queued = zarno_task_pool_submit(&again.job, nullptr);
            for (test_job &job : counters) {
                init_job(&job, count);
                queued = queued && zarno_task_pool_submit(&job.job, nullptr);
            }
            queued = queued && zarno_task_pool_submit(&last.job, nullptr);
            std::exit(queued ? 0 : 1);
        },
        testing::ExitedWithCode(5), "");
}

gate g_holders;
std::atomic<int> g_blocked_now{0};
uint64_t g_holder_deadline = UINT64_MAX;

// Waits at the holders' gate until the test opens it (or its deadline passes).
void hold(test_job *) {
    g_blocked_now.fetch_add(1);
    (void)wait_at(&g_holders, g_holder_deadline);
}

// Every pool thread waiting for good at the cap: a job queued meanwhile is not refused at the
// start; it is refused once it stayed queued for the submit time-out, with the cap's message.
// A job queued while a blocked thread is already released again is never refused. Threads in
// timed waits are no such threads: the job queued behind them waits until one is free, and runs.
// The test's own thread counts as one that may act (it polls), so the deadlock rule stays out.
void at_the_cap_child(bool timed) {
    clear_settings();
    setenv("ZARNO_TASK_WORKERS", "1", 1);
    setenv("ZARNO_TASK_MAX_THREADS", "2", 1);
    setenv("ZARNO_TASK_SUBMIT_TIMEOUT_MS", "200", 1);
    zarno_task_pool_enlist();
    if (timed) {
        g_holder_deadline = ov_platform_monotonic_time_ns() + 1'000'000'000u;
    }
    static test_job holders[2];
    static test_job stuck;
    for (test_job &holder : holders) {
        init_job(&holder, hold);
        if (!zarno_task_pool_submit(&holder.job, nullptr)) {
            _exit(1);
        }
    }
    while (g_blocked_now.load() < 2) {
        ov_platform_sleep_ms(1);
    }
    init_job(&stuck, nothing);
    if (!zarno_task_pool_submit(&stuck.job, nullptr)) {
        _exit(2);  // queued, not refused at the start
    }
    settle(stuck);
    std::fprintf(stderr, "%s\n", stuck.refused.load() ? stuck.refusal : "ran");
    if (timed) {
        _exit(stuck.done.load() && ov_platform_monotonic_time_ns() >= g_holder_deadline ? 0 : 3);
    }
    if (stuck.done.load() || stuck.job.claimed.load() != ZARNO_TASK_POOL_TAKEN) {
        _exit(3);
    }
    // Released: the next job runs although the count of blocked threads said 2 a moment ago.
    open_gate(&g_holders);
    static test_job later;
    init_job(&later, nothing);
    if (!zarno_task_pool_submit(&later.job, nullptr)) {
        _exit(4);
    }
    settle(later);
    _exit(later.done.load() ? 0 : 5);
}

TEST(TaskPool, AtTheCapAJobThatNoThreadTakesIsRefusedAfterTheTimeOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(at_the_cap_child(false), testing::ExitedWithCode(0),
                "Zarno task pool cannot run the task: all 2 pool threads are blocked \\(raise "
                "ZARNO_TASK_MAX_THREADS\\)");
    EXPECT_EXIT(at_the_cap_child(true), testing::ExitedWithCode(0), "ran");
}

// A thread the system refuses to start is no silent hang: with the address space capped, the
// pool starts threads for blocked jobs until one cannot start, and the job that then stays
// queued is refused with the reason once the time-out passed.
void thread_cannot_start_child() {
    clear_settings();
    setenv("ZARNO_TASK_WORKERS", "1", 1);
    setenv("ZARNO_TASK_SUBMIT_TIMEOUT_MS", "200", 1);
    zarno_task_pool_enlist();
    if (zarno_task_pool_size() != 1) {
        _exit(1);
    }
    // Room for a few more thread stacks, not for the cap's thousands: what the process maps
    // now (sanitizers included), and 8 stacks more.
    uint64_t mapped_kb = 0;
    if (FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "VmSize:", 7) == 0) {
                mapped_kb = std::strtoull(line + 7, nullptr, 10);
            }
        }
        std::fclose(status);
    }
    const rlimit limit{(mapped_kb + 8 * ZARNO_TASK_POOL_STACK_BYTES / 1024) * 1024,
                       RLIM_INFINITY};
    if (mapped_kb == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        _exit(2);
    }
    static test_job blockers[64];
    int refused = -1;
    for (int i = 0; i < 64 && refused < 0; ++i) {
        init_job(&blockers[i], hold);
        if (!zarno_task_pool_submit(&blockers[i].job, nullptr)) {
            _exit(3);
        }
        while (!blockers[i].started.load() && !blockers[i].refused.load()) {
            ov_platform_sleep_ms(1);
        }
        if (blockers[i].refused.load()) {
            refused = i;
        }
    }
    std::fprintf(stderr, "%s\n", refused >= 0 ? blockers[refused].refusal : "none");
    const uint64_t threads = zarno_task_pool_thread_count();
    open_gate(&g_holders);
    _exit(refused > 0 && static_cast<uint64_t>(refused) == threads ? 0 : 4);
}

TEST(TaskPool, AThreadThatCannotStartIsHandledLikeTheCap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(thread_cannot_start_child(), testing::ExitedWithCode(0),
        "Zarno task pool cannot run the task: all [0-9]+ pool threads are blocked and no further "
        "thread could be started \\(");
}

std::atomic<uint64_t> g_parent_thread{0};
std::atomic<int> g_children_seen{0};
std::atomic<int> g_children_on_other_threads{0};
test_job g_children[100];

void child_started(test_job *) {}

// Keeps running (never waits through the pool) while each child it queued starts: an idle
// thread takes every child at once, none is kept back for the parent.
void busy_parent(test_job *self) {
    g_parent_thread.store(self->thread_id);
    for (test_job &child : g_children) {
        init_job(&child, child_started);
        if (!zarno_task_pool_submit(&child.job, nullptr)) {
            _exit(2);
        }
        while (!child.done.load()) {
        }
        g_children_seen.fetch_add(1);
        if (child.thread_id != self->thread_id) {
            g_children_on_other_threads.fetch_add(1);
        }
    }
}

TEST(TaskPool, AParentThatKeepsRunningHandsEachChildToAnIdleThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "2", 1);
            static test_job parent;
            init_job(&parent, busy_parent);
            if (!zarno_task_pool_submit(&parent.job, nullptr)) {
                _exit(1);
            }
            settle(parent);
            std::fprintf(stderr, "%d children seen, %d on other threads\n",
                         g_children_seen.load(), g_children_on_other_threads.load());
            _exit(g_children_seen.load() == 100 && g_children_on_other_threads.load() == 100 ? 0
                                                                                              : 1);
        },
        testing::ExitedWithCode(0), "100 children seen, 100 on other threads");
}

char g_full_message[256];

// Queues into a full queue from a pool thread: the start waits for room while a spare thread
// drains the queue, and the new job runs on another thread, never on the starter's stack where
// it could wait for the starter beneath it. With a time-out of 0 the start fails at once.
void fill_and_submit(test_job *self) {
    static test_job fillers[2];
    static test_job extra;
    for (test_job &filler : fillers) {
        init_job(&filler, nothing);
        if (!zarno_task_pool_submit(&filler.job, nullptr)) {
            _exit(2);
        }
    }
    init_job(&extra, nothing);
    char *message = nullptr;
    if (!zarno_task_pool_submit(&extra.job, &message)) {
        std::snprintf(g_full_message, sizeof g_full_message, "%s", message);
        std::free(message);
        return;
    }
    settle(extra);
    std::snprintf(g_full_message, sizeof g_full_message, "%s",
                  extra.done.load() && extra.thread_id != self->thread_id ? "ran elsewhere"
                                                                          : "ran here");
}

TEST(TaskPool, AStartIntoAFullQueueWaitsForRoomAndNeverRunsTheJobItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *timeout_ms;
        const char *printed;
    } cases[] = {
        {"5000", "ran elsewhere"},
        {"0", "Zarno task queue is full \\(capacity 2\\)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.timeout_ms);
        EXPECT_EXIT(
            {
                clear_settings();
                setenv("ZARNO_TASK_WORKERS", "1", 1);
                setenv("ZARNO_TASK_QUEUE_CAPACITY", "2", 1);
                setenv("ZARNO_TASK_SUBMIT_TIMEOUT_MS", c.timeout_ms, 1);
                static test_job job;
                init_job(&job, fill_and_submit);
                if (!zarno_task_pool_submit(&job.job, nullptr)) {
                    _exit(1);
                }
                settle(job);
                std::fprintf(stderr, "%s\n", g_full_message);
                _exit(0);
            },
            testing::ExitedWithCode(0), c.printed);
    }
}

std::atomic<bool> g_room_release{false};
test_job g_room_jobs[4];  // the blocker, the filler, the waiter's job and the newcomer's

void hold_until_room_release(test_job *) {
    while (!g_room_release.load()) {
        ov_platform_sleep_ms(1);
    }
}

// Runs right after the take that freed its slot, on the thread that took it: a newcomer start
// that reaches the pool before the submitter woken for that slot.
void start_newcomer(test_job *) {
    init_job(&g_room_jobs[3], nothing);
    if (!zarno_task_pool_submit(&g_room_jobs[3].job, nullptr)) {
        _exit(3);
    }
}

void *submit_waiter(void *) {
    init_job(&g_room_jobs[2], nothing);
    if (!zarno_task_pool_submit(&g_room_jobs[2].job, nullptr)) {
        _exit(4);
    }
    return nullptr;
}

// One worker and a queue of one: a start waits for room; the slot that frees goes to it, and a
// start that comes later, even one made on the thread that freed the slot before the waiter ran
// again, is queued after it. Else a waiter that runs late could lose every slot to newcomers
// until its time-out passed, while the queue drained all along.
TEST(TaskPool, AFreedSlotGoesToTheStartThatWaitedForIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "1", 1);
            setenv("ZARNO_TASK_QUEUE_CAPACITY", "1", 1);
            init_job(&g_room_jobs[0], hold_until_room_release);
            init_job(&g_room_jobs[1], start_newcomer);
            if (!zarno_task_pool_submit(&g_room_jobs[0].job, nullptr)) {
                _exit(1);
            }
            while (!g_room_jobs[0].started.load()) {
                ov_platform_sleep_ms(1);
            }
            if (!zarno_task_pool_submit(&g_room_jobs[1].job, nullptr)) {
                _exit(2);
            }
            ov_platform_thread *waiter = ov_platform_thread_create(submit_waiter, nullptr);
            uint64_t may_act = 0;
            uint64_t asleep = 0;
            while (asleep == 0) {  // the waiter parked for room
                ov_platform_sleep_ms(1);
                zarno_task_pool_program_threads(&may_act, &asleep);
            }
            g_room_release.store(true);
            (void)ov_platform_thread_join(waiter, nullptr);
            ov_platform_thread_destroy(waiter);
            settle(g_room_jobs[1]);
            settle(g_room_jobs[2]);
            settle(g_room_jobs[3]);
            const bool in_turn = g_room_jobs[2].job.queued_ns < g_room_jobs[3].job.queued_ns;
            std::fprintf(stderr, "%s\n", in_turn ? "waiter first" : "newcomer first");
            _exit(in_turn ? 0 : 5);
        },
        testing::ExitedWithCode(0), "waiter first");
}

gate g_never;
std::atomic<int> g_ended_by_deadlock{0};
std::atomic<int> g_timed_out{0};

void wait_for_good(test_job *) {
    if (wait_at(&g_never) == zarno_task_pool_parked::deadlock) {
        g_ended_by_deadlock.fetch_add(1);
    }
}

void wait_a_while(test_job *) {
    if (wait_at(&g_never, ov_platform_monotonic_time_ns() + 600'000'000u) ==
        zarno_task_pool_parked::timed_out) {
        g_timed_out.fetch_add(1);
    }
}

// Two jobs wait for good on a gate nobody can open and a third waits 600 ms: the timed wait
// keeps the program alive while it lasts; once it ended, every thread that may act is asleep,
// and after the grace the two waits for good end with the deadlock. The test's thread never
// enlists, as a host thread that touched no task would not.
TEST(TaskPool, TheDeadlockRuleEndsWaitsForGoodOnceEveryThreadIsAsleep) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "2", 1);
            setenv("ZARNO_TASK_DEADLOCK_GRACE_MS", "50", 1);
            static test_job stuck[2];
            static test_job timed;
            const uint64_t start = ov_platform_monotonic_time_ns();
            init_job(&timed, wait_a_while);
            bool queued = zarno_task_pool_submit(&timed.job, nullptr);
            for (test_job &job : stuck) {
                init_job(&job, wait_for_good);
                queued = queued && zarno_task_pool_submit(&job.job, nullptr);
            }
            if (!queued) {
                _exit(1);
            }
            settle(stuck[0]);
            settle(stuck[1]);
            settle(timed);
            const uint64_t elapsed_ms = (ov_platform_monotonic_time_ns() - start) / 1000000u;
            std::fprintf(stderr, "%d ended, %d timed out, after %llu ms\n",
                         g_ended_by_deadlock.load(), g_timed_out.load(),
                         static_cast<unsigned long long>(elapsed_ms));
            _exit(g_ended_by_deadlock.load() == 2 && g_timed_out.load() == 1 && elapsed_ms >= 600
                      ? 0
                      : 1);
        },
        testing::ExitedWithCode(0), "2 ended, 1 timed out");
}

gate g_turn;
std::atomic<int> g_rounds_woken{0};
std::atomic<int> g_rounds_ended{0};

void wait_rounds(test_job *) {
    for (int round = 0; round < 200; ++round) {
        const zarno_task_pool_parked parked = wait_at(&g_turn);
        (parked == zarno_task_pool_parked::deadlock ? g_rounds_ended : g_rounds_woken).fetch_add(1);
        ov_platform_mutex_lock(g_turn.mutex);
        g_turn.open = false;
        ov_platform_mutex_unlock(g_turn.mutex);
    }
}

// A waker that the rule cannot see (a thread that never enlisted) opens the gate while the rule,
// with no grace, ends the same wait: each wait ends exactly once, by one or the other, no round
// hangs, and every count a wait took is given back exactly once (one left behind would hide a
// later deadlock, or make a wait look like one).
TEST(TaskPool, AWakerAndTheDeadlockRuleEndAWaitExactlyOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "1", 1);
            setenv("ZARNO_TASK_DEADLOCK_GRACE_MS", "0", 1);
            static test_job waiter;
            init_job(&waiter, wait_rounds);
            if (!zarno_task_pool_submit(&waiter.job, nullptr)) {
                _exit(1);
            }
            unsigned seed = 7;
            while (!waiter.done.load()) {
                seed = seed * 1103515245u + 12345u;
                for (unsigned spin = (seed >> 16) % 20000; spin > 0; --spin) {
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                }
                open_gate(&g_turn);
            }
            std::fprintf(stderr, "%d rounds (%d woken, %d ended by the rule)\n",
                         g_rounds_woken.load() + g_rounds_ended.load(), g_rounds_woken.load(),
                         g_rounds_ended.load());
            // The counts came back exactly: once the pool's threads are idle, they are the
            // threads asleep, and with this thread enlisted one more may act.
            zarno_task_pool_enlist();
            uint64_t may_act = 0;
            uint64_t asleep = 0;
            for (int look = 0; look < 1000; ++look) {
                zarno_task_pool_program_threads(&may_act, &asleep);
                if (asleep == zarno_task_pool_thread_count()) {
                    break;
                }
                ov_platform_sleep_ms(1);
            }
            std::fprintf(stderr, "%llu may act, %llu asleep\n",
                         static_cast<unsigned long long>(may_act),
                         static_cast<unsigned long long>(asleep));
            _exit(g_rounds_woken.load() + g_rounds_ended.load() == 200 &&
                          asleep == zarno_task_pool_thread_count() && may_act == asleep + 1
                      ? 0
                      : 1);
        },
        testing::ExitedWithCode(0), "200 rounds");
}

}  // namespace
