// Type names and schema questions of the form rules, answered from the GUI schema's tables.
#include <cstring>

#include "forms/form.h"

namespace {

// The lookups refuse a record whose struct_size is smaller than the schema's own, so it has to be
// set before the first call. Copying a row keeps it, so one record serves a whole loop.
ov_gui_control_info control_info() {
    ov_gui_control_info info{};
    info.struct_size = sizeof info;
    return info;
}

}  // namespace

const char *ov_form_control_type_name(uint32_t type) {
    ov_gui_control_info info = control_info();
    // The name points at a literal in the schema table, so it stays valid after the local record
    // is gone.
    return ov_gui_schema_control_by_type(type, &info) ? info.name : "Unknown";
}

// Matching ignores ASCII case, so "textbox" finds TextBox; a null or unknown name gives 0.
uint32_t ov_form_control_type_from_name(const char *name) {
    ov_gui_control_info info = control_info();
    return ov_gui_schema_control_by_name(name, &info) ? info.type : 0;
}

// Every event row applies to at least one control, so walking the controls' events finds each.
const char *ov_form_event_type_name(uint32_t event_type) {
    const uint32_t count = ov_gui_schema_control_count();
    ov_gui_control_info control = control_info();
    ov_gui_event_info event{};
    event.struct_size = sizeof event;
    for (uint32_t i = 0; i < count; ++i) {
        if (!ov_gui_schema_control_at(i, &control)) {
            continue;
        }
        // The lookup returns false once k passes the control's last event, which ends the loop; a
        // control without events, such as SQLite, ends it at k = 0.
        for (uint64_t k = 0; ov_gui_schema_event_at(control.type, k, &event); ++k) {
            if (event.event_type == event_type) {
                return event.name;
            }
        }
    }
    return "unknown";
}

// Unlike control names, event names are matched with exact case. The search stops at the first
// control that has the event, and a null or unknown name gives 0.
uint32_t ov_form_event_type_from_name(const char *name) {
    if (name == nullptr) {
        return 0;
    }
    const uint32_t count = ov_gui_schema_control_count();
    ov_gui_control_info control = control_info();
    ov_gui_event_info event{};
    event.struct_size = sizeof event;
    for (uint32_t i = 0; i < count; ++i) {
        if (ov_gui_schema_control_at(i, &control) &&
            ov_gui_schema_event_by_name(control.type, name, &event)) {
            return event.event_type;
        }
    }
    return 0;
}

const char *ov_form_property_type_name(uint32_t type) {
    switch (type) {
        case OV_FORM_PROPERTY_STRING:
            return "STRING";
        case OV_FORM_PROPERTY_INTEGER:
            return "INTEGER";
        case OV_FORM_PROPERTY_NUMBER:
            return "NUMBER";
        case OV_FORM_PROPERTY_BOOLEAN:
            return "BOOLEAN";
        default:
            return "UNKNOWN";
    }
}

bool ov_form_child_type_allowed(uint32_t parent_type, uint32_t child_type) {
    return ov_gui_schema_child_allowed(parent_type, child_type);
}

bool ov_form_property_schema(uint32_t control_type, const char *name, uint32_t *out_type) {
    if (out_type == nullptr) {
        return false;
    }
    ov_gui_property_info info{};
    info.struct_size = sizeof info;
    // The type depends on the control as well as the name: "value" is a string on a DatePicker, an
    // integer on a Slider and a number on a ProgressBar. On failure *out_type keeps its old value.
    if (!ov_gui_schema_property_by_name(control_type, name, &info)) {
        return false;
    }
    *out_type = info.type;
    return true;
}

bool ov_form_event_allowed(uint32_t control_type, uint32_t event_type) {
    ov_gui_event_info info{};
    info.struct_size = sizeof info;
    for (uint64_t k = 0; ov_gui_schema_event_at(control_type, k, &info); ++k) {
        if (info.event_type == event_type) {
            return true;
        }
    }
    return false;
}
