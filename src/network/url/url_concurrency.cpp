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

// Digits only, 1 to 1024; anything else (unset, empty, a sign, a space, 0, too large) is the
// default.
uint32_t limit_from(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        return kDefaultLimit;
    }
    uint32_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (!ov_ascii_is_digit(static_cast<unsigned char>(*p))) {
            return kDefaultLimit;
        }
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > kMaxLimit) {
            return kDefaultLimit;
        }
    }
    return value == 0 ? kDefaultLimit : value;
}

}  // namespace

uint32_t zarno_url_concurrency_limit(void) {
    uint32_t limit = g_limit.load(std::memory_order_acquire);
    if (limit != 0) {
        return limit;
    }
    uint32_t expected = 0;
    limit = limit_from(ov_platform_getenv_compat("ZARNO_URL_MAX_CONCURRENT", nullptr));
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
