// ASYNC routines, TASK values and the synchronization objects from compiled programs run by
// zarnovm; each source annotates the lines it must print. Every run is its own process, so each
// starts its own task pool with the settings its environment gives.
#include <gtest/gtest.h>

#include <regex.h>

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

// Whether all of `text` matches the extended regular expression `pattern` ('.' takes line
// breaks too).
bool matches_whole(const std::string &text, const std::string &pattern) {
    regex_t compiled;
    if (regcomp(&compiled, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        ADD_FAILURE() << "bad pattern " << pattern;
        return false;
    }
    const bool matched = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return matched;
}

// A run guarded against hangs: killed after `seconds` (a hung run then fails its status check).
zt::script_run run_guarded(const std::string &path, const std::string &environment,
                           int seconds) {
    return zt::compile_and_run(path, "",
                               "ZARNO_TASK_DEADLOCK_GRACE_MS=50 " + environment + " timeout -s KILL " +
                                   std::to_string(seconds));
}

// A table of programs of tasks that wait on each other, each in its own process with its own
// settings: the ones the cap fits answer exactly, the ones it does not, and the plain deadlocks,
// end with the deadlock error once every thread waits (a short grace here), and none hangs. A
// program's output is its standard output and standard error together.
TEST(TaskProgram, ProgramsAnswerOrEndWithTheDeadlockNeverHang) {
    // A program the cap does not fit ends with the deadlock of a task that could not start, or,
    // when the refusals released nobody, with that of a wait.
    const std::string deadlock =
        "OVR3034: deadlock: (the task cannot start, as every thread of the program waits and "
        "all [0-9]+ pool threads are taken \\(raise ZARNO_TASK_MAX_THREADS\\)|[^\n]* can "
        "never end, as every thread of the program waits without a time-out)";
    const std::string main_ends = ": error OVR3034: deadlock: [^\n]* can never end, as every "
                                  "thread of the program waits without a time-out\n";
    const struct {
        const char *file;  // stuck.zarno or deadlocks.zarno
        const char *scenario;
        const char *environment;
        int status;
        std::string output;  // a pattern for the whole output
    } cases[] = {
        {"stuck", "Ring", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2", 0, deadlock + "\n"},
        {"stuck", "Ring", "ZARNO_TASK_WORKERS=2 ZARNO_TASK_MAX_THREADS=4", 0, deadlock + "\n"},
        {"stuck", "Ring", "ZARNO_TASK_WORKERS=4 ZARNO_TASK_MAX_THREADS=16", 0, deadlock + "\n"},
        {"stuck", "Ring", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=32", 0, "1000\n"},
        {"stuck", "Helpers", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2", 0, deadlock + "\n"},
        {"stuck", "Helpers", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=16", 0, "8\n"},
        {"stuck", "Pipeline", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2", 0, deadlock + "\n"},
        {"stuck", "Pipeline", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=8", 0, "5350\n"},
        {"stuck", "MutexProducers", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=4", 0,
         deadlock + "\n"},
        {"stuck", "MutexProducers", "ZARNO_TASK_WORKERS=2 ZARNO_TASK_MAX_THREADS=16", 0, "360\n"},
        {"stuck", "Barrier", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=4", 0, deadlock + "\n"},
        {"stuck", "Barrier", "", 0, "36\n"},
        {"stuck", "Gates", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2", 0,
         deadlock + " gates 3\n"},
        {"stuck", "Gates", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=4", 0, "leaf 7 gates 3\n"},
        {"stuck", "ManyToMany", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2", 0,
         "(50500|" + deadlock + ")\n"},
        {"stuck", "ManyToMany", "ZARNO_TASK_WORKERS=2 ZARNO_TASK_MAX_THREADS=32", 0, "50500\n"},
        // Workers fed by Main: twelve tasks wait on a CHANNEL that Main feeds only after
        // starting them all; the starts beyond the cap wait in the queue, Main runs meanwhile.
        {"stuck", "MainFeeds", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=8", 0, "78\n"},
        // One worker, a cap of one: a released thread is not counted blocked.
        {"stuck", "OpenGate", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=1", 0,
         "20 of 20 answered 1 2\n"},
        // A thousand tasks waiting at once, and 500 pairs whose producers all wait first: the
        // default cap fits both.
        {"stuck", "BigRing", "", 0, "2000\n"},
        {"stuck", "Pairs", "", 0, "7000\n"},
        // 300 x Fan(100) fill the queue of 256: Main and the fans wait for room.
        {"stuck", "Fans", "", 0, "1515000\n"},
        // The same on one processor, where a pool thread often finds only holes at the head of
        // the full queue (jobs their awaiters ran): the room it makes still reaches a waiter.
        {"stuck", "Fans", "taskset -c 0", 0, "1515000\n"},
        // A producer whose starts fill the queue, then start the consumer of its next send.
        {"stuck", "FillQueue", "", 0, "result 301\n"},
        {"stuck", "FillSmallQueue", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_QUEUE_CAPACITY=1", 0,
         "result 44\n"},
        // Timed waits are no waits for good: nothing is refused while they last.
        {"stuck", "TimedWaits",
         "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2 ZARNO_TASK_SUBMIT_TIMEOUT_MS=300", 0,
         "5 0\n"},
        {"deadlocks", "CrossReceive", "", 1, "[^\n]*" + main_ends + "Call stack:\n.*"},
        {"deadlocks", "AwaitSilent", "", 1, "[^\n]*" + main_ends + "Call stack:\n.*"},
        {"deadlocks", "MainAlone", "", 1,
         "[^\n]*: error OVR3034: deadlock: CHANNELRECEIVE\\(\\) on channel #1 can never end, "
         "as every thread of the program waits without a time-out\nCall stack:\n.*"},
        {"deadlocks", "Mutexes", "ZARNO_TASK_WORKERS=1", 1,
         "[^\n]*" + main_ends + "Call stack:\n.*"},
        {"deadlocks", "SelfSend", "", 1, "[^\n]*" + main_ends + "Call stack:\n.*"},
        {"deadlocks", "HeldMutex", "", 1,
         "[^\n]*: error OVR3034: deadlock: LOCK of mutex #1 can never end, as every thread of "
         "the program waits without a time-out\nCall stack:\n.*"},
        {"deadlocks", "ExitWait", "", 3, "Main returns\n"},
    };
    for (const auto &c : cases) {
        const std::string trace = std::string(c.scenario) + " with '" + c.environment + "'";
        SCOPED_TRACE(trace);
        const std::string path =
            instantiate((std::string(c.file) + ".zarno").c_str(), "SCENARIO", c.scenario,
                        std::string(c.file) + "_" + c.scenario + ".zarno");
        const zt::script_run run = run_guarded(path, c.environment, 120);
        ASSERT_EQ(run.compile_status, 0) << run.compile_output;
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_TRUE(matches_whole(run.output, c.output)) << run.output;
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
