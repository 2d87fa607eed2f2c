// Automatic widget variables: which controls mirror their value in a PUBLIC variable of the
// slots module named by the control's id, and of which script type.
#pragma once

#include <cstdint>

enum ov_form_variable_kind : uint32_t {
    OV_FORM_VARIABLE_NONE = 0,
    OV_FORM_VARIABLE_TEXT = 1,       // TextBox, TextArea: STRING
    OV_FORM_VARIABLE_CHECKED = 2,    // CheckBox, RadioButton: LOGICAL
    OV_FORM_VARIABLE_SELECTION = 3,  // ComboBox: STRING
    OV_FORM_VARIABLE_ITEMS = 4,      // ListBox, TreeView, ListView: ARRAY
    OV_FORM_VARIABLE_ROWS = 5,       // TableView: ARRAY
    OV_FORM_VARIABLE_GRAPH = 6,      // Graph: GRAPH
    OV_FORM_VARIABLE_WEBSOCKET = 7,  // WebSocketClient: WEBSOCKET
    OV_FORM_VARIABLE_IMAGE = 8,      // Image: IMAGE
    OV_FORM_VARIABLE_DATE = 9,       // DatePicker: STRING
    OV_FORM_VARIABLE_SLIDER = 10,    // Slider: INTEGER
};

// True for a control type that has a variable, storing its kind and static type name through
// the pointers that are not NULL; false otherwise, storing 0 and NULL.
bool ov_form_variable_kind_for_control(uint32_t control_type, uint32_t *out_kind,
                                       const char **out_type_name);

struct ov_form;

// Regenerates the managed block of widget-variable declarations in a slots source from the
// forms (NULL entries skipped): one "PUBLIC <id> AS <type>" line per input control, sorted by
// name ignoring case, in a block at the end of the source, which must still compile. A block of
// the older markers is replaced by one of the current markers.
//
// On success *out_text receives a new NUL-terminated heap text (the caller frees it),
// *out_length its length and *out_changed whether it differs from the source; those two may be
// NULL. *out_message (when not NULL) is freed and reset at entry and receives a heap message
// for the failures that have one; exhausted memory fails without one.
[[nodiscard]] bool ov_form_variables_update_source(const ov_form *const *forms, uint64_t form_count,
                                                   const char *source, uint64_t source_length,
                                                   char **out_text, uint64_t *out_length,
                                                   bool *out_changed, char **out_message);
