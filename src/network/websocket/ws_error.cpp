// The error record every part of the client reports through, the status and state names, and
// the small text helpers of the client's own (system) heap.
#include <openssl/crypto.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/websocket/ws_internal.h"
#include "runtime/error_record.h"

namespace {

// Formats failures into the caller's error record and turns status and state numbers into names.
// zws_fail derives the code from the status, zws_error_set takes the code and a native error from
// the caller, and both leave the writing to vset. The tables are indexed by number, so their order
// must follow the status and state values. The two clock helpers at the end turn an absolute
// deadline into the time left.
constexpr const char *kStatusNames[] = {
    "ok",           "invalid_argument", "config_error", "io_error",
    "tls_error",    "protocol_error",   "not_connected", "queue_full",
    "timeout",      "out_of_memory",    "runtime_error",
};

constexpr const char *kStateNames[] = {"closed", "connecting", "open",
                                       "closing", "reconnecting", "faulted"};

// Replaces the whole record; a null one is ignored. The old message is freed before the new one is
// formatted, so no argument may point into it.
void vset(zarno_websocket_error *error, uint32_t status, int32_t native_error, const char *code,
          const char *format, va_list args) {
    if (error == nullptr) {
        return;
    }
    // A different size word marks a record that was never initialised; zeroing it keeps free below
    // from being given a garbage pointer.
    if (error->size != sizeof *error) {
        std::memset(error, 0, sizeof *error);
        error->size = sizeof *error;
    }
    std::free(error->message);
    error->message = nullptr;
    error->status = status;
    error->native_error = native_error;
    std::memset(error->code, 0, sizeof error->code);
    if (code != nullptr) {
        // At most 15 bytes are copied, so the zeroed last byte still ends the text.
        std::memcpy(error->code, code, strnlen(code, sizeof error->code - 1));
    }
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and args stays fresh for the real
    // formatting.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length >= 0) {
        char *text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
        // Without memory the message stays null, but status and code are already set and still
        // tell the failure.
        if (text != nullptr) {
            std::vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
        }
        error->message = text;
    }
}

}  // namespace

uint32_t zarno_websocket_abi_version(void) {
    return ZARNO_WEBSOCKET_ABI_VERSION;
}

bool zarno_websocket_abi_is_compatible(uint32_t abi_word) {
    return abi_word == ZARNO_WEBSOCKET_ABI_VERSION;
}

const char *zarno_websocket_status_name(uint32_t status) {
    return status < sizeof kStatusNames / sizeof *kStatusNames ? kStatusNames[status] : "unknown";
}

zarno_websocket_error *zarno_websocket_error_init(zarno_websocket_error *error) {
    return ov_error_record::error_record_init(error);
}

void zarno_websocket_error_free(zarno_websocket_error *error) {
    ov_error_record::error_record_free(error);
}

void zws_error_reset(zarno_websocket_error *error) {
    if (error != nullptr) {
        zarno_websocket_error_free(error);
        // vset wipes a record with any other size, so the word is put back after the free.
        error->size = sizeof *error;
    }
}

void zws_error_set(zarno_websocket_error *error, uint32_t status, int32_t native_error,
                   const char *code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vset(error, status, native_error, code, format, args);
    va_end(args);
}

// Returns false at all times, so a caller can report and fail in one statement. Status 8 gives
// "ZWS5008".
bool zws_fail(zarno_websocket_error *error, uint32_t status, const char *format, ...) {
    char code[16];
    std::snprintf(code, sizeof code, "ZWS%04u", 5000u + status);
    va_list args;
    va_start(args, format);
    vset(error, status, 0, code, format, args);
    va_end(args);
    return false;
}

const char *zws_state_name(int32_t state) {
    // The state is signed, so both ends are tested before it is used as an index.
    return state >= 0 && state <= ZWS_FAULTED ? kStateNames[state] : "unknown";
}

// OPENSSL_cleanse is used because a plain memset just before free may be optimised away.
void zws_free_secret(char *text) {
    if (text != nullptr) {
        OPENSSL_cleanse(text, std::strlen(text));
        std::free(text);
    }
}

uint64_t zws_now_ms(void) {
    return ov_platform_monotonic_time_ns() / 1000000u;
}

// With a deadline of 5000, a clock at 4200 gives 800 and one at 5000 or later gives 0. The cap
// lets the result fit a signed 32-bit timeout.
uint32_t zws_ms_left(uint64_t deadline) {
    const uint64_t now = zws_now_ms();
    if (now >= deadline) {
        return 0;
    }
    const uint64_t left = deadline - now;
    return left > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(left);
}
