// The form event dispatcher: joins one compiled form resource to one persistent VM session.
// Creation turns every event record of the form into a binding and resolves each bound slot
// routine into a session callback, so every problem of a form's bindings shows at creation and
// not at the first click; a dispatch then finds the binding of a (control id, event name) pair
// and calls its routine with the sender, the event and the form.
//
// A dispatcher belongs to its session's owner thread and holds no lock. While it lives the
// session counts it, and each callback it holds, so the session refuses to be destroyed. It
// reports through session error records and statuses; every failure fills the record, when
// one is given, with code "OVVS70" and the status in two digits.
#pragma once

#include <cstdint>

#include "forms/form_resource.h"
#include "vm/vm.h"
#include "vm/vm_session.h"

// One event record of the form. Texts are owned; everything is copied out of the resource at
// creation, so the resource may be closed while the dispatcher lives.
struct ov_form_event_binding {
    char *control_id;  // "" when the control has none
    char *event_name;  // "" when the event has none
    uint32_t event_type;
    char *module;  // the event's module, else the form's slots module
    char *slot;
    uint8_t optional;
    ov_vm_callback *callback;  // one reference; NULL for an unbound or unexported optional slot
};

struct ov_form_event_dispatcher {
    ov_vm_session *session;  // borrowed; must outlive the dispatcher
    uint8_t counted;         // the session's form-dispatcher count includes this one
    char *form_name;
    char *slots_module;
    ov_form_event_binding *bindings;  // control order, then event order within a control
    uint64_t binding_count;
};

// Caller-owned; initialise once, pass to any number of dispatches (each frees the previous
// execution result), free at the end.
struct ov_form_dispatch_result {
    uint32_t size;    // set by ov_form_dispatch_result_init
    uint8_t matched;  // a binding matched the pair
    uint8_t invoked;  // its routine was called
    uint8_t skipped;  // the binding has no callback; holds the binding's optional flag
    ov_vm_execution_result execution;  // the value is owned by the record
};

void ov_form_dispatch_result_init(ov_form_dispatch_result *result);  // NULL ignored
void ov_form_dispatch_result_free(ov_form_dispatch_result *result);  // NULL ignored

// A new dispatcher on the session's owner thread, or NULL with the error recorded (the record
// may be NULL). The resource is verified again and only read.
[[nodiscard]] ov_form_event_dispatcher *ov_form_event_dispatcher_create(
    ov_vm_session *session, const ov_form_resource *resource, ov_vm_session_error *error);
void ov_form_event_dispatcher_destroy(ov_form_event_dispatcher *dispatcher);  // NULL ignored
uint64_t ov_form_event_dispatcher_binding_count(const ov_form_event_dispatcher *dispatcher);

// Calls the slot bound to the pair (ASCII case-insensitive; the first binding in control and
// event order wins) with the values sender, event and form point to, lent for the call (NULL
// pointers pass NULL values). OK also for a binding without callback, which runs nothing;
// NOT_FOUND when no binding matches. Allocates nothing of its own.
[[nodiscard]] ov_vm_session_status ov_form_event_dispatcher_dispatch(
    ov_form_event_dispatcher *dispatcher, const char *control_id, const char *event_name,
    const ov_value *sender, const ov_value *event, const ov_value *form,
    ov_form_dispatch_result *result, ov_vm_session_error *error);
