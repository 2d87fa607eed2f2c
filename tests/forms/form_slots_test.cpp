// Slot binding: what binds with which routine kind, every refusal with its status, code,
// message and position, and what a failed run leaves in the form.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "forms/form.h"
#include "forms/form_load.h"
#include "forms/form_slots.h"
#include "forms/support/form_source.h"
#include "forms/support/resource_builder.h"

namespace {

using form_test::form_error;
using form_test::json_text;

// A form in slots module APP.Slots whose root Window carries `events` and holds a Button "ok"
// with `button_events`.
struct slot_form {
    // Owned by this struct and released in the destructor. It stays null when the load fails,
    // because the constructor only records that failure and lets the test go on.
    ov_form *form = nullptr;
    explicit slot_form(const std::string &button_events, const std::string &events = "{}") {
        const std::string text = json_text(
            "{'formatVersion': 1, 'name': 'F', 'slotsModule': 'APP.Slots', 'id': 'main', 'type': "
            "'Window', 'events': " +
            events + ",\n'children': [{'id': 'ok', 'type': 'Button', 'events': " + button_events +
            "}]}");
        form_error error;
        form = ov_form_load_memory(nullptr, reinterpret_cast<const uint8_t *>(text.data()),
                                   text.size(), nullptr, error.get());
        EXPECT_NE(form, nullptr) << error.message();
    }
    // Runs also when an ASSERT leaves the test body early, so no test using this struct has to
    // free the form itself.
    ~slot_form() { ov_form_free(form); }

    // Passes the data pointer with an explicit size, so a source with a NUL inside reaches the
    // binder whole. The method can be const because the results are written into the form behind
    // the pointer, not into this struct.
    bool bind(const std::string &source, form_error *error) const {
        return ov_form_bind_slots_memory(form, "slots.zarno", source.data(), source.size(),
                                         error->get());
    }

    // Control 0 is the root window and control 1 its only child, the button. The record starts
    // zeroed, so a failed lookup adds a test failure and still returns an event that reads as
    // unbound.
    ov_form_event_info button_event(uint64_t index = 0) const {
        ov_form_event_info info{};
        EXPECT_TRUE(ov_form_event_at(form, 1, index, &info));
        return info;
    }
};

// Each routine here serves one outcome. Hidden has no EXPORT line, Pair is one parameter short,
// Misnamed has three parameters but calls the second one evt, Widget is a class, and Legacy names
// its parameters in the body. OnLoaded spells its parameters in mixed case, and the module name
// differs from the form's APP.Slots only in case; both must be accepted.
const char kSlots[] = R"(MODULE app.slots
EXPORT PROCEDURE OnOk
EXPORT FUNCTION OnLoaded
EXPORT FUNCTION Pair
EXPORT FUNCTION Misnamed
EXPORT CLASS Widget
EXPORT FUNCTION Legacy

PROCEDURE OnOk(sender, event, form)
ENDPROC

FUNCTION OnLoaded(Sender, EVENT, Form)
  RETURN 0
ENDFUNC

FUNCTION Pair(sender, event)
  RETURN 0
ENDFUNC

FUNCTION Misnamed(sender, evt, form)
  RETURN 0
ENDFUNC

FUNCTION Legacy
  PARAMETERS sender, event, form
  RETURN 0
ENDFUNC

FUNCTION Hidden(sender, event, form)
  RETURN 0
ENDFUNC

CLASS Widget
ENDCLASS
)";

TEST(FormSlots, BindsFunctionsAndProcedures) {
    // 'onok' has to find OnOk, since slot names are matched ignoring case. The last two events
    // would be refused if they were required: one names a routine that is not exported, the other
    // a different module.
    slot_form f(
        "{'clicked': 'onok', 'doubleClicked': 'Legacy', 'keyDown': {'slot': 'Hidden', "
        "'optional': true}, 'keyUp': {'module': 'other.mod', 'slot': 'X', 'optional': "
        "true}}",
        "{'loaded': 'OnLoaded'}");
    form_error error;
    ASSERT_TRUE(f.bind(kSlots, &error)) << error.message();
    // The form counts as bound although two of its optional events found no slot.
    EXPECT_TRUE(ov_form_slots_are_bound(f.form));
    ov_form_event_info loaded{};
    ASSERT_TRUE(ov_form_event_at(f.form, 0, 0, &loaded));
    EXPECT_TRUE(loaded.bound);
    // A FUNCTION is reported as 1 and a PROCEDURE, as for clicked below, as 2; 0 is left for an
    // event with no slot.
    EXPECT_EQ(loaded.routine_kind, 1u);
    EXPECT_EQ(loaded.parameter_count, 3u);
    const ov_form_event_info clicked = f.button_event(0);
    EXPECT_TRUE(clicked.bound);
    EXPECT_EQ(clicked.routine_kind, 2u);
    EXPECT_TRUE(f.button_event(1).bound);  // parameters declared in the body
    // Optional events that find no exported slot, or name another module, stay unbound.
    for (uint64_t i : {2, 3}) {
        const ov_form_event_info info = f.button_event(i);
        EXPECT_FALSE(info.bound) << info.name;
        EXPECT_EQ(info.routine_kind, 0u);
        EXPECT_EQ(info.parameter_count, 0u);
    }
}

struct refusal {
    std::string button_events;
    uint32_t status;
    const char *code;
    const char *message;
};

TEST(FormSlots, RefusesSlotsThatCannotBeCalled) {
    // The parameter count is judged before the names: Pair fails with "found 2 parameters", while
    // Misnamed passes the count and fails on its second name, counted from 1. The last case names
    // a slot that app.slots does export, so the module alone causes the refusal.
    const refusal cases[] = {
        {"{'clicked': 'Hidden'}", 15, "OVF7105",
         "slot 'Hidden' exists but is not exported by module 'app.slots'"},
        {"{'clicked': 'Nowhere'}", 14, "OVF7103",
         "required slot 'Nowhere' for ok.clicked was not found"},
        {"{'clicked': 'Widget'}", 16, "OVF7104",
         "exported slot 'Widget' is not a FUNCTION or PROCEDURE"},
        {"{'clicked': 'Pair'}", 16, "OVF7104",
         "slot 'Pair' must declare exactly (sender, event, form); found 2 parameters"},
        {"{'clicked': 'Misnamed'}", 16, "OVF7104",
         "slot 'Misnamed' parameter 2 must be named 'event'"},
        {"{'clicked': {'module': 'other.mod', 'slot': 'OnOk'}}", 13, "OVF7102",
         "event ok.clicked targets module 'other.mod', but bind-check loaded 'app.slots'"},
    };
    for (const refusal &c : cases) {
        // A new form for each case keeps one refusal from influencing the next.
        slot_form f(c.button_events);
        form_error error;
        EXPECT_FALSE(f.bind(kSlots, &error)) << c.button_events;
        EXPECT_EQ(error.record.status, c.status) << c.button_events;
        EXPECT_EQ(error.code(), c.code) << c.button_events;
        EXPECT_EQ(error.message(), c.message) << c.button_events;
        // At the event's key in the description.
        EXPECT_EQ(error.record.offset, 0u);
        EXPECT_EQ(error.record.line, 2u) << c.button_events;
        EXPECT_EQ(error.record.column, 56u) << c.button_events;
        EXPECT_FALSE(ov_form_slots_are_bound(f.form));
    }
}

TEST(FormSlots, RefusesSourcesThatDoNotCompile) {
    // An empty, damaged or unparsable source gives status 12, and a source that compiles under the
    // wrong module name gives 13. The explicit length 18 covers 16 characters, the line feed and
    // the NUL; without it the string would end before the NUL.
    const struct {
        std::string source;
        uint32_t status;
        const char *message;
    } cases[] = {
        {"", 12, "slot source is empty"},
        {std::string("MODULE app.slots\n\0", 18), 12, "slot source contains an embedded NUL byte"},
        {"MODULE app.slots\nFUNCTION (\n", 12,
         "slot source is not a valid Zarno module: OV1101: expected routine name; found LPAREN"},
        {"MODULE app.other\n", 13,
         "slot module 'app.other' does not match form slotsModule 'APP.Slots'"},
        {"PROCEDURE OnOk(sender, event, form)\nENDPROC\n", 13,
         "slot module '<none>' does not match form slotsModule 'APP.Slots'"},
    };
    for (const auto &c : cases) {
        slot_form f("{'clicked': 'OnOk'}");
        form_error error;
        EXPECT_FALSE(f.bind(c.source, &error)) << c.source;
        EXPECT_EQ(error.record.status, c.status) << c.source;
        EXPECT_EQ(error.message(), c.message) << c.source;
    }
    form_error error;
    // The argument check must still fill the error record when the form itself is null.
    EXPECT_FALSE(ov_form_bind_slots_memory(nullptr, nullptr, "x", 1, error.get()));
    EXPECT_EQ(error.message(), "invalid slot-binding argument");
}

// A second run clears what the first recorded; a run whose source does not compile leaves the
// form as it was.
TEST(FormSlots, RebindingReplacesEarlierResults) {
    // The event is optional so that the last run below, whose module has no slots at all, can
    // succeed and clear the binding instead of being refused.
    slot_form f("{'clicked': {'slot': 'OnOk', 'optional': true}}");
    form_error error;
    ASSERT_TRUE(f.bind(kSlots, &error)) << error.message();
    EXPECT_TRUE(f.button_event().bound);
    EXPECT_FALSE(f.bind("MODULE app.slots\nFUNCTION (\n", &error));
    EXPECT_TRUE(f.button_event().bound);
    EXPECT_TRUE(ov_form_slots_are_bound(f.form));
    // An empty module with the right name is a valid source, so this run replaces the earlier
    // result with "unbound".
    ASSERT_TRUE(f.bind("MODULE app.slots\n", &error)) << error.message();
    EXPECT_FALSE(f.button_event().bound);
    EXPECT_EQ(f.button_event().routine_kind, 0u);
}

TEST(FormSlots, BindsFromFiles) {
    const std::string data = ZARNO_TEST_DATA;
    form_error error;
    ov_form *form = ov_form_load_file((data + "/forms/editor.zform").c_str(), nullptr, error.get());
    ASSERT_NE(form, nullptr) << error.message();
    const std::string slots = data + "/forms/editor_slots.zarno";
    // From here on the checks are EXPECT, not ASSERT, so that the test reaches the call that frees
    // the form.
    EXPECT_TRUE(ov_form_bind_slots_file(form, slots.c_str(), error.get())) << error.message();
    EXPECT_TRUE(ov_form_slots_are_bound(form));
    const std::string missing = data + "/forms/missing.zarno";
    EXPECT_FALSE(ov_form_bind_slots_file(form, missing.c_str(), error.get()));
    EXPECT_EQ(error.record.status, 2u);
    EXPECT_FALSE(ov_form_bind_slots_file(form, nullptr, error.get()));
    EXPECT_EQ(error.message(), "invalid slot file argument");
    ov_form_free(form);
}

}  // namespace
