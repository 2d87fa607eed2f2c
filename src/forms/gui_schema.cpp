// The GUI schema's tables and their lookups.
//
// Each row is a complete info record image followed by a mask of control types (bit t-1 for
// type t): for a control row the types it may hold directly, for a property or event row the
// types it applies to. The lookups copy a row and compute nothing but the two counts of a
// control, so the tables are the one place where the schema is written down.
#include "forms/gui_schema.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "runtime/platform/platform.h"

namespace {

constexpr uint32_t kControlInfoSize = sizeof(ov_gui_control_info);
constexpr uint32_t kPropertyInfoSize = sizeof(ov_gui_property_info);
constexpr uint32_t kEventInfoSize = sizeof(ov_gui_event_info);
// The by-type arrays below have this many slots, indexed by type minus 1. A row with a larger type
// would make the constant evaluation of control_by_type index past its array, which stops the
// build, so a new highest type needs this limit raised first. A 64-bit mask leaves room for types
// up to 64.
constexpr uint32_t kTypeLimit = 40;  // type numbers run from 1 to 40, 31 unused

// Type 1 maps to bit 0 and type 40 to bit 39. Type 0 would wrap type - 1 to a huge shift count,
// which is undefined behaviour, so the lookups call control_row_of on a type before they build a
// mask from it.
constexpr uint64_t bit(uint32_t type) {
    return uint64_t{1} << (type - 1);
}

// One bit per control type. The group masks further down and the rows of the three tables are
// built from these names, so a row is extended to a type by or-ing its name in, and a lookup tests
// whether a row applies with a single AND.
constexpr uint64_t kWindow = bit(OV_GUI_CONTROL_WINDOW);
constexpr uint64_t kPanel = bit(OV_GUI_CONTROL_PANEL);
constexpr uint64_t kLabel = bit(OV_GUI_CONTROL_LABEL);
constexpr uint64_t kButton = bit(OV_GUI_CONTROL_BUTTON);
constexpr uint64_t kTextBox = bit(OV_GUI_CONTROL_TEXT_BOX);
constexpr uint64_t kTextArea = bit(OV_GUI_CONTROL_TEXT_AREA);
constexpr uint64_t kCheckBox = bit(OV_GUI_CONTROL_CHECK_BOX);
constexpr uint64_t kRadioButton = bit(OV_GUI_CONTROL_RADIO_BUTTON);
constexpr uint64_t kComboBox = bit(OV_GUI_CONTROL_COMBO_BOX);
constexpr uint64_t kListBox = bit(OV_GUI_CONTROL_LIST_BOX);
constexpr uint64_t kMenuBar = bit(OV_GUI_CONTROL_MENU_BAR);
constexpr uint64_t kMenu = bit(OV_GUI_CONTROL_MENU);
constexpr uint64_t kMenuItem = bit(OV_GUI_CONTROL_MENU_ITEM);
constexpr uint64_t kStatusBar = bit(OV_GUI_CONTROL_STATUS_BAR);
constexpr uint64_t kProgressBar = bit(OV_GUI_CONTROL_PROGRESS_BAR);
constexpr uint64_t kImage = bit(OV_GUI_CONTROL_IMAGE);
constexpr uint64_t kTimer = bit(OV_GUI_CONTROL_TIMER);
constexpr uint64_t kTabView = bit(OV_GUI_CONTROL_TAB_VIEW);
constexpr uint64_t kTabPage = bit(OV_GUI_CONTROL_TAB_PAGE);
constexpr uint64_t kTreeView = bit(OV_GUI_CONTROL_TREE_VIEW);
constexpr uint64_t kListView = bit(OV_GUI_CONTROL_LIST_VIEW);
constexpr uint64_t kTableView = bit(OV_GUI_CONTROL_TABLE_VIEW);
constexpr uint64_t kSplitter = bit(OV_GUI_CONTROL_SPLITTER);
constexpr uint64_t kScrollView = bit(OV_GUI_CONTROL_SCROLL_VIEW);
constexpr uint64_t kToolBar = bit(OV_GUI_CONTROL_TOOL_BAR);
constexpr uint64_t kToolButton = bit(OV_GUI_CONTROL_TOOL_BUTTON);
constexpr uint64_t kDockPanel = bit(OV_GUI_CONTROL_DOCK_PANEL);
constexpr uint64_t kPropertyGrid = bit(OV_GUI_CONTROL_PROPERTY_GRID);
constexpr uint64_t kPopupMenu = bit(OV_GUI_CONTROL_POPUP_MENU);
constexpr uint64_t kModalDialog = bit(OV_GUI_CONTROL_MODAL_DIALOG);
constexpr uint64_t kSubFormHost = bit(OV_GUI_CONTROL_SUBFORM_HOST);
constexpr uint64_t kSubForm = bit(OV_GUI_CONTROL_SUBFORM);
constexpr uint64_t kSQLite = bit(OV_GUI_CONTROL_SQLITE);
constexpr uint64_t kOstraDB = bit(OV_GUI_CONTROL_OSTRADB);
constexpr uint64_t kGraph = bit(OV_GUI_CONTROL_GRAPH);
constexpr uint64_t kWebSocketClient = bit(OV_GUI_CONTROL_WEBSOCKET_CLIENT);
constexpr uint64_t kPostgreSQL = bit(OV_GUI_CONTROL_POSTGRESQL);
constexpr uint64_t kDatePicker = bit(OV_GUI_CONTROL_DATE_PICKER);
constexpr uint64_t kSlider = bit(OV_GUI_CONTROL_SLIDER);

// The union of the 39 single-type masks. A new type has to be added here by hand: several groups
// and child sets are made by subtracting from kAll, so a type left out would also be absent from
// the layout properties, from kVisual and from what a Window or Panel may hold. Once listed, it
// joins those sets unless their exclusion lists name it.
constexpr uint64_t kAll =
    kWindow | kPanel | kLabel | kButton | kTextBox | kTextArea | kCheckBox | kRadioButton |
    kComboBox | kListBox | kMenuBar | kMenu | kMenuItem | kStatusBar | kProgressBar | kImage |
    kTimer | kTabView | kTabPage | kTreeView | kListView | kTableView | kSplitter | kScrollView |
    kToolBar | kToolButton | kDockPanel | kPropertyGrid | kPopupMenu | kModalDialog | kSubFormHost |
    kSubForm | kSQLite | kOstraDB | kGraph | kWebSocketClient | kPostgreSQL | kDatePicker | kSlider;
// These types share the loaded, closing and closed events and the title, sizing and theme
// properties. SubForm belongs here but not to kVisual, so it has no visible or enabled property.
constexpr uint64_t kWindows = kWindow | kModalDialog | kSubForm;
// A type in this set gets the keyDown, keyUp, focusReceived and focusLost events. Because kPointer
// is built on it, the type also gets contextMenu, mouseDown and mouseUp, so adding one name here
// brings seven events.
constexpr uint64_t kFocusable = kButton | kTextBox | kTextArea | kCheckBox | kRadioButton |
                                kComboBox | kListBox | kTabView | kTreeView | kListView |
                                kTableView | kSplitter | kScrollView | kToolButton | kPropertyGrid |
                                kGraph | kDatePicker | kSlider;
// Label, MenuItem and Image take pointer events without the focus events: a Label has contextMenu,
// mouseDown and mouseUp but neither keyDown nor keyUp.
constexpr uint64_t kPointer = kFocusable | kLabel | kMenuItem | kImage;
// Built by exclusion, so it holds 33 of the 39 types, Window and ModalDialog among them. The
// shared properties from visible to maximumHeight hang on this mask; textColor and backgroundColor
// add SubForm by name, since the mask leaves it out.
constexpr uint64_t kVisual =
    kAll & ~(kTimer | kSubForm | kSQLite | kOstraDB | kWebSocketClient | kPostgreSQL);
// The types that have the layout, spacing and padding properties. Being able to hold children is
// not enough to be listed: Splitter and ScrollView take the plain container children but have none
// of the three properties.
constexpr uint64_t kLayoutHosts =
    kWindow | kPanel | kTabPage | kToolBar | kDockPanel | kModalDialog | kSubForm;
// What the plain containers hold: neither windows, menus, tab pages nor the non-visual
// components a form keeps at its top level.
constexpr uint64_t kPanelChildren =
    kAll & ~(kWindow | kMenuBar | kMenu | kMenuItem | kTabPage | kToolButton | kPopupMenu |
             kModalDialog | kSubForm | kSQLite | kOstraDB | kWebSocketClient | kPostgreSQL);

// The info part is what a caller receives; the mask stays private to the lookups. The record's two
// counts are filled from separate tables while it is copied, so they need no upkeep here when a
// property or event row is added.
struct control_row {
    ov_gui_control_info info;
    // Direct children only, one bit per child type; 0 marks a control that holds none. MenuItem
    // lists itself, which lets menu items nest inside one another.
    uint64_t children;
};

struct property_row {
    ov_gui_property_info info;
    // One row can serve many types, and the same name can appear in several rows with different
    // types or defaults. Rows of one name must not share a bit: the name lookup returns the first
    // match, so for a shared type the later row could not be found by name although it would still
    // be counted.
    uint64_t controls;
};

struct event_row {
    ov_gui_event_info info;
    // Same convention as in property_row. A zero mask would leave the event out of reach of the
    // lookups by type, and the form code that searches the controls for an event's name would miss
    // it too.
    uint64_t controls;
};

// The default of a property row, by type.
struct property_default {
    // Tells which of the value fields below carries the default; the helper functions leave the
    // others null or zero.
    uint32_t type;
    const char *allowed_values;
    const char *string;
    int64_t integer;
    double number;
    uint8_t boolean;
};

// Literals live as long as the program, so the pointer kept in the row stays valid and each copied
// record shares it; the caller must not free it.
constexpr property_default text(const char *value) {
    return {OV_FORM_PROPERTY_STRING, nullptr, value, 0, 0.0, 0};
}
// The type is still STRING; a non-null list of choices is what sets it apart from free text. The
// default is one of the choices in each row that uses this, for example "left" in
// "left|center|right". Nothing checks that at build time, so keep it true when editing either
// text.
constexpr property_default enumerated(const char *value, const char *allowed) {
    return {OV_FORM_PROPERTY_STRING, allowed, value, 0, 0.0, 0};
}
constexpr property_default integer(int64_t value) {
    return {OV_FORM_PROPERTY_INTEGER, nullptr, nullptr, value, 0.0, 0};
}
constexpr property_default number(double value) {
    return {OV_FORM_PROPERTY_NUMBER, nullptr, nullptr, 0, value, 0};
}
constexpr property_default boolean(bool value) {
    return {OV_FORM_PROPERTY_BOOLEAN, nullptr, nullptr, 0, 0.0, static_cast<uint8_t>(value)};
}

// Takes the value's type from the helper that made the default, so the type and the filled field
// agree: integer(5000) gives both OV_FORM_PROPERTY_INTEGER and 5000. Being constexpr, it lets the
// whole table be built at compile time.
constexpr property_row prop(const char *name, const char *display_name, const char *category,
                            uint32_t flags, property_default value, uint64_t controls) {
    return {{kPropertyInfoSize, name, display_name, category, value.type, flags,
             value.allowed_values, value.string, value.integer, value.number, value.boolean},
            controls};
}

// One row per line, as the catalogue reads.
// clang-format off
constexpr control_row control_defs[] = {
    {{kControlInfoSize, OV_GUI_CONTROL_WINDOW, "Window", "Window", "Containers", 0x11, 800, 600, 0, 0}, kAll & ~(kWindow | kMenu | kMenuItem | kTabPage | kToolButton | kModalDialog)},
    {{kControlInfoSize, OV_GUI_CONTROL_PANEL, "Panel", "Panel", "Containers", 0x01, 240, 180, 0, 0}, kPanelChildren},
    {{kControlInfoSize, OV_GUI_CONTROL_LABEL, "Label", "Label", "Basic", 0x04, 120, 22, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_BUTTON, "Button", "Button", "Basic", 0x06, 90, 30, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_TEXT_BOX, "TextBox", "Text Box", "Input", 0x06, 180, 28, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_TEXT_AREA, "TextArea", "Text Area", "Input", 0x06, 260, 110, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_CHECK_BOX, "CheckBox", "Check Box", "Input", 0x06, 120, 24, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_RADIO_BUTTON, "RadioButton", "Radio Button", "Input", 0x06, 120, 24, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_COMBO_BOX, "ComboBox", "Combo Box", "Data", 0x06, 160, 28, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_LIST_BOX, "ListBox", "List Box", "Data", 0x06, 180, 120, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_MENU_BAR, "MenuBar", "Menu Bar", "Menus", 0x21, 640, 24, 0, 0}, kMenu},
    {{kControlInfoSize, OV_GUI_CONTROL_MENU, "Menu", "Menu", "Menus", 0x21, 140, 24, 0, 0}, kMenuItem},
    {{kControlInfoSize, OV_GUI_CONTROL_MENU_ITEM, "MenuItem", "Menu Item", "Menus", 0x25, 160, 24, 0, 0}, kMenuItem},
    {{kControlInfoSize, OV_GUI_CONTROL_STATUS_BAR, "StatusBar", "Status Bar", "Containers", 0x00, 640, 24, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_PROGRESS_BAR, "ProgressBar", "Progress Bar", "Data", 0x00, 180, 20, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_IMAGE, "Image", "Image", "Display", 0x04, 160, 120, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_TIMER, "Timer", "Timer", "Nonvisual", 0x08, 0, 0, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_TAB_VIEW, "TabView", "Tab View", "IDE Containers", 0x47, 420, 300, 0, 0}, kTabPage},
    {{kControlInfoSize, OV_GUI_CONTROL_TAB_PAGE, "TabPage", "Tab Page", "IDE Containers", 0x41, 400, 268, 0, 0}, kPanelChildren},
    {{kControlInfoSize, OV_GUI_CONTROL_TREE_VIEW, "TreeView", "Tree View", "IDE Data", 0x46, 220, 300, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_LIST_VIEW, "ListView", "List View", "IDE Data", 0x46, 260, 220, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_TABLE_VIEW, "TableView", "Table View", "IDE Data", 0x46, 420, 240, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_SPLITTER, "Splitter", "Splitter", "IDE Containers", 0x47, 500, 300, 0, 0}, kPanelChildren},
    {{kControlInfoSize, OV_GUI_CONTROL_SCROLL_VIEW, "ScrollView", "Scroll View", "IDE Containers", 0x47, 320, 240, 0, 0}, kPanelChildren},
    {{kControlInfoSize, OV_GUI_CONTROL_TOOL_BAR, "ToolBar", "Tool Bar", "IDE Commands", 0x41, 640, 32, 0, 0}, kLabel | kTextBox | kComboBox | kToolButton},
    {{kControlInfoSize, OV_GUI_CONTROL_TOOL_BUTTON, "ToolButton", "Tool Button", "IDE Commands", 0x46, 32, 28, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_DOCK_PANEL, "DockPanel", "Dock Panel", "IDE Containers", 0x41, 500, 320, 0, 0}, kPanelChildren},
    {{kControlInfoSize, OV_GUI_CONTROL_PROPERTY_GRID, "PropertyGrid", "Property Grid", "IDE Data", 0x46, 280, 360, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_POPUP_MENU, "PopupMenu", "Popup Menu", "IDE Commands", 0x69, 0, 0, 0, 0}, kMenuItem},
    {{kControlInfoSize, OV_GUI_CONTROL_MODAL_DIALOG, "ModalDialog", "Modal Dialog", "IDE Containers", 0x41, 480, 320, 0, 0}, kPanelChildren},
    {{kControlInfoSize, OV_GUI_CONTROL_SUBFORM_HOST, "SubFormHost", "Legacy Subform Host", "Compatibility", 0x41, 520, 360, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_SUBFORM, "SubForm", "Subform", "Containers", 0x45, 520, 360, 0, 0}, kAll & ~(kWindow | kMenu | kMenuItem | kTabPage | kToolButton | kModalDialog | kSubForm)},
    {{kControlInfoSize, OV_GUI_CONTROL_SQLITE, "SQLite", "SQLite", "Database", 0x48, 0, 0, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_OSTRADB, "OstraDB", "OstraDB", "Database", 0x48, 0, 0, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_GRAPH, "Graph", "Graph", "Data Visualization", 0x46, 480, 280, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_WEBSOCKET_CLIENT, "WebSocketClient", "WebSocket Client", "Networking", 0x48, 0, 0, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_POSTGRESQL, "PostgreSQL", "PostgreSQL", "Database", 0x48, 0, 0, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_DATE_PICKER, "DatePicker", "Date Picker", "Input", 0x06, 180, 30, 0, 0}, 0},
    {{kControlInfoSize, OV_GUI_CONTROL_SLIDER, "Slider", "Slider", "Input", 0x06, 220, 32, 0, 0}, 0},
};

// Row order is visible to callers: the index given to ov_gui_schema_event_at counts the applicable
// rows from the top, so inserting a row in the middle shifts the later indexes. For a Label the
// applicable rows are clicked, doubleClicked, contextMenu, mouseDown and mouseUp, at indexes 0 to
// 4.
constexpr event_row event_defs[] = {
    {{kEventInfoSize, "loaded", "Loaded", OV_GUI_EVENT_LOADED, 0x1}, kWindows},
    {{kEventInfoSize, "closing", "Closing", OV_GUI_EVENT_CLOSING, 0x5}, kWindows},
    {{kEventInfoSize, "closed", "Closed", OV_GUI_EVENT_CLOSED, 0x1}, kWindows},
    {{kEventInfoSize, "clicked", "Clicked", OV_GUI_EVENT_CLICKED, 0x1}, kLabel | kButton | kCheckBox | kRadioButton | kImage | kToolButton},
    {{kEventInfoSize, "doubleClicked", "Double Clicked", OV_GUI_EVENT_DOUBLE_CLICKED, 0x1}, kLabel | kButton | kListBox | kImage | kTreeView | kListView | kTableView},
    {{kEventInfoSize, "textChanged", "Text Changed", OV_GUI_EVENT_TEXT_CHANGED, 0x1}, kTextBox | kTextArea},
    {{kEventInfoSize, "valueChanged", "Value Changed", OV_GUI_EVENT_VALUE_CHANGED, 0x9}, kSlider},
    {{kEventInfoSize, "dateChanged", "Date Changed", OV_GUI_EVENT_DATE_CHANGED, 0x1}, kDatePicker},
    {{kEventInfoSize, "enterPressed", "Enter Pressed", OV_GUI_EVENT_ENTER_PRESSED, 0x1}, kTextBox | kTextArea | kDatePicker},
    {{kEventInfoSize, "keyDown", "Key Down", OV_GUI_EVENT_KEY_DOWN, 0x3}, kFocusable},
    {{kEventInfoSize, "keyUp", "Key Up", OV_GUI_EVENT_KEY_UP, 0x3}, kFocusable},
    {{kEventInfoSize, "focusReceived", "Focus Received", OV_GUI_EVENT_FOCUS_RECEIVED, 0x1}, kFocusable},
    {{kEventInfoSize, "focusLost", "Focus Lost", OV_GUI_EVENT_FOCUS_LOST, 0x1}, kFocusable},
    {{kEventInfoSize, "selectionChanged", "Selection Changed", OV_GUI_EVENT_SELECTION_CHANGED, 0x1}, kComboBox | kListBox | kTreeView | kListView | kTableView | kPropertyGrid},
    {{kEventInfoSize, "checkedChanged", "Checked Changed", OV_GUI_EVENT_CHECKED_CHANGED, 0x1}, kCheckBox | kRadioButton | kToolButton},
    {{kEventInfoSize, "menuSelected", "Menu Selected", OV_GUI_EVENT_MENU_SELECTED, 0x1}, kMenuItem},
    {{kEventInfoSize, "timerTick", "Timer Tick", OV_GUI_EVENT_TIMER_TICK, 0x1}, kTimer},
    {{kEventInfoSize, "tabChanged", "Tab Changed", OV_GUI_EVENT_TAB_CHANGED, 0x1}, kTabView},
    {{kEventInfoSize, "itemActivated", "Item Activated", OV_GUI_EVENT_ITEM_ACTIVATED, 0x1}, kTreeView | kListView | kTableView | kPropertyGrid},
    {{kEventInfoSize, "itemExpanded", "Item Expanded", OV_GUI_EVENT_ITEM_EXPANDED, 0x1}, kTreeView},
    {{kEventInfoSize, "itemCollapsed", "Item Collapsed", OV_GUI_EVENT_ITEM_COLLAPSED, 0x1}, kTreeView},
    {{kEventInfoSize, "columnResized", "Column Resized", OV_GUI_EVENT_COLUMN_RESIZED, 0x1}, kTableView},
    {{kEventInfoSize, "splitterMoved", "Splitter Moved", OV_GUI_EVENT_SPLITTER_MOVED, 0x1}, kSplitter},
    {{kEventInfoSize, "scrollChanged", "Scroll Changed", OV_GUI_EVENT_SCROLL_CHANGED, 0x9}, kScrollView},
    {{kEventInfoSize, "contextMenu", "Context Menu", OV_GUI_EVENT_CONTEXT_MENU, 0x5}, kPointer},
    {{kEventInfoSize, "command", "Command", OV_GUI_EVENT_COMMAND, 0x1}, kMenuItem | kToolButton},
    {{kEventInfoSize, "mouseDown", "Mouse Down", OV_GUI_EVENT_MOUSE_DOWN, 0x3}, kPointer},
    {{kEventInfoSize, "mouseUp", "Mouse Up", OV_GUI_EVENT_MOUSE_UP, 0x3}, kPointer},
    {{kEventInfoSize, "mouseMove", "Mouse Move", OV_GUI_EVENT_MOUSE_MOVE, 0xb}, kSplitter},
    {{kEventInfoSize, "selectionChanging", "Selection Changing", OV_GUI_EVENT_SELECTION_CHANGING, 0x5}, kTabView | kTreeView | kListView | kTableView | kPropertyGrid},
};

// The trailing numbers count rows of the whole table; a lookup index counts only the rows that
// apply to one type. Timer has x, y, width and height at indexes 0 to 3 and then interval, row 80,
// at index 4. Names repeat across controls with disjoint masks, as with text in rows 43 and 48, so
// check the other rows of a name before widening a mask.
constexpr property_row property_defs[] = {
    prop("x", "X", "Layout", 0x0f, integer(0), kAll),  // 1
    prop("y", "Y", "Layout", 0x0f, integer(0), kAll),  // 2
    prop("width", "Width", "Layout", 0x0f, integer(100), kAll),  // 3
    prop("height", "Height", "Layout", 0x0f, integer(28), kAll),  // 4
    prop("visible", "Visible", "Behavior", 0x07, boolean(true), kVisual),  // 5
    prop("enabled", "Enabled", "Behavior", 0x07, boolean(true), kVisual),  // 6
    prop("tabIndex", "Tab Index", "Behavior", 0x07, integer(0), kVisual),  // 7
    prop("tooltip", "Tool Tip", "Accessibility", 0x07, text(""), kVisual),  // 8
    prop("accessibleName", "Accessible Name", "Accessibility", 0x07, text(""), kVisual),  // 9
    prop("cursor", "Cursor", "Appearance", 0x27, enumerated("default", "default|arrow|text|crosshair|hand|resizeHorizontal|resizeVertical|move|wait"), kVisual),  // 10
    prop("fontFamily", "Font Family", "Appearance", 0x07, text("system"), kVisual),  // 11
    prop("fontSize", "Font Size", "Appearance", 0x07, number(13), kVisual),  // 12
    prop("fontWeight", "Font Weight", "Appearance", 0x07, integer(400), kVisual),  // 13
    prop("textColor", "Foreground Color", "Appearance", 0x03, text("system"), kVisual | kSubForm),  // 14
    prop("backgroundColor", "Background Color", "Appearance", 0x03, text("system"), kVisual | kSubForm),  // 15
    prop("dock", "Dock", "Layout", 0x2f, enumerated("none", "none|left|right|top|bottom|fill"), kVisual),  // 16
    prop("minimumWidth", "Minimum Width", "Layout", 0x0f, integer(0), kVisual),  // 17
    prop("minimumHeight", "Minimum Height", "Layout", 0x0f, integer(0), kVisual),  // 18
    prop("maximumWidth", "Maximum Width", "Layout", 0x87, integer(0), kVisual),  // 19
    prop("maximumHeight", "Maximum Height", "Layout", 0x87, integer(0), kVisual),  // 20
    prop("title", "Title", "Appearance", 0x03, text("Zarno Application"), kWindows),  // 21
    prop("formKind", "Form Kind", "Form", 0x21, enumerated("window", "window|subform"), kWindow),  // 22
    prop("hostControl", "Subform Host", "Form", 0x81, text(""), kWindow),  // 23
    prop("designerX", "Designer X", "Designer", 0x81, integer(900), kSubForm),  // 24
    prop("designerY", "Designer Y", "Designer", 0x81, integer(40), kSubForm),  // 25
    prop("closable", "Closable", "Behavior", 0x01, boolean(true), kSubForm),  // 26
    prop("minWidth", "Legacy Minimum Width", "Compatibility", 0x81, integer(0), kWindows),  // 27
    prop("minHeight", "Legacy Minimum Height", "Compatibility", 0x81, integer(0), kWindows),  // 28
    prop("maxWidth", "Legacy Maximum Width", "Compatibility", 0x81, integer(0), kWindows),  // 29
    prop("maxHeight", "Legacy Maximum Height", "Compatibility", 0x81, integer(0), kWindows),  // 30
    prop("resizable", "Resizable", "Behavior", 0x03, boolean(true), kWindows),  // 31
    prop("sizeMode", "Size Mode", "Responsive Window", 0x23, enumerated("responsive", "fixed|responsive|fullscreen"), kWindows),  // 32
    prop("viewportWidth", "Viewport Width (%)", "Responsive Window", 0x83, number(90), kWindows),  // 33
    prop("viewportHeight", "Viewport Height (%)", "Responsive Window", 0x83, number(86), kWindows),  // 34
    prop("scaleContent", "Scale Absolute Content", "Responsive Window", 0x03, boolean(true), kWindows),  // 35
    prop("preserveAspectRatio", "Preserve Aspect Ratio", "Responsive Window", 0x03, boolean(true), kWindows),  // 36
    prop("allowUpscale", "Allow Runtime Upscale", "Responsive Window", 0x83, boolean(false), kWindow | kModalDialog),  // 37
    prop("theme", "Theme", "Appearance", 0x21, enumerated("midnight", "midnight|dark|aqua|light|ocean|forest|sunset|graphite"), kWindows),  // 38
    prop("modal", "Modal", "Behavior", 0x01, boolean(false), kWindows),  // 39
    prop("layout", "Layout", "Layout", 0x2b, enumerated("absolute", "absolute|horizontal|vertical|dock"), kLayoutHosts),  // 40
    prop("spacing", "Spacing", "Layout", 0x0b, integer(4), kLayoutHosts),  // 41
    prop("padding", "Padding", "Layout", 0x0b, integer(4), kLayoutHosts),  // 42
    prop("text", "Text", "Appearance", 0x03, text(""), kLabel | kButton | kCheckBox | kRadioButton | kMenu | kMenuItem | kStatusBar | kTabPage | kToolButton | kSubFormHost),  // 43
    prop("alignment", "Alignment", "Appearance", 0x23, enumerated("left", "left|center|right"), kLabel),  // 44
    prop("wordWrap", "Word Wrap", "Behavior", 0x03, boolean(true), kLabel | kTextArea),  // 45
    prop("default", "Default", "Behavior", 0x03, boolean(false), kButton | kToolButton),  // 46
    prop("checkable", "Checkable", "Behavior", 0x03, boolean(false), kButton | kToolButton),  // 47
    prop("text", "Text", "Data", 0x43, text(""), kTextBox | kTextArea),  // 48
    prop("placeholder", "Placeholder", "Appearance", 0x03, text(""), kTextBox | kTextArea),  // 49
    prop("readOnly", "Read Only", "Behavior", 0x03, boolean(false), kTextBox | kTextArea | kPropertyGrid | kDatePicker),  // 50
    prop("maxLength", "Maximum Length", "Behavior", 0x03, integer(0), kTextBox | kTextArea),  // 51
    prop("value", "Date", "Data", 0x03, text(""), kDatePicker),  // 52
    prop("minDate", "Minimum Date", "Data", 0x03, text(""), kDatePicker),  // 53
    prop("maxDate", "Maximum Date", "Data", 0x03, text(""), kDatePicker),  // 54
    prop("password", "Password", "Behavior", 0x03, boolean(false), kTextBox),  // 55
    prop("checked", "Checked", "Data", 0x03, boolean(false), kCheckBox | kRadioButton | kMenuItem | kToolButton),  // 56
    prop("group", "Group", "Behavior", 0x03, text(""), kCheckBox | kRadioButton),  // 57
    prop("editable", "Editable", "Behavior", 0x03, boolean(false), kComboBox),  // 58
    prop("selectedIndex", "Selected Index", "Data", 0x03, integer(-1), kComboBox | kListBox | kTabView | kListView),  // 59
    prop("placeholder", "Placeholder", "Appearance", 0x03, text(""), kComboBox),  // 60
    prop("multiSelect", "Multiple Selection", "Behavior", 0x03, boolean(false), kListBox | kTreeView | kListView | kTableView),  // 61
    prop("items", "Items", "Data", 0x43, text(""), kComboBox | kListBox | kTreeView | kListView | kPropertyGrid),  // 62
    prop("shortcut", "Shortcut", "Commands", 0x03, text(""), kMenu | kMenuItem | kToolButton),  // 63
    prop("separator", "Separator", "Appearance", 0x03, boolean(false), kMenuItem),  // 64
    prop("command", "Command", "Commands", 0x03, text(""), kMenuItem | kToolButton),  // 65
    prop("minimum", "Minimum", "Data", 0x03, integer(0), kSlider),  // 66
    prop("maximum", "Maximum", "Data", 0x03, integer(100), kSlider),  // 67
    prop("value", "Value", "Data", 0x03, integer(0), kSlider),  // 68
    prop("stepSize", "Step Size", "Data", 0x03, integer(1), kSlider),  // 69
    prop("tracking", "Track While Dragging", "Behavior", 0x03, boolean(true), kSlider),  // 70
    prop("readOnly", "Read Only", "Behavior", 0x03, boolean(false), kSlider),  // 71
    prop("orientation", "Orientation", "Layout", 0x23, enumerated("horizontal", "horizontal|vertical"), kSlider),  // 72
    prop("minimum", "Minimum", "Data", 0x03, number(0), kProgressBar),  // 73
    prop("maximum", "Maximum", "Data", 0x03, number(100), kProgressBar),  // 74
    prop("value", "Value", "Data", 0x03, number(0), kProgressBar),  // 75
    prop("indeterminate", "Indeterminate", "Behavior", 0x03, boolean(false), kProgressBar),  // 76
    prop("source", "Source", "Resources", 0x13, text(""), kImage | kTabPage | kToolButton),  // 77
    prop("scaleMode", "Scale Mode", "Appearance", 0x23, enumerated("fit", "none|fit|fill|stretch|center"), kImage),  // 78
    prop("alternateText", "Alternate Text", "Accessibility", 0x03, text(""), kImage),  // 79
    prop("interval", "Interval", "Behavior", 0x03, integer(1000), kTimer),  // 80
    prop("running", "Running", "Behavior", 0x03, boolean(false), kTimer),  // 81
    prop("repeat", "Repeat", "Behavior", 0x03, boolean(true), kTimer),  // 82
    prop("tabPosition", "Tab Position", "Appearance", 0x23, enumerated("top", "top|bottom|left|right"), kTabView),  // 83
    prop("closable", "Closable Tabs", "Behavior", 0x03, boolean(false), kTabView),  // 84
    prop("icon", "Icon", "Resources", 0x13, text(""), kTabPage),  // 85
    prop("selectedPath", "Selected Path", "Data", 0x02, text(""), kTreeView),  // 86
    prop("showRoot", "Show Root", "Appearance", 0x03, boolean(true), kTreeView),  // 87
    prop("editable", "Editable", "Behavior", 0x03, boolean(false), kTreeView | kPropertyGrid),  // 88
    prop("viewMode", "View Mode", "Appearance", 0x23, enumerated("list", "list|icons|details"), kListView),  // 89
    prop("itemHeight", "Item Height", "Appearance", 0x03, integer(22), kListView),  // 90
    prop("columns", "Columns", "Data", 0x43, text(""), kTableView),  // 91
    prop("rows", "Rows", "Data", 0x43, text(""), kTableView),  // 92
    prop("selectedRow", "Selected Row", "Data", 0x02, integer(-1), kTableView),  // 93
    prop("selectedColumn", "Selected Column", "Data", 0x02, integer(-1), kTableView),  // 94
    prop("headersVisible", "Headers Visible", "Appearance", 0x03, boolean(true), kTableView),  // 95
    prop("gridVisible", "Grid Visible", "Appearance", 0x03, boolean(true), kTableView),  // 96
    prop("orientation", "Orientation", "Layout", 0x2b, enumerated("horizontal", "horizontal|vertical"), kSplitter | kToolBar),  // 97
    prop("position", "Position", "Layout", 0x0b, integer(200), kSplitter),  // 98
    prop("minimumPaneSize", "Minimum Pane Size", "Layout", 0x0b, integer(40), kSplitter),  // 99
    prop("scrollX", "Scroll X", "Data", 0x02, integer(0), kScrollView),  // 100
    prop("scrollY", "Scroll Y", "Data", 0x02, integer(0), kScrollView),  // 101
    prop("horizontalScrollBar", "Horizontal Scroll Bar", "Behavior", 0x03, boolean(true), kScrollView),  // 102
    prop("verticalScrollBar", "Vertical Scroll Bar", "Behavior", 0x03, boolean(true), kScrollView),  // 103
    prop("movable", "Movable", "Behavior", 0x03, boolean(true), kToolBar),  // 104
    prop("iconSize", "Icon Size", "Appearance", 0x03, integer(16), kToolBar),  // 105
    prop("selectedProperty", "Selected Property", "Data", 0x02, text(""), kPropertyGrid),  // 106
    prop("categoryMode", "Category Mode", "Appearance", 0x03, boolean(true), kPropertyGrid),  // 107
    prop("properties", "Properties", "Data", 0x43, text(""), kPropertyGrid),  // 108
    prop("databaseFile", "Database File", "SQLite", 0x11, text("${USER_DATA_DIR}/application.sqlite3"), kSQLite),  // 109
    prop("openMode", "Open Mode", "SQLite", 0x21, enumerated("readwrite-create", "readwrite-create|readwrite|readonly"), kSQLite),  // 110
    prop("autoOpen", "Auto Open", "SQLite", 0x01, boolean(true), kSQLite),  // 111
    prop("createParentDirectory", "Create Parent Directory", "SQLite", 0x01, boolean(true), kSQLite),  // 112
    prop("busyTimeout", "Busy Timeout (ms)", "SQLite", 0x01, integer(5000), kSQLite),  // 113
    prop("journalMode", "Journal Mode", "SQLite", 0x21, enumerated("WAL", "DELETE|TRUNCATE|PERSIST|MEMORY|WAL|OFF"), kSQLite),  // 114
    prop("foreignKeys", "Foreign Keys", "SQLite", 0x01, boolean(true), kSQLite),  // 115
    prop("synchronous", "Synchronous", "SQLite", 0x21, enumerated("NORMAL", "OFF|NORMAL|FULL|EXTRA"), kSQLite),  // 116
    prop("initializationScript", "Initialization Script", "SQLite", 0x11, text(""), kSQLite),  // 117
    prop("endpoint", "Endpoint", "OstraDB", 0x21, enumerated("server", "server|router"), kOstraDB),  // 118
    prop("host", "Host", "OstraDB", 0x01, text("127.0.0.1"), kOstraDB),  // 119
    prop("port", "Port", "OstraDB", 0x01, integer(9192), kOstraDB),  // 120
    prop("database", "Database", "OstraDB", 0x01, text("default"), kOstraDB),  // 121
    prop("username", "Username", "OstraDB", 0x01, text("appuser"), kOstraDB),  // 122
    prop("password", "Password / Environment Reference", "OstraDB", 0x81, text("${ENV:ZARNO_OSTRADB_PASSWORD}"), kOstraDB),  // 123
    prop("tls", "TLS", "OstraDB", 0x01, boolean(true), kOstraDB),  // 124
    prop("verifyTLS", "Verify TLS Certificate", "OstraDB", 0x01, boolean(true), kOstraDB),  // 125
    prop("caFile", "CA File", "OstraDB", 0x11, text(""), kOstraDB),  // 126
    prop("tlsServerName", "TLS Server Name", "OstraDB", 0x01, text(""), kOstraDB),  // 127
    prop("clientCertificate", "Client Certificate", "OstraDB", 0x91, text(""), kOstraDB),  // 128
    prop("clientKey", "Client Key", "OstraDB", 0x91, text(""), kOstraDB),  // 129
    prop("autoOpen", "Auto Connect", "OstraDB", 0x01, boolean(true), kOstraDB),  // 130
    prop("connectTimeout", "Connect Timeout (ms)", "OstraDB", 0x01, integer(10000), kOstraDB),  // 131
    prop("queryTimeout", "Query Timeout (ms)", "OstraDB", 0x01, integer(30000), kOstraDB),  // 132
    prop("maxMessageBytes", "Maximum Message Bytes", "OstraDB", 0x81, integer(8388608), kOstraDB),  // 133
    prop("host", "Host", "PostgreSQL", 0x01, text("127.0.0.1"), kPostgreSQL),  // 134
    prop("port", "Port", "PostgreSQL", 0x01, integer(5432), kPostgreSQL),  // 135
    prop("database", "Database", "PostgreSQL", 0x01, text("postgres"), kPostgreSQL),  // 136
    prop("username", "Username", "PostgreSQL", 0x01, text("appuser"), kPostgreSQL),  // 137
    prop("password", "Password / Environment Reference", "PostgreSQL", 0x81, text("${ENV:ZARNO_DBPOSTGRES_PASSWORD}"), kPostgreSQL),  // 138
    prop("schema", "Schema", "PostgreSQL", 0x01, text("public"), kPostgreSQL),  // 139
    prop("sslMode", "SSL Mode", "PostgreSQL", 0x21, enumerated("prefer", "disable|allow|prefer|require|verify-ca|verify-full"), kPostgreSQL),  // 140
    prop("sslRootCert", "Root CA File", "PostgreSQL", 0x91, text(""), kPostgreSQL),  // 141
    prop("sslCert", "Client Certificate", "PostgreSQL", 0x91, text(""), kPostgreSQL),  // 142
    prop("sslKey", "Client Key", "PostgreSQL", 0x91, text(""), kPostgreSQL),  // 143
    prop("applicationName", "Application Name", "PostgreSQL", 0x01, text("Zarno"), kPostgreSQL),  // 144
    prop("autoOpen", "Auto Connect", "PostgreSQL", 0x01, boolean(true), kPostgreSQL),  // 145
    prop("connectTimeout", "Connect Timeout (ms)", "PostgreSQL", 0x01, integer(10000), kPostgreSQL),  // 146
    prop("queryTimeout", "Query Timeout (ms)", "PostgreSQL", 0x01, integer(30000), kPostgreSQL),  // 147
    prop("readOnly", "Read Only", "PostgreSQL", 0x81, boolean(false), kPostgreSQL),  // 148
    prop("graphType", "Graph Type", "Graph", 0x21, enumerated("line", "line|bar|pie|candle"), kGraph),  // 149
    prop("title", "Title", "Graph", 0x03, text(""), kGraph),  // 150
    prop("showLegend", "Show Legend", "Graph", 0x01, boolean(true), kGraph),  // 151
    prop("showGrid", "Show Grid", "Graph", 0x01, boolean(true), kGraph),  // 152
    prop("animation", "Animate Updates", "Graph", 0x01, boolean(true), kGraph),  // 153
    prop("smooth", "Smooth Lines", "Graph", 0x01, boolean(false), kGraph),  // 154
    prop("stacked", "Stack Bars", "Graph", 0x01, boolean(false), kGraph),  // 155
    prop("lineWidth", "Line Width", "Graph", 0x01, number(2), kGraph),  // 156
    prop("maxPoints", "Maximum Points", "Graph", 0x01, integer(1000), kGraph),  // 157
    prop("xAxisTitle", "X Axis Title", "Graph", 0x01, text(""), kGraph),  // 158
    prop("yAxisTitle", "Y Axis Title", "Graph", 0x01, text(""), kGraph),  // 159
    prop("palette", "Palette", "Graph", 0x21, enumerated("theme", "theme|classic|cool|warm|market|monochrome"), kGraph),  // 160
    prop("emptyText", "Empty Text", "Graph", 0x01, text("No data"), kGraph),  // 161
    prop("url", "URL", "WebSocket", 0x01, text("ws://127.0.0.1:8080/"), kWebSocketClient),  // 162
    prop("autoConnect", "Auto Connect", "WebSocket", 0x01, boolean(false), kWebSocketClient),  // 163
    prop("subprotocols", "Subprotocols", "WebSocket", 0x01, text(""), kWebSocketClient),  // 164
    prop("verifyTLS", "Verify TLS", "TLS", 0x81, boolean(true), kWebSocketClient),  // 165
    prop("caFile", "CA File", "TLS", 0x91, text(""), kWebSocketClient),  // 166
    prop("tlsServerName", "TLS Server Name", "TLS", 0x81, text(""), kWebSocketClient),  // 167
    prop("clientCertificate", "Client Certificate", "TLS", 0x91, text(""), kWebSocketClient),  // 168
    prop("clientKey", "Client Key", "TLS", 0x91, text(""), kWebSocketClient),  // 169
    prop("connectTimeout", "Connect Timeout (ms)", "WebSocket", 0x81, integer(10000), kWebSocketClient),  // 170
    prop("ioTimeout", "I/O Timeout (ms)", "WebSocket", 0x81, integer(30000), kWebSocketClient),  // 171
    prop("pingInterval", "Ping Interval (ms)", "WebSocket", 0x81, integer(0), kWebSocketClient),  // 172
    prop("maxMessageBytes", "Maximum Message Bytes", "WebSocket", 0x81, integer(8388608), kWebSocketClient),  // 173
    prop("queueLimit", "Queue Limit", "WebSocket", 0x81, integer(1024), kWebSocketClient),  // 174
    prop("reconnect", "Reconnect", "Reconnect", 0x81, boolean(false), kWebSocketClient),  // 175
    prop("reconnectDelay", "Reconnect Delay (ms)", "Reconnect", 0x81, integer(1000), kWebSocketClient),  // 176
    prop("maxReconnectAttempts", "Maximum Reconnect Attempts", "Reconnect", 0x81, integer(0), kWebSocketClient),  // 177
};

// clang-format on

static_assert(std::size(control_defs) == 39);
// An added or dropped event row stops the build until this number is changed with it, so a line
// lost in an edit is noticed.
static_assert(std::size(event_defs) == 30);
static_assert(std::size(property_defs) == 177);

// Control rows by type minus 1; the slot of type 31 stays empty.
constexpr std::array<const control_row *, kTypeLimit> control_by_type = [] {
    // Value-initialised, so a slot without a row is a null pointer. That null is what makes
    // control_row_of report an unused type number.
    std::array<const control_row *, kTypeLimit> table{};
    for (const control_row &row : control_defs) {
        // Stores addresses, which a constant may hold because control_defs has static storage.
        // Were two rows to carry the same type, the later one would win here while the lookup by
        // index still returned both.
        table[row.info.type - 1] = &row;
    }
    return table;
}();

// Works for a row kind with a `controls` mask, so properties and events share it; control_row has
// `children` instead and does not fit.
template <typename Row, size_t N>
constexpr std::array<uint64_t, kTypeLimit> count_by_type(const Row (&rows)[N]) {
    std::array<uint64_t, kTypeLimit> counts{};
    for (uint32_t type = 1; type <= kTypeLimit; ++type) {
        for (const Row &row : rows) {
            // Timer matches x, y, width, height, interval, running and repeat, so its property
            // count is 7; of the events it matches timerTick alone, so its event count is 1.
            counts[type - 1] += (row.controls & bit(type)) != 0 ? 1 : 0;
        }
    }
    return counts;
}

// Computed once during compilation, so a lookup pays one array read and the counts cannot drift
// from the tables.
constexpr std::array<uint64_t, kTypeLimit> property_counts = count_by_type(property_defs);
constexpr std::array<uint64_t, kTypeLimit> event_counts = count_by_type(event_defs);

// The common test for a type number given by a caller. The range test has to run before the array
// is read, as 0 would wrap to a huge index; a number in range without a control, such as 31, reads
// a null slot. Both cases give null, so a non-null result means that type - 1 is a valid index and
// bit(type) a valid shift.
const control_row *control_row_of(uint32_t type) {
    return type >= 1 && type <= kTypeLimit ? control_by_type[type - 1] : nullptr;
}

// The caller must have checked that info is not null and that its struct_size covers the whole
// record, since the assignment writes sizeof(ov_gui_control_info) bytes. Strings are copied as
// pointers into the static tables.
bool copy_control(const control_row &row, ov_gui_control_info *info) {
    // Saved because the assignment overwrites it with the row's own size. A caller with a longer
    // record gets its own struct_size back, and the bytes beyond this record stay as they were.
    const uint32_t size = info->struct_size;
    *info = row.info;
    info->struct_size = size;
    // Both counts are set after the row is copied; set earlier, they would be overwritten by the
    // row's values.
    info->property_count = property_counts[row.info.type - 1];
    info->event_count = event_counts[row.info.type - 1];
    return true;
}

// The same copy for property and event records, which have no counts to fill in; the same
// preconditions on null and size hold.
template <typename Info>
bool copy_row(const Info &row, Info *info) {
    const uint32_t size = info->struct_size;
    *info = row;
    info->struct_size = size;
    return true;
}

// The `index`-th row, in table order, that applies to `type`.
template <typename Row, size_t N>
const Row *nth_row(const Row (&rows)[N], uint32_t type, uint64_t index) {
    // Checked first because bit(type) below needs a type in range. It also ends a caller's loop at
    // once for an unknown type, which has no row even at index 0.
    if (control_row_of(type) == nullptr) {
        return nullptr;
    }
    const uint64_t mask = bit(type);
    for (const Row &row : rows) {
        // The mask test comes first in the &&, so index goes down only on rows that apply. With
        // Timer and index 4, the rows x to height bring it from 4 to 0, rows 5 to 79 leave it
        // alone and row 80 is returned. An index past the last applicable row runs off the table
        // and gives null.
        if ((row.controls & mask) != 0 && index-- == 0) {
            return &row;
        }
    }
    return nullptr;
}

// Returns the first row that both applies to the type and has the name, so a search for "value" on
// a Slider passes over the DatePicker's row 52 and stops at row 68. Names are compared byte for
// byte, unlike control names: "Value" finds nothing.
template <typename Row, size_t N>
const Row *named_row(const Row (&rows)[N], uint32_t type, const char *name) {
    if (control_row_of(type) == nullptr || name == nullptr) {
        return nullptr;
    }
    const uint64_t mask = bit(type);
    for (const Row &row : rows) {
        if ((row.controls & mask) != 0 && std::strcmp(row.info.name, name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

// The positional and named lookups of properties and events: a record too short for the info
// record declared here is refused untouched.
template <typename Row, size_t N, typename Info>
bool copy_nth(const Row (&rows)[N], uint32_t type, uint64_t index, Info *info) {
    if (info == nullptr || info->struct_size < sizeof(Info)) {
        return false;
    }
    const Row *row = nth_row(rows, type, index);
    // Info is deduced from the caller's pointer and has to be the type of the row's info member,
    // or copy_row will not compile; a property record can therefore not be filled from the event
    // table. When no row is found the caller's record is left as it was.
    return row != nullptr && copy_row(row->info, info);
}

template <typename Row, size_t N, typename Info>
bool copy_named(const Row (&rows)[N], uint32_t type, const char *name, Info *info) {
    if (info == nullptr || info->struct_size < sizeof(Info)) {
        return false;
    }
    const Row *row = named_row(rows, type, name);
    return row != nullptr && copy_row(row->info, info);
}

}  // namespace

uint32_t ov_gui_schema_version(void) {
    return OV_GUI_SCHEMA_VERSION;
}

// The upper 16 bits have to be equal and the lower 16 bits may not exceed those of this schema.
// Were the schema's version 0x00020003, 0x00020001 would pass, while 0x00020004 (lower half too
// high) and 0x00010003 (upper half differs) would fail.
bool ov_gui_schema_is_compatible(uint32_t version) {
    return (version >> 16) == (OV_GUI_SCHEMA_VERSION >> 16) &&
           (version & 0xFFFFu) <= (OV_GUI_SCHEMA_VERSION & 0xFFFFu);
}

// The bound for the index of ov_gui_schema_control_at, not the highest type number: there are 39
// rows but types reach 40. A loop over types would have to cope with the gap at 31.
uint32_t ov_gui_schema_control_count(void) {
    return static_cast<uint32_t>(std::size(control_defs));
}

// The index is a position in control_defs, not a type number; callers read the type from the
// filled record, as the event searches in the form code do before they ask for that control's
// events.
bool ov_gui_schema_control_at(uint32_t index, ov_gui_control_info *info) {
    // The null test has to come first, as the next one reads through the pointer. The size test
    // has to precede the copy, which would write past the end of a shorter record.
    if (info == nullptr || info->struct_size < kControlInfoSize ||
        index >= std::size(control_defs)) {
        return false;
    }
    return copy_control(control_defs[index], info);
}

bool ov_gui_schema_control_by_type(uint32_t type, ov_gui_control_info *info) {
    const control_row *row = control_row_of(type);
    if (info == nullptr || info->struct_size < kControlInfoSize || row == nullptr) {
        return false;
    }
    return copy_control(*row, info);
}

// Compares with the name, not the display name, and ignores ASCII case: "textbox" finds TextBox
// while "Text Box" finds nothing. Control names must stay distinct even when case is ignored, or
// the later row could not be found.
bool ov_gui_schema_control_by_name(const char *name, ov_gui_control_info *info) {
    if (info == nullptr || name == nullptr || info->struct_size < kControlInfoSize) {
        return false;
    }
    for (const control_row &row : control_defs) {
        if (ov_ascii_iequal(row.info.name, name)) {
            return copy_control(row, info);
        }
    }
    return false;
}

// Gives 0 for an unknown type. For a known one it is the number of indexes that
// ov_gui_schema_property_at accepts, 0 to count - 1, since both use the same mask test; Timer
// gives 7, so index 7 is the first one refused.
uint64_t ov_gui_schema_property_count(uint32_t type) {
    return control_row_of(type) != nullptr ? property_counts[type - 1] : 0;
}

// Each call scans from the top of the table, so walking a control's properties costs one scan per
// property. A caller can stop at the first false instead of asking for the count.
bool ov_gui_schema_property_at(uint32_t type, uint64_t index, ov_gui_property_info *info) {
    return copy_nth(property_defs, type, index, info);
}

// The record receives the type and default that this control has for the name, so the answer for
// one control cannot be reused for another: "closable" defaults to true on a SubForm and to false
// on a TabView.
bool ov_gui_schema_property_by_name(uint32_t type, const char *name, ov_gui_property_info *info) {
    return copy_named(property_defs, type, name, info);
}

// Zero has two readings: an unknown type, or a known control without events, such as SQLite or
// Panel.
uint64_t ov_gui_schema_event_count(uint32_t type) {
    return control_row_of(type) != nullptr ? event_counts[type - 1] : 0;
}

// The form code walks a control's events with this, counting up until it returns false; the false
// result past the last row has to stay, or those loops would not end.
bool ov_gui_schema_event_at(uint32_t type, uint64_t index, ov_gui_event_info *info) {
    return copy_nth(event_defs, type, index, info);
}

// A known event name still fails when the control lacks it: "timerTick" is found for a Timer and
// not for a Button.
bool ov_gui_schema_event_by_name(uint32_t type, const char *name, ov_gui_event_info *info) {
    return copy_named(event_defs, type, name, info);
}

// Tests one level only, so a tree has to be checked pair by pair. MenuBar accepts Menu, Menu
// accepts MenuItem and MenuItem accepts MenuItem, but MenuBar refuses a MenuItem directly.
// ToolButton is accepted by ToolBar alone and TabPage by TabView alone.
bool ov_gui_schema_child_allowed(uint32_t parent_type, uint32_t child_type) {
    const control_row *parent = control_row_of(parent_type);
    // The child type is checked as well as the parent, because bit() must not be given 0 or a
    // number beyond the mask's width.
    return parent != nullptr && control_row_of(child_type) != nullptr &&
           (parent->children & bit(child_type)) != 0;
}

// Each bit in flags has to be set, not just one of them: Button carries 0x06 and passes for 0x04
// or 0x06, while Label carries 0x04 and fails for 0x06. With flags 0 a known type gives true and
// an unknown one false.
bool ov_gui_schema_control_has_flag(uint32_t type, uint32_t flags) {
    const control_row *row = control_row_of(type);
    return row != nullptr && (row->info.flags & flags) == flags;
}
