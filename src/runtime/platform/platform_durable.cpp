// Durable writes: sibling temporaries, flushing to stable storage and atomic
// replacement.
//
// Invariant: a replaced file is either its old content or the complete new
// content, also after a crash or power loss. That holds only when the new bytes
// reach the disk before the rename makes them visible under the target name, so
// a failed flush of the temporary aborts the replacement instead of renaming
// unflushed data over good data. The directory flush after the rename only makes
// the new name itself durable sooner; it stays best effort.
#include "runtime/platform/platform.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Errors by which fsync says this kind of file has nothing it can flush (a pipe,
// a terminal, some special file systems). They do not put data at risk.
bool flush_unsupported(int error) {
    return error == EINVAL || error == ENOTSUP || error == ENOTTY;
}

// 0 when the descriptor reached stable storage or cannot be flushed at all,
// else the fsync error.
int sync_descriptor(int descriptor) {
    while (fsync(descriptor) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return flush_unsupported(errno) ? 0 : errno;
    }
    return 0;
}

// Flushes the directory holding `target` so that the rename itself is on disk.
// Paths beyond 1023 bytes skip the flush: it is an optimisation of durability,
// never a condition of success.
void sync_parent_directory(const char *target) {
    char directory[1024];
    size_t length = std::strlen(target);
    if (length == 0 || length >= sizeof directory) {
        return;
    }
    std::memcpy(directory, target, length + 1);
    while (length > 1 && directory[length - 1] == '/') {
        directory[--length] = '\0';
    }
    char *slash = std::strrchr(directory, '/');
    if (slash == nullptr) {
        std::strcpy(directory, ".");
    } else if (slash == directory) {
        directory[1] = '\0';
    } else {
        *slash = '\0';
    }
    int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        (void)sync_descriptor(descriptor);
        close(descriptor);
    }
}

}  // namespace

bool ov_platform_atomic_replace(const char *temporary, const char *target) {
    if (temporary == nullptr || target == nullptr) {
        errno = EINVAL;
        return false;
    }
    int descriptor = open(temporary, O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0) {
        int error = sync_descriptor(descriptor);
        close(descriptor);
        if (error != 0) {
            unlink(temporary);
            errno = error;
            return false;
        }
    }
    // When the temporary cannot be opened, the rename reports why (it is
    // missing, or in a place this process cannot reach).
    if (rename(temporary, target) != 0) {
        return false;
    }
    int saved = errno;
    sync_parent_directory(target);
    errno = saved;
    return true;
}

FILE *ov_file_create_sibling_temporary(const char *path, const char *tag, char **path_out) {
    if (path_out != nullptr) {
        *path_out = nullptr;
    }
    if (path == nullptr || path[0] == '\0' || path_out == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (tag == nullptr || tag[0] == '\0') {
        tag = "tmp";
    }
    static const char suffix[] = ".XXXXXX";
    size_t path_length = std::strlen(path);
    size_t tag_length = std::strlen(tag);
    size_t total = 0;
    if (__builtin_add_overflow(path_length, tag_length, &total) ||
        __builtin_add_overflow(total, sizeof suffix + 1, &total)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto *name = static_cast<char *>(std::malloc(total));
    if (name == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::snprintf(name, total, "%s.%s%s", path, tag, suffix);
    // mkstemp creates the file with mode 0600 and a random suffix, so the name is
    // unique across threads and processes alike.
    int descriptor = mkstemp(name);
    if (descriptor < 0) {
        int error = errno;
        std::free(name);
        errno = error;
        return nullptr;
    }
    FILE *stream = fdopen(descriptor, "w+b");
    if (stream == nullptr) {
        int error = errno;
        close(descriptor);
        unlink(name);
        std::free(name);
        errno = error;
        return nullptr;
    }
    *path_out = name;
    return stream;
}

bool ov_file_seek_u64(FILE *stream, uint64_t offset) {
    if (stream == nullptr || (offset >> 63) != 0) {
        errno = EINVAL;
        return false;
    }
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool ov_file_flush_durable(FILE *stream) {
    if (stream == nullptr) {
        errno = EINVAL;
        return false;
    }
    if (std::fflush(stream) != 0) {
        return false;
    }
    int descriptor = fileno(stream);
    while (fsync(descriptor) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}
