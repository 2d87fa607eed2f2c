// The WebSocket server's built-ins as a program compiled by zarnoc and run by zarnovm reaches
// them: results, and failures turned into catchable errors with their codes.
#include <gtest/gtest.h>

#include <string>

#include "vm/support/script_run.h"

namespace {

TEST(WsServerProgram, CompiledProgramPrintsWhatItsSourceExpects) {
    const std::string source = std::string(ZARNO_TEST_DATA) + "/network/ws_server.zarno";
    const zt::script_run run = zt::compile_and_run(source);
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(source));
}

TEST(WsServerProgram, AClientAndAServerOfOneProgramSpeakToEachOther) {
    const std::string source = std::string(ZARNO_TEST_DATA) + "/network/ws_both_ends.zarno";
    const zt::script_run run = zt::compile_and_run(source);
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(source));
}

}  // namespace
