// Bytecode modules: loading `.zbc` images into verified, reference-counted
// modules, encoding IR into images, writing them to files atomically and
// listing them as text.
//
// A bytecode image is one IR module (vm/ir.h) serialised field by field behind
// a 64-byte header, with module metadata (name, version, capabilities, imports,
// exports, an optional signature). The layout is in vm/bytecode_format.h. The
// reader is the system's front door for outside bytes: every count is held to
// a loader limit before anything is allocated, and every malformed image ends
// in an OVB error code with the offset where it went wrong.
//
// A loaded module is immutable: its IR, its prepared dispatch image
// (vm/bytecode_prepared.h) and every text an accessor returns live exactly as
// long as the module, and any number of threads may read them at once.
//
// Failures are reported only through a caller-owned ov_bytecode_error; nothing
// is printed unless the caller asks. Running out of memory ends the process
// (ov_xmalloc family), so status 2 is never reported.
#ifndef ZARNO_VM_BYTECODE_H
#define ZARNO_VM_BYTECODE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vm/ir.h"

// ---- status and errors ----

enum ov_bytecode_status : uint32_t {
    OV_BYTECODE_OK = 0,
    OV_BYTECODE_INVALID_ARGUMENT = 1,
    OV_BYTECODE_OUT_OF_MEMORY = 2,
    OV_BYTECODE_IO_ERROR = 3,
    OV_BYTECODE_BAD_MAGIC = 4,
    OV_BYTECODE_UNSUPPORTED_VERSION = 5,
    OV_BYTECODE_TRUNCATED = 6,
    OV_BYTECODE_CORRUPT = 7,
    OV_BYTECODE_LIMIT_EXCEEDED = 8,
    OV_BYTECODE_CHECKSUM_MISMATCH = 9,
    OV_BYTECODE_VERIFICATION_FAILED = 10,
};

// Caller-owned. Initialise with ov_bytecode_error_init (a zero-filled record
// is initialised on first use), release with ov_bytecode_error_free. A later
// error replaces an earlier one.
struct ov_bytecode_error {
    uint32_t size;    // sizeof(ov_bytecode_error), set by the init function
    uint32_t status;  // ov_bytecode_status; 0 while no error was recorded
    uint64_t offset;  // header field at fault, payload position, or a byte count
    char code[16];    // "OVB5006"...; empty means "OVB5000"
    char *message;    // owned by the record
};

// Zeroes the record and sets its size word; returns it (null accepted).
ov_bytecode_error *ov_bytecode_error_init(ov_bytecode_error *error);
// Frees the message and zeroes the whole record, size word included (null accepted).
void ov_bytecode_error_free(ov_bytecode_error *error);
// "ok", "invalid argument", ... "verification failed"; "unknown bytecode status".
const char *ov_bytecode_status_name(uint32_t status);
// Writes "bytecode:<offset>: error <code>: <message>\n" to `stream` (standard
// error when null) when the record holds an error; otherwise nothing.
void ov_bytecode_error_print(const ov_bytecode_error *error, FILE *stream);

// ---- loader limits and options ----

// Bounds on what a crafted image can make the loader allocate. Each table
// count is checked against its limit before its table is allocated.
struct ov_bytecode_limits {
    uint32_t size;                          // sizeof(ov_bytecode_limits)
    uint64_t max_image_bytes;               // 512 MiB
    uint32_t max_string_bytes;              // 16 MiB, the longest string
    uint32_t max_globals;                   // 100000
    uint32_t max_classes;                   // 100000
    uint32_t max_functions;                 // 100000
    uint32_t max_slots_per_function;        // 100000; also bounds registers and iterators
    uint32_t max_blocks_per_function;       // 100000
    uint32_t max_instructions_per_block;    // 1000000
    uint32_t max_operands_per_instruction;  // 1000000
    uint32_t max_imports;                   // 100000
    uint32_t max_exports;                   // 100000
    uint32_t max_blob_bytes;                // 16 MiB, the longest blob (the signature)
    uint64_t max_total_records;             // 10000000, all tables together
};

// A record smaller than a full one is ignored as a whole (defaults are used);
// limits whose own size word is too small fall back to the default limits
// while the two flags are kept.
struct ov_bytecode_load_options {
    uint32_t size;  // sizeof(ov_bytecode_load_options)
    ov_bytecode_limits limits;
    uint8_t check_crc;  // bit 0: check the payload CRC-32 (default 1)
    uint8_t verify;     // 1: structural verification (default 1)
};

// Sets the size word and every default; returns `limits` (null accepted).
ov_bytecode_limits *ov_bytecode_limits_init(ov_bytecode_limits *limits);
// Sets the size word, the default limits, check_crc 1 and verify 1.
ov_bytecode_load_options *ov_bytecode_load_options_init(ov_bytecode_load_options *options);

// ---- module metadata rows (texts owned by the module) ----

struct ov_bytecode_import {
    const char *module;      // module the symbol comes from
    const char *constraint;  // version constraint; "" means any version
    const char *symbol;      // name in that module
    const char *local_name;  // name in this module; unique ASCII case-insensitively
    uint32_t kind;           // ov_module_symbol_kind, 1 to 6
    uint8_t optional;        // 0 or 1
};

struct ov_bytecode_export {
    const char *symbol;  // exported name; unique ASCII case-insensitively
    const char *target;  // local function, procedure, class or global
    uint32_t kind;       // ov_module_symbol_kind, 1 to 6
    uint32_t target_id;  // index of the function, class or global
};

// ---- loading ----

struct ov_bytecode_module;

// Checks and copies `image` (`size` bytes; the caller keeps its buffer),
// decodes it into IR under the options' limits, checks the ABI it needs,
// verifies it when options ask, and prepares its dispatch image. `origin`
// (null or empty gives "<memory>") names it in listings; `options` null means
// the defaults; `error` may be null. Returns a module with one reference, or
// null with the error recorded and nothing left behind.
[[nodiscard]] ov_bytecode_module *ov_bytecode_load_memory(const void *image, uint64_t size,
                                                          const char *origin,
                                                          const ov_bytecode_load_options *options,
                                                          ov_bytecode_error *error);

// The same for an image whose SHA-256 the caller already holds, computed over exactly these
// bytes and checked against a stored digest (an archive entry's, checked when the archive was
// opened): `id` becomes the module id without the image being hashed again. A null `id`
// hashes it.
[[nodiscard]] ov_bytecode_module *ov_bytecode_load_memory_identified(
    const void *image, uint64_t size, const uint8_t id[32], const char *origin,
    const ov_bytecode_load_options *options, ov_bytecode_error *error);

// Reads the whole file at `path` and loads it with the path as origin.
[[nodiscard]] ov_bytecode_module *ov_bytecode_load_file(const char *path,
                                                        const ov_bytecode_load_options *options,
                                                        ov_bytecode_error *error);

// Structural verification of a loaded module: identity metadata, imports,
// exports, signature metadata, then the IR verifier. Reads the module only,
// so it may run again on a shared module (the command line's verify does).
[[nodiscard]] bool ov_bytecode_verify(const ov_bytecode_module *module, ov_bytecode_error *error);

// ---- reference counting (atomic, sequentially consistent) ----

// Adds a reference; returns `module` (null accepted).
ov_bytecode_module *ov_bytecode_module_retain(ov_bytecode_module *module);
// Drops a reference; the last one frees the module and everything it owns.
void ov_bytecode_module_free(ov_bytecode_module *module);

// ---- accessors (null module gives the value in brackets) ----

// Flag bits of ov_bytecode_module_flags.
constexpr uint32_t OV_BYTECODE_FLAG_SPANS = 1u << 0;     // source spans kept (header flag)
constexpr uint32_t OV_BYTECODE_FLAG_VERIFIED = 1u << 1;  // verification passed during the load

const ov_ir_module *ov_bytecode_ir_module(const ov_bytecode_module *module);          // [null]
uint32_t ov_bytecode_module_format_major(const ov_bytecode_module *module);           // [0]
uint32_t ov_bytecode_module_format_minor(const ov_bytecode_module *module);           // [0]
uint32_t ov_bytecode_module_vm_abi_major(const ov_bytecode_module *module);           // [0]
uint32_t ov_bytecode_module_vm_abi_minor(const ov_bytecode_module *module);           // [0]
uint32_t ov_bytecode_module_flags(const ov_bytecode_module *module);                  // [0]
uint32_t ov_bytecode_module_checksum(const ov_bytecode_module *module);               // [0]
uint64_t ov_bytecode_module_image_size(const ov_bytecode_module *module);             // [0]
uint64_t ov_bytecode_module_required_capabilities(const ov_bytecode_module *module);  // [0]
const char *ov_bytecode_module_origin(const ov_bytecode_module *module);   // ["<memory>"]
const char *ov_bytecode_module_name(const ov_bytecode_module *module);     // ["<module>"]
const char *ov_bytecode_module_version(const ov_bytecode_module *module);  // ["0.0.0"]
// The IR module's source name ["<source>"].
const char *ov_bytecode_module_source_name(const ov_bytecode_module *module);
size_t ov_bytecode_module_function_count(const ov_bytecode_module *module);  // [0]
size_t ov_bytecode_module_class_count(const ov_bytecode_module *module);     // [0]
size_t ov_bytecode_module_import_count(const ov_bytecode_module *module);    // [0]
size_t ov_bytecode_module_export_count(const ov_bytecode_module *module);    // [0]
// Copies row `index` into *out (texts stay owned by the module); false for a
// null module or out, or an index not below the count.
bool ov_bytecode_module_import_at(const ov_bytecode_module *module, size_t index,
                                  ov_bytecode_import *out);
bool ov_bytecode_module_export_at(const ov_bytecode_module *module, size_t index,
                                  ov_bytecode_export *out);
const char *ov_bytecode_module_signature_algorithm(const ov_bytecode_module *module);  // [""]
const char *ov_bytecode_module_signer_name(const ov_bytecode_module *module);          // [""]
// The signature bytes [null]; their count goes to *length_out when given [0].
const uint8_t *ov_bytecode_module_signature(const ov_bytecode_module *module, size_t *length_out);
// The 32 bytes of the module id, the SHA-256 of the whole image [null].
const uint8_t *ov_bytecode_module_id(const ov_bytecode_module *module);
// Writes the id's 64 lower-case hex digits and a NUL to out[65]; a null module
// writes the empty text, a null `out` nothing.
void ov_bytecode_module_id_hex(const ov_bytecode_module *module, char *out);
// Id bytes 0-7 and 8-15 read big-endian [0]: the compact key of a module.
uint64_t ov_bytecode_module_id_high64(const ov_bytecode_module *module);
uint64_t ov_bytecode_module_id_low64(const ov_bytecode_module *module);

// ---- writing ----

// Bit 0 of ov_bytecode_write_options.flags: keep source spans. No other bit.
constexpr uint32_t OV_BYTECODE_WRITE_SPANS = 1u << 0;

// Import specification; `size` must cover the whole record.
struct ov_bytecode_import_spec {
    uint32_t size;           // sizeof(ov_bytecode_import_spec)
    const char *module;      // required, printable ASCII
    const char *constraint;  // null or empty: any version
    const char *symbol;      // required, printable ASCII
    const char *local_name;  // null or empty: the symbol
    uint32_t kind;           // ov_module_symbol_kind, 1 to 6
    uint8_t optional;        // 0 or 1
};

// Export specification; `size` must cover the whole record.
struct ov_bytecode_export_spec {
    uint32_t size;       // sizeof(ov_bytecode_export_spec)
    const char *symbol;  // exported name
    const char *target;  // local function, procedure, class or global; null or empty: the symbol
    uint32_t kind;       // ov_module_symbol_kind: FUNCTION, PROCEDURE, CLASS or GLOBAL resolve
};

// Caller-owned; only read during a call. A record smaller than a full one is
// ignored as a whole (defaults are used).
struct ov_bytecode_write_options {
    uint32_t size;                   // sizeof(ov_bytecode_write_options)
    uint32_t flags;                  // OV_BYTECODE_WRITE_SPANS (default set)
    const char *module_name;         // null or empty: default_module_name of the source name
    const char *module_version;      // null or empty: "0.0.0"
    uint64_t required_capabilities;  // bit mask, default 0
    const ov_bytecode_import_spec *imports;
    size_t import_count;  // must equal the IR module's import_count
    const ov_bytecode_export_spec *exports;
    size_t export_count;
    const char *signature_algorithm;  // null means empty
    const char *signer_name;          // null means empty
    const uint8_t *signature;
    size_t signature_length;     // 0: unsigned
    uint8_t no_default_exports;  // with no export specification: 0 exports every
                                 // function, procedure and class, 1 exports nothing
};

// Zeroes the options, sets the size word, flags 1 and version "0.0.0"; returns
// `options` (null gives null).
ov_bytecode_write_options *ov_bytecode_write_options_init(ov_bytecode_write_options *options);
// Zero the import or export record and set its size word; return it (null gives null).
ov_bytecode_import_spec *ov_bytecode_import_spec_init(ov_bytecode_import_spec *spec);
ov_bytecode_export_spec *ov_bytecode_export_spec_init(ov_bytecode_export_spec *spec);

// Encodes `module` with `options` (null: defaults). Sets *image_out to null
// and *size_out to 0 first; on success stores a new heap image (caller frees
// with free()) and its size. Refuses everything the loader would refuse under
// its default limits, so an image it makes always loads.
[[nodiscard]] bool encode_ir_image(const ov_ir_module *module,
                                   const ov_bytecode_write_options *options, uint8_t **image_out,
                                   uint64_t *size_out, ov_bytecode_error *error);

// Encodes and loads the image back (origin: the IR's source name). Returns a
// module with one reference or null.
[[nodiscard]] ov_bytecode_module *ov_bytecode_from_ir(
    const ov_ir_module *module, const ov_bytecode_write_options *write_options,
    const ov_bytecode_load_options *load_options, ov_bytecode_error *error);

// Encodes and writes the image to `path` atomically. The destination is either
// untouched or wholly replaced; no temporary file is left behind.
[[nodiscard]] bool ov_bytecode_write_ir_file(const ov_ir_module *module, const char *path,
                                             const ov_bytecode_write_options *write_options,
                                             ov_bytecode_error *error);

// Writes a loaded module's image, byte for byte as loaded, to `path` atomically.
[[nodiscard]] bool ov_bytecode_write_file(const ov_bytecode_module *module, const char *path,
                                          ov_bytecode_error *error);

// The module name formed from a source name: the text after the last slash or
// backslash ("module" for null or empty), without its last extension unless the
// dot is its first character, "module" when nothing remains, every byte other
// than an ASCII letter, digit, "-", "." or "_" replaced by "_". New heap text
// (caller frees). "src/app/main.zarno" gives "main".
char *default_module_name(const char *source_name);

// Finds the local target of an export: FUNCTION the first function of IR kind
// function, PROCEDURE the first procedure, CLASS the first class, GLOBAL the
// first global, named `target` ASCII case-insensitively. Stores that function's
// id, class's id or global's index in *id_out. False for NATIVE and BUILTIN,
// a null target or a missing name. A linear scan: code that resolves many
// exports uses the hashed resolver of the writer and the verifier.
bool resolve_export_target(const ov_ir_module *module, uint32_t kind, const char *target,
                           uint32_t *id_out);

// ---- listing ----

// Writes the header comment block, the import and export tables and the IR
// listing of `module` to `stream` (standard output when null); returns the
// result of the last write. A null module or one without IR prints
// "<invalid Zarno bytecode module>\n" only.
int ov_bytecode_disassemble(const ov_bytecode_module *module, FILE *stream);

#endif  // ZARNO_VM_BYTECODE_H
