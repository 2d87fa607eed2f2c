// Exclusive temporary files: see temp_file.h for why the name is random and
// the creation exclusive.
#include "runtime/platform/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "runtime/platform/platform.h"
#include "runtime/platform/socket.h"

namespace {

// A clash needs someone to have guessed 64 random bits; a few attempts only
// cover a generator that repeats itself after a failure.
constexpr int kAttempts = 8;

}  // namespace

int ov_file_create_exclusive_temporary(const char *stem, char **path_out) {
    if (path_out != nullptr) {
        *path_out = nullptr;
    }
    if (stem == nullptr || stem[0] == '\0' || path_out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int last_error = EEXIST;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        uint8_t random[8];
        if (!ov_socket_random_bytes(random, sizeof random)) {
            if (errno == 0) {
                errno = EIO;
            }
            return -1;
        }
        unsigned long long suffix = 0;
        for (uint8_t byte : random) {
            suffix = suffix << 8 | byte;
        }
        int length = snprintf(nullptr, 0, "%s.%016llx", stem, suffix);
        if (length < 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        free(*path_out);
        *path_out = static_cast<char *>(ov_xmalloc(static_cast<size_t>(length) + 1));
        snprintf(*path_out, static_cast<size_t>(length) + 1, "%s.%016llx", stem, suffix);
        int fd = open(*path_out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return fd;
        }
        last_error = errno;
        if (last_error != EEXIST) {
            break;
        }
    }
    errno = last_error;
    return -1;
}

bool ov_file_write_all(int fd, const void *bytes, uint64_t length, uint64_t *written_out) {
    // One write call takes at most 1 GiB, below what the kernel accepts at once.
    constexpr uint64_t kChunk = uint64_t{1} << 30;
    const uint8_t *cursor = static_cast<const uint8_t *>(bytes);
    uint64_t done = 0;
    bool complete = true;
    while (done < length) {
        const uint64_t left = length - done;
        const ssize_t written =
            write(fd, cursor + done, static_cast<size_t>(left > kChunk ? kChunk : left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            complete = false;
            break;
        }
        if (written == 0) {
            errno = EIO;
            complete = false;
            break;
        }
        done += static_cast<uint64_t>(written);
    }
    if (written_out != nullptr) {
        *written_out = done;
    }
    return complete;
}
