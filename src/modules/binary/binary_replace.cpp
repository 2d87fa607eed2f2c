// BINREPLACE: one file renamed over another inside one directory, everything done relative to
// one directory descriptor so that the names checked are the names renamed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "modules/binary/binary_internal.h"

namespace zarno_binary {

namespace {

// directory is the text used to open the parent, and name is what the calls relative to that
// descriptor receive.
struct split_path {
    std::string directory;
    std::string name;
};

// Directory texts are kept as written: "a/x" and "./a/y" name different directories here, and
// that is refused rather than resolved.
split_path split(const char *bytes, uint64_t length) {
    const std::string path(bytes, length);
    // The last slash divides the path: "dir/a" gives "dir" and "a", "/a" gives "/" and "a", and a
    // bare "a" gives "." and "a". A trailing slash, as in "dir/", leaves an empty name, which
    // plain_name refuses.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// "." and ".." name directories, not entries that could be renamed.
bool plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != "..";
}

// The steps up to and including the rename; 0 on success, else the error number.
int replace_within(int directory, const split_path &source, const split_path &target,
                   bool durable) {
    // The descriptor stays open until after the rename, so the source's inode number cannot be
    // reused while it is being compared. With durable set, the source must also be writable.
    const int source_fd = ::openat(directory, source.name.c_str(),
                                   (durable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source_fd < 0) {
        return errno;
    }
    int error = 0;
    struct stat opened;
    struct stat existing;
    if (::fstat(source_fd, &opened) != 0) {
        error = errno;
    } else if (!S_ISREG(opened.st_mode)) {
        error = EINVAL;
    } else if (::fstatat(directory, target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        // An existing target must be a regular file. Equal device and inode numbers mean two hard
        // links to one file; rename would report success for those and leave both names in place.
        if (!S_ISREG(existing.st_mode) ||
            (existing.st_dev == opened.st_dev && existing.st_ino == opened.st_ino)) {
            error = EINVAL;
        }
    } else if (errno != ENOENT) {
        // A missing target is fine, so ENOENT is not an error; other failures of the lookup are.
        error = errno;
    }
    // The contents are flushed before the rename, so that after a crash the target name does not
    // refer to data that had not reached the disk.
    if (error == 0 && durable && zb_fsync(source_fd) != 0) {
        error = errno;
    }
    struct stat again;
    if (error == 0) {
        // The name is looked up again because it may have come to mean another file since it was
        // opened.
        if (::fstatat(directory, source.name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) {
            error = errno;
        } else if (!S_ISREG(again.st_mode) || again.st_dev != opened.st_dev ||
                   again.st_ino != opened.st_ino) {
            error = EINVAL;
        }
    }
    if (error == 0 && ::renameat(directory, source.name.c_str(), directory, target.name.c_str()) != 0) {
        error = errno;
    }
    ::close(source_fd);
    return error;
}

}  // namespace

bool zb_replace(const zb_call &call) {
    const char *source_bytes = nullptr;
    const char *target_bytes = nullptr;
    uint64_t source_length = 0;
    uint64_t target_length = 0;
    if (!zb_text(&call.arguments[0], kMaxPathBytes, &source_bytes, &source_length) ||
        !zb_text(&call.arguments[1], kMaxPathBytes, &target_bytes, &target_length) ||
        (call.count == 3 && call.arguments[2].kind != OV_VALUE_LOGICAL)) {
        return fail(call, "ZBY1000",
                    "BINREPLACE requires valid UTF-8 source/target paths and a LOGICAL durable option.");
    }
    const bool durable = call.count == 3 && zb_truth(&call.arguments[2]);
    const split_path source = split(source_bytes, source_length);
    const split_path target = split(target_bytes, target_length);
    // Equal names are refused before the file system is touched; hard links to one file are found
    // later, by inode.
    if (!plain_name(source.name) || !plain_name(target.name) || source.directory != target.directory ||
        source.name == target.name) {
        return fail(call, "ZBY1000", "BINREPLACE requires different names in the same parent directory.");
    }
    // Both names are resolved against this one descriptor, so renaming the parent meanwhile does
    // not send the steps to different directories.
    const int directory = ::open(source.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return fail(call, "ZBY1006", "Atomic binary replacement failed before completion.", errno);
    }
    const int error = replace_within(directory, source, target, durable);
    if (error != 0) {
        ::close(directory);
        return fail(call, "ZBY1006", "Atomic binary replacement failed before completion.", error);
    }
    // The rename is a change to the directory, so flushing the file alone would not make it last.
    const int synced = durable ? zb_fsync(directory) : 0;
    // errno is taken before close can change it, and it is used only if the flush failed.
    const int sync_error = errno;
    ::close(directory);
    // ZBY1007 tells the program that the target has already been replaced, unlike ZBY1006.
    // Repeating the call would look for a source name that has been moved.
    if (synced != 0) {
        return fail(call, "ZBY1007",
                    "Binary replacement completed, but directory durability could not be confirmed.",
                    sync_error);
    }
    *call.out = ov_value_logical(1);
    return true;
}

}  // namespace zarno_binary
