/*
 * Walks, copies and deletes folder trees by recursing on open folder descriptors. The public
 * functions open the root, and a helper then lists a folder through ListNames, looks at an entry
 * with fstatat and opens a subfolder relative to the descriptor in hand. A folder's names are
 * collected before its entries are acted on, so creating or deleting them cannot disturb a
 * directory stream. Copying ends at the first failure, while removal carries on and reports
 * failure at the end. Parent descriptors stay open during the recursion, so depth costs
 * descriptors.
 */
#include "tree.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "platform.h"

namespace quorvelan {

namespace {

// O_DIRECTORY and O_NOFOLLOW make the open fail when the last component is not a folder or has
// become a link since fstatat looked at it.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Closes its descriptor on scope exit, which covers the early returns below; copying is deleted
// because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int value = -1) : fd(value) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The names of an open folder, sorted, at most `cap` of them (one more tells the caller there
// were too many). False when the folder cannot be read.
bool ListNames(int dir, size_t cap, std::vector<std::string> &names) {
    // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // the caller's `dir` stays open.
    int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR *stream = fdopendir(copy);
    if (!stream) {
        close(copy);
        return false;
    }
    // A duplicate shares its read position with `dir`; without the rewind, a folder listed before
    // would look empty.
    rewinddir(stream);
    // readdir returns null both at the end and on an error; errno tells them apart if it was zero
    // before the call.
    errno = 0;
    while (struct dirent *entry = readdir(stream)) {
        if (entry->d_name[0] == '.' &&
            (entry->d_name[1] == 0 || (entry->d_name[1] == '.' && entry->d_name[2] == 0)))
            continue;
        names.emplace_back(entry->d_name);
        if (names.size() > cap) break;
        errno = 0;
    }
    bool ok = errno == 0;
    closedir(stream);
    std::sort(names.begin(), names.end());
    return ok;
}

struct Walker {
    size_t max_entries;
    size_t visited = 0;
    const std::function<bool(const WalkEntry &)> &visit;

    WalkOutcome Folder(int dir, const std::string &prefix) {
        std::vector<std::string> names;
        // The cap is the remaining budget. With max_entries 10 and 7 visited, at most 4 names are
        // read; if they are plain files, three are visited and the fourth gives TooMany.
        if (!ListNames(dir, max_entries - visited, names)) return WalkOutcome::Unreadable;
        for (const std::string &name : names) {
            if (visited == max_entries) return WalkOutcome::TooMany;
            ++visited;
            std::string relative = prefix.empty() ? name : prefix + "/" + name;
            struct stat info {};
            int error = fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
            // A failed fstatat does not end the walk by itself: the visitor gets the errno and
            // decides whether to go on.
            if (!visit(WalkEntry{dir, name.c_str(), relative, error, info})) return WalkOutcome::Stopped;
            if (error == 0 && S_ISDIR(info.st_mode)) {
                Fd child(openat(dir, name.c_str(), kOpenFolder));
                if (child.fd < 0) return WalkOutcome::Unreadable;
                WalkOutcome outcome = Folder(child.fd, relative);
                if (outcome != WalkOutcome::Done) return outcome;
            }
        }
        return WalkOutcome::Done;
    }
};

bool CopyFile(int from_dir, int to_dir, const char *name) {
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the
    // caller's look; fstat then refuses whatever is not a regular file.
    Fd from(openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (from.fd < 0 || fstat(from.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    Fd to(openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.fd < 0 || !DurableStep()) return false;
    static thread_local char buffer[65536];
    for (;;) {
        ssize_t n = read(from.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!WriteAll(to.fd, buffer, static_cast<size_t>(n))) return false;
    }
    // Set last and on the descriptor: umask does not apply to fchmod, and a write can clear
    // set-user-ID bits set earlier.
    return fchmod(to.fd, info.st_mode & 07777) == 0;
}

bool CopyFolder(int from_dir, int to_dir) {
    std::vector<std::string> names;
    if (!ListNames(from_dir, SIZE_MAX - 1, names)) return false;
    for (const std::string &name : names) {
        struct stat info;
        if (fstatat(from_dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISREG(info.st_mode)) {
            if (!CopyFile(from_dir, to_dir, name.c_str())) return false;
        } else if (S_ISDIR(info.st_mode)) {
            if (mkdirat(to_dir, name.c_str(), 0700) != 0) return false;
            Fd from(openat(from_dir, name.c_str(), kOpenFolder));
            Fd to(openat(to_dir, name.c_str(), kOpenFolder));
            if (from.fd < 0 || to.fd < 0 || !CopyFolder(from.fd, to.fd)) return false;
            // The exact mode comes last: a folder without write permission must first be filled.
            if (fchmod(to.fd, info.st_mode & 07777) != 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool RemoveFolderContent(int dir) {
    std::vector<std::string> names;
    if (!ListNames(dir, SIZE_MAX - 1, names)) return false;
    // Failures are remembered, not returned at once, so the remaining entries are still tried.
    bool ok = true;
    for (const std::string &name : names) {
        struct stat info;
        if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            Fd child(openat(dir, name.c_str(), kOpenFolder));
            // A folder without write permission cannot lose its entries until it gets it back.
            if (child.fd < 0 || fchmod(child.fd, 0700) != 0 || !RemoveFolderContent(child.fd)) {
                ok = false;
                continue;
            }
            if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
        } else if (unlinkat(dir, name.c_str(), 0) != 0) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

WalkOutcome WalkTree(const std::string &root, size_t max_entries,
                     const std::function<bool(const WalkEntry &)> &visit) {
    Fd dir(open(root.c_str(), kOpenFolder));
    if (dir.fd < 0) return WalkOutcome::Unreadable;
    Walker walker{max_entries, 0, visit};
    return walker.Folder(dir.fd, std::string());
}

bool CopyTree(const std::string &source, const std::string &destination) {
    Fd from(open(source.c_str(), kOpenFolder));
    struct stat info;
    if (from.fd < 0 || fstat(from.fd, &info) != 0) return false;
    if (mkdir(destination.c_str(), 0700) != 0) return false;
    Fd to(open(destination.c_str(), kOpenFolder));
    if (to.fd < 0 || !CopyFolder(from.fd, to.fd)) return false;
    return fchmod(to.fd, info.st_mode & 07777) == 0;
}

bool RemoveTree(const std::string &path) {
    if (!DurableStep()) return false;
    Fd dir(open(path.c_str(), kOpenFolder));
    if (dir.fd < 0 || fchmod(dir.fd, 0700) != 0) return false;
    bool ok = RemoveFolderContent(dir.fd);
    return rmdir(path.c_str()) == 0 && ok;
}

}  // namespace quorvelan
