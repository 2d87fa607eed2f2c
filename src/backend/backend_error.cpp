// The backend's statuses, error records, log lines, statistics and string helpers.
#include <cstdlib>
#include <cstring>

#include "backend/backend_internal.h"
#include "runtime/platform/text_copy.h"

namespace {

// Indexed by zarno_backend_status.
const char *const kStatusNames[] = {
    "ok",          "invalid argument",    "configuration error", "I/O error",
    "socket error", "module error",       "VM error",            "HTTP protocol error",
    "limit exceeded", "busy",             "stopped",             "out of memory",
    "internal error",
};

// Messages up to this size are formatted on the stack; longer ones a second time, whole.
constexpr size_t kInlineMessage = 768;

}  // namespace

uint32_t zarno_backend_abi_version(void) {
    return ZARNO_BACKEND_ABI_VERSION;
}

// Only an exact match counts as compatible; neither a newer nor an older version is accepted.
bool zarno_backend_abi_is_compatible(uint32_t version) {
    return version == ZARNO_BACKEND_ABI_VERSION;
}

const char *zarno_backend_status_name(uint32_t status) {
    // The table has 13 names, so 12 gives "internal error" and 13 is the first unknown value. A
    // new status needs its name added at the same position.
    if (status >= sizeof kStatusNames / sizeof kStatusNames[0])
        return "unknown backend status";
    return kStatusNames[status];
}

zarno_backend_error *zarno_backend_error_init(zarno_backend_error *error) {
    if (error == nullptr)
        return nullptr;
    std::memset(error, 0, sizeof *error);
    // The size doubles as the mark of an initialized record; backend_error_reset relies on it
    // before it frees a message.
    error->size = sizeof *error;
    return error;
}

void zarno_backend_error_free(zarno_backend_error *error) {
    if (error == nullptr)
        return;
    std::free(error->message);
    // Clearing the record drops the freed pointer, so a second call frees null and does no harm.
    std::memset(error, 0, sizeof *error);
}

void backend_error_reset(zarno_backend_error *error) {
    // A record with another size was not set up by this code, so its message pointer may be
    // garbage and is overwritten instead of freed.
    if (error != nullptr && error->size == sizeof *error)
        zarno_backend_error_free(error);
    zarno_backend_error_init(error);
}

// The record must be initialized, since its old message is freed first. For the same reason no
// format argument may point into that old message.
void backend_error_set(zarno_backend_error *error, uint32_t status, int32_t native,
                       const char *code, const char *format, ...) {
    if (error == nullptr)
        return;
    zarno_backend_error_free(error);
    error->size = sizeof *error;
    error->status = status;
    error->native = native;
    const char *chosen = code != nullptr && code[0] != '\0' ? code : "ZBE1500";
    // A longer code is cut so that the terminator still fits in the field.
    size_t code_length = strnlen(chosen, sizeof error->code - 1);
    std::memcpy(error->code, chosen, code_length);
    error->code[code_length] = '\0';

    char inline_text[kInlineMessage];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(inline_text, sizeof inline_text, format, args);
    va_end(args);
    char *message = nullptr;
    // vsnprintf returns the length without the terminator: 767 characters still fit in the
    // 768-byte buffer, while 768 take the heap path.
    if (length >= 0 && (size_t)length < sizeof inline_text) {
        message = ov_try_strdup(inline_text, "");
    } else if (length >= 0) {
        message = static_cast<char *>(std::malloc((size_t)length + 1));
        if (message != nullptr) {
            // The first pass used up the argument list, so it has to be started again for the
            // second.
            va_start(args, format);
            std::vsnprintf(message, (size_t)length + 1, format, args);
            va_end(args);
        }
    }
    // Reached with null after a formatting error or a failed allocation. This copy can fail as
    // well, which is why printing falls back to the status name.
    error->message = message != nullptr ? message : ov_try_strdup("backend operation failed");
}

void zarno_backend_error_print(const zarno_backend_error *error, FILE *stream) {
    if (error == nullptr || error->status == 0)
        return;
    if (stream == nullptr)
        stream = stderr;
    std::fprintf(stream, "zarno backend: %s",
                 error->message != nullptr ? error->message
                                           : zarno_backend_status_name(error->status));
    if (error->code[0] != '\0')
        std::fprintf(stream, " [%s]", error->code);
    if (error->native != 0)
        std::fprintf(stream, " (native %d)", error->native);
    std::fputc('\n', stream);
}

void backend_log(zarno_backend_host *host, const char *format, ...) {
    if (host == nullptr || format == nullptr || host->log == nullptr)
        return;
    (void)ov_platform_mutex_lock(host->log_mutex);
    // The lock covers formatting and flushing, so lines from different threads do not mix.
    va_list args;
    va_start(args, format);
    std::vfprintf(host->log, format, args);
    va_end(args);
    std::fflush(host->log);
    (void)ov_platform_mutex_unlock(host->log_mutex);
}

bool zarno_backend_host_get_stats(zarno_backend_host *host, zarno_backend_stats *stats) {
    // The caller fills in stats->size beforehand. A larger structure is accepted, but only the
    // part known here is written and size is lowered to match.
    if (host == nullptr || stats == nullptr || stats->size < sizeof *stats)
        return false;
    std::memset(stats, 0, sizeof *stats);
    stats->size = sizeof *stats;
    const backend_counters &c = host->counters;
    // The counters are read one after another without a lock, so they need not agree: a connection
    // may already show in accepted but not yet in queued. The four fields read under state_mutex
    // below do belong to one moment.
    stats->accepted = c.accepted.load(std::memory_order_relaxed);
    stats->queued = c.queued.load(std::memory_order_relaxed);
    stats->completed = c.completed.load(std::memory_order_relaxed);
    stats->rejected = c.rejected.load(std::memory_order_relaxed);
    stats->client_errors = c.client_errors.load(std::memory_order_relaxed);
    stats->server_errors = c.server_errors.load(std::memory_order_relaxed);
    stats->bytes_received = c.bytes_received.load(std::memory_order_relaxed);
    stats->bytes_sent = c.bytes_sent.load(std::memory_order_relaxed);
    stats->workers = host->config.workers;
    stats->queue_capacity = host->config.queue_capacity;
    (void)ov_platform_mutex_lock(host->state_mutex);
    stats->in_flight = host->in_flight;
    stats->queue_depth = host->queued_count;
    stats->running = host->running;
    stats->stopping = host->stopping;
    (void)ov_platform_mutex_unlock(host->state_mutex);
    return true;
}

