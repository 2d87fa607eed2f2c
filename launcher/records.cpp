/*
 * Builds the record that identifies a bundle from what is on disk, and compares such records.
 * BundleRecordFor combines the inventory, the manifest and Info.plist into one JSON object;
 * VerifyRecord builds it afresh and demands equality with the retained one. KnownRecord reads
 * OwnRecord and OwnManifest, so its answer depends on those being set beforehand.
 */
#include "records.h"

#include "digests.h"
#include "files.h"
#include "inventory.h"
#include "own.h"
#include "plist.h"
#include "state_files.h"

namespace quorvelan {

namespace {

constexpr uint64_t kMaxPlistBytes = 1048576;
constexpr const char *kUnrelated = "The application has an unrelated identity.";
constexpr const char *kNoLauncher = "The application launcher or manifest is missing.";
constexpr const char *kBadRecord = "The retained application record is invalid.";
constexpr const char *kDiffers = "A retained or installed application differs from its admitted complete inventory.";

}  // namespace

std::string RecordId(const std::string &manifest_sha256, const std::string &launcher_sha256) {
    // Both newlines are part of the hashed text; dropping either would change every id.
    return HashData(manifest_sha256 + "\n" + launcher_sha256 + "\n");
}

std::optional<JsonValue> BundleRecord(const std::string &app, Failure &failure) {
    return BundleRecordFor(app, ExpectedClientDigest(), failure);
}

std::optional<JsonValue> BundleRecordFor(const std::string &app, const std::string &expected_client,
                                         Failure &failure) {
    std::optional<JsonValue> inventory = Inventory(app, failure);
    if (!inventory) return std::nullopt;
    std::optional<JsonValue> manifest = ReadObject(app + "/" + kManifestPath, failure);
    std::optional<std::string> plist_bytes = ReadBytes(app + "/" + kInfoPlistPath, kMaxPlistBytes, failure);
    if (!manifest || !plist_bytes) return std::nullopt;
    JsonValue plist;
    const std::string *identifier = nullptr;
    const std::string *executable = nullptr;
    const JsonValue *version = nullptr;
    if (PlistParse(*plist_bytes, plist) && plist.IsObject()) {
        identifier = plist.FindString("CFBundleIdentifier");
        executable = plist.FindString("CFBundleExecutable");
        version = plist.Find("CFBundleVersion");
    }
    const std::string *client = manifest->FindString("client_sha256");
    const std::string *packaging = manifest->FindString("packaging_version");
    // The null tests stand before the dereferences they protect, so their order matters. An empty
    // expected digest is refused outright, since a manifest with an empty client_sha256 would
    // otherwise equal it.
    if (!identifier || *identifier != kClientIdentifier || !executable || *executable != "Quorvelan" || !version ||
        !DecimalBuild(*version) || !client || expected_client.empty() || *client != expected_client || !packaging) {
        Fail(kUnrelated, failure);
        return std::nullopt;
    }
    // Both digests come from the inventory instead of a second read, so they agree with the
    // "files" member of the same record.
    const std::string *manifest_sha = nullptr;
    const std::string *launcher_sha = nullptr;
    if (const JsonValue *entry = inventory->Find(kManifestPath)) manifest_sha = entry->FindString("sha256");
    if (const JsonValue *entry = inventory->Find(kLauncherPath)) launcher_sha = entry->FindString("sha256");
    if (!manifest_sha || !IsDigestText(*manifest_sha) || !launcher_sha || !IsDigestText(*launcher_sha)) {
        Fail(kNoLauncher, failure);
        return std::nullopt;
    }
    JsonValue record = JsonValue::Object();
    record.members["id"] = JsonValue::String(RecordId(*manifest_sha, *launcher_sha));
    record.members["manifest_sha256"] = JsonValue::String(*manifest_sha);
    record.members["launcher_sha256"] = JsonValue::String(*launcher_sha);
    record.members["build_version"] = *version;
    record.members["packaging_version"] = JsonValue::String(*packaging);
    // Moved last because manifest_sha and launcher_sha point into the inventory.
    record.members["files"] = std::move(*inventory);
    return record;
}

bool VerifyRecord(const std::string &app, const JsonValue &record, Failure &failure) {
    const std::string *id = record.FindString("id");
    const JsonValue *files = record.Find("files");
    if (!id || !IsDigestText(*id) || !files || !files->IsObject()) {
        Fail(kBadRecord, failure);
        return false;
    }
    // The detailed reason is dropped: the caller gets kDiffers whether the bundle is unreadable,
    // unrelated or changed.
    Failure ignored;
    // BundleRecord uses the compiled-in client digest, so a bundle with another client fails here
    // even if its files still match the record.
    std::optional<JsonValue> now = BundleRecord(app, ignored);
    if (!now || !JsonEqual(*now, record)) {
        Fail(kDiffers, failure);
        return false;
    }
    return true;
}

// Compares whole records, not ids, so a bundle differing only in a file mode is not known.
// Anything but an object is refused first, whatever OwnRecord holds.
bool KnownRecord(const JsonValue &record) {
    if (!record.IsObject()) return false;
    if (JsonEqual(record, OwnRecord)) return true;
    if (const JsonValue *accepted = OwnManifest.Find("accepted_predecessors"); accepted && accepted->IsArray())
        for (const JsonValue &item : accepted->items)
            if (JsonEqual(record, item)) return true;
    return false;
}

int64_t BuildNumber(const JsonValue &record) {
    const JsonValue *version = record.Find("build_version");
    // std::stoll throws on text without a number or beyond 64 bits, so DecimalBuild has to pass
    // first.
    if (!version || !DecimalBuild(*version)) return -1;
    return std::stoll(version->text);
}

}  // namespace quorvelan
