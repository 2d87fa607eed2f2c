// CRC-32 of ISO-HDLC, as zlib and PNG compute it: reflected polynomial
// 0xEDB88320, initial value and final XOR 0xFFFFFFFF. The CRC of zero bytes is
// 0, and ov_crc32("123456789") is 0xCBF43926.
//
// It guards payloads against accidental damage only; identities and anything
// an attacker could forge use SHA-256 (runtime/sha256.h).
#ifndef ZARNO_RUNTIME_CRC32_H
#define ZARNO_RUNTIME_CRC32_H

#include <stddef.h>
#include <stdint.h>

// Continues a CRC over more bytes: start with crc 0, feed each piece with the
// value the previous call returned. Null data or zero length returns `crc`.
uint32_t ov_crc32_update(uint32_t crc, const void *data, size_t length);

// CRC of one buffer (ov_crc32_update(0, data, length)).
uint32_t ov_crc32(const void *data, size_t length);

#endif  // ZARNO_RUNTIME_CRC32_H
