// Clocks, sleeping and thread ids.
//
// Every time-out and duration of the system is measured on the monotonic clock,
// so that a change of the wall clock cannot stretch or cut one short.
#include "runtime/platform/platform.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

// Ids start at 1 so that 0 can mean "not drawn yet".
std::atomic<uint64_t> next_thread_id{1};
thread_local uint64_t current_thread_id = 0;

}  // namespace

uint64_t ov_platform_monotonic_time_ns(void) {
    struct timespec now {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0 || now.tv_sec < 0) {
        return 0;
    }
    uint64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(now.tv_sec), UINT64_C(1000000000), &ns) ||
        __builtin_add_overflow(ns, static_cast<uint64_t>(now.tv_nsec), &ns)) {
        return UINT64_MAX;
    }
    return ns;
}

uint64_t ov_platform_wall_time_ms(void) {
    struct timespec now {};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) {
        return 0;
    }
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void ov_platform_sleep_ms(uint64_t ms) {
    struct timespec want {};
    uint64_t seconds = ms / 1000u;
    // time_t is signed: an absurd request sleeps "forever" rather than wrapping
    // to a negative (invalid) time.
    want.tv_sec =
        seconds > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<time_t>(seconds);
    want.tv_nsec = static_cast<long>((ms % 1000u) * 1000000u);
    struct timespec left {};
    while (nanosleep(&want, &left) != 0) {
        if (errno != EINTR) {
            return;
        }
        want = left;
    }
}

uint64_t ov_platform_current_thread_id(void) {
    if (current_thread_id == 0) {
        uint64_t id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
        if (id == 0) {
            // Only after 2^64 draws: skip the reserved value.
            id = next_thread_id.fetch_add(1, std::memory_order_relaxed);
        }
        current_thread_id = id;
    }
    return current_thread_id;
}
