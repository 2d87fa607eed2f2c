/*
 * Replaces the installed application in steps that a later run can finish. StartTransaction
 * archives the current release, stages a proven copy of the new one and saves a transaction
 * record; CompleteTransaction then moves the staged copy into place, writes the installation
 * record and deletes the transaction record. Recover finds a leftover transaction record and calls
 * CompleteTransaction again. Both callers hold the running lock around CompleteTransaction, which
 * takes no lock itself.
 */
#include "transaction.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "inventory.h"
#include "own.h"
#include "platform.h"
#include "records.h"
#include "seal.h"
#include "state_files.h"
#include "tree.h"

namespace quorvelan {

namespace {

constexpr const char *kUnsafeTree = "An installed application entry has unsafe ownership, links or permissions.";
constexpr const char *kStagedChanged = "A staged bundle changed before commit.";
constexpr const char *kStagedUnsafe = "A staged file is unsafe.";
constexpr const char *kStagedNotCommitted = "A staged application file could not be committed.";
constexpr const char *kNotRetained = "The previous application could not be retained safely.";
constexpr const char *kArchiveUninspectable = "The retained application could not be inspected.";
constexpr const char *kUnrecognized = "An interrupted installation has an unrecognized transaction record.";
constexpr const char *kDirection = "The transaction direction is incompatible with this admitted package.";
constexpr const char *kActiveUninspectable = "The active application could not be inspected.";
constexpr const char *kNoExchange = "This volume could not atomically exchange the verified applications.";
constexpr const char *kAppeared = "An unrelated application appeared during installation.";
constexpr const char *kNotActivated = "The new application could not be activated without replacing another file.";
constexpr const char *kNotRetired = "The completed transaction receipt could not be retired.";

constexpr const char *kTransactionSchema = "quorvelan.linux.transaction.v1";
constexpr const char *kInstallationSchema = "quorvelan.linux.installation.v1";

// The name comes from a stored record and is joined into a path, so it may hold only hexadecimal
// digits and hyphens between its fixed ends. It has 46 characters: "stage-" at 0 to 5, the UUID at
// 6 to 41 and ".app" at 42 to 45. No slash can pass, so the path stays directly inside the managed
// folder.
bool StageName(const std::string &name) {
    if (name.size() != 6 + 36 + 4 || name.compare(0, 6, "stage-") != 0 || name.compare(42, 4, ".app") != 0)
        return false;
    for (size_t i = 6; i < 42; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    }
    return true;
}

// The three checks a bundle passes before the launcher relies on it being a given release.
bool Proven(const std::string &app, const JsonValue &record, Failure &failure) {
    return OwnedAppTree(app, failure) && VerifyRecord(app, record, failure) && VerifySignature(app, failure);
}

// False means that the state is unknown, for example because a parent folder cannot be searched.
// Callers must not treat that as absent.
bool Present(const std::string &path, bool *present) {
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) {
        *present = true;
        return true;
    }
    *present = false;
    return errno == ENOENT;
}

}  // namespace

bool OwnedAppTree(const std::string &app, Failure &failure) {
    if (!OwnedDirectory(app, false, false, failure)) return false;
    uid_t user = geteuid();
    WalkOutcome outcome = WalkTree(app, kMaxWalkedEntries, [&](const WalkEntry &entry) {
        const struct stat &info = entry.info;
        // Links of both kinds are refused: a symbolic link can lead out of the tree, and a second
        // hard link would let the file be changed under another name. Folders are exempt from the
        // link count, which can exceed one for them.
        return entry.stat_error == 0 && !S_ISLNK(info.st_mode) && info.st_uid == user && (info.st_mode & 022) == 0 &&
               (S_ISDIR(info.st_mode) || (S_ISREG(info.st_mode) && info.st_nlink == 1));
    });
    if (outcome != WalkOutcome::Done) {
        Fail(kUnsafeTree, failure);
        return false;
    }
    return true;
}

std::string ArchivePath(const std::string &managed, const JsonValue &record) {
    const std::string *id = record.FindString("id");
    if (!id || !IsDigestText(*id)) return std::string();
    return managed + "/archives/" + *id + ".app";
}

bool StageCopy(const std::string &source, const std::string &destination, const JsonValue &record,
               Failure &failure) {
    if (!CopyTree(source, destination)) {
        Fail(std::string("The application could not be copied: ") + std::strerror(errno) + ".", failure);
        return false;
    }
    // The copy is checked, not the source, so a source that changed during copying is caught as
    // well.
    if (!Proven(destination, record, failure)) return false;
    std::vector<std::string> folders{destination};
    const char *problem = nullptr;
    WalkOutcome outcome = WalkTree(destination, kMaxWalkedEntries, [&](const WalkEntry &entry) {
        if (entry.stat_error != 0 || S_ISLNK(entry.info.st_mode)) {
            problem = kStagedChanged;
            return false;
        }
        if (S_ISDIR(entry.info.st_mode)) {
            folders.push_back(destination + "/" + entry.relative);
            return true;
        }
        if (!S_ISREG(entry.info.st_mode) || entry.info.st_nlink != 1) {
            problem = kStagedUnsafe;
            return false;
        }
        // A read-only descriptor is enough for flushing. O_NOFOLLOW and O_NONBLOCK keep the open
        // from following a link or waiting on a FIFO if the entry was replaced after the walk
        // examined it.
        int fd = openat(entry.dir, entry.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        bool flushed = fd >= 0 && FlushDescriptor(fd);
        if (fd >= 0) close(fd);
        if (!flushed) {
            problem = kStagedNotCommitted;
            return false;
        }
        return true;
    });
    if (outcome != WalkOutcome::Done) {
        // problem is still null when the walk failed for a reason of its own and not because the
        // callback stopped it.
        Fail(problem ? problem : kStagedChanged, failure);
        return false;
    }
    // The files are flushed already; now the folders make their names durable. The reverse order
    // puts destination, the first element, last.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        if (!SyncDirectory(*it, failure)) return false;
    return true;
}

bool StartTransaction(const std::string &apps, const std::string &managed, const std::string &source,
                      const JsonValue &to, const JsonValue *from, const std::string &operation, Failure &failure) {
    // ExclusiveNow fails at once while another process holds this lock, so the application is not
    // exchanged under a running client.
    int lock = Lock(managed + "/running.lock", LockKind::ExclusiveNow, failure);
    if (lock < 0) return false;
    // Each return below goes through this helper, so the lock is released on every path, and only
    // after CompleteTransaction has finished.
    auto done = [&](bool result) {
        Unlock(lock);
        return result;
    };
    // The installed release is archived before anything replaces it. An install has no earlier
    // release and skips this.
    if (from) {
        std::string archives = managed + "/archives";
        if (!OwnedDirectory(archives, true, true, failure)) return done(false);
        std::string archive = ArchivePath(managed, *from);
        bool present;
        if (archive.empty() || !Present(archive, &present)) {
            Fail(kArchiveUninspectable, failure);
            return done(false);
        }
        if (present) {
            // An archive left by an earlier run is used again, but only after it passes the full
            // checks.
            if (!Proven(archive, *from, failure)) return done(false);
        } else {
            std::string temporary = archives + "/.stage-" + NewUuid() + ".app";
            if (!StageCopy(apps + "/Quorvelan.app", temporary, *from, failure)) return done(false);
            // StageCopy has proven and flushed the copy under its temporary name, so the final
            // archive name never stands for a partial copy.
            if (!RenameNoReplace(temporary, archive)) {
                Fail(kNotRetained, failure);
                return done(false);
            }
            if (!SyncDirectory(archives, failure)) return done(false);
        }
    }
    std::string stage = "stage-" + NewUuid() + ".app";
    if (!StageCopy(source, managed + "/" + stage, to, failure)) return done(false);
    JsonValue record = JsonValue::Object();
    record.members["schema"] = JsonValue::String(kTransactionSchema);
    record.members["operation"] = JsonValue::String(operation);
    record.members["stage"] = JsonValue::String(stage);
    record.members["from"] = from ? *from : JsonValue::Null();
    record.members["to"] = to;
    // The flush of the managed folder at the end of SaveObject also covers the new stage's entry,
    // so the record and the copy it names become durable together.
    if (!SaveObject(managed, "transaction.json", record, failure)) return done(false);
    return done(CompleteTransaction(apps, managed, record, failure));
}

bool CompleteTransaction(const std::string &apps, const std::string &managed, const JsonValue &record,
                         Failure &failure) {
    const std::string *schema = record.FindString("schema");
    const std::string *stage = record.FindString("stage");
    const std::string *operation = record.FindString("operation");
    const JsonValue *to = record.Find("to");
    const JsonValue *from = record.Find("from");
    bool install = operation && *operation == "install";
    bool upgrade = operation && *operation == "upgrade";
    bool rollback = operation && *operation == "rollback";
    // The record may come from disk, so its shape is checked before use. "from" must be null for
    // an install and a known record for the other two operations; a missing "from" is refused, as
    // is one of any other kind.
    if (!schema || *schema != kTransactionSchema || !stage || !StageName(*stage) ||
        !(install || upgrade || rollback) || !to || !KnownRecord(*to) || !from ||
        (from->IsObject() && !KnownRecord(*from)) || (from->IsObject() == install) ||
        (!from->IsObject() && !from->IsNull())) {
        Fail(kUnrecognized, failure);
        return false;
    }
    bool direction = true;
    // One side of the record must equal OwnRecord in each operation, so a different package cannot
    // finish this transaction. Build numbers must differ in the right direction: 11 to 12 is an
    // upgrade, 12 to 11 a rollback, and 12 to 12 is neither.
    if (install || upgrade) direction = JsonEqual(*to, OwnRecord);
    if (upgrade) direction = direction && BuildNumber(*to) > BuildNumber(*from);
    if (rollback) direction = JsonEqual(*from, OwnRecord) && BuildNumber(*to) < BuildNumber(*from);
    if (!direction) {
        Fail(kDirection, failure);
        return false;
    }
    std::string target = apps + "/Quorvelan.app";
    std::string staged = managed + "/" + *stage;
    bool present;
    if (!Present(target, &present)) {
        Fail(kActiveUninspectable, failure);
        return false;
    }
    Failure ignored;
    // True when an earlier run already made the exchange. The staged name then holds the old
    // release or nothing, so the whole activation step is skipped; a second exchange would bring
    // the old release back.
    bool activated = present && VerifyRecord(target, *to, ignored);
    if (!activated) {
        // Proven again although StageCopy did so, because a recovery may run long after the copy
        // was made.
        if (!Proven(staged, *to, failure)) return false;
        if (install) {
            if (present) {
                Fail(kAppeared, failure);
                return false;
            }
            if (!RenameNoReplace(staged, target)) {
                Fail(kNotActivated, failure);
                return false;
            }
        } else {
            if (!present) {
                FailWithoutMessage(failure);
                return false;
            }
            // Only the release named in "from" may be exchanged away. An application that was
            // altered or replaced in the meantime stops the transaction and stays in place.
            if (!Proven(target, *from, failure)) return false;
            if (!RenameExchange(staged, target)) {
                Fail(kNoExchange, failure);
                return false;
            }
        }
        // The rename changed an entry in both folders, so both are flushed before a record says
        // that the new release is installed.
        if (!SyncDirectory(apps, failure) || !SyncDirectory(managed, failure)) return false;
    }
    // Reached with or without activation in this run. The test for an earlier activation used
    // VerifyRecord alone; this adds the tree and signature checks.
    if (!Proven(target, *to, failure)) return false;
    JsonValue previous = JsonValue::Null();
    // The old release is recorded as previous only if its archive still verifies, so the record
    // does not offer a rollback that has no copy to use.
    if (upgrade && VerifyRecord(ArchivePath(managed, *from), *from, ignored)) previous = *from;
    JsonValue installation = JsonValue::Object();
    installation.members["schema"] = JsonValue::String(kInstallationSchema);
    installation.members["current"] = *to;
    installation.members["previous"] = previous;
    installation.members["rollback_consumed"] = JsonValue::Bool(rollback);
    if (!SaveObject(managed, "installation.json", installation, failure)) return false;
    // The transaction record goes only after the installation record is saved. A crash between the
    // two leaves it in place, and Recover repeats the steps.
    if (!RemoveFile(managed + "/transaction.json") || !SyncDirectory(managed, ignored)) {
        Fail(kNotRetired, failure);
        return false;
    }
    if (!install) {
        bool leftover;
        // After the exchange the staged name holds the replaced release. It is deleted only if it
        // verifies as "from"; a failed removal is ignored because the transaction is already
        // complete.
        if (Present(staged, &leftover) && leftover && VerifyRecord(staged, *from, ignored)) (void)RemoveTree(staged);
    }
    return true;
}

bool Recover(const std::string &apps, const std::string &managed, std::string *operation, Failure &failure) {
    operation->clear();
    std::string path = managed + "/transaction.json";
    bool exists;
    if (!SafeStateFile(path, &exists, failure)) return false;
    if (!exists) return true;
    std::optional<JsonValue> record = ReadObject(path, failure);
    if (!record) return false;
    int lock = Lock(managed + "/running.lock", LockKind::ExclusiveNow, failure);
    if (lock < 0) return false;
    bool ok = CompleteTransaction(apps, managed, *record, failure);
    if (ok) {
        const std::string *name = record->FindString("operation");
        *operation = name ? *name : std::string();
    }
    Unlock(lock);
    return ok;
}

}  // namespace quorvelan
