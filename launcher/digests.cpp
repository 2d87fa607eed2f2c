#include "digests.h"

#include <cstring>

#include "files.h"

// External linkage and a read through a laundered pointer keep the compiler from folding the
// marker into the code: the bytes must be read from the section objcopy rewrites.
extern "C" {
__attribute__((section(".quorvelan_digests"), used, aligned(16)))
char zarno_quorvelan_digests[256] = "QUORVELAN-UNFILLED";
}

namespace quorvelan {

namespace {

std::string DigestAt(size_t offset) {
    const char *section = zarno_quorvelan_digests;
    asm volatile("" : "+r"(section));
    char copy[kDigestSectionSize];
    std::memcpy(copy, section, sizeof copy);
    if (std::memcmp(copy, kDigestMagic, 16) != 0) return std::string();
    std::string digest(copy + offset, 64);
    return IsDigestText(digest) ? digest : std::string();
}

}  // namespace

std::string ExpectedManifestDigest() { return DigestAt(16); }
std::string ExpectedClientDigest() { return DigestAt(80); }

}  // namespace quorvelan
