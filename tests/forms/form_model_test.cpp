// What every part of the form component shares: the first-error-wins record and its printed
// forms, limits, the UTF-8 and identifier rules, DatePicker dates, the Slider rule at the
// 64-bit extremes, type names and reading files under the size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "forms/form.h"
#include "forms/form_error.h"
#include "forms/form_limits.h"
#include "forms/form_load.h"
#include "forms/form_resource.h"
#include "forms/form_text.h"
#include "forms/support/resource_builder.h"
#include "host/support/process_run.h"
#include "runtime/support/child_guard.h"

namespace {

using form_test::form_error;

// Captures what ov_form_error_print writes by handing it a memory stream. buffer and size are sure
// to be up to date only after a flush or close, so fclose has to come before the string is built.
// The stream allocates buffer with malloc and leaves it to the caller, hence the free after the
// copy. An error that prints nothing yields an empty string.
std::string printed(const ov_form_error *error) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    ov_form_error_print(error, stream);
    fclose(stream);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

TEST(FormError, FirstErrorWinsUntilFreed) {
    form_error error;
    ov_form_set_error(error.get(), OV_FORM_SCHEMA_ERROR, "OVF7004", 12, 3, 4, "first %d", 1);
    // The record already holds status 5, so this call must change nothing: offset stays 12 rather
    // than 99, and the message stays "first 1".
    ov_form_set_error(error.get(), OV_FORM_IO_ERROR, "OVF7002", 99, 0, 0, "second");
    EXPECT_EQ(error.record.status, 5u);
    EXPECT_EQ(error.record.offset, 12u);
    EXPECT_EQ(error.record.line, 3u);
    EXPECT_EQ(error.code(), "OVF7004");
    EXPECT_EQ(error.message(), "first 1");
    // Freeing resets the status to 0, which lets the record take a new error. struct_size
    // survives, so the same record can be used again without being initialized a second time.
    ov_form_error_free(error.get());
    EXPECT_EQ(error.record.status, 0u);
    EXPECT_EQ(error.record.struct_size, sizeof(ov_form_error));
    // A long code is cut, not refused: the first fifteen characters are kept, which ends the text
    // in the middle of "much".
    ov_form_set_error(error.get(), OV_FORM_IO_ERROR, "OVF7002-and-much-longer", 7, 0, 0, "again");
    EXPECT_EQ(error.code(), "OVF7002-and-muc");
    EXPECT_EQ(error.message(), "again");
    // A caller that wants no details may pass a null record; the call must simply return.
    ov_form_set_error(nullptr, 1, "OVF7001", 0, 0, 0, "ignored");
}

TEST(FormError, PrintedForms) {
    form_error none;
    EXPECT_EQ(printed(none.get()), "");
    EXPECT_EQ(printed(nullptr), "");

    form_error bytes;
    ov_form_set_error(bytes.get(), OV_FORM_RESOURCE_CORRUPT, "OVF7205", 1234, 0, 0, "broken");
    EXPECT_EQ(printed(bytes.get()), "error OVF7205 at byte 1234: broken\n");

    form_error text;
    ov_form_set_error(text.get(), OV_FORM_DUPLICATE_ID, "OVF7005", 50, 3, 9, "twice");
    EXPECT_EQ(printed(text.get()), "error OVF7005 at line 3, column 9: twice\n");

    form_error bare;
    // Both fallbacks at once: a null code prints as OVF7000, and a null message is replaced by the
    // name of the status.
    ov_form_set_error(bare.get(), OV_FORM_RESOURCE_ID_MISMATCH, nullptr, 64, 0, 0, nullptr);
    EXPECT_EQ(printed(bare.get()), "error OVF7000 at byte 64: RESOURCE_ID_MISMATCH\n");

    EXPECT_STREQ(ov_form_status_name(0), "OK");
    EXPECT_STREQ(ov_form_status_name(11), "LIMIT_EXCEEDED");
    EXPECT_STREQ(ov_form_status_name(21), "RESOURCE_ID_MISMATCH");
    // 22 is one past the last named status, 21. A number outside the table gets a printable name,
    // so the result can be used as a string without a null check.
    EXPECT_STREQ(ov_form_status_name(22), "UNKNOWN");
}

TEST(FormLimits, DefaultsAndRefusals) {
    OVFormLimits effective;
    form_error error;
    // Null limits mean the defaults, which are written to effective; this is a success and not a
    // missing argument.
    ASSERT_TRUE(ov_form_normalize_limits(nullptr, &effective, error.get()));
    EXPECT_EQ(effective.max_input_bytes, 16777216u);
    EXPECT_EQ(effective.max_controls, 10000u);
    EXPECT_EQ(effective.max_depth, 128u);
    EXPECT_EQ(effective.max_string_bytes, 1048576u);
    EXPECT_EQ(effective.max_properties, 256u);
    EXPECT_EQ(effective.max_events, 64u);

    OVFormLimits given;
    // The initializer fills in struct_size and the defaults, so a caller changes just the fields
    // it cares about. Setting fields without it would leave the rest indeterminate.
    ov_form_limits_init(&given);
    given.max_controls = 7;
    ASSERT_TRUE(ov_form_normalize_limits(&given, &effective, error.get()));
    EXPECT_EQ(effective.max_controls, 7u);

    // One broken field per case. The lambdas capture nothing, which is what lets them convert to
    // the plain function pointer in change.
    struct refusal {
        const char *name;
        void (*change)(OVFormLimits *);
        const char *message;
    };
    const refusal refusals[] = {
        {"short", [](OVFormLimits *l) { l->struct_size = sizeof *l - 1; },
         "OVFormLimits.struct_size is too small"},
        {"events", [](OVFormLimits *l) { l->max_events = 0; },
         "form limits must all be greater than zero"},
        {"input", [](OVFormLimits *l) { l->max_input_bytes = 0; },
         "form limits must all be greater than zero"},
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        // Starting again from the defaults undoes the previous case's change. Without it the
        // too-small struct_size of the first case would still be there and hide the zero limits
        // tested after it.
        ov_form_limits_init(&given);
        r.change(&given);
        // A fresh record per case is needed because a record that already holds an error would
        // keep the earlier message.
        form_error refused;
        EXPECT_FALSE(ov_form_normalize_limits(&given, &effective, refused.get()));
        EXPECT_EQ(refused.record.status, 1u);
        EXPECT_EQ(refused.code(), "OVF7001");
        EXPECT_EQ(refused.message(), r.message);
    }
}

// On success the offset equals the length: the second case has sequences of 1, 2, 3 and 4 bytes,
// so it ends at 10. On failure it depends on the fault. A bad lead byte, overlong form, surrogate
// or sequence cut off by the end is reported where the sequence starts, while a wrong byte in a
// continuation's place is reported itself: in E2 82 41 that is the 41 at offset 2.
TEST(FormText, Utf8FailsAtTheOffendingByte) {
    struct utf8_case {
        std::vector<uint8_t> bytes;
        bool valid;
        uint64_t offset;
    };
    const utf8_case cases[] = {
        {{}, true, 0},
        {{'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, true, 10},
        {{0xF4, 0x8F, 0xBF, 0xBF}, true, 4},   // U+10FFFF
        {{'a', 0x00, 'b'}, false, 1},          // NUL
        {{0xC0, 0x80}, false, 0},              // overlong NUL
        {{0xE0, 0x80, 0x80}, false, 0},        // overlong
        {{0xED, 0xA0, 0x80}, false, 0},        // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, false, 0},  // above U+10FFFF
        {{0xE2, 0x82, 0x41}, false, 2},        // continuation missing
        {{'x', 0xE2, 0x82}, false, 1},         // cut at the end
        {{0x80}, false, 0},                    // lone continuation
        {{'o', 'k', 0xF8, 0x88, 0x80, 0x80}, false, 2},
    };
    for (const utf8_case &c : cases) {
        // The starting value matches no expected offset, so a validator that forgot to write the
        // offset would fail, even for empty input where 0 is expected.
        uint64_t at = 12345;
        // For the empty case data() may be null, so the validator has to accept a null pointer
        // when the length is 0.
        EXPECT_EQ(ov_form_utf8_validate(c.bytes.data(), c.bytes.size(), &at), c.valid);
        EXPECT_EQ(at, c.offset) << "case of " << c.bytes.size() << " bytes";
    }
}

// An identifier starts with a letter or underscore and may go on with digits. A qualified one is a
// list of identifiers joined by single dots, so a plain identifier passes both checks,
// "app.forms.main" passes just the second, and "app.9x" fails because its last part starts with a
// digit.
TEST(FormText, IdentifiersAreAscii) {
    struct id_case {
        const char *text;
        bool identifier;
        bool qualified;
    };
    const id_case cases[] = {
        {"okButton", true, true},
        {"_x", true, true},
        {"a9_", true, true},
        {"9app", false, false},
        {"", false, false},
        {"app.forms.main", false, true},
        {"app..main", false, false},
        {".app", false, false},
        {"app.", false, false},
        {"app.9x", false, false},
        {"caf\xC3\xA9", false, false},  // a byte from 0x80 never counts as a letter
        {"\xC3\xA9t\xC3\xA9", false, false},
        {"a-b", false, false},
    };
    for (const id_case &c : cases) {
        EXPECT_EQ(ov_form_identifier_valid(c.text), c.identifier) << c.text;
        EXPECT_EQ(ov_form_qualified_identifier_valid(c.text), c.qualified) << c.text;
    }
    // Null is answered with false, the same as the empty string, so callers need no check of their
    // own.
    EXPECT_FALSE(ov_form_identifier_valid(nullptr));
    EXPECT_FALSE(ov_form_qualified_identifier_valid(nullptr));
}

// A date is either empty, meaning none is set, or exactly four, two and two digits with hyphens,
// naming a real day from year 1 on. The leap rule is the Gregorian one: 2000 divides by 400 and
// has a 29 February, 1900 divides by 100 but not by 400 and has none.
TEST(FormText, DatePickerDatesAndRanges) {
    struct date_case {
        const char *text;
        bool valid;
    };
    const date_case dates[] = {
        {"", true},
        {"2024-02-29", true},
        {"2000-02-29", true},
        {"0001-01-01", true},
        {"9999-12-31", true},
        {"2023-02-29", false},
        {"1900-02-29", false},
        {"0000-01-01", false},
        {"2024-13-01", false},
        {"2024-1-01", false},
        {"2024-01-00", false},
        {"2024-04-31", false},
        {"2024/01/01", false},
        {"2024-01-0a", false},
        {"+024-01-01", false},
    };
    for (const date_case &d : dates) {
        EXPECT_EQ(zarno_date_picker_valid(d.text, strlen(d.text)), d.valid) << d.text;
    }
    // A null pointer is refused even with length 0, although the empty string, also of length 0,
    // is a valid date.
    EXPECT_FALSE(zarno_date_picker_valid(nullptr, 0));

    // An empty bound leaves that side open, and the bounds themselves are inside the range, so
    // three equal dates are valid. Two cases fail without any value out of range: crossed bounds
    // are refused even when the value is empty, and 2024-02-30 is refused with no bounds because
    // it is no date.
    struct range_case {
        const char *value;
        const char *minimum;
        const char *maximum;
        bool valid;
    };
    const range_case ranges[] = {
        {"2024-05-01", "2024-05-02", "", false},
        {"", "2024-06-01", "2024-05-01", false},
        {"2024-05-01", "", "", true},
        {"2024-05-01", "2024-05-01", "2024-05-01", true},
        {"2024-05-02", "", "2024-05-01", false},
        {"2024-02-30", "", "", false},
    };
    for (const range_case &r : ranges) {
        EXPECT_EQ(zarno_date_picker_fields_valid(r.value, strlen(r.value), r.minimum,
                                                 strlen(r.minimum), r.maximum, strlen(r.maximum)),
                  r.valid)
            << r.value << " in " << r.minimum << ".." << r.maximum;
    }
}

// The numbers must fit in 32 bits, the step must be positive, and the value must lie a whole
// number of steps from the minimum: with minimum 0 and step 3, 9 passes, while 10 leaves a
// remainder of 1. The full 32-bit span is 4294967295, so the distance needs 64-bit arithmetic. The
// range check has to come before any subtraction, since INT64_MAX minus INT64_MIN would overflow,
// which is undefined for signed integers. In the INT64_MAX step case the value sits on the
// minimum, so it is the size of the step that is refused.
TEST(FormText, SliderRuleIsSafeAtTheExtremes) {
    struct slider_case {
        const char *name;
        int64_t minimum;
        int64_t maximum;
        int64_t value;
        int64_t step;
        const char *orientation;
        bool valid;
    };
    const slider_case cases[] = {
        {"defaults", 0, 100, 0, 1, "horizontal", true},
        {"steps of three", 0, 10, 9, 3, "vertical", true},
        {"off the steps", 0, 10, 10, 3, "horizontal", false},
        {"odd from even", 0, 10, 5, 2, "horizontal", false},
        {"step zero", 0, 10, 0, 0, "horizontal", false},
        {"step negative", 0, 10, 0, -1, "horizontal", false},
        {"maximum above 32 bits", 0, 2147483648LL, 0, 1, "horizontal", false},
        {"32-bit span", INT32_MIN, INT32_MAX, INT32_MAX, 1, "horizontal", true},
        {"whole span in one step", INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, "horizontal", true},
        {"64-bit extremes", INT64_MIN, INT64_MAX, 0, 1, "horizontal", false},
        {"value at INT64_MIN", INT64_MIN, 0, INT64_MIN, 1, "horizontal", false},
        {"step INT64_MIN", 0, 10, 0, INT64_MIN, "horizontal", false},
        {"step INT64_MAX", 0, 10, 0, INT64_MAX, "horizontal", false},
        {"value below minimum", 5, 10, 4, 1, "horizontal", false},
        {"capital orientation", 0, 100, 0, 1, "Horizontal", false},
        {"no orientation", 0, 100, 0, 1, nullptr, false},
    };
    for (const slider_case &c : cases) {
        // The values are matched to members by position, so reordering the members of
        // zarno_slider_fields would silently change what these cases test.
        const zarno_slider_fields fields = {c.minimum, c.maximum, c.value, c.step, c.orientation};
        EXPECT_EQ(zarno_slider_fields_valid(&fields), c.valid) << c.name;
    }
    zarno_slider_fields defaults;
    // The initializer's own values must satisfy the rule, so that a slider with nothing set is
    // valid.
    zarno_slider_fields_init(&defaults);
    EXPECT_TRUE(zarno_slider_fields_valid(&defaults));
}

// Numbers without a name give a placeholder, and names without a match give 0. Event names must
// match in case, as "MouseMove" shows, whereas the control lookup takes "tabview" in lower case
// but not a spelling with a space. Event numbers have gaps: 25 is unknown although 31 and 34 are
// in use.
TEST(FormTypes, NamesAndSchemaQuestions) {
    EXPECT_STREQ(ov_form_control_type_name(OV_GUI_CONTROL_SLIDER), "Slider");
    EXPECT_STREQ(ov_form_control_type_name(31), "Unknown");
    EXPECT_EQ(ov_form_control_type_from_name("tabview"), 18u);
    EXPECT_EQ(ov_form_control_type_from_name("Tab View"), 0u);
    EXPECT_STREQ(ov_form_event_type_name(34), "valueChanged");
    EXPECT_STREQ(ov_form_event_type_name(25), "unknown");
    EXPECT_EQ(ov_form_event_type_from_name("mouseMove"), 31u);
    EXPECT_EQ(ov_form_event_type_from_name("MouseMove"), 0u);
    EXPECT_EQ(ov_form_event_type_from_name(nullptr), 0u);
    EXPECT_STREQ(ov_form_property_type_name(3), "NUMBER");
    EXPECT_STREQ(ov_form_property_type_name(5), "UNKNOWN");
    uint32_t type = 0;
    EXPECT_TRUE(ov_form_property_schema(OV_GUI_CONTROL_DATE_PICKER, "value", &type));
    EXPECT_EQ(type, OV_FORM_PROPERTY_STRING);
    // The same property name has a different type on another control, so a schema lookup needs
    // both the control type and the name.
    EXPECT_TRUE(ov_form_property_schema(OV_GUI_CONTROL_SLIDER, "value", &type));
    EXPECT_EQ(type, OV_FORM_PROPERTY_INTEGER);
    // The property exists, as the call above shows; the answer is false because there is nowhere
    // to store its type.
    EXPECT_FALSE(ov_form_property_schema(OV_GUI_CONTROL_SLIDER, "value", nullptr));
    EXPECT_TRUE(ov_form_event_allowed(OV_GUI_CONTROL_TREE_VIEW, OV_GUI_EVENT_ITEM_EXPANDED));
    EXPECT_FALSE(ov_form_event_allowed(OV_GUI_CONTROL_LIST_VIEW, OV_GUI_EVENT_ITEM_EXPANDED));
    EXPECT_TRUE(ov_form_child_type_allowed(OV_GUI_CONTROL_MENU_BAR, OV_GUI_CONTROL_MENU));
}

// The returned text is owned by the caller and released with free. Comparing it as a C string also
// shows that a terminator follows the three bytes and is not counted in length.
TEST(FormFile, ReadsWholeFilesWithinTheLimit) {
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    const std::string path = std::string(ZARNO_TEST_DATA) + "/forms/three_bytes.txt";
    form_error error;
    uint64_t length = 0;
    char *data = ov_form_read_file(path.c_str(), &length, &limits, error.get());
    ASSERT_NE(data, nullptr) << error.message();
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(data, "abc");
    free(data);

    struct failure {
        const char *name;
        std::string path;
        uint64_t max_input;
        bool null_limits;
        uint32_t status;
        const char *code;
        std::string message;
    };
    const std::string missing = std::string(ZARNO_TEST_DATA) + "/forms/missing.zres";
    const failure failures[] = {
        {"null limits", path, 3, true, 1, "OVF7001", "invalid file-read argument"},
        {"missing", missing, 3, false, 2, "OVF7002",
         "cannot open '" + missing + "': No such file or directory"},
        {"too large", path, 2, false, 11, "OVF7010",
         "file '" + path + "' exceeds configured size limit"},
        // A directory's size is no length of text.
        {"directory", std::string(ZARNO_TEST_DATA) + "/forms", 16777216, false, 2, "OVF7002",
         "cannot open '" + std::string(ZARNO_TEST_DATA) + "/forms': not a regular file"},
    };
    for (const failure &f : failures) {
        SCOPED_TRACE(f.name);
        limits.max_input_bytes = f.max_input;
        form_error refused;
        // length still holds 3 from the successful read when the first case runs, so that case
        // shows that a refused read sets it back to 0.
        EXPECT_EQ(ov_form_read_file(f.path.c_str(), &length, f.null_limits ? nullptr : &limits,
                                    refused.get()),
                  nullptr);
        if (f.status != 0) {
            EXPECT_EQ(refused.record.status, f.status);
            EXPECT_EQ(refused.code(), f.code);
        } else {
            EXPECT_NE(refused.record.status, 0u);
        }
        if (!f.message.empty()) {
            EXPECT_EQ(refused.message(), f.message);
        }
        EXPECT_EQ(length, 0u);
    }
    form_error null_path;
    // A null path is refused with the same message as null limits, before any attempt to open a
    // file.
    EXPECT_EQ(ov_form_read_file(nullptr, &length, &limits, null_path.get()), nullptr);
    EXPECT_EQ(null_path.message(), "invalid file-read argument");
}

// Every reader of a form file refuses a FIFO at once: none may wait for a writer that never
// comes. The readers run in a child, so that one that waits fails the test instead of hanging it.
TEST(FormFile, FifoIsRefusedWithoutWaiting) {
    host_test::scratch_dir scratch;
    const std::string fifo = scratch.at("pipe");
    // The test stops here if the pipe cannot be made, since the readers would then be refused for
    // a missing file and prove nothing about pipes.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The outcome comes back as one string because expectations that failed inside a child process
    // would not be counted in this one; the comparison is therefore made by the parent.
    const std::string answer = run_in_child(60, [&] {
        std::string shown;
        OVFormLimits limits;
        ov_form_limits_init(&limits);
        uint64_t length = 0;
        form_error read;
        free(ov_form_read_file(fifo.c_str(), &length, &limits, read.get()));
        shown += read.code() + " " + read.message();
        // Each reader gets its own record, because a shared one would keep the first reader's
        // error and hide what the other two reported.
        form_error load;
        ov_form_free(ov_form_load_file(fifo.c_str(), nullptr, load.get()));
        shown += "|" + load.code();
        form_error open;
        ov_form_resource_close(ov_form_resource_open(fifo.c_str(), nullptr, open.get()));
        shown += "|" + open.code();
        return shown;
    });
    EXPECT_EQ(answer, "OVF7002 cannot open '" + fifo + "': not a regular file|OVF7002|OVF7002");
}

}  // namespace
