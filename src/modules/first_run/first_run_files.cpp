// PRIVATEREAD and PRIVATEWRITE: small private files (configuration, key records) that only the
// user can read, in a directory that only the user can enter.
//
// A private file is a regular file of the effective user with exactly one link and no group or
// other permission bits. A second link would let the same bytes be reached, or replaced, under a
// name outside the private directory, so it is refused on read and on write.
//
// Writes never change the target in place: the text goes to ".zarno-write-<32 hex digits>"
// beside it (random, so that a name cannot be guessed and planted in advance), is flushed, and
// replaces the target by rename within the already-opened directory; readers see the old or the
// new text, never a mix.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "modules/first_run/first_run_internal.h"

namespace zarno_first_run {

namespace {

constexpr size_t kMaxPathBytes = 4096;

// Closes on every path, keeping the first error.
struct descriptor {
    int fd = -1;
    ~descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // Closes now; false when close reports an error.
    bool release() {
        const int closing = fd;
        fd = -1;
        return closing < 0 || close(closing) == 0;
    }
};

bool private_regular(const struct stat &status) {
    return S_ISREG(status.st_mode) && status.st_uid == geteuid() && status.st_nlink == 1;
}

// Reads until end of file or until more than `limit` bytes arrived; false on a read error.
bool read_bounded(int fd, char *buffer, uint64_t limit, uint64_t *length_out) {
    uint64_t length = 0;
    while (length <= limit) {
        const ssize_t got = read(fd, buffer + length, static_cast<size_t>(limit + 1 - length));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<uint64_t>(got);
    }
    *length_out = length;
    return true;
}

bool write_all(int fd, const char *bytes, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const ssize_t wrote = write(fd, bytes + done, static_cast<size_t>(length - done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<uint64_t>(wrote);
    }
    return true;
}

// Writes the temporary file and renames it over the target; the temporary is gone afterwards
// whatever happened.
bool replace_atomically(int directory, const char *temporary, const char *name, const char *bytes,
                        uint64_t length) {
    descriptor file;
    file.fd =
        openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) {
        return false;
    }
    const bool written = write_all(file.fd, bytes, length) && fsync(file.fd) == 0;
    const bool closed = file.release();
    if (!written || !closed || renameat(directory, temporary, directory, name) != 0) {
        unlinkat(directory, temporary, 0);
        return false;
    }
    return fsync(directory) == 0;
}

}  // namespace

bool private_read(const char *path, uint64_t limit, ov_value *out, zarno_builtin_error *error) {
    char directory_path[kMaxPathBytes];
    const char *name = nullptr;
    if (!split_private_path(path, directory_path, sizeof(directory_path), &name)) {
        return fail(error, "ZFR1002",
                    "PRIVATEREAD requires an absolute filename in a private directory.");
    }
    descriptor directory;
    directory.fd = open_directory(directory_path, false);
    if (directory.fd < 0) {
        // Nothing written yet is not an error: the caller gets NULL and writes a first version.
        return errno == ENOENT ? true
                               : fail(error, "ZFR1007",
                                      "Private configuration directory is inaccessible or unsafe.");
    }
    descriptor file;
    file.fd = openat(directory.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) {
        return errno == ENOENT ? true
                               : fail(error, "ZFR1007",
                                      "Private configuration file is inaccessible or unsafe.");
    }
    struct stat status;
    if (fstat(file.fd, &status) != 0 || !private_regular(status) || (status.st_mode & 077) != 0 ||
        static_cast<uint64_t>(status.st_size) > limit) {
        return fail(error, "ZFR1007",
                    "Private configuration must be an owned private regular file within the size "
                    "limit.");
    }
    char *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(limit) + 1));
    if (buffer == nullptr) {
        return fail(error, "ZFR1900", "Cannot allocate private configuration buffer.");
    }
    uint64_t length = 0;
    const bool read_ok = read_bounded(file.fd, buffer, limit, &length);
    const bool closed = file.release();
    const bool accepted = read_ok && closed && length <= limit && utf8_text(buffer, length);
    if (accepted) {
        *out = ov_value_string_n(buffer, length);
    }
    OPENSSL_cleanse(buffer, static_cast<size_t>(limit) + 1);
    std::free(buffer);
    if (!accepted) {
        return fail(error, "ZFR1007",
                    "Private configuration read failed or exceeded bounded UTF-8 text "
                    "requirements.");
    }
    return true;
}

bool private_write(const char *path, const char *bytes, uint64_t length, ov_value *out,
                   zarno_builtin_error *error) {
    constexpr const char *kTargetRefused =
        "Private file target must be owned, regular and symlink-free within a private directory.";
    char directory_path[kMaxPathBytes];
    const char *name = nullptr;
    if (!split_private_path(path, directory_path, sizeof(directory_path), &name)) {
        return fail(error, "ZFR1002",
                    "PRIVATEWRITE requires an absolute filename in a private existing directory.");
    }
    descriptor directory;
    directory.fd = open_directory(directory_path, false);
    if (directory.fd < 0) {
        return fail(error, "ZFR1006", kTargetRefused);
    }
    struct stat status;
    if (fstatat(directory.fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!private_regular(status)) {
            return fail(error, "ZFR1006", kTargetRefused);
        }
    } else if (errno != ENOENT) {
        return fail(error, "ZFR1006", kTargetRefused);
    }
    unsigned char random[16];
    if (RAND_bytes(random, sizeof(random)) != 1) {
        OPENSSL_cleanse(random, sizeof(random));
        return fail(error, "ZFR1006", "Cannot obtain private-file temporary-name entropy.");
    }
    char temporary[sizeof(".zarno-write-") + 2 * sizeof(random)];
    int used = std::snprintf(temporary, sizeof(temporary), ".zarno-write-");
    for (unsigned char byte : random) {
        used += std::snprintf(temporary + used, sizeof(temporary) - static_cast<size_t>(used),
                              "%02x", byte);
    }
    OPENSSL_cleanse(random, sizeof(random));
    if (!replace_atomically(directory.fd, temporary, name, bytes, length)) {
        return fail(error, "ZFR1006",
                    "Private atomic file write failed; inspect storage availability and "
                    "permissions.");
    }
    *out = ov_value_integer(static_cast<int64_t>(length));
    return true;
}

}  // namespace zarno_first_run
