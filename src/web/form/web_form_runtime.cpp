/*
 * Builds the server-side state of one web form, answers lookups on it and tears it down. Creation
 * runs in a fixed order: the plain strings and the control array first, then, inside the session's
 * execution context, each control's properties and events and the MAPs that mirror them, and after
 * leaving the context the slot dispatcher and the public variables. Property values begin as
 * schema defaults and are overlaid with what the resource gives. Once the runtime is allocated, a
 * failing step hands the part-built object to the destroy function, so counts and pointers are set
 * in an order that keeps it walkable at each point. The small wf_ helpers here pair context entry
 * with exit, trace, and match control ids.
 */
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "forms/form_resource.h"
#include "modules/image/image.h"
#include "runtime/platform/text_copy.h"
#include "vm/vm_session.h"
#include "runtime/platform/platform.h"
#include "web/form/web_form_internal.h"

namespace {

// Used both by ov_web_form_config_init and by creation without a config, so the two ways of asking
// for defaults agree.
constexpr uint64_t kDefaultPatchLimit = 4096;

// The form MAP's own members: a control under one of these ids would replace it, and the
// form-level checks after every slot call would then fail each event.
constexpr const char *kFormMembers[] = {"Visible", "Closed", "CloseRequested", "FocusedControl"};

// Compares with strcmp, so the id must not be null; build_control checks its copy of the id before
// calling.
bool collides_with_form_member(const char *id) {
    for (const char *member : kFormMembers) {
        if (std::strcmp(id, member) == 0) {
            return true;
        }
    }
    return false;
}

// Tells whether a string property holds a list in text form. For such a property typed_value
// builds a string array instead of a plain string. The property name is matched without regard to
// ASCII case, and the same name counts only for the listed control types: "columns" is a list on a
// table view but not on a list view.
bool is_text_list(uint32_t control_type, const char *name) {
    switch (control_type) {
    case OV_GUI_CONTROL_COMBO_BOX:
    case OV_GUI_CONTROL_LIST_BOX:
    case OV_GUI_CONTROL_TREE_VIEW:
    case OV_GUI_CONTROL_LIST_VIEW:
    case OV_GUI_CONTROL_PROPERTY_GRID:
        return ov_ascii_iequal(name, "items");
    case OV_GUI_CONTROL_TABLE_VIEW:
        return ov_ascii_iequal(name, "columns");
    default:
        return false;
    }
}

// Makes the member name under which a property appears in the state MAP: "selectedIndex" becomes
// "SelectedIndex". Only a first letter from a to z changes; an empty name or one that begins
// otherwise is copied as it is. The caller owns the result and frees it, and null means that the
// copy could not be made.
char *upper_first(const char *name) {
    char *member = ov_try_strdup(name, "");
    if (member != nullptr && member[0] >= 'a' && member[0] <= 'z') {
        member[0] = static_cast<char>(member[0] - 'a' + 'A');
    }
    return member;
}

// A property value of the given type from its parts; NULL for an unknown type.
ov_value typed_value(uint32_t type, const char *text, int64_t integer, double number,
                     bool boolean, bool text_list, bool preserve_indent) {
    // Only the part that matches the type is read, so callers pass all of them and leave the rest
    // at whatever the record holds. The caller owns the returned value. Both callers treat a NULL
    // result as failure, which covers an unknown type as well as a value that could not be built.
    switch (type) {
    case OV_FORM_PROPERTY_STRING:
        return text_list ? wf_string_array_from_text(text, preserve_indent)
                         : ov_value_string(text);
    case OV_FORM_PROPERTY_INTEGER:
        return ov_value_integer(integer);
    case OV_FORM_PROPERTY_NUMBER:
        return ov_value_number(number);
    case OV_FORM_PROPERTY_BOOLEAN:
        return ov_value_logical(boolean ? 1 : 0);
    default:
        return ov_value_null();
    }
}

// Works in two passes: the first gives every schema property a slot with its default, the second
// replaces the values the resource supplies. The later code can therefore count on each schema
// property being present, even when the resource says nothing about it. Must run inside the
// session's context, since it creates and releases values.
bool build_properties(ov_web_form_control *control, const ov_form_resource *resource,
                      const ov_form_control_info *description, ov_web_error *error) {
    const uint64_t count = ov_gui_schema_property_count(control->type);
    // Returning early matters because calloc with a count of zero may return null, which would be
    // reported below as an allocation failure.
    if (count == 0) {
        return true;
    }
    control->properties =
        static_cast<ov_web_form_property *>(calloc(count, sizeof(ov_web_form_property)));
    if (control->properties == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                  "cannot allocate web form properties");
        return false;
    }
    // Set before the slots are filled, so that free_control also visits them when a later step
    // fails. Slots not yet reached are still zeroed by calloc, and freeing their null names does
    // nothing.
    control->property_count = count;
    for (uint64_t i = 0; i < count; ++i) {
        ov_web_form_property *property = &control->properties[i];
        ov_gui_property_info info{};
        info.struct_size = sizeof info;
        // The count came from the same schema, so a refusal for an index below it means that the
        // schema contradicts itself.
        if (!ov_gui_schema_property_at(control->type, i, &info)) {
            ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8211",
                                      "form control schema is inconsistent");
            return false;
        }
        property->name = ov_try_strdup(info.name, "");
        property->member_name = upper_first(info.name);
        property->value_type = info.type;
        property->flags = info.flags;
        property->is_text_list = is_text_list(control->type, property->name) ? 1 : 0;
        // Worked out again in the second pass, because the flag is not stored with the property
        // and both passes must split list text alike.
        const bool indent = wf_string_array_preserves_indent(control->type, property->name);
        property->value =
            typed_value(info.type, info.default_string != nullptr ? info.default_string : "",
                        info.default_integer, info.default_number, info.default_boolean != 0,
                        property->is_text_list != 0, indent);
        // One check covers both name copies and the default value. Whatever was obtained stays in
        // the slot and is released with the control.
        if (property->name == nullptr || property->member_name == nullptr ||
            property->value.kind == OV_VALUE_NULL) {
            ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                      "cannot create web form property state");
            return false;
        }
    }
    // The second pass addresses the resource through control->index, which is taken from the
    // resource's own description of the control.
    for (uint32_t i = 0; i < description->property_count; ++i) {
        ov_form_property_info given{};
        if (!ov_form_resource_property_at(resource, control->index, i, &given)) {
            ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8211",
                                      "form resource has an unreadable property");
            return false;
        }
        ov_web_form_property *property = wf_control_find_property(control, given.name);
        if (property == nullptr) {
            continue;  // a property the schema does not know for this type
        }
        const bool indent = wf_string_array_preserves_indent(control->type, property->name);
        // Built from the type the resource states, not the schema's type; wf_property_accepts then
        // decides whether that value fits the property.
        ov_value value = typed_value(given.type, given.string_value, given.integer_value,
                                     given.number_value, given.boolean_value,
                                     property->is_text_list != 0 &&
                                         given.type == OV_FORM_PROPERTY_STRING,
                                     indent);
        // On refusal the new value is released here because no slot owns it yet. The default is
        // still in place and goes with the control.
        if (value.kind == OV_VALUE_NULL || !wf_property_accepts(property, &value)) {
            ov_value_release(&value);
            ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8211",
                                      "form property '%s.%s' has an invalid value", control->id,
                                      given.name != nullptr ? given.name : "<unknown>");
            return false;
        }
        // The default is released before it is overwritten, and ownership of the new value moves
        // into the slot, so there is no release of `value` on this path. If the resource lists a
        // property twice, the later entry wins in the same way.
        ov_value_release(&property->value);
        property->value = value;
    }
    return true;
}

// Copies the resource's event records for one control. A false return carries no message of its
// own; ov_web_form_runtime_create then supplies the general initialization error.
bool copy_events(ov_web_form_control *control, const ov_form_resource *resource,
                 uint32_t count) {
    if (count == 0) {
        return true;
    }
    control->events = static_cast<ov_web_form_event *>(calloc(count, sizeof(ov_web_form_event)));
    if (control->events == nullptr) {
        return false;
    }
    // Set as soon as the array exists, for the same reason as property_count: a failure halfway
    // still lets free_control free the names copied so far.
    control->event_count = count;
    for (uint32_t i = 0; i < count; ++i) {
        ov_form_event_info info{};
        if (!ov_form_resource_event_at(resource, control->index, i, &info)) {
            return false;
        }
        ov_web_form_event *event = &control->events[i];
        event->name = ov_try_strdup(info.name, "");
        event->event_type = info.event_type;
        event->optional = info.optional ? 1 : 0;
        event->bound = info.bound ? 1 : 0;
        if (event->name == nullptr) {
            return false;
        }
    }
    return true;
}

// Fills the zeroed entry at `index`. Some failures set an error and others just return false, and
// creation tells them apart by the error's status. The caller cleans up the partly filled control,
// so nothing is undone here.
bool build_control(ov_web_form_runtime *runtime, uint64_t index,
                   const ov_form_resource *resource, ov_web_error *error) {
    ov_web_form_control *control = &runtime->controls[index];
    ov_form_control_info description{};
    if (!ov_form_resource_control_at(resource, index, &description)) {
        return false;
    }
    control->index = description.index;
    control->parent = description.parent;
    control->id = ov_try_strdup(description.id, "");
    control->type_name = ov_try_strdup(description.type_name, "");
    control->type = description.type;
    control->state = ov_value_map();
    if (control->id == nullptr || control->type_name == nullptr ||
        control->state.kind != OV_VALUE_MAP) {
        return false;
    }
    if (collides_with_form_member(control->id)) {
        ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8211",
                                  "control id '%s' collides with a form member", control->id);
        return false;
    }
    // Starts at 0 so that the control gets a defined kind even if the call below writes none; its
    // result is not looked at. The kind is what later picks out the image controls when an asset
    // path is resolved.
    uint32_t kind = 0;
    ov_form_variable_kind_for_control(control->type, &kind, nullptr);
    control->variable_kind = kind;
    // Sums the events declared by all controls, whether or not they are bound: controls with 2, 0
    // and 3 events give a binding count of 5.
    runtime->binding_count += description.event_count;
    return build_properties(control, resource, &description, error) &&
           copy_events(control, resource, description.event_count);
}

// Null means that the control type gets no extra kind member in its state MAP.
const char *control_kind_member(uint32_t type) {
    switch (type) {
    case OV_GUI_CONTROL_COMBO_BOX:
        return "ComboBox";
    case OV_GUI_CONTROL_TABLE_VIEW:
        return "TableView";
    case OV_GUI_CONTROL_PROPERTY_GRID:
        return "PropertyGrid";
    case OV_GUI_CONTROL_GRAPH:
        return "Graph";
    default:
        return nullptr;
    }
}

// Each control's state MAP and the form MAP that shares them.
bool write_bridge(ov_web_form_runtime *runtime) {
    // Runs after all controls are built and inside the context. The first failing step clears
    // `ok`, which stops the loops and makes the remaining steps be skipped; the half-filled MAPs
    // are left for the destroy function.
    ov_value *form = &runtime->form_state;
    const char *root_id = runtime->control_count > 0 ? runtime->controls[0].id : "";
    // These starting values match the fresh runtime: visible, not closed, and no control focused.
    bool ok = wf_map_set_string(form, "Name", runtime->form_name) &&
              wf_map_set_string(form, "Id", root_id) &&
              wf_map_set_string(form, "Backend", "web") && wf_map_set_bool(form, "Visible", true) &&
              wf_map_set_bool(form, "Closed", false) &&
              wf_map_set_bool(form, "CloseRequested", false) &&
              wf_map_set_string(form, "FocusedControl", "");
    for (uint64_t i = 0; ok && i < runtime->control_count; ++i) {
        ov_web_form_control *control = &runtime->controls[i];
        ov_value *state = &control->state;
        ok = wf_map_set_string(state, "Id", control->id) &&
             wf_map_set_string(state, "Type", control->type_name);
        for (uint64_t p = 0; ok && p < control->property_count; ++p) {
            const ov_web_form_property *property = &control->properties[p];
            // The MAP receives a normalized value while the property keeps its own, so releasing
            // one does not take the other away. The new value is handed to ov_map_set_text and is
            // not released here.
            ov_value value = wf_property_normalize(property, &property->value);
            ok = value.kind != OV_VALUE_NULL &&
                 ov_map_set_text(state, property->member_name, value);
        }
        const char *kind = control_kind_member(control->type);
        if (ok && kind != nullptr) {
            ok = wf_map_set_string(state, "__ZarnoControlKind", kind);
        }
        // Done after the property loop, so the selection is set on a state that already holds the
        // combo box's properties. -1 is the fallback passed for a selectedIndex that cannot be
        // read as an integer.
        if (ok && control->type == OV_GUI_CONTROL_COMBO_BOX) {
            ok = wf_combo_set_bridge_selection_index(
                control, wf_control_integer_property(control, "selectedIndex", -1));
        }
        // The form MAP gets its own reference under the control's id, while the control keeps
        // `state` for itself; free_control and the release of form_state each drop their own.
        ok = ok && ov_map_set_text(form, control->id, ov_value_copy(*state));
    }
    return ok;
}

// Accepts a control at any stage of construction: the counts are zero until the arrays exist, and
// free ignores null. The control itself is an element of the runtime's array and is not freed
// here.
void free_control(ov_web_form_control *control) {
    for (uint64_t p = 0; p < control->property_count; ++p) {
        free(control->properties[p].name);
        free(control->properties[p].member_name);
        ov_value_release(&control->properties[p].value);
    }
    free(control->properties);
    for (uint64_t e = 0; e < control->event_count; ++e) {
        free(control->events[e].name);
    }
    free(control->events);
    ov_value_release(&control->state);
    free(control->id);
    free(control->type_name);
}

// A larger size is accepted, so a caller may pass a longer record; only the fields known here are
// read. The size is tested first, before the other fields are relied on.
bool config_accepted(const ov_web_form_config *config) {
    return config->size >= sizeof(ov_web_form_config) &&
           ov_web_form_abi_is_compatible(config->abi_version) && config->patch_limit != 0;
}

}  // namespace

ov_web_form_config *ov_web_form_config_init(ov_web_form_config *config) {
    if (config != nullptr) {
        *config = ov_web_form_config{};
        // The size, version and limit set here are exactly what config_accepted tests, so a
        // freshly initialized config passes as it is.
        config->size = sizeof *config;
        config->abi_version = OV_WEB_FORM_ABI_VERSION;
        config->patch_limit = kDefaultPatchLimit;
    }
    return config;
}

uint32_t ov_web_form_abi_version(void) { return OV_WEB_FORM_ABI_VERSION; }

bool ov_web_form_abi_is_compatible(uint32_t version) {
    // The upper 16 bits are the major version and the lower 16 the minor. 0x00010002 splits into 1
    // and 2 and is accepted; 0x00010003 fails on the minor and 0x00020000 on the major.
    return (version >> 16) == 1 && (version & 0xFFFFu) <= 2;
}

// Each successful call must be matched by one wf_leave on the same session. After a false return
// the context was not entered, so wf_leave must not be called.
bool wf_enter(ov_vm_session *session, ov_web_error *error) {
    const ov_status status = ov_execution_context_enter(ov_vm_session_context(session));
    if (status != OV_STATUS_OK) {
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                                  "cannot enter web form runtime context: %s",
                                  ov_runtime_status_name(status));
        return false;
    }
    return true;
}

void wf_leave(ov_vm_session *session) {
    (void)ov_execution_context_leave(ov_vm_session_context(session));
}

// Takes printf-style arguments, which must match the format. Tracing is on only for the exact
// value 1; any other value, even a nonzero one, keeps it off.
void wf_trace(const ov_web_form_runtime *runtime, const char *format, ...) {
    if (runtime == nullptr || runtime->trace != 1) {
        return;
    }
    FILE *log = runtime->log != nullptr ? runtime->log : stderr;
    fputs("[zarno-web-form] ", log);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(log, format, arguments);
    va_end(arguments);
    fputc('\n', log);
    // Flushed after each line, so the trace is up to date even if the process ends abruptly.
    fflush(log);
}

// `bytes` is counted by `length` and need not end in NUL, while `id` is a normal C string. ASCII
// case is ignored.
bool wf_id_equal(const char *id, const char *bytes, uint64_t length) {
    return bytes != nullptr && ov_ascii_iequal_text(bytes, static_cast<size_t>(length), id);
}

// Searches the controls in order and returns the first match, or null for a missing or empty id.
// The pointer refers into the runtime's array and lasts as long as the runtime.
ov_web_form_control *wf_find_control(ov_web_form_runtime *runtime, const char *id,
                                     uint64_t id_length) {
    if (runtime == nullptr || id == nullptr || id_length == 0) {
        return nullptr;
    }
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        if (wf_id_equal(runtime->controls[i].id, id, id_length)) {
            return &runtime->controls[i];
        }
    }
    return nullptr;
}

ov_web_form_runtime *ov_web_form_runtime_create(ov_vm_session *session,
                                                const ov_form_resource *resource,
                                                const ov_web_form_config *config,
                                                ov_web_error *error) {
    if (session == nullptr || resource == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8201",
                                  "session and verified form resource are required");
        return nullptr;
    }
    if (config != nullptr && !config_accepted(config)) {
        ov_web_internal_error_set(error, OV_WEB_ABI_MISMATCH, "OVW8202",
                                  "incompatible web form configuration");
        return nullptr;
    }
    auto *runtime = static_cast<ov_web_form_runtime *>(calloc(1, sizeof(ov_web_form_runtime)));
    if (runtime == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                  "cannot allocate web form runtime");
        return nullptr;
    }
    // Stored first because the destroy function reads the session to enter its context, and it may
    // be called from any failure below.
    runtime->session = session;
    runtime->patch_limit = config != nullptr ? config->patch_limit : kDefaultPatchLimit;
    runtime->trace = config != nullptr ? config->trace : 0;
    runtime->log = config != nullptr ? config->log : nullptr;
    runtime->form_name = ov_try_strdup(ov_form_resource_name(resource), "");
    runtime->slots_module = ov_try_strdup(ov_form_resource_slots_module(resource), "");
    runtime->focused_control = ov_try_strdup("");
    runtime->visible = 1;
    const uint64_t count = ov_form_resource_control_count(resource);
    if (count > 0) {
        runtime->controls =
            static_cast<ov_web_form_control *>(calloc(count, sizeof(ov_web_form_control)));
    }
    // With a control count of zero the array was never allocated and stays null, so a form without
    // controls is refused here too.
    if (runtime->form_name == nullptr || runtime->slots_module == nullptr ||
        runtime->focused_control == nullptr || runtime->controls == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                  "cannot allocate web form metadata");
        ov_web_form_runtime_destroy(runtime);
        return nullptr;
    }
    // Set only once the array is known to exist. In the failure branch above the count is still
    // zero, so the destroy function does not walk a null array.
    runtime->control_count = count;
    if (!wf_enter(session, error)) {
        ov_web_form_runtime_destroy(runtime);
        return nullptr;
    }
    runtime->form_state = ov_value_map();
    bool ok = runtime->form_state.kind == OV_VALUE_MAP;
    for (uint64_t i = 0; ok && i < count; ++i) {
        ok = build_control(runtime, i, resource, error);
    }
    ok = ok && write_bridge(runtime);
    // Left before the result is examined, on success and failure alike: the destroy function
    // enters the context itself, and the dispatcher is created outside it.
    wf_leave(session);
    if (!ok) {
        // Fills in a general message only if no step has reported one. A specific error, such as
        // an id that collides with a form member, is kept.
        if (error != nullptr && error->status == OV_WEB_OK) {
            ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8213",
                                      "cannot initialize web form state");
        }
        ov_web_form_runtime_destroy(runtime);
        return nullptr;
    }
    ov_vm_session_error session_error;
    ov_vm_session_error_init(&session_error);
    runtime->dispatcher = ov_form_event_dispatcher_create(session, resource, &session_error);
    if (runtime->dispatcher == nullptr) {
        // The message text belongs to session_error, so it is formatted into the caller's error
        // before session_error is freed.
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                                  "cannot create web form slot dispatcher: %s",
                                  session_error.message != nullptr ? session_error.message
                                                                   : "binding error");
        ov_vm_session_error_free(&session_error);
        ov_web_form_runtime_destroy(runtime);
        return nullptr;
    }
    ov_vm_session_error_free(&session_error);
    // Comes last because it works on the complete runtime, with its controls, MAPs and dispatcher
    // in place. On failure the callee has the error to fill; nothing is added here.
    if (!wf_initialize_public_variables(runtime, error)) {
        ov_web_form_runtime_destroy(runtime);
        return nullptr;
    }
    wf_trace(runtime, "created form %s with %zu controls and %zu bindings", runtime->form_name,
             static_cast<size_t>(runtime->control_count),
             static_cast<size_t>(runtime->binding_count));
    return runtime;
}

// Also serves as the cleanup for a failed creation, so the dispatcher may still be null and the
// controls only partly built. The session must still exist, since its context is entered to
// release the values.
void ov_web_form_runtime_destroy(ov_web_form_runtime *runtime) {
    if (runtime == nullptr) {
        return;
    }
    ov_form_event_dispatcher_destroy(runtime->dispatcher);
    // Without the context the values are still released: the runtime is going away either way,
    // and keeping them would only leak them into the session.
    const bool entered =
        ov_execution_context_enter(ov_vm_session_context(runtime->session)) == OV_STATUS_OK;
    for (uint64_t i = 0; i < runtime->control_count; ++i) {
        free_control(&runtime->controls[i]);
    }
    ov_value_release(&runtime->form_state);
    // Leaves only what was entered here; an unmatched leave would upset the context's pairing.
    if (entered) {
        wf_leave(runtime->session);
    }
    // The array goes after the loop that empties its controls; from here on only plain heap memory
    // is left, which needs no context.
    free(runtime->controls);
    free(runtime->form_name);
    free(runtime->slots_module);
    free(runtime->focused_control);
    free(runtime);
}

bool ov_web_form_runtime_get_info(const ov_web_form_runtime *runtime,
                                  ov_web_form_runtime_info *info) {
    if (runtime == nullptr || info == nullptr || info->size < sizeof(ov_web_form_runtime_info)) {
        return false;
    }
    // Saved because clearing the record wipes the size as well. The caller's own value is put
    // back, so the record can be passed in again.
    const uint32_t size = info->size;
    *info = ov_web_form_runtime_info{};
    info->size = size;
    // The strings are lent, not copied, and must not be used after the runtime is destroyed.
    info->form_name = runtime->form_name;
    info->slots_module = runtime->slots_module;
    info->root_control_id = runtime->control_count > 0 ? runtime->controls[0].id : "";
    info->control_count = runtime->control_count;
    info->binding_count = runtime->binding_count;
    info->messages_handled = runtime->messages_handled;
    info->events_dispatched = runtime->events_dispatched;
    info->initialized = runtime->initialized;
    info->closed = runtime->closed;
    return true;
}

bool ov_web_form_runtime_find_control(const ov_web_form_runtime *runtime, const char *id,
                                      ov_gui_control_type *type) {
    // Zeroed before the search, so a caller that ignores a false result reads 0 and not a leftover
    // type.
    if (type != nullptr) {
        *type = static_cast<ov_gui_control_type>(0);
    }
    if (id == nullptr) {
        return false;
    }
    // The cast only lets a const runtime use the shared lookup, which does not write to it; the
    // result is kept as const.
    const ov_web_form_control *control =
        wf_find_control(const_cast<ov_web_form_runtime *>(runtime), id, strlen(id));
    if (control == nullptr) {
        return false;
    }
    if (type != nullptr) {
        *type = static_cast<ov_gui_control_type>(control->type);
    }
    return true;
}

// Asks each image control's variable in turn until one recognizes the path. The variable is read
// from the slots module under the control's id, so the answer reflects what it holds now and not
// its value at creation.
bool ov_web_form_runtime_resolve_asset(ov_web_form_runtime *runtime, const char *path,
                                       ov_web_asset *asset) {
    if (asset != nullptr) {
        *asset = ov_web_asset{};
    }
    // The order of these tests matters: entering the context comes last, so each of the other
    // refusals returns without having to leave it. 14 is the length of "__zarno/image/", which
    // makes this a prefix test; what follows the prefix is judged by zarno_image_asset_for_path.
    if (runtime == nullptr || path == nullptr || asset == nullptr ||
        strncmp(path, "__zarno/image/", 14) != 0 || !wf_enter(runtime->session, nullptr)) {
        return false;
    }
    bool found = false;
    for (uint64_t i = 0; !found && i < runtime->control_count; ++i) {
        const ov_web_form_control *control = &runtime->controls[i];
        if (control->variable_kind != OV_FORM_VARIABLE_IMAGE) {
            continue;
        }
        ov_value image = ov_value_null();
        // A variable that cannot be read is passed over and the search goes on with the next
        // control.
        if (ov_vm_session_get_public(runtime->session, runtime->slots_module, control->id,
                                     &image, nullptr) == OV_VM_SESSION_OK) {
            zarno_image_asset answer{};
            if (zarno_image_asset_for_path(&image, path, &answer)) {
                // The bytes stay with the IMAGE value, which the variable goes on holding.
                asset->data = answer.bytes;
                asset->length = answer.size;
                asset->content_type = answer.mime_type;
                asset->cacheable = 0;
                found = true;
            }
        }
        // Released on every pass, whether or not the read succeeded; starting from a null value
        // keeps this valid in both cases.
        ov_value_release(&image);
    }
    wf_leave(runtime->session);
    return found;
}

// Uses the C library's free, so a reply has to come from malloc or a relative of it; null is
// ignored.
void ov_web_form_response_free(char *reply) { free(reply); }
