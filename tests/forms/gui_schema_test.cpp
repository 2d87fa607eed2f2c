// The GUI schema against the catalogue as documented: every control row with its counts,
// positional and named lookups, record-size refusals, child rules and version compatibility.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "forms/gui_schema.h"

namespace {

// One expected catalogue row. The last two fields are the numbers of properties and events, which
// also serve as the loop limits when the tests walk them.
struct control_row {
    uint32_t type;
    const char *name;
    const char *display_name;
    const char *category;
    uint32_t flags;
    uint32_t width;
    uint32_t height;
    uint64_t properties;
    uint64_t events;
};

// The order is part of the expectation, as row i is compared with schema position i. Position and
// type are not interchangeable: type 1 is at position 0, and since type 31 does not exist, type 32
// is at position 30 and type 40 at position 38. The rows with flag bit 0x08 are the ones whose
// default size is 0 by 0.
const control_row kControls[] = {
    {1, "Window", "Window", "Containers", 0x11, 800, 600, 39, 3},
    {2, "Panel", "Panel", "Containers", 0x01, 240, 180, 23, 0},
    {3, "Label", "Label", "Basic", 0x04, 120, 22, 23, 5},
    {4, "Button", "Button", "Basic", 0x06, 90, 30, 23, 9},
    {5, "TextBox", "Text Box", "Input", 0x06, 180, 28, 25, 9},
    {6, "TextArea", "Text Area", "Input", 0x06, 260, 110, 25, 9},
    {7, "CheckBox", "Check Box", "Input", 0x06, 120, 24, 23, 9},
    {8, "RadioButton", "Radio Button", "Input", 0x06, 120, 24, 23, 9},
    {9, "ComboBox", "Combo Box", "Data", 0x06, 160, 28, 24, 8},
    {10, "ListBox", "List Box", "Data", 0x06, 180, 120, 23, 9},
    {11, "MenuBar", "Menu Bar", "Menus", 0x21, 640, 24, 20, 0},
    {12, "Menu", "Menu", "Menus", 0x21, 140, 24, 22, 0},
    {13, "MenuItem", "Menu Item", "Menus", 0x25, 160, 24, 25, 5},
    {14, "StatusBar", "Status Bar", "Containers", 0x00, 640, 24, 21, 0},
    {15, "ProgressBar", "Progress Bar", "Data", 0x00, 180, 20, 24, 0},
    {16, "Image", "Image", "Display", 0x04, 160, 120, 23, 5},
    {17, "Timer", "Timer", "Nonvisual", 0x08, 0, 0, 7, 1},
    {18, "TabView", "Tab View", "IDE Containers", 0x47, 420, 300, 23, 9},
    {19, "TabPage", "Tab Page", "IDE Containers", 0x41, 400, 268, 26, 0},
    {20, "TreeView", "Tree View", "IDE Data", 0x46, 220, 300, 25, 13},
    {21, "ListView", "List View", "IDE Data", 0x46, 260, 220, 25, 11},
    {22, "TableView", "Table View", "IDE Data", 0x46, 420, 240, 27, 12},
    {23, "Splitter", "Splitter", "IDE Containers", 0x47, 500, 300, 23, 9},
    {24, "ScrollView", "Scroll View", "IDE Containers", 0x47, 320, 240, 24, 8},
    {25, "ToolBar", "Tool Bar", "IDE Commands", 0x41, 640, 32, 26, 0},
    {26, "ToolButton", "Tool Button", "IDE Commands", 0x46, 32, 28, 27, 10},
    {27, "DockPanel", "Dock Panel", "IDE Containers", 0x41, 500, 320, 23, 0},
    {28, "PropertyGrid", "Property Grid", "IDE Data", 0x46, 280, 360, 26, 10},
    {29, "PopupMenu", "Popup Menu", "IDE Commands", 0x69, 0, 0, 20, 0},
    {30, "ModalDialog", "Modal Dialog", "IDE Containers", 0x41, 480, 320, 37, 3},
    {32, "SubFormHost", "Legacy Subform Host", "Compatibility", 0x41, 520, 360, 21, 0},
    {33, "SubForm", "Subform", "Containers", 0x45, 520, 360, 25, 3},
    {34, "SQLite", "SQLite", "Database", 0x48, 0, 0, 13, 0},
    {35, "OstraDB", "OstraDB", "Database", 0x48, 0, 0, 20, 0},
    {36, "Graph", "Graph", "Data Visualization", 0x46, 480, 280, 33, 7},
    {37, "WebSocketClient", "WebSocket Client", "Networking", 0x48, 0, 0, 20, 0},
    {38, "PostgreSQL", "PostgreSQL", "Database", 0x48, 0, 0, 19, 0},
    {39, "DatePicker", "Date Picker", "Input", 0x06, 180, 30, 24, 9},
    {40, "Slider", "Slider", "Input", 0x06, 220, 32, 27, 8},
};

// The 0xAB fill makes a field that a lookup forgets to write stand out, even where the right value
// is 0, as for the Timer's size. It also gives the padding bytes of two records the same content,
// which the memcmp of whole records relies on. The size must be set after the fill, because
// lookups refuse a record that claims to be too small.
ov_gui_control_info control_record() {
    ov_gui_control_info info;
    memset(&info, 0xAB, sizeof info);
    info.struct_size = sizeof info;
    return info;
}

// Changes ASCII letters only, using the distance of 32 between the cases: 'a' is 97 and becomes
// 65, 'A'. Digits and other characters stay as they are.
std::string upper(const char *text) {
    std::string out(text);
    for (char &c : out) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return out;
}

TEST(GuiSchema, EveryControlRowByPositionTypeAndName) {
    // Both counts are ASSERTs because the loop below indexes kControls up to 38; with a shorter
    // table it would read past the end.
    ASSERT_EQ(ov_gui_schema_control_count(), 39u);
    ASSERT_EQ(std::size(kControls), 39u);
    for (uint32_t i = 0; i < 39; ++i) {
        const control_row &row = kControls[i];
        SCOPED_TRACE(row.name);
        ov_gui_control_info at = control_record();
        ASSERT_TRUE(ov_gui_schema_control_at(i, &at));
        EXPECT_EQ(at.struct_size, sizeof at);
        EXPECT_EQ(at.type, row.type);
        EXPECT_STREQ(at.name, row.name);
        EXPECT_STREQ(at.display_name, row.display_name);
        EXPECT_STREQ(at.category, row.category);
        EXPECT_EQ(at.flags, row.flags);
        EXPECT_EQ(at.default_width, row.width);
        EXPECT_EQ(at.default_height, row.height);
        EXPECT_EQ(at.property_count, row.properties);
        EXPECT_EQ(at.event_count, row.events);
        EXPECT_EQ(ov_gui_schema_property_count(row.type), row.properties);
        EXPECT_EQ(ov_gui_schema_event_count(row.type), row.events);
        // Asks for the row's whole mask at once, for example 0x11 for Window. An empty mask counts
        // as present for any known type, which also covers StatusBar and ProgressBar, whose flags
        // are 0.
        EXPECT_TRUE(ov_gui_schema_control_has_flag(row.type, row.flags));
        EXPECT_TRUE(ov_gui_schema_control_has_flag(row.type, 0));

        ov_gui_control_info by_type = control_record();
        ASSERT_TRUE(ov_gui_schema_control_by_type(row.type, &by_type));
        // Comparing the bytes includes the string pointers, so both lookups have to hand out the
        // same stored strings and not just equal text.
        EXPECT_EQ(memcmp(&by_type, &at, sizeof at), 0);
        ov_gui_control_info by_name = control_record();
        // Control names are found ignoring case, so "BUTTON" finds Button, and the record returns
        // the catalogue's spelling rather than the caller's.
        ASSERT_TRUE(ov_gui_schema_control_by_name(upper(row.name).c_str(), &by_name));
        EXPECT_EQ(by_name.type, row.type);
        EXPECT_STREQ(by_name.name, row.name);

        // Every positional row is reachable by its name and names are unique per type, except
        // where the catalogue gives a type one name twice (never): so the walk must agree.
        ov_gui_property_info property{};
        property.struct_size = sizeof property;
        for (uint64_t k = 0; k < row.properties; ++k) {
            ASSERT_TRUE(ov_gui_schema_property_at(row.type, k, &property));
            ov_gui_property_info named{};
            named.struct_size = sizeof named;
            ASSERT_TRUE(ov_gui_schema_property_by_name(row.type, property.name, &named));
            // These compare pointers, not text: the lookup by name must arrive at the very row
            // that the position gave. A second property of the same name within one type would
            // show up here if its strings were stored separately.
            EXPECT_EQ(named.name, property.name);
            EXPECT_EQ(named.display_name, property.display_name);
            // A string default is present exactly for string properties; the other types keep a
            // null pointer there.
            EXPECT_EQ(property.type == OV_FORM_PROPERTY_STRING, property.default_string != nullptr);
            EXPECT_EQ((property.flags & OV_GUI_PROPERTY_ENUMERATED) != 0,
                      property.allowed_values != nullptr);
            if (property.allowed_values != nullptr) {
                // The bars around both strings force a match on a whole entry: a default of "red"
                // would be found inside "darkred|blue", but "|red|" is not in "|darkred|blue|". An
                // enumerated property therefore needs a string default, as a null pointer must not
                // be added to a std::string.
                const std::string allowed = std::string("|") + property.allowed_values + "|";
                EXPECT_NE(allowed.find(std::string("|") + property.default_string + "|"),
                          std::string::npos)
                    << property.name;
            }
        }
        // The count is the first index past the end. For a type without events, such as Panel, the
        // matching event check below already refuses index 0.
        EXPECT_FALSE(ov_gui_schema_property_at(row.type, row.properties, &property));
        ov_gui_event_info event{};
        event.struct_size = sizeof event;
        for (uint64_t k = 0; k < row.events; ++k) {
            ASSERT_TRUE(ov_gui_schema_event_at(row.type, k, &event));
            ov_gui_event_info named{};
            named.struct_size = sizeof named;
            ASSERT_TRUE(ov_gui_schema_event_by_name(row.type, event.name, &named));
            // Event records are compared by type number, so two events of one control cannot share
            // a name while standing for different types.
            EXPECT_EQ(named.event_type, event.event_type);
        }
        EXPECT_FALSE(ov_gui_schema_event_at(row.type, row.events, &event));
    }
    EXPECT_FALSE(ov_gui_schema_control_at(39, nullptr));
}

TEST(GuiSchema, InvalidTypesAndShortRecordsAreRefusedUntouched) {
    // The values sit at the edges of the valid range: below the first type, in the gap between 30
    // and 32, just above 40, and the largest 32-bit number.
    for (uint32_t type : {0u, 31u, 41u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        ov_gui_control_info info = control_record();
        EXPECT_FALSE(ov_gui_schema_control_by_type(type, &info));
        EXPECT_EQ(ov_gui_schema_property_count(type), 0u);
        EXPECT_EQ(ov_gui_schema_event_count(type), 0u);
        // An empty mask is true for every known type, so a false answer here can only mean that
        // the type is unknown.
        EXPECT_FALSE(ov_gui_schema_control_has_flag(type, 0));
        EXPECT_FALSE(ov_gui_schema_child_allowed(OV_GUI_CONTROL_WINDOW, type));
        EXPECT_FALSE(ov_gui_schema_child_allowed(type, OV_GUI_CONTROL_BUTTON));
        ov_gui_property_info property{};
        // The size is valid, so the refusal below is not caused by the record.
        property.struct_size = sizeof property;
        EXPECT_FALSE(ov_gui_schema_property_by_name(type, "x", &property));
    }
    ov_gui_control_info short_record = control_record();
    // One byte too few is enough for a refusal. The three lookups ask for entries that exist,
    // which leaves the size as the reason, and the snapshot proves that a refused record keeps its
    // fill and its struct_size.
    short_record.struct_size = sizeof short_record - 1;
    const ov_gui_control_info before = short_record;
    EXPECT_FALSE(ov_gui_schema_control_at(0, &short_record));
    EXPECT_FALSE(ov_gui_schema_control_by_type(1, &short_record));
    EXPECT_FALSE(ov_gui_schema_control_by_name("Window", &short_record));
    EXPECT_EQ(memcmp(&short_record, &before, sizeof before), 0);

    ov_gui_control_info larger = control_record();
    // A caller may know a longer record than the schema does. The lookup must accept that and
    // leave the caller's size alone. The eight extra bytes are not really there, so it may write
    // only the fields it knows.
    larger.struct_size = sizeof larger + 8;
    ASSERT_TRUE(ov_gui_schema_control_by_name("button", &larger));
    EXPECT_EQ(larger.struct_size, sizeof larger + 8);
    EXPECT_EQ(larger.type, 4u);
    EXPECT_STREQ(larger.name, "Button");

    ov_gui_property_info property{};
    property.struct_size = sizeof property - 1;
    EXPECT_FALSE(ov_gui_schema_property_at(1, 0, &property));
    ov_gui_event_info event{};
    event.struct_size = sizeof event - 1;
    EXPECT_FALSE(ov_gui_schema_event_at(1, 0, &event));
    ov_gui_control_info unknown = control_record();
    EXPECT_FALSE(ov_gui_schema_control_by_name(nullptr, &unknown));
    // A known name with a letter added must not match, so comparing only the beginning of the name
    // would not do.
    EXPECT_FALSE(ov_gui_schema_control_by_name("Buttons", &unknown));
}

TEST(GuiSchema, PropertiesAndEventsComeInTableOrderAndMatchExactly) {
    // One record is reused for the whole test, as each successful lookup overwrites the previous
    // result. Its size has to be set only once.
    ov_gui_property_info p{};
    p.struct_size = sizeof p;
    // TextBox has the data text (row 48), not the Label's appearance text (row 43).
    EXPECT_FALSE(ov_gui_schema_property_by_name(OV_GUI_CONTROL_TEXT_BOX, "Text", &p));
    ASSERT_TRUE(ov_gui_schema_property_by_name(OV_GUI_CONTROL_TEXT_BOX, "text", &p));
    EXPECT_STREQ(p.category, "Data");
    EXPECT_EQ(p.flags, 0x43u);
    ASSERT_TRUE(ov_gui_schema_property_by_name(OV_GUI_CONTROL_LABEL, "text", &p));
    EXPECT_STREQ(p.category, "Appearance");

    // A default is held in the field for its type, and the cases expect 0 or null in the other
    // fields, so a value stored in the wrong field fails as well.
    struct typed_default {
        uint32_t control;
        const char *name;
        uint32_t type;
        const char *text;
        int64_t integer;
        double number;
        uint8_t boolean;
    };
    // The same property name can have another type on another control: "maximum" is 100 as a
    // number on ProgressBar and 100 as an integer on Slider. The OstraDB password default is
    // compared as the literal ${ENV:...} text, so the schema must return the reference without
    // resolving it.
    const typed_default defaults[] = {
        {OV_GUI_CONTROL_WINDOW, "title", OV_FORM_PROPERTY_STRING, "Zarno Application", 0, 0, 0},
        {OV_GUI_CONTROL_COMBO_BOX, "selectedIndex", OV_FORM_PROPERTY_INTEGER, nullptr, -1, 0, 0},
        {OV_GUI_CONTROL_WINDOW, "viewportWidth", OV_FORM_PROPERTY_NUMBER, nullptr, 0, 90, 0},
        {OV_GUI_CONTROL_SUBFORM, "closable", OV_FORM_PROPERTY_BOOLEAN, nullptr, 0, 0, 1},
        {OV_GUI_CONTROL_OSTRADB, "password", OV_FORM_PROPERTY_STRING,
         "${ENV:ZARNO_OSTRADB_PASSWORD}", 0, 0, 0},
        {OV_GUI_CONTROL_SLIDER, "orientation", OV_FORM_PROPERTY_STRING, "horizontal", 0, 0, 0},
        {OV_GUI_CONTROL_PROGRESS_BAR, "maximum", OV_FORM_PROPERTY_NUMBER, nullptr, 0, 100, 0},
        {OV_GUI_CONTROL_SLIDER, "maximum", OV_FORM_PROPERTY_INTEGER, nullptr, 100, 0, 0},
    };
    for (const typed_default &d : defaults) {
        SCOPED_TRACE(d.name);
        ASSERT_TRUE(ov_gui_schema_property_by_name(d.control, d.name, &p));
        EXPECT_EQ(p.type, d.type);
        // A missing string default has to be a null pointer; an empty string would fail.
        if (d.text != nullptr) {
            EXPECT_STREQ(p.default_string, d.text);
        } else {
            EXPECT_EQ(p.default_string, nullptr);
        }
        EXPECT_EQ(p.default_integer, d.integer);
        EXPECT_EQ(p.default_number, d.number);
        EXPECT_EQ(p.default_boolean, d.boolean);
    }

    // A type's properties start with the layout rows shared by all and, for a window, run to the
    // window rows; the exact order is what per-control state is built in.
    std::vector<std::string> window;
    // The walk needs no count, since the first index past the end is refused and ends the loop.
    for (uint64_t k = 0; ov_gui_schema_property_at(OV_GUI_CONTROL_WINDOW, k, &p); ++k) {
        window.push_back(p.name);
    }
    // Must stop the test when it fails, because index 38 is read below.
    ASSERT_EQ(window.size(), 39u);
    EXPECT_EQ(window[0], "x");
    EXPECT_EQ(window[20], "title");
    EXPECT_EQ(window[34], "theme");
    EXPECT_EQ(window[38], "padding");
    std::vector<std::string> timer;
    for (uint64_t k = 0; ov_gui_schema_property_at(OV_GUI_CONTROL_TIMER, k, &p); ++k) {
        timer.push_back(p.name);
    }
    // Timer is short enough to compare in full: the four layout names first, then its own three.
    // It has width and height as properties although its default size is 0.
    EXPECT_EQ(timer, (std::vector<std::string>{"x", "y", "width", "height", "interval", "running",
                                               "repeat"}));

    ov_gui_event_info e{};
    e.struct_size = sizeof e;
    ASSERT_TRUE(ov_gui_schema_event_at(OV_GUI_CONTROL_SLIDER, 0, &e));
    EXPECT_STREQ(e.name, "valueChanged");
    // Checks the number and flags of an event reached by position; the splitter's mouseMove
    // further down does the same for one reached by name.
    EXPECT_EQ(e.event_type, 34u);
    EXPECT_EQ(e.flags, 0x9u);
    ASSERT_TRUE(ov_gui_schema_event_at(OV_GUI_CONTROL_DATE_PICKER, 0, &e));
    EXPECT_STREQ(e.name, "dateChanged");
    // Window has three events, so index 2 is its last and index 3 is refused.
    ASSERT_TRUE(ov_gui_schema_event_at(OV_GUI_CONTROL_WINDOW, 2, &e));
    EXPECT_STREQ(e.name, "closed");
    EXPECT_FALSE(ov_gui_schema_event_at(OV_GUI_CONTROL_WINDOW, 3, &e));
    // Event names, like property names and unlike control names, must match in case. The next
    // check uses a correctly spelled name on Panel, which has no events.
    EXPECT_FALSE(ov_gui_schema_event_by_name(OV_GUI_CONTROL_BUTTON, "Clicked", &e));
    EXPECT_FALSE(ov_gui_schema_event_by_name(OV_GUI_CONTROL_PANEL, "clicked", &e));
    ASSERT_TRUE(ov_gui_schema_event_by_name(OV_GUI_CONTROL_SPLITTER, "mouseMove", &e));
    EXPECT_EQ(e.event_type, 31u);
    EXPECT_EQ(e.flags, 0xbu);
}

TEST(GuiSchema, ChildRules) {
    struct child_case {
        uint32_t parent;
        uint32_t child;
        bool allowed;
    };
    // Several pairs show that the answer depends on the parent and not only on the child: a
    // subform may stand in a window but not in another subform, and a popup menu in a subform but
    // not in a panel. Tab views, menu bars and tool bars refuse children that are not of their own
    // kind. Button and Graph accept no label, and their rows lack the flag bit 0x01 that each
    // accepting parent here has.
    const child_case cases[] = {
        {OV_GUI_CONTROL_WINDOW, OV_GUI_CONTROL_SUBFORM, true},
        {OV_GUI_CONTROL_WINDOW, OV_GUI_CONTROL_SQLITE, true},
        {OV_GUI_CONTROL_WINDOW, OV_GUI_CONTROL_MENU_BAR, true},
        {OV_GUI_CONTROL_WINDOW, OV_GUI_CONTROL_WINDOW, false},
        {OV_GUI_CONTROL_WINDOW, OV_GUI_CONTROL_MODAL_DIALOG, false},
        {OV_GUI_CONTROL_WINDOW, OV_GUI_CONTROL_TOOL_BUTTON, false},
        {OV_GUI_CONTROL_SUBFORM, OV_GUI_CONTROL_SUBFORM, false},
        {OV_GUI_CONTROL_SUBFORM, OV_GUI_CONTROL_POPUP_MENU, true},
        {OV_GUI_CONTROL_TAB_VIEW, OV_GUI_CONTROL_TAB_PAGE, true},
        {OV_GUI_CONTROL_TAB_VIEW, OV_GUI_CONTROL_BUTTON, false},
        {OV_GUI_CONTROL_PANEL, OV_GUI_CONTROL_TAB_PAGE, false},
        {OV_GUI_CONTROL_PANEL, OV_GUI_CONTROL_MENU, false},
        {OV_GUI_CONTROL_PANEL, OV_GUI_CONTROL_POPUP_MENU, false},
        {OV_GUI_CONTROL_PANEL, OV_GUI_CONTROL_WEBSOCKET_CLIENT, false},
        {OV_GUI_CONTROL_PANEL, OV_GUI_CONTROL_SUBFORM_HOST, true},
        {OV_GUI_CONTROL_MODAL_DIALOG, OV_GUI_CONTROL_SLIDER, true},
        {OV_GUI_CONTROL_MENU_BAR, OV_GUI_CONTROL_MENU, true},
        {OV_GUI_CONTROL_MENU_BAR, OV_GUI_CONTROL_MENU_ITEM, false},
        {OV_GUI_CONTROL_MENU, OV_GUI_CONTROL_MENU_ITEM, true},
        {OV_GUI_CONTROL_POPUP_MENU, OV_GUI_CONTROL_MENU_ITEM, true},
        {OV_GUI_CONTROL_TOOL_BAR, OV_GUI_CONTROL_TOOL_BUTTON, true},
        {OV_GUI_CONTROL_TOOL_BAR, OV_GUI_CONTROL_BUTTON, false},
        {OV_GUI_CONTROL_BUTTON, OV_GUI_CONTROL_LABEL, false},
        {OV_GUI_CONTROL_GRAPH, OV_GUI_CONTROL_LABEL, false},
    };
    for (const child_case &c : cases) {
        EXPECT_EQ(ov_gui_schema_child_allowed(c.parent, c.child), c.allowed)
            << c.parent << " holding " << c.child;
    }
    // Exactly the six kinds listed as not held by a window are refused to it.
    int refused = 0;
    // Walks only the types in the catalogue, so the unknown type 31, which is refused as well,
    // does not add to the count. A new control that a window may not hold changes this number.
    for (const control_row &row : kControls) {
        refused += ov_gui_schema_child_allowed(OV_GUI_CONTROL_WINDOW, row.type) ? 0 : 1;
    }
    EXPECT_EQ(refused, 6);
}

TEST(GuiSchema, VersionCompatibility) {
    // The answers below fit a version split into two halves, here 1 and 10: the upper half must be
    // equal and the lower one at most 10. So 1 with 0 and 1 with 10 pass, and 1 with 11 is refused
    // as too new.
    EXPECT_EQ(ov_gui_schema_version(), 0x0001000Au);
    EXPECT_TRUE(ov_gui_schema_is_compatible(0x00010000u));
    EXPECT_TRUE(ov_gui_schema_is_compatible(0x0001000Au));
    EXPECT_FALSE(ov_gui_schema_is_compatible(0x0001000Bu));
    EXPECT_FALSE(ov_gui_schema_is_compatible(0x00020000u));
    // The lower half, 9, would be low enough, but the upper half is 0 instead of 1, so an older
    // main number is refused just like the newer one above.
    EXPECT_FALSE(ov_gui_schema_is_compatible(0x00000009u));
}

}  // namespace
