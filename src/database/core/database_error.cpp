// The database error record and its one setter, through which every database component reports.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/core/database.h"
#include "database/core/error_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Most messages fit here; longer ones are formatted a second time into an exact heap block.
constexpr size_t kLocalMessage = 768;

}  // namespace

zarno_database_error *zarno_database_error_init(zarno_database_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = static_cast<uint32_t>(sizeof(*error));
    }
    return error;
}

void zarno_database_error_free(zarno_database_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        std::memset(error, 0, sizeof(*error));
    }
}

void zarno_database_error_set_internal(zarno_database_error *error, uint32_t status,
                                       int32_t native_code, const char *code, const char *format,
                                       ...) {
    if (error == nullptr) {
        return;
    }
    // A record with another size word was never initialised: its message pointer is garbage.
    if (error->size == sizeof(*error)) {
        std::free(error->message);
    }
    std::memset(error, 0, sizeof(*error));
    error->size = static_cast<uint32_t>(sizeof(*error));
    error->status = status;
    error->native_code = native_code;
    if (code != nullptr) {
        std::snprintf(error->code, sizeof(error->code), "%s", code);
    }
    if (format == nullptr) {
        error->message = ov_xstrdup("database error");
        return;
    }
    char local[kLocalMessage];
    va_list args;
    va_start(args, format);
    const int needed = std::vsnprintf(local, sizeof(local), format, args);
    va_end(args);
    if (needed < 0) {
        error->message = ov_xstrdup("database error");
        return;
    }
    if (static_cast<size_t>(needed) < sizeof(local)) {
        error->message = ov_xstrdup(local);
        return;
    }
    auto *heap = static_cast<char *>(std::malloc(static_cast<size_t>(needed) + 1));
    if (heap == nullptr) {
        return;  // status and code stay; the message is lost
    }
    va_start(args, format);
    std::vsnprintf(heap, static_cast<size_t>(needed) + 1, format, args);
    va_end(args);
    error->message = heap;
}

void zdb_error_reset(zarno_database_error *error) {
    if (error != nullptr && error->size == sizeof(*error)) {
        std::free(error->message);
    }
    zarno_database_error_init(error);
}
