// A native value is a module's by the type name it was made under, whichever instance of the
// module made it: the type tests of the modules answer for their own values, open or closed,
// and for stand-ins made under the same name, and refuse names that only begin alike or differ
// in case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "modules/file/file.h"
#include "modules/file/file_call.h"
#include "modules/regex/regex.h"
#include "modules/regex/regex_call.h"
#include "modules/sync/sync.h"
#include "modules/task/task.h"
#include "runtime/native_resource.h"
#include "runtime/support/entered_runtime.h"

namespace {

using NativeTypes = EnteredRuntime;

enum owner { none, regex, file, task, mutex, atomic, channel };

void expect_owner(const ov_value &value, owner expected, const std::string &what) {
    EXPECT_EQ(zarno_regex_value_is(&value), expected == regex) << what;
    EXPECT_EQ(zarno_file_value_is(&value), expected == file) << what;
    EXPECT_EQ(zarno_task_value_is(&value), expected == task) << what;
    EXPECT_EQ(zarno_mutex_value_is(&value), expected == mutex) << what;
    EXPECT_EQ(zarno_atomic_integer_value_is(&value), expected == atomic) << what;
    EXPECT_EQ(zarno_channel_value_is(&value), expected == channel) << what;
    EXPECT_EQ(zarno_sync_value_is(&value), expected >= mutex) << what;
}

ov_value sync_value(ov_execution_context *context, const char *builtin,
                    std::initializer_list<ov_value> arguments) {
    ov_value out = ov_value_null();
    char code[16] = {0};
    char *message = nullptr;
    EXPECT_TRUE(zarno_sync_builtin_invoke(context, builtin, arguments.begin(), arguments.size(),
                                          &out, code, sizeof(code), &message))
        << builtin << ": " << (message != nullptr ? message : "");
    std::free(message);
    return out;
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
        {"zarno.mutex", mutex}, {"zarno.atomic_integer", atomic}, {"zarno.channel", channel},
        {"zarno.channe", none}, {"zarno.channel.", none}, {"ZARNO.MUTEX", none},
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

// The sync kinds share one finalizer, so each of the module's own values answers to its kind
// alone, and a stand-in under a sync name (no finalizer of the module's) by its name.
TEST_F(NativeTypes, ASyncValueAnswersToItsOwnKindOnly) {
    const struct {
        const char *builtin;
        std::initializer_list<ov_value> arguments;
        owner expected;
        const char *shown;
    } rows[] = {
        {"MUTEX", {}, mutex, "MUTEX"},
        {"ATOMICINTEGER", {ov_value_integer(5)}, atomic, "ATOMICINTEGER"},
        {"CHANNEL", {ov_value_integer(4)}, channel, "CHANNEL"},
    };
    for (const auto &row : rows) {
        ov_value value = sync_value(context_, row.builtin, row.arguments);
        expect_owner(value, row.expected, row.builtin);
        const char *shown = zarno_sync_value_type_name(&value);
        EXPECT_STREQ(shown != nullptr ? shown : "", row.shown);
        ov_value_release(&value);
    }
}

}  // namespace
