// The description of one archive entry as bundles and packages hand it out.
// It lends everything: the path and digest stay owned by the opened bundle or
// package and are valid until that is closed.
#ifndef ZARNO_HOST_BUNDLE_ENTRY_H
#define ZARNO_HOST_BUNDLE_ENTRY_H

#include <stdint.h>

// What an entry holds; the container checks the range, the layers above give
// the meaning.
enum ov_bundle_entry_kind : uint32_t {
    OV_BUNDLE_ENTRY_MODULE = 1,    // bytecode module (.zbc)
    OV_BUNDLE_ENTRY_RESOURCE = 2,  // resource file
    OV_BUNDLE_ENTRY_NATIVE = 3,    // native file for one system and architecture
    OV_BUNDLE_ENTRY_OTHER = 4,     // accepted, given no meaning
};

// No size word: filled by the layer that owns the entry, never read from a caller.
struct ov_bundle_entry_info {
    const char *path;       // borrowed
    uint32_t kind;          // ov_bundle_entry_kind
    uint32_t attributes;    // the stored attribute word, unchanged
    uint64_t size;          // bytes
    const uint8_t *sha256;  // borrowed, 32 bytes
};

#endif  // ZARNO_HOST_BUNDLE_ENTRY_H
