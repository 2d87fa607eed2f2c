// The task pool with jobs of its own: settings, a full queue, the drain at exit, a worker that
// ends the process, a waiter that runs its own queued job, spare threads for blocked ones and
// the cap on threads. The pool starts once per process, so every case runs in a child process
// (a death test) that sets its environment first.
#include <gtest/gtest.h>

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
    std::atomic<bool> done;
    int level;
    uint64_t thread_id;
};

void run_job(zarno_task_pool_job *job) {
    auto *self = reinterpret_cast<test_job *>(job);
    self->thread_id = ov_platform_current_thread_id();
    self->work(self);
    self->done.store(true);
}

// Jobs live in static storage for the whole child process: references need no counting.
void keep(zarno_task_pool_job *) {}

const zarno_task_pool_job_ops kOps{run_job, keep, keep};

void init_job(test_job *job, void (*work)(test_job *), int level = 0) {
    job->job.claimed.store(0);
    job->job.ops = &kOps;
    job->job.slot = 0;
    job->work = work;
    job->done.store(false);
    job->level = level;
}

void clear_settings() {
    for (const char *name : {"ZARNO_TASK_WORKERS", "ORVEL_TASK_WORKERS", "ZARNO_TASK_QUEUE_CAPACITY",
                             "ORVEL_TASK_QUEUE_CAPACITY", "ZARNO_TASK_SUBMIT_TIMEOUT_MS",
                             "ORVEL_TASK_SUBMIT_TIMEOUT_MS", "ZARNO_TASK_MAX_THREADS",
                             "ORVEL_TASK_MAX_THREADS"}) {
        unsetenv(name);
    }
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
    } cases[] = {
        {"defaults", {}, 4, 256, 5000, 256},
        {"capacity follows the worker count", {{"ZARNO_TASK_WORKERS", "2"}}, 2, 128, 5000, 256},
        {"capacity above the range", {{"ZARNO_TASK_QUEUE_CAPACITY", "65537"}}, 4, 256, 5000, 256},
        {"capacity at the top", {{"ZARNO_TASK_QUEUE_CAPACITY", "65536"}}, 4, 65536, 5000, 256},
        {"older names",
         {{"ORVEL_TASK_QUEUE_CAPACITY", "9"},
          {"ORVEL_TASK_SUBMIT_TIMEOUT_MS", "7"},
          {"ORVEL_TASK_MAX_THREADS", "9"}},
         4, 9, 7, 9},
        {"time-out zero", {{"ZARNO_TASK_SUBMIT_TIMEOUT_MS", "0"}}, 4, 256, 0, 256},
        {"time-out above the range", {{"ZARNO_TASK_SUBMIT_TIMEOUT_MS", "3600001"}}, 4, 256, 5000,
         256},
        {"empty value hides the older name",
         {{"ZARNO_TASK_QUEUE_CAPACITY", ""}, {"ORVEL_TASK_QUEUE_CAPACITY", "9"}}, 4, 256, 5000,
         256},
        {"thread cap at the top", {{"ZARNO_TASK_MAX_THREADS", " +4096"}}, 4, 256, 5000, 4096},
        {"thread cap above the range", {{"ZARNO_TASK_MAX_THREADS", "4097"}}, 4, 256, 5000, 256},
        {"thread cap malformed", {{"ZARNO_TASK_MAX_THREADS", "12x"}}, 4, 256, 5000, 256},
        {"thread cap below the workers means the workers",
         {{"ZARNO_TASK_WORKERS", "6"}, {"ZARNO_TASK_MAX_THREADS", "2"}}, 6, 384, 5000, 6},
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
                std::fprintf(stderr, "%llu %llu %llu %llu\n",
                             static_cast<unsigned long long>(workers),
                             static_cast<unsigned long long>(zarno_task_pool_capacity()),
                             static_cast<unsigned long long>(zarno_task_pool_submit_timeout_ms()),
                             static_cast<unsigned long long>(zarno_task_pool_max_threads()));
                _exit(workers == c.workers && zarno_task_pool_capacity() == c.capacity &&
                              zarno_task_pool_submit_timeout_ms() == c.timeout_ms &&
                              zarno_task_pool_max_threads() == c.max_threads &&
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
    if (!zarno_task_pool_block_begin(false, nullptr)) {
        _exit(2);
    }
    while (!g_flag.load()) {
        ov_platform_sleep_ms(1);
    }
    zarno_task_pool_block_end();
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

std::atomic<bool> g_holder_blocked{false};
std::atomic<bool> g_holder_release{false};
char *g_cap_message = nullptr;
std::atomic<bool> g_refused{false};

// The only thread the cap allows: queues a job, then would block waiting for it.
void wait_for_queued(test_job *) {
    static test_job queued;
    init_job(&queued, nothing);
    if (!zarno_task_pool_submit(&queued.job, nullptr)) {
        _exit(2);
    }
    char *message = nullptr;
    if (zarno_task_pool_block_begin(true, &message)) {
        _exit(3);
    }
    g_refused.store(std::strstr(message, "all 1 pool threads are blocked") != nullptr);
    std::free(message);
}

void block_until_release(test_job *) {
    if (!zarno_task_pool_block_begin(false, nullptr)) {
        _exit(2);
    }
    g_holder_blocked.store(true);
    while (!g_holder_release.load()) {
        ov_platform_sleep_ms(1);
    }
    zarno_task_pool_block_end();
}

TEST(TaskPool, AtTheCapNoJobIsQueuedThatNoThreadCouldTake) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "1", 1);
            setenv("ZARNO_TASK_MAX_THREADS", "1", 1);
            static test_job waiter;
            init_job(&waiter, wait_for_queued);
            if (!zarno_task_pool_submit(&waiter.job, nullptr)) {
                _exit(1);
            }
            while (!waiter.done.load()) {
                ov_platform_sleep_ms(1);
            }
            static test_job holder;
            static test_job refused;
            init_job(&holder, block_until_release);
            init_job(&refused, nothing);
            if (!zarno_task_pool_submit(&holder.job, nullptr)) {
                _exit(1);
            }
            while (!g_holder_blocked.load()) {
                ov_platform_sleep_ms(1);
            }
            // The holder is the only thread and blocks: nothing could take another job.
            const bool queued = zarno_task_pool_submit(&refused.job, &g_cap_message);
            std::fprintf(stderr, "%s\n", g_cap_message != nullptr ? g_cap_message : "");
            g_holder_release.store(true);
            _exit(!queued && g_refused.load() ? 4 : 1);
        },
        testing::ExitedWithCode(4),
        "Zarno task pool cannot run the task: all 1 pool threads are blocked \\(raise "
        "ZARNO_TASK_MAX_THREADS\\)");
}

}  // namespace
