// SHA-256 (FIPS 180-4) and lowercase hex text.
//
// The identities of archives, bundle entries, bytecode modules and compiled form
// resources are digests computed by this implementation; no library is used for
// them, so an identity never depends on which crypto library a build links. Where
// the processor has SHA instructions they compress the blocks; the portable code
// does elsewhere, and both give the same digests.
#ifndef ZARNO_RUNTIME_SHA256_H
#define ZARNO_RUNTIME_SHA256_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t OV_SHA256_DIGEST_SIZE = 32;
constexpr size_t OV_SHA256_BLOCK_SIZE = 64;
// Capacity that holds the hex text of one digest and its NUL.
constexpr size_t OV_SHA256_HEX_SIZE = 2 * OV_SHA256_DIGEST_SIZE + 1;

struct ov_sha256_context {
    uint32_t state[8];
    uint64_t bit_count;                    // total message length in bits
    uint8_t buffer[OV_SHA256_BLOCK_SIZE];  // the incomplete block
    uint64_t buffered;                     // bytes waiting in `buffer`, below 64
};

// The initial state, length 0, empty buffer (null ignored).
void ov_sha256_init(ov_sha256_context *context);
// Feeds bytes; a null context, null data or zero length does nothing.
void ov_sha256_update(ov_sha256_context *context, const void *data, size_t length);
// Writes the digest of everything fed so far (big-endian) to out[32]. The
// context is left as it was, so more data may follow and final may be asked
// again. A null context or output does nothing.
void ov_sha256_final(const ov_sha256_context *context, uint8_t out[OV_SHA256_DIGEST_SIZE]);
// Digest of one buffer; null data or zero length gives the empty message's digest.
void ov_sha256(const void *data, size_t length, uint8_t out[OV_SHA256_DIGEST_SIZE]);

// The same digest by the portable code alone, whatever the processor offers: the reference
// the processor's SHA instructions are held to.
void ov_sha256_portable(const void *data, size_t length, uint8_t out[OV_SHA256_DIGEST_SIZE]);
// True when the digests above are computed by the processor's SHA instructions (x86 SHA
// extensions, asked of the processor once).
bool ov_sha256_uses_processor(void);

// Writes two lowercase hex digits per byte and a NUL into out[capacity]. When
// the buffer is too small only the first (capacity - 1) / 2 bytes are written,
// never half a byte. A null buffer or zero capacity writes nothing; null bytes
// count as no bytes.
void ov_hex_encode(const void *bytes, size_t length, char *out, size_t capacity);

#endif  // ZARNO_RUNTIME_SHA256_H
