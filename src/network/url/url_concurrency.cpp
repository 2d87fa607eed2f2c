// The process-wide limit of simultaneous HTTP requests and the count of calls that hold a
// slot. The limit is read from ZARNO_URL_MAX_CONCURRENT once per process and never again, so
// a script that changes its environment cannot lift it.
#include <atomic>
#include <cstdint>

#include "network/url/http_internal.h"
#include "network/url/url_request.h"
#include "runtime/platform/platform.h"

namespace {

constexpr uint32_t kDefaultLimit = 16;
constexpr uint32_t kMaxLimit = 1024;

std::atomic<uint32_t> g_limit{0};
std::atomic<uint32_t> g_active{0};

}  // namespace

uint32_t zarno_url_concurrency_limit(void) {
    uint32_t limit = g_limit.load(std::memory_order_acquire);
    if (limit != 0) {
        return limit;
    }
    uint32_t expected = 0;
    // Digits only, 1 to 1024; anything else (unset, empty, a sign, a space, 0, too large) is the
    // default.
    limit = static_cast<uint32_t>(ov_platform_getenv_number("ZARNO_URL_MAX_CONCURRENT", nullptr, 1,
                                                            kMaxLimit, kDefaultLimit));
    if (!g_limit.compare_exchange_strong(expected, limit, std::memory_order_acq_rel)) {
        return expected;
    }
    return limit;
}

std::atomic<uint32_t> &zarno_url_concurrency_counter(void) {
    return g_active;
}

uint32_t zarno_url_concurrency_active(void) {
    return g_active.load(std::memory_order_acquire);
}
