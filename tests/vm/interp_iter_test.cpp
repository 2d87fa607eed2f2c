// FOR EACH as a compiled program meets it: an ARRAY or MAP read in place until something
// changes it, the loop still seeing the elements or entries as they were when it started.
#include <gtest/gtest.h>

#include <string>

#include "vm/support/script_run.h"

namespace {

TEST(ForEachProgram, LoopsSeeTheContainerAsItWasWhenTheyStarted) {
    const std::string source = std::string(ZARNO_TEST_DATA) + "/vm/for_each_share.zarno";
    const zt::script_run run = zt::compile_and_run(source);
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(source));
}

}  // namespace
