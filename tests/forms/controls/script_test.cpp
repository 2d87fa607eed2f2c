// The form control built-ins reached the way scripts reach them: map literals tagged as
// controls, compiled by zarnoc and run by zarnovm, with the printed lines the source annotates;
// failures arrive as ERROR values that TRY and CATCH see.
#include <gtest/gtest.h>

#include <string>

#include "vm/support/script_run.h"

namespace {

TEST(FormControlScript, PrintsWhatItsSourceExpects) {
    const std::string source = std::string(ZARNO_TEST_DATA) + "/forms/controls/controls.zarno";
    const zt::script_run run = zt::compile_and_run(source);
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(source));
}

}  // namespace
