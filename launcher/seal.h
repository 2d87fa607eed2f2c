// The seal of a bundle, the launcher's code signature: Contents/_CodeSignature/CodeResources, a
// JSON object signed with Ed25519.
//
//   member        content
//   "identifier"  the client application's bundle identifier
//   "public_key"  the publisher's raw Ed25519 public key, 64 lowercase hexadecimal digits
//   "files"       every regular file of the bundle except the seal itself:
//                 path -> {"bytes": size, "sha256": digest}
//   "signature"   Ed25519 signature of the other three members serialised as JsonWrite does
//                 (sorted keys, no white space), 128 lowercase hexadecimal digits
//
// Modes are not sealed: they stay in the bundle records, so a package unpacked under another
// umask still verifies. A publisher's team is the first 10 Base32 characters (RFC 4648) of the
// SHA-256 of its public key.
#pragma once

#include <optional>
#include <string>

#include "failure.h"
#include "json.h"

namespace quorvelan {

// True when the bundle's seal is valid, covers exactly its files, names the client identifier,
// is made by the running package's publisher and, when the running package's manifest asks for
// "require_developer_id", by the team it names. The first bundle verified is the running
// package itself, whose key becomes the pinned publisher.
[[nodiscard]] bool VerifySignature(const std::string &app, Failure &failure);

// The team of a raw public key given as hex.
std::string SealTeam(const std::string &public_key_hex);

// The bytes the signature covers.
std::string SealMessage(const JsonValue &seal);

// The seal's file map from an inventory.
JsonValue SealFiles(const JsonValue &inventory);

}  // namespace quorvelan
