// DATABASE values as a compiled program reaches them through SQLITEOPEN.
#include <gtest/gtest.h>

#include <string>

#include "vm/support/script_run.h"

namespace {

TEST(SqliteScript, PrintsWhatItsSourceExpects) {
    const std::string source = std::string(ZARNO_TEST_DATA) + "/database/sqlite_script.zarno";
    const zt::script_run run = zt::compile_and_run(source);
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(source));
}

}  // namespace
