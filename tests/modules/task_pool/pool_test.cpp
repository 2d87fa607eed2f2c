// The task pool with jobs of its own: settings, a full queue, the drain at exit, a worker that
// ends the process, and the bounds on helping. The pool starts once per process, so every case
// runs in a child process (a death test) that sets its environment first.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "modules/task_pool/task_pool.h"
#include "runtime/platform/platform.h"

namespace {

struct test_job {
    zarno_task_pool_job job;  // first: the pool sees the job through it
    void (*work)(test_job *self);
    std::atomic<bool> done;
    int level;
};

void run_job(zarno_task_pool_job *job) {
    auto *self = reinterpret_cast<test_job *>(job);
    self->work(self);
    self->done.store(true);
}

// Jobs live in static storage for the whole child process: references need no counting.
void keep(zarno_task_pool_job *) {}

const zarno_task_pool_job_ops kOps{run_job, keep, keep};

void init_job(test_job *job, void (*work)(test_job *), int level = 0) {
    job->job.claimed.store(0);
    job->job.ops = &kOps;
    job->work = work;
    job->done.store(false);
    job->level = level;
}

void clear_settings() {
    for (const char *name : {"ZARNO_TASK_WORKERS", "ORVEL_TASK_WORKERS", "ZARNO_TASK_QUEUE_CAPACITY",
                             "ORVEL_TASK_QUEUE_CAPACITY", "ZARNO_TASK_SUBMIT_TIMEOUT_MS",
                             "ORVEL_TASK_SUBMIT_TIMEOUT_MS"}) {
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
    } cases[] = {
        {"defaults", {}, 4, 256, 5000},
        {"capacity follows the worker count", {{"ZARNO_TASK_WORKERS", "2"}}, 2, 128, 5000},
        {"capacity above the range", {{"ZARNO_TASK_QUEUE_CAPACITY", "65537"}}, 4, 256, 5000},
        {"capacity at the top", {{"ZARNO_TASK_QUEUE_CAPACITY", "65536"}}, 4, 65536, 5000},
        {"older names", {{"ORVEL_TASK_QUEUE_CAPACITY", "9"}, {"ORVEL_TASK_SUBMIT_TIMEOUT_MS", "7"}},
         4, 9, 7},
        {"time-out zero", {{"ZARNO_TASK_SUBMIT_TIMEOUT_MS", "0"}}, 4, 256, 0},
        {"time-out above the range", {{"ZARNO_TASK_SUBMIT_TIMEOUT_MS", "3600001"}}, 4, 256, 5000},
        {"empty value hides the older name",
         {{"ZARNO_TASK_QUEUE_CAPACITY", ""}, {"ORVEL_TASK_QUEUE_CAPACITY", "9"}}, 4, 256, 5000},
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
                std::fprintf(stderr, "%llu %llu %llu\n", static_cast<unsigned long long>(workers),
                             static_cast<unsigned long long>(zarno_task_pool_capacity()),
                             static_cast<unsigned long long>(zarno_task_pool_submit_timeout_ms()));
                _exit(workers == c.workers && zarno_task_pool_capacity() == c.capacity &&
                              zarno_task_pool_submit_timeout_ms() == c.timeout_ms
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

// A chain of 12 levels on one worker: each level queues a side job and the next level, then
// waits for the next level, helping while the pool allows and otherwise running the next level
// itself.
constexpr int kLevels = 12;
test_job g_levels[kLevels + 1];
test_job g_sides[kLevels + 1];
std::atomic<uint32_t> g_deepest{0};
std::atomic<int> g_sides_ran{0};

void side(test_job *) {
    g_sides_ran.fetch_add(1);
}

void level(test_job *self) {
    const uint32_t depth = zarno_task_pool_nesting_depth();
    uint32_t seen = g_deepest.load();
    while (depth > seen && !g_deepest.compare_exchange_weak(seen, depth)) {
    }
    if (self->level == kLevels) {
        return;
    }
    test_job *next = &g_levels[self->level + 1];
    init_job(&g_sides[self->level], side);
    init_job(next, level, self->level + 1);
    if (!zarno_task_pool_submit(&g_sides[self->level].job, nullptr) ||
        !zarno_task_pool_submit(&next->job, nullptr)) {
        _exit(1);
    }
    while (!next->done.load()) {
        if (!zarno_task_pool_execute_one_available() && !zarno_task_pool_run_claimed(&next->job)) {
            ov_platform_sleep_ms(1);
        }
    }
}

TEST(TaskPool, HelpingStopsAtEightNestedRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clear_settings();
            setenv("ZARNO_TASK_WORKERS", "1", 1);
            init_job(&g_levels[0], level, 0);
            if (!zarno_task_pool_submit(&g_levels[0].job, nullptr)) {
                _exit(1);
            }
            // Side jobs queued beyond the helping bound run once the worker is free again.
            while (!g_levels[0].done.load() || g_sides_ran.load() < kLevels) {
                ov_platform_sleep_ms(1);
            }
            std::fprintf(stderr, "deepest run %u, deepest help %u, sides %d\n", g_deepest.load(),
                         zarno_task_pool_deepest_help(), g_sides_ran.load());
            _exit(g_deepest.load() == kLevels + 1 && zarno_task_pool_deepest_help() == 8 &&
                          g_sides_ran.load() == kLevels
                      ? 0
                      : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
