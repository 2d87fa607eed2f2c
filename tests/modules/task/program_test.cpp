// ASYNC routines, TASK values and the synchronization objects from compiled programs run by
// zarnovm; each source annotates the lines it must print. Every run is its own process, so each
// starts its own task pool with the settings its environment gives.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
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
        // One worker: waits end because a waiter runs its queued task itself or the pool starts
        // a spare thread for a blocked one.
        {"fanout.zarno", "ZARNO_TASK_WORKERS=1"},
        {"blocking.zarno", "ZARNO_TASK_WORKERS=1"},
        {"blocking.zarno", "ZARNO_TASK_WORKERS=2"},
        {"blocking.zarno", "ZARNO_TASK_WORKERS=4"},
        {"cap.zarno", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2"},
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

// A chain of awaits longer than one pool thread's stack holds, on one and on four workers. Every
// level keeps a task runtime alive (about 18 KB in a release build, some 600 KB resident under
// the sanitizers), so the sanitizer builds run a shorter chain that still crosses a thread.
TEST(TaskProgram, DeepChainOfAwaitsAnswers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const char *levels = "2000";
#else
    const char *levels = "20000";
#endif
    std::ifstream in(std::string(ZARNO_TEST_DATA) + "/modules/task/deep.zarno");
    std::stringstream text;
    text << in.rdbuf();
    std::string source = text.str();
    for (size_t at = source.find("LEVELS"); at != std::string::npos;
         at = source.find("LEVELS", at)) {
        source.replace(at, 6, levels);
    }
    const std::string path = std::string(ZARNO_BUILD_DIR) + "/tests/modules/deep.zarno";
    int status = -1;
    (void)zt::run_command("mkdir -p '" + std::string(ZARNO_BUILD_DIR) + "/tests/modules'", &status);
    std::ofstream(path) << source;
    for (const char *environment : {"ZARNO_TASK_WORKERS=1", "ZARNO_TASK_WORKERS=4"}) {
        SCOPED_TRACE(environment);
        const zt::script_run run = zt::compile_and_run(path, "", environment);
        ASSERT_EQ(run.compile_status, 0) << run.compile_output;
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, ".T.\n");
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
