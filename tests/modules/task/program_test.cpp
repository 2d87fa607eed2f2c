// ASYNC routines, TASK values and the synchronization objects from compiled programs run by
// zarnovm; each source annotates the lines it must print. Every run is its own process, so each
// starts its own task pool with the settings its environment gives.
#include <gtest/gtest.h>

#include <string>

#include "vm/support/script_run.h"

namespace {

struct program_case {
    const char *file;
    const char *environment;
};

TEST(TaskProgram, CompiledProgramsPrintWhatTheirSourcesExpect) {
    const program_case cases[] = {
        {"async.zarno", ""},
        // One worker: every wait ends only because the waiting worker runs the work itself.
        {"fanout.zarno", "ZARNO_TASK_WORKERS=1"},
        {"sync.zarno", "ZARNO_TASK_WORKERS=2"},
        // Thousands of tasks on one MUTEX, two ATOMICINTEGERs and one CHANNEL: exact totals.
        {"stress.zarno", "ZARNO_TASK_WORKERS=8"},
    };
    for (const program_case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string source = std::string(ZARNO_TEST_DATA) + "/modules/task/" + c.file;
        const zt::script_run run = zt::compile_and_run(source, "", c.environment);
        ASSERT_EQ(run.compile_status, 0) << run.compile_output;
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, zt::expected_output_of(source));
    }
}

// The worker count as THREADPOOLSIZE reports it: ZARNO_ before ORVEL_, an empty ZARNO_ value
// hiding the ORVEL_ one, and malformed or out-of-range values taking the default of 4.
TEST(TaskProgram, WorkerCountFromTheEnvironment) {
    const std::string source = std::string(ZARNO_TEST_DATA) + "/modules/task/pool_size.zarno";
    const struct {
        const char *environment;
        const char *printed;
    } cases[] = {
        {"", "4\n"},
        {"ZARNO_TASK_WORKERS=2", "2\n"},
        {"ZARNO_TASK_WORKERS=' 8'", "8\n"},
        {"ZARNO_TASK_WORKERS=+8", "8\n"},
        {"ZARNO_TASK_WORKERS=0", "4\n"},
        {"ZARNO_TASK_WORKERS=65", "4\n"},
        {"ZARNO_TASK_WORKERS=8x", "4\n"},
        {"ZARNO_TASK_WORKERS=-1", "4\n"},
        {"ORVEL_TASK_WORKERS=3", "3\n"},
        {"ZARNO_TASK_WORKERS=5 ORVEL_TASK_WORKERS=3", "5\n"},
        {"ZARNO_TASK_WORKERS= ORVEL_TASK_WORKERS=3", "4\n"},
    };
    const std::string module = std::string(ZARNO_BUILD_DIR) + "/tests/modules/pool_size.zbc";
    int status = -1;
    const std::string compiled = zt::run_command("mkdir -p '" + std::string(ZARNO_BUILD_DIR) +
                                                     "/tests/modules' && '" + ZARNO_BUILD_DIR +
                                                     "/zarnoc' -o '" + module + "' '" + source +
                                                     "' 2>&1",
                                                 &status);
    ASSERT_EQ(status, 0) << compiled;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.environment);
        const std::string output =
            zt::run_command(std::string("env -u ZARNO_TASK_WORKERS -u ORVEL_TASK_WORKERS ") +
                                c.environment + " '" + ZARNO_BUILD_DIR + "/zarnovm' '" + module +
                                "' 2>&1",
                            &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, c.printed);
    }
}

}  // namespace
