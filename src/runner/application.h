// Opening an application: one way, used by the command line, the web host and the backend, to
// open and verify a bundle (or read one bytecode module), link its modules and, for a caller
// that runs it at once, create the virtual machine and a session with the bundle's databases.
//
// Policy stays with the caller. The call reports the step that failed and the underlying error
// as it came (message, status, offset, database code); each caller words its own message,
// code and status from that record, and chooses its own rules through the options (whether a
// bundle without modules is refused, which origin module errors name, when a session is made).
#pragma once

#include <cstdint>

#include "host/bundle.h"

struct ov_vm;
struct ov_vm_config;
struct ov_vm_linker;
struct ov_vm_session;
struct ov_static_native_module_registry;

// What ov_application_options.source names.
enum ov_application_source : uint32_t {
    OV_APPLICATION_BUNDLE = 0,       // `bundle`, already opened (borrowed)
    OV_APPLICATION_BUNDLE_FILE = 1,  // the bundle file at `path`, opened here (owned)
    OV_APPLICATION_MODULE_FILE = 2,  // one bytecode module file at `path`; no bundle
};

// When ov_application_open makes the virtual machine and a session on the entry module.
enum ov_application_session : uint32_t {
    OV_APPLICATION_NO_SESSION = 0,       // linking only; the caller makes its own sessions
    OV_APPLICATION_SESSION_FOR_DATABASES = 1,  // VM always; a session when the bundle declares
                                               // database components
    OV_APPLICATION_SESSION_ALWAYS = 2,   // VM and session; the databases set up when declared
};

// Where the name of a bundle's module entry comes from in its load errors.
enum ov_application_origin : uint32_t {
    OV_APPLICATION_ORIGIN_BUNDLE = 0,  // the bundle's origin
    OV_APPLICATION_ORIGIN_ENTRY = 1,   // the entry's path (the bundle's origin without one)
    OV_APPLICATION_ORIGIN_PATH = 2,    // options.path
};

struct ov_application_options {
    uint32_t source;  // ov_application_source
    ov_bundle *bundle;
    const char *path;
    // Verified with this policy after opening (NULL: not verified here; the caller did).
    const ov_bundle_verify_policy *verify_policy;
    uint8_t verify;
    // The static native modules of vm_config are bound to the linker (its registry, or the
    // defaults when it has none).
    uint8_t bind_static_natives;
    // A bundle without a module entry is refused (OV_APPLICATION_STEP_NO_MODULES) before linking.
    uint8_t require_modules;
    uint32_t origin;   // ov_application_origin
    uint32_t session;  // ov_application_session
    const ov_vm_config *vm_config;  // NULL: the defaults
};

// The step that failed.
enum ov_application_step : uint32_t {
    OV_APPLICATION_STEP_NONE = 0,
    OV_APPLICATION_STEP_OPEN,           // status: the bundle status; or the module file unread
    OV_APPLICATION_STEP_VERIFY,         // status: the bundle status
    OV_APPLICATION_STEP_CREATE_LINKER,  // status: the link status
    OV_APPLICATION_STEP_BIND_NATIVES,   // status: the link status
    OV_APPLICATION_STEP_LOAD_MODULE,    // subject: the entry's path (NULL when it has none)
    OV_APPLICATION_STEP_ADD_MODULE,     // subject: the module's name
    OV_APPLICATION_STEP_NO_MODULES,
    OV_APPLICATION_STEP_LINK,           // status: the link status
    OV_APPLICATION_STEP_CREATE_VM,      // status: the ov_status
    OV_APPLICATION_STEP_SESSION,        // status: the session status
    OV_APPLICATION_STEP_DATABASES,      // status: the database status (0 when none was set)
    OV_APPLICATION_STEP_OUT_OF_MEMORY,
};

// Caller-owned; ov_application_error_init before use, _free after.
struct ov_application_error {
    uint32_t step;    // ov_application_step
    uint32_t status;  // the failed layer's own status
    uint64_t offset;  // LOAD_MODULE: where in the module the bytecode reader stopped
    char code[16];    // the failed layer's code ("" when it has none)
    char *message;    // owned: the failed layer's message; NULL when it had none
    char *subject;    // owned: what the step names (see the steps)
};

ov_application_error *ov_application_error_init(ov_application_error *error);
void ov_application_error_free(ov_application_error *error);

// An opened application. Everything in it is owned and freed by ov_application_close, in
// reverse order; a caller that reports an unclean destruction destroys `session` and `vm`
// itself first and sets them to NULL.
struct ov_application {
    ov_bundle *bundle;  // NULL for a module file; borrowed when the options gave it
    bool owns_bundle;
    ov_vm_linker *linker;
    char *entry_module;  // the bundle's entry module or the module file's name
    uint64_t module_count;
    ov_vm *vm;                // when a session was asked for
    ov_vm_session *session;   // on the entry module, when one was made
    char *database_path;      // the database environment the session's databases came from
};

// Opens, verifies and links the application the options name, then makes what the session
// option asks for. On failure everything made is freed, *application is left empty and
// `error` names the step. Neither pointer may be NULL.
[[nodiscard]] bool ov_application_open(const ov_application_options *options,
                                       ov_application *application, ov_application_error *error);
void ov_application_close(ov_application *application);
