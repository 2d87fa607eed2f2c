// Rules shared by the archive reader and builder: the key alphabet, the
// relative path rule, byte order of stored texts and the two identities.
// Character classes are plain ASCII on purpose: the process locale is taken
// from the environment, and a locale-dependent alphabet would let the same
// image open on one machine and fail on another.
#include <string.h>

#include "host/archive.h"
#include "host/archive_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/sha256.h"

// Decides which keys and paths an archive may hold, how stored texts are ordered, and how the two
// ids are hashed. The key and path checks take counted bytes and need no terminator;
// ov_archive_valid_relative_path measures a C string first and hands it on. The compare function
// defines the order the reader demands of keys and paths. The ids form a chain: the archive id
// covers the contents, and the signing id is hashed from the archive id. No state is kept between
// calls.
bool ov_archive_valid_key(const uint8_t *key, uint64_t length) {
    if (length == 0 || length > OV_ARCHIVE_MAX_KEY_SIZE)
        return false;
    for (uint64_t i = 0; i < length; ++i) {
        uint8_t c = key[i];
        if (!ov_ascii_is_alnum(c) && c != '-' && c != '.' && c != '_')
            return false;
    }
    return true;
}

bool ov_archive_valid_path(const uint8_t *path, uint64_t length) {
    if (length == 0 || length > OV_ARCHIVE_MAX_PATH_SIZE || path[0] == '/')
        return false;
    uint64_t segment_start = 0;
    // The loop runs one step past the last byte so that the final segment is closed like one
    // ending in '/'. For "a/b" segments end at i = 1 and i = 3; "a/" ends with an empty segment
    // and is refused.
    for (uint64_t i = 0; i <= length; ++i) {
        if (i < length) {
            uint8_t c = path[i];
            if (c < 32 || c == 127 || c == '\\')
                return false;
            if (c != '/')
                continue;
        }
        // A segment ends here: reject "", "." and "..".
        uint64_t n = i - segment_start;
        const uint8_t *s = path + segment_start;
        if (n == 0)
            return false;
        if (n == 1 && s[0] == '.')
            return false;
        if (n == 2 && s[0] == '.' && s[1] == '.')
            return false;
        segment_start = i + 1;
    }
    return true;
}

bool ov_archive_valid_relative_path(const char *text) {
    if (text == nullptr)
        return false;
    // Counting stops one byte past the limit, which is enough for the length check to refuse an
    // overlong text without scanning all of it.
    size_t length = strnlen(text, OV_ARCHIVE_MAX_PATH_SIZE + 1);
    return ov_archive_valid_path((const uint8_t *)text, length);
}

int ov_archive_compare_bytes(const uint8_t *a, uint64_t a_length, const uint8_t *b,
                             uint64_t b_length) {
    uint64_t common = a_length < b_length ? a_length : b_length;
    // memcmp is skipped when either text is empty, so an empty text may come with a null pointer.
    int order = common == 0 ? 0 : memcmp(a, b, common);
    if (order != 0)
        return order < 0 ? -1 : 1;
    if (a_length == b_length)
        return 0;
    return a_length < b_length ? -1 : 1;
}

const char *ov_archive_kind_magic(uint32_t kind) {
    return kind == OV_ARCHIVE_KIND_PACKAGE ? OV_PACKAGE_MAGIC : OV_APPLICATION_MAGIC;
}

void ov_archive_compute_archive_id(uint32_t kind, uint32_t entry_count, uint64_t metadata_size,
                                   uint64_t table_size, uint64_t data_size, const uint8_t *regions,
                                   uint8_t id_out[32]) {
    uint8_t prefix[8 + 4 + 4 + 8 * 3];
    memcpy(prefix, ov_archive_kind_magic(kind), 8);
    // A little-endian 1 is 01 00 00 00, the same bytes as major 1 and minor 0 in the header. The
    // flags and signature fields stay out of the hash, so adding a signature leaves the archive id
    // unchanged.
    ov_archive_store_u32(prefix + 8, 1);
    ov_archive_store_u32(prefix + 12, entry_count);
    ov_archive_store_u64(prefix + 16, metadata_size);
    ov_archive_store_u64(prefix + 24, table_size);
    ov_archive_store_u64(prefix + 32, data_size);
    ov_sha256_context context;
    ov_sha256_init(&context);
    ov_sha256_update(&context, prefix, sizeof prefix);
    ov_sha256_update(&context, regions, metadata_size + table_size + data_size);
    ov_sha256_final(&context, id_out);
}

void ov_archive_compute_signing_id(uint32_t kind, const uint8_t archive_id[32], uint8_t out[32]) {
    // The domain text in front differs by kind, and both must fill exactly the fixed domain size,
    // because that many bytes are copied whatever the text's length.
    uint8_t message[OV_ARCHIVE_SIGNING_DOMAIN_SIZE + 32];
    const char *domain =
        kind == OV_ARCHIVE_KIND_PACKAGE ? OV_PACKAGE_SIGNING_DOMAIN : OV_APPLICATION_SIGNING_DOMAIN;
    memcpy(message, domain, OV_ARCHIVE_SIGNING_DOMAIN_SIZE);
    memcpy(message + OV_ARCHIVE_SIGNING_DOMAIN_SIZE, archive_id, 32);
    ov_sha256(message, sizeof message, out);
}
