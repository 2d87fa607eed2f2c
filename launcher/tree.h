// Walking, copying and removing bundle trees through directory descriptors. Every entry is
// looked at with fstatat relative to the folder already open, and every folder is opened with
// O_NOFOLLOW relative to its parent, so no symbolic link is followed and no path is resolved
// twice: a link swapped in between two looks is seen, not obeyed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "failure.h"

namespace quorvelan {

struct WalkEntry {
    int dir;                      // the open parent folder (borrowed)
    const char *name;             // the entry's name within it
    const std::string &relative;  // path below the root, "a/b/c"
    int stat_error;               // errno of fstatat, 0 when info is valid
    const struct stat &info;      // fstatat without following a link
};

enum class WalkOutcome { Done, Stopped, TooMany, Unreadable };

// Visits every entry below root in depth-first order, names sorted within a folder, a folder
// before its content. The visitor returns false to stop the walk. A walk that would visit more
// than max_entries entries ends with TooMany before visiting the next one; a folder that cannot
// be opened or read ends it with Unreadable.
WalkOutcome WalkTree(const std::string &root, size_t max_entries,
                     const std::function<bool(const WalkEntry &)> &visit);

// Copies the tree at source to destination, which must not exist: folders and regular files
// only, with their exact mode bits. False when anything else is met or any step fails; what was
// copied so far stays.
[[nodiscard]] bool CopyTree(const std::string &source, const std::string &destination);

// Removes the tree at path without following links. False when anything remains.
[[nodiscard]] bool RemoveTree(const std::string &path);

}  // namespace quorvelan
