/*
 * Binds the events of a compiled form resource to callbacks of a VM session and calls them on
 * request. Creation verifies the resource, counts its events, allocates one binding array of that
 * size and fills it in control and event order; once the dispatcher exists, a failure goes through
 * destroy, which can undo a half-built one. A dispatch scans that array and no longer reads the
 * resource. Create raises the session's live_form_dispatchers and destroy lowers it, so the two
 * must stay paired.
 */
#include "forms/form_event_dispatcher.h"

#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"

namespace {

constexpr uint64_t kSlotParameters = 3;  // sender, event, form

// Sets the size after the free, so the record is ready for the next failure whatever the free
// leaves there.
void reset(ov_vm_session_error *error) {
    if (error != nullptr) {
        ov_vm_session_error_free(error);
        error->size = sizeof *error;
    }
}

const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// Overwrites without releasing, so an old execution value must be freed first. The size written
// here marks the record as initialised, which dispatch checks before freeing that value.
void clear_result(ov_form_dispatch_result *result) {
    std::memset(result, 0, sizeof *result);
    result->size = sizeof *result;
    result->execution.value = ov_value_null();
}

// The total of the controls' event counts; false when a control cannot be read or the total
// would overflow.
bool count_events(const ov_form_resource *resource, uint64_t *total) {
    *total = 0;
    const uint64_t controls = ov_form_resource_control_count(resource);
    for (uint64_t i = 0; i < controls; ++i) {
        ov_form_control_info control{};
        // Compares with the room left instead of adding first, since the sum could wrap: with a
        // total of UINT64_MAX - 2, a control with 3 events is refused.
        if (!ov_form_resource_control_at(resource, i, &control) ||
            control.event_count > UINT64_MAX - *total) {
            return false;
        }
        *total += control.event_count;
    }
    return true;
}

// Fills binding `slot` from one event record and resolves its callback.
bool bind_event(ov_form_event_dispatcher *dispatcher, const ov_form_control_info &control,
                const ov_form_event_info &event, ov_form_event_binding *binding,
                ov_vm_session_error *error) {
    binding->control_id = ov_xstrdup(text_or_empty(control.id));
    binding->event_name = ov_xstrdup(text_or_empty(event.name));
    binding->event_type = event.event_type;
    // A missing or empty module falls back to the form's own, so create must set slots_module
    // before binding starts.
    binding->module =
        ov_xstrdup(event.module != nullptr && event.module[0] != '\0' ? event.module
                                                                      : dispatcher->slots_module);
    binding->slot = ov_xstrdup(text_or_empty(event.slot));
    binding->optional = event.optional ? 1 : 0;
    // An unbound optional event keeps the NULL callback from calloc and counts as success; an
    // unbound required one fails the whole creation.
    if (!event.bound) {
        if (binding->optional == 0) {
            session_error_set(error, OV_VM_SESSION_FORM_BINDING_ERROR,
                              "required slot '%s::%s' is unresolved", binding->module,
                              binding->slot);
            return false;
        }
        return true;
    }
    // Stored in the binding at once, so destroy releases the callback even when the parameter
    // check below fails.
    binding->callback =
        ov_vm_callback_create(dispatcher->session, binding->module, binding->slot, error);
    if (binding->callback == nullptr) {
        // An optional slot that the session does not export is simply absent; without a record
        // the cause cannot be seen, so that case fails like any other.
        if (error != nullptr && binding->optional != 0 &&
            error->status == OV_VM_SESSION_SYMBOL_NOT_FOUND) {
            // Creation goes on after this, so the record must not keep the lookup error that was
            // just accepted.
            reset(error);
            return true;
        }
        return false;
    }
    ov_vm_callback_info info{};
    info.size = sizeof info;
    // Dispatch always passes three arguments, so a routine with another count is refused here.
    // This holds for optional slots too: only a missing symbol is forgiven.
    if (!ov_vm_callback_get_info(binding->callback, &info) ||
        info.parameter_count != kSlotParameters) {
        session_error_set(error, OV_VM_SESSION_FORM_BINDING_ERROR,
                          "slot '%s::%s' must accept sender, event and form", binding->module,
                          binding->slot);
        return false;
    }
    return true;
}

// Walks the resource in the same order as count_events. `filled` is the index of the current
// control's first binding: with event counts 2, 0 and 3, the third control starts at 2 and fills
// entries 2 to 4.
bool bind_all(ov_form_event_dispatcher *dispatcher, const ov_form_resource *resource,
              ov_vm_session_error *error) {
    const uint64_t controls = ov_form_resource_control_count(resource);
    uint64_t filled = 0;
    for (uint64_t i = 0; i < controls; ++i) {
        ov_form_control_info control{};
        if (!ov_form_resource_control_at(resource, i, &control)) {
            session_error_set(error, OV_VM_SESSION_FORM_BINDING_ERROR,
                              "form resource contains an invalid event table");
            return false;
        }
        for (uint64_t k = 0; k < control.event_count; ++k) {
            ov_form_event_info event{};
            if (!ov_form_resource_event_at(resource, i, k, &event)) {
                session_error_set(error, OV_VM_SESSION_FORM_BINDING_ERROR,
                                  "form resource contains an unreadable event record");
                return false;
            }
            // The array was sized by the earlier counting pass, so a table that yields more events
            // now fails here and is not written past the end.
            if (dispatcher->bindings == nullptr || filled + k >= dispatcher->binding_count) {
                session_error_set(error, OV_VM_SESSION_FORM_BINDING_ERROR,
                                  "form event table changed while creating dispatcher");
                return false;
            }
            if (!bind_event(dispatcher, control, event, &dispatcher->bindings[filled + k], error)) {
                return false;
            }
        }
        filled += control.event_count;
    }
    return true;
}

}  // namespace

void ov_form_dispatch_result_init(ov_form_dispatch_result *result) {
    if (result != nullptr) {
        clear_result(result);
    }
}

void ov_form_dispatch_result_free(ov_form_dispatch_result *result) {
    if (result != nullptr) {
        // The value is released before the clear, which would otherwise lose it. The record ends
        // up initialised and can go straight into another dispatch.
        ov_vm_execution_result_free(&result->execution);
        clear_result(result);
    }
}

ov_form_event_dispatcher *ov_form_event_dispatcher_create(ov_vm_session *session,
                                                          const ov_form_resource *resource,
                                                          ov_vm_session_error *error) {
    reset(error);
    if (session == nullptr || resource == nullptr) {
        session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT,
                          "session and verified form resource are required");
        return nullptr;
    }
    if (session->config.enforce_owner_thread != 0 && !ov_vm_session_is_owner_thread(session)) {
        session_error_set(error, OV_VM_SESSION_WRONG_THREAD,
                          "form dispatcher must be created on session owner thread");
        return nullptr;
    }
    ov_form_error form_error;
    ov_form_error_init(&form_error);
    // The form error has its own record type, so its message is carried over into the session
    // error before it is freed.
    if (!ov_form_resource_verify(resource, &form_error)) {
        session_error_set(
            error, OV_VM_SESSION_FORM_BINDING_ERROR, "form resource is not valid: %s",
            form_error.message != nullptr ? form_error.message : "verification failed");
        ov_form_error_free(&form_error);
        return nullptr;
    }
    ov_form_error_free(&form_error);
    uint64_t total = 0;
    if (!count_events(resource, &total)) {
        session_error_set(error, OV_VM_SESSION_FORM_BINDING_ERROR,
                          "form resource contains an invalid event table");
        return nullptr;
    }
    // One more increment would wrap the count to 0, as if no dispatcher were alive. Nothing is
    // allocated yet, so there is nothing to undo.
    if (session->live_form_dispatchers == UINT64_MAX) {
        session_error_set(error, OV_VM_SESSION_OUT_OF_MEMORY,
                          "session form-dispatcher count overflow");
        return nullptr;
    }
    auto *dispatcher =
        static_cast<ov_form_event_dispatcher *>(std::calloc(1, sizeof(ov_form_event_dispatcher)));
    if (dispatcher == nullptr) {
        session_error_set(error, OV_VM_SESSION_OUT_OF_MEMORY,
                          "out of memory creating form event dispatcher");
        return nullptr;
    }
    dispatcher->session = session;
    // The flag and the increment go together before the first step that can fail into destroy,
    // which then takes back exactly this one count.
    dispatcher->counted = 1;
    ++session->live_form_dispatchers;
    dispatcher->form_name = ov_xstrdup(text_or_empty(ov_form_resource_name(resource)));
    dispatcher->slots_module = ov_xstrdup(text_or_empty(ov_form_resource_slots_module(resource)));
    // A form without events gives a valid dispatcher with a NULL array and count 0; each
    // well-formed dispatch on it ends in NOT_FOUND.
    if (total == 0) {
        return dispatcher;
    }
    // Keeps the byte size within size_t. A total that is too large leaves bindings NULL and so
    // shares the out-of-memory path below.
    if (total <= SIZE_MAX / sizeof(ov_form_event_binding)) {
        dispatcher->bindings = static_cast<ov_form_event_binding *>(
            std::calloc(static_cast<size_t>(total), sizeof(ov_form_event_binding)));
    }
    if (dispatcher->bindings == nullptr) {
        session_error_set(error, OV_VM_SESSION_OUT_OF_MEMORY,
                          "out of memory allocating form event bindings");
        ov_form_event_dispatcher_destroy(dispatcher);
        return nullptr;
    }
    // Set before binding starts, because bind_all checks its index against it and destroy walks
    // that many entries. Entries not reached yet are still zero from calloc.
    dispatcher->binding_count = total;
    if (!bind_all(dispatcher, resource, error)) {
        ov_form_event_dispatcher_destroy(dispatcher);
        return nullptr;
    }
    return dispatcher;
}

void ov_form_event_dispatcher_destroy(ov_form_event_dispatcher *dispatcher) {
    if (dispatcher == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < dispatcher->binding_count; ++i) {
        ov_form_event_binding &binding = dispatcher->bindings[i];
        // Unbound bindings and those left over from a failed creation pass NULL here, so the
        // release must accept it.
        ov_vm_callback_release(binding.callback);
        std::free(binding.control_id);
        std::free(binding.event_name);
        std::free(binding.module);
        std::free(binding.slot);
    }
    std::free(dispatcher->bindings);
    std::free(dispatcher->form_name);
    std::free(dispatcher->slots_module);
    // Only a counted dispatcher lowers the count, and the test against 0 keeps it from wrapping.
    // This comes after the callbacks are released and before the dispatcher's memory goes, since
    // it reads both fields.
    if (dispatcher->counted != 0 && dispatcher->session != nullptr &&
        dispatcher->session->live_form_dispatchers > 0) {
        --dispatcher->session->live_form_dispatchers;
    }
    std::free(dispatcher);
}

uint64_t ov_form_event_dispatcher_binding_count(const ov_form_event_dispatcher *dispatcher) {
    return dispatcher != nullptr ? dispatcher->binding_count : 0;
}

ov_vm_session_status ov_form_event_dispatcher_dispatch(
    ov_form_event_dispatcher *dispatcher, const char *control_id, const char *event_name,
    const ov_value *sender, const ov_value *event, const ov_value *form,
    ov_form_dispatch_result *result, ov_vm_session_error *error) {
    static const char kRequired[] = "dispatcher, control ID, event name and result are required";
    reset(error);
    // Checked apart from the other arguments, so that a given result is cleared even when one of
    // those is NULL and no stale outcome remains.
    if (result == nullptr) {
        return session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT, "%s", kRequired);
    }
    // Any other size is taken as a record that was never initialised; its execution bytes are then
    // overwritten and not freed.
    if (result->size == sizeof *result) {
        ov_vm_execution_result_free(&result->execution);
    }
    clear_result(result);
    if (dispatcher == nullptr || control_id == nullptr || event_name == nullptr) {
        return session_error_set(error, OV_VM_SESSION_INVALID_ARGUMENT, "%s", kRequired);
    }
    const ov_form_event_binding *bindings = dispatcher->bindings;
    const uint64_t count = dispatcher->binding_count;
    for (uint64_t i = 0; i < count; ++i) {
        const ov_form_event_binding &binding = bindings[i];
        // Both texts must match. Every path after a match returns, so a later duplicate of the
        // pair is never reached.
        if (!ov_ascii_iequal(binding.control_id, control_id) ||
            !ov_ascii_iequal(binding.event_name, event_name)) {
            continue;
        }
        result->matched = 1;
        // A binding without a routine succeeds with matched 1 and invoked 0, which lets the caller
        // tell it from a slot that ran.
        if (binding.callback == nullptr) {
            result->skipped = binding.optional;
            result->execution.ok = 1;
            result->execution.exit_code = 0;
            return OV_VM_SESSION_OK;
        }
        // Copies the value structs in the order the slot receives them: sender, event, form.
        // Nothing here releases them, so they stay the caller's.
        const ov_value arguments[kSlotParameters] = {
            sender != nullptr ? *sender : ov_value_null(),
            event != nullptr ? *event : ov_value_null(),
            form != nullptr ? *form : ov_value_null(),
        };
        result->execution =
            ov_vm_callback_invoke(binding.callback, arguments, kSlotParameters, error);
        // Set whether or not the call succeeded: a failing slot leaves matched and invoked at 1
        // with execution.ok at 0.
        result->invoked = 1;
        if (result->execution.ok != 0) {
            return OV_VM_SESSION_OK;
        }
        // A failed call is never reported as success, even when the record holds no status.
        return error != nullptr && error->status != OV_VM_SESSION_OK
                   ? static_cast<ov_vm_session_status>(error->status)
                   : OV_VM_SESSION_RUNTIME_ERROR;
    }
    return session_error_set(error, OV_VM_SESSION_NOT_FOUND, "form '%s' has no binding for %s.%s",
                             dispatcher->form_name, control_id, event_name);
}
