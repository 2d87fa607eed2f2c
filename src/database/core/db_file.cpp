/*
 * Reads a whole file into memory in one bounded step for callers that need its full text. The size
 * is checked twice, before opening and again after reading, because the file can change in
 * between. Every failure records an error and returns null with the length at 0.
 */
#include "database/core/db_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char *zdb_read_file(const char *path, uint64_t limit, const char *what, size_t *length,
                    zarno_database_error *error) {
    *length = 0;
    struct stat info;
    if (::stat(path, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > limit) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_IO_ERROR, 0, "ZDB4002",
                                          "cannot read %s '%s'", what, path);
        return nullptr;
    }
    FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        const int code = errno;
        zarno_database_error_set_internal(error, ZARNO_DATABASE_IO_ERROR, code, "ZDB4002",
                                          "cannot open %s '%s': %s", what, path,
                                          std::strerror(code));
        return nullptr;
    }
    // One byte past the limit, so a file that grew since stat is still refused.
    const size_t room = static_cast<size_t>(info.st_size) + 1;
    // A 10-byte file gives a room of 11 and an allocation of 12, so the closing NUL fits even if
    // the read fills the room.
    char *bytes = static_cast<char *>(std::malloc(room + 1));
    const size_t got = bytes != nullptr ? std::fread(bytes, 1, room, file) : 0;
    // Taken before fclose, which may change errno.
    const int code = bytes == nullptr ? ENOMEM : errno;
    const bool failed = bytes == nullptr || std::ferror(file) != 0 || got > limit;
    std::fclose(file);
    if (failed) {
        if (bytes != nullptr) {
            // A partial read may already hold secrets, so it is cleared before the memory is
            // released.
            std::memset(bytes, 0, got);
        }
        std::free(bytes);
        zarno_database_error_set_internal(error, ZARNO_DATABASE_IO_ERROR, code, "ZDB4002",
                                          "cannot read %s '%s'", what, path);
        return nullptr;
    }
    bytes[got] = '\0';
    *length = got;
    return bytes;
}
