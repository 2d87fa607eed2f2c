// Counting semaphores: posts are counted, deadlines are kept, and a hand-off between two
// threads loses no post.
#include "runtime/platform/semaphore.h"

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/platform/platform.h"

namespace {

const uint64_t ms_ns = 1000000;

TEST(PlatformSemaphore, PostsAreCountedAndDeadlinesKept) {
    ov_platform_semaphore *semaphore = ov_platform_semaphore_create();
    ASSERT_NE(semaphore, nullptr);
    ov_platform_semaphore_post(semaphore);
    ov_platform_semaphore_post(semaphore);
    ov_platform_semaphore_wait(semaphore);
    EXPECT_TRUE(ov_platform_semaphore_wait_until(semaphore, 0));  // a post waits for no clock
    // None left: a past deadline fails at once, a later one only once reached.
    uint64_t start = ov_platform_monotonic_time_ns();
    EXPECT_FALSE(ov_platform_semaphore_wait_until(semaphore, start - 1));
    EXPECT_FALSE(ov_platform_semaphore_wait_until(semaphore, 0));
    EXPECT_LT(ov_platform_monotonic_time_ns() - start, 500 * ms_ns);
    start = ov_platform_monotonic_time_ns();
    EXPECT_FALSE(ov_platform_semaphore_wait_until(semaphore, start + 50 * ms_ns));
    const uint64_t waited = ov_platform_monotonic_time_ns() - start;
    EXPECT_GE(waited, 50 * ms_ns);
    EXPECT_LT(waited, 2000 * ms_ns);

    EXPECT_FALSE(ov_platform_semaphore_wait_until(nullptr, UINT64_MAX));
    ov_platform_semaphore_wait(nullptr);
    ov_platform_semaphore_post(nullptr);
    ov_platform_semaphore_destroy(nullptr);
    ov_platform_semaphore_destroy(semaphore);
}

// Two threads take turns 10,000 times, each woken only by the other's post. A lost post
// shows as a turn that reaches its (generous) deadline instead of hanging the test.
TEST(PlatformSemaphore, TurnsHandedBackAndForthAreNeverLost) {
    ov_platform_semaphore *ping = ov_platform_semaphore_create();
    ov_platform_semaphore *pong = ov_platform_semaphore_create();
    ASSERT_NE(ping, nullptr);
    ASSERT_NE(pong, nullptr);
    constexpr int kTurns = 10000;
    uint64_t shared = 0;  // written by whoever holds the turn: the posts order the writes
    auto take = [](ov_platform_semaphore *semaphore) {
        return ov_platform_semaphore_wait_until(semaphore,
                                                ov_platform_monotonic_time_ns() + 10000 * ms_ns);
    };
    int other_turns = 0;
    std::thread other([&] {
        while (other_turns < kTurns && take(ping)) {
            shared++;
            other_turns++;
            ov_platform_semaphore_post(pong);
        }
    });
    int turns = 0;
    while (turns < kTurns) {
        shared++;
        turns++;
        ov_platform_semaphore_post(ping);
        if (!take(pong)) {
            break;
        }
    }
    other.join();
    EXPECT_EQ(turns, kTurns);
    EXPECT_EQ(other_turns, kTurns);
    EXPECT_EQ(shared, 2u * kTurns);
    ov_platform_semaphore_destroy(ping);
    ov_platform_semaphore_destroy(pong);
}

}  // namespace
