// VM sessions: creation on a linked program, the export table, calls of exports and of the
// entry routine, PUBLIC variable access and destruction.
#include "vm/vm_session.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/text_format.h"
#include "vm/bytecode.h"
#include "vm/engine_session.h"
#include "vm/link_image.h"
#include "vm/linker.h"
#include "vm/types.h"

namespace {

// Indexed directly by status value, so the order must follow the status enumeration. A new status
// needs its name at the matching position.
const char *const kStatusNames[] = {
    "OK",
    "INVALID_ARGUMENT",
    "ABI_MISMATCH",
    "NOT_LINKED",
    "MODULE_NOT_FOUND",
    "SYMBOL_NOT_FOUND",
    "WRONG_SYMBOL_KIND",
    "ARITY_MISMATCH",
    "WRONG_THREAD",
    "BUSY",
    "OUT_OF_MEMORY",
    "RUNTIME_ERROR",
    "ARGUMENT_RUNTIME_MISMATCH",
    "CALLBACKS_ACTIVE",
    "FORM_BINDING_ERROR",
    "NOT_FOUND",
    "INTERNAL_ERROR",
};
// Upper bound for both the name lookup and the code number; it must stay the highest status, or
// the lookup could read past the table.
constexpr uint32_t kLastStatus = OV_VM_SESSION_INTERNAL_ERROR;

// Builds a fixed prefix plus two digits: status 7 gives "OVVS7007". A status outside 1 to
// kLastStatus is written as 00, so the text stays at eight characters and fits the buffer.
void status_code(uint32_t status, char (&code)[16]) {
    std::snprintf(code, sizeof code, "OVVS70%02u",
                  status >= 1 && status <= kLastStatus ? static_cast<unsigned>(status) : 0u);
}

// Empties a record for reuse and sets its size to the current layout, unlike
// ov_vm_session_error_free, which keeps the caller's size.
void session_error_clear(ov_vm_session_error *error) {
    if (error == nullptr) {
        return;
    }
    // The message pointer is freed only when size matches this layout; with another size the field
    // is not taken as an owned pointer.
    if (error->size == sizeof *error) {
        std::free(error->message);
    }
    std::memset(error, 0, sizeof *error);
    error->size = sizeof *error;
}

bool has_text(const char *text) {
    return text != nullptr && text[0] != '\0';
}

bool on_owner_thread(const ov_vm_session *session) {
    return ov_platform_current_thread_id() == session->owner_thread;
}

// Two sources are needed: executing covers the calls and PUBLIC accesses started in this session,
// while the engine reports its own activity.
bool session_busy(const ov_vm_session *session) {
    return session->executing != 0 || ov_vm_engine_session_is_busy(session->engine);
}

// module "::" name as a new heap text.
char *qualified_name(const char *module_name, const char *name) {
    return ov_text_format("", "%s::%s", module_name, name);
}

// Takes the number of rows filled, not the number allocated, so it also serves a table abandoned
// halfway. A null table is accepted.
void session_exports_free(ov_vm_session_export *table, size_t count) {
    for (size_t i = 0; table != nullptr && i < count; ++i) {
        std::free(table[i].module_name);
        std::free(table[i].symbol);
        std::free(table[i].target_name);
        std::free(table[i].qualified_name);
    }
    std::free(table);
}

// Works in two passes: the first adds up the export counts so that one allocation holds the table,
// the second copies the rows. Because the table is not resized later, callbacks can keep pointers
// to its rows. On failure the filled part stays in the session for session_discard to free.
ov_vm_session_status collect_session_exports(ov_vm_session *session, const ov_vm_linker *linker,
                                             ov_vm_session_error *error) {
    const size_t module_count = ov_vm_linker_module_count(linker);
    size_t total = 0;
    for (size_t m = 0; m < module_count; ++m) {
        const size_t count = ov_bytecode_module_export_count(ov_vm_linker_module_at(linker, m));
        // total never exceeds SIZE_MAX / sizeof(ov_vm_session_export), so the subtraction cannot
        // wrap, and passing the test keeps both the sum and the later byte size in range.
        if (count > SIZE_MAX / sizeof(ov_vm_session_export) - total) {
            return session_error_set(error, OV_VM_SESSION_OUT_OF_MEMORY,
                                     "combined export count exceeds host limits");
        }
        total += count;
    }
    // A program without exports still gets room for one row, which avoids a zero-sized allocation;
    // export_count stays 0.
    session->exports = static_cast<ov_vm_session_export *>(
        ov_xcalloc(total == 0 ? 1 : total, sizeof(ov_vm_session_export)));
    for (size_t m = 0; m < module_count; ++m) {
        const ov_bytecode_module *module = ov_vm_linker_module_at(linker, m);
        const char *module_name = ov_bytecode_module_name(module);
        const size_t count = ov_bytecode_module_export_count(module);
        for (size_t i = 0; i < count; ++i) {
            ov_bytecode_export row{};
            if (!ov_bytecode_module_export_at(module, i, &row)) {
                return session_error_set(error, OV_VM_SESSION_INTERNAL_ERROR,
                                         "module '%s' contains an unreadable export record",
                                         module_name);
            }
            // Keeps the second pass inside the allocation if a module now reports more exports
            // than it did in the first.
            if (session->export_count >= total) {
                return session_error_set(error, OV_VM_SESSION_INTERNAL_ERROR,
                                         "module export table changed while creating session");
            }
            // The row is counted before its strings are set, so session_discard covers it from
            // here on; the zeroed allocation makes strings not yet set null, which free accepts.
            ov_vm_session_export &entry = session->exports[session->export_count++];
            entry.module_name = ov_xstrdup(module_name);
            entry.symbol = ov_xstrdup(row.symbol);
            entry.target_name = ov_xstrdup(row.target);
            // Built from the target, not the exported symbol, since the image is searched by
            // target name. Symbol Run with target DoRun in module App gives "App::DoRun".
            entry.qualified_name = qualified_name(module_name, row.target);
            entry.kind = row.kind;
            entry.target_id = row.target_id;
        }
    }
    return OV_VM_SESSION_OK;
}

// Must accept the same kinds as is_callable_kind in vm_callback.cpp, or callbacks and direct calls
// would disagree on what can be called.
bool is_routine_kind(uint32_t kind) {
    return kind == OV_MODULE_SYMBOL_FUNCTION || kind == OV_MODULE_SYMBOL_PROCEDURE;
}

// Every callable export finds its routine in the session image. Done last in creation, once the
// engine has the linked image; an export without its routine means the linker and the image
// disagree, an internal error.
ov_vm_session_status bind_export_routines(ov_vm_session *session, ov_vm_session_error *error) {
    for (size_t i = 0; i < session->export_count; ++i) {
        ov_vm_session_export &entry = session->exports[i];
        // Other kinds keep a null routine, which session_call_target and ov_vm_callback_create
        // refuse as not callable.
        if (!is_routine_kind(entry.kind)) {
            continue;
        }
        entry.routine = ov_vm_engine_session_find_function(session->engine, entry.qualified_name);
        if (entry.routine == nullptr) {
            return session_error_set(error, OV_VM_SESSION_INTERNAL_ERROR,
                                     "linked image is missing exported routine '%s::%s'",
                                     entry.module_name, entry.target_name);
        }
        // Copied here so that the arity check and the callback info can read it from the export
        // row.
        entry.parameter_count = entry.routine->parameter_count;
    }
    return OV_VM_SESSION_OK;
}

// Releases what creation made so far and detaches from the virtual machine.
void session_discard(ov_vm_session *session) {
    // The engine was created on the image, so it goes first and the image is freed further down.
    // It is null when creation failed before the engine existed, and also when
    // ov_vm_session_destroy has already destroyed it.
    if (session->engine != nullptr) {
        (void)ov_vm_engine_session_destroy(session->engine);
    }
    ov_vm_internal_detach_session(session->vm);
    session_exports_free(session->exports, session->export_count);
    ov_bytecode_module_free(session->image);
    std::free(session->primary_module_name);
    std::free(session);
}

// Returns the first match in table order as a pointer into the session's table, valid until the
// session is destroyed. The caller checks the arguments for null.
const ov_vm_session_export *find_export(const ov_vm_session *session, const char *module_name,
                                        const char *symbol) {
    for (size_t i = 0; i < session->export_count; ++i) {
        const ov_vm_session_export &entry = session->exports[i];
        if (ov_ascii_iequal(entry.module_name, module_name) &&
            ov_ascii_iequal(entry.symbol, symbol)) {
            return &entry;
        }
    }
    return nullptr;
}

// A refusal: the session error and a failed result with the short message of the result.
ov_vm_execution_result refuse(const ov_vm_session *session, uint32_t status,
                              const char *result_message) {
    ov_vm_execution_result result{};
    // Without a session there is no module to name, and session_failed_result puts its own
    // placeholder in the location.
    session_failed_result(&result, status,
                          session != nullptr ? session->primary_module_name : nullptr,
                          result_message);
    return result;
}

// The checks every PUBLIC access starts with; on success the session and the virtual machine
// are executing until session_public_access_end.
ov_vm_session_status session_public_access_begin(ov_vm_session *session, const char *module_name,
                                                 const char *variable_name,
                                                 ov_vm_session_error *error) {
    if (session == nullptr || !has_text(module_name) || !has_text(variable_name)) {
        return session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT,
                                 "session, module and PUBLIC variable names are required");
    }
    // The thread is checked before the busy state, so with enforcement on, another thread is
    // turned away before it reads the executing flag.
    if (session->config.enforce_owner_thread != 0 && !on_owner_thread(session)) {
        return session_error_set(error, OV_VM_SESSION_WRONG_THREAD,
                                 "PUBLIC variable access must run on session owner thread %llu",
                                 static_cast<unsigned long long>(session->owner_thread));
    }
    // The virtual machine is entered only if the session is idle, because || stops at the first
    // true operand. A refusal here leaves nothing to undo, so callers must not run
    // session_public_access_end after a failed begin.
    if (session_busy(session) || ov_vm_internal_begin_session_call(session->vm) != OV_STATUS_OK) {
        return session_error_set(error, OV_VM_SESSION_BUSY, "session is already executing");
    }
    session->executing = 1;
    return OV_VM_SESSION_OK;
}

// Undoes a successful begin in reverse order. It has to run on success and failure alike, or the
// session would keep reporting busy and could be neither called nor destroyed.
void session_public_access_end(ov_vm_session *session) {
    session->executing = 0;
    ov_vm_internal_end_session_call(session->vm);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and names.

uint32_t ov_vm_session_abi_version(void) {
    return OV_VM_SESSION_ABI_VERSION;
}

// Besides the current version one further value is accepted. ov_vm_session_create relies on the
// size field to learn how much of such a configuration it may read.
bool ov_vm_session_abi_is_compatible(uint32_t abi) {
    return abi == 0x00010000u || abi == OV_VM_SESSION_ABI_VERSION;
}

// The two checks start switched on, so a caller that wants calls from other threads or values of
// another runtime must clear them explicitly. The same values fill in for fields a shorter
// configuration does not reach.
ov_vm_session_config *ov_vm_session_config_init(ov_vm_session_config *config) {
    if (config != nullptr) {
        std::memset(config, 0, sizeof *config);
        config->size = sizeof *config;
        config->abi = OV_VM_SESSION_ABI_VERSION;
        config->enforce_owner_thread = 1;
        config->check_argument_runtime = 1;
    }
    return config;
}

// For a record that owns nothing yet: the message pointer is overwritten without being freed, so a
// record in use goes through ov_vm_session_error_free instead.
ov_vm_session_error *ov_vm_session_error_init(ov_vm_session_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof *error);
        error->size = sizeof *error;
    }
    return error;
}

void ov_vm_session_error_free(ov_vm_session_error *error) {
    if (error == nullptr) {
        return;
    }
    // The caller's size survives the clearing, so the record can be passed to another call without
    // a new init.
    const uint32_t size = error->size;
    std::free(error->message);
    std::memset(error, 0, sizeof *error);
    error->size = size;
}

const char *ov_vm_session_status_name(uint32_t status) {
    return status <= kLastStatus ? kStatusNames[status] : "UNKNOWN";
}

// Prints nothing for a null record or for status OK. A record with no code or message text falls
// back to the code and name worked out from its status, and a null stream means stderr.
void ov_vm_session_error_print(const ov_vm_session_error *error, FILE *stream) {
    if (error == nullptr || error->status == OV_VM_SESSION_OK) {
        return;
    }
    char code[16];
    status_code(error->status, code);
    std::fprintf(
        stream != nullptr ? stream : stderr, "session: error %s: %s\n",
        error->code[0] != '\0' ? error->code : code,
        error->message != nullptr ? error->message : ov_vm_session_status_name(error->status));
}

// Returns the given status even when error is null, so a caller can report and return in one
// statement.
ov_vm_session_status session_error_set(ov_vm_session_error *error, uint32_t status,
                                       const char *format, ...) {
    const auto result = static_cast<ov_vm_session_status>(status);
    if (error == nullptr) {
        return result;
    }
    // The old message is freed before the new one is formatted, so no argument may point into the
    // message this record already holds.
    session_error_clear(error);
    error->status = status;
    status_code(status, error->code);
    va_list args;
    va_start(args, format);
    error->message = ov_text_vformat("session error", format, args);
    va_end(args);
    return result;
}

// Builds the failed result of a call that did not reach the engine: an error value with the status
// code as its code, and exit_code 1. The earlier content of out is overwritten without a release;
// the new value belongs to whoever receives the result.
void session_failed_result(ov_vm_execution_result *out, uint32_t status, const char *location_name,
                           const char *message) {
    char code[16];
    status_code(status, code);
    const ov_source_location location{has_text(location_name) ? location_name : "<ovm-session>", 0,
                                      1, 1};
    *out = ov_vm_execution_result{};
    out->value =
        ov_value_error(code, &location, message != nullptr ? message : "session call failed");
    out->exit_code = 1;
}

namespace {

// True when every heap argument belongs to the session's runtime; else *index_out receives the
// position (from 0) of the first that does not.
bool session_arguments_match_runtime(const ov_vm_session *session, const ov_value *arguments,
                                     uint64_t argument_count, uint64_t *index_out) {
    // A null array passes whatever the count says, so session_call_target tests for a missing
    // array before it comes here.
    const ov_runtime *runtime = ov_vm_runtime(session->vm);
    for (uint64_t i = 0; arguments != nullptr && i < argument_count; ++i) {
        const ov_runtime *owner = ov_value_runtime(&arguments[i]);
        // A value that reports no owning runtime is accepted by any session; only one owned by a
        // different runtime is refused.
        if (owner != nullptr && owner != runtime) {
            if (index_out != nullptr) {
                *index_out = i;
            }
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction.

ov_vm_session *ov_vm_session_create(ov_vm *vm, const ov_vm_linker *linker,
                                    const char *primary_module, const ov_vm_session_config *config,
                                    ov_vm_session_error *error) {
    // Creation runs in stages: check the inputs, attach to the virtual machine, build the image,
    // copy the exports, start the engine, bind the routines. Failures before the attach need no
    // detach; from there on session_discard undoes what has been made.
    session_error_clear(error);
    if (vm == nullptr || linker == nullptr || !has_text(primary_module)) {
        session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT,
                          "VM, linked module set and primary module are required");
        return nullptr;
    }
    if (!ov_vm_linker_is_linked(linker)) {
        session_error_set(error, OV_VM_SESSION_NOT_LINKED,
                          "module linker has not completed successfully");
        return nullptr;
    }
    const ov_bytecode_module *primary = ov_vm_linker_find_module(linker, primary_module);
    if (primary == nullptr) {
        session_error_set(error, OV_VM_SESSION_MODULE_NOT_FOUND,
                          "primary module '%s' is not present in the linked set", primary_module);
        return nullptr;
    }
    ov_vm_session_config accepted;
    ov_vm_session_config_init(&accepted);
    if (config != nullptr) {
        // The size has to reach past the abi field before that field is read, so a record too
        // short to hold it is refused as an ABI mismatch.
        const size_t reaches_abi = offsetof(ov_vm_session_config, abi) + sizeof(uint32_t);
        if (config->size < reaches_abi || !ov_vm_session_abi_is_compatible(config->abi)) {
            session_error_set(error, OV_VM_SESSION_ABI_MISMATCH,
                              "unsupported OVM session configuration ABI");
            return nullptr;
        }
        // Copies no more than both sides have. A shorter configuration keeps the defaults for its
        // missing tail, and the extra bytes of a longer one are ignored.
        const size_t length = config->size < sizeof accepted ? config->size : sizeof accepted;
        std::memcpy(&accepted, config, length);
        // The copy brought in the caller's size and abi, so both are set back to describe the
        // local record.
        accepted.size = sizeof accepted;
        accepted.abi = OV_VM_SESSION_ABI_VERSION;
    }
    ov_runtime *runtime = ov_vm_runtime(vm);
    ov_execution_context *context = ov_vm_context(vm);
    if (runtime == nullptr || context == nullptr) {
        session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT,
                          "VM has no usable runtime execution context");
        return nullptr;
    }
    ov_runtime_stats stats{};
    // Set before the query, because the stats record tells its size to the callee as the other
    // sized records do.
    stats.size = sizeof stats;
    // The owner is the thread the runtime reports, not simply the creating one. If the runtime
    // gives no statistics the current thread becomes the owner, and the check below then passes.
    const uint64_t owner = ov_runtime_get_stats(runtime, &stats) == OV_STATUS_OK
                               ? stats.owner_thread
                               : ov_platform_current_thread_id();
    if (accepted.enforce_owner_thread != 0 && ov_platform_current_thread_id() != owner) {
        session_error_set(error, OV_VM_SESSION_WRONG_THREAD,
                          "session must be created on VM owner thread %llu",
                          static_cast<unsigned long long>(owner));
        return nullptr;
    }
    auto *session = static_cast<ov_vm_session *>(ov_xcalloc(1, sizeof(ov_vm_session)));
    session->config = accepted;
    session->vm = vm;
    session->owner_thread = owner;
    // Takes the module's own spelling rather than the caller's, and as a copy, so the session does
    // not depend on the lifetime of the argument.
    session->primary_module_name = ov_xstrdup(ov_bytecode_module_name(primary));

    ov_vm_engine_options options{};
    // A successful attach must be paired with the detach in session_discard. It also supplies the
    // options the engine is created with further down.
    const ov_status attached = ov_vm_internal_attach_session(vm, &options);
    if (attached != OV_STATUS_OK) {
        session_error_set(
            error, attached == OV_STATUS_BUSY ? OV_VM_SESSION_BUSY : OV_VM_SESSION_INTERNAL_ERROR,
            "cannot attach session to VM: %s", ov_runtime_status_name(attached));
        // Freed by hand because session_discard would detach a session that was not attached.
        std::free(session->primary_module_name);
        std::free(session);
        return nullptr;
    }
    char *image_error = nullptr;
    session->image = ov_link_image_build_session(linker, primary, &image_error);
    if (session->image == nullptr) {
        session_error_set(error, OV_VM_SESSION_INTERNAL_ERROR,
                          "cannot build persistent linked image: %s",
                          image_error != nullptr ? image_error : "unknown linker image error");
        // Released after the message has been formatted, since session_error_set takes its text
        // from it; free accepts the null of a failure without text.
        std::free(image_error);
        session_discard(session);
        return nullptr;
    }
    const char *image_name = ov_bytecode_module_name(session->image);
    // Borrowed from the image or a literal, so it is not freed on its own and must not outlive the
    // image.
    session->image_name = has_text(image_name) ? image_name : "<linked-session>";
    if (collect_session_exports(session, linker, error) != OV_VM_SESSION_OK) {
        session_discard(session);
        return nullptr;
    }
    // Starts as a null-like value, so the failure branch can test its kind and release it even if
    // the engine left it untouched.
    ov_value engine_error{};
    session->engine = ov_vm_engine_session_create(context, session->image, &options, &engine_error);
    if (session->engine == nullptr) {
        char *text =
            engine_error.kind == OV_VALUE_ERROR ? ov_value_to_string(&engine_error) : nullptr;
        session_error_set(error, OV_VM_SESSION_INTERNAL_ERROR,
                          "cannot initialize persistent OVM engine: %s",
                          text != nullptr ? text : "unknown engine error");
        ov_value_string_free(text);
        ov_value_release(&engine_error);
        session_discard(session);
        return nullptr;
    }
    // A failure here comes with a live engine, which session_discard destroys along with the rest.
    if (bind_export_routines(session, error) != OV_VM_SESSION_OK) {
        session_discard(session);
        return nullptr;
    }
    return session;
}

// Frees the session only when it returns OK; after another status the pointer remains valid and
// the caller can try again. A null session counts as destroyed.
ov_vm_session_status ov_vm_session_destroy(ov_vm_session *session, ov_vm_session_error *error) {
    session_error_clear(error);
    if (session == nullptr) {
        return OV_VM_SESSION_OK;
    }
    if (session->config.enforce_owner_thread != 0 && !on_owner_thread(session)) {
        return session_error_set(error, OV_VM_SESSION_WRONG_THREAD,
                                 "session must be destroyed on owner thread %llu",
                                 static_cast<unsigned long long>(session->owner_thread));
    }
    if (session_busy(session)) {
        return session_error_set(error, OV_VM_SESSION_BUSY, "session is executing a callback");
    }
    // Callbacks and form dispatchers still refer to this session, so freeing it now would leave
    // them with dangling pointers. One callback and two dispatchers read "1 live callback object
    // and 2 form dispatchers".
    if (session->live_callbacks != 0 || session->live_form_dispatchers != 0) {
        const auto callbacks = static_cast<size_t>(session->live_callbacks);
        const auto dispatchers = static_cast<size_t>(session->live_form_dispatchers);
        return session_error_set(
            error, OV_VM_SESSION_CALLBACKS_ACTIVE,
            "session still has %zu live callback object%s and %zu form dispatcher%s", callbacks,
            callbacks == 1 ? "" : "s", dispatchers, dispatchers == 1 ? "" : "s");
    }
    // The engine is asked before anything else is torn down, so its refusal leaves the attachment,
    // the exports and the image in place.
    const ov_status destroyed = ov_vm_engine_session_destroy(session->engine);
    if (destroyed != OV_STATUS_OK) {
        return session_error_set(
            error,
            destroyed == OV_STATUS_WRONG_THREAD ? OV_VM_SESSION_WRONG_THREAD : OV_VM_SESSION_BUSY,
            "cannot destroy session engine: %s", ov_runtime_status_name(destroyed));
    }
    // Cleared so that session_discard does not destroy the engine a second time.
    session->engine = nullptr;
    session_discard(session);
    return OV_VM_SESSION_OK;
}

// ---------------------------------------------------------------------------
// Queries.

bool ov_vm_session_get_info(const ov_vm_session *session, ov_vm_session_info *out) {
    // The caller sets out->size first; a record smaller than the current layout is refused rather
    // than partly filled. The names handed out are borrowed from the session.
    if (session == nullptr || out == nullptr || out->size < sizeof *out) {
        return false;
    }
    out->size = sizeof *out;
    out->primary_module_name = session->primary_module_name;
    out->image_name = session->image_name;
    out->owner_thread_id = session->owner_thread;
    out->export_count = session->export_count;
    out->live_callbacks = session->live_callbacks;
    out->live_form_dispatchers = session->live_form_dispatchers;
    out->completed_calls = session->completed_calls;
    out->executing = session->executing;
    return true;
}

bool ov_vm_session_is_owner_thread(const ov_vm_session *session) {
    return session != nullptr && on_owner_thread(session);
}

bool ov_vm_session_is_busy(const ov_vm_session *session) {
    return session != nullptr && session_busy(session);
}

uint64_t ov_vm_session_owner_thread_id(const ov_vm_session *session) {
    return session != nullptr ? session->owner_thread : 0;
}

ov_runtime *ov_vm_session_runtime(const ov_vm_session *session) {
    return session != nullptr ? ov_vm_runtime(session->vm) : nullptr;
}

ov_execution_context *ov_vm_session_context(const ov_vm_session *session) {
    return session != nullptr ? ov_vm_context(session->vm) : nullptr;
}

// Matches the kind as well as the names and goes through the whole table, so a row of the same
// name but another kind does not hide a later match.
bool ov_vm_session_has_export(const ov_vm_session *session, const char *module_name,
                              const char *symbol, uint32_t kind) {
    if (session == nullptr || module_name == nullptr || symbol == nullptr) {
        return false;
    }
    for (size_t i = 0; i < session->export_count; ++i) {
        const ov_vm_session_export &entry = session->exports[i];
        if (entry.kind == kind && ov_ascii_iequal(entry.module_name, module_name) &&
            ov_ascii_iequal(entry.symbol, symbol)) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// PUBLIC variables: the session image's global module "::" name.

ov_vm_session_status ov_vm_session_get_public(ov_vm_session *session, const char *module_name,
                                              const char *variable_name, ov_value *value_out,
                                              ov_vm_session_error *error) {
    // Reads the global between begin and end, then sorts out the status. Whatever value_out held
    // is overwritten without a release, so the caller must pass a slot that owns nothing; after a
    // successful read it has to release the value.
    session_error_clear(error);
    if (value_out == nullptr) {
        return session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT,
                                 "PUBLIC output value is required");
    }
    *value_out = ov_value_null();
    ov_vm_session_status status =
        session_public_access_begin(session, module_name, variable_name, error);
    if (status != OV_VM_SESSION_OK) {
        return status;
    }
    char *name = qualified_name(module_name, variable_name);
    const ov_status got = ov_vm_engine_session_get_global(session->engine, name, value_out);
    std::free(name);
    // Called before the outcome is looked at, so a failed read also leaves the session idle.
    session_public_access_end(session);
    if (got == OV_STATUS_OK) {
        return OV_VM_SESSION_OK;
    }
    // Drops whatever the failed read may have left, so the caller finds a null value next to the
    // error.
    ov_value_release(value_out);
    *value_out = ov_value_null();
    const uint32_t mapped = got == OV_STATUS_NOT_FOUND       ? OV_VM_SESSION_NOT_FOUND
                            : got == OV_STATUS_OUT_OF_MEMORY ? OV_VM_SESSION_OUT_OF_MEMORY
                                                             : OV_VM_SESSION_INTERNAL_ERROR;
    return session_error_set(error, mapped, "PUBLIC variable '%s::%s' is unavailable", module_name,
                             variable_name);
}

ov_vm_session_status ov_vm_session_set_public(ov_vm_session *session, const char *module_name,
                                              const char *variable_name, const ov_value *value,
                                              ov_vm_session_error *error) {
    session_error_clear(error);
    if (value == nullptr) {
        return session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT,
                                 "PUBLIC input value is required");
    }
    // A null session skips this test and is reported by session_public_access_begin. The value is
    // checked like a one-element argument array, before the session is marked as executing.
    if (session != nullptr && session->config.check_argument_runtime != 0 &&
        !session_arguments_match_runtime(session, value, 1, nullptr)) {
        return session_error_set(error, OV_VM_SESSION_ARGUMENT_RUNTIME_MISMATCH,
                                 "PUBLIC value belongs to a different Zarno runtime");
    }
    ov_vm_session_status status =
        session_public_access_begin(session, module_name, variable_name, error);
    if (status != OV_VM_SESSION_OK) {
        return status;
    }
    char *name = qualified_name(module_name, variable_name);
    // Receives the engine's error value if the assignment is refused. Its text is passed on to the
    // session error, and the value is released here.
    ov_value refused{};
    const ov_status set = ov_vm_engine_session_set_global(session->engine, name, value, &refused);
    std::free(name);
    session_public_access_end(session);
    if (set == OV_STATUS_OK) {
        return OV_VM_SESSION_OK;
    }
    // node is taken from refused, so its message has to be formatted into the session error before
    // refused is released.
    const ov_error_node *node = ov_value_as_error(&refused);
    // Statuses other than not found and out of memory become RUNTIME_ERROR, unlike in
    // ov_vm_session_get_public, where they become INTERNAL_ERROR.
    const uint32_t mapped = set == OV_STATUS_NOT_FOUND       ? OV_VM_SESSION_NOT_FOUND
                            : set == OV_STATUS_OUT_OF_MEMORY ? OV_VM_SESSION_OUT_OF_MEMORY
                                                             : OV_VM_SESSION_RUNTIME_ERROR;
    status = session_error_set(error, mapped, "%s",
                               node != nullptr && node->message != nullptr
                                   ? node->message
                                   : "cannot assign PUBLIC widget variable");
    ov_value_release(&refused);
    return status;
}

// ---------------------------------------------------------------------------
// Calls.

void session_call_target(ov_vm_execution_result *out, ov_vm_session *session,
                         const ov_vm_session_export *export_entry, const ov_value *arguments,
                         uint64_t argument_count, ov_vm_session_error *error) {
    // The common path of export, entry and callback calls. The tests run from the thread inwards,
    // and each refusal fills both the error record and *out before the engine is touched. The
    // error record is not cleared here, so callers do that first; *out is overwritten without a
    // release.
    if (session->config.enforce_owner_thread != 0 && !on_owner_thread(session)) {
        session_error_set(error, OV_VM_SESSION_WRONG_THREAD,
                          "callback must run on session owner thread %llu",
                          static_cast<unsigned long long>(session->owner_thread));
        *out =
            refuse(session, OV_VM_SESSION_WRONG_THREAD, "callback invoked from a non-owner thread");
        return;
    }
    // Also stops a routine run by this session from calling back into it, since executing is still
    // 1 at that point.
    if (session_busy(session)) {
        session_error_set(error, OV_VM_SESSION_BUSY,
                          "session does not permit reentrant or concurrent callback calls");
        *out = refuse(session, OV_VM_SESSION_BUSY, "session is already executing a callback");
        return;
    }
    if (export_entry->routine == nullptr || !is_routine_kind(export_entry->kind)) {
        session_error_set(error, OV_VM_SESSION_WRONG_SYMBOL_KIND,
                          "export '%s::%s' is not a FUNCTION or PROCEDURE",
                          export_entry->module_name, export_entry->symbol);
        *out = refuse(session, OV_VM_SESSION_WRONG_SYMBOL_KIND, "requested export is not callable");
        return;
    }
    // The count must match exactly. A routine with one parameter called with none gives "expects 1
    // argument but received 0".
    if (argument_count != export_entry->parameter_count) {
        const auto expected = static_cast<size_t>(export_entry->parameter_count);
        session_error_set(error, OV_VM_SESSION_ARITY_MISMATCH,
                          "export '%s::%s' expects %zu argument%s but received %zu",
                          export_entry->module_name, export_entry->symbol, expected,
                          expected == 1 ? "" : "s", static_cast<size_t>(argument_count));
        *out = refuse(session, OV_VM_SESSION_ARITY_MISMATCH,
                      "callback argument count does not match the exported routine");
        return;
    }
    // Comes after the arity check, so a null array is fine for a routine without parameters.
    if (argument_count > 0 && arguments == nullptr) {
        session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT,
                          "callback argument array is required");
        *out =
            refuse(session, OV_VM_SESSION_INVALID_ARGUMENT, "callback argument array is required");
        return;
    }
    uint64_t foreign = 0;
    if (session->config.check_argument_runtime != 0 &&
        !session_arguments_match_runtime(session, arguments, argument_count, &foreign)) {
        // The position counts from 0 and the message from 1, so a foreign first argument is
        // reported as argument 1.
        session_error_set(error, OV_VM_SESSION_ARGUMENT_RUNTIME_MISMATCH,
                          "argument %zu belongs to a different Zarno runtime",
                          static_cast<size_t>(foreign + 1));
        *out = refuse(session, OV_VM_SESSION_ARGUMENT_RUNTIME_MISMATCH,
                      "callback argument belongs to a different Zarno runtime");
        return;
    }
    // The session can be idle while its virtual machine is running something else, so this is a
    // separate test. From here on the matching end call must be reached.
    if (ov_vm_internal_begin_session_call(session->vm) != OV_STATUS_OK) {
        session_error_set(error, OV_VM_SESSION_BUSY,
                          "VM is already executing another entry or session callback");
        *out = refuse(session, OV_VM_SESSION_BUSY, "VM is already executing");
        return;
    }
    session->executing = 1;
    *out = ov_vm_engine_session_call(session->engine, export_entry->routine, arguments,
                                     argument_count);
    session->executing = 0;
    ov_vm_internal_end_session_call(session->vm);
    // Counts calls that reached the engine, including those that raised an error; refused calls
    // returned earlier.
    ++session->completed_calls;
    // The error value stays in the result for the caller, while its code and message are copied as
    // text into the session error, so the two can be freed independently.
    if (out->ok == 0) {
        const ov_error_node *node = ov_value_as_error(&out->value);
        session_error_set(
            error, OV_VM_SESSION_RUNTIME_ERROR, "%s: %s", node != nullptr ? node->code : "OVR",
            node != nullptr && node->message != nullptr ? node->message
                                                        : "Zarno callback raised a runtime error");
    }
}

ov_vm_execution_result ov_vm_session_call_export(ov_vm_session *session, const char *module_name,
                                                 const char *symbol, const ov_value *arguments,
                                                 uint64_t argument_count,
                                                 ov_vm_session_error *error) {
    // Resolves the names on each call; a host that calls the same export often can hold a
    // callback, which keeps the resolved row.
    session_error_clear(error);
    if (session == nullptr || module_name == nullptr || symbol == nullptr) {
        static const char kMessage[] = "session, module name and symbol name are required";
        session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT, "%s", kMessage);
        return refuse(session, OV_VM_SESSION_INVALID_ARGUMENT, kMessage);
    }
    const ov_vm_session_export *entry = find_export(session, module_name, symbol);
    if (entry == nullptr) {
        session_error_set(error, OV_VM_SESSION_SYMBOL_NOT_FOUND, "export '%s::%s' was not found",
                          module_name, symbol);
        return refuse(session, OV_VM_SESSION_SYMBOL_NOT_FOUND,
                      "requested exported callback was not found");
    }
    ov_vm_execution_result result{};
    session_call_target(&result, session, entry, arguments, argument_count, error);
    return result;
}

ov_vm_execution_result ov_vm_session_call_entry(ov_vm_session *session, const char *module_name,
                                                const char *routine_name,
                                                ov_vm_session_error *error) {
    // Tries the exports first and then any routine of the image under its qualified name, so an
    // entry routine need not be exported. The call passes no arguments.
    session_error_clear(error);
    if (session == nullptr) {
        // Reuses the null check there, so both functions report a missing session alike.
        return ov_vm_session_call_export(nullptr, module_name, routine_name, nullptr, 0, error);
    }
    // A null module name selects the primary module, and a null or empty routine name selects
    // "Main".
    const char *module = module_name != nullptr ? module_name : session->primary_module_name;
    const char *routine = has_text(routine_name) ? routine_name : "Main";
    const ov_vm_session_export *exported = find_export(session, module, routine);
    if (exported != nullptr) {
        ov_vm_execution_result result{};
        session_call_target(&result, session, exported, nullptr, 0, error);
        return result;
    }
    char *qualified = qualified_name(module, routine);
    const ov_ir_function *function = ov_vm_engine_session_find_function(session->engine, qualified);
    if (function == nullptr) {
        std::free(qualified);
        // Neither lookup found the routine. The export search runs once more and fails again,
        // which produces the usual SYMBOL_NOT_FOUND error and result.
        return ov_vm_session_call_export(session, module, routine, nullptr, 0, error);
    }
    // An unexported routine goes through the same checks as an export of its kind; a routine
    // of any other kind is refused as not callable, one with parameters as an arity mismatch.
    ov_vm_session_export entry{};
    // A temporary row on the stack that borrows its names. The casts only satisfy the field types:
    // session_call_target takes the row as const, and it must not be passed to
    // session_exports_free.
    entry.module_name = const_cast<char *>(module);
    entry.symbol = const_cast<char *>(routine);
    entry.target_name = const_cast<char *>(routine);
    entry.qualified_name = qualified;
    entry.kind = function->kind == OV_IR_FUNCTION    ? OV_MODULE_SYMBOL_FUNCTION
                 : function->kind == OV_IR_PROCEDURE ? OV_MODULE_SYMBOL_PROCEDURE
                                                     : OV_MODULE_SYMBOL_INVALID;
    entry.routine = function;
    entry.parameter_count = function->parameter_count;
    ov_vm_execution_result result{};
    session_call_target(&result, session, &entry, nullptr, 0, error);
    // The one string owned here; it is freed after the call because the temporary row points to it
    // until then.
    std::free(qualified);
    return result;
}
