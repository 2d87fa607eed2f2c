// Private to the bytecode files: the on-disk layout, the loaded-module record
// and the helpers the reader, the writer, the verifier and the disassembler
// share.
//
// Layout of a bytecode image. All integers are little-endian; there is no
// padding or alignment anywhere.
//
//   Header, 64 bytes at offset 0:
//   | offset | size | field                                                  |
//   |--------|------|--------------------------------------------------------|
//   |      0 |    8 | magic "ORVELBC" and one zero byte                      |
//   |      8 |    2 | format major: 1                                        |
//   |     10 |    2 | format minor: 0 to 3 (the writer writes 3)             |
//   |     12 |    4 | header size: 64                                        |
//   |     16 |    4 | flags: bit 0 source spans kept; every other bit 0      |
//   |     20 |    4 | byte-order mark 0x01020304 (bytes 04 03 02 01)         |
//   |     24 |    8 | image size: the whole image in bytes                   |
//   |     32 |    8 | payload offset: 64                                     |
//   |     40 |    8 | payload size: image size - 64                          |
//   |     48 |    4 | payload CRC-32 (runtime/crc32.h)                       |
//   |     52 |    4 | fixed word 1                                           |
//   |     56 |    2 | VM ABI major: 1                                        |
//   |     58 |    2 | VM ABI minor: the least minor the module needs (4-12)  |
//   |     60 |    4 | reserved: 0                                            |
//
//   Primitives: string = u32 length n + n bytes, no zero byte, no terminator
//   (an absent text is written empty and reads back as an empty text); blob =
//   u32 length n + n bytes of any value; span = string source, u64 offset,
//   u32 line, u32 column, u32 length ("<stripped>", 0, 1, 1, 1 when spans are
//   not kept).
//
//   Payload, from offset 64 to the end of the image:
//   | size         | field                                                   |
//   |--------------|---------------------------------------------------------|
//   | 4            | IR format version: 1                                    |
//   | string       | source name                                             |
//   |              | metadata, format minor 1 and up only:                   |
//   | string       |   module name (printable ASCII 32-126, non-empty)       |
//   | string       |   module version (likewise)                             |
//   | 8            |   required capabilities (bit mask)                      |
//   | 4 + n*rec    |   imports: string module, string constraint, string     |
//   |              |   symbol, string local name, u32 kind (1-6), byte       |
//   |              |   optional (0/1), 3 reserved zero bytes                 |
//   | 4 + n*rec    |   exports: string symbol, string target, u32 kind       |
//   |              |   (1-6), u32 target id                                  |
//   | 3 fields     |   string algorithm, string signer, blob signature       |
//   | 4 + n*rec    | globals: string name, string type name                  |
//   | 4 + n*rec    | classes: u32 id (= index), string name, string base,    |
//   |              | span, u32 property count + (string name, string type,   |
//   |              | u32 initializer fn or 0xFFFFFFFF, span) each, u32       |
//   |              | method count + (string name, u32 fn, span) each         |
//   | 4 + n*rec    | functions: u32 id (= index), u16 kind (0-4), u16 flags  |
//   |              | (bit 0 ASYNC, format minor 3 only); string name,        |
//   |              | display name, owner class, return type; span; u32 slot  |
//   |              | count, parameter count, capture count, receiver slot,   |
//   |              | block count, entry block, register count, iterator      |
//   |              | count; per slot: u32 id (= index), u16 storage (0-8),   |
//   |              | u16 reserved 0, string name, string type, span; per     |
//   |              | block: u32 id (= index), string name, u32 instruction   |
//   |              | count, instructions                                     |
//   | instruction  | u16 opcode (0-46), u16 reserved 0, u32 result, u32 a,   |
//   |              | u32 b, u32 c, s64 integer, f64 number, byte logical     |
//   |              | (0/1), 7 reserved zero bytes, string text, string text2,|
//   |              | u32 operand count + that many u32, span                 |
//
//   The payload ends exactly after the last function: the format is
//   canonical, so one IR module and one set of write options have exactly one
//   encoding, and the module id (SHA-256 of the whole image) identifies it.
//   Instruction flags are not stored; the reader takes them from the opcode
//   table. Format minor 0 has no metadata (the reader synthesises it); minors
//   1 and 2 allow no function flags.
#ifndef ZARNO_VM_BYTECODE_FORMAT_H
#define ZARNO_VM_BYTECODE_FORMAT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "vm/bytecode.h"
#include "vm/bytecode_prepared.h"
#include "vm/ir.h"

// ---- header layout ----

constexpr uint8_t kOvbMagic[8] = {'O', 'R', 'V', 'E', 'L', 'B', 'C', 0};
constexpr uint32_t kOvbHeaderSize = 64;
constexpr uint16_t kOvbFormatMajor = 1;
constexpr uint16_t kOvbFormatMinor = 3;  // the newest minor; the writer writes it
constexpr uint32_t kOvbByteOrderMark = 0x01020304u;
constexpr uint32_t kOvbFixedWord = 1;
constexpr uint16_t kOvbAbiMajor = 1;
constexpr uint16_t kOvbAbiMinorMax = 12;  // the newest ABI this runtime provides
constexpr uint32_t kOvbAbiMinorBase = 4;  // what a module without new built-ins needs

enum : uint32_t {
    kOvbAtMagic = 0,
    kOvbAtFormatMajor = 8,
    kOvbAtFormatMinor = 10,
    kOvbAtHeaderSize = 12,
    kOvbAtFlags = 16,
    kOvbAtByteOrder = 20,
    kOvbAtImageSize = 24,
    kOvbAtPayloadOffset = 32,
    kOvbAtPayloadSize = 40,
    kOvbAtCrc = 48,
    kOvbAtFixedWord = 52,
    kOvbAtAbiMajor = 56,
    kOvbAtAbiMinor = 58,
    kOvbAtReserved = 60,
};

// Spans written when spans are not kept, and for a span without a source.
constexpr const char *kOvbStrippedSource = "<stripped>";

// ---- the loaded module ----

struct ov_bytecode_module {
    std::atomic<uint64_t> refcount;
    uint32_t format_major;
    uint32_t format_minor;
    uint32_t abi_major;
    uint32_t abi_minor;
    uint32_t flags;  // header flags plus OV_BYTECODE_FLAG_VERIFIED
    uint32_t checksum;
    uint8_t id[32];
    uint8_t *image;
    uint64_t image_size;
    char *origin;
    char *name;
    char *version;
    uint64_t required_capabilities;
    ov_bytecode_import *imports;  // texts owned by the module
    size_t import_count;
    ov_bytecode_export *exports;  // texts owned by the module
    size_t export_count;
    char *signature_algorithm;
    char *signer_name;
    uint8_t *signature;
    size_t signature_length;
    ov_ir_module *ir;
    ov_prepared_module *prepared;
};

// ---- errors ----

// Records an error: frees the old message of an initialised record, clears
// it, then stores status, offset, code (cut to 15 characters) and the whole
// formatted message (never cut). A zero-filled record is initialised first;
// a null record, or one whose size word is too small to be ours, is left alone.
void bytecode_error_set(ov_bytecode_error *error, uint32_t status, uint64_t offset,
                        const char *code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void ov_bytecode_error_setv(ov_bytecode_error *error, uint32_t status, uint64_t offset,
                            const char *code, const char *format, va_list args)
    __attribute__((format(printf, 5, 0)));

// Texts and counts shared by the reader and the writer's limit checks.
#define OVB_MSG_COUNT_LIMIT "%s count %u exceeds loader limit %u"
#define OVB_MSG_STRING_LIMIT "string length %u exceeds loader limit %u"
#define OVB_MSG_BLOB_LIMIT "binary blob length %u exceeds loader limit %u"
#define OVB_MSG_RECORD_LIMIT "bytecode record count exceeds loader limit of %llu"
#define OVB_MSG_IMAGE_LIMIT "bytecode image size %zu exceeds loader limit of %llu"

// ---- metadata rules ----

// Non-null, non-empty, and every byte printable ASCII (32 to 126).
bool ov_bytecode_printable(const char *text);

// Upper bound of the class property and method counts the reader accepts.
uint32_t ov_bytecode_member_limit(const ov_bytecode_limits &limits);

// The VM ABI minor the IR's call.builtin instructions need (4 to 12).
uint32_t rest_required_vm_minor(const ov_ir_module *module);

// Built-in id of `name` exactly as ov_builtin_id_for_name gives it, through a
// sorted index instead of a scan of the table: loaders and the prepared image
// ask once per call.builtin of every module.
uint32_t ov_bytecode_builtin_id(const char *name);
// builtin_required_vm_minor through the same index.
uint32_t ov_bytecode_builtin_required_minor(const char *name);

// Names looked up and compared ASCII case-insensitively through a sorted
// index, so that checks over many imports, exports, functions or classes stay
// O(n log n) for crafted modules. Names are borrowed.
class ov_bytecode_name_index {
public:
    // Entry i has name names[i] (null names are never found) and value ids[i].
    void add(const char *name, uint32_t id);
    void build();  // call after the last add
    // The value of the first entry added under `name`, or OV_IR_NONE.
    uint32_t first(const char *name) const;
    // For each entry: is a later entry (in adding order) equal to it?
    std::vector<bool> later_duplicates() const;

private:
    struct entry {
        const char *name;
        uint32_t id;
        size_t order;
    };
    std::vector<entry> entries_;
};

// resolve_export_target through sorted name indices of one IR module.
class ov_bytecode_export_resolver {
public:
    explicit ov_bytecode_export_resolver(const ov_ir_module *module);
    bool resolve(uint32_t kind, const char *target, uint32_t *id_out) const;

private:
    ov_bytecode_name_index functions_;
    ov_bytecode_name_index procedures_;
    ov_bytecode_name_index classes_;
    ov_bytecode_name_index globals_;
};

// Runs the IR verifier for its first finding. True when the module passes;
// otherwise records `code` with status 10 and `prefix` followed by ": ", the
// finding's code, " " and its message (or the bare prefix without a finding).
bool ov_bytecode_verify_ir(const ov_ir_module *module, ov_bytecode_error *error, const char *code,
                           const char *prefix);

// Builds the prepared image of a freshly decoded module (the loader's step).
bool ov_bytecode_prepare(ov_bytecode_module *module, ov_bytecode_error *error);

// Writes `size` bytes to `path` through an exclusive temporary sibling.
bool write_image_atomic(const uint8_t *image, uint64_t size, const char *path,
                        ov_bytecode_error *error);

// ---- little-endian access ----

inline uint16_t ov_bytecode_get_u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t ov_bytecode_get_u32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t ov_bytecode_get_u64(const uint8_t *p) {
    return uint64_t{ov_bytecode_get_u32(p)} | uint64_t{ov_bytecode_get_u32(p + 4)} << 32;
}
inline void ov_bytecode_put_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void ov_bytecode_put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
inline void ov_bytecode_put_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

#endif  // ZARNO_VM_BYTECODE_FORMAT_H
