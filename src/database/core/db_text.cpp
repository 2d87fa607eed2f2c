// Text buffers that report exhausted memory instead of ending the process, and the folder part
// of a path.
#include "database/core/db_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"

namespace {

constexpr uint64_t kFirstCapacity = 512;
constexpr size_t kLocalFormat = 1024;

// Makes room for `extra` more bytes and the terminator; false leaves the buffer unchanged.
bool reserve(ov_text_buffer *buffer, uint64_t extra) {
    if (extra > UINT64_MAX - 1 - buffer->length) {
        return false;
    }
    const uint64_t needed = buffer->length + extra + 1;
    if (needed <= buffer->capacity && buffer->data != nullptr) {
        return true;
    }
    uint64_t capacity = buffer->capacity == 0 ? kFirstCapacity : buffer->capacity;
    while (capacity < needed) {
        if (capacity > UINT64_MAX / 2) {
            capacity = needed;
            break;
        }
        capacity *= 2;
    }
    if (capacity > SIZE_MAX) {
        return false;
    }
    void *grown = std::realloc(buffer->data, static_cast<size_t>(capacity));
    if (grown == nullptr) {
        return false;
    }
    buffer->data = static_cast<char *>(grown);
    buffer->capacity = capacity;
    if (buffer->length == 0) {
        buffer->data[0] = '\0';
    }
    return true;
}

}  // namespace

bool zpg_buffer_append_n(ov_text_buffer *buffer, const char *bytes, uint64_t n) {
    if (buffer == nullptr || (bytes == nullptr && n > 0) || !reserve(buffer, n)) {
        return false;
    }
    if (n > 0) {
        std::memcpy(buffer->data + buffer->length, bytes, static_cast<size_t>(n));
    }
    buffer->length += n;
    buffer->data[buffer->length] = '\0';
    return true;
}

bool zpg_buffer_append(ov_text_buffer *buffer, const char *text) {
    if (text == nullptr) {
        return buffer != nullptr;
    }
    return zpg_buffer_append_n(buffer, text, std::strlen(text));
}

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
    if (static_cast<size_t>(needed) < sizeof(local)) {
        return zpg_buffer_append_n(buffer, local, static_cast<uint64_t>(needed));
    }
    auto *heap = static_cast<char *>(std::malloc(static_cast<size_t>(needed) + 1));
    if (heap == nullptr) {
        return false;
    }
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
    const char *split = slash > backslash ? slash : backslash;
    if (split == nullptr) {
        return ov_xstrdup(".");
    }
    size_t keep = static_cast<size_t>(split - path);
    if (keep == 0) {
        keep = 1;  // the root separator itself
    } else if (keep == 2 && path[1] == ':') {
        keep = 3;  // a drive root such as "C:\"
    }
    char *folder = static_cast<char *>(ov_xmalloc(keep + 1));
    std::memcpy(folder, path, keep);
    folder[keep] = '\0';
    return folder;
}
