// What a slot changes, read back on a real session: the side that changed wins (the variable
// when both did), a ComboBox's selection follows its text, a TableView's rows become its
// variable, broken form members and control fields are refused, and a slot that fails or
// leaves a DatePicker invalid gets its date fields back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "web/form/web_form_internal.h"
#include "web/support/web_form_fixture.h"
#include "web/support/web_form_messages.h"

namespace {

using web_test::value_text;
using web_test::web_form_fixture;

// One button per slot, each bound to the routine of its own name.
const char kForm[] =
    "{'formatVersion': 1, 'name': 'MainForm', 'slotsModule': 'app.slots', 'id': 'mainWindow',"
    " 'type': 'Window', 'children': ["
    "  {'id': 'nameBox', 'type': 'TextBox', 'properties': {'text': 'hi'}},"
    "  {'id': 'color', 'type': 'ComboBox',"
    "   'properties': {'items': 'red\\ngreen\\nblue', 'selectedIndex': 1}},"
    "  {'id': 'grid', 'type': 'TableView', 'properties': {'columns': 'a\\nb', 'rows': '1|x'}},"
    "  {'id': 'when', 'type': 'DatePicker', 'properties': {'value': '2024-05-01'}},"
    "  {'id': 'SetText', 'type': 'Button', 'events': {'clicked': 'SetText'}},"
    "  {'id': 'SetBoth', 'type': 'Button', 'events': {'clicked': 'SetBoth'}},"
    "  {'id': 'KeepColor', 'type': 'Button', 'events': {'clicked': 'KeepColor'}},"
    "  {'id': 'LoseColor', 'type': 'Button', 'events': {'clicked': 'LoseColor'}},"
    "  {'id': 'PickIndex', 'type': 'Button', 'events': {'clicked': 'PickIndex'}},"
    "  {'id': 'PickVariable', 'type': 'Button', 'events': {'clicked': 'PickVariable'}},"
    "  {'id': 'SetRows', 'type': 'Button', 'events': {'clicked': 'SetRows'}},"
    "  {'id': 'HideBadly', 'type': 'Button', 'events': {'clicked': 'HideBadly'}},"
    "  {'id': 'BreakText', 'type': 'Button', 'events': {'clicked': 'BreakText'}},"
    "  {'id': 'BreakBox', 'type': 'Button', 'events': {'clicked': 'BreakBox'}},"
    "  {'id': 'FailAfterDate', 'type': 'Button', 'events': {'clicked': 'FailAfterDate'}},"
    "  {'id': 'NarrowDate', 'type': 'Button', 'events': {'clicked': 'NarrowDate'}}"
    " ]}";

const char kSlots[] = R"(MODULE app.slots
EXPORT PROCEDURE SetText
EXPORT PROCEDURE SetBoth
EXPORT PROCEDURE KeepColor
EXPORT PROCEDURE LoseColor
EXPORT PROCEDURE PickIndex
EXPORT PROCEDURE PickVariable
EXPORT PROCEDURE SetRows
EXPORT PROCEDURE HideBadly
EXPORT PROCEDURE BreakText
EXPORT PROCEDURE BreakBox
EXPORT PROCEDURE FailAfterDate
EXPORT PROCEDURE NarrowDate

PROCEDURE SetText(sender, event, form)
  form['nameBox']['Text'] = 'from control'
ENDPROC

PROCEDURE SetBoth(sender, event, form)
  nameBox = 'from variable'
  form['nameBox']['Text'] = 'from control'
ENDPROC

PROCEDURE KeepColor(sender, event, form)
  form['color']['Items'] = ['green', 'blue']
ENDPROC

PROCEDURE LoseColor(sender, event, form)
  form['color']['Items'] = ['red', 'blue']
ENDPROC

PROCEDURE PickIndex(sender, event, form)
  form['color']['SelectedIndex'] = 2
ENDPROC

PROCEDURE PickVariable(sender, event, form)
  color = 'red'
ENDPROC

PROCEDURE SetRows(sender, event, form)
  form['grid']['Rows'] = ' 7 | y |'
ENDPROC

PROCEDURE HideBadly(sender, event, form)
  form['Visible'] = 'no'
ENDPROC

PROCEDURE BreakText(sender, event, form)
  sender['Text'] = 5
ENDPROC

PROCEDURE BreakBox(sender, event, form)
  form['nameBox']['Text'] = 5
ENDPROC

PROCEDURE FailAfterDate(sender, event, form)
  LOCAL zero
  LOCAL x
  when = '2024-06-01'
  form['when']['MaxDate'] = '2024-12-31'
  zero = 0
  x = 1 / zero
ENDPROC

PROCEDURE NarrowDate(sender, event, form)
  form['when']['MaxDate'] = '2024-01-01'
ENDPROC
)";

std::string member(const web_form_fixture &f, const std::string &reply, const char *key) {
    return web_test::reply_member(f, reply, key);
}

std::string click(web_form_fixture &f, const std::string &button) {
    return web_test::send_form_message(
        f, "{'type': 'form.event', 'form': 'MainForm', 'control': '" + button +
               "', 'event': 'clicked'}");
}

// The control state member as text ("<absent>" when missing).
std::string state_of(const web_form_fixture &f, const char *id, const char *key) {
    std::string text = "<absent>";
    f.entered([&] {
        ov_web_form_control *control = wf_find_control(f.runtime(), id, strlen(id));
        const ov_value *value = control != nullptr ? ov_map_get_text(&control->state, key)
                                                   : nullptr;
        if (value != nullptr) {
            text = value_text(value);
        }
    });
    return text;
}

TEST(WebFormReconcile, TheSideThatChangedWins) {
    const struct {
        const char *button;
        const char *patches;
        const char *variable;        // the variable named below afterwards
        const char *variable_name;
        const char *state_member;    // "control.Member=text" afterwards
    } cases[] = {
        // The control changed: the variable follows and the page gets a patch.
        {"SetText", R"([{"op":"set","control":"nameBox","property":"text","value":"from control"}])",
         "from control", "nameBox", "nameBox.Text=from control"},
        // Both changed: the variable wins; the page takes it from "variables", not a patch.
        {"SetBoth", "[]", "from variable", "nameBox", "nameBox.Text=from variable"},
        // Items replaced: the selection follows its text to its new place ...
        {"KeepColor",
         R"([{"op":"set","control":"color","property":"selectedIndex","value":0},)"
         R"({"op":"set","control":"color","property":"items","value":"green\nblue"}])",
         "green", "color", "color.SelectedValue=green"},
        // ... or is cleared when the text is gone.
        {"LoseColor",
         R"([{"op":"set","control":"color","property":"selectedIndex","value":-1},)"
         R"({"op":"set","control":"color","property":"items","value":"red\nblue"}])",
         "", "color", "color.SelectedIndex=-1"},
        {"PickIndex", R"([{"op":"set","control":"color","property":"selectedIndex","value":2}])",
         "blue", "color", "color.SelectedValue=blue"},
        {"PickVariable",
         R"([{"op":"set","control":"color","property":"selectedIndex","value":0}])", "red",
         "color", "color.SelectedIndex=0"},
        // Rows rewritten with the variable untouched: the variable becomes the table.
        {"SetRows", R"([{"op":"set","control":"grid","property":"rows","value":" 7 | y |"}])",
         R"([["7", "y", ""]])", "grid", "grid.Rows= 7 | y |"},
    };
    for (const auto &c : cases) {
        web_form_fixture f(kForm, kSlots);
        ASSERT_NE(f.runtime(), nullptr);
        const std::string reply = click(f, c.button);
        EXPECT_EQ(member(f, reply, "type"), "\"form.patch\"") << c.button << ": " << reply;
        EXPECT_EQ(member(f, reply, "patches"), c.patches) << c.button;
        EXPECT_EQ(f.public_text(c.variable_name), c.variable) << c.button;
        const std::string expected = c.state_member;
        const size_t dot = expected.find('.');
        const size_t equals = expected.find('=');
        const std::string id = expected.substr(0, dot);
        const std::string key = expected.substr(dot + 1, equals - dot - 1);
        EXPECT_EQ(state_of(f, id.c_str(), key.c_str()), expected.substr(equals + 1)) << c.button;
    }
}

TEST(WebFormReconcile, BrokenMembersAndInvalidDatesAreRefused) {
    const struct {
        const char *button;
        const char *code;
        const char *message_start;
    } cases[] = {
        {"HideBadly", "OVW8209", "form.Visible must remain LOGICAL"},
        {"BreakText", "OVW8209", "slot assigned an invalid value to BreakText.Text"},
        // A control with a variable hands the member to the variable first, which refuses it.
        {"BreakBox", "OVW8209",
         "cannot update automatic widget variable app.slots::nameBox: cannot assign INTEGER"},
        {"FailAfterDate", "OVW8209", "slot dispatch for FailAfterDate.clicked failed: "},
        {"NarrowDate", "OVW8209",
         "slot assigned invalid DatePicker date/range; prior date fields restored"},
    };
    for (const auto &c : cases) {
        web_form_fixture f(kForm, kSlots);
        ASSERT_NE(f.runtime(), nullptr);
        const std::string reply = click(f, c.button);
        EXPECT_EQ(member(f, reply, "type"), "\"form.error\"") << c.button;
        EXPECT_EQ(member(f, reply, "code"), std::string("\"") + c.code + "\"") << c.button;
        const std::string message = member(f, reply, "message");
        EXPECT_EQ(message.compare(1, strlen(c.message_start), c.message_start), 0)
            << c.button << ": " << message;
    }
}

TEST(WebFormReconcile, DateFieldsComeBackAfterAFailedSlot) {
    web_form_fixture f(kForm, kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    click(f, "FailAfterDate");
    EXPECT_EQ(f.public_text("when"), "2024-05-01");
    EXPECT_EQ(state_of(f, "when", "Value"), "2024-05-01");
    EXPECT_EQ(state_of(f, "when", "MaxDate"), "");
    // Nothing was reconciled, and the next event starts from the restored fields.
    const std::string next = click(f, "SetText");
    EXPECT_EQ(member(f, next, "patches"),
              R"([{"op":"set","control":"nameBox","property":"text","value":"from control"}])");
}

}  // namespace
