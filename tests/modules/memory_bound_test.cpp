// What one value may take, as programs meet it: under a lowered address-space limit a text
// doubled forty times, the JSON text, STR and printed form of `a = [a, a]` built forty times,
// and a JSON text that decodes to forty times its size each fail with their built-in's code
// under TRY, and the program goes on; none ends the process with "fatal: out of memory".
//
// Each row runs in a forked child whose limit is what it has mapped plus kHeadroom, so the
// rows reach the limit after some tens of megabytes whatever the sanitizers reserve.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "compiler/support/compiled_source.h"
#include "runtime/support/child_guard.h"

// A growing block is charged what it adds, as the kernel counts a mapping that grows; the
// sanitizer's realloc takes a whole new block instead, which may then be refused past the
// charge. The code under test reports such a refusal like any other, so the sanitizer is to
// hand it back rather than stop.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

constexpr rlim_t kHeadroom = rlim_t{64} << 20;

// The program's output, or what went wrong, from a child under the lowered limit. A program run
// first in the parent maps what every run maps once per process (the node slots' address
// space), so the headroom is the children's to use.
std::string run_limited(const std::string &source) {
    static const bool warmed =
        run_program("FUNCTION Main()\n  LOCAL a\n  a = ['x', {}]\n  RETURN 0\nENDFUNC\n").ok;
    EXPECT_TRUE(warmed);
    return run_in_child(120, [&] {
        unsigned long long pages = 0;
        FILE *statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%llu", &pages) != 1) {
            return std::string("<no statm>");
        }
        std::fclose(statm);
        const rlim_t mapped = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        const rlimit space{mapped + kHeadroom, mapped + kHeadroom};
        if (setrlimit(RLIMIT_AS, &space) != 0) {
            return std::string("<no limit>");
        }
        const program_run run = run_program(source);
        if (!run.compile_errors.empty()) {
            return "<compile> " + run.compile_errors;
        }
        return run.ok ? run.output : "<failed> " + run.error_code + ": " + run.error_message;
    });
}

struct memory_row {
    const char *name;
    const char *setup;      // statements before the TRY
    const char *statement;  // the statement that must fail
    const char *code;       // the code it fails with
};

// `a` is built by the setup of the rows that print or encode it: 2^40 leaves, 41 nodes.
constexpr const char *kShared = "a = []\n  FOR i = 1 TO 40\n    a = [a, a]\n  NEXT\n";

const memory_row kRows[] = {
    {"a text doubled forty times", "s = 'ab'\n", "FOR i = 1 TO 40\n      s = s + s\n    NEXT",
     "OVR3006"},
    {"the JSON text of shared structure", kShared, "t = JSONENCODE(a)", "OVR3012"},
    {"the text form of shared structure", kShared, "t = STR(a)", "OVR3006"},
    {"printing shared structure", kShared, "? a", "OVR3006"},
    // Some sixty times its size as the decoder counts (forty-odd in the allocator's terms):
    // 2.8 MB of text would take more than 64 MiB.
    {"a JSON text of many small maps",
     "t = '{\"a\":[{}]},'\n  FOR i = 1 TO 18\n    t = t + t\n  NEXT\n  t = '[' + t + '0]'\n",
     "a = JSONDECODE(t)", "OVR3012"},
};

TEST(MemoryBound, EachValueTooLargeForTheRoomFailsWithItsCodeUnderTry) {
    for (const memory_row &row : kRows) {
        const std::string source = std::string("FUNCTION Main()\n  LOCAL s, t, a, i\n  ") +
                                   row.setup + "  TRY\n    " + row.statement +
                                   "\n    ? 'not refused'\n  CATCH err\n    ? 'caught', "
                                   "STR(err)\n  ENDTRY\n  s = ''\n  t = ''\n  a = NULL\n"
                                   "  ? 'after', LEN('still running')\n  RETURN 0\nENDFUNC\n";
        const std::string output = run_limited(source);
        EXPECT_EQ(output.rfind(std::string("caught ") + row.code + ": ", 0), 0u)
            << row.name << ":\n"
            << output;
        EXPECT_NE(output.find("\nafter 13\n"), std::string::npos) << row.name << ":\n" << output;
    }
}

// The same programs at sizes that fit answer as they always did: the bound refuses nothing
// that fits.
TEST(MemoryBound, ValuesThatFitAreMadeUnderTheSameLimit) {
    const std::string output = run_limited(
        "FUNCTION Main()\n"
        "  LOCAL s, t, a, i\n"
        "  s = 'ab'\n"
        "  FOR i = 1 TO 20\n"
        "    s = s + s\n"
        "  NEXT\n"
        "  a = []\n"
        "  FOR i = 1 TO 12\n"
        "    a = [a, a]\n"
        "  NEXT\n"
        "  t = '{\"a\":[{}]},'\n"
        "  FOR i = 1 TO 10\n"
        "    t = t + t\n"
        "  NEXT\n"
        "  t = JSONDECODE('[' + t + '0]')\n"
        "  ? LEN(s), LEN(JSONENCODE(a)), LEN(STR(a)), LEN(t)\n"
        "  RETURN 0\n"
        "ENDFUNC\n");
    EXPECT_EQ(output, "2097152 20477 24572 1025\n");
}

}  // namespace
