#include "runtime/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

FILE *ov_platform_fopen_regular(const char *path, const char **refusal) {
    if (refusal != nullptr) {
        *refusal = nullptr;
    }
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    int failure = 0;
    if (fstat(fd, &info) != 0) {
        failure = errno;
    } else if (!S_ISREG(info.st_mode)) {
        failure = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        if (refusal != nullptr) {
            *refusal = "not a regular file";
        }
    } else {
        // Reads block again: the file is regular, and waiting for its bytes is what reading it is.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            failure = errno;
        }
    }
    FILE *stream = failure == 0 ? fdopen(fd, "rb") : nullptr;
    if (stream == nullptr) {
        failure = failure != 0 ? failure : errno;
        (void)close(fd);
        errno = failure;
    }
    return stream;
}
