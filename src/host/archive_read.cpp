// The archive reader: checks an image against every structural rule of the
// container (layout in archive.h) and builds the opened archive.
//
// Hostile input: every size read from the image is checked against what is
// actually left before it is used, with subtractions rather than additions so
// that no check can wrap around, and every allocation is bounded by the image
// itself (at most 1 GiB). The first failing check wins and nothing stays
// allocated after a failure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/archive.h"
#include "host/archive_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/regular_file.h"
#include "runtime/sha256.h"

namespace {

// Turns one flat image into an ov_archive, or into an error and null. Control passes from the
// header check to the id comparison, then to a private copy that is parsed as metadata, entries
// and signature, in that order. The header check comes first because the later steps form pointers
// from its sizes. The parsers record what they have allocated as they go, so ov_archive_free can
// release a half-built archive. The strict ordering they enforce is what the binary search behind
// the lookups relies on.
constexpr char kMemoryOrigin[] = "<memory>";
constexpr char kBadPaths[] = "archive paths are invalid, duplicated, or not canonical";
// Longest part of an invalid key quoted in its message; the rest is elided.
constexpr size_t kQuotedKeyMax = 64;

// Copies one counted text at *position of a region: NUL-terminated, at most
// 16 MiB, no NUL inside. Error offsets are positions within the region.
bool copy_text(const uint8_t *region, uint64_t region_size, uint64_t *position, uint32_t length,
               char **out, ov_archive_error *error) {
    // The caller must pass a position no greater than region_size, or the subtraction below would
    // wrap. With region_size 20 and position 12, a length of 8 passes and 9 fails. The position
    // moves on success and stays put on failure.
    uint64_t at = *position;
    if (length > OV_ARCHIVE_MAX_TEXT_SIZE || length > region_size - at) {
        ov_archive_fail(error, OV_ARCHIVE_TRUNCATED, at, "truncated or oversized archive string");
        return false;
    }
    // An empty text is accepted here; whether it makes sense is left to the caller, and the key
    // rule later refuses an empty key.
    if (length != 0 && memchr(region + at, '\0', length) != nullptr) {
        ov_archive_fail(error, OV_ARCHIVE_CORRUPT, at, "embedded NUL in archive string");
        return false;
    }
    *out = ov_xstrndup((const char *)region + at, length);
    *position = at + length;
    return true;
}

// A key as it may appear in a message: printable ASCII kept, every other byte
// as \xNN, long keys shortened with "..." so that a 16 MiB key does not
// become a 64 MiB message.
void quote_key(const uint8_t *key, uint64_t length, char *out, size_t capacity) {
    // The buffer must hold four characters for each of up to 64 quoted bytes, three dots and the
    // terminator: 64 * 4 + 3 + 1 = 260, the size parse_metadata passes. Raising kQuotedKeyMax
    // enlarges that buffer too, since its size is written in terms of the constant.
    size_t used = 0;
    for (uint64_t i = 0; i < length && i < kQuotedKeyMax; ++i) {
        uint8_t c = key[i];
        // The single quote is escaped as well, because the message puts the key between single
        // quotes and a raw one would seem to end it.
        if (c >= 32 && c < 127 && c != '\'') {
            out[used++] = (char)c;
        } else {
            used += (size_t)snprintf(out + used, capacity - used, "\\x%02x", c);
        }
    }
    if (length > kQuotedKeyMax) {
        memcpy(out + used, "...", 3);
        used += 3;
    }
    out[used] = '\0';
}

// Reads a count and then that many records of two lengths, key bytes and value bytes. Keys must be
// in strictly ascending order, and the records must fill the region exactly. On failure the items
// read so far stay in the archive for ov_archive_free.
bool parse_metadata(ov_archive *archive, const uint8_t *region, uint64_t size,
                    ov_archive_error *error) {
    if (size < 4) {
        ov_archive_fail(error, OV_ARCHIVE_TRUNCATED, OV_ARCHIVE_HEADER_SIZE,
                        "truncated archive metadata");
        return false;
    }
    uint32_t count = ov_archive_load_u32(region);
    // The count comes from the image, so it is capped before it sizes the allocation below.
    if (count > OV_ARCHIVE_MAX_METADATA_FIELDS) {
        ov_archive_fail(error, OV_ARCHIVE_LIMIT, OV_ARCHIVE_HEADER_SIZE,
                        "archive metadata field count exceeds the limit");
        return false;
    }
    archive->metadata =
        (ov_archive_metadata_item *)ov_xcalloc(count, sizeof(ov_archive_metadata_item));
    uint64_t position = 4;
    // The previous key is remembered as a pointer into the region, not a copy; this works because
    // the region outlives the loop.
    const uint8_t *previous_key = nullptr;
    uint32_t previous_length = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // position never exceeds size at this point, since copy_text refuses to move past the end,
        // so the subtraction cannot wrap.
        if (size - position < 8) {
            ov_archive_fail(error, OV_ARCHIVE_TRUNCATED, OV_ARCHIVE_HEADER_SIZE + position,
                            "truncated archive metadata record");
            return false;
        }
        uint32_t key_length = ov_archive_load_u32(region + position);
        uint32_t value_length = ov_archive_load_u32(region + position + 4);
        position += 8;
        ov_archive_metadata_item *item = &archive->metadata[i];
        // Taken before copy_text moves position on. The rule and order checks below use these raw
        // bytes with their stored length.
        const uint8_t *key = region + position;
        if (!copy_text(region, size, &position, key_length, &item->key, error))
            return false;
        // Counted before the value is copied, so that a failure in the value still lets
        // ov_archive_free release this key. The value is then still null from the zeroed
        // allocation, and free accepts null.
        archive->metadata_count = i + 1;  // the item now owns memory
        if (!copy_text(region, size, &position, value_length, &item->value, error))
            return false;
        if (!ov_archive_valid_key(key, key_length)) {
            char quoted[kQuotedKeyMax * 4 + 4];
            quote_key(key, key_length, quoted, sizeof quoted);
            ov_archive_fail(error, OV_ARCHIVE_CORRUPT, OV_ARCHIVE_HEADER_SIZE + position,
                            "invalid archive metadata key '%s'", quoted);
            return false;
        }
        // Equal keys compare as 0 and are refused together with descending ones. "a" followed by
        // "ab" passes, because the shorter prefix sorts first; "ab" followed by "a" fails.
        if (previous_key != nullptr &&
            ov_archive_compare_bytes(previous_key, previous_length, key, key_length) >= 0) {
            ov_archive_fail(error, OV_ARCHIVE_CORRUPT, OV_ARCHIVE_HEADER_SIZE + position,
                            "archive metadata keys are duplicated or not canonical");
            return false;
        }
        previous_key = key;
        previous_length = key_length;
    }
    // A region with a count of 0 must therefore be exactly 4 bytes long.
    if (position != size) {
        ov_archive_fail(error, OV_ARCHIVE_CORRUPT, OV_ARCHIVE_HEADER_SIZE + position,
                        "trailing bytes in archive metadata");
        return false;
    }
    return true;
}

// Walks the table record by record, with each path stored directly behind its fixed part. Two
// cursors advance together: position through the table and data_used through the data region. Both
// must land exactly on the end of their region.
bool parse_entries(ov_archive *archive, uint32_t count, const uint8_t *table, uint64_t table_size,
                   const uint8_t *data, uint64_t data_size, ov_archive_error *error) {
    // Every record takes more than 64 bytes, so a count the table cannot hold
    // fails before its records are stored: never allocate for more.
    uint64_t capacity = table_size / OV_ARCHIVE_ENTRY_RECORD_SIZE;
    // Example with a record size of 64: a table of 200 bytes gives a capacity of 3, even if the
    // header claims 1000 entries. The loop still runs to the claimed count and stops with a
    // truncation error when the table runs out.
    if (capacity > count)
        capacity = count;
    archive->entries = (ov_archive_entry *)ov_xcalloc(capacity, sizeof(ov_archive_entry));
    uint64_t position = 0;
    uint64_t data_used = 0;
    const uint8_t *previous_path = nullptr;
    uint32_t previous_length = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // position stays at or below table_size, because the path length is checked against the
        // remainder before position moves, so this cannot wrap.
        if (table_size - position < OV_ARCHIVE_ENTRY_RECORD_SIZE) {
            ov_archive_fail(error, OV_ARCHIVE_TRUNCATED, position, "truncated archive entry table");
            return false;
        }
        const uint8_t *record = table + position;
        uint32_t path_length = ov_archive_load_u32(record);
        uint32_t kind = ov_archive_load_u32(record + 4);
        uint32_t attributes = ov_archive_load_u32(record + 8);
        uint32_t reserved = ov_archive_load_u32(record + 12);
        uint64_t offset = ov_archive_load_u64(record + 16);
        uint64_t size = ov_archive_load_u64(record + 24);
        // Data must be packed in table order with no gap or overlap: sizes 10, 0 and 5 need
        // offsets 0, 10 and 10. An empty entry thus shares its offset with the next one. The test
        // of offset against data_size has to stand before the subtraction that depends on it.
        if (reserved != 0 || path_length < 1 || path_length > OV_ARCHIVE_MAX_PATH_SIZE ||
            kind < 1 || kind > 4 || offset != data_used || offset > data_size ||
            size > data_size - offset) {
            ov_archive_fail(error, OV_ARCHIVE_CORRUPT, position, "invalid archive entry record %u",
                            i);
            return false;
        }
        uint64_t path_position = position + OV_ARCHIVE_ENTRY_RECORD_SIZE;
        if (table_size - path_position < path_length) {
            ov_archive_fail(error, OV_ARCHIVE_TRUNCATED, path_position,
                            "truncated archive entry path");
            return false;
        }
        const uint8_t *path = table + path_position;
        uint64_t after_path = path_position + path_length;
        // A NUL would end the path early while the bytes behind it still enter
        // the id: one logical archive with many ids. Refused at the record.
        if (memchr(path, '\0', path_length) != nullptr) {
            ov_archive_fail(error, OV_ARCHIVE_CORRUPT, position, kBadPaths);
            return false;
        }
        // Paths follow the same strict order as metadata keys, so a duplicate is caught by
        // comparing neighbours alone.
        if (!ov_archive_valid_path(path, path_length) ||
            (previous_path != nullptr &&
             ov_archive_compare_bytes(previous_path, previous_length, path, path_length) >= 0)) {
            ov_archive_fail(error, OV_ARCHIVE_CORRUPT, after_path, kBadPaths);
            return false;
        }
        uint8_t digest[32];
        // Offset and size were checked against the data region above; hashing before that check
        // could read outside the image.
        ov_sha256(data + offset, size, digest);
        if (memcmp(digest, record + 32, 32) != 0) {
            // The path in the table has no terminator, so it is copied for %s. It has already
            // passed the path rule and holds no control bytes that could disturb the message.
            char *shown = ov_xstrndup((const char *)path, path_length);
            ov_archive_fail(error, OV_ARCHIVE_DIGEST_MISMATCH, offset,
                            "entry checksum mismatch for '%s'", shown);
            free(shown);
            return false;
        }
        if (i >= capacity) {  // unreachable by the arithmetic above; kept as a guard
            ov_archive_fail(error, OV_ARCHIVE_CORRUPT, position, "invalid archive entry record %u",
                            i);
            return false;
        }
        ov_archive_entry *entry = &archive->entries[i];
        // The path is a separate allocation, and the count rises right after it, so that cleanup
        // frees exactly the paths that exist.
        entry->path = ov_xstrndup((const char *)path, path_length);
        archive->entry_count = i + 1;
        entry->kind = kind;
        entry->attributes = attributes;
        entry->offset = offset;
        entry->size = size;
        memcpy(entry->sha256, record + 32, 32);
        // Points into archive->image and is not owned by the entry, so it dies with the archive.
        // For an empty entry there is no byte to read behind it.
        entry->data = data + offset;
        data_used = offset + size;
        position = after_path;
        previous_path = path;
        previous_length = path_length;
    }
    // Bytes that no record accounts for are refused. With a count of 0 both the table and the data
    // region must be empty.
    if (position != table_size || data_used != data_size) {
        ov_archive_fail(error, OV_ARCHIVE_CORRUPT, position,
                        "archive entry table or data region has trailing bytes");
        return false;
    }
    return true;
}

// Splits the block into algorithm, signer and signature bytes. It checks the layout alone and does
// not test the signature against signing_id.
bool parse_signature(ov_archive *archive, const uint8_t *block, uint64_t size,
                     ov_archive_error *error) {
    if ((archive->flags & OV_ARCHIVE_FLAG_SIGNED) == 0) {
        if (size != 0) {
            ov_archive_fail(error, OV_ARCHIVE_CORRUPT, 0,
                            "unsigned archive contains a signature block");
            return false;
        }
        return true;
    }
    if (size < OV_ARCHIVE_SIGNATURE_HEADER_SIZE) {
        ov_archive_fail(error, OV_ARCHIVE_TRUNCATED, 0, "truncated archive signature block");
        return false;
    }
    uint32_t algorithm_length = ov_archive_load_u32(block);
    uint32_t signer_length = ov_archive_load_u32(block + 4);
    uint32_t signature_length = ov_archive_load_u32(block + 8);
    uint32_t reserved = ov_archive_load_u32(block + 12);
    // The sum is done in 64 bits, where three 32-bit lengths cannot overflow. Lengths of 7, 5 and
    // 64 need a block of exactly the header size plus 76. The signature's size limit is tested
    // here because its bytes do not go through copy_text, which limits the other two.
    if (reserved != 0 || algorithm_length == 0 || signer_length == 0 || signature_length == 0 ||
        signature_length > OV_ARCHIVE_MAX_TEXT_SIZE ||
        size != OV_ARCHIVE_SIGNATURE_HEADER_SIZE + (uint64_t)algorithm_length + signer_length +
                    signature_length) {
        ov_archive_fail(error, OV_ARCHIVE_CORRUPT, 0, "invalid archive signature block");
        return false;
    }
    uint64_t position = OV_ARCHIVE_SIGNATURE_HEADER_SIZE;
    if (!copy_text(block, size, &position, algorithm_length, &archive->signature_algorithm,
                   error) ||
        !copy_text(block, size, &position, signer_length, &archive->signer, error)) {
        return false;
    }
    // Copied as raw bytes with a stored length, since a signature may contain NUL. The exact size
    // test above leaves precisely signature_length bytes at position.
    archive->signature = (uint8_t *)ov_xmalloc(signature_length);
    memcpy(archive->signature, block + position, signature_length);
    archive->signature_length = signature_length;
    return true;
}

// Header checks (steps before the id): fills kind, flags and the region sizes.
struct header_view {
    // Taken from the magic, so it is the package or the application kind, never the "any" value a
    // caller may request.
    uint32_t kind;
    uint32_t flags;
    // Checked in the header against the entry limit alone; parse_entries finds out whether the
    // table really holds that many.
    uint32_t entry_count;
    uint64_t metadata_size;
    uint64_t table_size;
    uint64_t data_size;
    // Offset from the start of the image to the byte after the data region. A signature block, if
    // there is one, starts here.
    uint64_t content_end;
    uint64_t signature_size;
};

// Reads the fixed header and proves that the three regions and the signature block exactly fill
// the image. The fields of out can be relied on when it returns true; after a failure some may be
// unset.
bool check_header(const uint8_t *image, uint64_t size, uint32_t requested, header_view *out,
                  ov_archive_error *error) {
    // Tested before any field is read, since the fixed offsets below assume a full header. An
    // image that is too large reports a limit error; a null or short one reports truncation.
    if (image == nullptr || size < OV_ARCHIVE_HEADER_SIZE || size > OV_ARCHIVE_MAX_IMAGE_SIZE) {
        ov_archive_fail(error,
                        size > OV_ARCHIVE_MAX_IMAGE_SIZE ? OV_ARCHIVE_LIMIT : OV_ARCHIVE_TRUNCATED,
                        0, "invalid or truncated archive image");
        return false;
    }
    bool package = memcmp(image, OV_PACKAGE_MAGIC, 8) == 0;
    bool application = memcmp(image, OV_APPLICATION_MAGIC, 8) == 0;
    if (!package && !application) {
        ov_archive_fail(error, OV_ARCHIVE_WRONG_KIND, 0, "wrong Zarno archive magic");
        return false;
    }
    out->kind = package ? OV_ARCHIVE_KIND_PACKAGE : OV_ARCHIVE_KIND_APPLICATION;
    if (requested != OV_ARCHIVE_KIND_ANY && requested != out->kind) {
        ov_archive_fail(error, OV_ARCHIVE_WRONG_KIND, 0,
                        "archive kind does not match the requested container type");
        return false;
    }
    uint16_t major = ov_archive_load_u16(image + 8);
    uint16_t minor = ov_archive_load_u16(image + 10);
    // The match is exact, so a version 1.1 is refused as well as 2.0. It comes before the other
    // fields because their meaning depends on the version.
    if (major != 1 || minor != 0) {
        ov_archive_fail(error, OV_ARCHIVE_UNSUPPORTED, 8, "unsupported Zarno archive format %u.%u",
                        (unsigned)major, (unsigned)minor);
        return false;
    }
    uint32_t header_size = ov_archive_load_u32(image + 12);
    out->flags = ov_archive_load_u32(image + 16);
    out->entry_count = ov_archive_load_u32(image + 20);
    uint64_t total_size = ov_archive_load_u64(image + 56);
    // The stored total must equal the size passed in, so a file with bytes cut off or appended
    // fails here. The 16 bytes from offset 112 must be zero.
    if (header_size != OV_ARCHIVE_HEADER_SIZE || out->flags > 1 ||
        out->entry_count > OV_ARCHIVE_MAX_ENTRIES || total_size != size ||
        total_size > OV_ARCHIVE_MAX_IMAGE_SIZE || ov_archive_load_u64(image + 112) != 0 ||
        ov_archive_load_u64(image + 120) != 0) {
        ov_archive_fail(error, OV_ARCHIVE_CORRUPT, 12, "invalid Zarno archive header");
        return false;
    }
    out->metadata_size = ov_archive_load_u64(image + 24);
    out->table_size = ov_archive_load_u64(image + 32);
    out->data_size = ov_archive_load_u64(image + 40);
    out->content_end = ov_archive_load_u64(image + 48);
    uint64_t signature_offset = ov_archive_load_u64(image + 96);
    out->signature_size = ov_archive_load_u64(image + 104);
    const uint64_t limit = UINT64_MAX - OV_ARCHIVE_HEADER_SIZE;  // 2^64 - 129
    uint64_t sum = 0;
    // Evaluation stops at the first false term, so the header size is added only once the sum is
    // known to leave room for it. Metadata 100, table 200 and data 300 give a sum of 600 and, with
    // a 128-byte header, a content end of 728.
    bool consistent = !__builtin_add_overflow(out->metadata_size, out->table_size, &sum) &&
                      !__builtin_add_overflow(sum, out->data_size, &sum) && sum <= limit &&
                      out->content_end == OV_ARCHIVE_HEADER_SIZE + sum;
    // The content end must lie inside the image in both cases: otherwise the
    // id below would hash past the end of the buffer.
    if (consistent && out->flags == OV_ARCHIVE_FLAG_SIGNED) {
        // The test that content_end fits must precede the subtraction. Continuing the example, a
        // signed image of 800 bytes needs signature offset 728 and signature size 72.
        consistent = signature_offset == out->content_end && out->content_end <= size &&
                     out->signature_size == size - out->content_end;
    } else if (consistent) {
        // Without a signature the image ends where the data ends, and both signature fields must
        // be zero.
        consistent = signature_offset == 0 && out->signature_size == 0 && size == out->content_end;
    }
    if (!consistent) {
        ov_archive_fail(error, OV_ARCHIVE_CORRUPT, 24, "inconsistent archive region sizes");
        return false;
    }
    return true;
}

}  // namespace

// Returns an archive the caller releases with ov_archive_free, or null with the error filled in.
// The image is copied, so the caller keeps its own buffer and may free it afterwards.
ov_archive *ov_archive_open_memory(const void *image_data, uint64_t size, const char *origin,
                                   uint32_t requested_kind, ov_archive_error *error) {
    const uint8_t *image = (const uint8_t *)image_data;
    header_view header;
    if (!check_header(image, size, requested_kind, &header, error))
        return nullptr;
    uint8_t id[32];
    ov_archive_compute_archive_id(header.kind, header.entry_count, header.metadata_size,
                                  header.table_size, header.data_size,
                                  image + OV_ARCHIVE_HEADER_SIZE, id);
    // Header bytes 64 to 95 hold the stored id. The archive is not allocated yet, so a mismatch
    // can return directly.
    if (memcmp(id, image + 64, 32) != 0) {
        ov_archive_fail(error, OV_ARCHIVE_DIGEST_MISMATCH, 64,
                        "archive identity checksum mismatch");
        return nullptr;
    }

    // Zeroed memory matters: ov_archive_free may meet this object at any stage of parsing and
    // depends on unset pointers being null and counts being 0.
    ov_archive *archive = (ov_archive *)ov_xcalloc(1, sizeof(ov_archive));
    archive->kind = header.kind;
    archive->flags = header.flags;
    memcpy(archive->archive_id, id, 32);
    ov_archive_compute_signing_id(header.kind, id, archive->signing_id);
    archive->image = (uint8_t *)ov_xmalloc(size);
    memcpy(archive->image, image, size);
    archive->image_size = size;
    archive->origin = ov_xstrdup(origin != nullptr ? origin : kMemoryOrigin);

    // Parse from the private copy, so that entry pointers stay valid after the
    // caller's buffer goes away and the bytes cannot change under the checks.
    const uint8_t *metadata = archive->image + OV_ARCHIVE_HEADER_SIZE;
    // The regions follow one another without padding, so each start is the previous start plus its
    // size. check_header has shown that these sums stay inside the image.
    const uint8_t *table = metadata + header.metadata_size;
    const uint8_t *data = table + header.table_size;
    // The parsers run from left to right and stop at the first failure, so the error keeps the
    // message of that one.
    if (!parse_metadata(archive, metadata, header.metadata_size, error) ||
        !parse_entries(archive, header.entry_count, table, header.table_size, data,
                       header.data_size, error) ||
        !parse_signature(archive, archive->image + header.content_end, header.signature_size,
                         error)) {
        ov_archive_free(archive);
        return nullptr;
    }
    return archive;
}

ov_archive *ov_archive_open_file(const char *path, uint32_t requested_kind,
                                 ov_archive_error *error) {
    if (path == nullptr || path[0] == '\0') {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0, "archive path is required");
        return nullptr;
    }
    uint8_t *bytes = nullptr;
    uint64_t size = 0;
    if (!read_file_bytes(path, &bytes, &size, error))
        return nullptr;
    // The path serves as the origin text. The open call makes its own copy of the bytes, so the
    // read buffer is freed on success and failure alike, and for a moment both are in memory.
    ov_archive *archive = ov_archive_open_memory(bytes, size, path, requested_kind, error);
    free(bytes);
    return archive;
}

// Also cleans up after a failed parse. The counts cover the items that own texts, and the rest is
// null or allocated, both of which free accepts. Entry data lies inside the image and has no free
// of its own.
void ov_archive_free(ov_archive *archive) {
    if (archive == nullptr)
        return;
    for (uint64_t i = 0; i < archive->metadata_count; ++i) {
        free(archive->metadata[i].key);
        free(archive->metadata[i].value);
    }
    free(archive->metadata);
    for (uint64_t i = 0; i < archive->entry_count; ++i)
        free(archive->entries[i].path);
    free(archive->entries);
    free(archive->signature_algorithm);
    free(archive->signer);
    free(archive->signature);
    free(archive->image);
    free(archive->origin);
    free(archive);
}

namespace {

// Binary search over records kept in ascending byte order of the text that
// `name_of` picks; the stored order is the index, so none is built.
template <typename Record, typename NameOf>
const Record *find_sorted(const Record *records, uint64_t count, const char *name, NameOf name_of) {
    // The match, if any, lies in the half-open range from low to high. With five records the first
    // probe is index 2; a smaller text there moves low to 3, a larger one moves high to 2. A count
    // of 0 returns null without touching records.
    uint64_t low = 0;
    uint64_t high = count;
    while (low < high) {
        uint64_t middle = low + (high - low) / 2;
        // strcmp compares bytes as unsigned and puts a shorter prefix first, which agrees with
        // ov_archive_compare_bytes because the parsers let no NUL into a key or path. Changing one
        // order without the other would make lookups miss.
        int order = strcmp(name_of(records[middle]), name);
        if (order == 0)
            return &records[middle];
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}

// Writes 64 hex digits and a terminator, hence 65. A null archive gives an empty string, so id may
// be null in that case.
void id_hex(const ov_archive *archive, const uint8_t *id, char out[65]) {
    if (out == nullptr)
        return;
    out[0] = '\0';
    if (archive != nullptr)
        ov_hex_encode(id, 32, out, 65);
}

}  // namespace

// The result belongs to the archive and is valid until ov_archive_free. Null means that the key is
// absent or an argument was null.
const char *ov_archive_metadata_get(const ov_archive *archive, const char *key) {
    if (archive == nullptr || key == nullptr)
        return nullptr;
    const ov_archive_metadata_item *item =
        find_sorted(archive->metadata, archive->metadata_count, key,
                    [](const ov_archive_metadata_item &m) { return m.key; });
    return item != nullptr ? item->value : nullptr;
}

// The path must match byte for byte; no case folding or cleaning of "./" takes place. The entry
// returned belongs to the archive.
const ov_archive_entry *ov_archive_find_entry(const ov_archive *archive, const char *path) {
    if (archive == nullptr || path == nullptr)
        return nullptr;
    return find_sorted(archive->entries, archive->entry_count, path,
                       [](const ov_archive_entry &e) { return e.path; });
}

void ov_archive_id_hex(const ov_archive *archive, char out[65]) {
    id_hex(archive, archive != nullptr ? archive->archive_id : nullptr, out);
}

void ov_archive_signing_id_hex(const ov_archive *archive, char out[65]) {
    id_hex(archive, archive != nullptr ? archive->signing_id : nullptr, out);
}

// Both outputs are cleared first, so a failed call leaves null and 0 in those that were supplied.
// On success the caller owns the buffer and releases it with free.
bool read_file_bytes(const char *path, uint8_t **bytes, uint64_t *size, ov_archive_error *error) {
    if (bytes != nullptr)
        *bytes = nullptr;
    if (size != nullptr)
        *size = 0;
    if (path == nullptr || bytes == nullptr || size == nullptr) {
        ov_archive_fail(error, OV_ARCHIVE_INVALID_ARGUMENT, 0, "archive path is required");
        return false;
    }
    // Only a regular file whose content is its size: a FIFO would hold the caller until a
    // writer came, a device need never end, and a pseudo-file under /proc reports no size.
    size_t length = 0;
    ov_platform_read_failure failure;
    // The size limit is passed down, so an oversized file is reported as such before any archive
    // check runs. The failure record is consulted only when the result is null.
    char *read = ov_platform_read_regular(path, OV_ARCHIVE_MAX_IMAGE_SIZE, &length, &failure);
    if (read == nullptr) {
        if (failure.too_large) {
            ov_archive_fail(error, OV_ARCHIVE_LIMIT, 0, "file '%s' exceeds the archive size limit",
                            path);
        } else {
            // Both formats take the path and then the reason, so one argument list serves either.
            ov_archive_fail(error, OV_ARCHIVE_IO_ERROR, 0,
                            failure.at_open ? "cannot open '%s': %s" : "cannot read '%s': %s", path,
                            ov_platform_read_failure_text(&failure));
        }
        return false;
    }
    *bytes = reinterpret_cast<uint8_t *>(read);
    *size = length;
    return true;
}
