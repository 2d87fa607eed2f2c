// The form description loader: the model it builds from a description, every refusal with its
// status, code, message and position, and the limits it enforces.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "forms/form.h"
#include "forms/form_load.h"
#include "forms/support/form_source.h"
#include "forms/support/resource_builder.h"

namespace {

using form_test::form_error;
using form_test::json_text;

// A form whose root Window "main" carries `root` (members after the type, with a leading comma
// when not empty).
std::string form_text(const std::string &root) {
    // The whole text, `root` included, goes through json_text, so callers may pass single-quoted
    // members or ones already converted. The quote before "main" is at column 76, which the
    // position checks on root properties depend on: a longer prefix moves them.
    return json_text(
        "{'formatVersion': 1, 'name': 'MainForm', 'slotsModule': 'app.slots', "
        "'id': 'main', 'type': 'Window'" +
        root + "}");
}

// The same with `children` as the root's children.
std::string with_children(const std::string &children) {
    // The children are inserted as they are, so a list of several needs its own commas.
    return form_text(", 'children': [" + children + "]");
}

// Loads in the constructor and frees the form with the scope. NULL limits go straight to the
// loader, which then uses its defaults.
struct loaded {
    ov_form *form = nullptr;
    form_error error;
    explicit loaded(const std::string &text, const OVFormLimits *limits = nullptr) {
        form = ov_form_load_memory("test.zform", reinterpret_cast<const uint8_t *>(text.data()),
                                   text.size(), limits, error.get());
    }
    ~loaded() { ov_form_free(form); }
};

// Fails the test for an index out of range and then returns a zeroed record, whose name and string
// are NULL.
ov_form_property_info property(const ov_form *form, uint64_t control, uint64_t index) {
    ov_form_property_info info{};
    EXPECT_TRUE(ov_form_property_at(form, control, index, &info));
    return info;
}

ov_form_event_info event(const ov_form *form, uint64_t control, uint64_t index) {
    ov_form_event_info info{};
    EXPECT_TRUE(ov_form_event_at(form, control, index, &info));
    return info;
}

// The expected order, counts, lines and columns all describe editor.zform, so an edit to that file
// has to be matched here.
TEST(FormLoad, BuildsTheModelInDocumentOrder) {
    form_error error;
    const std::string path = std::string(ZARNO_TEST_DATA) + "/forms/editor.zform";
    ov_form *form = ov_form_load_file(path.c_str(), nullptr, error.get());
    ASSERT_NE(form, nullptr) << error.message();
    EXPECT_EQ(std::string(ov_form_origin(form)), path);
    EXPECT_EQ(std::string(ov_form_name(form)), "EditorForm");
    EXPECT_EQ(std::string(ov_form_slots_module(form)), "app.editor");
    // Loading only records slot names; no module is looked up at this stage.
    EXPECT_FALSE(ov_form_slots_are_bound(form));

    // Depth first: every parent before its children, siblings in array order.
    const struct {
        const char *id;
        const char *type;
        int32_t parent;
        uint32_t children;
    } expected[] = {
        {"mainWindow", "Window", -1, 3}, {"menuBar", "MenuBar", 0, 1},   {"fileMenu", "Menu", 1, 0},
        {"body", "Panel", 0, 3},         {"nameInput", "TextBox", 3, 0}, {"volume", "Slider", 3, 0},
        {"okButton", "Button", 3, 0},    {"due", "DatePicker", 0, 0},
    };
    // Ends the test on a wrong count, before the loop asks for controls that may not exist.
    ASSERT_EQ(ov_form_control_count(form), std::size(expected));
    for (uint32_t i = 0; i < std::size(expected); ++i) {
        ov_form_control_info info{};
        ASSERT_TRUE(ov_form_control_at(form, i, &info));
        EXPECT_EQ(info.index, i);
        EXPECT_STREQ(info.id, expected[i].id);
        EXPECT_STREQ(info.type_name, expected[i].type);
        EXPECT_EQ(info.parent, expected[i].parent) << info.id;
        EXPECT_EQ(info.child_count, expected[i].children) << info.id;
    }
    ov_form_control_info root{};
    ASSERT_TRUE(ov_form_control_at(form, 0, &root));
    EXPECT_EQ(root.line, 5u);  // the id value's opening quote
    EXPECT_EQ(root.column, 9u);

    // Properties sorted by name; an integer written for a NUMBER becomes a double; strings are
    // decoded.
    ov_form_control_info body{};
    // The ID is found although its case differs from the "body" in the document.
    ASSERT_TRUE(ov_form_find_control(form, "BODY", &body));
    ASSERT_EQ(body.property_count, 4u);
    EXPECT_STREQ(property(form, body.index, 0).name, "cursor");
    const ov_form_property_info font = property(form, body.index, 1);
    EXPECT_STREQ(font.name, "fontSize");
    EXPECT_EQ(font.type, OV_FORM_PROPERTY_NUMBER);
    // The document writes an integer, and the property's declared type decides that it is stored
    // as a double.
    EXPECT_EQ(font.number_value, 12.0);
    EXPECT_EQ(font.line, 18u);
    EXPECT_EQ(font.column, 45u);
    EXPECT_EQ(property(form, body.index, 2).integer_value, 640);
    EXPECT_EQ(property(form, body.index, 3).integer_value, -1);
    // Control 4 is nameInput. The text is expected as UTF-8, with two bytes for the accented
    // letter and four for the emoji.
    EXPECT_STREQ(property(form, 4, 1).string_value, "caf\xc3\xa9 \xf0\x9f\x98\x80");

    // Events sorted by name; a plain slot name is required and lives in the slots module.
    ASSERT_EQ(ov_form_control_at(form, 4, &body) ? body.event_count : 0, 3u);
    const ov_form_event_info enter = event(form, 4, 0);
    EXPECT_STREQ(enter.name, "enterPressed");
    // This binding names its own module, which takes precedence over the form's slots module
    // "app.editor".
    EXPECT_STREQ(enter.module, "app.shared");
    EXPECT_STREQ(enter.slot, "OnEnter");
    EXPECT_TRUE(enter.optional);
    const ov_form_event_info key = event(form, 4, 1);
    EXPECT_STREQ(key.module, "app.editor");
    EXPECT_TRUE(key.optional);
    const ov_form_event_info changed = event(form, 4, 2);
    EXPECT_STREQ(changed.name, "textChanged");
    EXPECT_EQ(changed.event_type, OV_GUI_EVENT_TEXT_CHANGED);
    EXPECT_FALSE(changed.optional);
    // Binding state is empty after loading: not bound, and the kind of routine is still 0.
    EXPECT_FALSE(changed.bound);
    EXPECT_EQ(changed.routine_kind, 0u);
    EXPECT_EQ(changed.line, 25u);
    EXPECT_EQ(changed.column, 13u);
    ov_form_free(form);
}

// Expected outcome of one faulty description. Column 0 switches off the comparison of both line
// and column.
struct refusal {
    std::string text;
    uint32_t status;
    const char *code;
    const char *message;
    uint32_t line;
    uint32_t column;  // 0: not checked
};

// Loads each text with the default limits and a fresh error record. The text is printed with a
// failed check, because the cases have no names.
void expect_refusals(const refusal *cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const refusal &c = cases[i];
        // A new object per case, so that one case's error cannot be taken for the next one's.
        loaded result(c.text);
        EXPECT_EQ(result.form, nullptr) << c.text;
        EXPECT_EQ(result.error.record.status, c.status) << c.text;
        EXPECT_EQ(result.error.code(), c.code) << c.text;
        EXPECT_EQ(result.error.message(), c.message) << c.text;
        if (c.column != 0) {
            EXPECT_EQ(result.error.record.line, c.line) << c.text;
            EXPECT_EQ(result.error.record.column, c.column) << c.text;
        }
    }
}

TEST(FormLoad, RefusesBadFormKeys) {
    // Has neither braces nor the root's id and type, so each case can add just the part it wants
    // to spoil.
    const std::string base = "'formatVersion': 1, 'name': 'F', 'slotsModule': 'm', ";
    const refusal cases[] = {
        {"[]", 5, "OVF7004", "form root must be a JSON object", 1, 1},
        {json_text("{'formatVersion': 1, 'Name': 'F'}"), 5, "OVF7004", "unknown form key 'Name'", 1,
         22},
        {json_text("{'name': 'F'}"), 5, "OVF7004", "formatVersion must be integer 1", 1, 1},
        {json_text("{'formatVersion': 1.0}"), 5, "OVF7004", "formatVersion must be integer 1", 1,
         22},
        {json_text("{'formatVersion': 2}"), 5, "OVF7004", "formatVersion must be integer 1", 0, 0},
        {json_text("{'formatVersion': 1, 'name': '9F'}"), 5, "OVF7004",
         "form requires a valid string 'name'", 1, 30},
        {json_text("{'formatVersion': 1, 'name': 'a\\u0000b'}"), 5, "OVF7004",
         "form requires a valid string 'name'", 0, 0},
        {json_text("{'formatVersion': 1, 'name': 'F', 'slotsModule': 'app..x'}"), 5, "OVF7004",
         "form requires a valid string 'slotsModule'", 0, 0},
        {json_text("{" + base + "'type': 'Window'}"), 5, "OVF7004",
         "control requires a valid string 'id'", 1, 1},
        {json_text("{" + base + "'id': 'main'}"), 5, "OVF7004", "control requires a string 'type'",
         1, 1},
        {json_text("{" + base + "'id': 'main', 'type': 'Widget'}"), 7, "OVF7006",
         "unknown control type 'Widget'", 1, 77},
        {json_text("{" + base + "'id': 'main', 'type': 'Panel'}"), 10, "OVF7009",
         "root control must be Window, not Panel", 0, 0},
        {json_text("{" + base + "'id': 'main', 'type': 'Window', 'formKind': 'window'}"), 5,
         "OVF7004", "unknown form key 'formKind'", 0, 0},
    };
    expect_refusals(cases, std::size(cases));
}

TEST(FormLoad, RefusesBadControls) {
    // A type holding a NUL is refused although the message seems to name a valid one: the message
    // ends at the NUL, the comparison does not.
    const refusal cases[] = {
        {with_children("1"), 5, "OVF7004", "control must be a JSON object", 0, 0},
        {with_children(json_text("{'id': 'x', 'type': 'Label', 'name': 'n'}")), 5, "OVF7004",
         "unknown form key 'name'", 0, 0},
        {with_children(json_text("{'id': 'a\\u0000', 'type': 'Label'}")), 5, "OVF7004",
         "control requires a valid string 'id'", 0, 0},
        {with_children(json_text("{'id': 'x', 'type': 'Label\\u0000'}")), 7, "OVF7006",
         "unknown control type 'Label'", 0, 0},
        {with_children(json_text("{'id': 'okButton', 'type': 'Button'},\n"
                                 "{'id': 'OKBUTTON', 'type': 'Button'}")),
         6, "OVF7005", "duplicate control id 'OKBUTTON' (IDs are case-insensitive)", 2, 8},
        {with_children(json_text("{'id': 'MAIN', 'type': 'Button'}")), 6, "OVF7005",
         "duplicate control id 'MAIN' (IDs are case-insensitive)", 0, 0},
        {with_children(json_text("{'id': 'p', 'type': 'Panel', 'children': [{'id': 'm', 'type': "
                                 "'Menu'}]}")),
         10, "OVF7009", "Panel cannot contain child control Menu", 0, 0},
        {with_children(json_text("{'id': 't', 'type': 'TabView', 'children': [{'id': 'b', 'type': "
                                 "'Button'}]}")),
         10, "OVF7009", "TabView cannot contain child control Button", 0, 0},
        {with_children(json_text("{'id': 'p', 'type': 'Panel', 'children': {}}")), 5, "OVF7004",
         "control children must be a JSON array", 0, 0},
    };
    expect_refusals(cases, std::size(cases));
}

TEST(FormLoad, RefusesBadProperties) {
    // Builds a form with one Label carrying the given properties; `control` below does the same
    // for a type of choice.
    auto label = [](const std::string &properties) {
        return with_children(
            json_text("{'id': 'x', 'type': 'Label', 'properties': " + properties + "}"));
    };
    auto control = [](const std::string &type, const std::string &properties) {
        return with_children(
            json_text("{'id': 'x', 'type': '" + type + "', 'properties': " + properties + "}"));
    };
    // Property names and fixed values are compared exactly: 'Text' and 'Hand' are refused for
    // their case and 'han' is not completed. 2023 is no leap year, so February 29 is invalid. With
    // minimum 0 and step 3 the slider can stand at 0, 3, 6 or 9, so 10 is refused even though it
    // equals the maximum. 2147483648 is one more than a signed 32-bit number holds. Rules that
    // join two properties, such as formKind and hostControl, are reported at the root's ID.
    const refusal cases[] = {
        {label("[]"), 5, "OVF7004", "control properties must be a JSON object", 0, 0},
        {json_text(label("{\n'Text': 'a'}")), 8, "OVF7007",
         "property 'Text' is not valid for Label", 2, 1},
        {label("{'text\\u0000': 'a'}"), 8, "OVF7007", "property 'text' is not valid for Label", 0,
         0},
        {label("{'text': 1}"), 8, "OVF7007", "property 'text' of x requires STRING", 0, 0},
        {label("{'width': 1.5}"), 8, "OVF7007", "property 'width' of x requires INTEGER", 0, 0},
        {label("{'fontSize': '12'}"), 8, "OVF7007", "property 'fontSize' of x requires NUMBER", 0,
         0},
        {label("{'visible': 1}"), 8, "OVF7007", "property 'visible' of x requires BOOLEAN", 0, 0},
        {label("{'text': 'a\\u0000b'}"), 8, "OVF7007",
         "property 'text' of x contains a NUL character", 0, 0},
        {label("{'cursor': 'Hand'}"), 8, "OVF7007",
         "value 'Hand' is not valid for property 'cursor'", 0, 0},
        {label("{'cursor': 'han'}"), 8, "OVF7007", "value 'han' is not valid for property 'cursor'",
         0, 0},
        {label("{'width': -1}"), 8, "OVF7007", "property 'width' cannot be negative", 0, 0},
        {form_text(json_text(", 'properties': {'viewportWidth': 19.5}")), 8, "OVF7007",
         "property 'viewportWidth' must be between 20 and 100 percent", 0, 0},
        {form_text(json_text(", 'properties': {'viewportHeight': 101}")), 8, "OVF7007",
         "property 'viewportHeight' must be between 20 and 100 percent", 0, 0},
        {form_text(json_text(", 'properties': {'hostControl': 'a-b', 'formKind': 'subform'}")), 8,
         "OVF7007", "property 'hostControl' requires a valid control identifier", 0, 0},
        {form_text(json_text(", 'properties': {'formKind': 'subform'}")), 8, "OVF7007",
         "subform 'MainForm' requires a non-empty hostControl property", 1, 76},
        {form_text(json_text(", 'properties': {'hostControl': 'panel'}")), 8, "OVF7007",
         "ordinary window form 'MainForm' cannot declare hostControl 'panel'", 1, 76},
        {control("DatePicker", "{'value': '2023-02-29'}"), 8, "OVF7007",
         "DatePicker 'x' contains an invalid date field", 0, 0},
        {control("DatePicker", "{'value': '2024-05-01', 'minDate': '2024-05-02'}"), 8, "OVF7007",
         "DatePicker 'x' requires empty or YYYY-MM-DD dates (0001..9999), minDate <= value <= "
         "maxDate",
         0, 0},
        {control("DatePicker", "{'minDate': '2024-05-02', 'maxDate': '2024-05-01'}"), 8, "OVF7007",
         "DatePicker 'x' requires empty or YYYY-MM-DD dates (0001..9999), minDate <= value <= "
         "maxDate",
         0, 0},
        {control("Slider", "{'minimum': 0, 'maximum': 10, 'stepSize': 3, 'value': 10}"), 8,
         "OVF7007",
         "Slider 'x' requires signed 32-bit minimum <= value <= maximum, a positive step, and "
         "value = minimum + N * step",
         0, 0},
        {control("Slider", "{'maximum': 2147483648}"), 8, "OVF7007",
         "Slider 'x' requires signed 32-bit minimum <= value <= maximum, a positive step, and "
         "value = minimum + N * step",
         0, 0},
    };
    expect_refusals(cases, std::size(cases));
}

// An event can be known and still be refused: 'textChanged' belongs to TextBox, not to Button. A
// stray key inside a binding object gives the general key error with status 5, while faults in the
// binding itself give status 9.
TEST(FormLoad, RefusesBadEvents) {
    auto button = [](const std::string &events) {
        return with_children(json_text("{'id': 'b', 'type': 'Button', 'events': " + events + "}"));
    };
    const refusal cases[] = {
        {button("[]"), 5, "OVF7004", "control events must be a JSON object", 0, 0},
        {button("{'click': 'OnClick'}"), 9, "OVF7008", "event 'click' is not valid for Button", 0,
         0},
        {button("{'textChanged': 'OnClick'}"), 9, "OVF7008",
         "event 'textChanged' is not valid for Button", 0, 0},
        {button("{'clicked': 5}"), 9, "OVF7008",
         "event binding 'clicked' must be a slot name string or object", 0, 0},
        {button("{'clicked': {'slot': 'A', 'when': 1}}"), 5, "OVF7004", "unknown form key 'when'",
         0, 0},
        {button("{'clicked': {'module': 'm'}}"), 9, "OVF7008",
         "extended event binding 'clicked' requires a string 'slot'", 0, 0},
        {button("{'clicked': {'slot': 'A', 'module': 1}}"), 9, "OVF7008",
         "event binding module must be a string", 0, 0},
        {button("{'clicked': {'slot': 'A', 'optional': 'yes'}}"), 9, "OVF7008",
         "event binding optional flag must be boolean", 0, 0},
        {button("{'clicked': {'slot': 'A', 'module': 'a.'}}"), 9, "OVF7008",
         "event binding module 'a.' is not a valid Zarno module name", 0, 0},
        {button("{'clicked': 'On Click'}"), 9, "OVF7008",
         "event slot 'On Click' is not a valid Zarno identifier", 0, 0},
        {button("{'clicked': 'On\\u0000'}"), 9, "OVF7008",
         "event slot 'On' is not a valid Zarno identifier", 0, 0},
    };
    expect_refusals(cases, std::size(cases));
}

// Values right at the edge of the rules tested above: the viewport accepts both 20 and 100, x and
// y may be negative although width may not, and a control type may be written in lower case. An
// empty date and a slider without properties are valid. The full-range slider spans 4294967295,
// which signed 32-bit arithmetic could not hold when the step is checked.
TEST(FormLoad, AcceptsWhatTheRulesAllow) {
    const std::string texts[] = {
        with_children(json_text("{'id': 'bar', 'type': 'MenuBar', 'children': [{'id': 'm', 'type': "
                                "'Menu'}]}")),
        form_text(json_text(", 'properties': {'formKind': 'subform', 'hostControl': 'panel'}")),
        form_text(json_text(", 'properties': {'viewportWidth': 100.0, 'viewportHeight': 20}")),
        with_children(json_text("{'id': 'x', 'type': 'label', 'properties': {'x': -5, 'y': -5}}")),
        with_children(json_text("{'id': 'd', 'type': 'DatePicker', 'properties': {'value': ''}}")),
        with_children(json_text("{'id': 's', 'type': 'Slider', 'properties': {'minimum': "
                                "-2147483648, 'maximum': 2147483647, 'value': 2147483647}}")),
        with_children(json_text("{'id': 's', 'type': 'Slider'}")),
    };
    // The description is printed before the loader's message, since the accepted texts carry no
    // names.
    for (const std::string &text : texts) {
        loaded result(text);
        EXPECT_NE(result.form, nullptr) << text << ": " << result.error.message();
    }
}

// `set` lowers a single limit and leaves the others at their defaults, so that the intended check
// is the one that refuses.
struct limit_case {
    const char *what;
    void (*set)(OVFormLimits *);
    std::string text;
    const char *message;
};

TEST(FormLoad, EnforcesTheLimits) {
    // Two checks share max_controls. With a limit of 1, a single child passes the check on the
    // children array, and the total of two controls fails. With a limit of 2, an array of three
    // children is already too long by itself and gives the other message.
    const limit_case cases[] = {
        {"controls", [](OVFormLimits *l) { l->max_controls = 1; },
         with_children(json_text("{'id': 'b', 'type': 'Button'}")),
         "control count exceeds configured limit"},
        {"children", [](OVFormLimits *l) { l->max_controls = 2; },
         with_children(json_text("{'id': 'b', 'type': 'Button'}, {'id': 'c', 'type': 'Button'}, "
                                 "{'id': 'd', 'type': 'Button'}")),
         "child count exceeds configured control limit"},
        {"properties", [](OVFormLimits *l) { l->max_properties = 1; },
         form_text(json_text(", 'properties': {'x': 1, 'y': 2}")),
         "control property count exceeds configured limit"},
        {"events", [](OVFormLimits *l) { l->max_events = 1; },
         form_text(json_text(", 'events': {'loaded': 'A', 'closed': 'B'}")),
         "control event count exceeds configured limit"},
        {"input", [](OVFormLimits *l) { l->max_input_bytes = 10; }, form_text(""),
         "form input exceeds configured size limit"},
        // JSON nesting is reached before control nesting: a child object sits two JSON levels
        // below its parent.
        {"depth", [](OVFormLimits *l) { l->max_depth = 2; },
         with_children(json_text("{'id': 'b', 'type': 'Button'}")),
         "test.zform: JSON nesting exceeds configured depth limit"},
    };
    for (const limit_case &c : cases) {
        OVFormLimits limits;
        ov_form_limits_init(&limits);
        c.set(&limits);
        loaded result(c.text, &limits);
        EXPECT_EQ(result.form, nullptr) << c.what;
        EXPECT_EQ(result.error.record.status, 11u) << c.what;
        EXPECT_EQ(result.error.code(), "OVF7010") << c.what;
        // Only the depth message begins with the origin, as it comes from the JSON reader; the
        // loader's own messages have no prefix.
        EXPECT_EQ(result.error.message(), c.message) << c.what;
    }

    OVFormLimits bad;
    ov_form_limits_init(&bad);
    // A size one byte short of the structure is refused before the form is looked at, even though
    // the form is valid.
    bad.struct_size -= 1;
    loaded short_limits(form_text(""), &bad);
    EXPECT_EQ(short_limits.error.message(), "OVFormLimits.struct_size is too small");
    form_error error;
    // NULL data is refused when a length is given with it; the missing origin does not matter.
    EXPECT_EQ(ov_form_load_memory(nullptr, nullptr, 1, nullptr, error.get()), nullptr);
    EXPECT_EQ(error.message(), "form data is NULL");
}

// Nesting far beyond any native stack: the loader keeps its own, and max_depth is the caller's.
TEST(FormLoad, DeepNestingNeedsNoNativeStack) {
    const int levels = 100000;
    std::string text = json_text("{'formatVersion': 1, 'name': 'Deep', 'slotsModule': 'app', ");
    text += json_text("'id': 'w', 'type': 'Window', 'children': [");
    // Each turn opens one panel inside the previous one, and the second loop closes them again.
    // The line after it closes the window.
    for (int i = 0; i < levels; ++i) {
        text += json_text("{'id': 'p" + std::to_string(i) + "', 'type': 'Panel', 'children': [");
    }
    for (int i = 0; i < levels; ++i) {
        text += "]}";
    }
    text += "]}";
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    // A panel adds two JSON levels, its object and its children array, so the text is nested about
    // 200000 deep.
    limits.max_depth = UINT32_MAX;
    // The reader's budget of JSON values follows this limit as well, so raising it makes room for
    // both the controls and their members.
    limits.max_controls = UINT32_MAX;
    loaded result(text, &limits);
    ASSERT_NE(result.form, nullptr) << result.error.message();
    ASSERT_EQ(ov_form_control_count(result.form), static_cast<uint64_t>(levels) + 1);
    ov_form_control_info last{};
    // The window is index 0 and panel p0 index 1, so index 100000 is the innermost panel and its
    // parent is 99999.
    ASSERT_TRUE(ov_form_control_at(result.form, levels, &last));
    EXPECT_EQ(last.parent, levels - 1);
}

TEST(FormLoad, FileErrorsComeFromTheReader) {
    form_error error;
    const std::string missing = std::string(ZARNO_TEST_DATA) + "/forms/missing.zform";
    EXPECT_EQ(ov_form_load_file(missing.c_str(), nullptr, error.get()), nullptr);
    EXPECT_EQ(error.record.status, 2u);
    // Only the start is compared, because the rest of the message is the reason given by the
    // system.
    EXPECT_EQ(error.message().rfind("cannot open '" + missing + "'", 0), 0u) << error.message();
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    limits.max_input_bytes = 16;
    const std::string path = std::string(ZARNO_TEST_DATA) + "/forms/editor.zform";
    // The record still holds the error of the missing file, yet the new message is found in it.
    // Unlike the JSON parser, the loader replaces an earlier error.
    EXPECT_EQ(ov_form_load_file(path.c_str(), &limits, error.get()), nullptr);
    // Names the file, whereas the same limit on a buffer in memory gives the general "form input"
    // message.
    EXPECT_EQ(error.message(), "file '" + path + "' exceeds configured size limit");
}

}  // namespace
