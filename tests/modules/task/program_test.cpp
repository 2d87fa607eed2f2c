// ASYNC routines, TASK values and the synchronization objects from compiled programs run by
// zarnovm; each source annotates the lines it must print, or the table gives a pattern for the
// whole output. Every run is its own process, so each starts its own task pool with the settings
// its environment gives.
//
// Every row of a table is a test case of its own, and CTest runs this executable as several
// shards side by side (tests/CMakeLists.txt): a busy machine then takes about the time of the
// longest rows, not of all of them in turn. A program is compiled once per build of zarnoc, in
// whichever shard first needs it, and every run is guarded: killed once it has taken far longer
// than what it waits for (a hung run then fails its status check).
#include <gtest/gtest.h>

#include <regex.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "vm/support/script_run.h"

namespace {

// Sanitizers slow a program down; ThreadSanitizer most.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif

std::string data_path(const std::string &file) {
    return std::string(ZARNO_TEST_DATA) + "/modules/task/" + file;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// The module compiled from data file `file` with every `placeholder` replaced by `text`: made
// once per build of zarnoc, in the build tree, under a name made from the source it compiles
// and zarnoc's own time stamp, so that every case and every shard shares it (a shard that finds
// it missing compiles into a file of its own and renames that into place). Empty, with a
// failure recorded, when it does not compile.
std::string module_of(const std::string &file, const std::string &placeholder = "",
                      const std::string &text = "") {
    std::string source = read_file(data_path(file));
    for (size_t at = placeholder.empty() ? std::string::npos : source.find(placeholder);
         at != std::string::npos; at = source.find(placeholder, at + text.size())) {
        source.replace(at, placeholder.size(), text);
    }
    struct stat compiler {};
    (void)stat((std::string(ZARNO_BUILD_DIR) + "/zarnoc").c_str(), &compiler);
    const std::string key = source + "\n" + std::to_string(compiler.st_mtim.tv_sec) + "." +
                            std::to_string(compiler.st_mtim.tv_nsec) + "." +
                            std::to_string(compiler.st_size);
    const std::string directory = std::string(ZARNO_BUILD_DIR) + "/tests/modules/task";
    const std::string stem = directory + "/" + file.substr(0, file.find('.')) + "-" +
                             std::to_string(std::hash<std::string>{}(key));
    const std::string module = stem + ".zbc";
    if (access(module.c_str(), R_OK) == 0) {
        return module;
    }
    int status = -1;
    (void)zt::run_command("mkdir -p '" + directory + "'", &status);
    const std::string unique = stem + "." + std::to_string(getpid());
    std::ofstream(unique + ".zarno") << source;
    std::string output;
    const int compiled = zt::compile_module(unique + ".zarno", unique + ".zbc", &output);
    std::remove((unique + ".zarno").c_str());
    if (compiled != 0 || std::rename((unique + ".zbc").c_str(), module.c_str()) != 0) {
        std::remove((unique + ".zbc").c_str());
        ADD_FAILURE() << file << " with " << text << " does not compile:\n" << output;
        return "";
    }
    return module;
}

// A run of a compiled module: guarded (killed after the guard's seconds) and timed.
struct timed_run {
    int status = -1;
    std::string output;  // standard output and standard error together
    double seconds = 0;
};

// The guard of a run at deadlock grace `grace_ms`: two minutes of work (more under the slower
// sanitizer) and three graces, far beyond what any of these programs takes even on a loaded
// machine (the ring of a thousand threads took nearly three minutes under the thread sanitizer
// there).
int guard_seconds(int grace_ms) {
    return 120 * kSlowdown + 3 * grace_ms / 1000;
}

// The submit time-out of every run whose environment names none: beyond any guard. A start that
// waits for room behind a hundred others, or a task queued while Main is slow to reach its wait,
// can take longer than the default on a loaded machine under the sanitizers, and only the rows
// that name a time-out measure it.
const std::string kLiftedSubmitTimeout = "ZARNO_TASK_SUBMIT_TIMEOUT_MS=3600000 ";

// `input`, when given, is a shell command whose output the program reads as its standard input.
timed_run run_timed(const std::string &module, const std::string &environment, int guard,
                    const std::string &input = "") {
    const auto start = std::chrono::steady_clock::now();
    const zt::script_run run = zt::run_module(
        module, "",
        (input.empty() ? "" : input + " | ") + kLiftedSubmitTimeout + environment +
            " timeout -s KILL " + std::to_string(guard));
    timed_run result;
    result.status = run.status;
    result.output = run.output;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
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

// Programs that print what their sources expect.
struct output_case {
    const char *file;
    const char *environment;
};

class TaskProgramOutput : public testing::TestWithParam<output_case> {};

TEST_P(TaskProgramOutput, PrintsWhatItsSourceExpects) {
    const output_case &c = GetParam();
    SCOPED_TRACE(std::string(c.file) + " with '" + c.environment + "'");
    const std::string module = module_of(c.file);
    ASSERT_FALSE(module.empty());
    const timed_run run = run_timed(module, c.environment, guard_seconds(1000));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(data_path(c.file)));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TaskProgramOutput,
    testing::Values(
        output_case{"async.zarno", ""},
        // One worker: waits end because a waiter runs its queued task itself or the pool
        // starts a spare thread for a blocked one.
        output_case{"fanout.zarno", "ZARNO_TASK_WORKERS=1"},
        output_case{"blocking.zarno", "ZARNO_TASK_WORKERS=1"},
        output_case{"blocking.zarno", "ZARNO_TASK_WORKERS=2"},
        output_case{"blocking.zarno", "ZARNO_TASK_WORKERS=4"},
        output_case{"cap.zarno", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2 "
                                 "ZARNO_TASK_SUBMIT_TIMEOUT_MS=300"},
        output_case{"sync.zarno", "ZARNO_TASK_WORKERS=2"},
        // A parent that keeps running hands each child to the idle thread.
        output_case{"handoff.zarno", "ZARNO_TASK_WORKERS=2"},
        // Thousands of tasks on one MUTEX, two ATOMICINTEGERs and one CHANNEL: exact totals.
        output_case{"stress.zarno", "ZARNO_TASK_WORKERS=8"}));

// A program of tasks that wait on each other, with its settings (a grace of 50 ms unless the
// environment names one), and what it must end with.
struct table_case {
    const char *file;      // stuck.zarno, deadlocks.zarno or busy.zarno
    const char *scenario;  // the expression Main prints
    const char *environment;
    int status;
    std::string output;  // a pattern for the whole output
    int grace_ms = 50;
    const char *input = "";  // a shell command that feeds the program's standard input
};

// A program the cap does not fit ends with the deadlock of a task that could not start, or,
// when the refusals released nobody, with that of a wait.
const std::string kDeadlock =
    "OVR3034: deadlock: (the task cannot start, as every thread of the program waits and "
    "all [0-9]+ pool threads are taken \\(raise ZARNO_TASK_MAX_THREADS\\)|[^\n]* can "
    "never end, as every thread of the program waits without a time-out)";
// Main's wait ends with the deadlock, uncaught: its own AWAIT, or, when the task it awaits had
// its wait ended first and faulted before the rule reached Main's, the task's ERROR that AWAIT
// throws as it is (without Main's call stack).
const std::string kMainEnds = "[^\n]*: error OVR3034: deadlock: [^\n]* can never end, as every "
                              "thread of the program waits without a time-out\n(Call stack:\n.*)?";

class TaskProgramTable : public testing::TestWithParam<table_case> {};

// The programs the cap fits answer exactly; the ones it does not, and the plain deadlocks, end
// with the deadlock error once every thread waits, and none hangs. The busy wakers answer even
// with no grace at all.
TEST_P(TaskProgramTable, AnswersOrEndsWithTheDeadlockNeverHangs) {
    const table_case &c = GetParam();
    SCOPED_TRACE(std::string(c.scenario) + " with '" + c.environment + "'");
    const std::string module = module_of(c.file, "SCENARIO", c.scenario);
    ASSERT_FALSE(module.empty());
    const timed_run run =
        run_timed(module,
                  "ZARNO_TASK_DEADLOCK_GRACE_MS=" + std::to_string(c.grace_ms) + " " +
                      c.environment,
                  guard_seconds(c.grace_ms), c.input);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_TRUE(matches_whole(run.output, c.output)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Stuck, TaskProgramTable,
    testing::Values(
        table_case{"stuck.zarno", "Ring()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2", 0,
                   kDeadlock + "\n"},
        table_case{"stuck.zarno", "Ring()", "ZARNO_TASK_WORKERS=2 ZARNO_TASK_MAX_THREADS=4", 0,
                   kDeadlock + "\n"},
        table_case{"stuck.zarno", "Ring()", "ZARNO_TASK_WORKERS=4 ZARNO_TASK_MAX_THREADS=16", 0,
                   kDeadlock + "\n"},
        table_case{"stuck.zarno", "Ring()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=32", 0,
                   "1000\n"},
        table_case{"stuck.zarno", "Helpers()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2", 0,
                   kDeadlock + "\n"},
        table_case{"stuck.zarno", "Helpers()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=16",
                   0, "8\n"},
        table_case{"stuck.zarno", "Pipeline()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2",
                   0, kDeadlock + "\n"},
        table_case{"stuck.zarno", "Pipeline()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=8",
                   0, "5350\n"},
        table_case{"stuck.zarno", "MutexProducers()",
                   "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=4", 0, kDeadlock + "\n"},
        table_case{"stuck.zarno", "MutexProducers()",
                   "ZARNO_TASK_WORKERS=2 ZARNO_TASK_MAX_THREADS=16", 0, "360\n"},
        table_case{"stuck.zarno", "Barrier()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=4", 0,
                   kDeadlock + "\n"},
        table_case{"stuck.zarno", "Barrier()", "", 0, "36\n"},
        table_case{"stuck.zarno", "Gates()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2", 0,
                   kDeadlock + " gates 3\n"},
        table_case{"stuck.zarno", "Gates()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=4", 0,
                   "leaf 7 gates 3\n"},
        table_case{"stuck.zarno", "ManyToMany()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2",
                   0, "(50500|" + kDeadlock + ")\n"},
        table_case{"stuck.zarno", "ManyToMany()",
                   "ZARNO_TASK_WORKERS=2 ZARNO_TASK_MAX_THREADS=32", 0, "50500\n"},
        // Workers fed by Main: twelve tasks wait on a CHANNEL that Main feeds only after
        // starting them all; the starts beyond the cap wait in the queue, Main runs meanwhile.
        table_case{"stuck.zarno", "MainFeeds()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=8",
                   0, "78\n"},
        // One worker, a cap of one: a released thread is not counted blocked.
        table_case{"stuck.zarno", "OpenGate()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=1",
                   0, "20 of 20 answered 1 2\n"},
        // A thousand tasks waiting at once, and 500 pairs whose producers all wait first: the
        // default cap fits both.
        table_case{"stuck.zarno", "BigRing()", "", 0, "2000\n"},
        table_case{"stuck.zarno", "Pairs()", "", 0, "7000\n"},
        // 300 x Fan(100) fill the queue of 256: Main and the fans wait for room.
        table_case{"stuck.zarno", "Fans()", "", 0, "1515000\n"},
        // The same on one processor, where a pool thread often finds only holes at the head of
        // the full queue (jobs their awaiters ran): the room it makes still reaches a waiter.
        table_case{"stuck.zarno", "Fans()", "taskset -c 0", 0, "1515000\n"},
        // A producer whose starts fill the queue, then start the consumer of its next send.
        table_case{"stuck.zarno", "FillQueue()", "", 0, "result 301\n"},
        table_case{"stuck.zarno", "FillSmallQueue()",
                   "ZARNO_TASK_WORKERS=1 ZARNO_TASK_QUEUE_CAPACITY=1", 0, "result 44\n"},
        // Timed waits are no waits for good: nothing is refused while they last.
        table_case{"stuck.zarno", "TimedWaits()",
                   "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=2 "
                   "ZARNO_TASK_SUBMIT_TIMEOUT_MS=300",
                   0, "5 0\n"}));

INSTANTIATE_TEST_SUITE_P(
    Deadlocks, TaskProgramTable,
    testing::Values(
        table_case{"deadlocks.zarno", "CrossReceive()", "", 1, kMainEnds},
        table_case{"deadlocks.zarno", "AwaitSilent()", "", 1, kMainEnds},
        table_case{"deadlocks.zarno", "MainAlone()", "", 1,
                   "[^\n]*: error OVR3034: deadlock: CHANNELRECEIVE\\(\\) on channel #1 can "
                   "never end, as every thread of the program waits without a "
                   "time-out\nCall stack:\n.*"},
        table_case{"deadlocks.zarno", "Mutexes()", "ZARNO_TASK_WORKERS=1", 1, kMainEnds},
        table_case{"deadlocks.zarno", "SelfSend()", "", 1, kMainEnds},
        table_case{"deadlocks.zarno", "HeldMutex()", "", 1,
                   "[^\n]*: error OVR3034: deadlock: LOCK of mutex #1 can never end, as every "
                   "thread of the program waits without a time-out\nCall stack:\n.*"},
        table_case{"deadlocks.zarno", "ExitWait()", "", 3, "Main returns\n"},
        // Idle spare threads that wake to see whether they may end, or end, never restart the
        // grace: at the default grace beside four of them, and beside one at graces longer
        // than its idle timer.
        table_case{"deadlocks.zarno", "IdleSpares()", "", 1, "slept 4900\n" + kMainEnds, 1000},
        table_case{"deadlocks.zarno", "IdleSpare()", "ZARNO_TASK_WORKERS=1", 1,
                   "slept 1\n" + kMainEnds, 3000},
        table_case{"deadlocks.zarno", "IdleSpare()", "ZARNO_TASK_WORKERS=1", 1,
                   "slept 1\n" + kMainEnds, 10000}));

// Waits for good whose waker is busy with something else: no deadlock, with no grace at all.
INSTANTIATE_TEST_SUITE_P(
    BusyWakers, TaskProgramTable,
    testing::Values(table_case{"busy.zarno", "Sleeping()", "", 0, "600\n", 0},
                    table_case{"busy.zarno", "MainSleeps()", "", 0, "7\n", 0},
                    table_case{"busy.zarno", "Computing()", "", 0, "899998\n", 0},
                    table_case{"busy.zarno", "MainComputes()", "", 0, "899998\n", 0},
                    table_case{"busy.zarno", "Pipe()", "", 0, "piped0\n", 0,
                               "(sleep 0.3; echo piped)"},
                    table_case{"busy.zarno", "WebSocket()", "", 0, "echo:hello 1\n", 0},
                    table_case{"busy.zarno", "Database()", "", 0, "2001000\n", 0},
                    table_case{"busy.zarno", "Regex()", "", 0, "60000\n", 0},
                    table_case{"busy.zarno", "Crypto()", "", 0, "64\n", 0},
                    table_case{"busy.zarno", "MutexSleep()", "", 0, "locked 1\n", 0},
                    table_case{"busy.zarno", "AwaitChain()", "", 0, "3\n", 0},
                    table_case{"busy.zarno", "TimedPolls()", "", 0, "30\n", 0}));

// Programs with many more tasks than the cap lets start, at the default grace.
struct cap_case {
    const char *scenario;
    const char *environment;
};

class TaskProgramBeyondTheCap : public testing::TestWithParam<cap_case> {};

// The program ends with the deadlock after about the grace, however many tasks are queued: every
// task queued when the rule fires fails at once, and the tasks started after them as soon as
// every thread waits again. Its time is measured against the same run with no grace: at most
// two graces more (a ring's Main wakes a pool thread with its token after the refusals, and
// that thread's new wait takes a grace of its own) and a margin of seconds for a busy machine.
// A grace per refill of the queue would take dozens of graces.
TEST_P(TaskProgramBeyondTheCap, EndsWithTheDeadlockAfterAboutTheGrace) {
    const cap_case &c = GetParam();
    SCOPED_TRACE(std::string(c.scenario) + " with '" + c.environment + "'");
    const std::string module = module_of("stuck.zarno", "SCENARIO", c.scenario);
    ASSERT_FALSE(module.empty());
    constexpr int kGraceMs = 1000;
    double seconds[2] = {0, 0};
    for (const int grace_ms : {0, kGraceMs}) {
        const timed_run run = run_timed(
            module, "ZARNO_TASK_DEADLOCK_GRACE_MS=" + std::to_string(grace_ms) + " " +
                        c.environment,
            guard_seconds(grace_ms));
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(matches_whole(run.output, kDeadlock + "\n")) << run.output;
        seconds[grace_ms == 0 ? 0 : 1] = run.seconds;
    }
    EXPECT_LE(seconds[1], 3 * seconds[0] + 2 * kGraceMs / 1000.0 + 5 * kSlowdown)
        << "no grace: " << seconds[0] << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Rings, TaskProgramBeyondTheCap,
    testing::Values(cap_case{"RingOf(300, 2)", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=1"},
                    cap_case{"RingOf(300, 2)", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=4"},
                    cap_case{"RingOf(300, 2)", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=16"},
                    cap_case{"RingOf(1000, 2)", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=1"},
                    cap_case{"RingOf(1000, 2)", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=4"},
                    cap_case{"RingOf(1000, 2)",
                             "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=16"},
                    cap_case{"Pairs()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=1"},
                    cap_case{"Pairs()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=4"},
                    cap_case{"Pairs()", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=16"},
                    // A queue of one: a refill per task.
                    cap_case{"RingOf(60, 2)", "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=16 "
                                              "ZARNO_TASK_QUEUE_CAPACITY=1"},
                    // Every pool thread runs a fan whose start waits for room: each refusal
                    // gives those starts room, and they refill the queue at once.
                    cap_case{"FansOf(100, 300)",
                             "ZARNO_TASK_WORKERS=1 ZARNO_TASK_MAX_THREADS=16"}));

// A chain of awaits longer than one pool thread's stack holds, on one and on four workers. Every
// level keeps a task runtime alive (about 18 KB in a release build, some 600 KB resident under
// the sanitizers), so the sanitizer builds run a shorter chain that still crosses a thread
// under AddressSanitizer. Under ThreadSanitizer even 2,000 levels stay on the first thread and
// take 5.6 GB and four minutes on a loaded machine; it runs 1,000, nested all the same.
class TaskProgramDeepChain : public testing::TestWithParam<const char *> {};

TEST_P(TaskProgramDeepChain, Answers) {
#if defined(__SANITIZE_THREAD__)
    const char *levels = "1000";
#elif defined(__SANITIZE_ADDRESS__)
    const char *levels = "2000";
#else
    const char *levels = "20000";
#endif
    const std::string module = module_of("deep.zarno", "LEVELS", levels);
    ASSERT_FALSE(module.empty());
    const timed_run run = run_timed(module, GetParam(), guard_seconds(1000));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, ".T.\n");
}

INSTANTIATE_TEST_SUITE_P(Workers, TaskProgramDeepChain,
                         testing::Values("ZARNO_TASK_WORKERS=1", "ZARNO_TASK_WORKERS=4"));

// The worker count as THREADPOOLSIZE reports it: ZARNO_ before ORVEL_, an empty ZARNO_ value
// hiding the ORVEL_ one, and malformed or out-of-range values taking the default of 4.
TEST(TaskProgram, WorkerCountFromTheEnvironment) {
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
    const std::string module = module_of("pool_size.zarno");
    ASSERT_FALSE(module.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.environment);
        const timed_run run =
            run_timed(module,
                      std::string("env -u ZARNO_TASK_WORKERS -u ORVEL_TASK_WORKERS ") +
                          c.environment,
                      guard_seconds(1000));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, c.printed);
    }
}

}  // namespace
