// The web GUI host's records and shared texts: configuration defaults, error records, status
// names and JSON quoting, used by the host, the runner and the web form runtime alike.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/json.h"
#include "runtime/platform/text_copy.h"
#include "web/web_host.h"

namespace {

// Indexed directly by status code, so the order must follow the numeric values of the OV_WEB_
// statuses. A new status needs its text at the same position.
constexpr const char *kStatusNames[] = {
    "ok",
    "invalid argument",
    "ABI mismatch",
    "I/O error",
    "socket error",
    "security error",
    "protocol error",
    "limit exceeded",
    "asset not found",
    "bridge error",
    "browser error",
    "bundle error",
    "stopped",
    "internal error",
};

// Messages up to this many characters are formatted without a second pass.
constexpr size_t kShortMessage = 640;

}  // namespace

// Zeroing first leaves the unset fields at zero, such as the port, the idle timeout and the token
// override. The size and ABI version written here are what ov_web_host_create checks, so a
// hand-filled record has to carry them too.
ov_web_config *ov_web_config_init(ov_web_config *config) {
    if (config == nullptr)
        return nullptr;
    std::memset(config, 0, sizeof(*config));
    config->size = sizeof(*config);
    config->abi_version = OV_WEB_ABI_VERSION;
    config->bind_address = "127.0.0.1";
    config->open_browser = 1;
    config->print_url = 1;
    config->exit_on_disconnect = 1;
    config->poll_interval_ms = 50;
    config->max_request_bytes = 65536;
    config->max_message_bytes = 1048576;
    config->log = stderr;
    return config;
}

uint32_t ov_web_abi_version(void) {
    return OV_WEB_ABI_VERSION;
}

bool ov_web_abi_is_compatible(uint32_t version) {
    return version == OV_WEB_ABI_VERSION;
}

// Writes the size that marks the record as prepared, which lets ov_web_internal_error_set free an
// old message. It does not free one itself, so it is meant for fresh storage.
ov_web_error *ov_web_error_init(ov_web_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = sizeof(*error);
    }
    return error;
}

void ov_web_error_free(ov_web_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        // The size becomes zero as well, so a later ov_web_internal_error_set treats the record as
        // unprepared and does not free the message twice.
        std::memset(error, 0, sizeof(*error));
    }
}

const char *ov_web_status_name(uint32_t status) {
    constexpr uint32_t count = sizeof(kStatusNames) / sizeof(kStatusNames[0]);
    // With fourteen names, 13 gives the last one and 14 falls back to the unknown text, so an
    // out-of-range status does not read past the table.
    return status < count ? kStatusNames[status] : "unknown web status";
}

void ov_web_error_print(const ov_web_error *error, FILE *stream) {
    if (error == nullptr || error->status == OV_WEB_OK)
        return;
    std::fprintf(stream != nullptr ? stream : stderr, "web: error %s: %s\n",
                 error->code[0] != '\0' ? error->code : "OVW8000",
                 error->message != nullptr ? error->message : ov_web_status_name(error->status));
}

// Replaces the record's contents with a status, a code and a formatted message the record owns. If
// memory for the message runs out, status and code still stand and ov_web_error_print falls back
// to the status name.
void ov_web_internal_error_set(ov_web_error *error, uint32_t status, const char *code,
                               const char *format, ...) {
    if (error == nullptr)
        return;
    // A record that was never prepared may hold garbage where the message pointer is.
    if (error->size == sizeof(*error))
        std::free(error->message);
    std::memset(error, 0, sizeof(*error));
    error->size = sizeof(*error);
    error->status = status;
    if (code != nullptr) {
        // The record was just zeroed and the last byte is not written, so a code that is too long
        // is cut but still terminated.
        std::strncpy(error->code, code, sizeof(error->code) - 1);
    }
    if (format == nullptr)
        format = "web error";
    char buffer[kShortMessage];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (length < 0) {
        error->message = ov_try_strdup("web error");
        return;
    }
    // The returned length excludes the terminator: 639 characters fit the 640-byte buffer, while
    // 640 need the heap path with 641 bytes.
    if (static_cast<size_t>(length) < sizeof buffer) {
        error->message = ov_try_strdup(buffer, "");
        return;
    }
    char *message = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (message == nullptr)
        return;
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(arguments, format);
    std::vsnprintf(message, static_cast<size_t>(length) + 1, format, arguments);
    va_end(arguments);
    error->message = message;
}

// Returns a terminated heap string that the caller frees, or null on failure. A null text is
// accepted only with length zero. The bound is computed before writing, and SIZE_MAX as the bound
// is treated as failure, so that adding one for the terminator cannot wrap to zero.
char *ov_web_internal_json_string(const char *text, uint64_t length) {
    if (text == nullptr && length != 0)
        return nullptr;
    const size_t bound = ov_json_quoted_bound(static_cast<size_t>(length));
    if (bound == SIZE_MAX)
        return nullptr;
    char *out = static_cast<char *>(std::malloc(bound + 1));
    if (out == nullptr)
        return nullptr;
    *ov_json_quote_into(out, text, static_cast<size_t>(length)) = '\0';
    return out;
}

