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

#include "runtime/platform/platform.h"
#include "runtime/platform/temp_file.h"
#include "runtime/text_format.h"
#include "vm/bytecode.h"
#include "vm/bytecode_format.h"

bool write_image_atomic(const uint8_t *image, uint64_t size, const char *path,
                        ov_bytecode_error *error) {
    if (image == nullptr || path == nullptr || path[0] == '\0') {
        bytecode_error_set(error, OV_BYTECODE_INVALID_ARGUMENT, 0, "OVB5001",
                           "bytecode writer requires image data and a destination path");
        return false;
    }
    char *stem = ov_text_format("", "%s.tmp.%llu", path,
                                static_cast<unsigned long long>(ov_platform_monotonic_time_ns()));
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
    bool complete = ov_file_write_all(fd, image, size, &written);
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
