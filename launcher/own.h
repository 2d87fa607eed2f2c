// The process-wide facts about the running package. Each is set once while main verifies the
// package it runs from, before any other step, and only read afterwards.
#pragma once

#include <string>

#include "json.h"

namespace quorvelan {

// The client application's bundle identifier: Info.plist's CFBundleIdentifier and the seal's
// identifier must name it.
inline constexpr const char *kClientIdentifier = "org.zarno.quorvelan.client";

extern std::string OwnApp;       // the running application bundle, links resolved
extern JsonValue OwnManifest;    // its Contents/Resources/payload.json
extern JsonValue OwnRecord;      // its bundle record
// The public key of the running package's seal (hex); every other bundle must carry a seal by
// the same key. Empty until the running package's own seal has been verified.
extern std::string OwnSealKey;

}  // namespace quorvelan
