// The two digests compiled into the launcher. They live in the ELF section ".quorvelan_digests"
// of fixed size, which tools/quorvelan-pack fills for each package with objcopy --update-section;
// the launcher as the build leaves it holds a marker instead, so it fails the integrity check.
//
//   offset  size  meaning
//   0       16    "QUORVELAN-DGST1\n"
//   16      64    expected manifest digest: SHA-256 of Contents/Resources/payload.json, hex
//   80      64    expected client digest: SHA-256 of Contents/Resources/QuorvelanClient.zapp, hex
//   144     112   zero bytes
#pragma once

#include <string>

namespace quorvelan {

inline constexpr const char *kDigestSection = ".quorvelan_digests";
inline constexpr size_t kDigestSectionSize = 256;
inline constexpr const char *kDigestMagic = "QUORVELAN-DGST1\n";

// The expected digests, or "" when the section was not filled (or holds anything but two
// lowercase hexadecimal digests after the magic).
std::string ExpectedManifestDigest();
std::string ExpectedClientDigest();

}  // namespace quorvelan
