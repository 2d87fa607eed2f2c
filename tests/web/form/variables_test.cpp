// Automatic widget variables on a real session: seeded from the control properties when the
// application left them NULL, applied to the controls when it did not, refused when they do not
// fit the control.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "modules/graph/graph.h"
#include "vm/vm_session.h"
#include "web/form/web_form_internal.h"
#include "web/support/web_form_fixture.h"

namespace {

using web_test::value_text;
using web_test::web_form_fixture;
using web_test::web_form_options;

// No form in these tests has events, so the module needs no procedures.
const char kSlots[] = "MODULE app.slots\n";

std::string form_of(const std::string &children) {
    return "{'formatVersion': 1, 'name': 'MainForm', 'slotsModule': 'app.slots', "
           "'id': 'mainWindow', 'type': 'Window', 'children': [" +
           children + "]}";
}

ov_web_form_control *control_of(const web_form_fixture &f, const char *id) {
    return wf_find_control(f.runtime(), id, std::char_traits<char>::length(id));
}

// Unlike a comparison with the kind name in front, this gives the bare text, so an INTEGER 1 and a
// STRING 1 read the same.
std::string state_member(const web_form_fixture &f, const char *id, const char *key) {
    std::string text = "<absent>";
    f.entered([&] {
        const ov_value *value = ov_map_get_text(&control_of(f, id)->state, key);
        if (value != nullptr) {
            text = value_text(value);
        }
    });
    return text;
}

// Reads the control's own property list, not its state MAP. A value taken from a variable has to
// reach both, so the tests look at each. The property must exist, since the result of the search
// is dereferenced.
std::string property(const web_form_fixture &f, const char *id, const char *name) {
    std::string text;
    f.entered([&] { text = value_text(&wf_control_find_property(control_of(f, id), name)->value); });
    return text;
}

// Stores the value `make` builds (in the session's context) into the slots module's variable.
void set_public(const web_form_fixture &f, const char *name, const std::function<ov_value()> &make) {
    // The value is built, stored and released within one visit to the session's context. The
    // release gives up the local reference after the store.
    f.entered([&] {
        ov_value value = make();
        EXPECT_EQ(ov_vm_session_set_public(f.session(), "app.slots", name, &value, nullptr),
                  OV_VM_SESSION_OK)
            << name;
        ov_value_release(&value);
    });
}

TEST(WebFormVariables, SeededFromTheControls) {
    // Creation is left to the fixture and no variable is set first, so each variable gets its
    // value from the properties given here.
    web_form_fixture f(
        form_of("{'id': 'nameBox', 'type': 'TextBox', 'properties': {'text': 'hello'}},"
                "{'id': 'agree', 'type': 'CheckBox', 'properties': {'checked': true}},"
                "{'id': 'pick', 'type': 'ComboBox', 'properties': {'items': 'a\\nb', "
                "'selectedIndex': 1}},"
                "{'id': 'offRange', 'type': 'ComboBox', 'properties': {'items': 'a\\nb', "
                "'selectedIndex': 5}},"
                "{'id': 'list', 'type': 'ListBox', 'properties': {'items': 'p\\nq', "
                "'selectedIndex': 1}},"
                "{'id': 'none', 'type': 'ListBox', 'properties': {'items': 'p'}},"
                "{'id': 'tree', 'type': 'TreeView', 'properties': {'selectedPath': 'root/leaf'}},"
                "{'id': 'grid', 'type': 'TableView', 'properties': {'rows': '1|x\\n2 | y'}},"
                "{'id': 'volume', 'type': 'Slider', 'properties': {'stepSize': 5, 'value': 35}},"
                "{'id': 'due', 'type': 'DatePicker', 'properties': {'value': '2024-02-29'}},"
                "{'id': 'chart', 'type': 'Graph', 'properties': {'lineWidth': 3, 'title': 'T'}}"),
        kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    // The shape follows the control type. A ComboBox gives the selected text, and index 5 of two
    // items gives an empty string. A ListBox gives an array even for one selection, and an empty
    // one without a selection. The tree path is wrapped in an array. Table rows are split at line
    // breaks and cells at the bar, with spaces trimmed, so '2 | y' becomes "2" and "y".
    const std::pair<const char *, const char *> expected[] = {
        {"nameBox", "hello"},
        {"agree", ".T."},
        {"pick", "b"},
        {"offRange", ""},
        {"list", R"(["q"])"},
        {"none", "[]"},
        {"tree", R"(["root/leaf"])"},
        {"grid", R"([["1", "x"], ["2", "y"]])"},
        {"volume", "35"},
        {"due", "2024-02-29"},
    };
    for (const auto &[id, text] : expected) {
        EXPECT_EQ(f.public_text(id), text) << id;
    }
    EXPECT_EQ(state_member(f, "pick", "SelectedValue"), "b");

    // The graph is built from the control and shared with its state.
    f.entered([&] {
        ov_value graph = ov_value_null();
        ASSERT_EQ(ov_vm_session_get_public(f.session(), "app.slots", "chart", &graph, nullptr),
                  OV_VM_SESSION_OK);
        ASSERT_TRUE(zarno_graph_value_is(&graph));
        const ov_value *shared = ov_map_get_text(&control_of(f, "chart")->state,
                                                 "__ZarnoGraphValue");
        ASSERT_NE(shared, nullptr);
        // The same node, not an equal copy: what a slot routine changes in the graph is then seen
        // through the control state as well.
        EXPECT_EQ(shared->as.node, graph.as.node);
        // LineWidth and Title come from the definition, Id is the control's id, and MaxPoints is
        // not set in the form, so it shows the default.
        for (const auto &[name, text] :
             {std::pair{"LineWidth", "3"}, {"Title", "T"}, {"MaxPoints", "1000"},
              {"Id", "chart"}}) {
            // Every member that is read gives a reference of its own, which is released before the
            // next round.
            ov_value member = ov_value_null();
            ASSERT_TRUE(zarno_graph_get_member(&graph, name, &member, nullptr));
            EXPECT_EQ(value_text(&member), text) << name;
            ov_value_release(&member);
        }
        ov_value_release(&graph);
    });
}

TEST(WebFormVariables, ApplicationValuesWinOverTheControls) {
    // Creation has to wait until the variables are filled, because it decides then whether a
    // variable seeds its control or the other way round.
    web_form_fixture f(
        form_of("{'id': 'nameBox', 'type': 'TextBox', 'properties': {'text': 'typed'}},"
                "{'id': 'pick', 'type': 'ComboBox', 'properties': {'items': 'a\\nb'}},"
                "{'id': 'volume', 'type': 'Slider', 'properties': {'stepSize': 5}},"
                "{'id': 'due', 'type': 'DatePicker', 'properties': {'maxDate': '2030-01-01'}}"),
        kSlots, web_form_options{.create = false});
    // Each value fits its control: b is one of the items, 35 is a multiple of the step 5, and the
    // date lies before maxDate. Values that don't fit would refuse the form.
    set_public(f, "nameBox", [] { return ov_value_string("hello"); });
    set_public(f, "pick", [] { return ov_value_string("b"); });
    set_public(f, "volume", [] { return ov_value_integer(35); });
    set_public(f, "due", [] { return ov_value_string("2029-12-31"); });
    ASSERT_NE(f.create(), nullptr) << f.error_message();

    EXPECT_EQ(property(f, "nameBox", "text"), "hello");
    EXPECT_EQ(state_member(f, "nameBox", "Text"), "hello");
    EXPECT_EQ(f.public_text("nameBox"), "hello");
    // The text b is looked up among the items a and b and stored as the zero-based index 1; the
    // definition sets no index.
    EXPECT_EQ(property(f, "pick", "selectedIndex"), "1");
    EXPECT_EQ(state_member(f, "pick", "SelectedIndex"), "1");
    EXPECT_EQ(state_member(f, "pick", "SelectedValue"), "b");
    EXPECT_EQ(property(f, "volume", "value"), "35");
    EXPECT_EQ(state_member(f, "volume", "Value"), "35");
    EXPECT_EQ(state_member(f, "due", "Value"), "2029-12-31");

    // A second form over the same session finds the values left there.
    set_public(f, "nameBox", [] { return ov_value_string("again"); });
    // The variable now holds again, and neither the earlier hello nor the definition's typed comes
    // back.
    ASSERT_NE(f.create(), nullptr);
    EXPECT_EQ(state_member(f, "nameBox", "Text"), "again");
}

TEST(WebFormVariables, ValuesThatDoNotFitRefuseTheForm) {
    // The two codes tell the causes apart. OVW8209 is for a value that is wrong for the control
    // type whatever its properties: a day that does not exist, a number too large, a row that is
    // no array. OVW8213 is for a well-formed value that the control's own properties rule out:
    // 2023-12-31 lies before minDate, and 7 is not a multiple of the step 5. A NULL code marks a
    // value that is accepted. The number 2147483648 is one more than a signed 32-bit integer can
    // hold.
    const struct {
        const char *control;
        const char *id;
        std::function<ov_value()> make;
        const char *code;
        const char *message;
    } cases[] = {
        {"{'id': 'due', 'type': 'DatePicker'}", "due", [] { return ov_value_string("2024-02-30"); },
         "OVW8209", "automatic widget variable app.slots::due has an incompatible value"},
        {"{'id': 'due', 'type': 'DatePicker', 'properties': {'minDate': '2024-01-01'}}", "due",
         [] { return ov_value_string("2023-12-31"); }, "OVW8213",
         "cannot initialize automatic widget variable 'due'"},
        {"{'id': 'volume', 'type': 'Slider', 'properties': {'stepSize': 5}}", "volume",
         [] { return ov_value_integer(7); }, "OVW8213",
         "cannot initialize automatic widget variable 'volume'"},
        {"{'id': 'volume', 'type': 'Slider'}", "volume", [] { return ov_value_integer(2147483648); },
         "OVW8209", "automatic widget variable app.slots::volume has an incompatible value"},
        {"{'id': 'grid', 'type': 'TableView'}", "grid",
         [] {
             // The table wants an array of rows, each an array of cells; here the single row is a
             // plain string. The last case shows that an array without rows is fine.
             ov_value rows = ov_value_array();
             EXPECT_TRUE(ov_array_append(&rows, ov_value_string("flat")));
             return rows;
         },
         "OVW8209", "automatic widget variable app.slots::grid has an incompatible value"},
        {"{'id': 'pick', 'type': 'ComboBox', 'properties': {'items': 'a'}}", "pick",
         [] { return ov_value_string("not an item"); }, nullptr, nullptr},
        {"{'id': 'grid', 'type': 'TableView'}", "grid", [] { return ov_value_array(); }, nullptr,
         nullptr},
    };
    for (const auto &c : cases) {
        // A new fixture for each case, so that a value stored by one case cannot be found by the
        // next.
        web_form_fixture f(form_of(c.control), kSlots, web_form_options{.create = false});
        set_public(f, c.id, c.make);
        // Reduced to a bool because accepted and refused cases share this call; which outcome is
        // right depends on the case.
        const bool created = f.create() != nullptr;
        // An accepted value has no error to compare, so the checks after this are skipped. A combo
        // box text that is not among the items belongs here: it does not refuse the form.
        if (c.code == nullptr) {
            EXPECT_TRUE(created) << c.control << ": " << f.error_message();
            continue;
        }
        EXPECT_FALSE(created) << c.control;
        EXPECT_STREQ(f.error().code, c.code) << c.control;
        EXPECT_EQ(f.error_message(), c.message);
    }
}

TEST(WebFormVariables, GraphsThatCannotBeMadeRefuseTheForm) {
    // The variable is left NULL, so the graph has to be built from the control, and a line width
    // of 50 is refused where the seeding test's 3 is accepted.
    web_form_fixture f(form_of("{'id': 'chart', 'type': 'Graph', 'properties': {'lineWidth': 50}}"),
                       kSlots, web_form_options{.create = false});
    EXPECT_EQ(f.create(), nullptr);
    EXPECT_STREQ(f.error().code, "OVW8209");
    // Only the start is compared; the reason that follows it is free to change.
    EXPECT_EQ(f.error_message().rfind("cannot initialize graph variable app.slots::chart: ", 0), 0u)
        << f.error_message();
}

}  // namespace
