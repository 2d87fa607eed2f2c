// The private state files, folders and lock files of the launcher, and the one way a state file
// is written.
//
// Layout below the user's Applications folder (everything created under the umask 077):
//   Quorvelan.app                      the installed application
//   .quorvelan-install.lock            install lock (0600)
//   .quorvelan-managed/                managed folder (0700)
//     installation.json                installation record (0600)
//     transaction.json                 transaction record, from the start of a transaction to its end
//     shortcut.json                    shortcut record
//     running.lock                     running lock (0600)
//     stage-<UUID>.app                 staged copy of a transaction (later, the replaced release)
//     .record-<UUID>                   a state file being written
//     archives/                        (0700)
//       <record id>.app                one archived release per record
//       .stage-<UUID>.app              an archive being made
// A state file is UTF-8 JSON with sorted keys and no white space, at most 4 MiB. An unsafe state
// file (not a regular file with one link, owned by the user, mode 0600) is never read, replaced
// or removed.
#pragma once

#include <optional>
#include <string>

#include "failure.h"
#include "json.h"

namespace quorvelan {

enum class LockKind { ExclusiveWaiting, SharedWaiting, ExclusiveNow };

// True when the file is absent or safe; *exists tells which.
[[nodiscard]] bool SafeStateFile(const std::string &path, bool *exists, Failure &failure);

// The JSON object stored in a file.
std::optional<JsonValue> ReadObject(const std::string &path, Failure &failure);

// Stores the object durably as folder/name (folder ends without a slash).
[[nodiscard]] bool SaveObject(const std::string &folder, const std::string &name, const JsonValue &object,
                              Failure &failure);

[[nodiscard]] bool SyncDirectory(const std::string &folder, Failure &failure);

// True when path is a folder the user alone controls: owned by the effective user, no group or
// other write bit (no group or other bit at all when private_ is set). With create, a missing
// folder is first made with mode 0700 and its parent flushed.
[[nodiscard]] bool OwnedDirectory(const std::string &path, bool create, bool private_, Failure &failure);

// An open descriptor holding a lock of the kind on the lock file at path, or -1.
int Lock(const std::string &path, LockKind kind, Failure &failure);

// Releases and closes a descriptor from Lock; -1 is ignored.
void Unlock(int fd);

// The parent folder of a path ("/a/b" -> "/a").
std::string ParentOf(const std::string &path);

}  // namespace quorvelan
