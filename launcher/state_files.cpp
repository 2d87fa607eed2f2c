/*
 * Checks, reads and durably writes the small JSON files that hold the launcher's state, and checks
 * folders and takes file locks for its other code. A write goes to a new temporary file, is
 * flushed, renamed over the old name and followed by a flush of the folder, so a reader finds the
 * old bytes or the new ones. Reading does not check ownership or mode: call SafeStateFile before
 * ReadObject. Functions that fail describe the problem in the Failure passed to them.
 */
#include "state_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "platform.h"

namespace quorvelan {

namespace {

constexpr const char *kUninspectable = "An installation record could not be inspected.";
constexpr const char *kUnsafeRecord = "An installation record is unsafe; existing files were retained.";
constexpr const char *kNotObject = "Quorvelan metadata is not an object.";
constexpr const char *kTooLarge = "Installation metadata exceeds its bound.";
constexpr const char *kNotStaged = "A private installation record could not be staged.";
constexpr const char *kNotCommitted = "Installation metadata could not be committed.";
constexpr const char *kFolderNotCommitted = "An installation directory could not be committed.";
constexpr const char *kFolderNotCreated = "A private installation folder could not be created.";
constexpr const char *kFolderUnsafe = "An installation folder has unsafe ownership or permissions.";
constexpr const char *kNotLocked =
    "Close the running Quorvelan client and retry; its installation could not be locked safely.";

}  // namespace

// "/a" gives "/" and a bare name gives ".". A trailing slash is not skipped: "/a/b/" gives "/a/b".
std::string ParentOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool SafeStateFile(const std::string &path, bool *exists, Failure &failure) {
    *exists = false;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        Fail(kUninspectable, failure);
        return false;
    }
    *exists = true;
    // The mode must be exactly 0600: 0644 is refused, and so is 0400. lstat does not follow links,
    // so a symbolic link fails the first test.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != geteuid() || (info.st_mode & 07777) != 0600) {
        Fail(kUnsafeRecord, failure);
        return false;
    }
    return true;
}

std::optional<JsonValue> ReadObject(const std::string &path, Failure &failure) {
    std::optional<std::string> bytes = ReadBytes(path, kMaxRecordBytes, failure);
    if (!bytes) return std::nullopt;
    JsonValue object;
    if (!JsonParse(*bytes, object) || !object.IsObject()) {
        Fail(kNotObject, failure);
        return std::nullopt;
    }
    return object;
}

bool SaveObject(const std::string &folder, const std::string &name, const JsonValue &object, Failure &failure) {
    bool exists;
    // An existing file that is unsafe stops the save here, before the rename below could replace
    // it.
    if (!SafeStateFile(folder + "/" + name, &exists, failure)) return false;
    std::string bytes = JsonWrite(object);
    if (bytes.size() > kMaxRecordBytes) {
        Fail(kTooLarge, failure);
        return false;
    }
    std::string uuid = NewUuid();
    std::string temporary = folder + "/.record-" + uuid;
    // Without a UUID the name would be the same on each call, so nothing is opened and the save
    // fails.
    int fd = uuid.empty() ? -1
                          : open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        Fail(kNotStaged, failure);
        return false;
    }
    bool committed = DurableStep() && WriteAll(fd, bytes.data(), bytes.size()) && FlushDescriptor(fd);
    close(fd);
    if (committed) {
        // The bytes are flushed before the rename; in the other order a crash could leave the
        // final name on an incomplete file.
        committed = DurableStep() && rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0;
    }
    if (!committed) {
        unlink(temporary.c_str());
        Fail(kNotCommitted, failure);
        return false;
    }
    // Makes the rename itself durable. If this fails, the result is false although the new file
    // already has its final name.
    return SyncDirectory(folder, failure);
}

bool SyncDirectory(const std::string &folder, Failure &failure) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && FlushDescriptor(fd);
    if (fd >= 0) close(fd);
    if (!ok) Fail(kFolderNotCommitted, failure);
    return ok;
}

bool OwnedDirectory(const std::string &path, bool create, bool private_, Failure &failure) {
    struct stat info;
    int result = lstat(path.c_str(), &info);
    // A path that exists is never created or repaired; it only has to pass the checks below.
    if (result != 0 && errno == ENOENT && create) {
        // The new folder's entry in its parent is flushed, or a crash could lose the folder
        // that a record written into it a moment later already relies on.
        Failure ignored;
        if (mkdir(path.c_str(), 0700) == 0 && SyncDirectory(ParentOf(path), ignored))
            result = lstat(path.c_str(), &info);
    }
    if (result != 0) {
        Fail(kFolderNotCreated, failure);
        return false;
    }
    // Mode 0755 has no bit in common with 022 and passes, but it shares 055 with 077 and is
    // refused as a private folder.
    mode_t forbidden = private_ ? 077 : 022;
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & forbidden) != 0) {
        Fail(kFolderUnsafe, failure);
        return false;
    }
    return true;
}

int Lock(const std::string &path, LockKind kind, Failure &failure) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat info;
    // fstat examines the file that was opened, so exchanging the name afterwards cannot affect the
    // checks.
    bool ok = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
              info.st_uid == geteuid() && (info.st_mode & 07777) == 0600;
    if (ok) {
        int operation = kind == LockKind::SharedWaiting ? LOCK_SH : LOCK_EX;
        // With LOCK_NB a lock held elsewhere makes flock fail at once; the other two kinds wait,
        // and the loop resumes a wait that a signal interrupted.
        if (kind == LockKind::ExclusiveNow) operation |= LOCK_NB;
        int r;
        do {
            r = flock(fd, operation);
        } while (r != 0 && errno == EINTR);
        ok = r == 0;
    }
    if (!ok) {
        if (fd >= 0) close(fd);
        Fail(kNotLocked, failure);
        return -1;
    }
    return fd;
}

// The lock file stays on disk. If it were deleted, a process still holding the old file and one
// creating a new file could both believe they had the lock.
void Unlock(int fd) {
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
}

}  // namespace quorvelan
