// Reading a slot's changes back and turning them into patches.
//
// A slot reaches a form twice: through the automatic widget variables of its module and through
// the control and form MAPs it is handed. After each slot call the two are brought into step
// control by control (the side that changed wins; when both changed, the variable), and then
// every property is compared with the value last agreed with the page. Only differences become
// patches, so a slot that changes nothing costs an empty "patches" array, and the patch limit
// bounds both the work and the reply.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/graph/graph.h"
#include "modules/image/image.h"
#include "runtime/platform/text_copy.h"
#include "web/form/web_form_internal.h"

namespace {

// Only the low eight bits of the logical count, so a stored 0x100 reads as false and 0x01 as true.
// A null pointer or a value of another kind is false too.
bool is_logical_true(const ov_value *value) {
    return value != nullptr && value->kind == OV_VALUE_LOGICAL && (value->as.logical & 0xFFu) != 0;
}

// The kind is tested before the string accessors run, and the lengths must agree before memcmp
// reads the bytes. A string with an embedded zero byte is therefore unequal to its own visible
// prefix. The value must not be null.
bool text_equals(const ov_value *value, const char *text) {
    const uint64_t length = strlen(text);
    return value->kind == OV_VALUE_STRING && ov_value_string_length(value) == length &&
           memcmp(ov_value_string_data(value), text, length) == 0;
}

// Records a failure whose message names one control or member (the format's one %s).
bool fail(ov_web_error *error, uint32_t status, const char *code, const char *format,
          const char *argument) __attribute__((format(printf, 4, 0)));
// The result is always false, so a caller can record the error and leave in one return statement.
bool fail(ov_web_error *error, uint32_t status, const char *code, const char *format,
          const char *argument) {
    ov_web_internal_error_set(error, status, code, format, argument);
    return false;
}

// Callers report each failed append or copy through this one code, so OVW8207 can also mean that a
// patch could not be built while the count was still below the limit.
bool patch_limit_exceeded(ov_web_error *error) {
    ov_web_internal_error_set(error, OV_WEB_LIMIT_EXCEEDED, "OVW8207",
                              "web form patch limit exceeded");
    return false;
}

// A patch goes in whole or not at all: a half-written object would break the reply's JSON.
template <typename Body>
bool append_patch(ov_text_buffer *patches, uint64_t *patch_count, uint64_t limit, Body body) {
    // The limit is tested before anything is written. With a limit of 2, counts 0 and 1 may append
    // and count 2 is refused; a limit of 0 refuses the first patch.
    if (patches == nullptr || patch_count == nullptr || *patch_count >= limit) {
        return false;
    }
    // The mark is taken before the separator, so undoing a failed patch removes its leading comma
    // as well.
    const uint64_t mark = patches->length;
    // The first patch gets no comma. If the comma cannot be written, the body is not run at all.
    if (!(*patch_count == 0 || wf_buffer_append(patches, ",", 1)) || !body()) {
        // Resetting the length drops whatever the body managed to write, and the terminator is put
        // back at the new end. The buffer may still have no storage, hence the null test.
        patches->length = mark;
        if (patches->data != nullptr) {
            patches->data[mark] = '\0';
        }
        return false;
    }
    // The count moves only once the whole patch is in the buffer, so it keeps matching the number
    // of complete objects, which the comma test relies on.
    ++*patch_count;
    return true;
}

bool control_patch_append(ov_text_buffer *patches, uint64_t *patch_count, uint64_t limit,
                          const ov_web_form_control *control,
                          const ov_web_form_property *property, const ov_value *value) {
    return append_patch(patches, patch_count, limit, [&] {
        // The numbers are the byte lengths of the literals and must be changed along with them.
        // The chain stops at the first failed write, and append_patch then rolls back the part
        // already written.
        return wf_buffer_append(patches, "{\"op\":\"set\",\"control\":", 22) &&
               wf_buffer_append_json_string(patches, control->id, strlen(control->id)) &&
               wf_buffer_append(patches, ",\"property\":", 12) &&
               wf_buffer_append_json_string(patches, property->name, strlen(property->name)) &&
               wf_buffer_append(patches, ",\"value\":", 9) &&
               wf_append_browser_value_json(patches, value, property->is_text_list != 0) &&
               wf_buffer_append(patches, "}", 1);
    });
}

// The property a variable kind mirrors into, NULL for kinds reconciled otherwise.
const char *mirrored_property(uint32_t kind) {
    // Item lists fall into the default case although reconcile_mirrored handles them. With no
    // property name, their variable can change the control there, but the control's state is not
    // copied back.
    switch (kind) {
        case OV_FORM_VARIABLE_TEXT: return "text";
        case OV_FORM_VARIABLE_CHECKED: return "checked";
        case OV_FORM_VARIABLE_DATE:
        case OV_FORM_VARIABLE_SLIDER: return "value";
        default: return nullptr;
    }
}

// A variable the session does not find counts as success, since there is nothing to keep in step.
// Any other status except OK fails the reconciliation.
bool store_variable(ov_web_form_runtime *runtime, ov_web_form_control *control,
                    const ov_value *value, ov_web_error *error) {
    const uint32_t status = wf_public_set(runtime, control, value, error);
    return status == OV_VM_SESSION_OK || status == OV_VM_SESSION_NOT_FOUND;
}

bool apply_after_slot(ov_web_form_control *control, const ov_value *value, ov_web_error *error) {
    if (!wf_variable_apply_to_control(control, value)) {
        return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                    "cannot apply automatic widget variable '%s' after slot execution",
                    control->id);
    }
    return true;
}

// Text, check, date and slider variables: the variable (N, before the slot P) against the
// control state's member (S).
bool reconcile_mirrored(ov_web_form_runtime *runtime, ov_web_form_control *control,
                        const ov_value *now, const ov_value *before, ov_web_error *error) {
    // Without an earlier value the variable is treated as changed and wins. For example, before
    // "a", now "b" and state "c" puts "b" into the control, while before "a", now "a" and state
    // "c" falls through and stores "c" in the variable.
    if (before == nullptr || !ov_value_equal(before, now)) {
        return apply_after_slot(control, now, error);
    }
    const char *name = mirrored_property(control->variable_kind);
    const ov_web_form_property *property =
        name != nullptr ? wf_control_find_property(control, name) : nullptr;
    const ov_value *member =
        property != nullptr ? ov_map_item_text(&control->state, property->member_name) : nullptr;
    // At this point the variable equals its earlier value, so a member that differs from that
    // value can only be a change on the control's side.
    if (member != nullptr && !ov_value_equal(member, before)) {
        return store_variable(runtime, control, member, error);
    }
    return true;
}

// The first difference found decides the selection, in the order variable, SelectedValue,
// SelectedIndex, Items. Whatever text the control then reports is written back to the variable, so
// both sides end with the same selection.
bool reconcile_combo(ov_web_form_runtime *runtime, ov_web_form_control *control,
                     const ov_value *now, const ov_value *before, ov_web_error *error) {
    // The string data of this value is read without a further check below, so other kinds are
    // turned away first.
    if (now->kind != OV_VALUE_STRING) {
        return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                    "automatic ComboBox variable '%s' has an invalid value", control->id);
    }
    ov_web_form_property *items = wf_control_find_property(control, "items");
    ov_web_form_property *index = wf_control_find_property(control, "selectedIndex");
    const ov_value *state_items = ov_map_item_text(&control->state, "Items");
    const ov_value *state_index = ov_map_item_text(&control->state, "SelectedIndex");
    const ov_value *state_value = ov_map_item_text(&control->state, "SelectedValue");
    // Everything a slot could have overwritten with a wrong kind is checked before the selection
    // is touched. The branches below depend on this when they read the integer and the strings
    // directly.
    if (items == nullptr || index == nullptr || state_items == nullptr ||
        !wf_property_accepts(items, state_items) || state_index == nullptr ||
        state_index->kind != OV_VALUE_INTEGER || state_value == nullptr ||
        state_value->kind != OV_VALUE_STRING) {
        return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                    "ComboBox '%s' has invalid Items or selection state", control->id);
    }
    // Stays true when none of the four comparisons finds a change, in which case the present
    // selection stands.
    bool selected = true;
    // A new variable value beats the other members. With before "red" and now "blue", "blue" is
    // selected even if the slot also moved SelectedIndex.
    if (before == nullptr || !ov_value_equal(before, now)) {
        selected = wf_combo_set_bridge_selection_value(control, ov_value_string_data(now));
    } else if (!ov_value_equal(state_value, before)) {
        // The text is copied: selecting rewrites the member it lives in.
        ov_value text = ov_value_copy(*state_value);
        selected = wf_combo_set_bridge_selection_value(control, ov_value_string_data(&text));
        ov_value_release(&text);
    } else if (!ov_value_equal(state_index, &index->value)) {
        // Reached only when both texts are unchanged, so the index alone moved. It is compared
        // with the value last agreed with the page, as there is no copy from before the slot. For
        // example, a slot that sets 0 to 2 selects by position 2, and the variable gets the
        // resulting text further down.
        selected = wf_combo_set_bridge_selection_index(control, state_index->as.integer);
    } else if (!ov_value_equal(state_items, &items->value)) {
        // The slot replaced the list: the selection follows its text, not its position.
        selected = wf_combo_set_bridge_selection_value(
            control, before->kind == OV_VALUE_STRING ? ov_value_string_data(before) : "");
    }
    if (!selected) {
        return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                    "ComboBox '%s' has invalid Items or selection state", control->id);
    }
    // The selection is read back from the control instead of being taken from the branch above,
    // because an index or a new list determines the text only once it has been applied.
    const char *selection = wf_combo_bridge_selection(control);
    // The variable is written only if its text differs, so an unchanged selection causes no store.
    if (text_equals(now, selection)) {
        return true;
    }
    ov_value text = ov_value_string(selection);
    const bool stored = store_variable(runtime, control, &text, error);
    ov_value_release(&text);
    return stored;
}

bool reconcile_table(ov_web_form_runtime *runtime, ov_web_form_control *control,
                     const ov_value *now, const ov_value *before, const ov_value *rows_before,
                     ov_web_error *error) {
    // The variable is checked even when it will not be used, so a slot that leaves a wrong value
    // in it fails here.
    if (!wf_variable_value_accepts(OV_FORM_VARIABLE_ROWS, now)) {
        return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                    "automatic TableView variable '%s' has an invalid value", control->id);
    }
    const ov_value *rows = ov_map_item_text(&control->state, "Rows");
    if (rows == nullptr || rows->kind != OV_VALUE_STRING) {
        return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209", "TableView '%s' has an invalid Rows state",
                    control->id);
    }
    // A missing earlier value counts as unchanged here, the opposite of reconcile_mirrored, so
    // changed Rows text can still reach the variable.
    const bool variable_unchanged = before == nullptr || ov_value_equal(before, now);
    // The earlier Rows texts are looked up by control id. A control with no entry is taken as
    // changed, so its present text is decoded.
    const ov_value *old_rows = ov_map_item_text(rows_before, control->id);
    const bool rows_changed = old_rows == nullptr || !ov_value_equal(old_rows, rows);
    if (!variable_unchanged || !rows_changed) {
        return true;
    }
    // Rows is held as text while the variable holds an array, so the text has to be decoded before
    // it can be stored. A result of any other kind means the decoding failed, and it is released
    // on that path too.
    ov_value table = wf_table_value_from_rows_text(ov_value_string_data(rows));
    if (table.kind != OV_VALUE_ARRAY) {
        ov_value_release(&table);
        return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8213", "cannot decode TableView '%s' Rows",
                    control->id);
    }
    const bool stored = store_variable(runtime, control, &table, error);
    ov_value_release(&table);
    return stored;
}

bool reconcile_control(ov_web_form_runtime *runtime, ov_web_form_control *control,
                       const ov_value *now, const ov_value *before, const ov_value *rows_before,
                       ov_web_error *error) {
    // Text, check, date, slider, combo and table kinds can pass changes from the control back to
    // the variable. A graph only goes from the variable to the control, and sockets and images are
    // only checked for their type.
    switch (control->variable_kind) {
        case OV_FORM_VARIABLE_TEXT:
        case OV_FORM_VARIABLE_CHECKED:
        case OV_FORM_VARIABLE_ITEMS:
        case OV_FORM_VARIABLE_DATE:
        case OV_FORM_VARIABLE_SLIDER:
            return reconcile_mirrored(runtime, control, now, before, error);
        case OV_FORM_VARIABLE_SELECTION:
            return reconcile_combo(runtime, control, now, before, error);
        case OV_FORM_VARIABLE_ROWS:
            return reconcile_table(runtime, control, now, before, rows_before, error);
        case OV_FORM_VARIABLE_GRAPH:
            if (!wf_value_is(now, OV_TYPE_GRAPH)) {
                return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                            "automatic graph variable '%s' has an invalid value", control->id);
            }
            // The graph is applied after each slot without comparing it with an earlier value.
            if (!wf_variable_apply_to_control(control, now)) {
                return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                            "cannot reconcile Graph control '%s' after slot dispatch",
                            control->id);
            }
            return true;
        case OV_FORM_VARIABLE_WEBSOCKET:
            if (!wf_value_is(now, OV_TYPE_WEBSOCKET)) {
                return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                            "automatic WebSocket variable '%s' has an invalid value", control->id);
            }
            return true;
        case OV_FORM_VARIABLE_IMAGE:
            if (!wf_value_is(now, OV_TYPE_IMAGE)) {
                return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                            "automatic image variable '%s' has an invalid value", control->id);
            }
            return true;
        default:
            return true;
    }
}

// One form-level flag of the form MAP against the runtime's memory of it.
bool pull_flag(ov_web_form_runtime *runtime, const char *member, const char *property,
               uint8_t *flag, ov_text_buffer *patches, uint64_t *patch_count,
               ov_web_error *error) {
    // A slot may have replaced the member with any kind of value. Anything but a logical is an
    // error and is not converted.
    const ov_value *value = ov_map_item_text(&runtime->form_state, member);
    if (value == nullptr || value->kind != OV_VALUE_LOGICAL) {
        return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209", "form.%s must remain LOGICAL", member);
    }
    // Reduced to exactly 0 or 1 so that it can be compared with the remembered byte.
    const uint8_t now = is_logical_true(value) ? 1 : 0;
    if (now == *flag) {
        return true;
    }
    // A null property marks a flag that the runtime remembers but the page is not told about;
    // CloseRequested is pulled this way.
    if (property != nullptr) {
        const ov_value patch = ov_value_logical(now);
        // The remembered flag is updated only after the patch is written. If the append fails, the
        // old value stays and the difference is still there to be found.
        if (!wf_form_patch_append(patches, patch_count, runtime->patch_limit, property, &patch)) {
            return patch_limit_exceeded(error);
        }
    }
    *flag = now;
    return true;
}

bool pull_focus(ov_web_form_runtime *runtime, ov_text_buffer *patches, uint64_t *patch_count,
                ov_web_error *error) {
    const ov_value *value = ov_map_item_text(&runtime->form_state, "FocusedControl");
    if (value == nullptr || value->kind != OV_VALUE_STRING) {
        return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209", "form.%s must remain STRING",
                    "FocusedControl");
    }
    // The remembered name is measured with strlen, so it must be a valid string and not null.
    if (text_equals(value, runtime->focused_control)) {
        return true;
    }
    // The copy is made before the patch is appended. Once the patch is in the buffer, only the
    // pointer swap remains, and that cannot fail.
    char *copy = ov_try_strdup(ov_value_string_data(value), "");
    if (copy == nullptr ||
        !wf_form_patch_append(patches, patch_count, runtime->patch_limit, "focusedControl",
                              value)) {
        // The copy may be null here, which free accepts. The remembered focus is left as it was.
        free(copy);
        return patch_limit_exceeded(error);
    }
    free(runtime->focused_control);
    runtime->focused_control = copy;
    return true;
}

// Properties are handled one at a time, so when one fails, the earlier ones keep their new agreed
// values and their patches stay in the buffer.
bool pull_control(ov_web_form_runtime *runtime, ov_web_form_control *control,
                  ov_text_buffer *patches, uint64_t *patch_count, ov_web_error *error) {
    // For such a control the changes are still validated and remembered, but no patch carries
    // their values.
    const bool secret = wf_holds_secrets(control->type);
    for (uint64_t i = 0; i < control->property_count; ++i) {
        ov_web_form_property *property = &control->properties[i];
        const ov_value *member = ov_map_item_text(&control->state, property->member_name);
        // A member the slot removed is treated like one of the wrong kind, and the message names
        // both the control and the member.
        if (member == nullptr || !wf_property_accepts(property, member)) {
            ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                                      "slot assigned an invalid value to %s.%s", control->id,
                                      property->member_name);
            return false;
        }
        // Normalising only turns INTEGER into NUMBER or copies, and equality already compares
        // numbers across kinds: an unchanged property is found without building a copy.
        if (ov_value_equal(member, &property->value)) {
            // For example, a member holding INTEGER 4 against an agreed NUMBER 4 ends here, with
            // no copy and no patch.
            continue;
        }
        ov_value normalized = wf_property_normalize(property, member);
        // A copy that cannot be made is a patch that cannot be written.
        if (normalized.kind == OV_VALUE_NULL) {
            return patch_limit_exceeded(error);
        }
        if (!secret && !control_patch_append(patches, patch_count, runtime->patch_limit, control,
                                             property, &normalized)) {
            // The copy has not been handed to the property yet, so this path must release it.
            ov_value_release(&normalized);
            return patch_limit_exceeded(error);
        }
        // The old value is released and the copy moves into the property, which owns it from then
        // on; that is why it is not released afterwards. The next pull compares against this
        // value.
        ov_value_release(&property->value);
        property->value = normalized;
    }
    return true;
}

// Replaces a graph or image value by the MAP the page draws from, which the JSON codec can
// write; on failure *value is NULL.
template <typename Error>
bool take_snapshot(ov_value *value, Error *(*init)(Error *),
                   bool (*snapshot)(const ov_value *, ov_value *, Error *), void (*free_error)(Error *),
                   const char *what, const char *id, ov_web_error *error) {
    // The error record's type is a template parameter because graphs and images each bring their
    // own, with matching init, snapshot and free functions.
    Error record;
    init(&record);
    ov_value taken = ov_value_null();
    const bool ok = snapshot(value, &taken, &record);
    if (!ok) {
        // Used when the library gives no message. "graph snapshot failed" takes 21 characters and
        // a terminator, and snprintf cuts anything that would not fit.
        char fallback[32];
        snprintf(fallback, sizeof fallback, "%s snapshot failed", what);
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                                  "cannot snapshot %s variable '%s': %s", what, id,
                                  record.message != nullptr ? record.message : fallback);
    }
    // The record is freed after success and failure alike, and only after its message has been
    // used for the error above.
    free_error(&record);
    // The original value is the source of the snapshot, so it can be released only now. Both
    // outcomes release it, so the caller has just the replacement to look after.
    ov_value_release(value);
    *value = taken;
    return ok;
}

}  // namespace

// The pointer is never null, but it may point into the control's state. It must not be used after
// SelectedValue is rewritten or released.
const char *wf_combo_bridge_selection(const ov_web_form_control *control) {
    const ov_value *value =
        control != nullptr ? ov_map_item_text(&control->state, "SelectedValue") : nullptr;
    return value != nullptr && value->kind == OV_VALUE_STRING ? ov_value_string_data(value) : "";
}

// The result is keyed by control id, the same key wf_reconcile_variables_after_dispatch uses to
// find earlier values. The output is overwritten at once, so it must not hold a value that still
// needs releasing.
bool wf_collect_variable_map(ov_web_form_runtime *runtime, ov_value *out, ov_web_error *error) {
    *out = ov_value_map();
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        ov_web_form_control *control = &runtime->controls[i];
        const uint32_t kind = control->variable_kind;
        // WebSocket variables are left out of the map, as are controls with no variable.
        if (kind == OV_FORM_VARIABLE_NONE || kind == OV_FORM_VARIABLE_WEBSOCKET) {
            continue;
        }
        ov_value value = ov_value_null();
        const uint32_t status = wf_public_get(runtime, control, &value, error);
        // A variable the session does not find gets no entry and is not an error. If such a map
        // later serves as the earlier values, the lookup yields null for this control.
        if (status == OV_VM_SESSION_NOT_FOUND) {
            continue;
        }
        bool ok = status == OV_VM_SESSION_OK;
        // This check must come before the snapshots, because they replace a graph or image by a
        // MAP that no longer has the type being tested.
        if (ok && !wf_variable_value_accepts(kind, &value)) {
            ok = fail(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                      "automatic widget variable '%s' has an invalid value", control->id);
        }
        if (ok && kind == OV_FORM_VARIABLE_GRAPH) {
            ok = take_snapshot<zarno_graph_error>(&value, zarno_graph_error_init,
                                                  zarno_graph_snapshot, zarno_graph_error_free,
                                                  "graph", control->id, error);
        } else if (ok && kind == OV_FORM_VARIABLE_IMAGE) {
            ok = take_snapshot<zarno_image_error>(&value, zarno_image_error_init,
                                                  zarno_image_snapshot, zarno_image_error_free,
                                                  "image", control->id, error);
        }
        // On failure the value still belongs to this loop and is released here. After a successful
        // get it is otherwise handed to the map, so there is no release on that branch.
        if (!ok) {
            ov_value_release(&value);
        } else if (!ov_map_set_text(out, control->id, value)) {  // takes the value over
            ok = fail(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                      "cannot encode automatic widget variable '%s'", control->id);
        }
        if (!ok) {
            // A failure at any control discards the entries collected so far, so the caller never
            // receives a partial map.
            ov_value_release(out);
            return false;
        }
    }
    return true;
}

// This has to run before wf_pull_form_state. The pull overwrites the agreed property values, and
// reconcile_combo needs the old ones to notice a changed SelectedIndex or Items.
bool wf_reconcile_variables_after_dispatch(ov_web_form_runtime *runtime,
                                           const ov_value *variables_before,
                                           const ov_value *rows_before, ov_web_error *error) {
    // Without a map of earlier values there is nothing to compare with, so the step is skipped and
    // counts as success.
    if (variables_before == nullptr || variables_before->kind != OV_VALUE_MAP) {
        return true;
    }
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        ov_web_form_control *control = &runtime->controls[i];
        if (control->variable_kind == OV_FORM_VARIABLE_NONE) {
            continue;
        }
        ov_value now = ov_value_null();
        const uint32_t status = wf_public_get(runtime, control, &now, error);
        // A variable the session does not find is skipped, and its control's state is left alone.
        if (status == OV_VM_SESSION_NOT_FOUND) {
            continue;
        }
        if (status != OV_VM_SESSION_OK) {
            return false;
        }
        const ov_value *before = ov_map_item_text(variables_before, control->id);
        const bool ok = reconcile_control(runtime, control, &now, before, rows_before, error);
        // Released before the result is tested, so the success and failure paths both free the
        // value exactly once.
        ov_value_release(&now);
        // The first failure ends the loop; controls handled before it keep what was already
        // reconciled.
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Patches come out in a fixed order: visible, closed, focused control, then the controls in
// runtime order. The count is the caller's and is not reset, so patches already counted use up
// part of the limit.
bool wf_pull_form_state(ov_web_form_runtime *runtime, ov_text_buffer *patches,
                        uint64_t *patch_count, ov_web_error *error) {
    // The chain stops at the first failure, leaving later members and all controls unread. Patches
    // appended before that point stay in the buffer, so the caller has to act on the false result.
    if (!pull_flag(runtime, "Visible", "visible", &runtime->visible, patches, patch_count,
                   error) ||
        !pull_flag(runtime, "Closed", "closed", &runtime->closed, patches, patch_count, error) ||
        !pull_focus(runtime, patches, patch_count, error) ||
        !pull_flag(runtime, "CloseRequested", nullptr, &runtime->close_requested, patches,
                   patch_count, error)) {
        return false;
    }
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        if (!pull_control(runtime, &runtime->controls[i], patches, patch_count, error)) {
            return false;
        }
    }
    return true;
}

// False covers a null buffer or counter, a reached limit and a failed write; in each case the
// patch count and the buffer's earlier content are kept. The caller has to record the error, as
// none is set here.
bool wf_form_patch_append(ov_text_buffer *patches, uint64_t *patch_count, uint64_t limit,
                          const char *property, const ov_value *value) {
    return append_patch(patches, patch_count, limit, [&] {
        // Hiding the form, for example, adds {"op":"setForm","property":"visible","value":false}.
        // There is no control id, and the value goes through the general JSON writer, not the
        // browser one used for control properties.
        return wf_buffer_append(patches, "{\"op\":\"setForm\",\"property\":", 27) &&
               wf_buffer_append_json_string(patches, property, strlen(property)) &&
               wf_buffer_append(patches, ",\"value\":", 9) &&
               wf_value_append_json(patches, value) && wf_buffer_append(patches, "}", 1);
    });
}
