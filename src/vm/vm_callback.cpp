// VM callbacks: counted handles on one exported FUNCTION or PROCEDURE of a session.
//
// A callback keeps its session's live-callback count raised from creation to its last release,
// which is what makes the session refuse destruction while hosts still hold routines of it. It
// does not keep the session alive: it must be released before the session is destroyed.
#include <cstdlib>

#include "runtime/platform/platform.h"
#include "vm/types.h"
#include "vm/vm_session.h"

namespace {

// The session status of a failed call in the vocabulary of native function results.
ov_status native_status(uint32_t status) {
    // Several session statuses share one native status, so the exact reason survives only in the
    // session error. An arity mismatch and a wrong symbol kind, for instance, both come out as
    // OV_STATUS_INVALID_ARGUMENT. A status without a case falls to OV_STATUS_NATIVE_ERROR, so a
    // new one needs a case here if native callers must tell it apart.
    switch (status) {
        case OV_VM_SESSION_OK:
            return OV_STATUS_OK;
        case OV_VM_SESSION_INVALID_ARGUMENT:
        case OV_VM_SESSION_ABI_MISMATCH:
        case OV_VM_SESSION_WRONG_SYMBOL_KIND:
        case OV_VM_SESSION_ARITY_MISMATCH:
        case OV_VM_SESSION_ARGUMENT_RUNTIME_MISMATCH:
            return OV_STATUS_INVALID_ARGUMENT;
        case OV_VM_SESSION_MODULE_NOT_FOUND:
        case OV_VM_SESSION_SYMBOL_NOT_FOUND:
        case OV_VM_SESSION_NOT_FOUND:
            return OV_STATUS_NOT_FOUND;
        case OV_VM_SESSION_WRONG_THREAD:
            return OV_STATUS_WRONG_THREAD;
        case OV_VM_SESSION_BUSY:
        case OV_VM_SESSION_CALLBACKS_ACTIVE:
            return OV_STATUS_BUSY;
        case OV_VM_SESSION_OUT_OF_MEMORY:
            return OV_STATUS_OUT_OF_MEMORY;
        default:  // NOT_LINKED, RUNTIME_ERROR, FORM_BINDING_ERROR, INTERNAL_ERROR and beyond
            return OV_STATUS_NATIVE_ERROR;
    }
}

bool is_callable_kind(uint32_t kind) {
    return kind == OV_MODULE_SYMBOL_FUNCTION || kind == OV_MODULE_SYMBOL_PROCEDURE;
}

}  // namespace

// Resolves the export once and keeps a pointer into the session's export table. That table is
// allocated once while the session is created and freed with it, so the pointer stays good as long
// as the session does. The caller owns the one reference the new handle starts with, and a null
// return leaves live_callbacks unchanged.
ov_vm_callback *ov_vm_callback_create(ov_vm_session *session, const char *module_name,
                                      const char *symbol, ov_vm_session_error *error) {
    if (error != nullptr) {
        // The old message is freed whatever the size field says, so the caller must have
        // initialised the record before its first use.
        ov_vm_session_error_free(error);
        error->size = sizeof *error;
    }
    if (session == nullptr || module_name == nullptr || symbol == nullptr) {
        session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT,
                          "session, module name and symbol name are required");
        return nullptr;
    }
    if (session->config.enforce_owner_thread != 0 && !ov_vm_session_is_owner_thread(session)) {
        session_error_set(error, OV_VM_SESSION_WRONG_THREAD,
                          "callback must be created on session owner thread");
        return nullptr;
    }
    const ov_vm_session_export *found = nullptr;
    for (size_t i = 0; i < session->export_count && found == nullptr; ++i) {
        const ov_vm_session_export &entry = session->exports[i];
        if (ov_ascii_iequal(entry.module_name, module_name) &&
            ov_ascii_iequal(entry.symbol, symbol)) {
            found = &entry;
        }
    }
    if (found == nullptr) {
        session_error_set(error, OV_VM_SESSION_SYMBOL_NOT_FOUND, "export '%s::%s' was not found",
                          module_name, symbol);
        return nullptr;
    }
    // Session creation binds a routine to callable kinds only, so an export of another kind
    // arrives here with a null routine.
    if (found->routine == nullptr || !is_callable_kind(found->kind)) {
        session_error_set(error, OV_VM_SESSION_WRONG_SYMBOL_KIND, "export '%s::%s' is not callable",
                          module_name, symbol);
        return nullptr;
    }
    // Wrapping the count to 0 would let ov_vm_session_destroy pass its live-callback check while
    // handles still exist.
    if (session->live_callbacks == UINT64_MAX) {
        session_error_set(error, OV_VM_SESSION_OUT_OF_MEMORY, "session callback count overflow");
        return nullptr;
    }
    auto *callback = static_cast<ov_vm_callback *>(std::calloc(1, sizeof(ov_vm_callback)));
    if (callback == nullptr) {
        session_error_set(error, OV_VM_SESSION_OUT_OF_MEMORY,
                          "out of memory creating callback bridge");
        return nullptr;
    }
    callback->session = session;
    callback->export_entry = found;
    callback->reference_count = 1;
    // Raised after the last step that can fail, so no error path has to undo it.
    ++session->live_callbacks;
    return callback;
}

// Returns the same handle with one more reference, or null when none was added. A caller that gets
// null has nothing to release for that attempt.
ov_vm_callback *ov_vm_callback_retain(ov_vm_callback *callback) {
    if (callback == nullptr || callback->reference_count == UINT64_MAX) {
        return nullptr;
    }
    ++callback->reference_count;
    return callback;
}

void ov_vm_callback_release(ov_vm_callback *callback) {
    if (callback == nullptr || callback->reference_count == 0) {
        return;
    }
    // With two references the first release stops here at 1; the second reaches 0 and goes on to
    // lower the session's count and free the handle.
    if (--callback->reference_count > 0) {
        return;
    }
    // This writes to the session, which is why the session must still exist at the last release.
    // The test against 0 keeps the count from wrapping.
    if (callback->session != nullptr && callback->session->live_callbacks > 0) {
        --callback->session->live_callbacks;
    }
    std::free(callback);
}

bool ov_vm_callback_get_info(const ov_vm_callback *callback, ov_vm_callback_info *out) {
    // The caller sets out->size beforehand; a smaller record is refused because the writes below
    // would run past its end.
    if (callback == nullptr || out == nullptr || callback->export_entry == nullptr ||
        out->size < sizeof *out) {
        return false;
    }
    const ov_vm_session_export *entry = callback->export_entry;
    out->size = sizeof *out;
    // The three strings are borrowed from the session's export table: the caller must not free
    // them or use them after the session is gone.
    out->module_name = entry->module_name;
    out->symbol = entry->symbol;
    out->target_name = entry->target_name;
    out->kind = entry->kind;
    out->parameter_count = entry->parameter_count;
    return true;
}

ov_vm_execution_result ov_vm_callback_invoke(ov_vm_callback *callback, const ov_value *arguments,
                                             uint64_t argument_count, ov_vm_session_error *error) {
    if (error != nullptr) {
        ov_vm_session_error_free(error);
        error->size = sizeof *error;
    }
    ov_vm_execution_result result{};
    // The failure is reported twice, in the error record and as an error value in the result, so a
    // caller that passed no error record still sees it.
    if (callback == nullptr || callback->session == nullptr || callback->export_entry == nullptr) {
        static const char kMessage[] = "valid callback bridge is required";
        session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT, "%s", kMessage);
        session_failed_result(&result, OV_VM_SESSION_INVALID_ARGUMENT, "<native-callback>",
                              kMessage);
        return result;
    }
    // Thread, busy, arity and argument checks all happen in session_call_target, so a callback
    // obeys the same rules as a direct call of the export.
    session_call_target(&result, callback->session, callback->export_entry, arguments,
                        argument_count, error);
    return result;
}

ov_status ov_vm_callback_invoke_native(ov_vm_callback *callback, const ov_value *arguments,
                                       uint64_t argument_count, ov_value *value_out,
                                       ov_value *error_out) {
    // Both outputs are overwritten without a release, so they must not own a value on entry. The
    // one that does not receive the result stays null.
    if (value_out != nullptr) {
        *value_out = ov_value_null();
    }
    if (error_out != nullptr) {
        *error_out = ov_value_null();
    }
    ov_vm_session_error error;
    ov_vm_session_error_init(&error);
    ov_vm_execution_result result =
        ov_vm_callback_invoke(callback, arguments, argument_count, &error);
    ov_status status = OV_STATUS_OK;
    ov_value *destination = value_out;
    if (result.ok == 0) {
        status = native_status(error.status);
        // A failed call always reports a status; a refusal that recorded none is still a
        // failure to the native caller.
        if (status == OV_STATUS_OK) {
            status = OV_STATUS_NATIVE_ERROR;
        }
        destination = error_out;
    }
    // Ownership of the value moves to the caller: nulling result.value keeps
    // ov_vm_execution_result_free from releasing what was just handed over. Without a destination
    // the value stays in the result and goes with it.
    if (destination != nullptr) {
        *destination = result.value;
        result.value = ov_value_null();
    }
    ov_vm_execution_result_free(&result);
    ov_vm_session_error_free(&error);
    return status;
}
