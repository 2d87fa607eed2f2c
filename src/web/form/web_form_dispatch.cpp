// Taking in what the page reports and running one form event through its slot.
//
// The page's reports (widget variables, a control's state) are applied before the slot runs, so
// the slot sees what the user sees. Around the slot call the session's execution context is
// left, because the dispatcher's callback enters it itself; everything before and after runs
// inside it. After the slot the Slider and DatePicker guards may restore their controls, and
// only then are variables and controls reconciled into patches.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "web/form/web_form_internal.h"

namespace {

// Event types the value of the control's "value" property is added for.
constexpr uint32_t kDateChangedEvent = 33;
constexpr uint32_t kSliderValueChangedEvent = 34;

// Only the low byte counts, so 0x100 is false. A missing value or one of another kind is false as
// well: a Cancel member holding the integer 1 does not cancel the event.
bool is_logical_true(const ov_value *value) {
    return value != nullptr && value->kind == OV_VALUE_LOGICAL && (value->as.logical & 0xFFu) != 0;
}

// The result may point into session_error, so it has to be used before that error is freed.
const char *session_message(const ov_vm_session_error *session_error, uint32_t status) {
    return session_error->message != nullptr && session_error->message[0] != '\0'
               ? session_error->message
               : ov_vm_session_status_name(status);
}

// Records a failure whose message names one control (the format's one %s).
bool fail_for(ov_web_error *error, uint32_t status, const char *code, const char *format,
              const char *id) __attribute__((format(printf, 4, 0)));
bool fail_for(ov_web_error *error, uint32_t status, const char *code, const char *format,
              const char *id) {
    // The false returned below lets a caller record the failure and leave in one statement.
    ov_web_internal_error_set(error, status, code, format, id);
    return false;
}

// The message goes through "%s", so a percent sign in it is not read as a format directive.
bool fail(ov_web_error *error, uint32_t status, const char *code, const char *message) {
    ov_web_internal_error_set(error, status, code, "%s", message);
    return false;
}

// Copies a payload member of one kind into the event MAP; another kind gives the default,
// whose reference is taken over either way.
bool set_from_payload(ov_value *event, const ov_value *payload, const char *key,
                      const char *member, ov_value fallback) {
    const ov_value *found = ov_map_item_text(payload, key);
    // The default's kind doubles as the expected type: an "x" that arrives as text is ignored and
    // X becomes 0.
    if (found != nullptr && found->kind == fallback.kind) {
        // The default goes into no map on this path, so its reference is given back here.
        ov_value_release(&fallback);
        return ov_map_set_text(event, member, ov_value_copy(*found));
    }
    return ov_map_set_text(event, member, fallback);
}

bool build_event_value(ov_web_form_control *control, const ov_gui_event_info &info,
                       const char *event_name, const ov_value *payload, ov_value *event) {
    *event = ov_value_map();
    // The default timestamp is in milliseconds but has whole-second steps. The cast comes before
    // the multiplication so that the product is computed in 64 bits.
    const int64_t now_ms = static_cast<int64_t>(std::time(nullptr)) * 1000;
    // Name, Kind and Cancel are set from the server's side and not from the payload, so a page
    // cannot send an event that is already cancelled. The chain stops at the first member that
    // fails; the half-filled map stays in *event and wf_dispatch releases it.
    bool ok = ov_map_set_text(event, "Name", ov_value_string(event_name)) &&
              ov_map_set_text(event, "Kind", ov_value_integer(info.event_type)) &&
              set_from_payload(event, payload, "key", "Key", ov_value_string("")) &&
              set_from_payload(event, payload, "text", "Text", ov_value_string("")) &&
              set_from_payload(event, payload, "x", "X", ov_value_integer(0)) &&
              set_from_payload(event, payload, "y", "Y", ov_value_integer(0)) &&
              set_from_payload(event, payload, "button", "Button", ov_value_integer(0)) &&
              set_from_payload(event, payload, "modifiers", "Modifiers", ov_value_integer(0)) &&
              set_from_payload(event, payload, "timestamp", "Timestamp",
                               ov_value_integer(now_ms)) &&
              set_from_payload(event, payload, "repeat", "Repeat", ov_value_logical(0)) &&
              ov_map_set_text(event, "Cancel", ov_value_logical(0));
    if (!ok) {
        return false;
    }
    const ov_web_form_property *value_property = wf_control_find_property(control, "value");
    if (control->type == OV_GUI_CONTROL_DATE_PICKER && info.event_type == kDateChangedEvent) {
        // The date comes from the control's property, not from the payload. A missing property or
        // one that holds no text gives the empty string.
        const bool text = value_property != nullptr && value_property->value.kind == OV_VALUE_STRING;
        ov_value date = text ? ov_value_copy(value_property->value) : ov_value_string("");
        // Value gets a copy and Text gets the original, which replaces the payload's text, so a
        // slot reads the same date from both members. If setting Value fails, the original was not
        // handed on and is released below.
        ok = ov_map_set_text(event, "Value", ov_value_copy(date));
        if (ok) {
            ok = ov_map_set_text(event, "Text", date);
        } else {
            ov_value_release(&date);
        }
    } else if (control->type == OV_GUI_CONTROL_SLIDER &&
               info.event_type == kSliderValueChangedEvent && value_property != nullptr) {
        // As with the date, the slot sees the value the server holds for the slider, whatever the
        // payload says.
        ok = ov_map_set_text(event, "Value", ov_value_copy(value_property->value));
    }
    return ok;
}

// Graph controls draw from the graph their variable holds now, which a slot may have replaced.
bool bind_graphs(ov_web_form_runtime *runtime, ov_web_error *error) {
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        ov_web_form_control *control = &runtime->controls[i];
        if (control->variable_kind != OV_FORM_VARIABLE_GRAPH) {
            continue;
        }
        ov_value graph = ov_value_null();
        const uint32_t status = wf_public_get(runtime, control, &graph, error);
        // The slots module declares no variable for this control, so there is nothing to bind and
        // the control keeps the graph it has.
        if (status == OV_VM_SESSION_NOT_FOUND) {
            continue;
        }
        // On any other refusal wf_public_get has already recorded the reason, so neither check
        // below runs and no second error is written.
        bool ok = status == OV_VM_SESSION_OK;
        if (ok && !wf_value_is(&graph, OV_TYPE_GRAPH)) {
            ok = fail_for(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                      "automatic graph variable '%s' has an invalid value", control->id);
        } else if (ok && !wf_variable_apply_to_control(control, &graph)) {
            ok = fail_for(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                      "cannot bind Graph control '%s' to its automatic variable", control->id);
        }
        // Reached by good and bad outcomes alike, so the reference obtained above is given back
        // before the loop goes on or ends.
        ov_value_release(&graph);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Copies the Rows of table controls, keyed by control id, so that the reconcile step after the
// slot has the earlier text at hand. A control without a Rows member gets no entry. On failure the
// partly filled map stays with the caller, which releases it.
bool snapshot_rows(const ov_web_form_runtime *runtime, ov_value *rows, ov_web_error *error) {
    *rows = ov_value_map();
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        const ov_web_form_control *control = &runtime->controls[i];
        if (control->variable_kind != OV_FORM_VARIABLE_ROWS) {
            continue;
        }
        const ov_value *text = ov_map_item_text(&control->state, "Rows");
        if (text != nullptr && !ov_map_set_text(rows, control->id, ov_value_copy(*text))) {
            return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                        "cannot snapshot TableView Rows before dispatch");
        }
    }
    return true;
}

// Lets the status a failed step recorded win over the general one: when wf_close_form reports an
// exceeded patch limit, wf_dispatch can return that instead of a bridge error. The fallback serves
// when there is no error object or it still says OK.
uint32_t recorded_status(const ov_web_error *error, uint32_t fallback) {
    return error != nullptr && error->status != OV_WEB_OK ? error->status : fallback;
}

// Records a slot's failure, preferring the session's own words, then the slot's error value.
void record_slot_failure(ov_web_form_runtime *runtime, const ov_web_form_control *control,
                         const char *event_name, uint32_t status,
                         const ov_vm_session_error &session_error,
                         const ov_form_dispatch_result &result, ov_web_error *error) {
    char *text = nullptr;
    const char *message = nullptr;
    if (session_error.message != nullptr && session_error.message[0] != '\0') {
        message = session_error.message;
    } else if (result.execution.ok == 0) {
        // This text is owned here and is used by both the error record and the log line, so it is
        // freed only after them.
        text = ov_value_to_string(&result.execution.value);
        message = text;
    } else {
        message = ov_vm_session_status_name(status);
    }
    ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                              "slot dispatch for %s.%s failed: %s", control->id, event_name,
                              message);
    wf_report_slot_error(runtime->log, control->id, event_name, message);
    ov_value_string_free(text);
}

}  // namespace

// The kind is tested before the map is touched, so a string that could not be made leaves the
// member as it was.
bool wf_map_set_string(ov_value *map, const char *key, const char *text) {
    ov_value value = ov_value_string(text);
    return value.kind == OV_VALUE_STRING && ov_map_set_text(map, key, value);
}

namespace {

// A PUBLIC access of the slots module: NOT_FOUND (the module declares no such variable) is no
// failure; every other refusal is recorded with `format` (module, control id, reason).
uint32_t finish_public_access(ov_web_form_runtime *runtime, const ov_web_form_control *control,
                              uint32_t status, ov_vm_session_error *session_error,
                              const char *format, ov_web_error *error)
    __attribute__((format(printf, 5, 0)));
uint32_t finish_public_access(ov_web_form_runtime *runtime, const ov_web_form_control *control,
                              uint32_t status, ov_vm_session_error *session_error,
                              const char *format, ov_web_error *error) {
    if (status != OV_VM_SESSION_OK && status != OV_VM_SESSION_NOT_FOUND) {
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209", format,
                                  runtime->slots_module, control->id,
                                  session_message(session_error, status));
    }
    // Freed only now because the reason formatted above may point into this error.
    ov_vm_session_error_free(session_error);
    return status;
}

}  // namespace

// Writes the PUBLIC variable that bears the control's id as its name. The session's status is
// returned unchanged, so a caller has to let both OK and NOT_FOUND pass, as wf_apply_variable_map
// does.
uint32_t wf_public_set(ov_web_form_runtime *runtime, ov_web_form_control *control,
                       const ov_value *value, ov_web_error *error) {
    ov_vm_session_error session_error;
    ov_vm_session_error_init(&session_error);
    const uint32_t status = ov_vm_session_set_public(runtime->session, runtime->slots_module,
                                                     control->id, value, &session_error);
    return finish_public_access(runtime, control, status, &session_error,
                                "cannot update automatic widget variable %s::%s: %s", error);
}

// The reading counterpart of wf_public_set with the same status rules. NOT_FOUND leaves no error
// behind, so bind_graphs can skip a control without having to clear one.
uint32_t wf_public_get(ov_web_form_runtime *runtime, const ov_web_form_control *control,
                       ov_value *out, ov_web_error *error) {
    ov_vm_session_error session_error;
    ov_vm_session_error_init(&session_error);
    const uint32_t status = ov_vm_session_get_public(runtime->session, runtime->slots_module,
                                                     control->id, out, &session_error);
    return finish_public_access(runtime, control, status, &session_error,
                                "cannot read automatic widget variable %s::%s: %s", error);
}

// Carries the page's variables into the session and into the controls. Each control is checked,
// then stored in the session, then mirrored to the form state before the next one is looked at, so
// the walk ends at the first control that fails.
bool wf_apply_variable_map(ov_web_form_runtime *runtime, const ov_value *variables,
                           ov_web_error *error) {
    if (variables == nullptr) {
        return true;
    }
    if (variables->kind != OV_VALUE_MAP) {
        return fail(error, OV_WEB_PROTOCOL_ERROR, "OVW8206", "form variables must be a JSON object");
    }
    // Walks the form's controls, not the message's members: a message of many members costs
    // one lookup per control.
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        ov_web_form_control *control = &runtime->controls[i];
        const uint32_t kind = control->variable_kind;
        // Variables of these kinds are not taken from the page: a member naming one is passed over
        // without an error. A control without an id has no variable name to look up.
        if (kind == OV_FORM_VARIABLE_NONE || kind == OV_FORM_VARIABLE_GRAPH ||
            kind == OV_FORM_VARIABLE_WEBSOCKET || kind == OV_FORM_VARIABLE_IMAGE ||
            control->id[0] == '\0') {
            continue;
        }
        const ov_value *value = ov_map_item_text(variables, control->id);
        if (value == nullptr) {
            continue;
        }
        // The second test matters for a DatePicker only, where the date must also lie in the
        // control's range; for other control types it returns true.
        if (!wf_variable_value_accepts(kind, value) || !wf_date_value_accept(control, value)) {
            return fail_for(error, OV_WEB_PROTOCOL_ERROR, "OVW8206",
                        "automatic widget variable '%s' has the wrong value type", control->id);
        }
        // The session comes first, so a value it refuses does not reach the control. With
        // NOT_FOUND the walk goes on, and the control is updated although the module declares no
        // variable for it.
        const uint32_t status = wf_public_set(runtime, control, value, error);
        if (status != OV_VM_SESSION_OK && status != OV_VM_SESSION_NOT_FOUND) {
            return false;
        }
        if (!wf_variable_apply_to_control(control, value)) {
            return fail_for(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                        "cannot synchronize widget variable '%s' to form state", control->id);
        }
    }
    return true;
}

// Takes over what the page reports about one control. The control's own property table decides
// what is looked at, so unknown members are ignored, and so are properties without the
// from-browser flag. An accepted value goes into both the property and the state map, which the
// slot then receives.
bool wf_apply_browser_state(ov_web_form_control *control, const ov_value *state,
                            ov_web_error *error) {
    if (state == nullptr) {
        return true;
    }
    if (state->kind != OV_VALUE_MAP) {
        return fail(error, OV_WEB_PROTOCOL_ERROR, "OVW8206",
                    "form event state must be a JSON object");
    }
    for (uint64_t i = 0; i < control->property_count; ++i) {
        ov_web_form_property *property = &control->properties[i];
        if ((property->flags & OV_GUI_PROPERTY_FROM_BROWSER) == 0) {
            continue;
        }
        const ov_value *reported = ov_map_item_text(state, property->name);
        if (reported == nullptr) {
            continue;
        }
        // Staying NULL is the mark of a refusal: a wrong kind, a failed conversion and a list that
        // could not be built all end in the one check below.
        ov_value candidate = ov_value_null();
        if (property->is_text_list != 0) {
            // A text list arrives as one text with a line for each entry. An array is not
            // converted, so it is refused as the wrong type.
            if (reported->kind == OV_VALUE_STRING) {
                candidate = wf_string_array_from_text(ov_value_string_data(reported), false);
            }
        } else if (wf_property_accepts(property, reported)) {
            candidate = wf_property_normalize(property, reported);
        }
        // Checked once more after the conversion, because only now is the length of a list known.
        // A list cut at the entry cap is caught here.
        if (candidate.kind == OV_VALUE_NULL || !wf_property_accepts(property, &candidate)) {
            ov_value_release(&candidate);
            ov_web_internal_error_set(error, OV_WEB_PROTOCOL_ERROR, "OVW8206",
                                      "browser state property '%s.%s' has the wrong type",
                                      control->id, property->name);
            return false;
        }
        // The old value is dropped only once the new one has passed, so a refused report leaves
        // the property alone. The property takes the candidate over and the state map gets a copy.
        ov_value_release(&property->value);
        property->value = candidate;
        if (!ov_map_set_text(&control->state, property->member_name, ov_value_copy(candidate))) {
            return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8213", "cannot update browser control state");
        }
    }
    if (control->type != OV_GUI_CONTROL_COMBO_BOX) {
        return true;
    }
    // The selected index and text are worked out again from Items so that they agree. A reported
    // selectedValue text takes precedence; without one the index decides.
    bool selected = false;
    const ov_value *value = ov_map_item_text(state, "selectedValue");
    if (value != nullptr && value->kind == OV_VALUE_STRING) {
        const char *text = ov_value_string_data(value);
        // A text holding a NUL names no item; cut at the NUL it would name a shorter one.
        selected = strlen(text) == ov_value_string_length(value)
                       ? wf_combo_set_bridge_selection_value(control, text)
                       : wf_combo_set_bridge_selection_index(control, -1);
    } else {
        // Read from the control's state and not from the report, so an index the loop above has
        // just accepted is used. If it is missing or no integer, the selection is cleared.
        const ov_value *index = ov_map_item_text(&control->state, "SelectedIndex");
        selected = wf_combo_set_bridge_selection_index(
            control, index != nullptr && index->kind == OV_VALUE_INTEGER ? index->as.integer : -1);
    }
    if (!selected) {
        return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8213", "cannot update browser control state");
    }
    return true;
}

// Runs one event from start to finish and returns a web status. The order is fixed: build the
// event, record the state before the slot, run the slot, let the guards restore, then reconcile
// and collect patches. binding_found and invoked may be null; the outputs are cleared first, so an
// early return leaves them false. allow_close is false for the closing and closed events, which
// keeps wf_close_form from being entered again from inside itself.
uint32_t wf_dispatch(ov_web_form_runtime *runtime, ov_web_form_control *control,
                     const char *event_name, const ov_value *payload, ov_text_buffer *patches,
                     uint64_t *patch_count, bool *cancelled, bool *binding_found, bool *invoked,
                     bool allow_close, ov_web_error *error) {
    *cancelled = false;
    if (binding_found != nullptr) {
        *binding_found = false;
    }
    if (invoked != nullptr) {
        *invoked = false;
    }
    ov_gui_event_info info{};
    info.struct_size = sizeof info;
    // An event the control's type does not have is refused before anything is built. The info
    // filled in here supplies the event's Kind and decides whether a date or slider value is
    // added.
    if (!ov_gui_schema_event_by_name(control->type, event_name, &info)) {
        ov_web_internal_error_set(error, OV_WEB_PROTOCOL_ERROR, "OVW8206",
                                  "control '%s' does not support event '%s'", control->id,
                                  event_name);
        return OV_WEB_PROTOCOL_ERROR;
    }
    // All three start as NULL values so that every exit below can release them, whether or not
    // they were filled.
    ov_value event = ov_value_null();
    ov_value variables_before = ov_value_null();
    ov_value rows_before = ov_value_null();
    uint32_t result_status = OV_WEB_OK;
    bool found = false;
    bool ran = false;
    if (!build_event_value(control, info, event_name, payload, &event)) {
        ov_value_release(&event);
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                  "cannot create web form event value");
        return OV_WEB_INTERNAL_ERROR;
    }
    // These records must be taken before the slot runs: the guards and the reconcile step find out
    // what the slot changed by comparing with them. Graphs are bound first, so the slot meets the
    // graph its variable holds.
    if (!bind_graphs(runtime, error) ||
        !wf_collect_variable_map(runtime, &variables_before, error) ||
        !snapshot_rows(runtime, &rows_before, error)) {
        ov_value_release(&event);
        ov_value_release(&variables_before);
        ov_value_release(&rows_before);
        return recorded_status(error, OV_WEB_BRIDGE_ERROR);
    }

    ov_form_dispatch_result result;
    ov_form_dispatch_result_init(&result);
    ov_vm_session_error session_error;
    ov_vm_session_error_init(&session_error);
    wf_leave(runtime->session);
    // The event map is passed by address and read again afterwards: that is how a Cancel set by
    // the slot comes back.
    const uint32_t status = ov_form_event_dispatcher_dispatch(
        runtime->dispatcher, control->id, event_name, &control->state, &event,
        &runtime->form_state, &result, &session_error);
    if (!wf_enter(runtime->session, error)) {
        // Nothing is reconciled; what this dispatch holds is still given back.
        ov_vm_session_error_free(&session_error);
        ov_form_dispatch_result_free(&result);
        ov_value_release(&event);
        ov_value_release(&variables_before);
        ov_value_release(&rows_before);
        return OV_WEB_BRIDGE_ERROR;
    }
    // Failed slots and events without a binding are counted too; only a dispatch that could not
    // get back into the session is not.
    ++runtime->events_dispatched;
    found = result.matched != 0;
    ran = result.invoked != 0;
    *cancelled = is_logical_true(ov_map_item_text(&event, "Cancel"));
    if (binding_found != nullptr) {
        *binding_found = found;
    }
    if (invoked != nullptr) {
        *invoked = ran;
    }

    // NOT_FOUND is not a failure: the event goes on to the guards and the reconcile step just as
    // after a slot that succeeded.
    const bool slot_failed = status != OV_VM_SESSION_OK && status != OV_VM_SESSION_NOT_FOUND;
    // Both guards run whatever the first answered: each restores its own controls.
    const bool dates_valid = wf_date_after_dispatch(runtime, &variables_before, slot_failed, error);
    const bool sliders_valid =
        wf_slider_after_dispatch(runtime, &variables_before, slot_failed, error);
    // A failed slot skips the reconcile step and the patches. The guards have restored their
    // controls by now but, told of the failure, have left the message to this branch.
    if (slot_failed) {
        record_slot_failure(runtime, control, event_name, status, session_error, result, error);
        result_status = OV_WEB_BRIDGE_ERROR;
    } else if (!dates_valid || !sliders_valid) {
        // The guard that refused has recorded its own message, so only the status is set here.
        result_status = OV_WEB_BRIDGE_ERROR;
    } else if (!wf_reconcile_variables_after_dispatch(runtime, &variables_before, &rows_before,
                                                      error) ||
               !wf_pull_form_state(runtime, patches, patch_count, error)) {
        // Reconciling comes before pulling, so the patches are drawn from settled values. A status
        // recorded by either step is preferred to the general bridge error.
        result_status = recorded_status(error, OV_WEB_BRIDGE_ERROR);
    } else if (allow_close && runtime->close_requested != 0) {
        // Whether closing was cancelled is not passed on: the form then just stays open, and the
        // event that asked for the close still succeeds.
        bool close_cancelled = false;
        if (!wf_close_form(runtime, patches, patch_count, &close_cancelled, error)) {
            result_status = recorded_status(error, OV_WEB_BRIDGE_ERROR);
        }
    }

    // A close started above has already traced its closing and closed events, so those lines come
    // before the line of the event that caused them.
    wf_trace(runtime, "event %s.%s binding=%s invoked=%s cancelled=%s", control->id, event_name,
             found ? "yes" : "no", ran ? "yes" : "no", *cancelled ? "yes" : "no");
    ov_vm_session_error_free(&session_error);
    ov_form_dispatch_result_free(&result);
    ov_value_release(&event);
    ov_value_release(&variables_before);
    ov_value_release(&rows_before);
    return result_status;
}

// Closes the form in two events: closing, which a slot may cancel, and closed, which only
// announces it. A form already closed returns true at once, so neither event runs twice. A
// cancelled close is a success too, with *cancelled set; false means that a step failed.
bool wf_close_form(ov_web_form_runtime *runtime, ov_text_buffer *patches, uint64_t *patch_count,
                   bool *cancelled, ov_web_error *error) {
    *cancelled = false;
    if (runtime->closed != 0) {
        return true;
    }
    // Both events go to control 0, so the runtime must hold at least one control.
    ov_web_form_control *root = &runtime->controls[0];
    bool closing_cancelled = false;
    // allow_close is false here, so a close request made during closing does not start a second
    // close.
    if (wf_dispatch(runtime, root, "closing", nullptr, patches, patch_count, &closing_cancelled,
                    nullptr, nullptr, false, error) != OV_WEB_OK) {
        return false;
    }
    // The request is used up whether or not closing was cancelled. Left set, it would start
    // another close after the next event that allows one. The form's CloseRequested member is
    // cleared with it so that slots see the same.
    runtime->close_requested = 0;
    if (!wf_map_set_bool(&runtime->form_state, "CloseRequested", false)) {
        return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8213", "cannot update the form state");
    }
    if (closing_cancelled) {
        *cancelled = true;
        return true;
    }
    // The form is marked closed before the closed event runs: its slot already sees Closed true
    // and Visible false, and another call of this function returns at the top.
    runtime->visible = 0;
    runtime->closed = 1;
    const ov_value yes = ov_value_logical(1);
    const ov_value no = ov_value_logical(0);
    if (!wf_map_set_bool(&runtime->form_state, "Closed", true) ||
        !wf_map_set_bool(&runtime->form_state, "Visible", false)) {
        return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8213", "cannot update the form state");
    }
    // Appended before the closed event, so the page gets these two ahead of the patches that
    // event's slot brings about.
    if (!wf_form_patch_append(patches, patch_count, runtime->patch_limit, "closed", &yes) ||
        !wf_form_patch_append(patches, patch_count, runtime->patch_limit, "visible", &no)) {
        return fail(error, OV_WEB_LIMIT_EXCEEDED, "OVW8207", "web form patch limit exceeded");
    }
    // Read by no one: a Cancel set during the closed event has no effect, since the form is
    // already marked closed.
    bool closed_cancelled = false;
    return wf_dispatch(runtime, root, "closed", nullptr, patches, patch_count, &closed_cancelled,
                       nullptr, nullptr, false, error) == OV_WEB_OK;
}

void wf_report_slot_error(FILE *log, const char *control_id, const char *event,
                          const char *message) {
    FILE *stream = log != nullptr ? log : stderr;
    fprintf(stream, "zarnovm: form slot error %s.%s: %s\n",
            control_id != nullptr ? control_id : "<control>", event != nullptr ? event : "<event>",
            message != nullptr && message[0] != '\0' ? message : "slot execution failed");
    // Flushed at once so that the line is not lost in the stream's buffer if the process dies
    // later.
    fflush(stream);
}
