// Private helpers of the archive reader, builder and writer: little-endian
// fields, the status-to-code table, the key and path rules and the id hashes.
// The layout itself is described once, in archive.h.
#ifndef ZARNO_HOST_ARCHIVE_INTERNAL_H
#define ZARNO_HOST_ARCHIVE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "host/archive.h"

inline uint32_t ov_archive_load_u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline uint64_t ov_archive_load_u64(const uint8_t *p) {
    return (uint64_t)ov_archive_load_u32(p) | (uint64_t)ov_archive_load_u32(p + 4) << 32;
}

inline uint16_t ov_archive_load_u16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

inline void ov_archive_store_u16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

inline void ov_archive_store_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

inline void ov_archive_store_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

// ov_archive_error_set with the code that belongs to `status`.
void ov_archive_fail(ov_archive_error *error, uint32_t status, uint64_t offset, const char *format,
                     ...) __attribute__((format(printf, 4, 5)));

// Metadata key rule: 1 to 255 bytes of ASCII letters, digits, "-", "." and "_".
bool ov_archive_valid_key(const uint8_t *key, uint64_t length);

// The relative path rule over `length` bytes; a NUL anywhere breaks it (a byte
// below 32), so a path can never hide bytes behind a terminator.
bool ov_archive_valid_path(const uint8_t *path, uint64_t length);

// Three-way byte comparison of two stored texts (shorter prefix sorts first).
int ov_archive_compare_bytes(const uint8_t *a, uint64_t a_length, const uint8_t *b,
                             uint64_t b_length);

// The archive id over the counted fields and the contiguous regions
// (metadata, table, data: `regions` holds their sizes' sum), and the signing
// id derived from it.
void ov_archive_compute_archive_id(uint32_t kind, uint32_t entry_count, uint64_t metadata_size,
                                   uint64_t table_size, uint64_t data_size, const uint8_t *regions,
                                   uint8_t id_out[32]);
void ov_archive_compute_signing_id(uint32_t kind, const uint8_t archive_id[32], uint8_t out[32]);

// The magic of kind 1 or 2.
const char *ov_archive_kind_magic(uint32_t kind);

#endif  // ZARNO_HOST_ARCHIVE_INTERNAL_H
