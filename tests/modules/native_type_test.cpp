// A native value is a module's by the type name it was made under, whichever instance of the
// module made it: the type tests of the modules answer for their own values, open or closed,
// and for stand-ins made under the same name, and refuse names that only begin alike or differ
// in case.
#include <gtest/gtest.h>

#include <string>

#include "modules/file/file.h"
#include "modules/file/file_call.h"
#include "modules/regex/regex.h"
#include "modules/regex/regex_call.h"
#include "modules/task/task.h"
#include "runtime/native_resource.h"
#include "runtime/support/entered_runtime.h"

namespace {

using NativeTypes = EnteredRuntime;

enum owner { none, regex, file, task };

void expect_owner(const ov_value &value, owner expected, const std::string &what) {
    EXPECT_EQ(zarno_regex_value_is(&value), expected == regex) << what;
    EXPECT_EQ(zarno_file_value_is(&value), expected == file) << what;
    EXPECT_EQ(zarno_task_value_is(&value), expected == task) << what;
}

TEST_F(NativeTypes, AValueIsAModulesByItsTypeName) {
    regex_call::outcome compiled =
        regex_call::builtin(context_, "REGEXCOMPILE", {regex_call::str("a")}, true);
    ASSERT_TRUE(compiled.ok) << compiled.message;
    file_call::outcome opened = file_call::call(
        context_, "OPEN", {ov_value_string("/dev/null"), ov_value_string("r")});
    ASSERT_TRUE(opened.ok) << opened.message;
    expect_owner(compiled.value, regex, "a compiled REGEX");
    expect_owner(opened.value, file, "an open FILE");
    EXPECT_EQ(regex_call::method(context_, compiled.value, "Close", {}).shown, ".T.");
    expect_owner(compiled.value, regex, "a closed REGEX");
    ov_value text = ov_value_string("ZARNO.REGEX");
    expect_owner(text, none, "a STRING");
    ov_value_release(&text);
    ov_value_release(&compiled.value);
    ov_value_release(&opened.value);

    struct row {
        const char *type_name;
        owner expected;
    };
    const row rows[] = {
        {"ZARNO.REGEX", regex}, {"ZARNO.FILE", file},  {"zarno.task", task},
        {"ZARNO.REGE", none},   {"ZARNO.REGEXX", none}, {"zarno.regex", none},
        {"ZARNO.FIL", none},    {"zarno.task ", none},  {"", none},
    };
    static int payload = 0;  // no finalizer: nothing to release
    for (const row &r : rows) {
        ov_native_resource_info info{};
        info.size = sizeof(info);
        info.type_name = r.type_name;
        info.payload = &payload;
        ov_status status = OV_STATUS_INTERNAL_ERROR;
        ov_value stand_in = ov_native_resource_create(context_, &info, &status);
        ASSERT_EQ(status, OV_STATUS_OK) << r.type_name;
        expect_owner(stand_in, r.expected, std::string("a stand-in named '") + r.type_name + "'");
        ov_value_release(&stand_in);
    }
}

}  // namespace
