// One event through its slot on a real session: the event value the slot receives, and the
// page's reports (control state, a ComboBox's selected text) applied before it runs.
#include <gtest/gtest.h>

#include <string>

#include "web/form/web_form_internal.h"
#include "web/support/web_form_fixture.h"
#include "web/support/web_form_messages.h"

namespace {

using web_test::web_form_fixture;

const char kForm[] =
    "{'formatVersion': 1, 'name': 'MainForm', 'slotsModule': 'app.slots', 'id': 'mainWindow',"
    " 'type': 'Window', 'children': ["
    "  {'id': 'go', 'type': 'Button', 'events': {'clicked': 'Record'}},"
    "  {'id': 'color', 'type': 'ComboBox',"
    "   'properties': {'items': 'red\\ngreen\\nblue', 'selectedIndex': 1},"
    "   'events': {'selectionChanged': 'Record'}},"
    "  {'id': 'when', 'type': 'DatePicker', 'properties': {'value': '2024-05-01'},"
    "   'events': {'dateChanged': 'Record'}},"
    "  {'id': 'volume', 'type': 'Slider',"
    "   'properties': {'minimum': 0, 'maximum': 100, 'stepSize': 5, 'value': 10},"
    "   'events': {'valueChanged': 'Record'}}"
    " ]}";

// The slot writes down what it was handed.
const char kSlots[] = R"(MODULE app.slots
EXPORT PROCEDURE Record

PUBLIC seen AS STRING
PUBLIC stamp AS INTEGER

PROCEDURE Record(sender, event, form)
  seen = sender['Id'] + ' ' + event['Name'] + ' ' + STR(event['Kind']) + ' ' + event['Key'] + ' ' + event['Text'] + ' ' + STR(event['X']) + ' ' + STR(event['Y']) + ' ' + STR(event['Button']) + ' ' + STR(event['Modifiers']) + ' ' + STR(event['Repeat']) + ' ' + STR(event['Cancel']) + ' ' + STR(event['Value'])
  stamp = event['Timestamp']
ENDPROC
)";

std::string send(web_form_fixture &f, const std::string &message) {
    return web_test::send_form_message(f, message);
}

std::string event_message(const char *control, const char *event, const std::string &extra) {
    return std::string("{'type': 'form.event', 'form': 'MainForm', 'control': '") + control +
           "', 'event': '" + event + "'" + extra + "}";
}

TEST(WebFormDispatch, TheSlotReceivesTheEventValue) {
    web_form_fixture f(kForm, kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    const struct {
        const char *control;
        const char *event;
        std::string extra;
        const char *seen;
    } cases[] = {
        // Members of the wrong kind take their defaults.
        {"go", "clicked",
         ", 'payload': {'key': 'Enter', 'text': 5, 'x': 12.5, 'y': 3, 'button': 1,"
         " 'modifiers': 2, 'timestamp': 99, 'repeat': true}",
         "go clicked 4 Enter  0 3 1 2 .T. .F. NULL"},
        {"go", "clicked", ", 'payload': [1]", "go clicked 4   0 0 0 0 .F. .F. NULL"},
        // A DatePicker's and a Slider's value arrives with the state and reaches the variable.
        {"when", "dateChanged", ", 'state': {'value': '2024-06-02'}",
         "when dateChanged 33  2024-06-02 0 0 0 0 .F. .F. 2024-06-02"},
        {"volume", "valueChanged", ", 'state': {'value': 15}",
         "volume valueChanged 34   0 0 0 0 .F. .F. 15"},
    };
    for (const auto &c : cases) {
        const std::string reply = send(f, event_message(c.control, c.event, c.extra));
        EXPECT_EQ(f.public_text("seen"), c.seen) << reply;
    }
    EXPECT_EQ(f.public_text("when"), "2024-06-02");
    EXPECT_EQ(f.public_text("volume"), "15");

    // Without a timestamp the slot gets the wall clock's whole seconds in milliseconds.
    send(f, event_message("go", "clicked", ""));
    const long long stamp = std::stoll(f.public_text("stamp"));
    EXPECT_GT(stamp, 1700000000000LL);
    EXPECT_EQ(stamp % 1000, 0);
}

TEST(WebFormDispatch, AComboBoxSelectionFollowsThePage) {
    const struct {
        const char *state;
        const char *patches;
        const char *variable;
    } cases[] = {
        {"{'selectedIndex': 2}", "[]", "blue"},
        {"{'selectedValue': 'red', 'selectedIndex': 2}",
         R"([{"op":"set","control":"color","property":"selectedIndex","value":0}])", "red"},
        // Cut at its NUL the text would name an item; whole it names none.
        {"{'selectedValue': 'blue\\u0000'}",
         R"([{"op":"set","control":"color","property":"selectedIndex","value":-1}])", ""},
        // Without a selected text the index stands, whatever the items now are.
        {"{'items': 'green\\nred'}", "[]", "red"},
    };
    for (const auto &c : cases) {
        web_form_fixture f(kForm, kSlots);
        ASSERT_NE(f.runtime(), nullptr);
        const std::string reply =
            send(f, event_message("color", "selectionChanged", std::string(", 'state': ") + c.state));
        EXPECT_EQ(web_test::reply_member(f, reply, "patches"), c.patches) << c.state << ": " << reply;
        EXPECT_EQ(f.public_text("color"), c.variable) << c.state;
    }
}

}  // namespace
