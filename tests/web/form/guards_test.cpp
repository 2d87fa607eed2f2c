// The Slider and DatePicker guards: the field rules, the checks of a page message before it is
// acted on, and the restore after a slot left a Slider or DatePicker invalid.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "forms/support/form_source.h"
#include "runtime/json.h"
#include "runtime/support/entered_runtime.h"
#include "vm/vm_session.h"
#include "web/form/web_form_internal.h"
#include "web/support/web_form_fixture.h"

namespace {

using web_test::value_text;
using web_test::web_form_fixture;

// The module has no routine, because the tests call the guards directly. The variables of the
// controls are still reached under this module's name.
const char kSlots[] = "MODULE app.slots\n";

// A JSON value (single quotes for double) in the current context; NULL when it does not decode.
ov_value json(const std::string &text) {
    // The value starts as null so that a failed decode still returns something that can be
    // released.
    ov_value value = ov_value_null();
    char *error = nullptr;
    EXPECT_TRUE(ov_json_decode_value(form_test::json_text(text).c_str(), &value, &error))
        << text << ": " << (error != nullptr ? error : "");
    free(error);
    return value;
}

class WebFormFieldRules : public EnteredRuntime {};

TEST_F(WebFormFieldRules, DateFields) {
    const struct {
        const char *fields;  // [value, minimum, maximum]
        bool accepted;
    } cases[] = {
        {"['2024-02-29', '', '']", true},
        {"['', '', '']", true},
        {"['', '2024-05-01', '2024-04-01']", false},
        {"['2024-04-15', '2024-05-01', '2024-04-01']", false},
        {"['2024-05-01', '2024-05-01', '2024-05-01']", true},
        {"['2024-04-30', '2024-05-01', '']", false},
        {"['2024-06-01', '', '2024-05-31']", false},
        {"['2023-02-29', '', '']", false},
        {"['2024-1-01', '', '']", false},
        {"['2024-01-01', 'soon', '']", false},
        {"[20240101, '', '']", false},
        {"['2024-01-01', null, '']", false},
    };
    // Each field must be a string that is either empty or a real calendar date written YYYY-MM-DD:
    // 2024-02-29 passes and 2023-02-29 does not. An empty bound sets no limit and the bounds
    // themselves are allowed. The minimum may not lie after the maximum, even when the value is
    // empty.
    for (const auto &c : cases) {
        ov_value fields = json(c.fields);
        EXPECT_EQ(wf_date_fields_accept(ov_array_at(&fields, 0), ov_array_at(&fields, 1),
                                        ov_array_at(&fields, 2)),
                  c.accepted)
            << c.fields;
        // The pointers from ov_array_at point into this array, so it is released only after the
        // check has used them.
        ov_value_release(&fields);
    }
    EXPECT_FALSE(wf_date_fields_accept(nullptr, nullptr, nullptr));
}

TEST_F(WebFormFieldRules, SliderFields) {
    const struct {
        const char *fields;  // [value, minimum, maximum, step]
        bool accepted;
    } cases[] = {
        {"[35, 0, 100, 5]", true},
        {"[36, 0, 100, 5]", false},
        {"[105, 0, 100, 5]", false},
        {"[-5, 0, 100, 5]", false},
        {"[0, -2147483649, 100, 1]", false},
        {"[-2147483648, -2147483648, 2147483647, 1]", true},
        {"[0, 0, 100, 0]", false},
        {"[0, 10, 0, 1]", false},
        {"[35.0, 0, 100, 5]", false},
        {"['35', 0, 100, 5]", false},
    };
    // All four fields must be integers, so 35.0 and '35' fail. The step must be positive, the
    // minimum may not exceed the maximum, and the value must lie within them and on a step: 36
    // with step 5 from 0 is one too far. Bounds are held to signed 32 bits, yet the widest
    // accepted range spans 4294967295, more than a signed 32-bit difference can hold.
    for (const auto &c : cases) {
        ov_value fields = json(c.fields);
        EXPECT_EQ(wf_slider_fields_accept(ov_array_at(&fields, 0), ov_array_at(&fields, 1),
                                          ov_array_at(&fields, 2), ov_array_at(&fields, 3)),
                  c.accepted)
            << c.fields;
        ov_value_release(&fields);
    }
}

TEST_F(WebFormFieldRules, SliderStateMustKeepItsShape) {
    const struct {
        const char *state;
        bool accepted;
    } cases[] = {
        {"{'Orientation': 'vertical', 'Tracking': true, 'ReadOnly': false, 'Minimum': 0, "
         "'Maximum': 10, 'StepSize': 2}",
         true},
        {"{'Orientation': 'Vertical', 'Tracking': true, 'ReadOnly': false, 'Minimum': 0, "
         "'Maximum': 10, 'StepSize': 2}",
         false},
        {"{'Orientation': 'vertical\\u0000x', 'Tracking': true, 'ReadOnly': false, 'Minimum': 0, "
         "'Maximum': 10, 'StepSize': 2}",
         false},
        {"{'Orientation': 'vertical', 'Tracking': 1, 'ReadOnly': false, 'Minimum': 0, "
         "'Maximum': 10, 'StepSize': 2}",
         false},
        {"{'Orientation': 'vertical', 'Tracking': true, 'ReadOnly': false, 'Minimum': 0, "
         "'Maximum': 3, 'StepSize': 2}",
         false},
        {"['vertical']", false},
    };
    // The proposed value 4 fits the first state, being two steps of 2 within 0 to 10. Each later
    // state spoils one thing: the case of the orientation, a NUL and more text after it, an
    // integer in place of a boolean, a maximum of 3 that 4 exceeds, or a state that is no map.
    ov_value four = ov_value_integer(4);
    for (const auto &c : cases) {
        ov_web_form_control slider{};
        slider.type = OV_GUI_CONTROL_SLIDER;
        slider.state = json(c.state);
        EXPECT_EQ(wf_slider_bridge_accept(&slider, &four), c.accepted) << c.state;
        ov_value_release(&slider.state);
    }
}

// A Slider and a DatePicker at the top, and one of each in a disabled and in a hidden Panel.
const char kForm[] =
    "{'formatVersion': 1, 'name': 'MainForm', 'slotsModule': 'app.slots', 'id': 'mainWindow', "
    "'type': 'Window', 'children': ["
    "{'id': 'volume', 'type': 'Slider', 'properties': {'stepSize': 5, 'value': 10}},"
    "{'id': 'locked', 'type': 'Slider', 'properties': {'readOnly': true, 'value': 20}},"
    "{'id': 'due', 'type': 'DatePicker', 'properties': {'value': '2024-03-01', "
    "'minDate': '2024-01-01', 'maxDate': '2024-12-31'}},"
    "{'id': 'fixed', 'type': 'DatePicker', 'properties': {'readOnly': true}},"
    "{'id': 'off', 'type': 'Panel', 'properties': {'enabled': false}, 'children': ["
    "  {'id': 'offSlider', 'type': 'Slider', 'properties': {'value': 30}}]},"
    "{'id': 'hidden', 'type': 'Panel', 'properties': {'visible': false}, 'children': ["
    "  {'id': 'hiddenSlider', 'type': 'Slider', 'properties': {'value': 40}},"
    "  {'id': 'hiddenDate', 'type': 'DatePicker'}]}"
    "]}";

TEST(WebFormGuards, PageMessagesProposeOnlyWhatTheServerAllows) {
    web_form_fixture f(kForm, kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    const struct {
        const char *message;
        bool slider_ok;
        bool date_ok;
    } cases[] = {
        {"{'variables': {'volume': 35, 'due': '2024-06-01'}}", true, true},
        {"{'variables': {'VOLUME': 36, 'DUE': 'soon'}}", true, true},  // keys are exact
        {"{'variables': {'volume': 36}}", false, true},
        {"{'variables': {'volume': 105}}", false, true},
        {"{'variables': {'volume': '35'}}", false, true},
        {"{'variables': {'due': '2025-01-01'}}", true, false},
        {"{'variables': {'due': ''}}", true, true},
        {"{'control': 'volume', 'state': {'value': 35}}", true, true},
        {"{'control': 'Volume', 'state': {'value': 36}}", false, true},
        {"{'control': 'volume', 'state': {'value': 35, 'maximum': 200}}", false, true},
        {"{'control': 'volume', 'state': {'value': 35, 'maximum': 100}}", true, true},
        {"{'control': 'volume', 'state': {'value': 35}, 'variables': {'volume': 40}}", false,
         true},
        {"{'control': 'volume', 'state': null}", false, true},
        {"{'control': 'due', 'state': null}", true, true},
        {"{'control': 'due', 'state': 5}", true, false},
        {"{'control': 'due', 'state': {'value': '2024-02-30'}}", true, false},
        {"{'control': 'due\\u0000', 'state': {'value': '2024-02-30'}}", true, true},
        // Blocked controls may only repeat their current value.
        {"{'variables': {'locked': 20, 'offSlider': 30, 'hiddenSlider': 40}}", true, true},
        {"{'variables': {'locked': 25}}", false, true},
        {"{'variables': {'offSlider': 35}}", false, true},
        {"{'variables': {'hiddenSlider': 45}}", false, true},
        {"{'variables': {'fixed': '2024-01-01'}}", true, false},
        {"{'variables': {'fixed': ''}}", true, true},
        {"{'variables': {'hiddenDate': '2024-01-01'}}", true, true},
        {"['not', 'a', 'map']", true, true},
    };
    // A page can propose a value through 'variables' or through 'control' with 'state'. Variable
    // names must match exactly, while 'Volume' still finds the control volume. The state may
    // repeat a Slider's maximum of 100 but not change it to 200, and a message proposing both 35
    // and 40 for one Slider is refused. A null state is refused for a Slider and passes for a
    // DatePicker. Being hidden blocks a Slider's new value but not a DatePicker's.
    for (const auto &c : cases) {
        // The cases share one form and are written against its initial values, so a preflight has
        // to check a message without storing what it proposes.
        f.entered([&] {
            ov_value message = json(c.message);
            ov_web_error error;
            ov_web_error_init(&error);
            // Both guards get every message, and each must let pass what concerns only the other
            // kind of control. A bad date therefore leaves the Slider check true, and the reverse.
            EXPECT_EQ(wf_slider_input_preflight(f.runtime(), &message, &error), c.slider_ok)
                << c.message;
            if (!c.slider_ok) {
                EXPECT_EQ(error.status, OV_WEB_PROTOCOL_ERROR);
                EXPECT_STREQ(error.code, "OVW8206");
                // A result of 0 from rfind with start 0 means that the message begins with this
                // text; what follows it is left open.
                EXPECT_EQ(std::string(error.message).rfind("invalid Slider input: ", 0), 0u);
            }
            // The record is freed and set up again so that the second guard's code and message
            // cannot be mistaken for the first one's.
            ov_web_error_free(&error);
            ov_web_error_init(&error);
            EXPECT_EQ(wf_date_input_preflight(f.runtime(), &message, &error), c.date_ok)
                << c.message;
            if (!c.date_ok) {
                EXPECT_STREQ(error.code, "OVW8206");
                EXPECT_EQ(std::string(error.message).rfind("invalid DatePicker input: ", 0), 0u);
            }
            ov_web_error_free(&error);
            ov_value_release(&message);
        });
    }
}

// What a slot routine may have done to the state and the variables, the check that follows it,
// and what the check leaves behind.
struct after_case {
    // Names the case in failure output, since the changes alone do not say what is being tried.
    const char *name;
    const char *state_changes;     // control id -> {member: value}
    const char *variable_changes;  // control id -> value
    // True when the routine itself ended in an error. Both checks then return false and the
    // earlier fields come back even if the new ones are valid: a maximum of 60 would suit the
    // value 10 with step 5, yet it is undone.
    bool failed;
    bool date_ok;
    bool slider_ok;
};

// Flattens the fields the cases compare into one string, so that a snapshot before and after needs
// only a string comparison. A member that a control does not have is skipped, which lets one key
// list serve both kinds.
std::string fields_of(const web_form_fixture &f) {
    std::string text;
    for (const char *id : {"volume", "due"}) {
        const ov_value *state = &wf_find_control(f.runtime(), id, strlen(id))->state;
        for (const char *key : {"Value", "Maximum", "MaxDate"}) {
            if (const ov_value *value = ov_map_get_text(state, key)) {
                text += std::string(id) + "." + key + "=" + value_text(value) + " ";
            }
        }
    }
    return text;
}

TEST(WebFormGuards, SlotsThatBreakAControlAreRolledBack) {
    const after_case cases[] = {
        {"valid changes stay", "{'due': {'MaxDate': '2024-06-30'}}", "{'volume': 50}", false, true,
         true},
        {"date past its new maximum", "{'due': {'MaxDate': '2024-01-31'}}", "{}", false, false,
         true},
        {"variable past the maximum", "{}", "{'due': '2025-02-01'}", false, false, true},
        {"slider off its new step", "{'volume': {'StepSize': 7}}", "{}", false, true, false},
        {"slider variable out of range", "{}", "{'volume': 200}", false, true, false},
        {"failed slot", "{'volume': {'Maximum': 60}}", "{}", true, false, false},
    };
    for (const after_case &c : cases) {
        // Each case gets its own form, because a valid change stays and would shift the starting
        // values of the next case.
        web_form_fixture f(kForm, kSlots);
        ASSERT_NE(f.runtime(), nullptr);
        // The ASSERT macros return from the enclosing function, which here is the lambda. A failed
        // one ends this case and the loop goes on with the next.
        f.entered([&] {
            const std::string prior = fields_of(f);
            // Holds the variables as they were before the slot, keyed by control id; the checks
            // receive it as the source for the earlier values. It must be filled before any change
            // is applied. State members such as MaxDate are not in it, although the checks have to
            // bring those back as well.
            ov_value before = ov_value_map();
            for (const char *id : {"volume", "due"}) {
                ov_value value = ov_value_null();
                ASSERT_EQ(ov_vm_session_get_public(f.session(), "app.slots", id, &value, nullptr),
                          OV_VM_SESSION_OK);
                // The map takes over the value, so only the map is released at the end.
                ASSERT_TRUE(ov_map_set_text(&before, id, value));
            }
            // Plays the slot's part by writing straight into the control state, past the page
            // message checks. The outer map goes from control id to members, the inner one from
            // member to new value.
            ov_value changes = json(c.state_changes);
            for (uint64_t i = 0; i < ov_map_count(&changes); ++i) {
                const ov_map_entry *entry = ov_map_entry_at(&changes, i);
                const char *id = ov_value_string_data(&entry->key);
                ov_value *state = &wf_find_control(f.runtime(), id, strlen(id))->state;
                for (uint64_t m = 0; m < ov_map_count(&entry->value); ++m) {
                    const ov_map_entry *field = ov_map_entry_at(&entry->value, m);
                    // The state needs its own copy, because the changes map keeps its values and
                    // releases them later.
                    ASSERT_TRUE(ov_map_set_text(state, ov_value_string_data(&field->key),
                                                ov_value_copy(field->value)));
                }
            }
            // Variables are changed through the session, the way a slot would assign them. The
            // control's state does not follow by itself, so the checks have to look at both
            // places: 200 in the variable is refused although the state still has its old value.
            ov_value assigned = json(c.variable_changes);
            for (uint64_t i = 0; i < ov_map_count(&assigned); ++i) {
                const ov_map_entry *entry = ov_map_entry_at(&assigned, i);
                ASSERT_EQ(ov_vm_session_set_public(f.session(), "app.slots",
                                                   ov_value_string_data(&entry->key),
                                                   &entry->value, nullptr),
                          OV_VM_SESSION_OK);
            }
            // Taken after the changes and before the checks, so that a difference seen later must
            // come from the checks.
            const std::string changed = fields_of(f);

            ov_web_error error;
            ov_web_error_init(&error);
            EXPECT_EQ(wf_date_after_dispatch(f.runtime(), &before, c.failed, &error), c.date_ok)
                << c.name;
            // Copied out now, because the Slider check uses the same error record and may replace
            // the message.
            const std::string date_message = error.message != nullptr ? error.message : "";
            EXPECT_EQ(wf_slider_after_dispatch(f.runtime(), &before, c.failed, &error),
                      c.slider_ok)
                << c.name;
            const std::string message = error.message != nullptr ? error.message : "";
            if (c.failed) {
                // With a failed slot both checks return false and restore, but leave the error
                // record untouched.
                EXPECT_EQ(error.status, OV_WEB_OK) << c.name;  // the slot's own error stands
            } else if (!c.slider_ok) {
                EXPECT_EQ(message, "slot assigned invalid Slider fields; prior slider "
                                   "range/value restored (other application side effects are "
                                   "not rolled back)");
            } else if (!c.date_ok) {
                EXPECT_EQ(date_message,
                          "slot assigned invalid DatePicker date/range; prior date fields "
                          "restored");
            }
            // When both checks pass, the state must be exactly what the slot left: the checks do
            // not write the variable's 50 into the Slider's Value. Otherwise everything must read
            // as before the slot. Comparing the whole text works because each refused case touches
            // the state of one control at most.
            EXPECT_EQ(fields_of(f), c.date_ok && c.slider_ok ? changed : prior) << c.name;
            // The variable is put back together with the state. For "slider variable out of range"
            // it goes from 200 back to 10. For "slider off its new step" it was 10 all along, and
            // the check failed because 10 is not a multiple of 7.
            if (!c.slider_ok) {
                EXPECT_EQ(f.public_text("volume"), "10") << c.name;
            }
            // Likewise 2025-02-01, past the maximum of 2024-12-31, returns to 2024-03-01. With the
            // new maximum 2024-01-31 the date itself never changed, but it had come to lie outside
            // its range.
            if (!c.date_ok) {
                EXPECT_EQ(f.public_text("due"), "2024-03-01") << c.name;
            }
            ov_web_error_free(&error);
            ov_value_release(&assigned);
            ov_value_release(&changes);
            ov_value_release(&before);
        });
    }
}

}  // namespace
