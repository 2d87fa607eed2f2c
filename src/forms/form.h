// The form model: one form as the form description loader builds it and the compiled resource
// reader decodes it, with the info records through which every other part reads it.
//
// Invariants: controls are stored in document order (depth first), so the root is record 0 and
// every parent precedes its children; each control's properties and events are sorted by name
// byte-wise. Consumers walk the tree through parent indexes, never by recursion, since a
// resource's depth is not bounded by the reader.
#pragma once

#include <cstdint>

#include "forms/form_error.h"
#include "forms/gui_schema.h"

struct ov_form_property {
    char *name;
    uint32_t type;       // ov_form_property_type
    char *string_value;  // STRING only, else NULL
    int64_t integer_value;
    double number_value;
    bool boolean_value;
    uint32_t line;  // the property key's opening quote in the form text
    uint32_t column;
};

struct ov_form_event {
    char *name;  // the schema's event name
    uint32_t event_type;
    char *module;  // the module that holds the slot
    char *slot;    // the slot routine
    bool optional;
    bool bound;
    uint32_t routine_kind;     // 0 none, 1 FUNCTION, 2 PROCEDURE
    uint32_t parameter_count;  // 3 once bound, else 0
    uint32_t line;
    uint32_t column;
};

struct ov_form_control {
    uint32_t index;
    int32_t parent;  // -1 for the root
    char *id;
    uint32_t type;  // ov_gui_control_type
    uint32_t child_count;
    ov_form_property *properties;
    uint64_t property_count;
    uint64_t property_capacity;
    ov_form_event *events;
    uint64_t event_count;
    uint64_t event_capacity;
    uint32_t line;  // the id value's opening quote in the form text
    uint32_t column;
};

struct ov_form {
    char *origin;  // "<memory>" when none was given
    char *name;
    char *slots_module;
    ov_form_control *controls;
    uint64_t control_count;
    uint64_t control_capacity;
    bool slots_bound;
};

// Filled wholly (zeroed first); strings borrowed from the form.
struct ov_form_control_info {
    uint32_t index;
    int32_t parent;
    const char *id;
    const char *type_name;  // "Unknown" for a type the schema lacks
    uint32_t type;
    uint32_t child_count;
    uint32_t property_count;
    uint32_t event_count;
    uint32_t line;
    uint32_t column;
};

struct ov_form_property_info {
    const char *name;
    uint32_t type;
    const char *string_value;
    int64_t integer_value;
    double number_value;
    bool boolean_value;
    uint32_t line;
    uint32_t column;
};

struct ov_form_event_info {
    const char *name;
    uint32_t event_type;
    const char *module;
    const char *slot;
    bool optional;
    bool bound;
    uint32_t routine_kind;
    uint32_t parameter_count;
    uint32_t line;
    uint32_t column;
};

// Names of types and the schema questions the form rules ask.
const char *ov_form_control_type_name(uint32_t type);       // "Unknown" when unknown
uint32_t ov_form_control_type_from_name(const char *name);  // ASCII case-insensitive; 0 if none
const char *ov_form_event_type_name(uint32_t event_type);   // "unknown" when unknown
uint32_t ov_form_event_type_from_name(const char *name);    // exact; 0 for NULL or unknown
const char *ov_form_property_type_name(uint32_t type);      // "STRING" ... or "UNKNOWN"
bool ov_form_child_type_allowed(uint32_t parent_type, uint32_t child_type);
// The type of the property named exactly `name` of the control type, through *out_type.
bool ov_form_property_schema(uint32_t control_type, const char *name, uint32_t *out_type);
bool ov_form_event_allowed(uint32_t control_type, uint32_t event_type);

// Frees the form and everything it owns; NULL ignored.
void ov_form_free(ov_form *form);
const char *ov_form_origin(const ov_form *form);
const char *ov_form_name(const ov_form *form);
const char *ov_form_slots_module(const ov_form *form);
uint64_t ov_form_control_count(const ov_form *form);
bool ov_form_slots_are_bound(const ov_form *form);

[[nodiscard]] bool ov_form_control_at(const ov_form *form, uint64_t index,
                                      ov_form_control_info *info);
// The first control whose id equals `id` ASCII case-insensitively.
[[nodiscard]] bool ov_form_find_control(const ov_form *form, const char *id,
                                        ov_form_control_info *info);
// In name order.
[[nodiscard]] bool ov_form_property_at(const ov_form *form, uint64_t control_index,
                                       uint64_t property_index, ov_form_property_info *info);
[[nodiscard]] bool ov_form_event_at(const ov_form *form, uint64_t control_index,
                                    uint64_t event_index, ov_form_event_info *info);

void ov_form_fill_control_info(const ov_form_control *control, ov_form_control_info *info);
void ov_form_fill_property_info(const ov_form_property *property, ov_form_property_info *info);
void ov_form_fill_event_info(const ov_form_event *event, ov_form_event_info *info);
