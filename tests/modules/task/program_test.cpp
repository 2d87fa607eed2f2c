// ASYNC routines, TASK values and the synchronization objects from compiled programs run by
// zarnovm; each source annotates the lines it must print. Every run is its own process, so each
// starts its own task pool with the settings its environment gives.
#include <gtest/gtest.h>

#include <cstring>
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
        {"cap.zarno",
         "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2 ZARNO_TASK_SUBMIT_TIMEOUT_MS=300"},
        {"sync.zarno", "ZARNO_TASK_WORKERS=2"},
        // A parent that keeps running hands each child to the idle thread.
        {"handoff.zarno", "ZARNO_TASK_WORKERS=2"},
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

// The source of a data file with every `placeholder` replaced by `text`, written into the build
// tree under `name`; its path.
std::string instantiate(const char *file, const char *placeholder, const std::string &text,
                        const std::string &name) {
    std::ifstream in(std::string(ZARNO_TEST_DATA) + "/modules/task/" + file);
    std::stringstream contents;
    contents << in.rdbuf();
    std::string source = contents.str();
    const size_t length = std::strlen(placeholder);
    for (size_t at = source.find(placeholder); at != std::string::npos;
         at = source.find(placeholder, at)) {
        source.replace(at, length, text);
    }
    const std::string directory = std::string(ZARNO_BUILD_DIR) + "/tests/modules";
    int status = -1;
    (void)zt::run_command("mkdir -p '" + directory + "'", &status);
    const std::string path = directory + "/" + name;
    std::ofstream(path) << source;
    return path;
}

std::string cap_refusal(int threads) {
    return "OVR3031: Zarno task pool cannot run the task: all " + std::to_string(threads) +
           " pool threads are blocked (raise ZARNO_TASK_MAX_THREADS)\n";
}

// Programs of blocked tasks at small thread caps answer exactly when the cap fits them, and end
// with the cap's error otherwise, once a start stayed queued for the submit time-out: never a
// hang (a hung run would be killed and fail), never a start refused that would have run.
TEST(TaskProgram, BlockedTasksAtTheCapAnswerOrEndWithTheCapsError) {
    const struct {
        const char *scenario;
        int cap;
        const char *workers;
        std::string printed;
        std::string or_printed;  // a second outcome the scheduling may give, when not empty
    } cases[] = {
        {"Ring", 2, "1", cap_refusal(2), ""},
        {"Ring", 4, "2", cap_refusal(4), ""},
        {"Ring", 16, "4", cap_refusal(16), ""},
        {"Ring", 32, "1", "1000\n", ""},
        {"Helpers", 2, "1", cap_refusal(2), ""},
        {"Helpers", 4, "2", cap_refusal(4), ""},
        {"Helpers", 16, "1", "8\n", ""},
        {"Pipeline", 2, "1", cap_refusal(2), ""},
        {"Pipeline", 4, "4", cap_refusal(4), ""},
        {"Pipeline", 8, "1", "5350\n", ""},
        {"MutexProducers", 2, "1", cap_refusal(2), ""},
        {"MutexProducers", 4, "1", cap_refusal(4), ""},
        {"MutexProducers", 16, "2", "360\n", ""},
        {"Gates", 2, "1", cap_refusal(2).substr(0, cap_refusal(2).size() - 1) + " gates 3\n", ""},
        {"Gates", 4, "1", "leaf 7 gates 3\n", ""},
        {"ManyToMany", 2, "1", "50500\n", cap_refusal(2)},
        {"ManyToMany", 4, "4", "50500\n", cap_refusal(4)},
        {"ManyToMany", 32, "2", "50500\n", ""},
        // Twelve tasks wait on a CHANNEL that Main feeds only after starting them all.
        {"MainFeeds", 8, "1", "78\n", ""},
        // One worker, a cap of one: a released thread is not counted blocked.
        {"OpenGate", 1, "1", "20 of 20 answered 1 2\n", ""},
        // 300 x Fan(100) fill the queue of 256 (with the default time-out: Main, outside the
        // pool, waits for room meanwhile).
        {"Fans", 256, "4", "1515000\n", ""},
    };
    for (const auto &c : cases) {
        const std::string trace = std::string(c.scenario) + " at cap " + std::to_string(c.cap) +
                                  ", " + c.workers + " workers";
        SCOPED_TRACE(trace);
        const std::string path = instantiate("stuck.zarno", "SCENARIO", c.scenario,
                                             std::string("stuck_") + c.scenario + ".zarno");
        const bool default_timeout = std::strcmp(c.scenario, "Fans") == 0;
        const zt::script_run run = zt::compile_and_run(
            path, "",
            std::string("ZARNO_TASK_WORKERS=") + c.workers + " ZARNO_TASK_MAX_THREADS=" +
                std::to_string(c.cap) +
                (default_timeout ? "" : " ZARNO_TASK_SUBMIT_TIMEOUT_MS=300") +
                " timeout -s KILL 120");
        ASSERT_EQ(run.compile_status, 0) << run.compile_output;
        EXPECT_EQ(run.status, 0) << run.output;
        if (c.or_printed.empty() || run.output != c.or_printed) {
            EXPECT_EQ(run.output, c.printed);
        }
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
    const std::string path = instantiate("deep.zarno", "LEVELS", levels, "deep.zarno");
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
