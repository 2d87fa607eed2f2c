// The zarnovm command line, run as a separate process: which command each argument list
// reaches, what it prints on which stream, and the exit status. The modules it runs are
// compiled from tests/data/cli/*.zarno at build time.
#include <gmock/gmock.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "database/core/database.h"
#include "cli/cli.h"
#include "cli/cli_internal.h"
#include "host/support/process_run.h"
#include "network/websocket/websocket.h"
#include "runtime/platform/platform.h"

namespace {

using host_test::process_output;
using host_test::run_process;
using host_test::zarnovm_path;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::string module_path(const std::string &name) {
    return std::string(ZARNO_BUILD_DIR) + "/tests/cli/" + name + ".zbc";
}

// The source name a fixture module records: the path zarnoc was given, relative or not.
std::string source_pattern(const std::string &name) {
    // Made for MatchesRegex: any directory may come before /cli/, but no line break, so the
    // pattern stays within one line of a report.
    return "[^\n]*/cli/" + name + "\\.zarno";
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The platform names are asked from the library rather than written out, so the expected line
// holds on each system and compiler the tests are built with.
std::string version_line() {
    return std::string("zarnovm 1.1.0 (") + ov_platform_os_name() + " " + ov_platform_arch_name() +
           ", built with " + ov_platform_compiler_name() +
           "; Zarno Linux adapter / ABI-1.12-01 / GUI ABI 1.10)\n";
}

// The help is the version line followed by the stored usage text, so a change to the usage must be
// made in usage.expected too.
std::string help_text() {
    return version_line() + read_text(std::string(ZARNO_TEST_DATA) + "/cli/usage.expected");
}

const char kEngine[] =
    "dedicated-bytecode-dispatch\nZarnoVM ABI 1.12; bytecode format 1.3; bundle format 1.3; web "
    "ABI 1.0; database ABI 1.3; WebSocket ABI 1.0; GUI ABI 1.10\n";

// The SQLite version is that of the header the test was compiled with, while the OpenSSL text
// comes from the library loaded at run time. Both must agree with what the separate zarnovm
// process reports.
std::string provider_report() {
    return std::string(
               "Zarno Linux Phase 8 providers\n"
               "providers: sqlite, ostradb, ws/wss\n"
               "  database ABI: 1.3\n"
               "  WebSocket ABI: 1.0\n"
               "  SQLite runtime: ") +
           SQLITE_VERSION + "\n  OpenSSL runtime: " + OpenSSL_version(OPENSSL_VERSION) +
           "\n"
           "  database provider: sqlite (SQLite; flags=0x0000003d)\n"
           "  database provider: ostradb (OstraDB; flags=0x00000036)\n"
           "  database provider: postgresql (PostgreSQL; flags=0x0000003e)\n"
           "  outbound WebSocket: ws/wss\n"
           "  standalone factories: SQLITEOPEN, WSCLIENT (OVM ABI 1.9); POSTGRESOPEN (OVM ABI "
           "1.11)\n"
           "  summary: sqlite ostradb ws/wss\n";
}

// One command line and what it must do. Matchers instead of strings let one table mix exact texts,
// beginnings and patterns.
struct cli_case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int status;
    Matcher<const std::string &> out;
    Matcher<const std::string &> err;
};

std::string describe(const cli_case &c) {
    std::string text = "zarnovm";
    for (const std::string &argument : c.arguments) {
        // The quotes keep an empty argument visible in a failure message, as in: zarnovm 'web'
        // '--port' ''.
        text += " '" + argument + "'";
    }
    for (const std::string &entry : c.environment) {
        text += " [" + entry + "]";
    }
    return text;
}

// The cases run side by side (each zarnovm is a process of its own); the checks follow in order.
void run_cases(const std::vector<cli_case> &cases) {
    std::vector<std::future<process_output>> outputs;
    for (const cli_case &c : cases) {
        // std::launch::async gives each case a thread at once; the default policy may put the run
        // off until get(). The reference to `c` stays valid because the caller's vector outlives
        // the futures.
        outputs.push_back(std::async(std::launch::async, [&c] {
            return run_process(zarnovm_path(), c.arguments, c.environment);
        }));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const cli_case &c = cases[i];
        // Names the case in each failure below, as all of them report the same source lines.
        SCOPED_TRACE(describe(c));
        const process_output output = outputs[i].get();
        EXPECT_EQ(output.status, c.status);
        EXPECT_THAT(output.out, c.out);
        EXPECT_THAT(output.err, c.err);
    }
}

// A bundle name that reached the bundle layer: the file does not exist, so opening it fails.
std::string bundle_absent(const std::string &path) {
    return "bundle: error OVA8002: cannot open '" + path + "': No such file or directory\n";
}
// The status of a command line or setting that is refused before anything runs, as distinct from
// the 1 of a command that was tried and failed.
const char kUsageStatus = 2;

TEST(CommandLine, TextsForOneArgumentAndNone) {
    // The ABI pairs of the engine text are constants of the text; they must still say what the
    // subsystems report.
    EXPECT_EQ(zarno_database_abi_version(), 0x00010003u);
    // The upper 16 bits hold the major number and the lower 16 the minor one: 0x00010000 is the
    // 1.0 of the engine text, and 0x00010003 above is its 1.3.
    EXPECT_EQ(zarno_websocket_abi_version(), 0x00010000u);
    // Help that was asked for goes to standard output with status 0. The same text answers a
    // malformed command line on standard error with status 2, so a script can tell the two apart.
    run_cases({
        {{}, {}, 0, Eq(help_text()), IsEmpty()},
        {{"--help"}, {}, 0, Eq(help_text()), IsEmpty()},
        {{"-h"}, {}, 0, Eq(help_text()), IsEmpty()},
        {{"--version"}, {}, 0, Eq(version_line()), IsEmpty()},
        {{"--engine"}, {}, 0, Eq(kEngine), IsEmpty()},
        {{"engine"}, {}, 0, Eq(kEngine), IsEmpty()},
        {{"--providers"}, {}, 0, Eq(provider_report()), IsEmpty()},
        {{"providers"}, {}, 0, Eq(provider_report()), IsEmpty()},
        // Option words are exact: anything else with one argument is a module path.
        {{"--HELP"}, {}, 1, IsEmpty(), StartsWith("bytecode:")},
        {{"verify"}, {}, 1, IsEmpty(), StartsWith("bytecode:")},
        {{"--version", "x"}, {}, kUsageStatus, IsEmpty(), Eq(help_text())},
        {{"info", "a.zbc", "b.zbc"}, {}, kUsageStatus, IsEmpty(), Eq(help_text())},
        {{"frobnicate", module_path("exit3")}, {}, kUsageStatus, IsEmpty(), Eq(help_text())},
    });
}

TEST(CommandLine, ModuleRuns) {
    // The position 7:12 must appear twice, in the error line and in the call stack. MatchesRegex
    // compares the whole text, so nothing may follow the stack.
    const Matcher<const std::string &> divzero_report =
        MatchesRegex(source_pattern("divzero") +
                     ":7:12: error OVR3005: division by zero\nCall stack:\n  at Main \\(" +
                     source_pattern("divzero") + ":7:12\\)\n");
    // The module's result becomes the exit status, of which the system keeps the low 8 bits: -1
    // arrives as 255. What a program printed before a run-time error stays on standard output, and
    // the report goes to standard error.
    run_cases({
        {{module_path("exit3")}, {}, 3, IsEmpty(), IsEmpty()},
        {{module_path("minus1")}, {}, 255, IsEmpty(), IsEmpty()},
        {{module_path("loop")}, {}, 7, Eq("2001000\n"), IsEmpty()},
        {{module_path("divzero")}, {}, 1, Eq("before\n"), divzero_report},
        {{module_path("imports")},
         {},
         1,
         IsEmpty(),
         Eq("zarnovm: direct Phase 6 .zbc execution requires a self-contained module; package "
            "imported modules into a verified .zapp application\n")},
        {{"missing.zbc"}, {}, 1, IsEmpty(), StartsWith("bytecode:0: error OVB")},
        {{"profile", module_path("exit3")},
         {},
         3,
         MatchesRegex("ZarnoVM profile\n  elapsed_ns: [0-9]+\n  instructions: [0-9]+\n  "
                      "function_calls: 1\n  function_returns: 1\n  runtime_errors: 0\n  "
                      "maximum_call_depth: 1\n  modules_executed: 1\n"),
         IsEmpty()},
        // The profile follows the error report, whatever the outcome.
        {{"--profile", module_path("divzero")},
         {},
         1,
         AllOf(StartsWith("before\nZarnoVM profile\n"), HasSubstr("  runtime_errors: 1\n")),
         divzero_report},
    });
}

TEST(CommandLine, ModuleInspection) {
    const std::string exit3 = module_path("exit3");
    // The ABI minor number and the id are left open, since they may change with a rebuild; the id
    // must still be 64 hexadecimal digits.
    const Matcher<const std::string &> verified = MatchesRegex(
        "Bytecode verification OK: exit3 0\\.0\\.0 \\(format 1\\.3, VM ABI 1\\.[0-9]+, "
        "id [0-9a-f]{64}\\)\n");
    // The origin is compared as plain text because a build path may contain characters special to
    // a regular expression. The patterns begin with .* since MatchesRegex must cover the whole
    // output, line breaks included.
    const Matcher<const std::string &> described =
        AllOf(StartsWith("Zarno bytecode module\n  origin: " + exit3 + "\n"),
              MatchesRegex(".*\n  source: " + source_pattern("exit3") +
                           "\n  module: exit3\n  version: 0\\.0\\.0\n  format: 1\\.3\n.*"),
              HasSubstr("\n  functions: 1\n  classes: 0\n  imports: 0\n  exports: 1\n  required "
                        "capabilities: 0x0000000000000000\n"),
              MatchesRegex(".*\n  image bytes: [0-9]+\n.*\n  id: [0-9a-f]{64}\n"));
    // The word and the option spelling of a command must give the same result. None of these
    // commands runs the module, so exit3 gives 0 here instead of its own 3.
    run_cases({
        {{"verify", exit3}, {}, 0, verified, IsEmpty()},
        {{"--verify", exit3}, {}, 0, verified, IsEmpty()},
        {{"info", exit3}, {}, 0, described, IsEmpty()},
        {{"--info", exit3}, {}, 0, described, IsEmpty()},
        {{"--bundle-info", exit3}, {}, 0, described, IsEmpty()},
        // A module with imports loads and describes itself; only running it is refused.
        {{"info", module_path("imports")}, {}, 0, HasSubstr("\n  imports: 1\n"), IsEmpty()},
        {{"disasm", exit3}, {}, 0, StartsWith("; Zarno portable bytecode 1.3\n"), IsEmpty()},
        {{"disassemble", exit3}, {}, 0, StartsWith("; Zarno portable bytecode 1.3\n"), IsEmpty()},
        {{"--disassemble", exit3}, {}, 0, StartsWith("; Zarno portable bytecode"), IsEmpty()},
        {{"verify", "missing.zbc"}, {}, 1, IsEmpty(), StartsWith("bytecode:0: error OVB")},
        {{"info", "missing.zbc"}, {}, 1, IsEmpty(), StartsWith("bytecode:0: error OVB")},
        // The running commands alone read the limits.
        {{"verify", exit3}, {"ZARNO_MAX_STEPS=bad"}, 0, verified, IsEmpty()},
    });
}

TEST(CommandLine, BundleNamesReachTheBundleCommands) {
    // None of these files exists. disasm and profile refuse the name by its ending alone, before
    // any file is opened, while the other commands get as far as the bundle layer and fail on the
    // open. The mixed-case names show that the ending counts in any letter case.
    run_cases({
        {{"disasm", "app.zapp"},
         {},
         1,
         IsEmpty(),
         Eq("zarnovm: 'app.zapp' is an application bundle, not bytecode\n")},
        {{"profile", "app.ZApp"},
         {},
         kUsageStatus,
         IsEmpty(),
         Eq("zarnovm: bundle profiling is not part of Linux port Phase 6\n")},
        {{"app.zapp"}, {}, 1, IsEmpty(), Eq(bundle_absent("app.zapp"))},
        {{"APP.OAPP", "first", "second"}, {}, 1, IsEmpty(), Eq(bundle_absent("APP.OAPP"))},
        {{"verify", "app.oapp"}, {}, 1, IsEmpty(), Eq(bundle_absent("app.oapp"))},
        {{"info", "app.zapp"}, {}, 1, IsEmpty(), Eq(bundle_absent("app.zapp"))},
    });
}

TEST(CommandLine, ServeAndWeb) {
    // The native number 2 is ENOENT, the system error behind the "No such file or directory" text.
    const char *no_configuration =
        "zarno backend: cannot open backend configuration 'server.conf': No such file or "
        "directory [ZBE1501] (native 2)\n";
    const char *path_required = "zarnovm web: an application.zapp path is required\n";
    // Options are checked before the bundle is opened: the malformed lines give status 2 although
    // app.zapp does not exist, and the well-formed ones give 1 for the missing file. The numbers
    // sit at the edges: 65535 and 4294967295 are accepted, 70000 and 4294967296 are not.
    run_cases({
        {{"serve"}, {}, kUsageStatus, IsEmpty(), HasSubstr("  zarnovm serve <application.zbc|")},
        {{"serve", "app.zapp", "--config", "server.conf"}, {}, 1, IsEmpty(), Eq(no_configuration)},
        {{"web"}, {}, kUsageStatus, IsEmpty(), Eq(path_required)},
        {{"web", "--no-browser", "--trace"}, {}, kUsageStatus, IsEmpty(), Eq(path_required)},
        {{"web", "--port"},
         {},
         kUsageStatus,
         IsEmpty(),
         Eq("zarnovm web: --port requires a value\n")},
        {{"web", "app.zapp", "--timeout-ms"},
         {},
         kUsageStatus,
         IsEmpty(),
         Eq("zarnovm web: --timeout-ms requires a value\n")},
        {{"web", "--port", "70000", "app.zapp"},
         {},
         kUsageStatus,
         IsEmpty(),
         Eq("zarnovm web: invalid numeric value '70000'\n")},
        {{"web", "--port", "", "app.zapp"},
         {},
         kUsageStatus,
         IsEmpty(),
         Eq("zarnovm web: invalid numeric value ''\n")},
        {{"web", "--port", "-1", "app.zapp"},
         {},
         kUsageStatus,
         IsEmpty(),
         Eq("zarnovm web: invalid numeric value '-1'\n")},
        {{"web", "--timeout-ms", "4294967296", "app.zapp"},
         {},
         kUsageStatus,
         IsEmpty(),
         Eq("zarnovm web: invalid numeric value '4294967296'\n")},
        {{"web", "--bogus", "app.zapp"},
         {},
         kUsageStatus,
         IsEmpty(),
         Eq("zarnovm web: unknown option '--bogus'\n")},
        {{"web", "app.zapp", "other.zapp"},
         {},
         kUsageStatus,
         IsEmpty(),
         Eq("zarnovm web: only one application bundle may be supplied\n")},
        // Well-formed options reach the bundle, which does not exist.
        {{"web", "--verify", "app.zapp"}, {}, 1, IsEmpty(), Eq(bundle_absent("app.zapp"))},
        {{"web", "--port", "65535", "--timeout-ms", "4294967295", "--no-url", "--keep-running",
          "app.zapp"},
         {},
         1,
         IsEmpty(),
         Eq(bundle_absent("app.zapp"))},
    });
}

TEST(CommandLine, DbEnvPairsAreTakenAnywhere) {
    const std::string exit3 = module_path("exit3");
    const char *refused = "zarnovm: --db-env requires a nonempty path\n";
    // The pair is taken out before the command is chosen, so it may stand in front, behind or
    // twice, and the remaining words decide. A pair without a value, or with an empty one, is
    // refused even when the rest of the line is valid.
    run_cases({
        {{"--db-env", "/etc/zarno/db_env.conf"}, {}, 0, Eq(help_text()), IsEmpty()},
        // The value is never read as an option: nothing is left, so the help is printed.
        {{"--db-env", "--help"}, {}, 0, Eq(help_text()), IsEmpty()},
        {{"--db-env", "a.conf", "--version"}, {}, 0, Eq(version_line()), IsEmpty()},
        {{exit3, "--db-env", "a.conf"}, {}, 3, IsEmpty(), IsEmpty()},
        {{"--db-env", "a.conf", "verify", exit3, "--db-env", "b.conf"},
         {},
         0,
         StartsWith("Bytecode verification OK: exit3"),
         IsEmpty()},
        {{"--db-env"}, {}, kUsageStatus, IsEmpty(), Eq(refused)},
        {{"--db-env", ""}, {}, kUsageStatus, IsEmpty(), Eq(refused)},
        {{exit3, "--db-env"}, {}, kUsageStatus, IsEmpty(), Eq(refused)},
        {{"--db-env", "a.conf", "--db-env"}, {}, kUsageStatus, IsEmpty(), Eq(refused)},
    });
}

TEST(CommandLine, StepAndDepthLimitsFromTheEnvironment) {
    const std::string loop = module_path("loop");
    const std::string deep = module_path("deep");
    const char *bad_steps = "error: ZARNO_MAX_STEPS must be 0 (unlimited) or a positive integer\n";
    const char *bad_depth = "error: ZARNO_MAX_CALL_DEPTH must be a positive integer\n";
    // The same budget must stop the loop whichever variable sets it, so the cases below share this
    // matcher; it leaves the position before the error code open.
    const Matcher<const std::string &> over_budget =
        HasSubstr("error OVR3007: execution step limit of 100 was exceeded\n");
    const Matcher<const std::string &> too_deep =
        HasSubstr("error OVR3008: call depth limit of 5 was exceeded\n");
    // The ORVEL_ twin counts when the ZARNO_ variable is not set at all. With both present the
    // first decides: 100 from ZARNO_ stops the loop although the twin says 0. Without a limit,
    // loop ends with 7 and deep with 40, which shows that the program ran to its end.
    std::vector<cli_case> cases = {
        {{loop}, {"ZARNO_MAX_STEPS=100"}, 1, IsEmpty(), over_budget},
        {{loop}, {"ORVEL_MAX_STEPS=100"}, 1, IsEmpty(), over_budget},
        {{loop}, {"ZARNO_MAX_STEPS=100", "ORVEL_MAX_STEPS=0"}, 1, IsEmpty(), over_budget},
        // An empty ZARNO_ value hides the twin and means no budget, as 0 does.
        {{loop}, {"ZARNO_MAX_STEPS=", "ORVEL_MAX_STEPS=100"}, 7, Eq("2001000\n"), IsEmpty()},
        {{loop}, {"ZARNO_MAX_STEPS=0"}, 7, Eq("2001000\n"), IsEmpty()},
        {{loop}, {"ZARNO_MAX_STEPS=18446744073709551615"}, 7, Eq("2001000\n"), IsEmpty()},
        {{loop}, {"ORVEL_MAX_STEPS=abc"}, kUsageStatus, IsEmpty(), Eq(bad_steps)},
        {{deep}, {}, 40, IsEmpty(), IsEmpty()},
        {{deep}, {"ZARNO_MAX_CALL_DEPTH=5"}, 1, IsEmpty(), too_deep},
        {{deep}, {"ORVEL_MAX_CALL_DEPTH=5"}, 1, IsEmpty(), too_deep},
        {{deep}, {"ZARNO_MAX_CALL_DEPTH="}, 40, IsEmpty(), IsEmpty()},
        {{deep}, {"ORVEL_MAX_CALL_DEPTH=x"}, kUsageStatus, IsEmpty(), Eq(bad_depth)},
        {{"profile", deep}, {"ZARNO_MAX_CALL_DEPTH=0"}, kUsageStatus, IsEmpty(), Eq(bad_depth)},
    };
    // Digits alone are accepted: no sign, space, prefix or trailing text. The last value is one
    // above the largest 64-bit number and must be refused, not wrapped round to 0, which would
    // mean no budget.
    for (const char *value : {"10x", "-1", "+5", " 5", "5 ", "0x10", "18446744073709551616"}) {
        cases.push_back({{loop},
                         {std::string("ZARNO_MAX_STEPS=") + value},
                         kUsageStatus,
                         IsEmpty(),
                         Eq(bad_steps)});
    }
    // 0 stands among the refused values here, because a call depth has no unlimited setting as the
    // step budget does.
    for (const char *value : {"0", "-3", "+5", "5 ", "99999999999999999999"}) {
        cases.push_back({{deep},
                         {std::string("ZARNO_MAX_CALL_DEPTH=") + value},
                         kUsageStatus,
                         IsEmpty(),
                         Eq(bad_depth)});
    }
    run_cases(cases);
}

TEST(CommandLine, FirstRunBuiltinsFromARunningModule) {
    host_test::scratch_dir home;
    // The data directory is the application's name under the home that the variable gives.
    // Pointing it at a scratch directory keeps the test out of the user's real data.
    const std::string dir = home.at("org.example.cli");
    run_cases({
        {{module_path("first_run")},
         {"ZARNO_APP_DATA_HOME=" + home.path()},
         0,
         Eq(dir + "\n11\ncolour=blue\n.T.\n0\n"),
         IsEmpty()},
    });
    struct stat status;
    ASSERT_EQ(stat(dir.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also holds. The directory must be open to its
    // owner alone, and so must the settings file below, with no execute bit.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/settings.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// The libraries the host ships are taken from "lib" beside the executable before the system's,
// and a libssl of the system takes a shipped libcrypto; a program that opens none of them looks
// for nothing there. The loader's report (LD_DEBUG=libs) names each file it initialises.
TEST(CommandLine, ExecutableFindsShippedLibrariesBesideItselfFirst) {
    // dladdr tells which file the test's own OpenSSL was loaded from. Its directory is taken as
    // the place of all three system libraries copied below.
    Dl_info crypto{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&OpenSSL_version), &crypto), 0);
    const std::filesystem::path system = std::filesystem::path(crypto.dli_fname).parent_path();
    host_test::scratch_dir dir;
    // The executable is copied so that a "lib" can be set up beside it without touching the build
    // tree.
    const std::string zarnovm = dir.at("zarnovm");
    const std::string lib = dir.at("lib");
    std::filesystem::copy_file(zarnovm_path(), zarnovm);
    std::filesystem::create_directory(lib);
    // copy_file throws when a source is missing, so a system without one of these libraries fails
    // here and not in a later comparison.
    for (const char *name : {"libcrypto.so.3", "libssl.so.3", "libpcre2-8.so.0"}) {
        std::filesystem::copy_file(system / name, lib + "/" + name);
    }
    // The files of that name the run initialised.
    const auto loaded = [](const std::string &report, const std::string &name) {
        // Collects the path after each "calling init: " up to the end of its line, so "calling
        // init: /x/lib/libssl.so.3" gives /x/lib/libssl.so.3. A library mapped from two places
        // would appear twice.
        std::vector<std::string> files;
        const std::string mark = "calling init: ";
        for (size_t at = report.find(mark); at != std::string::npos;
             at = report.find(mark, at + 1)) {
            const size_t start = at + mark.size();
            const std::string file = report.substr(start, report.find('\n', start) - start);
            // The slash makes the whole file name match, not just the end of a longer one.
            if (file.ends_with("/" + name)) {
                files.push_back(file);
            }
        }
        return files;
    };
    using files = std::vector<std::string>;

    // The loader writes its report to standard error, so the program's own output can still be
    // compared exactly.
    const process_output digest = run_process(zarnovm, {module_path("digest")}, {"LD_DEBUG=libs"});
    EXPECT_EQ(digest.status, 0) << digest.err;
    EXPECT_EQ(digest.out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n32\n");
    // Comparing with a list of one checks two things: the shipped file was used, and no second
    // copy from the system was initialised.
    EXPECT_EQ(loaded(digest.err, "libcrypto.so.3"), files{lib + "/libcrypto.so.3"});
    EXPECT_EQ(loaded(digest.err, "libssl.so.3"), files{lib + "/libssl.so.3"});

    const process_output regex = run_process(zarnovm, {module_path("regex_math")}, {"LD_DEBUG=libs"});
    EXPECT_EQ(regex.status, 0) << regex.err;
    EXPECT_EQ(regex.out, ".T.\na+b+c\n4\n1024\n3\n");
    EXPECT_EQ(loaded(regex.err, "libpcre2-8.so.0"), files{lib + "/libpcre2-8.so.0"});

    // With the shipped libssl gone, the search must go on to the system's.
    std::filesystem::remove(lib + "/libssl.so.3");
    const process_output system_ssl =
        run_process(zarnovm, {module_path("digest")}, {"LD_DEBUG=libs"});
    EXPECT_EQ(system_ssl.status, 0) << system_ssl.err;
    // The system's libssl needs a libcrypto as well. It must settle for the shipped one already
    // loaded, since two copies in one process would each keep their own state.
    EXPECT_EQ(loaded(system_ssl.err, "libcrypto.so.3"), files{lib + "/libcrypto.so.3"});
    const files ssl = loaded(system_ssl.err, "libssl.so.3");
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(ssl.size(), 1u);
    EXPECT_NE(ssl[0], lib + "/libssl.so.3");

    const process_output plain = run_process(zarnovm, {module_path("loop")}, {"LD_DEBUG=libs"});
    EXPECT_EQ(plain.status, 7) << plain.err;
    // Not even a failed lookup under "lib" may appear, which is stricter than checking that
    // nothing was loaded from there.
    EXPECT_THAT(plain.err, Not(HasSubstr(lib)));
}

// The loader's own report (LD_DEBUG=libs) shows which libraries a run maps: OpenSSL, PCRE2 and
// the math library only once a program calls into them, and then every call works as if they
// had been loaded at start-up. (A build that links the C++ library as a shared one maps the
// math library for that library's sake; the executable itself never names it.)
TEST(CommandLine, OpenSslPcre2AndMathAreLoadedOnFirstUse) {
    // readelf -d lists the libraries the executable names itself, each in square brackets. The
    // bracket ties the search to the start of a name, and the dot after libm keeps other names
    // beginning with libm from matching.
    const process_output needed = run_process("/usr/bin/readelf", {"-d", zarnovm_path()});
    ASSERT_EQ(needed.status, 0) << needed.err;
    for (const char *library : {"libssl", "libcrypto", "libpcre2", "libm."}) {
        EXPECT_THAT(needed.out, Not(HasSubstr(std::string("[") + library))) << library;
    }

    const process_output plain =
        run_process(zarnovm_path(), {module_path("loop")}, {"LD_DEBUG=libs"});
    EXPECT_EQ(plain.status, 7) << plain.err;
    EXPECT_EQ(plain.out, "2001000\n");
    // The math library is not in this list, because the C++ library may bring it in without the
    // program calling it.
    for (const char *library : {"libcrypto", "libssl", "libpcre2"}) {
        EXPECT_THAT(plain.err, Not(HasSubstr(library))) << library;
    }

    // The right output proves that the late loading worked, and the report proves that it took
    // place.
    const process_output digest =
        run_process(zarnovm_path(), {module_path("digest")}, {"LD_DEBUG=libs"});
    EXPECT_EQ(digest.status, 0) << digest.err;
    EXPECT_EQ(digest.out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n32\n");
    EXPECT_THAT(digest.err, HasSubstr("libcrypto.so.3"));

    // One module calls into both PCRE2 and the math library, so a single run covers the two.
    const process_output regex_math =
        run_process(zarnovm_path(), {module_path("regex_math")}, {"LD_DEBUG=libs"});
    EXPECT_EQ(regex_math.status, 0) << regex_math.err;
    EXPECT_EQ(regex_math.out, ".T.\na+b+c\n4\n1024\n3\n");
    EXPECT_THAT(regex_math.err, HasSubstr("libpcre2-8.so.0"));
    EXPECT_THAT(regex_math.err, HasSubstr("libm.so.6"));
}

// A library that cannot be mapped at its first use fails the call that needed it, with an error
// that names it, and the program goes on: the test lowers the running zarnovm's address-space
// limit to what it has mapped while the program waits on a FIFO, then lets it call into PCRE2.
TEST(CommandLine, ALibraryThatCannotBeMappedFailsTheCallNotTheProcess) {
    host_test::scratch_dir dir;
    const std::string gate = dir.at("gate");
    // Opening a FIFO blocks until the other side opens it too. That gives the test a fixed point
    // at which the program is running but has not called into PCRE2.
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const std::string zarnovm = zarnovm_path();
    const std::string module = module_path("library_gate");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both streams share one pipe, so the final comparison also sees anything written to
        // standard error.
        dup2(output[1], 1);
        dup2(output[1], 2);
        // The originals are closed after the copying. A spare write end left open in the running
        // program would serve no purpose beyond descriptors 1 and 2.
        close(output[0]);
        close(output[1]);
        // The leak check at exit needs a thread's stack mapped, which the limit no longer
        // allows: that is the sanitizer's, not the program's, and is left out.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        // The module gets no argument that says where the FIFO is, so it is run in the directory
        // that holds it.
        if (chdir(dir.path().c_str()) == 0) {
            execl(zarnovm.c_str(), zarnovm.c_str(), module.c_str(), static_cast<char *>(nullptr));
        }
        // Reached when chdir or execl fails. _exit skips the cleanup a normal exit would run in
        // this copy of the test program.
        _exit(127);
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the output.
    close(output[1]);
    // The open returns once the program has opened its end; it then waits for the line.
    const int writer = open(gate.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // Read after the open has returned, when the program has finished starting up and its mapped
    // size is the right base for the limit.
    unsigned long long pages = 0;
    std::ifstream("/proc/" + std::to_string(child) + "/statm") >> pages;
    // Leaves 256 KiB above the present size: 3000 pages of 4096 bytes would give 12288000 + 262144
    // = 12550144 bytes. The test depends on this being enough for the program to go on and too
    // little to map PCRE2.
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 10);
    const rlimit space{limit, limit};
    EXPECT_EQ(prlimit(child, RLIMIT_AS, &space, nullptr), 0);
    // The line releases the program, so it must be written after the limit is in place; sent
    // earlier, the library might be mapped before the limit applies.
    EXPECT_EQ(write(writer, "go\n", 3), 3);
    close(writer);
    std::string text;
    char buffer[512];
    ssize_t got = 0;
    // The output is drained before waitpid. Waiting first could hang if the child filled the pipe
    // and blocked on its write.
    while ((got = read(output[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status 0 is the point of the test: the failed load was an error the program could
    // catch, and it then ended normally.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_THAT(text, MatchesRegex("go\ncaught ZRG[0-9]+: cannot load libpcre2-8\\.so\\.0: "
                                   "[^\n]*\ngoes on X\n"));
}

TEST(PathIsBundle, EndingDecidesInAnyLetterCase) {
    // The ending alone decides, without a look at the file: a bare ".zapp" counts, while "zapp"
    // without the dot, the shorter ".zap" and a path with a slash after the ending do not.
    const struct {
        const char *path;
        bool bundle;
    } cases[] = {
        {"app.zapp", true},   {"APP.ZAPP", true}, {"app.OApp", true}, {".zapp", true},
        {"dir/x.oapp", true}, {"zapp", false},    {"app.zap", false}, {"app.zapp/", false},
        {"app.zbc", false},   {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(path_is_bundle(c.path), c.bundle) << c.path;
    }
    EXPECT_FALSE(path_is_bundle(nullptr));
}

TEST(ParseUnsigned, ReadsWhatTheUnsignedConversionReads) {
    // Leading space and a plus sign are accepted here, which the ZARNO_MAX_ limits refuse, but
    // trailing characters are not. "-0" reads as 0 while "-1" is refused, and "8O" ends in the
    // letter O. 65535 is the maximum passed in, so 65536 fails.
    const struct {
        const char *text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", true, 0},      {"80", true, 80},   {"65535", true, 65535}, {" 80", true, 80},
        {"\t+80", true, 80}, {"-0", true, 0},    {"65536", false, 0},    {"-1", false, 0},
        {"", false, 0},      {" ", false, 0},    {"+", false, 0},        {"80 ", false, 0},
        {"8O", false, 0},    {"0x10", false, 0}, {"--1", false, 0},
    };
    for (const auto &c : cases) {
        // A starting value that no case expects, so a success that forgot to store its result
        // would show.
        uint64_t value = 12345;
        EXPECT_EQ(zarnovm_parse_unsigned(c.text, 65535, &value), c.ok) << "'" << c.text << "'";
        // After a refusal the value is not checked, so callers must not count on what it holds
        // then.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << "'" << c.text << "'";
        }
    }
    uint64_t value = 0;
    // The largest 64-bit number must pass when it is the limit itself. One more must be refused,
    // although in 64-bit arithmetic it would wrap round to 0 and seem to be in range.
    EXPECT_TRUE(zarnovm_parse_unsigned("18446744073709551615", UINT64_MAX, &value));
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_FALSE(zarnovm_parse_unsigned("18446744073709551616", UINT64_MAX, &value));
}

}  // namespace
