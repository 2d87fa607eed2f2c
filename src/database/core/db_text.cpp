// Text buffers that report exhausted memory instead of ending the process, and the folder part
// of a path.
#include "database/core/db_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/text_append.h"

namespace {

// Texts up to 1023 bytes are formatted on the stack without allocating.
constexpr size_t kLocalFormat = 1024;

}  // namespace

bool zpg_buffer_append_n(ov_text_buffer *buffer, const char *bytes, uint64_t n) {
    return ov_text_buffer_try_append_n(buffer, bytes, n);
}

bool zpg_buffer_append(ov_text_buffer *buffer, const char *text) {
    return ov_text_buffer_try_append(buffer, text);
}

// Formats first into the local array, which also yields the full length, and formats again on the
// heap only when the text did not fit. False means a null argument, a formatting error or
// exhausted memory.
bool zdb_buffer_printf(ov_text_buffer *buffer, const char *format, ...) {
    if (buffer == nullptr || format == nullptr) {
        return false;
    }
    char local[kLocalFormat];
    va_list args;
    va_start(args, format);
    const int needed = std::vsnprintf(local, sizeof(local), format, args);
    va_end(args);
    if (needed < 0) {
        return false;
    }
    // The comparison is strict because of the NUL: 1023 characters fit in the array, 1024 do not.
    if (static_cast<size_t>(needed) < sizeof(local)) {
        return zpg_buffer_append_n(buffer, local, static_cast<uint64_t>(needed));
    }
    auto *heap = static_cast<char *>(std::malloc(static_cast<size_t>(needed) + 1));
    if (heap == nullptr) {
        return false;
    }
    // The first vsnprintf used up the argument list, so it has to be started again.
    va_start(args, format);
    std::vsnprintf(heap, static_cast<size_t>(needed) + 1, format, args);
    va_end(args);
    const bool ok = zpg_buffer_append_n(buffer, heap, static_cast<uint64_t>(needed));
    std::free(heap);
    return ok;
}

char *zdb_path_directory(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        return ov_xstrdup(".");
    }
    const char *slash = std::strrchr(path, '/');
    const char *backslash = std::strrchr(path, '\\');
    // The later separator wins, so "a/b\c" gives "a/b".
    const char *split = slash > backslash ? slash : backslash;
    if (split == nullptr) {
        return ov_xstrdup(".");
    }
    // For "a/b/c.db" the split is at index 3 and "a/b" is kept.
    size_t keep = static_cast<size_t>(split - path);
    if (keep == 0) {
        keep = 1;  // the root separator itself
    } else if (keep == 2 && path[1] == ':') {
        // Keeps the separator, since "C:" alone means the current folder of that drive.
        keep = 3;  // a drive root such as "C:\"
    }
    char *folder = static_cast<char *>(ov_xmalloc(keep + 1));
    std::memcpy(folder, path, keep);
    folder[keep] = '\0';
    return folder;
}
