#include "runtime/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"

namespace {

constexpr const char *kNotRegular = "not a regular file";

// A descriptor of the regular file at `path`, blocking again once its kind is known, with its
// status in *info; -1 with errno set (and *refusal for a file of another kind) otherwise.
int open_regular(const char *path, struct stat *info, const char **refusal) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    int failure = 0;
    if (fstat(fd, info) != 0) {
        failure = errno;
    } else if (!S_ISREG(info->st_mode)) {
        failure = S_ISDIR(info->st_mode) ? EISDIR : EINVAL;
        *refusal = kNotRegular;
    } else {
        // Reads block again: the file is regular, and waiting for its bytes is what reading it is.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            failure = errno;
        }
    }
    if (failure != 0) {
        (void)close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

// Reads up to `size` bytes; the count read (short only at the end of the file), or -1.
ssize_t read_fully(int fd, char *into, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

char *fail(ov_platform_read_failure *failure, int fd, char *buffer, bool at_open, int system_error,
           const char *refusal) {
    std::free(buffer);
    if (fd >= 0) {
        (void)close(fd);
    }
    failure->at_open = at_open;
    failure->too_large = system_error == EFBIG && refusal == nullptr;
    failure->system_error = system_error;
    failure->refusal = refusal;
    errno = system_error != 0 ? system_error : EINVAL;
    return nullptr;
}

}  // namespace

FILE *ov_platform_fopen_regular(const char *path, const char **refusal) {
    const char *refused = nullptr;
    struct stat info {};
    const int fd = open_regular(path, &info, &refused);
    if (refusal != nullptr) {
        *refusal = refused;
    }
    if (fd < 0) {
        return nullptr;
    }
    FILE *stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        const int failure = errno;
        (void)close(fd);
        errno = failure;
    }
    return stream;
}

char *ov_platform_read_regular(const char *path, uint64_t max_bytes, size_t *length,
                               ov_platform_read_failure *failure) {
    *length = 0;
    *failure = ov_platform_read_failure{};
    const char *refusal = nullptr;
    struct stat info {};
    const int fd = open_regular(path, &info, &refusal);
    if (fd < 0) {
        return fail(failure, -1, nullptr, true, refusal != nullptr ? 0 : errno, refusal);
    }
    const auto size = static_cast<uint64_t>(info.st_size < 0 ? 0 : info.st_size);
    if (size > max_bytes || size >= SIZE_MAX) {
        return fail(failure, fd, nullptr, false, EFBIG, nullptr);
    }
    // The core's readers end the process when memory runs out, as every allocation of theirs does.
    auto *buffer = static_cast<char *>(ov_xmalloc(static_cast<size_t>(size) + 1));
    const ssize_t got = read_fully(fd, buffer, static_cast<size_t>(size));
    if (got < 0) {
        return fail(failure, fd, buffer, false, errno, nullptr);
    }
    if (static_cast<uint64_t>(got) < size) {
        return fail(failure, fd, buffer, false, 0, "it shrank while it was read");
    }
    // One byte more than the size says: a pseudo-file makes its content when read and reports
    // a size of 0 (or any other), so only reading past the size shows that there is more.
    char probe = 0;
    const ssize_t more = read_fully(fd, &probe, 1);
    if (more < 0) {
        return fail(failure, fd, buffer, false, errno, nullptr);
    }
    if (more > 0) {
        return fail(failure, fd, buffer, false, 0, "its content runs past its reported size");
    }
    (void)close(fd);
    buffer[size] = '\0';
    *length = static_cast<size_t>(size);
    return buffer;
}

const char *ov_platform_read_failure_text(const ov_platform_read_failure *failure) {
    if (failure->refusal != nullptr) {
        return failure->refusal;
    }
    return std::strerror(failure->system_error != 0 ? failure->system_error : EIO);
}
