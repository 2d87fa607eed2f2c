/*
 * Turns a few kernel calls into plain results for the rest of the launcher: text, or a bool for
 * success. FlushDescriptor, the two renames and RemoveFile ask DurableStep first, so a refused
 * step never reaches the kernel and leaves the disk as it was. Their shared count exists only
 * under ZARNO_CHECK_BUILD; in other builds DurableStep is simply true.
 */
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

namespace quorvelan {

std::string NewUuid() {
    unsigned char bytes[16];
    size_t have = 0;
    while (have < sizeof bytes) {
        ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string();
        }
        have += static_cast<size_t>(n);
    }
    // RFC 4122 marks a random UUID by a version nibble of 4 here and top bits 10 in byte 8: 0xff
    // becomes 0x4f and 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

bool SeamsAvailable() {
#ifdef ZARNO_CHECK_BUILD
    return true;
#else
    return false;
#endif
}

bool DurableStep() {
#ifdef ZARNO_CHECK_BUILD
    static long count = 0;
    ++count;
    auto at = [](const char *name) {
        const char *value = std::getenv(name);
        // Unset or empty gives 0, which no step matches because count is already at least 1.
        return value && *value ? std::strtol(value, nullptr, 10) : 0L;
    };
    if (at("QUORVELAN_SEAM_KILL_AT") == count) {
        // SIGKILL runs no exit handlers, so buffered output would be lost without this flush.
        std::fflush(nullptr);
        raise(SIGKILL);
    }
    if (at("QUORVELAN_SEAM_FAIL_AT") == count) {
        std::fprintf(stderr, "[seam] durable step %ld fails\n", count);
        errno = EIO;
        return false;
    }
#endif
    return true;
}

bool WriteAll(int fd, const char *bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FlushDescriptor(int fd) { return DurableStep() && fsync(fd) == 0; }

bool RenameNoReplace(const std::string &from, const std::string &to) {
    return DurableStep() && renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool RenameExchange(const std::string &a, const std::string &b) {
    return DurableStep() && renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool RemoveFile(const std::string &path) { return DurableStep() && unlink(path.c_str()) == 0; }

std::string CertificateFile() {
#ifdef ZARNO_CHECK_BUILD
    if (const char *seam = std::getenv("QUORVELAN_SEAM_CERT_FILE")) return seam;
#endif
    return "/etc/ssl/cert.pem";
}

}  // namespace quorvelan
