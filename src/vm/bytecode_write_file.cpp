// Writing bytecode images to files atomically.
//
// The destination is never seen half written: the image goes to a new
// temporary sibling, which the platform layer flushes to disk and renames over
// the destination. The temporary's name ends in random bits and it is created
// exclusively without following links (runtime/temp_file.h), so no other local
// user can make us write through a planted link. On any failure the temporary
// is removed and the destination keeps its old content.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/platform.h"
#include "runtime/temp_file.h"
#include "vm/bytecode.h"
#include "vm/bytecode_format.h"

namespace {

// Writes every byte; false with errno set on a failed write. `written_out`
// counts the bytes that reached the file.
bool write_all(int fd, const uint8_t *bytes, uint64_t length, uint64_t *written_out) {
    *written_out = 0;
    while (*written_out < length) {
        uint64_t left = length - *written_out;
        size_t chunk = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
        ssize_t written = write(fd, bytes + *written_out, chunk);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        *written_out += static_cast<uint64_t>(written);
    }
    return true;
}

}  // namespace

bool write_image_atomic(const uint8_t *image, uint64_t size, const char *path,
                        ov_bytecode_error *error) {
    if (image == nullptr || path == nullptr || path[0] == '\0') {
        bytecode_error_set(error, OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                           "bytecode writer requires image data and a destination path");
        return false;
    }
    const unsigned long long now = ov_platform_monotonic_time_ns();
    int length = snprintf(nullptr, 0, "%s.tmp.%llu", path, now);
    char *stem = static_cast<char *>(ov_xmalloc(static_cast<size_t>(length) + 1));
    snprintf(stem, static_cast<size_t>(length) + 1, "%s.tmp.%llu", path, now);
    char *temporary = nullptr;
    int fd = ov_file_create_exclusive_temporary(stem, &temporary);
    free(stem);
    if (fd < 0) {
        int saved = errno;
        char text[256];
        const char *reason = strerror_r(saved, text, sizeof text);
        bytecode_error_set(error, OV_BYTECODE_IO_ERROR, 0, "OVB5003",
                           "cannot create temporary bytecode file '%s': %s",
                           temporary != nullptr ? temporary : path, reason);
        free(temporary);
        return false;
    }
    uint64_t written = 0;
    bool complete = write_all(fd, image, size, &written);
    if (close(fd) != 0) {
        complete = false;
    }
    if (!complete) {
        (void)ov_platform_remove_file(temporary);
        bytecode_error_set(error, OV_BYTECODE_IO_ERROR, written, "OVB5003",
                           "cannot write complete bytecode file '%s'", temporary);
        free(temporary);
        return false;
    }
    // The replacement flushes the temporary to disk before renaming it and
    // the directory after.
    if (!ov_platform_atomic_replace(temporary, path)) {
        (void)ov_platform_remove_file(temporary);
        bytecode_error_set(error, OV_BYTECODE_IO_ERROR, 0, "OVB5003",
                           "cannot atomically replace '%s' with '%s'", path, temporary);
        free(temporary);
        return false;
    }
    free(temporary);
    return true;
}
