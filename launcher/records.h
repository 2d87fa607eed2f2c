// Bundle records: what identifies a release. A record is a JSON object with exactly six members:
//
//   member              content
//   "id"                SHA-256 (hex) of the 130 ASCII bytes manifest_sha256 "\n" launcher_sha256 "\n"
//   "manifest_sha256"   inventory digest of Contents/Resources/payload.json
//   "launcher_sha256"   inventory digest of Contents/MacOS/Quorvelan
//   "files"             the complete inventory, modes included
//   "build_version"     CFBundleVersion of Contents/Info.plist
//   "packaging_version" "packaging_version" of the manifest
//
// Two bundles are the same release exactly when their records are equal (JsonEqual): one mode
// bit apart is another release, although the id stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "failure.h"
#include "json.h"

namespace quorvelan {

std::optional<JsonValue> BundleRecord(const std::string &app, Failure &failure);

// As BundleRecord, against the given client digest instead of the compiled-in one (for the
// packaging tool, whose own section is never filled).
std::optional<JsonValue> BundleRecordFor(const std::string &app, const std::string &client_digest,
                                         Failure &failure);

[[nodiscard]] bool VerifyRecord(const std::string &app, const JsonValue &record, Failure &failure);

// True when the record is OwnRecord or one of OwnManifest's accepted predecessors.
bool KnownRecord(const JsonValue &record);

// The record's build version as a signed 64-bit integer (records carry at most 16 digits), or
// -1 when it has none.
int64_t BuildNumber(const JsonValue &record);

// The id of a record made of the two digests.
std::string RecordId(const std::string &manifest_sha256, const std::string &launcher_sha256);

}  // namespace quorvelan
