// The find statements as a compiled program runs them: examples/find_statements.zarno compiled
// by zarnoc and run by zarnovm over a TEXT, an open FILE and a path.
#include <gtest/gtest.h>

#include <string>

#include "vm/support/script_run.h"

namespace {

TEST(FindProgram, ExamplePrintsWhatItsSourceExpects) {
    const std::string source = std::string(ZARNO_TEST_DATA) + "/../../examples/find_statements.zarno";
    const zt::script_run run = zt::compile_and_run(source);
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(source));
}

}  // namespace
