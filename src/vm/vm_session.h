// VM sessions and VM callbacks: a persistent linked program bound to one virtual machine and one
// thread, and counted handles on its exported routines.
//
// A session is created once from a linked ov_vm_linker and a primary module. It builds its own
// session image of all linked modules (vm/link_image.h) and keeps one engine session on it, so
// global variables keep their values from call to call. Hosts call exported routines by module
// and symbol, call the application entry, read and write PUBLIC variables by module and name,
// and hold callbacks on exported FUNCTIONs and PROCEDUREs.
//
// Invariants:
// - A session and its virtual machine share one executing flag for every call and every PUBLIC
//   access: while one runs, every other is refused with BUSY, so a routine cannot re-enter its
//   own session through a host callback.
// - A session cannot be destroyed while callbacks or form dispatchers on it are alive; each
//   callback raises the live-callback count for its whole life.
// - Every operation taking an error record clears it first, so it describes only that call.
//
// Threads: with owner-thread enforcement (the default) every call, PUBLIC access, callback
// creation and destruction must run on the owner thread (the thread that owns the virtual
// machine's runtime); the counters and flags are plain fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/ir.h"
#include "vm/vm.h"

struct ov_vm_linker;
struct ov_vm_engine_session;
struct ov_bytecode_module;

// The code of an error record with status n (1 to 16) is OVVS7000 plus n.
enum ov_vm_session_status : uint32_t {
    OV_VM_SESSION_OK = 0,
    OV_VM_SESSION_INVALID_ARGUMENT = 1,
    OV_VM_SESSION_ABI_MISMATCH = 2,
    OV_VM_SESSION_NOT_LINKED = 3,
    OV_VM_SESSION_MODULE_NOT_FOUND = 4,
    OV_VM_SESSION_SYMBOL_NOT_FOUND = 5,
    OV_VM_SESSION_WRONG_SYMBOL_KIND = 6,
    OV_VM_SESSION_ARITY_MISMATCH = 7,
    OV_VM_SESSION_WRONG_THREAD = 8,
    OV_VM_SESSION_BUSY = 9,
    OV_VM_SESSION_OUT_OF_MEMORY = 10,
    OV_VM_SESSION_RUNTIME_ERROR = 11,
    OV_VM_SESSION_ARGUMENT_RUNTIME_MISMATCH = 12,
    OV_VM_SESSION_CALLBACKS_ACTIVE = 13,
    OV_VM_SESSION_FORM_BINDING_ERROR = 14,
    OV_VM_SESSION_NOT_FOUND = 15,
    OV_VM_SESSION_INTERNAL_ERROR = 16,
};

// Caller-owned. Initialise with ov_vm_session_error_init.
struct ov_vm_session_error {
    uint32_t size;    // set by ov_vm_session_error_init
    uint32_t status;  // ov_vm_session_status
    char code[16];    // "OVVS7001" ... "OVVS7016"; empty for none
    char *message;    // owned by the record
};

inline constexpr uint32_t OV_VM_SESSION_ABI_VERSION = 0x00010001u;

// Caller-owned; ov_vm_session_config_init fills the defaults. A record must reach its `abi`
// field; flags it does not reach keep their defaults.
struct ov_vm_session_config {
    uint32_t size;
    uint32_t abi;                    // OV_VM_SESSION_ABI_VERSION; 0x00010000 is also accepted
    uint8_t enforce_owner_thread;    // 1: refuse other threads (WRONG_THREAD)
    uint8_t check_argument_runtime;  // 1: refuse heap values of other runtimes
};

// One export of a linked module; every text is owned by the session.
struct ov_vm_session_export {
    char *module_name;
    char *symbol;
    char *target_name;     // the exported routine's name in its module
    char *qualified_name;  // module "::" target: the routine's name in the session image
    uint32_t kind;         // ov_module_symbol_kind
    uint32_t target_id;
    const ov_ir_function *routine;  // FUNCTION and PROCEDURE exports; NULL for other kinds
    uint64_t parameter_count;
};

struct ov_vm_session {
    ov_vm_session_config config;  // size and ABI set to the current ones
    ov_vm *vm;                    // borrowed; must outlive the session
    ov_bytecode_module *image;    // the session image, owned
    ov_vm_engine_session *engine;
    ov_vm_session_export *exports;
    size_t export_count;
    char *primary_module_name;
    const char *image_name;  // the image's module name, or "<linked-session>"
    uint64_t owner_thread;
    uint64_t live_callbacks;
    uint64_t live_form_dispatchers;  // counted by the form event dispatcher
    uint64_t completed_calls;
    uint8_t executing;
};

struct ov_vm_session_info {
    uint32_t size;  // set by the caller to the full record size
    const char *primary_module_name;
    const char *image_name;
    uint64_t owner_thread_id;
    uint64_t export_count;
    uint64_t live_callbacks;
    uint64_t live_form_dispatchers;
    uint64_t completed_calls;
    uint8_t executing;
};

uint32_t ov_vm_session_abi_version(void);
bool ov_vm_session_abi_is_compatible(uint32_t abi);

ov_vm_session_config *ov_vm_session_config_init(ov_vm_session_config *config);
ov_vm_session_error *ov_vm_session_error_init(ov_vm_session_error *error);
// Frees the message and zeroes the record except its size.
void ov_vm_session_error_free(ov_vm_session_error *error);
// "OK" ... "INTERNAL_ERROR"; "UNKNOWN" above 16.
const char *ov_vm_session_status_name(uint32_t status);
// "session: error <code>: <message>\n" to `stream` (standard error when NULL) for a record that
// holds an error; nothing otherwise.
void ov_vm_session_error_print(const ov_vm_session_error *error, FILE *stream);

// A new session on the calling thread, or NULL with the error recorded. The linker must be
// linked and is needed only during the call.
[[nodiscard]] ov_vm_session *ov_vm_session_create(ov_vm *vm, const ov_vm_linker *linker,
                                                  const char *primary_module,
                                                  const ov_vm_session_config *config,
                                                  ov_vm_session_error *error);
// OK for NULL; WRONG_THREAD, BUSY or CALLBACKS_ACTIVE leave the session as it was.
[[nodiscard]] ov_vm_session_status ov_vm_session_destroy(ov_vm_session *session,
                                                         ov_vm_session_error *error);

[[nodiscard]] bool ov_vm_session_get_info(const ov_vm_session *session, ov_vm_session_info *out);
bool ov_vm_session_is_owner_thread(const ov_vm_session *session);
bool ov_vm_session_is_busy(const ov_vm_session *session);
uint64_t ov_vm_session_owner_thread_id(const ov_vm_session *session);
ov_runtime *ov_vm_session_runtime(const ov_vm_session *session);
ov_execution_context *ov_vm_session_context(const ov_vm_session *session);

// An export whose module and symbol match (ASCII case-insensitively) and whose kind is `kind`.
bool ov_vm_session_has_export(const ov_vm_session *session, const char *module_name,
                              const char *symbol, uint32_t kind);

// The PUBLIC variable module "::" name. *value_out is set to NULL first and receives a new
// reference owned by the caller.
[[nodiscard]] ov_vm_session_status ov_vm_session_get_public(ov_vm_session *session,
                                                            const char *module_name,
                                                            const char *variable_name,
                                                            ov_value *value_out,
                                                            ov_vm_session_error *error);
// Stores a copy of the lent value, through the variable's declared type check.
[[nodiscard]] ov_vm_session_status ov_vm_session_set_public(ov_vm_session *session,
                                                            const char *module_name,
                                                            const char *variable_name,
                                                            const ov_value *value,
                                                            ov_vm_session_error *error);

// Calls an exported FUNCTION or PROCEDURE with lent arguments; the result is the caller's.
[[nodiscard]] ov_vm_execution_result ov_vm_session_call_export(
    ov_vm_session *session, const char *module_name, const char *symbol, const ov_value *arguments,
    uint64_t argument_count, ov_vm_session_error *error);
// Calls routine `routine_name` ("Main" when NULL or empty) of `module_name` (the primary module
// when NULL) without arguments: as an export when it is one, else by its name in the image.
[[nodiscard]] ov_vm_execution_result ov_vm_session_call_entry(ov_vm_session *session,
                                                              const char *module_name,
                                                              const char *routine_name,
                                                              ov_vm_session_error *error);

// ---------------------------------------------------------------------------
// Callbacks.

struct ov_vm_callback {
    ov_vm_session *session;                    // borrowed
    const ov_vm_session_export *export_entry;  // borrowed from the session's export table
    uint64_t reference_count;
};

struct ov_vm_callback_info {
    uint32_t size;  // set by the caller to the full record size
    const char *module_name;
    const char *symbol;
    const char *target_name;  // the routine's name in its module
    uint32_t kind;            // OV_MODULE_SYMBOL_FUNCTION or OV_MODULE_SYMBOL_PROCEDURE
    uint64_t parameter_count;
};

// A callback with one reference on an exported FUNCTION or PROCEDURE, or NULL with the error
// recorded. Counts as a live callback of the session until its last release.
[[nodiscard]] ov_vm_callback *ov_vm_callback_create(ov_vm_session *session, const char *module_name,
                                                    const char *symbol, ov_vm_session_error *error);
// The callback, or NULL when its count cannot grow (the count is then unchanged).
ov_vm_callback *ov_vm_callback_retain(ov_vm_callback *callback);
// The last reference lowers the session's live-callback count and frees the callback; a
// callback whose count is already 0 is left alone.
void ov_vm_callback_release(ov_vm_callback *callback);
[[nodiscard]] bool ov_vm_callback_get_info(const ov_vm_callback *callback,
                                           ov_vm_callback_info *out);
// Calls the routine with lent arguments through every check of an export call.
[[nodiscard]] ov_vm_execution_result ov_vm_callback_invoke(ov_vm_callback *callback,
                                                           const ov_value *arguments,
                                                           uint64_t argument_count,
                                                           ov_vm_session_error *error);
// The same call in the shape of a native function: the returned value or the ERROR value (both
// owned by the caller, NULL otherwise) and an ov_status mapped from the session status.
[[nodiscard]] ov_status ov_vm_callback_invoke_native(ov_vm_callback *callback,
                                                     const ov_value *arguments,
                                                     uint64_t argument_count, ov_value *value_out,
                                                     ov_value *error_out);

// ---------------------------------------------------------------------------
// Internal operations, shared with the callbacks and the form event dispatcher.

// Records status, code OVVS70nn and the formatted message. Returns the status.
ov_vm_session_status session_error_set(ov_vm_session_error *error, uint32_t status,
                                       const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Calls an export's routine after the owner-thread, reentrancy, kind, arity, argument and
// virtual-machine checks; a refusal records the session error and gives a failed result.
void session_call_target(ov_vm_execution_result *out, ov_vm_session *session,
                         const ov_vm_session_export *export_entry, const ov_value *arguments,
                         uint64_t argument_count, ov_vm_session_error *error);
// A failed result: an ERROR of code OVVS70nn with `message` ("session call failed" when NULL),
// located at `location_name` ("<ovm-session>" when NULL or empty), line 1, column 1.
void session_failed_result(ov_vm_execution_result *out, uint32_t status, const char *location_name,
                           const char *message);
