// Packages (.zpkg): one compiled bytecode module with its resources and native
// files, in an archive container of the package kind (host/archive.h).
//
// The metadata name the module and repeat its identity, so a package can be
// checked against the module inside it. Every value is text:
//
//   key                    value
//   archive.kind           "package"
//   archive.version        "1.0"
//   package.name           the module's name; not empty; equal to module.name
//   package.version        strict MAJOR.MINOR.PATCH; equal to module.version
//   package.description    free text (always written, may be empty; optional when read)
//   package.license        free text (as above)
//   module.name            the bytecode module's name
//   module.version         the bytecode module's version
//   module.id              64 hex digits: the module's SHA-256 id, written in lower case
//   module.path            "modules/" + the module name with every byte other than an
//                          ASCII letter, digit, "-" or "_" replaced by "_", + ".zbc"
//   module.capabilities    the module's required-capability mask in decimal (one or
//                          more digits, nothing else, no overflow; leading zeros allowed)
//
// Entries: the module (kind 1) at module.path, resources (kind 2) at
// "resources/" + target, native files (kind 3) at "native/<os>-<arch>/<file>"
// with os "linux", "macos" or "windows" and arch "x86_64" or "arm64".
//
// An opened package is consistent: its metadata agree with each other and the
// module entry loads as bytecode whose name, version, id and capabilities are
// exactly those of the metadata.
#ifndef ZARNO_HOST_PACKAGE_H
#define ZARNO_HOST_PACKAGE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "host/archive.h"
#include "host/bundle_entry.h"
#include "vm/bytecode.h"

// Statuses; the code of each is "OVPKG8000" plus the status.
enum ov_package_status : uint32_t {
    OV_PACKAGE_OK = 0,
    OV_PACKAGE_INVALID_ARGUMENT = 1,
    OV_PACKAGE_IO_ERROR = 2,
    OV_PACKAGE_BAD_FORMAT = 3,
    OV_PACKAGE_UNSUPPORTED_VERSION = 4,
    OV_PACKAGE_CORRUPT = 5,
    OV_PACKAGE_LIMIT_EXCEEDED = 6,
    OV_PACKAGE_IDENTITY_MISMATCH = 7,
    OV_PACKAGE_INVALID_MODULE = 8,
    OV_PACKAGE_SIGNATURE_REQUIRED = 9,
    OV_PACKAGE_INVALID_SIGNATURE = 10,
    OV_PACKAGE_CAPABILITY_DENIED = 11,
    OV_PACKAGE_NOT_FOUND = 12,
    OV_PACKAGE_CACHE_ERROR = 13,
};

// Caller-owned. Initialise with ov_package_error_init, release with
// ov_package_error_free. A later error replaces an earlier one.
struct ov_package_error {
    uint32_t size;    // sizeof(ov_package_error), set by ov_package_error_init
    uint32_t status;  // ov_package_status
    uint64_t offset;  // byte offset of the fault where one applies, else 0
    char code[16];    // "OVPKG8005", or an archive code such as "OVA8007"
    char *message;    // owned
};

// An opened, checked package. Owned by the caller of ov_package_open and
// freed with ov_package_close; immutable, so several threads may read it.
struct ov_package {
    ov_archive *archive;             // owned
    uint64_t module_index;           // index of the module entry in archive->entries
    uint64_t required_capabilities;  // parsed module.capabilities
};

// A resource file to pack; `size` must cover the whole record.
struct ov_package_resource_spec {
    uint32_t size;            // sizeof(ov_package_resource_spec)
    const char *source_path;  // file to read
    const char *target;       // relative path inside "resources/"
};

// A native file to pack; `size` must cover the whole record.
struct ov_package_native_spec {
    uint32_t size;            // sizeof(ov_package_native_spec)
    const char *source_path;  // file to read
    const char *file_name;    // relative path inside "native/<os>-<arch>/"
    const char *os;           // "linux", "macos" or "windows" (exact)
    const char *arch;         // "x86_64" or "arm64" (exact)
};

// Signs a package being built. Called once with `output` null to learn the
// signature's size, then once with a buffer of exactly that size, and must
// return the same size both times. `signing_id`: the 32 bytes to sign.
// `message` (capacity `message_capacity`, 256, zeroed before each call)
// receives a reason when the provider fails. Returns the signature's size,
// 0 for failure.
typedef uint64_t (*ov_package_signing_provider)(const uint8_t *signing_id, const char *algorithm,
                                                const char *signer, uint8_t *output,
                                                uint64_t capacity, void *user_data, char *message,
                                                size_t message_capacity);

// Judges a signed package: true when the signature over `signing_id` (32
// bytes) is trusted. Everything is borrowed for the call. `message` as above.
typedef bool (*ov_package_trust_provider)(const ov_package *package, const uint8_t *signing_id,
                                          const char *algorithm, const char *signer,
                                          const uint8_t *signature, uint64_t signature_size,
                                          void *user_data, char *message, size_t message_capacity);

// Caller-owned, read during ov_package_create only. A signature comes either
// as bytes (signature_size not 0) or from a provider, never both.
struct ov_package_create_options {
    uint32_t size;            // sizeof(ov_package_create_options)
    const char *description;  // null: empty
    const char *license;      // null: empty
    const ov_package_resource_spec *resources;
    size_t resource_count;
    const ov_package_native_spec *natives;
    size_t native_count;
    const char *signature_algorithm;
    const char *signer_name;
    const uint8_t *signature;
    uint64_t signature_size;  // 0: unsigned, unless a provider signs
    ov_package_signing_provider signing_provider;
    void *signing_user_data;
};

// What ov_package_verify demands of a package.
//
// The two signature bytes mean different things: require_signature only asks
// that a signature be PRESENT; verify_signature asks that it be EXAMINED,
// which only a trust provider can do (asking without one fails). A signed
// package checked under a policy with neither verify_signature nor a provider
// passes WITHOUT ITS SIGNATURE BEING EXAMINED: the container itself never
// checks signatures. A tool that relies on a signature sets a provider.
struct ov_package_verify_policy {
    uint32_t size;                             // sizeof(ov_package_verify_policy)
    uint8_t require_signature;                 // 1: an unsigned package is refused
    uint8_t verify_signature;                  // 1: a provider must accept the signature
    uint64_t allowed_capabilities;             // required capabilities must lie inside this mask
    ov_package_trust_provider trust_provider;  // null: none; when set it is always asked
    void *trust_user_data;
};

// One native file of a package for one system and architecture. Texts are
// borrowed from the package (path, file name) or from the caller (os, arch).
struct ov_package_native_file {
    const char *path;       // the whole entry path
    const char *os;         // as asked
    const char *arch;       // as asked
    const char *file_name;  // the path after "native/<os>-<arch>/"
    uint64_t size;
};

// ---- errors ----

// Clears the record and sets its size word; returns it (null gives null).
ov_package_error *ov_package_error_init(ov_package_error *error);
// Frees the message and clears the whole record (null ignored).
void ov_package_error_free(ov_package_error *error);
// "ok" ... "package cache error"; "unknown package status" above 13.
const char *ov_package_status_name(uint32_t status);
// Writes "package: error <code>[ at byte <offset>]: <message>\n" to `stream`
// (standard error when null); nothing for a null record or status 0.
void ov_package_error_print(const ov_package_error *error, FILE *stream);

// ---- building ----

// Sets the size word and clears everything else; returns `options`.
ov_package_create_options *ov_package_create_options_init(ov_package_create_options *options);

// Builds a package from the .zbc file at `bytecode_path` and writes it to
// `output_path` atomically; `options` null means no description, license,
// resources, natives or signature. A failed build leaves the output as it was.
[[nodiscard]] bool ov_package_create(const char *bytecode_path, const char *output_path,
                                     const ov_package_create_options *options,
                                     ov_package_error *error);

// Writes a copy of the package at `input`, signed with the given signature,
// to `output` atomically. The archive id stays the same. Every argument is
// required and non-empty.
[[nodiscard]] bool ov_package_attach_signature(const char *input, const char *output,
                                               const char *algorithm, const char *signer,
                                               const uint8_t *signature, uint64_t size,
                                               ov_package_error *error);

// ---- opening and accessors ----

// Opens and checks the package at `path`. Returns a new package (free with
// ov_package_close) or null with the error filled.
[[nodiscard]] ov_package *ov_package_open(const char *path, ov_package_error *error);
void ov_package_close(ov_package *package);  // null ignored

// Borrowed texts; "" for a null package or a missing value.
const char *ov_package_origin(const ov_package *package);
const char *ov_package_name(const ov_package *package);
const char *ov_package_version(const ov_package *package);
const char *ov_package_description(const ov_package *package);
const char *ov_package_license(const ov_package *package);
const char *ov_package_module_name(const ov_package *package);
const char *ov_package_module_version(const ov_package *package);

uint64_t ov_package_required_capabilities(const ov_package *package);  // 0 for null
// The archive's 32-byte id and signing id (borrowed); null for null.
const uint8_t *ov_package_id(const ov_package *package);
const uint8_t *ov_package_signing_id(const ov_package *package);
// 64 lowercase hex digits and a NUL into out[65]; "" for null.
void ov_package_id_hex(const ov_package *package, char out[65]);
void ov_package_signing_id_hex(const ov_package *package, char out[65]);

bool ov_package_is_signed(const ov_package *package);
const char *ov_package_signature_algorithm(const ov_package *package);  // "" when unsigned
const char *ov_package_signer_name(const ov_package *package);          // "" when unsigned
// Borrowed signature bytes and their size in *size_out (when given); null
// and 0 when unsigned.
const uint8_t *ov_package_signature(const ov_package *package, uint64_t *size_out);

uint64_t ov_package_entry_count(const ov_package *package);  // 0 for null
// Clears *info, then describes entry `index`; false for a bad index or a
// missing argument.
bool ov_package_entry_at(const ov_package *package, uint64_t index, ov_bundle_entry_info *info);
// Borrowed bytes of entry `index` and their size in *size_out (when given);
// null and 0 for a bad index.
const uint8_t *ov_package_entry_data(const ov_package *package, uint64_t index, uint64_t *size_out);
// Writes the bytes of entry `index` to `destination` atomically.
[[nodiscard]] bool ov_package_extract_entry(const ov_package *package, uint64_t index,
                                            const char *destination, ov_package_error *error);

// ---- module, verification, native files ----

// Loads the module entry as bytecode (default load options, the package's
// origin) and checks it against the metadata. Returns a module with one
// reference (free with ov_bytecode_module_free) or null.
[[nodiscard]] ov_bytecode_module *ov_package_load_module(const ov_package *package,
                                                         ov_package_error *error);

// Sets the size word: no signature required or verified, every capability
// allowed, no provider; returns `policy`.
ov_package_verify_policy *ov_package_verify_policy_init(ov_package_verify_policy *policy);

// Checks capabilities and signature under `policy` (see the policy record:
// a signature is examined only by a provider), then loads and checks the
// module. `policy` null: no capability check and no signature demands.
[[nodiscard]] bool ov_package_verify(const ov_package *package,
                                     const ov_package_verify_policy *policy,
                                     ov_package_error *error);

// Native files of `os` ("linux", "macos", "windows") and `arch` ("x86_64",
// "arm64"), exact case; any other name matches nothing.
uint64_t ov_package_native_count(const ov_package *package, const char *os, const char *arch);
// Fills *file for the index-th match in entry order; false when there is none.
bool ov_package_native_at(const ov_package *package, const char *os, const char *arch,
                          uint64_t index, ov_package_native_file *file);

#endif  // ZARNO_HOST_PACKAGE_H
