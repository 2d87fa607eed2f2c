/*
 * Chooses what to do with the installed application by comparing the installation record, the
 * bundle on disk and OwnRecord. InstallOrUpgrade settles the record first, then the bundle, and
 * only then starts a transaction, writes a record or refuses. A rollback request goes on to
 * RollbackDecision after the same checks, so both can rely on g matching the record's current
 * entry whenever a record exists.
 */
#include "decision.h"

#include <cerrno>
#include <sys/stat.h>

#include "own.h"
#include "records.h"
#include "seal.h"
#include "state_files.h"
#include "transaction.h"

namespace quorvelan {

namespace {

constexpr const char *kInvalidRecord = "The managed installation record is invalid.";
constexpr const char *kUncheckable = "The existing application could not be checked.";
constexpr const char *kDiffers = "The installed app differs from its managed record; it was not overwritten.";
constexpr const char *kNoRollback = "No verified rollback target is available for this package.";
constexpr const char *kNotAdmitted =
    "This package does not admit the installed app as an earlier release. A changed, unrelated or newer app was "
    "retained.";
constexpr const char *kInstallationSchema = "quorvelan.linux.installation.v1";

// Tells a rollback that has already been carried out from one that can still run. rec is null when
// there is no record; both lookups then give null and the request ends in kNoRollback.
bool RollbackDecision(const std::string &apps, const std::string &managed, const JsonValue *rec, const JsonValue &g,
                      bool *already_completed, Failure &failure) {
    const JsonValue *consumed = rec ? rec->Find("rollback_consumed") : nullptr;
    const JsonValue *previous = rec ? rec->Find("previous") : nullptr;
    // A repeated request succeeds without another transaction. The flag is needed beside the null
    // previous, because a record written by adoption has a null previous too, but with
    // rollback_consumed false.
    if (consumed && consumed->kind == JsonKind::Bool && consumed->boolean && previous && previous->IsNull() &&
        KnownRecord(g)) {
        *already_completed = true;
        return true;
    }
    if (JsonEqual(g, OwnRecord) && previous && previous->IsObject() && KnownRecord(*previous) &&
        BuildNumber(*previous) < BuildNumber(g)) {
        std::string archive = ArchivePath(managed, *previous);
        if (archive.empty()) {
            Fail(kNoRollback, failure);
            return false;
        }
        return StartTransaction(apps, managed, archive, *previous, &OwnRecord, "rollback", failure);
    }
    Fail(kNoRollback, failure);
    return false;
}

}  // namespace

bool InstallOrUpgrade(const std::string &apps, const std::string &managed, bool rollback, bool *already_completed,
                      Failure &failure) {
    *already_completed = false;
    std::string record_path = managed + "/installation.json";
    bool exists;
    if (!SafeStateFile(record_path, &exists, failure)) {
        // If lstat fails for a reason other than a missing file, failure stays as the
        // SafeStateFile call left it; otherwise kInvalidRecord replaces it.
        struct stat info;
        if (lstat(record_path.c_str(), &info) != 0 && errno != ENOENT) return false;
        Fail(kInvalidRecord, failure);
        return false;
    }
    std::optional<JsonValue> rec;
    if (exists) {
        rec = ReadObject(record_path, failure);
        // When ReadObject gives nothing, schema stays null, so an unreadable record and a foreign
        // schema end in the same message.
        const std::string *schema = rec ? rec->FindString("schema") : nullptr;
        if (!schema || *schema != kInstallationSchema) {
            Fail(kInvalidRecord, failure);
            return false;
        }
    }
    std::string installed = apps + "/Quorvelan.app";
    struct stat info;
    // lstat does not follow a link, so even a dangling symbolic link here counts as present and
    // cannot lead to a fresh install.
    if (lstat(installed.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            Fail(kUncheckable, failure);
            return false;
        }
        if (rec) {
            Fail(kDiffers, failure);
            return false;
        }
        if (rollback) {
            Fail(kNoRollback, failure);
            return false;
        }
        return StartTransaction(apps, managed, OwnApp, OwnRecord, nullptr, "install", failure);
    }
    std::optional<JsonValue> g = BundleRecord(installed, failure);
    // Evaluation stops at the first failing check, and from here on g holds a value.
    if (!g || !OwnedAppTree(installed, failure) || !VerifySignature(installed, failure)) return false;
    if (rec) {
        const JsonValue *current = rec->Find("current");
        if (!current || !JsonEqual(*g, *current)) {
            Fail(kDiffers, failure);
            return false;
        }
    }
    if (rollback) return RollbackDecision(apps, managed, rec ? &*rec : nullptr, *g, already_completed, failure);
    if (JsonEqual(*g, OwnRecord)) {
        // The bundle already is this release, so without a record only the record is written. Its
        // null previous leaves a later rollback request no target.
        if (rec) return true;
        JsonValue installation = JsonValue::Object();
        installation.members["schema"] = JsonValue::String(kInstallationSchema);
        installation.members["current"] = *g;
        installation.members["previous"] = JsonValue::Null();
        installation.members["rollback_consumed"] = JsonValue::Bool(false);
        return SaveObject(managed, "installation.json", installation, failure);
    }
    // The build must be strictly lower: if this package has build 12, an installed 11 is upgraded,
    // while 13, or a 12 with a different record, falls through to the refusal.
    if (KnownRecord(*g) && BuildNumber(*g) < BuildNumber(OwnRecord))
        return StartTransaction(apps, managed, OwnApp, OwnRecord, &*g, "upgrade", failure);
    Fail(kNotAdmitted, failure);
    return false;
}

}  // namespace quorvelan
