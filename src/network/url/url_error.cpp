// The error record of the HTTP client, its status names and the ABI word.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/url/url.h"
#include "network/url/url_internal.h"

namespace {

// Fills, clears and releases the error record that callers pass in. The record owns its heap
// message, and zur_error_set goes through zur_error_reset first, so an old message is freed before
// a new one is stored. The size word tells an initialised record from raw memory: the message
// pointer is freed only when the size matches. This table is indexed by status number.
constexpr const char *kStatusNames[] = {
    "OK",
    "INVALID_ARGUMENT",
    "TYPE_ERROR",
    "INVALID_URL",
    "UNSUPPORTED_SCHEME",
    "INVALID_AUTHORITY",
    "INVALID_PORT",
    "INVALID_PERCENT_ENCODING",
    "INVALID_OPTION",
    "LIMIT_EXCEEDED",
    "OUT_OF_MEMORY",
    "TRANSPORT_UNAVAILABLE",
    "RUNTIME_ERROR",
    "DNS_ERROR",
    "CONNECT_ERROR",
    "TIMEOUT",
    "IO_ERROR",
    "PROTOCOL_ERROR",
    "TRUNCATED_RESPONSE",
    "TLS_ERROR",
    "REDIRECT_ERROR",
    "SECURITY_ERROR",
};
// Proves the number of names, not their order; a new status needs its name at the same position.
static_assert(sizeof(kStatusNames) / sizeof(kStatusNames[0]) == ZARNO_URL_SECURITY_ERROR + 1);

// A new heap text formatted from `format`, or NULL.
char *format_message(const char *format, va_list args) {
    // The measuring call uses up args, so the writing call needs its own copy.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    char *text = nullptr;
    if (length >= 0) {
        text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
        if (text != nullptr &&
            std::vsnprintf(text, static_cast<size_t>(length) + 1, format, again) != length) {
            std::free(text);
            text = nullptr;
        }
    }
    va_end(again);
    return text;
}

}  // namespace

uint32_t zarno_url_abi_version(void) {
    return ZARNO_URL_ABI_VERSION;
}

bool zarno_url_abi_is_compatible(uint32_t version) {
    return version == ZARNO_URL_ABI_VERSION;
}

// Overwrites the record without freeing anything, so it must not be used on one that still owns a
// message.
zarno_url_error *zarno_url_error_init(zarno_url_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = sizeof(*error);
    }
    return error;
}

// Clearing the size word too makes a second call harmless: the size no longer matches and no
// pointer is freed.
void zarno_url_error_free(zarno_url_error *error) {
    if (error != nullptr) {
        if (error->size == sizeof(*error)) {
            std::free(error->message);
        }
        std::memset(error, 0, sizeof(*error));
    }
}

const char *zarno_url_status_name(uint32_t status) {
    return status < sizeof(kStatusNames) / sizeof(kStatusNames[0]) ? kStatusNames[status]
                                                                   : "UNKNOWN";
}

void zur_error_reset(zarno_url_error *error) {
    if (error == nullptr) {
        return;
    }
    if (error->size != sizeof(*error)) {
        zarno_url_error_init(error);
        return;
    }
    std::free(error->message);
    error->message = nullptr;
    error->status = ZARNO_URL_OK;
    error->native_error = 0;
    error->code[0] = '\0';
}

void zur_error_set(zarno_url_error *error, uint32_t status, int32_t native_error, const char *code,
                   const char *format, ...) {
    if (error == nullptr) {
        return;
    }
    // The old message is freed here, before the new one is formatted, so neither code nor the
    // format arguments may point into this same record.
    zur_error_reset(error);
    error->status = status;
    error->native_error = native_error;
    const char *given = code != nullptr && code[0] != '\0' ? code : "ZUR1000";
    std::snprintf(error->code, sizeof(error->code), "%s", given);
    va_list args;
    va_start(args, format);
    error->message = format_message(format != nullptr ? format : "", args);
    va_end(args);
}
