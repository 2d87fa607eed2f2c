// The records of a web form runtime and the steps its parts share. One file per concern:
//   web_form_runtime.cpp    creation, destruction, info, control lookup, image assets
//   web_form_variables.cpp  automatic widget variables: kinds, seeding, applying, properties
//   web_form_guards.cpp     Slider and DatePicker checks before and after a slot
//   web_form_bridges.cpp    text lists, table rows, ComboBox selection
//   web_form_websocket.cpp  WebSocketClient variables
//   web_form_protocol.cpp   page messages and the form.init / form.patch / form.error replies
//   web_form_dispatch.cpp   applying browser values, running one event, closing the form
//   web_form_reconcile.cpp  reading slot changes back and writing patches
#pragma once

#include <cstdint>
#include <cstdio>

#include "forms/form_event_dispatcher.h"
#include "forms/form_variables.h"
#include "forms/gui_schema.h"
#include "runtime/value.h"
#include "vm/operators.h"
#include "vm/types.h"
#include "web/form/web_form_runtime.h"

struct ov_vm_session;

struct ov_web_form_property {
    char *name;         // the schema's spelling ("selectedIndex")
    char *member_name;  // first character upper-cased: the key in the control state
    uint32_t value_type;  // ov_form_property_type
    uint32_t flags;       // schema flags; bit 2: the page may report the value back
    uint8_t is_text_list;  // value is an ARRAY of STRING lines
    ov_value value;        // as last agreed with the page
};

struct ov_web_form_event {
    char *name;
    uint32_t event_type;
    uint8_t optional;
    uint8_t bound;
};

struct ov_web_form_control {
    uint32_t index;
    int32_t parent;  // -1 for the root
    char *id;
    char *type_name;
    uint32_t type;  // ov_gui_control_type
    ov_web_form_property *properties;
    uint64_t property_count;
    ov_web_form_event *events;
    uint64_t event_count;
    ov_value state;          // MAP shared with the form MAP under the control id
    uint32_t variable_kind;  // ov_form_variable_kind; 0: no automatic variable
};

struct ov_web_form_runtime {
    ov_vm_session *session;  // borrowed
    ov_form_event_dispatcher *dispatcher;
    uint64_t patch_limit;
    uint8_t trace;
    FILE *log;
    char *form_name;
    char *slots_module;
    ov_web_form_control *controls;
    uint64_t control_count;
    uint64_t binding_count;
    ov_value form_state;  // the form MAP
    uint8_t initialized;
    uint8_t loaded_dispatched;
    uint8_t visible;
    uint8_t closed;
    uint8_t close_requested;
    char *focused_control;
    uint64_t messages_handled;
    uint64_t events_dispatched;
};

// True when `value` is a native value of the module type `type` (OV_TYPE_GRAPH, OV_TYPE_IMAGE,
// OV_TYPE_WEBSOCKET), as the module interface answers: what a variable holds is asked of the
// installed modules, not of the one that made it.
inline bool wf_value_is(const ov_value *value, uint32_t type) {
    return ov_runtime_value_type_kind(value) == type;
}

// ---- web_form_runtime.cpp
[[nodiscard]] bool wf_enter(ov_vm_session *session, ov_web_error *error);
void wf_leave(ov_vm_session *session);
void wf_trace(const ov_web_form_runtime *runtime, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Whether `length` bytes spell the id, ASCII letters in either case; a NUL among them never
// matches.
bool wf_id_equal(const char *id, const char *bytes, uint64_t length);
ov_web_form_control *wf_find_control(ov_web_form_runtime *runtime, const char *id,
                                     uint64_t id_length);

// ---- web_form_variables.cpp
[[nodiscard]] bool wf_initialize_public_variables(ov_web_form_runtime *runtime,
                                                  ov_web_error *error);
bool wf_variable_value_accepts(uint32_t kind, const ov_value *value);
[[nodiscard]] bool wf_variable_apply_to_control(ov_web_form_control *control,
                                                const ov_value *value);
ov_web_form_property *wf_control_find_property(ov_web_form_control *control, const char *name);
int64_t wf_control_integer_property(ov_web_form_control *control, const char *name,
                                    int64_t fallback);
// The first property of that name: its value, or NULL; its text when it holds a STRING, else "";
// its truth when it holds a LOGICAL, else `fallback`.
const ov_value *wf_control_property_value(ov_web_form_control *control, const char *name);
const char *wf_control_text_property(ov_web_form_control *control, const char *name);
bool wf_control_flag_property(ov_web_form_control *control, const char *name, bool fallback);
bool wf_property_accepts(const ov_web_form_property *property, const ov_value *value);
ov_value wf_property_normalize(const ov_web_form_property *property, const ov_value *value);
[[nodiscard]] bool wf_map_set_bool(ov_value *map, const char *name, bool flag);

// ---- web_form_guards.cpp
bool wf_date_fields_accept(const ov_value *value, const ov_value *minimum,
                           const ov_value *maximum);
bool wf_date_value_accept(ov_web_form_control *control, const ov_value *value);
bool wf_slider_fields_accept(const ov_value *value, const ov_value *minimum,
                             const ov_value *maximum, const ov_value *step);
bool wf_slider_value_accept(ov_web_form_control *control, const ov_value *value);
bool wf_slider_bridge_accept(ov_web_form_control *control, const ov_value *value);
// `message` is the decoded page message (a MAP).
[[nodiscard]] bool wf_slider_input_preflight(ov_web_form_runtime *runtime, const ov_value *message,
                                             ov_web_error *error);
[[nodiscard]] bool wf_date_input_preflight(ov_web_form_runtime *runtime, const ov_value *message,
                                           ov_web_error *error);
[[nodiscard]] bool wf_date_after_dispatch(ov_web_form_runtime *runtime, const ov_value *before,
                                          bool failed, ov_web_error *error);
[[nodiscard]] bool wf_slider_after_dispatch(ov_web_form_runtime *runtime, const ov_value *before,
                                            bool failed, ov_web_error *error);

// ---- web_form_bridges.cpp
ov_value wf_string_array_from_text(const char *text, bool preserve_indent);
bool wf_string_array_preserves_indent(uint32_t control_type, const char *property_name);
ov_value wf_table_value_from_rows_text(const char *text);
[[nodiscard]] bool wf_combo_set_bridge_selection_index(ov_web_form_control *control,
                                                       int64_t index);
[[nodiscard]] bool wf_combo_set_bridge_selection_value(ov_web_form_control *control,
                                                       const char *text);

// ---- web_form_websocket.cpp
ov_value wf_create_websocket_value(ov_web_form_runtime *runtime, ov_web_form_control *control,
                                   ov_web_error *error);

// ---- web_form_protocol.cpp
// The replies, each closed after the caller's `members` (NULL: none).
char *wf_error_response(const char *code, const char *message, uint64_t sequence,
                        const ov_web_form_reply_members *members, uint64_t *reply_length);
char *wf_build_initial_response(ov_web_form_runtime *runtime, uint64_t sequence,
                                const ov_web_form_reply_members *members, uint64_t *reply_length,
                                ov_web_error *error);
char *wf_build_patch_response(ov_web_form_runtime *runtime, uint64_t sequence,
                              const ov_text_buffer *patches, bool cancelled, bool closed,
                              bool invoked, bool binding_found,
                              const ov_web_form_reply_members *members, uint64_t *reply_length,
                              ov_web_error *error);
// These controls hold connection settings (passwords, key paths) that stay on the server: the
// page is never sent their properties.
bool wf_holds_secrets(uint32_t type);
// A property value as the page reads it: a clean text list as one line-feed-joined string,
// anything else through the JSON codec.
[[nodiscard]] bool wf_append_browser_value_json(ov_text_buffer *buffer, const ov_value *value,
                                                bool is_text_list);
// Reply text pieces. Each fails with the buffer as it was when the text would overflow or
// memory runs out; the first capacity is 256 bytes and it doubles.
[[nodiscard]] bool wf_buffer_append(ov_text_buffer *buffer, const char *bytes, uint64_t length);
[[nodiscard]] bool wf_buffer_append_format(ov_text_buffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
[[nodiscard]] bool wf_buffer_append_json_string(ov_text_buffer *buffer, const char *text,
                                                uint64_t length);
// The value through the JSON codec.
[[nodiscard]] bool wf_value_append_json(ov_text_buffer *buffer, const ov_value *value);

// ---- web_form_dispatch.cpp
[[nodiscard]] bool wf_apply_variable_map(ov_web_form_runtime *runtime, const ov_value *variables,
                                         ov_web_error *error);
[[nodiscard]] bool wf_apply_browser_state(ov_web_form_control *control, const ov_value *state,
                                          ov_web_error *error);
uint32_t wf_public_set(ov_web_form_runtime *runtime, ov_web_form_control *control,
                       const ov_value *value, ov_web_error *error);
// Reads the control's automatic widget variable into *out (NULL first; the caller's reference)
// and returns the session status; one other than 0 and NOT_FOUND is recorded.
uint32_t wf_public_get(ov_web_form_runtime *runtime, const ov_web_form_control *control,
                       ov_value *out, ov_web_error *error);
uint32_t wf_dispatch(ov_web_form_runtime *runtime, ov_web_form_control *control,
                     const char *event_name, const ov_value *payload, ov_text_buffer *patches,
                     uint64_t *patch_count, bool *cancelled, bool *binding_found, bool *invoked,
                     bool allow_close, ov_web_error *error);
[[nodiscard]] bool wf_close_form(ov_web_form_runtime *runtime, ov_text_buffer *patches,
                                 uint64_t *patch_count, bool *cancelled, ov_web_error *error);
void wf_report_slot_error(FILE *log, const char *control_id, const char *event,
                          const char *message);
[[nodiscard]] bool wf_map_set_string(ov_value *map, const char *key, const char *text);

// ---- web_form_reconcile.cpp
[[nodiscard]] bool wf_collect_variable_map(ov_web_form_runtime *runtime, ov_value *out,
                                           ov_web_error *error);
[[nodiscard]] bool wf_reconcile_variables_after_dispatch(ov_web_form_runtime *runtime,
                                                         const ov_value *variables_before,
                                                         const ov_value *rows_before,
                                                         ov_web_error *error);
[[nodiscard]] bool wf_pull_form_state(ov_web_form_runtime *runtime, ov_text_buffer *patches,
                                      uint64_t *patch_count, ov_web_error *error);
[[nodiscard]] bool wf_form_patch_append(ov_text_buffer *patches, uint64_t *patch_count,
                                        uint64_t limit, const char *property,
                                        const ov_value *value);
const char *wf_combo_bridge_selection(const ov_web_form_control *control);
