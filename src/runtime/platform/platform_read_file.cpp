// Whole-file reader for sources, configuration files and fixtures.
#include "runtime/platform/platform.h"

#include <cstdint>

#include "runtime/platform/regular_file.h"

// Reads a whole file through ov_platform_read_regular and, when that yields no buffer, prints one
// line to stderr that tells a failed open from a failed read; the caller then still gets the null
// pointer.
char *ov_read_file(const char *path, size_t *length_out) {
    size_t length = 0;
    ov_platform_read_failure failure;
    char *bytes = ov_platform_read_regular(path, SIZE_MAX - 1, &length, &failure);
    if (bytes == nullptr) {
        std::fprintf(stderr, "error: cannot %s %s: %s\n", failure.at_open ? "open" : "read",
                     path != nullptr ? path : "(null)", ov_platform_read_failure_text(&failure));
    }
    if (length_out != nullptr) {
        *length_out = length;
    }
    return bytes;
}
