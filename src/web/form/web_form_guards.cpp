/*
 * Holds Slider and DatePicker values to the range the server keeps, on both sides of a slot call.
 * The preflights only read a page message and refuse it when a value is out of range, contradicts
 * itself or belongs to a blocked control. The after-dispatch checks look at what the slot left in
 * variables and state, and put the prior fields back when something is invalid or the slot failed.
 * Prior fields come from the control's property table, so these checks must run while it still
 * holds them. Both controls share the two walks, which take their rules as function pointers.
 */
#include <cstring>

#include "forms/form_text.h"
#include "vm/vm_session.h"
#include "web/form/web_form_internal.h"

namespace {

constexpr char kSliderRefused[] =
    "invalid Slider input: use an integer on the server-owned range/step; disabled, hidden and "
    "readOnly sliders cannot be changed by the browser";
constexpr char kDateRefused[] =
    "invalid DatePicker input: use an allowed YYYY-MM-DD date or empty string; range and "
    "readOnly state are server-owned";
constexpr char kDateRestored[] =
    "slot assigned invalid DatePicker date/range; prior date fields restored";
constexpr char kSliderRestored[] =
    "slot assigned invalid Slider fields; prior slider range/value restored (other application "
    "side effects are not rolled back)";

// "value" must stay first in this table and the next: the restore loop writes the field at index 0
// into the session variable as well. The counts 7 and 3 passed at the end of the file must match
// the tables.
constexpr const char *kSliderFields[] = {"value",       "minimum",  "maximum", "stepSize",
                                         "orientation", "tracking", "readOnly"};
constexpr const char *kDateFields[] = {"value", "minDate", "maxDate"};

bool is_text(const ov_value *value) { return value != nullptr && value->kind == OV_VALUE_STRING; }

bool is_integer(const ov_value *value) {
    return value != nullptr && value->kind == OV_VALUE_INTEGER;
}

bool is_logical(const ov_value *value) {
    return value != nullptr && value->kind == OV_VALUE_LOGICAL;
}

// A missing value or one of another kind matches neither truth, so a control without an "enabled"
// property does not count as disabled.
bool logical_is(const ov_value *value, bool truth) {
    return is_logical(value) && ((value->as.logical & 0xFF) != 0) == truth;
}

bool date_text_valid(const ov_value *value) {
    const char *text = ov_value_string_data(value);
    return is_text(value) && zarno_date_picker_valid(text != nullptr ? text : "",
                                                     ov_value_string_length(value));
}

// A text matched against a control id as the page sends it: its full length counts.
bool names_control(const ov_value *name, const ov_web_form_control *control) {
    return is_text(name) &&
           wf_id_equal(control->id, ov_value_string_data(name), ov_value_string_length(name));
}

using value_check = bool (*)(ov_web_form_control *, const ov_value *);
using blocked_check = bool (*)(ov_web_form_runtime *, ov_web_form_control *);

// readOnly counts on the slider itself, while enabled and visible also count on every control
// above it: a slider inside a hidden panel is blocked.
bool slider_blocked(ov_web_form_runtime *runtime, ov_web_form_control *control) {
    if (logical_is(wf_control_property_value(control, "readOnly"), true)) {
        return true;
    }
    ov_web_form_control *current = control;
    // The step limit ends the walk even if the parent links form a ring. With 3 controls at most 4
    // steps are taken, which is enough for any proper chain.
    for (uint64_t steps = 0; current != nullptr && steps <= runtime->control_count; ++steps) {
        if (logical_is(wf_control_property_value(current, "enabled"), false) ||
            logical_is(wf_control_property_value(current, "visible"), false)) {
            return true;
        }
        // A negative or out-of-range index marks the top of the chain.
        const int32_t parent = current->parent;
        current = parent >= 0 && static_cast<uint64_t>(parent) < runtime->control_count
                      ? &runtime->controls[parent]
                      : nullptr;
    }
    return false;
}

// Looks at the control's own enabled and readOnly only; unlike slider_blocked it considers neither
// visible nor the parents.
bool date_blocked(ov_web_form_runtime *, ov_web_form_control *control) {
    return logical_is(wf_control_property_value(control, "enabled"), false) ||
           logical_is(wf_control_property_value(control, "readOnly"), true);
}

// The shared walk of both preflights over the controls of one type.
bool preflight(ov_web_form_runtime *runtime, const ov_value *message, uint32_t type,
               bool null_state_is_absent, value_check accept, blocked_check blocked) {
    // A message that is no map names no control, so there is nothing to refuse here.
    if (message == nullptr || message->kind != OV_VALUE_MAP) {
        return true;
    }
    const ov_value *variables = ov_map_item_text(message, "variables");
    const ov_value *state = ov_map_item_text(message, "state");
    const ov_value *named = ov_map_item_text(message, "control");
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        ov_web_form_control *control = &runtime->controls[i];
        if (control->type != type) {
            continue;
        }
        // Variables of another kind are passed over here; wf_apply_variable_map is what reports
        // them.
        const ov_value *variable = variables != nullptr && variables->kind == OV_VALUE_MAP
                                       ? ov_map_item_text(variables, control->id)
                                       : nullptr;
        const ov_value *from_state = nullptr;
        // The state belongs to the one control the message names. A null state is let through for
        // a DatePicker but refused for a Slider, as the flag says.
        if (state != nullptr && names_control(named, control) &&
            !(null_state_is_absent && state->kind == OV_VALUE_NULL)) {
            if (state->kind != OV_VALUE_MAP) {
                return false;
            }
            from_state = ov_map_item_text(state, "value");
            for (uint64_t p = 0; p < control->property_count; ++p) {
                const ov_web_form_property *property = &control->properties[p];
                if (strcmp(property->name, "value") == 0) {
                    continue;
                }
                const ov_value *reported = ov_map_item_text(state, property->name);
                // Properties other than the value may be repeated but not changed: with a minimum
                // of 0, a reported 0 passes and a 5 refuses the message.
                if (reported != nullptr && !ov_value_equal(reported, &property->value)) {
                    return false;
                }
            }
        }
        // A value may arrive as a variable, in the state, or both. Each must be acceptable, and
        // two must agree: 5 in one and 6 in the other is refused.
        if ((variable != nullptr && !accept(control, variable)) ||
            (from_state != nullptr && !accept(control, from_state)) ||
            (variable != nullptr && from_state != nullptr &&
             !ov_value_equal(variable, from_state))) {
            return false;
        }
        const ov_value *incoming = variable != nullptr ? variable : from_state;
        if (incoming == nullptr || !blocked(runtime, control)) {
            continue;
        }
        // A blocked control may still report the value it has: a disabled slider at 40 passes with
        // 40 and is refused with 41. This lets a page send its whole form along with another
        // control's event.
        const ov_value *current = wf_control_property_value(control, "value");
        if (current == nullptr || !ov_value_equal(current, incoming)) {
            return false;
        }
    }
    return true;
}

using state_check = bool (*)(ov_web_form_control *, const ov_value *candidate);

// Takes the range from the state, where a slot may have changed it, and not from the properties as
// wf_date_value_accept does.
bool date_state_accepts(ov_web_form_control *control, const ov_value *candidate) {
    return wf_date_fields_accept(candidate, ov_map_item_text(&control->state, "MinDate"),
                                 ov_map_item_text(&control->state, "MaxDate"));
}

// Both after-dispatch checks: find whether a control of `type` was left invalid, then, when one
// was or the call failed, put the prior fields back into every such control's state and the
// prior value into its variable.
bool after_dispatch(ov_web_form_runtime *runtime, const ov_value *before, bool failed,
                    uint32_t type, state_check valid, const char *const *fields,
                    size_t field_count, const char *restored, ov_web_error *error) {
    if (runtime->control_count == 0) {
        return !failed;
    }
    // A failed slot forces the restore even if every field is valid, as it may have stopped
    // halfway through its changes.
    bool invalid = failed;
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        ov_web_form_control *control = &runtime->controls[i];
        if (control->type != type) {
            continue;
        }
        ov_value variable = ov_value_null();
        const uint32_t status = wf_public_get(runtime, control, &variable, error);
        // A variable that cannot be read counts as invalid; one the module does not declare is
        // fine, and the state's Value is checked instead.
        if (status != OV_VM_SESSION_OK && status != OV_VM_SESSION_NOT_FOUND) {
            invalid = true;
        }
        const ov_value *prior = before != nullptr && before->kind == OV_VALUE_MAP
                                    ? ov_map_item_text(before, control->id)
                                    : nullptr;
        // A variable that differs from its prior value, or had none, was assigned and is the one
        // to check. With 10 before and 20 now, 20 is checked; with 10 unchanged and a state Value
        // of 30, 30 is checked.
        const bool assigned = status == OV_VM_SESSION_OK && before != nullptr &&
                              before->kind == OV_VALUE_MAP &&
                              (prior == nullptr || !ov_value_equal(prior, &variable));
        const ov_value *candidate =
            assigned ? &variable : ov_map_item_text(&control->state, "Value");
        if (!valid(control, candidate)) {
            invalid = true;
        }
        // The candidate may point at this variable, so it is released only after the check.
        ov_value_release(&variable);
    }
    if (!invalid) {
        return true;
    }
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        ov_web_form_control *control = &runtime->controls[i];
        if (control->type != type) {
            continue;
        }
        for (size_t f = 0; f < field_count; ++f) {
            const ov_web_form_property *property = wf_control_find_property(control, fields[f]);
            if (property == nullptr) {
                continue;
            }
            // A member that cannot be set leaves the state invalid, which the next event's
            // checks refuse again.
            (void)ov_map_set_text(&control->state, property->member_name,
                                  ov_value_copy(property->value));
            if (f == 0) {
                (void)ov_vm_session_set_public(runtime->session, runtime->slots_module,
                                               control->id, &property->value, nullptr);
            }
        }
    }
    // After a failed slot wf_dispatch reports the failure itself, so the message about restored
    // fields is left out.
    if (!failed) {
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209", "%s", restored);
    }
    // False even when the restore worked, so the event still ends in an error and its changes are
    // not reconciled.
    return false;
}

}  // namespace

bool wf_date_fields_accept(const ov_value *value, const ov_value *minimum,
                           const ov_value *maximum) {
    // The three texts are checked one by one first, so a null or non-text value ends here and the
    // joint check of date and range gets only valid dates.
    if (!date_text_valid(value) || !date_text_valid(minimum) || !date_text_valid(maximum)) {
        return false;
    }
    const auto data = [](const ov_value *text) {
        const char *bytes = ov_value_string_data(text);
        return bytes != nullptr ? bytes : "";
    };
    return zarno_date_picker_fields_valid(data(value), ov_value_string_length(value),
                                          data(minimum), ov_value_string_length(minimum),
                                          data(maximum), ov_value_string_length(maximum));
}

bool wf_date_value_accept(ov_web_form_control *control, const ov_value *value) {
    // Other control types pass, which lets wf_apply_variable_map ask this for any control.
    if (control == nullptr || control->type != OV_GUI_CONTROL_DATE_PICKER) {
        return true;
    }
    // The range is the server's own from the property table; if either end is missing, the value
    // is refused.
    const ov_value *minimum = wf_control_property_value(control, "minDate");
    const ov_value *maximum = wf_control_property_value(control, "maxDate");
    return minimum != nullptr && maximum != nullptr &&
           wf_date_fields_accept(value, minimum, maximum);
}

bool wf_slider_fields_accept(const ov_value *value, const ov_value *minimum,
                             const ov_value *maximum, const ov_value *step) {
    // Integers only: a number of another kind is refused and not rounded, and so is a missing
    // range or step.
    if (!is_integer(value) || !is_integer(minimum) || !is_integer(maximum) || !is_integer(step)) {
        return false;
    }
    zarno_slider_fields fields;
    zarno_slider_fields_init(&fields);
    fields.value = value->as.integer;
    fields.minimum = minimum->as.integer;
    fields.maximum = maximum->as.integer;
    fields.step = step->as.integer;
    return zarno_slider_fields_valid(&fields);
}

// Checks input from the page against the range and step in the properties. wf_slider_bridge_accept
// does the same after a slot, but against the state.
bool wf_slider_value_accept(ov_web_form_control *control, const ov_value *value) {
    if (control == nullptr || control->property_count == 0) {
        return false;
    }
    return wf_slider_fields_accept(value, wf_control_property_value(control, "minimum"),
                                   wf_control_property_value(control, "maximum"),
                                   wf_control_property_value(control, "stepSize"));
}

// Checks the whole slider as the slot left it, not just its value: a bad orientation or a Tracking
// that is no logical makes it invalid even if the number fits its range.
bool wf_slider_bridge_accept(ov_web_form_control *control, const ov_value *value) {
    if (control == nullptr || control->state.kind != OV_VALUE_MAP) {
        return false;
    }
    const ov_value *state = &control->state;
    const ov_value *orientation = ov_map_item_text(state, "Orientation");
    const char *text = ov_value_string_data(orientation);
    // The length check keeps "horizontal\0..." from passing as "horizontal".
    if (!is_text(orientation) || text == nullptr ||
        strlen(text) != ov_value_string_length(orientation) ||
        !zarno_slider_orientation_valid(text) ||
        !is_logical(ov_map_item_text(state, "Tracking")) ||
        !is_logical(ov_map_item_text(state, "ReadOnly"))) {
        return false;
    }
    return wf_slider_fields_accept(value, ov_map_item_text(state, "Minimum"),
                                   ov_map_item_text(state, "Maximum"),
                                   ov_map_item_text(state, "StepSize"));
}

bool wf_slider_input_preflight(ov_web_form_runtime *runtime, const ov_value *message,
                               ov_web_error *error) {
    // Without a runtime there are no controls to protect, so the message passes.
    if (runtime == nullptr ||
        preflight(runtime, message, OV_GUI_CONTROL_SLIDER, false, wf_slider_value_accept,
                  slider_blocked)) {
        return true;
    }
    ov_web_internal_error_set(error, OV_WEB_PROTOCOL_ERROR, "OVW8206", "%s", kSliderRefused);
    return false;
}

bool wf_date_input_preflight(ov_web_form_runtime *runtime, const ov_value *message,
                             ov_web_error *error) {
    if (runtime == nullptr || preflight(runtime, message, OV_GUI_CONTROL_DATE_PICKER, true,
                                        wf_date_value_accept, date_blocked)) {
        return true;
    }
    ov_web_internal_error_set(error, OV_WEB_PROTOCOL_ERROR, "OVW8206", "%s", kDateRefused);
    return false;
}

bool wf_date_after_dispatch(ov_web_form_runtime *runtime, const ov_value *before, bool failed,
                            ov_web_error *error) {
    // Here a missing runtime counts as a failure, the opposite of the preflights. True means that
    // every DatePicker is valid and the slot did not fail.
    return runtime != nullptr &&
           after_dispatch(runtime, before, failed, OV_GUI_CONTROL_DATE_PICKER,
                          date_state_accepts, kDateFields, 3, kDateRestored, error);
}

bool wf_slider_after_dispatch(ov_web_form_runtime *runtime, const ov_value *before, bool failed,
                              ov_web_error *error) {
    return runtime != nullptr &&
           after_dispatch(runtime, before, failed, OV_GUI_CONTROL_SLIDER, wf_slider_bridge_accept,
                          kSliderFields, 7, kSliderRestored, error);
}
