// FIND over sources that are not regular files: a device without end stops at the file module's
// line limit, and a file that reports no size (those under /proc) is still read whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "modules/file/file.h"
#include "modules/file/file_call.h"
#include "modules/find/find_call.h"
#include "runtime/support/child_guard.h"
#include "runtime/support/entered_runtime.h"

namespace {

using namespace find_call;

class FindSpecialSource : public EnteredRuntime {};

// Run in a child, so that a FIND that never ends fails the test instead of hanging it.
TEST_F(FindSpecialSource, DevZeroLinesEndAtTheLimit) {
    const std::string answer = run_in_child(120, [this] {
        file_call::outcome opened =
            file_call::call(context_, "OPEN", {str("/dev/zero"), ov_value_string("r")});
        if (!opened.ok) {
            return "cannot open: " + opened.message;
        }
        statement count;
        count.source = opened.value;
        count.kind = "FILE";
        count.operation = "COUNT";
        count.plan = leaf("CONTAINS", "x");
        const regex_call::outcome result = run(context_, count);
        return result.code + (result.status == ZARNO_REGEX_LIMIT_EXCEEDED ? " limit" : " other");
    });
    EXPECT_EQ(answer, "ZFI6005 limit");
}

TEST_F(FindSpecialSource, ProcFileIsReplacedWhole) {
    if (access("/proc/self/status", R_OK) != 0) {
        GTEST_SKIP() << "no /proc";
    }
    statement replace;
    replace.source = str("/proc/self/status");
    replace.kind = "PATH";
    replace.unit = "MATCHES";
    replace.operation = "REPLACE";
    replace.plan = leaf("REGEX", "Name:");
    replace.marker = str("Called:");
    const regex_call::outcome result = run(context_, replace);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.shown.rfind("Called:", 0), 0u) << result.shown;
}

}  // namespace
