// Concatenation that extends a text in place, as a compiled program meets it: every other holder
// of the old text keeps seeing the old text.
#include <gtest/gtest.h>

#include <string>

#include "vm/support/script_run.h"

namespace {

TEST(TextGrowthProgram, NoOtherHolderSeesATextGrow) {
    const std::string source = std::string(ZARNO_TEST_DATA) + "/vm/text_growth.zarno";
    const zt::script_run run = zt::compile_and_run(source);
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(source));
}

}  // namespace
