// The inventory of an application bundle: every regular file below it with its size, digest and
// mode, taken within fixed bounds so that a hostile package cannot make the launcher walk, hash
// or remember without end.
//
//   bound                          value     why
//   walked entries                 8192      files and folders together, checked as they are met
//   regular files                  4096
//   one file                       256 MiB   HashFile streams, so this bounds time, not memory
//   all files together             1 GiB
//   relative path                  4096      UTF-16 units, as SafeRelative counts them
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "failure.h"
#include "json.h"

namespace quorvelan {

inline constexpr size_t kMaxWalkedEntries = 8192;
inline constexpr size_t kMaxFiles = 4096;
inline constexpr uint64_t kMaxPackageBytes = 1073741824;

// Paths a package may hold without listing them in its manifest.
inline constexpr const char *kManifestPath = "Contents/Resources/payload.json";
inline constexpr const char *kLauncherPath = "Contents/MacOS/Quorvelan";
inline constexpr const char *kSealPath = "Contents/_CodeSignature/CodeResources";
inline constexpr const char *kClientPath = "Contents/Resources/QuorvelanClient.zapp";
inline constexpr const char *kVmPath = "Contents/Resources/MacVM/zarnovm";
inline constexpr const char *kInfoPlistPath = "Contents/Info.plist";

// True for a string of 1 to 16 decimal digits without a leading zero.
bool DecimalBuild(const JsonValue &value);

// True for a safe bundle-relative path: 1 to 4096 UTF-16 units of valid UTF-8, not absolute, no
// backslash or colon, no control or format character, no empty, "." or ".." component, below
// "Contents/".
bool SafeRelative(const JsonValue &value);
bool SafeRelativeText(std::string_view text);

// The inventory of the bundle at app: an object from relative path to {"bytes","mode","sha256"}.
std::optional<JsonValue> Inventory(const std::string &app, Failure &failure);

}  // namespace quorvelan
