// The GUI schema: the fixed catalogue of control types, their properties and events, and which
// control may hold which child. Static data and pure lookups that copy one definition at a time
// into a caller's record; nothing here allocates, and every operation may run on any thread.
//
// Info records begin with `struct_size`, which the caller sets; a record shorter than the one
// declared here is refused and left untouched, and a successful copy puts the caller's
// `struct_size` back. Every string handed out is static.
#pragma once

#include <cstdint>

// Control types 1 to 40; 31 is not used and every operation refuses it.
enum ov_gui_control_type : uint32_t {
    OV_GUI_CONTROL_WINDOW = 1,
    OV_GUI_CONTROL_PANEL = 2,
    OV_GUI_CONTROL_LABEL = 3,
    OV_GUI_CONTROL_BUTTON = 4,
    OV_GUI_CONTROL_TEXT_BOX = 5,
    OV_GUI_CONTROL_TEXT_AREA = 6,
    OV_GUI_CONTROL_CHECK_BOX = 7,
    OV_GUI_CONTROL_RADIO_BUTTON = 8,
    OV_GUI_CONTROL_COMBO_BOX = 9,
    OV_GUI_CONTROL_LIST_BOX = 10,
    OV_GUI_CONTROL_MENU_BAR = 11,
    OV_GUI_CONTROL_MENU = 12,
    OV_GUI_CONTROL_MENU_ITEM = 13,
    OV_GUI_CONTROL_STATUS_BAR = 14,
    OV_GUI_CONTROL_PROGRESS_BAR = 15,
    OV_GUI_CONTROL_IMAGE = 16,
    OV_GUI_CONTROL_TIMER = 17,
    OV_GUI_CONTROL_TAB_VIEW = 18,
    OV_GUI_CONTROL_TAB_PAGE = 19,
    OV_GUI_CONTROL_TREE_VIEW = 20,
    OV_GUI_CONTROL_LIST_VIEW = 21,
    OV_GUI_CONTROL_TABLE_VIEW = 22,
    OV_GUI_CONTROL_SPLITTER = 23,
    OV_GUI_CONTROL_SCROLL_VIEW = 24,
    OV_GUI_CONTROL_TOOL_BAR = 25,
    OV_GUI_CONTROL_TOOL_BUTTON = 26,
    OV_GUI_CONTROL_DOCK_PANEL = 27,
    OV_GUI_CONTROL_PROPERTY_GRID = 28,
    OV_GUI_CONTROL_POPUP_MENU = 29,
    OV_GUI_CONTROL_MODAL_DIALOG = 30,
    OV_GUI_CONTROL_SUBFORM_HOST = 32,
    OV_GUI_CONTROL_SUBFORM = 33,
    OV_GUI_CONTROL_SQLITE = 34,
    OV_GUI_CONTROL_OSTRADB = 35,
    OV_GUI_CONTROL_GRAPH = 36,
    OV_GUI_CONTROL_WEBSOCKET_CLIENT = 37,
    OV_GUI_CONTROL_POSTGRESQL = 38,
    OV_GUI_CONTROL_DATE_PICKER = 39,
    OV_GUI_CONTROL_SLIDER = 40,
};

// Event types 1 to 24 and 29 to 34.
enum ov_gui_event_type : uint32_t {
    OV_GUI_EVENT_LOADED = 1,
    OV_GUI_EVENT_CLOSING = 2,
    OV_GUI_EVENT_CLOSED = 3,
    OV_GUI_EVENT_CLICKED = 4,
    OV_GUI_EVENT_DOUBLE_CLICKED = 5,
    OV_GUI_EVENT_TEXT_CHANGED = 6,
    OV_GUI_EVENT_ENTER_PRESSED = 7,
    OV_GUI_EVENT_KEY_DOWN = 8,
    OV_GUI_EVENT_KEY_UP = 9,
    OV_GUI_EVENT_FOCUS_RECEIVED = 10,
    OV_GUI_EVENT_FOCUS_LOST = 11,
    OV_GUI_EVENT_SELECTION_CHANGED = 12,
    OV_GUI_EVENT_CHECKED_CHANGED = 13,
    OV_GUI_EVENT_MENU_SELECTED = 14,
    OV_GUI_EVENT_TIMER_TICK = 15,
    OV_GUI_EVENT_TAB_CHANGED = 16,
    OV_GUI_EVENT_ITEM_ACTIVATED = 17,
    OV_GUI_EVENT_ITEM_EXPANDED = 18,
    OV_GUI_EVENT_ITEM_COLLAPSED = 19,
    OV_GUI_EVENT_COLUMN_RESIZED = 20,
    OV_GUI_EVENT_SPLITTER_MOVED = 21,
    OV_GUI_EVENT_SCROLL_CHANGED = 22,
    OV_GUI_EVENT_CONTEXT_MENU = 23,
    OV_GUI_EVENT_COMMAND = 24,
    OV_GUI_EVENT_MOUSE_DOWN = 29,
    OV_GUI_EVENT_MOUSE_UP = 30,
    OV_GUI_EVENT_MOUSE_MOVE = 31,
    OV_GUI_EVENT_SELECTION_CHANGING = 32,
    OV_GUI_EVENT_DATE_CHANGED = 33,
    OV_GUI_EVENT_VALUE_CHANGED = 34,
};

// Value types of properties, shared with the form model.
enum ov_form_property_type : uint32_t {
    OV_FORM_PROPERTY_STRING = 1,
    OV_FORM_PROPERTY_INTEGER = 2,
    OV_FORM_PROPERTY_NUMBER = 3,
    OV_FORM_PROPERTY_BOOLEAN = 4,
};

// Version 1.10: major in the high 16 bits, minor in the low 16 bits.
inline constexpr uint32_t OV_GUI_SCHEMA_VERSION = 0x0001000Au;

// The property flags the system acts on; the other bits are carried for tools.
inline constexpr uint32_t OV_GUI_PROPERTY_FROM_BROWSER = 0x02u;  // browser reports are applied
inline constexpr uint32_t OV_GUI_PROPERTY_ENUMERATED = 0x20u;    // value must be an allowed one
// The event flags the web form runtime announces.
inline constexpr uint32_t OV_GUI_EVENT_CANCELLABLE = 0x04u;
inline constexpr uint32_t OV_GUI_EVENT_DEBOUNCED = 0x08u;  // 40 ms, latest occurrence only

struct ov_gui_control_info {
    uint32_t struct_size;
    uint32_t type;  // ov_gui_control_type
    const char *name;
    const char *display_name;
    const char *category;
    uint32_t flags;
    uint32_t default_width;
    uint32_t default_height;
    uint64_t property_count;  // property definitions that apply to the type
    uint64_t event_count;     // event definitions that apply to the type
};

struct ov_gui_property_info {
    uint32_t struct_size;
    const char *name;
    const char *display_name;
    const char *category;
    uint32_t type;  // ov_form_property_type
    uint32_t flags;
    const char *allowed_values;  // "a|b|c" for an enumerated property, else NULL
    const char *default_string;  // a STRING property's default (never NULL for one), else NULL
    int64_t default_integer;     // each default is 0 except for its own type
    double default_number;
    uint8_t default_boolean;
};

struct ov_gui_event_info {
    uint32_t struct_size;
    const char *name;
    const char *display_name;
    uint32_t event_type;  // ov_gui_event_type
    uint32_t flags;
};

uint32_t ov_gui_schema_version(void);
// Major 1 with a minor of at most 10.
bool ov_gui_schema_is_compatible(uint32_t version);

uint32_t ov_gui_schema_control_count(void);  // 39
// Row `index` (0 to 38) of the control table, in type order.
[[nodiscard]] bool ov_gui_schema_control_at(uint32_t index, ov_gui_control_info *info);
[[nodiscard]] bool ov_gui_schema_control_by_type(uint32_t type, ov_gui_control_info *info);
// The name matched ASCII case-insensitively.
[[nodiscard]] bool ov_gui_schema_control_by_name(const char *name, ov_gui_control_info *info);

// Properties and events of a type come in table order, which callers build their per-control
// state in; names are matched exactly.
uint64_t ov_gui_schema_property_count(uint32_t type);
[[nodiscard]] bool ov_gui_schema_property_at(uint32_t type, uint64_t index,
                                             ov_gui_property_info *info);
[[nodiscard]] bool ov_gui_schema_property_by_name(uint32_t type, const char *name,
                                                  ov_gui_property_info *info);
uint64_t ov_gui_schema_event_count(uint32_t type);
[[nodiscard]] bool ov_gui_schema_event_at(uint32_t type, uint64_t index, ov_gui_event_info *info);
[[nodiscard]] bool ov_gui_schema_event_by_name(uint32_t type, const char *name,
                                               ov_gui_event_info *info);

// May a control of `parent_type` hold one of `child_type` directly.
bool ov_gui_schema_child_allowed(uint32_t parent_type, uint32_t child_type);
// Every bit of `flags` set in the control's flags (0 gives true for a valid type).
bool ov_gui_schema_control_has_flag(uint32_t type, uint32_t flags);
