/*
 * Checks the running bundle, found through OwnApp, against its own manifest. The manifest's bytes
 * must match an expected digest before they are parsed, and the result is moved into OwnManifest
 * for later steps. An inventory of the bundle is then compared with it both ways: each listed file
 * must match, and each file found must be listed or be one of three exempt paths.
 */
#include "package.h"

#include <set>

#include "digests.h"
#include "files.h"
#include "inventory.h"
#include "own.h"

namespace quorvelan {

namespace {

constexpr const char *kIntegrity = "The Quorvelan package manifest failed its compiled integrity check.";
constexpr const char *kIncompatible = "The Quorvelan package metadata is incompatible.";
constexpr const char *kComponent = "An Quorvelan component failed verification.";
constexpr const char *kMissing = "The approved client or official VM is missing.";
constexpr const char *kUnexpected = "The application contains an unexpected component.";

constexpr const char *kPackageSchema = "quorvelan.linux.package.v2";
constexpr size_t kMaxPredecessors = 4;

}  // namespace

bool VerifyRunningPackage(Failure &failure) {
    Failure ignored;
    // The reason for a failed read is dropped: an unreadable manifest gets the same message as an
    // altered one.
    std::optional<std::string> bytes = ReadBytes(OwnApp + "/" + kManifestPath, kMaxRecordBytes, ignored);
    std::string expected_manifest = ExpectedManifestDigest();
    if (!bytes || expected_manifest.empty() || HashData(*bytes) != expected_manifest) {
        Fail(kIntegrity, failure);
        return false;
    }
    JsonValue manifest;
    const JsonValue *files = nullptr;
    bool compatible = JsonParse(*bytes, manifest) && manifest.IsObject();
    if (compatible) {
        const std::string *schema = manifest.FindString("schema");
        const std::string *client = manifest.FindString("client_sha256");
        files = manifest.Find("files");
        const JsonValue *predecessors = manifest.Find("accepted_predecessors");
        const JsonValue *build = manifest.Find("build_version");
        compatible = schema && *schema == kPackageSchema && client && *client == ExpectedClientDigest() &&
                     files && files->IsArray() && predecessors && predecessors->IsArray() &&
                     predecessors->items.size() <= kMaxPredecessors && build && DecimalBuild(*build);
    }
    if (!compatible) {
        Fail(kIncompatible, failure);
        return false;
    }
    OwnManifest = std::move(manifest);
    // The earlier pointer was taken from the local that has just been moved from, so the array is
    // looked up again in OwnManifest.
    files = OwnManifest.Find("files");

    std::optional<JsonValue> inventory = Inventory(OwnApp, failure);
    if (!inventory) return false;
    std::set<std::string> listed;
    for (const JsonValue &item : files->items) {
        const JsonValue *path = item.Find("path");
        // insert reports a path seen before, so listing one file twice fails.
        if (!path || !SafeRelative(*path) || !listed.insert(path->text).second) {
            Fail(kComponent, failure);
            return false;
        }
        const JsonValue *entry = inventory->Find(path->text);
        const JsonValue *sha = item.Find("sha256");
        const JsonValue *size = item.Find("bytes");
        // The Find results on entry are used without a null check because Inventory gives each
        // entry bytes, mode and sha256.
        if (!entry || !sha || !sha->IsString() || !size || !size->IsNumber() ||
            !JsonEqual(*entry->Find("sha256"), *sha) || !JsonEqual(*entry->Find("bytes"), *size)) {
            Fail(kComponent, failure);
            return false;
        }
    }
    const JsonValue *client = inventory->Find(kClientPath);
    const JsonValue *vm = inventory->Find(kVmPath);
    // Any one execute bit will do: 0755 & 0111 is nonzero, 0644 & 0111 is 0.
    if (!client || *client->FindString("sha256") != ExpectedClientDigest() || !vm ||
        (vm->Find("mode")->magnitude & 0111) == 0) {
        Fail(kMissing, failure);
        return false;
    }
    // The loop above catches listed files that are missing or changed; this one catches files that
    // were not listed. The manifest is exempt since it cannot hold its own digest.
    for (const auto &[path, entry] : inventory->members) {
        (void)entry;
        if (listed.count(path) == 0 && path != kManifestPath && path != kLauncherPath && path != kSealPath) {
            Fail(kUnexpected, failure);
            return false;
        }
    }
    return true;
}

}  // namespace quorvelan
