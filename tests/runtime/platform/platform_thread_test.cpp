// Clocks, sleeping, thread ids, mutexes, condition variables and threads.
#include "runtime/platform/platform.h"

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Exercises the clock, thread-id, mutex, condition and thread calls against real threads and real
// time. Timing checks take a monotonic reading before and after a call and compare the difference,
// in nanoseconds, with bounds scaled by this constant. Lower bounds are strict, while upper bounds
// are loose so that a busy machine does not fail them. Data shared between threads is guarded by
// the mutex under test, held in atomics, or read only after a join.
const uint64_t ms_ns = 1000000;

TEST(PlatformClock, MonotonicAndWallClockAdvance) {
    uint64_t before = ov_platform_monotonic_time_ns();
    uint64_t wall = ov_platform_wall_time_ms();
    ov_platform_sleep_ms(20);
    uint64_t after = ov_platform_monotonic_time_ns();
    EXPECT_GT(before, 0u);
    EXPECT_GE(after - before, 20 * ms_ns);
    EXPECT_LT(after - before, 2000 * ms_ns);
    // 2020-01-01 .. 2100-01-01 in milliseconds since the epoch.
    EXPECT_GT(wall, UINT64_C(1577836800000));
    EXPECT_LT(wall, UINT64_C(4102444800000));
    ov_platform_sleep_ms(0);
}

TEST(PlatformThreadId, StableWithinAThreadUniqueAcrossThreads) {
    uint64_t mine = ov_platform_current_thread_id();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(ov_platform_current_thread_id(), mine);

    // Sized before any thread starts, because the threads write into it by reference and growth
    // would move the elements. Each thread writes only its own slot, so no lock is needed.
    std::vector<uint64_t> ids(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&ids, i] {
            ids[i] = ov_platform_current_thread_id();
            if (ov_platform_current_thread_id() != ids[i]) {
                // Zero marks an id that changed between two calls; the check for zero after the
                // joins reports it.
                ids[i] = 0;
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    std::set<uint64_t> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    // Sixteen threads and the main one must give 17 different ids. An early thread may end before
    // a later one starts, so an id must not be reused after its thread exits.
    EXPECT_EQ(distinct.size(), ids.size() + 1);
    EXPECT_EQ(distinct.count(0), 0u);
}

TEST(PlatformMutex, ErrorCheckingLockAndUnlock) {
    ov_platform_mutex *mutex = ov_platform_mutex_create();
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(ov_platform_mutex_lock(mutex), 0);
    EXPECT_EQ(ov_platform_mutex_lock(mutex), EDEADLK);  // locked twice: no deadlock
    // Starts at a value that is neither success nor EPERM. The join comes before the read, so the
    // other thread's write is visible.
    int other_unlock = -1;
    std::thread([&] { other_unlock = ov_platform_mutex_unlock(mutex); }).join();
    EXPECT_EQ(other_unlock, EPERM);  // not the holder
    EXPECT_EQ(ov_platform_mutex_unlock(mutex), 0);
    EXPECT_EQ(ov_platform_mutex_unlock(mutex), EPERM);
    ov_platform_mutex_destroy(mutex);

    EXPECT_NE(ov_platform_mutex_lock(nullptr), 0);
    EXPECT_NE(ov_platform_mutex_unlock(nullptr), 0);
    ov_platform_mutex_destroy(nullptr);
}

TEST(PlatformCondition, TimedWaitsTimeOut) {
    ov_platform_mutex *mutex = ov_platform_mutex_create();
    ov_platform_condition *condition = ov_platform_condition_create();
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(condition, nullptr);
    ASSERT_EQ(ov_platform_mutex_lock(mutex), 0);

    uint64_t start = ov_platform_monotonic_time_ns();
    EXPECT_FALSE(ov_platform_condition_wait_ms(condition, mutex, 0));
    // Huge time-outs must neither wait nor overflow into a long sleep: these two calls and the
    // zero one share a single 500 ms limit.
    EXPECT_FALSE(ov_platform_condition_wait_ms(condition, mutex, UINT64_C(1) << 63));
    EXPECT_FALSE(ov_platform_condition_wait_ms(condition, mutex, UINT64_MAX));
    EXPECT_LT(ov_platform_monotonic_time_ns() - start, 500 * ms_ns);

    start = ov_platform_monotonic_time_ns();
    EXPECT_FALSE(ov_platform_condition_wait_ms(condition, mutex, 50));
    uint64_t waited = ov_platform_monotonic_time_ns() - start;
    EXPECT_GE(waited, 50 * ms_ns);
    EXPECT_LT(waited, 2000 * ms_ns);
    // The mutex is held again after the time-out.
    EXPECT_EQ(ov_platform_mutex_lock(mutex), EDEADLK);

    ASSERT_EQ(ov_platform_mutex_unlock(mutex), 0);
    EXPECT_FALSE(ov_platform_condition_wait_ms(nullptr, mutex, 10));
    EXPECT_FALSE(ov_platform_condition_wait_ms(condition, nullptr, 10));
    // The untimed wait must return at once for a null condition, or the test would hang here.
    ov_platform_condition_wait(nullptr, mutex);
    ov_platform_condition_signal(nullptr);
    ov_platform_condition_broadcast(nullptr);
    ov_platform_condition_destroy(condition);
    ov_platform_mutex_destroy(mutex);
}

TEST(PlatformCondition, SignalWakesAWaiter) {
    ov_platform_mutex *mutex = ov_platform_mutex_create();
    ov_platform_condition *condition = ov_platform_condition_create();
    bool ready = false;
    // Atomic because it is read without the mutex; the plain flag above is touched by both threads
    // only while they hold it.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        ov_platform_mutex_lock(mutex);
        // The flag is tested before and after each wait, which covers both a spurious wakeup and a
        // flag set before this thread first got the mutex.
        while (!ready) {
            // A generous time-out: the test fails by value, not by hanging.
            if (!ov_platform_condition_wait_ms(condition, mutex, 10000)) {
                break;
            }
        }
        woke = ready;
        ov_platform_mutex_unlock(mutex);
    });
    // Gives the waiter time to block first, so the broadcast usually meets a real wait; the result
    // does not depend on it.
    ov_platform_sleep_ms(20);
    ov_platform_mutex_lock(mutex);
    ready = true;
    ov_platform_condition_broadcast(condition);
    ov_platform_mutex_unlock(mutex);
    waiter.join();
    EXPECT_TRUE(woke.load());

    // Untimed wait woken by signal.
    ready = false;
    std::thread second([&] {
        ov_platform_mutex_lock(mutex);
        while (!ready) {
            ov_platform_condition_wait(condition, mutex);
        }
        ov_platform_mutex_unlock(mutex);
    });
    ov_platform_mutex_lock(mutex);
    ready = true;
    // One waiter at most, so a signal is enough. If the flag is set before that thread takes the
    // mutex, it skips the wait and the signal is not needed.
    ov_platform_condition_signal(condition);
    ov_platform_mutex_unlock(mutex);
    second.join();
    ov_platform_condition_destroy(condition);
    ov_platform_mutex_destroy(mutex);
}

// Carries an integer through the pointer argument and result, so 21 comes back as 42 with no
// allocation.
void *double_it(void *user) {
    return reinterpret_cast<void *>(reinterpret_cast<intptr_t>(user) * 2);
}

TEST(PlatformThread, JoinsOnceWithTheResult) {
    ov_platform_thread *thread = ov_platform_thread_create(double_it, reinterpret_cast<void *>(21));
    ASSERT_NE(thread, nullptr);
    void *result = nullptr;
    EXPECT_TRUE(ov_platform_thread_join(thread, &result));
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), 42);
    result = nullptr;
    // A second join must fail and leave the result alone, hence the reset to null just before.
    EXPECT_FALSE(ov_platform_thread_join(thread, &result));
    EXPECT_EQ(result, nullptr);
    ov_platform_thread_destroy(thread);  // joined: no detach

    EXPECT_EQ(ov_platform_thread_create(nullptr, nullptr), nullptr);
    EXPECT_FALSE(ov_platform_thread_join(nullptr, nullptr));
    ov_platform_thread_destroy(nullptr);
}

// Lives outside the test because a detached thread may still run after the test body has returned.
std::atomic<int> detached_ran{0};

void *count_run(void *) {
    detached_ran.fetch_add(1);
    return nullptr;
}

TEST(PlatformThread, DestroyWithoutJoinDetaches) {
    ov_platform_thread *thread = ov_platform_thread_create(count_run, nullptr);
    ASSERT_NE(thread, nullptr);
    ov_platform_thread_destroy(thread);
    // A detached thread cannot be joined, so poll instead: 500 rounds of 2 ms give it about a
    // second, and the loop ends as soon as the count changes.
    for (int i = 0; i < 500 && detached_ran.load() == 0; ++i) {
        ov_platform_sleep_ms(2);
    }
    EXPECT_EQ(detached_ran.load(), 1);
}

}  // namespace
