/*
 * Reads or hashes a file through one open descriptor and accepts the result only if the file held
 * still meanwhile. ReadBytes and HashFileAt follow the same course: open, fstat, check, consume,
 * then fstat again and compare with SameFile. HashFile passes a plain path to HashFileAt, and
 * HexText gives digests the form that IsDigestText accepts.
 */
#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace quorvelan {

namespace {

constexpr const char *kReadUnsafe = "A required file is missing, unsafe or outside its size bound.";
constexpr const char *kReadChanged = "A file changed while it was being checked.";
constexpr const char *kHashUnsafe = "An Quorvelan component is unsafe or oversized.";
constexpr const char *kHashChanged = "An Quorvelan component changed during verification.";

// Modification times are compared to the nanosecond, so a rewrite of equal length within the same
// second can still be noticed.
bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Closes the descriptor on every return path; -1 stands for a failed open and is left alone.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::string HexText(const unsigned char *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // The high half comes first: 0xa7 becomes "a7".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

std::optional<std::string> ReadBytes(const std::string &path, uint64_t bound, Failure &failure) {
    Descriptor file;
    // O_NONBLOCK lets the open of a FIFO return without a writer, so the S_ISREG test can refuse
    // it. The checks use fstat on the descriptor, so replacing the name afterwards does not change
    // which file was judged.
    file.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat before;
    if (file.fd < 0 || fstat(file.fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1 ||
        static_cast<uint64_t>(before.st_size) > bound) {
        Fail(kReadUnsafe, failure);
        return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(before.st_size), '\0');
    size_t have = 0;
    while (have < bytes.size()) {
        ssize_t n = read(file.fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        // A file that has become shorter ends the loop early; have then falls short of the size
        // and the file is refused below.
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    struct stat after;
    if (have != bytes.size() || fstat(file.fd, &after) != 0 || !SameFile(before, after)) {
        Fail(kReadChanged, failure);
        return std::nullopt;
    }
    return bytes;
}

std::string HashData(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return HexText(digest, size);
}

std::optional<std::string> HashFileAt(int dir, const char *name, struct stat *opened, Failure &failure) {
    Descriptor file;
    file.fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat before;
    if (file.fd < 0 || fstat(file.fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_nlink != 1 ||
        static_cast<uint64_t>(before.st_size) > kMaxComponentBytes) {
        Fail(kHashUnsafe, failure);
        return std::nullopt;
    }
    // Filled once the checks have passed, so it stays untouched when the file is refused above.
    if (opened) *opened = before;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        Fail(kHashChanged, failure);
        return std::nullopt;
    }
    // Being static, the 64 KiB stay off the stack; being per thread, two threads can hash at once
    // without sharing them.
    static thread_local unsigned char buffer[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { ok = false; break; }
        if (n == 0) break;
        EVP_DigestUpdate(context, buffer, static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The digest is finished even after a read error, and the trailing "&& ok" keeps that error
    // from being overwritten.
    ok = EVP_DigestFinal_ex(context, digest, &size) == 1 && ok;
    EVP_MD_CTX_free(context);
    struct stat after;
    if (!ok || fstat(file.fd, &after) != 0 || !SameFile(before, after)) {
        Fail(kHashChanged, failure);
        return std::nullopt;
    }
    return HexText(digest, size);
}

std::optional<std::string> HashFile(const std::string &path, Failure &failure) {
    // With AT_FDCWD, a relative path is resolved against the working directory, as open would do.
    return HashFileAt(AT_FDCWD, path.c_str(), nullptr, failure);
}

// Uppercase digits are refused, which leaves one spelling per digest, the one HexText writes.
bool IsDigestText(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace quorvelan
