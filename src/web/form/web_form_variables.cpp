/*
 * Gives the controls of a web form their public variables and carries values between the two.
 * wf_initialize_public_variables enters the session, visits the controls in order, and for each
 * one with a variable either checks the value it finds there or builds one from the control's
 * properties and stores it; the value is then applied to the control. The builders and appliers
 * share one property lookup, and the typed readers on top of it replace a missing or wrongly typed
 * property with a fallback. Before a simple property is overwritten, wf_property_accepts must
 * approve the value and wf_property_normalize must shape it.
 */
#include <cstdint>
#include <cstring>

#include "forms/form_text.h"
#include "modules/graph/graph.h"
#include "modules/image/image.h"
#include "vm/vm_session.h"
#include "runtime/platform/platform.h"
#include "web/form/web_form_internal.h"

namespace {

// Both list limits are inclusive and are enforced in wf_property_accepts: 10000 entries pass,
// 10001 are refused.
constexpr uint64_t kMaxListEntries = 10000;
// 1024 * 1024, compared with the length of each single entry, not with the total of the list.
constexpr uint64_t kMaxListEntryBytes = 1048576;

// A new reference to the named property's value, NULL when the control has no such property.
ov_value copy_of(ov_web_form_control *control, const char *name) {
    const ov_value *value = wf_control_property_value(control, name);
    // The caller owns the result. A NULL from a missing property is later refused by
    // wf_variable_value_accepts, so it ends the initialization rather than being stored.
    return value != nullptr ? ov_value_copy(*value) : ov_value_null();
}

// The STRING element of "items" at the selected index, or NULL.
const ov_value *selected_item(ov_web_form_control *control) {
    const ov_value *items = wf_control_property_value(control, "items");
    const ov_value *index = wf_control_property_value(control, "selectedIndex");
    // A negative index means no selection. It has to be ruled out before the cast below, where -1
    // would turn into 2^64-1.
    if (items == nullptr || items->kind != OV_VALUE_ARRAY || index == nullptr ||
        index->kind != OV_VALUE_INTEGER || index->as.integer < 0) {
        return nullptr;
    }
    // The result is borrowed from the "items" value, so callers copy it. An element that is not a
    // string counts as no selection.
    const ov_value *item = ov_array_at(items, static_cast<uint64_t>(index->as.integer));
    return item != nullptr && item->kind == OV_VALUE_STRING ? item : nullptr;
}

// Builds an array with at most one string: the selected path of a tree view, or the selected item
// of another control. With items ["a","b"], selectedIndex 1 gives ["b"] and selectedIndex -1 gives
// []. NULL is returned only when the array could not be built, and the kind check in
// initialize_variable then refuses it.
ov_value selection_array(ov_web_form_control *control) {
    ov_value array = ov_value_array();
    if (array.kind != OV_VALUE_ARRAY) {
        return ov_value_null();
    }
    const ov_value *chosen = nullptr;
    if (control->type == OV_GUI_CONTROL_TREE_VIEW) {
        chosen = wf_control_property_value(control, "selectedPath");
        // The length is read further down for either branch, so a value that is not a string must
        // be dropped here; selected_item already guarantees a string.
        if (chosen != nullptr && chosen->kind != OV_VALUE_STRING) {
            chosen = nullptr;
        }
    } else {
        chosen = selected_item(control);
    }
    if (chosen != nullptr && ov_value_string_length(chosen) > 0 &&
        !ov_array_append(&array, ov_value_copy(*chosen))) {
        ov_value_release(&array);
        return ov_value_null();
    }
    return array;
}

// The texts in the spec are borrowed from the control's properties, so those must not change
// before zarno_graph_create returns. A failure has no status of its own: the error is filled in,
// the value is returned as it came, and the caller's check for OV_TYPE_GRAPH stops the
// initialization.
ov_value graph_value(ov_web_form_runtime *runtime, ov_web_form_control *control,
                     ov_web_error *error) {
    zarno_graph_spec spec;
    zarno_graph_spec_init(&spec);
    spec.id = control->id;
    spec.type = wf_control_text_property(control, "graphType");
    spec.title = wf_control_text_property(control, "title");
    spec.x_axis_title = wf_control_text_property(control, "xAxisTitle");
    spec.y_axis_title = wf_control_text_property(control, "yAxisTitle");
    spec.palette = wf_control_text_property(control, "palette");
    spec.empty_text = wf_control_text_property(control, "emptyText");
    spec.show_legend = wf_control_flag_property(control, "showLegend", true) ? 1 : 0;
    spec.show_grid = wf_control_flag_property(control, "showGrid", true) ? 1 : 0;
    spec.animation = wf_control_flag_property(control, "animation", true) ? 1 : 0;
    spec.smooth = wf_control_flag_property(control, "smooth", false) ? 1 : 0;
    spec.stacked = wf_control_flag_property(control, "stacked", false) ? 1 : 0;
    const ov_value *width = wf_control_property_value(control, "lineWidth");
    // An INTEGER 3 becomes 3.0 and a NUMBER 1.5 stays as it is; a missing property or another kind
    // gives 2.0.
    spec.line_width = width == nullptr                      ? 2.0
                      : width->kind == OV_VALUE_INTEGER     ? static_cast<double>(width->as.integer)
                      : width->kind == OV_VALUE_NUMBER      ? width->as.number
                                                            : 2.0;
    const int64_t points = wf_control_integer_property(control, "maxPoints", 1000);
    // The range is tested on the 64-bit value, before narrowing: 0, -5 and 4294967296 all give
    // 1000, whereas a bare cast would turn the last one into 0.
    spec.max_points = points >= 1 && points <= UINT32_MAX ? static_cast<uint32_t>(points) : 1000;
    zarno_graph_error graph_error;
    zarno_graph_error_init(&graph_error);
    ov_value value = zarno_graph_create(ov_vm_session_context(runtime->session), &spec,
                                        &graph_error);
    // The message is formatted into the web error here because zarno_graph_error_free below ends
    // the life of graph_error.
    if (!zarno_graph_value_is(&value)) {
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                                  "cannot initialize graph variable %s::%s: %s",
                                  runtime->slots_module, control->id,
                                  graph_error.message != nullptr ? graph_error.message
                                                                 : "graph creation failed");
    }
    zarno_graph_error_free(&graph_error);
    return value;
}

// Follows the same contract as graph_value: borrowed texts in the spec, the error filled in on
// failure, and the wrong kind of value as the sign of it. An image is identified by form name and
// control id together.
ov_value image_value(ov_web_form_runtime *runtime, ov_web_form_control *control,
                     ov_web_error *error) {
    zarno_image_spec spec;
    zarno_image_spec_init(&spec);
    spec.form_id = runtime->form_name;
    spec.control_id = control->id;
    spec.static_source = wf_control_text_property(control, "source");
    spec.scale_mode = wf_control_text_property(control, "scaleMode");
    spec.alternate_text = wf_control_text_property(control, "alternateText");
    zarno_image_error image_error;
    zarno_image_error_init(&image_error);
    ov_value value = zarno_image_create(ov_vm_session_context(runtime->session), &spec,
                                        &image_error);
    if (!zarno_image_value_is(&value)) {
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                                  "cannot initialize image variable %s::%s: %s",
                                  runtime->slots_module, control->id,
                                  image_error.message != nullptr ? image_error.message
                                                                 : "image creation failed");
    }
    zarno_image_error_free(&image_error);
    return value;
}

// Builds the first value of a variable that is still NULL. The caller owns what comes back and
// must run wf_variable_value_accepts on it, since a failed build shows only as a value of the
// wrong kind.
ov_value initial_value(ov_web_form_runtime *runtime, ov_web_form_control *control,
                       ov_web_error *error) {
    switch (control->variable_kind) {
    case OV_FORM_VARIABLE_TEXT:
        return copy_of(control, "text");
    case OV_FORM_VARIABLE_CHECKED:
        return copy_of(control, "checked");
    case OV_FORM_VARIABLE_DATE:
    case OV_FORM_VARIABLE_SLIDER:
        return copy_of(control, "value");
    case OV_FORM_VARIABLE_SELECTION: {
        const ov_value *item = selected_item(control);
        // Without a selected item the result is still a string, because the SELECTION kind accepts
        // nothing else and a NULL would fail the initialization.
        return item != nullptr ? ov_value_copy(*item) : ov_value_string("");
    }
    case OV_FORM_VARIABLE_ITEMS:
        return selection_array(control);
    case OV_FORM_VARIABLE_ROWS: {
        const ov_value *rows = wf_control_property_value(control, "rows");
        // The property holds the table as text while the variable needs an array of row arrays,
        // hence the conversion instead of a plain copy.
        return wf_table_value_from_rows_text(
            rows != nullptr && rows->kind == OV_VALUE_STRING ? ov_value_string_data(rows) : "");
    }
    case OV_FORM_VARIABLE_GRAPH:
        return graph_value(runtime, control, error);
    case OV_FORM_VARIABLE_WEBSOCKET:
        return wf_create_websocket_value(runtime, control, error);
    case OV_FORM_VARIABLE_IMAGE:
        return image_value(runtime, control, error);
    default:
        return ov_value_null();
    }
}

// "next" also covers a control that was skipped because its variable is not declared; "fail" ends
// the loop over the controls.
enum class step { next, fail };

// Reads, seeds or checks, and applies one control's variable.
step initialize_variable(ov_web_form_runtime *runtime, ov_web_form_control *control,
                         ov_web_error *error) {
    // Starts as NULL so that the release at the end is valid even when the read fails and leaves
    // nothing here.
    ov_value value = ov_value_null();
    step result = step::next;
    const char *module = runtime->slots_module;
    uint32_t status = wf_public_get(runtime, control, &value, error);
    // An undeclared variable is traced, not reported as an error: the control keeps its property
    // values and the loop goes on.
    if (status == OV_VM_SESSION_NOT_FOUND) {
        wf_trace(runtime,
                 "automatic widget variable %s::%s is not declared; legacy module remains "
                 "compatible",
                 module, control->id);
        return step::next;
    }
    if (status != OV_VM_SESSION_OK) {
        result = step::fail;
    } else if (value.kind != OV_VALUE_NULL) {
        // A value the module has already set wins over the control's properties, but it must fit
        // the kind: a CHECKED variable holding the INTEGER 1 is refused, not converted.
        if (!wf_variable_value_accepts(control->variable_kind, &value)) {
            ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                                      "automatic widget variable %s::%s has an incompatible value",
                                      module, control->id);
            result = step::fail;
        }
    } else {
        // The old value is known to be NULL in this branch, so it can be overwritten without a
        // release.
        value = initial_value(runtime, control, error);
        // The check runs before the store, so a failed or ill-typed seed never reaches the
        // module's variable.
        if (!wf_variable_value_accepts(control->variable_kind, &value) ||
            wf_public_set(runtime, control, &value, error) != OV_VM_SESSION_OK) {
            result = step::fail;
        }
    }
    // Runs for found and seeded values alike, so that the control ends up showing what its
    // variable holds.
    if (result == step::next && !wf_variable_apply_to_control(control, &value)) {
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                  "cannot initialize automatic widget variable '%s'", control->id);
        result = step::fail;
    }
    ov_value_release(&value);
    return result;
}

// Selects by text and then mirrors the resulting index: the string goes to the combo helper, and
// "SelectedIndex" is read back from the control's state into the "selectedIndex" property. If the
// state then holds 2, the property becomes 2 as well.
bool apply_combo(ov_web_form_control *control, const ov_value *value) {
    if (value->kind != OV_VALUE_STRING ||
        !wf_combo_set_bridge_selection_value(control, ov_value_string_data(value))) {
        return false;
    }
    ov_web_form_property *property = wf_control_find_property(control, "selectedIndex");
    const ov_value *index = ov_map_item_text(&control->state, "SelectedIndex");
    // Everything the write needs is checked first, so the property still has its old value when
    // this returns false.
    if (property == nullptr || index == nullptr || index->kind != OV_VALUE_INTEGER) {
        return false;
    }
    // The old value must be released before it is overwritten. The index lives in the state map,
    // not in this property, so it survives the release.
    ov_value_release(&property->value);
    property->value = ov_value_copy(*index);
    return true;
}

// Writes one value to two places, the control's property and its state map, after the slider or
// date check and the type check have passed. A refusal before the write leaves both untouched.
bool apply_simple(ov_web_form_control *control, const char *name, const ov_value *value) {
    if (control->type == OV_GUI_CONTROL_SLIDER && !wf_slider_bridge_accept(control, value)) {
        return false;
    }
    // The limits come from the state map, so a date is measured against the control's current
    // MinDate and MaxDate.
    if (control->type == OV_GUI_CONTROL_DATE_PICKER &&
        !wf_date_fields_accept(value, ov_map_item_text(&control->state, "MinDate"),
                               ov_map_item_text(&control->state, "MaxDate"))) {
        return false;
    }
    ov_web_form_property *property = wf_control_find_property(control, name);
    if (property == nullptr || !wf_property_accepts(property, value)) {
        return false;
    }
    // Normalizing first gives this function its own reference, so releasing the old property value
    // cannot take the new one with it, even if "value" points at that property.
    ov_value normalized = wf_property_normalize(property, value);
    ov_value_release(&property->value);
    // The property needs a reference of its own, because the normalized value itself is handed to
    // the state map below.
    property->value = ov_value_copy(normalized);
    return ov_map_set_text(&control->state, property->member_name, normalized);
}

}  // namespace

// Stops at the first control that fails; the ones before it stay initialized. A missing runtime or
// session returns false without setting an error.
bool wf_initialize_public_variables(ov_web_form_runtime *runtime, ov_web_error *error) {
    if (runtime == nullptr || runtime->session == nullptr) {
        return false;
    }
    if (!wf_enter(runtime->session, error)) {
        return false;
    }
    bool ok = true;
    for (uint64_t i = 0; ok && i < runtime->control_count; ++i) {
        ov_web_form_control *control = &runtime->controls[i];
        if (control->variable_kind != OV_FORM_VARIABLE_NONE) {
            ok = initialize_variable(runtime, control, error) == step::next;
        }
    }
    // Every path after a successful wf_enter has to come through here. That is why a failure ends
    // the loop through "ok" instead of returning from inside it.
    wf_leave(runtime->session);
    return ok;
}

// The one test of whether a value fits a variable kind, used for values found in the module and
// for seeds. A kind without a case, such as OV_FORM_VARIABLE_NONE, accepts nothing.
bool wf_variable_value_accepts(uint32_t kind, const ov_value *value) {
    if (value == nullptr) {
        return false;
    }
    switch (kind) {
    case OV_FORM_VARIABLE_TEXT:
    case OV_FORM_VARIABLE_SELECTION:
        return value->kind == OV_VALUE_STRING;
    case OV_FORM_VARIABLE_CHECKED:
        return value->kind == OV_VALUE_LOGICAL;
    case OV_FORM_VARIABLE_ITEMS:
        return value->kind == OV_VALUE_ARRAY;
    // Only the outer two levels are checked: [[1,2],[3]] and an empty array pass, [[1],2] fails at
    // index 1, and the cells may hold anything.
    case OV_FORM_VARIABLE_ROWS: {
        if (value->kind != OV_VALUE_ARRAY) {
            return false;
        }
        const uint64_t count = ov_array_count(value);
        for (uint64_t i = 0; i < count; ++i) {
            if (ov_array_at(value, i)->kind != OV_VALUE_ARRAY) {
                return false;
            }
        }
        return true;
    }
    case OV_FORM_VARIABLE_GRAPH:
        return wf_value_is(value, OV_TYPE_GRAPH);
    case OV_FORM_VARIABLE_WEBSOCKET:
        return wf_value_is(value, OV_TYPE_WEBSOCKET);
    case OV_FORM_VARIABLE_IMAGE:
        return wf_value_is(value, OV_TYPE_IMAGE);
    case OV_FORM_VARIABLE_DATE: {
        const char *text = ov_value_string_data(value);
        return value->kind == OV_VALUE_STRING &&
               zarno_date_picker_valid(text != nullptr ? text : "",
                                       ov_value_string_length(value));
    }
    case OV_FORM_VARIABLE_SLIDER:
        // The value is stored in 64 bits but must fit a signed 32-bit integer: 2147483647 passes,
        // 2147483648 does not. The slider's own check follows in apply_simple.
        return value->kind == OV_VALUE_INTEGER && value->as.integer >= INT32_MIN &&
               value->as.integer <= INT32_MAX;
    default:
        return false;
    }
}

// Returns true when there is nothing to do: no control, or a kind such as ITEMS or ROWS whose
// value is not written back to the control. A false means that the value was refused or could not
// be stored.
bool wf_variable_apply_to_control(ov_web_form_control *control, const ov_value *value) {
    if (control == nullptr) {
        return true;
    }
    if (value == nullptr) {
        return false;
    }
    switch (control->variable_kind) {
    case OV_FORM_VARIABLE_SELECTION:
        return apply_combo(control, value);
    case OV_FORM_VARIABLE_GRAPH:
        // The state map gets its own reference to the graph. The WebSocket and image cases below
        // check the type only and store nothing.
        return wf_value_is(value, OV_TYPE_GRAPH) &&
               ov_map_set_text(&control->state, "__ZarnoGraphValue", ov_value_copy(*value));
    case OV_FORM_VARIABLE_WEBSOCKET:
        return wf_value_is(value, OV_TYPE_WEBSOCKET);
    case OV_FORM_VARIABLE_IMAGE:
        return wf_value_is(value, OV_TYPE_IMAGE);
    case OV_FORM_VARIABLE_TEXT:
        return apply_simple(control, "text", value);
    case OV_FORM_VARIABLE_CHECKED:
        return apply_simple(control, "checked", value);
    case OV_FORM_VARIABLE_DATE:
    case OV_FORM_VARIABLE_SLIDER:
        return apply_simple(control, "value", value);
    default:
        return true;
    }
}

// Scans the properties in order and returns the first match, ignoring ASCII case, so
// "selectedindex" finds "selectedIndex". The pointer refers into the control's own array.
ov_web_form_property *wf_control_find_property(ov_web_form_control *control, const char *name) {
    if (control == nullptr || name == nullptr) {
        return nullptr;
    }
    for (uint64_t i = 0; i < control->property_count; ++i) {
        if (ov_ascii_iequal(control->properties[i].name, name)) {
            return &control->properties[i];
        }
    }
    return nullptr;
}

const ov_value *wf_control_property_value(ov_web_form_control *control, const char *name) {
    const ov_web_form_property *property = wf_control_find_property(control, name);
    return property != nullptr ? &property->value : nullptr;
}

// Never returns a null pointer, so the specs can be filled without checks. The text is borrowed
// and ends with the property's value; copy it if it must outlive a write to that property.
const char *wf_control_text_property(ov_web_form_control *control, const char *name) {
    const ov_value *value = wf_control_property_value(control, name);
    const char *text = value != nullptr && value->kind == OV_VALUE_STRING
                           ? ov_value_string_data(value)
                           : nullptr;
    return text != nullptr ? text : "";
}

bool wf_control_flag_property(ov_web_form_control *control, const char *name, bool fallback) {
    const ov_value *value = wf_control_property_value(control, name);
    // The fallback also replaces a value of another kind: an INTEGER 0 in "showLegend" yields the
    // fallback true. Of a LOGICAL only the low byte counts.
    return value != nullptr && value->kind == OV_VALUE_LOGICAL ? (value->as.logical & 0xFF) != 0
                                                               : fallback;
}

// A NUMBER is not converted, so 5.0 gives the fallback just as a missing property does.
int64_t wf_control_integer_property(ov_web_form_control *control, const char *name,
                                    int64_t fallback) {
    const ov_value *value = wf_control_property_value(control, name);
    return value != nullptr && value->kind == OV_VALUE_INTEGER ? value->as.integer : fallback;
}

bool wf_property_accepts(const ov_web_form_property *property, const ov_value *value) {
    if (property == nullptr || value == nullptr) {
        return false;
    }
    // The list flag takes precedence over value_type, which is not consulted for such a property.
    if (property->is_text_list) {
        if (value->kind != OV_VALUE_ARRAY) {
            return false;
        }
        const uint64_t count = ov_array_count(value);
        // Tested before the walk, so that an oversized list is refused without visiting its
        // entries.
        if (count > kMaxListEntries) {
            return false;
        }
        for (uint64_t i = 0; i < count; ++i) {
            const ov_value *entry = ov_array_at(value, i);
            if (entry->kind != OV_VALUE_STRING ||
                ov_value_string_length(entry) > kMaxListEntryBytes) {
                return false;
            }
        }
        return true;
    }
    switch (property->value_type) {
    case OV_FORM_PROPERTY_STRING:
        return value->kind == OV_VALUE_STRING;
    case OV_FORM_PROPERTY_INTEGER:
        return value->kind == OV_VALUE_INTEGER;
    case OV_FORM_PROPERTY_NUMBER:
        // Integers are let in here because wf_property_normalize widens them; the two functions
        // must stay in step.
        return value->kind == OV_VALUE_INTEGER || value->kind == OV_VALUE_NUMBER;
    case OV_FORM_PROPERTY_BOOLEAN:
        return value->kind == OV_VALUE_LOGICAL;
    default:
        return false;
    }
}

// Expects a value that wf_property_accepts has approved, since the list branch does not check for
// an array again. A list is rebuilt as a new array, so the property does not share its container
// with the caller. The caller owns the result.
ov_value wf_property_normalize(const ov_web_form_property *property, const ov_value *value) {
    if (property == nullptr || value == nullptr) {
        return ov_value_null();
    }
    if (property->is_text_list) {
        ov_value array = ov_value_array();
        if (array.kind != OV_VALUE_ARRAY) {
            return ov_value_null();
        }
        const uint64_t count = ov_array_count(value);
        for (uint64_t i = 0; i < count; ++i) {
            // A half-built list is never returned: it is released and NULL stands for the failure.
            if (!ov_array_append(&array, ov_value_copy(*ov_array_at(value, i)))) {
                ov_value_release(&array);
                return ov_value_null();
            }
        }
        return array;
    }
    // The INTEGER 3 is stored as 3.0, so a NUMBER property has one kind whatever was assigned.
    // Beyond 2^53 a double can no longer hold every integer exactly.
    if (property->value_type == OV_FORM_PROPERTY_NUMBER && value->kind == OV_VALUE_INTEGER) {
        return ov_value_number(static_cast<double>(value->as.integer));
    }
    return ov_value_copy(*value);
}

bool wf_map_set_bool(ov_value *map, const char *name, bool flag) {
    return ov_map_set_text(map, name, ov_value_logical(flag ? 1 : 0));
}
