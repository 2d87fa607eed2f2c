// Whole-file reader for sources, configuration files and fixtures.
#include "runtime/platform/platform.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

char *fail(FILE *stream, const char *what, const char *path) {
    std::fprintf(stderr, "error: cannot %s %s: %s\n", what, path, std::strerror(errno));
    if (stream != nullptr) {
        std::fclose(stream);
    }
    return nullptr;
}

}  // namespace

char *ov_read_file(const char *path, size_t *length_out) {
    if (length_out != nullptr) {
        *length_out = 0;
    }
    if (path == nullptr) {
        errno = EINVAL;
        return fail(nullptr, "open", "(null)");
    }
    FILE *stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        return fail(nullptr, "open", path);
    }
    // fopen accepts a directory, whose end offset some file systems report as
    // 2^63 - 1; reading it would end the process in the allocator instead of
    // reporting a file that cannot be read.
    struct stat info {};
    if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return fail(stream, "read", path);
    }
    if (fseeko(stream, 0, SEEK_END) != 0) {
        return fail(stream, "seek", path);
    }
    off_t end = ftello(stream);
    if (end < 0) {
        return fail(stream, "get size of", path);
    }
    if (fseeko(stream, 0, SEEK_SET) != 0) {
        return fail(stream, "rewind", path);
    }
    auto size = static_cast<size_t>(end);
    char *buffer = static_cast<char *>(ov_xmalloc(size + 1));
    size_t got = std::fread(buffer, 1, size, stream);
    if (got < size && std::ferror(stream)) {
        std::free(buffer);
        return fail(stream, "read", path);
    }
    // A file that shrank since the size was taken gives what is there now.
    buffer[got] = '\0';
    std::fclose(stream);
    if (length_out != nullptr) {
        *length_out = got;
    }
    return buffer;
}
