// The archive container shared by packages (.zpkg) and application bundles
// (.zapp, legacy .oapp): reader, lookups, builder and atomic file writing.
//
// Image layout (every integer little-endian). The regions follow the header
// without gaps; the signature block, present only in signed images, runs to
// the end of the image.
//
//   offset  size  field
//   0       8     magic: "OVPKG11\0" (package, kind 1) or "OVAPP11\0" (application, kind 2)
//   8       2     format major version, 1
//   10      2     format minor version, 0
//   12      4     header size, 128
//   16      4     flags: 0 unsigned, 1 signed; no other value
//   20      4     entry count, at most 100000
//   24      8     metadata region size
//   32      8     entry table size
//   40      8     data region size
//   48      8     content end: 128 + the three region sizes
//   56      8     total image size: the file or buffer size, at most 1 GiB
//   64      32    archive id (below)
//   96      8     signature offset: the content end when signed, else 0
//   104     8     signature size: total size - content end when signed, else 0
//   112     8     reserved, 0
//   120     8     reserved, 0
//   128     ...   metadata region, entry table, data region, signature block
//
// Metadata region: u32 field count (at most 4096), then per field u32 key
// length, u32 value length, key bytes, value bytes. Texts hold no NUL and are
// at most 16 MiB; keys are 1 to 255 bytes of ASCII letters, digits, "-", "."
// and "_", strictly ascending by byte comparison. The fields fill the region.
//
// Entry table, one record per entry in strictly ascending byte order of paths:
//
//   offset  size         field
//   0       4            path length, 1 to 4096
//   4       4            entry kind, 1 to 4 (1 module bytecode, 2 resource,
//                        3 native file, 4 accepted but given no meaning)
//   8       4            attribute word, carried unchanged
//   12      4            reserved, 0
//   16      8            offset of the entry's bytes in the data region
//   24      8            size of the entry's bytes
//   32      32           SHA-256 of the entry's bytes
//   64      path length  path bytes, no terminator
//
// The data region is the entries' bytes back to back in table order and
// nothing else: the first offset is 0, each further one the sum of the sizes
// before it. Paths follow the relative path rule (ov_archive_valid_relative_path).
//
// Signature block:
//
//   offset  size  field
//   0       4     algorithm name length, at least 1
//   4       4     signer name length, at least 1
//   8       4     signature length, 1 to 16 MiB
//   12      4     reserved, 0
//   16      ...   algorithm name, signer name, signature bytes, back to back
//
// Archive id: SHA-256 of the kind's magic, u32 1, u32 entry count, u64
// metadata size, u64 table size, u64 data size, then the three regions as
// stored. Flags, versions, total size and the signature block stay outside,
// so adding, replacing or removing a signature keeps the id. Signing id:
// SHA-256 of the kind's 21-byte signing domain followed by the archive id;
// that is what a signer signs. The container never checks a signature: a
// trust provider judges the algorithm, signer and bytes.
//
// Canonical form: every field of a valid image is determined by its metadata,
// entries and signature, so building from the same content, in any order,
// always gives the same bytes, and the reader refuses anything else.
#ifndef ZARNO_HOST_ARCHIVE_H
#define ZARNO_HOST_ARCHIVE_H

#include <stddef.h>
#include <stdint.h>

// The 8-byte magics, terminating NUL included.
inline constexpr char OV_PACKAGE_MAGIC[8] = {'O', 'V', 'P', 'K', 'G', '1', '1', '\0'};
inline constexpr char OV_APPLICATION_MAGIC[8] = {'O', 'V', 'A', 'P', 'P', '1', '1', '\0'};

// Signing domains: exactly 21 bytes each enter the signing id, no terminator.
// Changing them invalidates every signature made so far.
inline constexpr char OV_PACKAGE_SIGNING_DOMAIN[] = "ZARNO-PKG-SIGNING-V1:";
inline constexpr char OV_APPLICATION_SIGNING_DOMAIN[] = "ZARNO-APP-SIGNING-V1:";
inline constexpr size_t OV_ARCHIVE_SIGNING_DOMAIN_SIZE = 21;
static_assert(sizeof(OV_PACKAGE_SIGNING_DOMAIN) == OV_ARCHIVE_SIGNING_DOMAIN_SIZE + 1);
static_assert(sizeof(OV_APPLICATION_SIGNING_DOMAIN) == OV_ARCHIVE_SIGNING_DOMAIN_SIZE + 1);

enum ov_archive_kind : uint32_t {
    OV_ARCHIVE_KIND_ANY = 0,  // only as a requested kind: accept either
    OV_ARCHIVE_KIND_PACKAGE = 1,
    OV_ARCHIVE_KIND_APPLICATION = 2,
};

inline constexpr uint32_t OV_ARCHIVE_FLAG_SIGNED = 1;

// Limits shared by the reader and the builder. The image limit bounds every
// allocation the reader makes from outside input.
inline constexpr uint64_t OV_ARCHIVE_HEADER_SIZE = 128;
inline constexpr uint64_t OV_ARCHIVE_MAX_IMAGE_SIZE = 1073741824;  // 1 GiB
inline constexpr uint32_t OV_ARCHIVE_MAX_ENTRIES = 100000;
inline constexpr uint32_t OV_ARCHIVE_MAX_METADATA_FIELDS = 4096;
inline constexpr uint32_t OV_ARCHIVE_MAX_KEY_SIZE = 255;
inline constexpr uint32_t OV_ARCHIVE_MAX_TEXT_SIZE = 16777216;  // 16 MiB
inline constexpr uint32_t OV_ARCHIVE_MAX_PATH_SIZE = 4096;
inline constexpr uint64_t OV_ARCHIVE_ENTRY_RECORD_SIZE = 64;
inline constexpr uint64_t OV_ARCHIVE_SIGNATURE_HEADER_SIZE = 16;

// Statuses of the archive error record; each has one code ("OVA8001" ...).
// 8003 is deliberately unused.
enum ov_archive_status : uint32_t {
    OV_ARCHIVE_OK = 0,
    OV_ARCHIVE_INVALID_ARGUMENT = 1,  // "OVA8001"
    OV_ARCHIVE_IO_ERROR = 2,          // "OVA8002"
    OV_ARCHIVE_WRONG_KIND = 3,        // "OVA8004"
    OV_ARCHIVE_UNSUPPORTED = 4,       // "OVA8005"
    OV_ARCHIVE_TRUNCATED = 5,         // "OVA8006"
    OV_ARCHIVE_CORRUPT = 6,           // "OVA8007": corrupt or not canonical
    OV_ARCHIVE_LIMIT = 7,             // "OVA8008"
    OV_ARCHIVE_DIGEST_MISMATCH = 8,   // "OVA8009"
};

// Caller-owned error record (no size word). Initialise with
// ov_archive_error_init, release with ov_archive_error_free. A later error
// replaces the earlier one.
struct ov_archive_error {
    uint32_t status;  // ov_archive_status
    uint64_t offset;  // byte offset where the fault was found; 0 for the builder and I/O
    char code[16];    // "OVA80xx" and a NUL; empty when there is no error
    char *message;    // owned (system allocator); null when there is no error
};

// Status of an archive failure in another layer's numbering: `table` is indexed
// by the archive status; 0 and anything beyond the table give `unknown`.
inline uint32_t ov_archive_status_translate(const ov_archive_error *archive_error,
                                            const uint32_t *table, size_t count, uint32_t unknown) {
    uint32_t from = archive_error->status;
    return from != 0 && from < count ? table[from] : unknown;
}

// One metadata field of an opened archive; both texts owned by the archive.
struct ov_archive_metadata_item {
    char *key;
    char *value;
};

// One entry of an opened archive, owned by the archive.
struct ov_archive_entry {
    char *path;           // owned, NUL-terminated; holds no NUL itself
    uint32_t kind;        // 1 to 4
    uint32_t attributes;  // stored unchanged
    uint64_t offset;      // in the data region
    uint64_t size;        // bytes
    uint8_t sha256[32];   // digest of the bytes, checked at open
    const uint8_t *data;  // borrowed: inside the archive's own image copy
};

// An opened, fully checked archive. Immutable once opened; every pointer in it
// is owned by the archive and valid until ov_archive_free. Several threads may
// read one archive at once.
struct ov_archive {
    uint32_t kind;   // 1 package, 2 application
    uint32_t flags;  // bit 0: signed
    uint8_t archive_id[32];
    uint8_t signing_id[32];
    ov_archive_metadata_item *metadata;  // stored (sorted) order
    uint64_t metadata_count;
    ov_archive_entry *entries;  // stored (sorted) order
    uint64_t entry_count;
    char *signature_algorithm;  // null when unsigned
    char *signer;               // null when unsigned
    uint8_t *signature;         // null when unsigned
    uint64_t signature_length;
    uint8_t *image;  // private copy of the whole image
    uint64_t image_size;
    char *origin;  // the name given at open, "<memory>" when none
};

// --- Build specification (caller-owned, read only during the call) ---

struct ov_archive_metadata_field {
    const char *key;
    const char *value;  // present; may be empty
};

// Exactly one data source: `bytes` (non-null even when `size` is 0) or
// `source_path`.
struct ov_archive_entry_spec {
    const char *path;
    uint32_t kind;
    uint32_t attributes;
    const uint8_t *bytes;
    uint64_t size;
    const char *source_path;
};

// A missing specification or a length of 0 means unsigned.
struct ov_archive_signature_spec {
    const char *algorithm;
    const char *signer;
    const uint8_t *signature;
    uint64_t signature_length;
};

struct ov_archive_build_spec {
    uint32_t kind;  // 1 package, 2 application
    const ov_archive_metadata_field *metadata;
    uint64_t metadata_count;
    const ov_archive_entry_spec *entries;
    uint64_t entry_count;
    const ov_archive_signature_spec *signature;  // null: unsigned
};

// --- Error record ---

// Clears the record: status 0, offset 0, empty code, no message (null ignored).
void ov_archive_error_init(ov_archive_error *error);

// Frees the message and clears the record (null ignored).
void ov_archive_error_free(ov_archive_error *error);

// Replaces the record's content. `code` is cut to 15 characters; a null
// `format` gives "archive error". Outside text belongs in the arguments,
// never in `format`. A null record is ignored.
void ov_archive_error_set(ov_archive_error *error, uint32_t status, uint64_t offset,
                          const char *code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// --- Reader ---

// Opens and checks an image held in memory. `image`: borrowed, copied before
// the call returns. `origin`: a name for messages, null for "<memory>".
// `requested_kind`: 0 either, 1 package, 2 application. `error` (OUT, may be
// null). Returns a new archive (free with ov_archive_free) or null with the
// error filled and nothing left allocated.
[[nodiscard]] ov_archive *ov_archive_open_memory(const void *image, uint64_t size,
                                                 const char *origin, uint32_t requested_kind,
                                                 ov_archive_error *error);

// Reads the whole file at `path` (at most 1 GiB) and opens it as
// ov_archive_open_memory, with the path as origin.
[[nodiscard]] ov_archive *ov_archive_open_file(const char *path, uint32_t requested_kind,
                                               ov_archive_error *error);

// Frees the archive and everything it owns (null ignored).
void ov_archive_free(ov_archive *archive);

// The value of metadata `key` (exact bytes), owned by the archive, or null.
const char *ov_archive_metadata_get(const ov_archive *archive, const char *key);

// The entry with `path` (exact bytes), owned by the archive, or null.
const ov_archive_entry *ov_archive_find_entry(const ov_archive *archive, const char *path);

// Writes the archive id (signing id) as 64 lowercase hex digits and a NUL into
// `out` (65 bytes); an empty text when `archive` is null.
void ov_archive_id_hex(const ov_archive *archive, char out[65]);
void ov_archive_signing_id_hex(const ov_archive *archive, char out[65]);

// The relative path rule of entry paths, shared with the builder and the
// bundle layer: not empty, at most 4096 bytes, no leading "/", no byte below
// 32, no byte 127 and no "\" (bytes above 127 are fine), no empty segment and
// no segment "." or "..".
bool ov_archive_valid_relative_path(const char *text);

// --- Builder and file writing ---

// Builds the canonical image of `spec`. `image` (OUT) receives a new buffer
// the caller frees with free(); `size` (OUT) its length. Both are cleared
// first. Every error offset is 0.
[[nodiscard]] bool ov_archive_build_memory(const ov_archive_build_spec *spec, uint8_t **image,
                                           uint64_t *size, ov_archive_error *error);

// Builds `spec` and writes the image to `path` atomically.
[[nodiscard]] bool ov_archive_write_file(const ov_archive_build_spec *spec, const char *path,
                                         ov_archive_error *error);

// Rebuilds `archive` (borrowed) with `signature` (null: unsigned) and writes it
// to `path` atomically. The archive id stays the same.
[[nodiscard]] bool ov_archive_rewrite_signature(const ov_archive *archive,
                                                const ov_archive_signature_spec *signature,
                                                const char *path, ov_archive_error *error);

// Copies the whole file `source` (at most 1 GiB) to `destination` atomically.
[[nodiscard]] bool ov_archive_copy_file_atomic(const char *source, const char *destination,
                                               ov_archive_error *error);

// Writes the bytes of `entry` (borrowed, an entry of `archive`) to
// `destination` atomically.
[[nodiscard]] bool ov_archive_extract_entry(const ov_archive *archive,
                                            const ov_archive_entry *entry, const char *destination,
                                            ov_archive_error *error);

// Whole-file reader of the archive layer: a regular file of at most 1 GiB
// (ov_platform_read_regular), errors as archive errors naming the path. `bytes`
// (OUT) receives a new buffer of at least one byte (free with free()), `size`
// (OUT) the file size.
[[nodiscard]] bool read_file_bytes(const char *path, uint8_t **bytes, uint64_t *size,
                                   ov_archive_error *error);

// Writes `length` bytes to `path` through a new temporary sibling that is
// flushed and renamed over the target, so the target holds either its old or
// its new content. Missing parent directories are created.
[[nodiscard]] bool write_bytes_atomic(const char *path, const void *bytes, uint64_t length,
                                      ov_archive_error *error);

#endif  // ZARNO_HOST_ARCHIVE_H
