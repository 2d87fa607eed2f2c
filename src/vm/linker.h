// The module linker: a set of verified bytecode modules, the bindings that stand for the
// built-in routines and for native module functions, and the resolved import table that the
// link image and the persistent sessions read.
//
// A module is checked against the capability mask and the signature policy when it is added;
// linking resolves every import of every module, by module name, symbol, symbol kind and
// version constraint, against the other modules' exports or the bindings. Names are matched
// ASCII case-insensitively throughout.
//
// Invariants: the linked flag is set only by a successful link and cleared by every change of
// the module set or the bindings, so a consumer that sees it linked reads a table that matches
// the modules. The import table holds one entry per import, in module order and then import
// order, so the entry of import i of module m sits at m's import base plus i.
//
// Threads: a linker has no lock and belongs to the thread that uses it; the busy flag only
// guards against re-entry from a verifier callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/native_module.h"
#include "vm/types.h"

struct ov_bytecode_module;

enum ov_vm_link_status : uint32_t {
    OV_VM_LINK_OK = 0,
    OV_VM_LINK_INVALID_ARGUMENT = 1,    // OVL6001
    OV_VM_LINK_OUT_OF_MEMORY = 2,       // OVL6002
    OV_VM_LINK_DUPLICATE_MODULE = 3,    // OVL6003
    OV_VM_LINK_DUPLICATE_SYMBOL = 4,    // OVL6004
    OV_VM_LINK_UNRESOLVED_IMPORT = 5,   // OVL6005
    OV_VM_LINK_VERSION_MISMATCH = 6,    // OVL6006
    OV_VM_LINK_CAPABILITY_DENIED = 7,   // OVL6007
    OV_VM_LINK_SIGNATURE_REQUIRED = 8,  // OVL6008
    OV_VM_LINK_NOT_LINKED = 9,
    OV_VM_LINK_BUSY = 10,               // OVL6010
    OV_VM_LINK_SIGNATURE_INVALID = 11,  // OVL6009
};

// Caller-owned. Initialise with ov_vm_link_error_init; a failure replaces the previous error,
// and a success leaves the record as it was.
struct ov_vm_link_error {
    uint32_t size;    // set by ov_vm_link_error_init
    uint32_t status;  // ov_vm_link_status
    char code[16];    // "OVL6001"...; empty for none
    char *message;    // owned by the record
};

// Decides whether a signed module's signature is accepted. `message` holds capacity bytes (384)
// and starts empty; text left there is added to the refusal message.
typedef bool (*ov_vm_signature_verifier)(const ov_bytecode_module *module,
                                         const uint8_t module_id[32], const char *algorithm,
                                         const char *signer, const uint8_t *signature,
                                         size_t signature_length, void *user_data, char *message,
                                         size_t capacity);

inline constexpr size_t OV_VM_SIGNATURE_MESSAGE_CAPACITY = 384;

// Caller-owned; ov_vm_linker_config_init fills the defaults. ov_vm_linker_create refuses a record
// whose size is below the full record.
struct ov_vm_linker_config {
    uint32_t size;
    uint32_t flags;                      // no flag is defined; copied
    uint64_t allowed_capabilities;       // all bits by default
    uint8_t require_signature_metadata;  // unsigned modules are refused
    uint8_t reject_ambiguous_exports;  // two modules exporting one symbol of one kind fail the link
    uint8_t require_cryptographic_verification;  // a verifier must accept every module
    ov_vm_signature_verifier verifier;
    void *verifier_user_data;
};

// What an import resolved to. Texts are borrowed from the linker's bindings or from the
// exporting module and stay valid while both live.
struct ov_vm_link_resolution {
    uint32_t kind;                     // the ov_module_symbol_kind asked for
    const ov_bytecode_module *module;  // the exporting module; NULL for a binding
    const char *module_name;           // exporting module's name, or the binding's module name
    const char *symbol;                // the export's or the binding's symbol
    const char *target_name;           // the export's local target, or the binding's symbol
    uint32_t target_id;                // function or class index in the exporter; 0 for bindings
    const char *runtime_module_name;   // bindings only
    const char *runtime_symbol;        // bindings only
};

struct ov_vm_linker;

ov_vm_link_error *ov_vm_link_error_init(ov_vm_link_error *error);
// Frees the message and zeroes the whole record, size included.
void ov_vm_link_error_free(ov_vm_link_error *error);
// "ok" ... "signature invalid"; "unknown link status".
const char *ov_vm_link_status_name(uint32_t status);
// "linker: error <code>: <message>\n" to `stream` (standard error when NULL) for a record that
// holds an error; nothing otherwise.
void ov_vm_link_error_print(const ov_vm_link_error *error, FILE *stream);

ov_vm_linker_config *ov_vm_linker_config_init(ov_vm_linker_config *config);

// A new linker holding the 322 built-in bindings (every built-in under "zarno.core" and under
// "orvel.core"), or NULL with the error recorded. A NULL configuration means the defaults.
[[nodiscard]] ov_vm_linker *ov_vm_linker_create(const ov_vm_linker_config *config,
                                                ov_vm_link_error *error);
// Releases every module once and frees everything. NULL is accepted.
void ov_vm_linker_destroy(ov_vm_linker *linker);

// Checks the module against the policy; on success the linker retains it.
[[nodiscard]] ov_vm_link_status ov_vm_linker_add_module(ov_vm_linker *linker,
                                                        ov_bytecode_module *module,
                                                        ov_vm_link_error *error);
// A BUILTIN binding whose runtime module is "zarno.core".
[[nodiscard]] ov_vm_link_status ov_vm_linker_bind_builtin(ov_vm_linker *linker,
                                                          const char *module_name,
                                                          const char *symbol,
                                                          const char *runtime_symbol,
                                                          ov_vm_link_error *error);
// A NATIVE binding; the runtime module name is required.
[[nodiscard]] ov_vm_link_status ov_vm_linker_bind_native(
    ov_vm_linker *linker, const char *module_name, const char *symbol,
    const char *runtime_module_name, const char *runtime_symbol, ov_vm_link_error *error);
// One NATIVE binding per function of every module of the registry, under the module's name. A
// NULL or empty registry binds nothing. Bindings made before a failure stay.
[[nodiscard]] ov_vm_link_status ov_vm_linker_bind_static_native_modules(
    ov_vm_linker *linker, const ov_static_native_module_registry *registry,
    ov_vm_link_error *error);

// The first module named `name`, or NULL.
ov_bytecode_module *ov_vm_linker_find_module(const ov_vm_linker *linker, const char *name);
// The module whose id bytes 0-7 and 8-15, read big-endian, equal the two numbers; or NULL.
ov_bytecode_module *ov_vm_linker_find_module_by_id(const ov_vm_linker *linker, uint64_t high,
                                                   uint64_t low);

// Resolves one (module, symbol, kind) against the bindings (NATIVE, BUILTIN) or against the
// exports of the module of that name (other kinds). `out` is zeroed first when given.
[[nodiscard]] bool ov_vm_linker_resolve(const ov_vm_linker *linker, const char *module_name,
                                        const char *symbol, uint32_t kind,
                                        ov_vm_link_resolution *out);

[[nodiscard]] ov_vm_link_status ov_vm_linker_link(ov_vm_linker *linker, ov_vm_link_error *error);
bool ov_vm_linker_is_linked(const ov_vm_linker *linker);

size_t ov_vm_linker_module_count(const ov_vm_linker *linker);
ov_bytecode_module *ov_vm_linker_module_at(const ov_vm_linker *linker, size_t index);

// The resolution of import `import_index` of `module`: false unless linked, and false for an
// optional import left unresolved. `out` is zeroed first.
[[nodiscard]] bool ov_vm_linker_resolve_import(const ov_vm_linker *linker,
                                               const ov_bytecode_module *module,
                                               size_t import_index, ov_vm_link_resolution *out);

// The text form of the linker (standard output when `stream` is NULL).
void ov_vm_linker_dump(const ov_vm_linker *linker, FILE *stream);
