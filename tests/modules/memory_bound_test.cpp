// What a program meets when memory runs out: under a lowered address-space limit every program
// of the table asks for more and more, in the ways programs do (a text doubled, values of shared
// structure printed or encoded, JSON that decodes to many times its size, keys and items added
// in a loop, nested literals, large texts read or converted, a structure handed to a task), and
// each fails with its code under TRY; the program goes on, and makes a 32 MiB text afterwards.
// None ends the process, also when no descriptor is free.
//
// Each row runs in a forked child whose limit is what it has mapped plus kHeadroom, so the rows
// reach the limit after some tens of megabytes whatever the sanitizers reserve.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "compiler/support/compiled_source.h"
#include "modules/registry.h"
#include "runtime/platform/platform.h"
#include "runtime/support/address_space_limit.h"
#include "runtime/support/child_guard.h"
#include "runtime/support/descriptor_limit.h"

// A growing block is charged what it adds, as the kernel counts a mapping that grows; the
// sanitizer's realloc takes a whole new block instead, which may then be refused past the
// charge. The code under test reports such a refusal like any other, so the sanitizer is to
// hand it back rather than stop; and what a failed row frees is to be free again, not held in
// the sanitizer's quarantine.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:quarantine_size_mb=0";
}

namespace {

constexpr uint64_t kHeadroom = uint64_t{96} << 20;

// The program's output, or what went wrong, from a child under the lowered limit (and with no
// free descriptor when `no_descriptor`). A program run first in the parent maps what every run
// maps once per process (the node slots' address space, the room's files).
std::string run_limited(const std::string &source, bool no_descriptor = false) {
    static const bool warmed = [] {
        zarno_registry_install();
        ov_memory_room_open();
        return run_program("FUNCTION Main()\n  LOCAL a\n  a = ['x', {}]\n  RETURN 0\nENDFUNC\n").ok;
    }();
    EXPECT_TRUE(warmed);
    // The guard only ends a run that hangs: the slowest row, the DECIMAL products, took over two
    // minutes under the sanitizers on a machine loaded five times over, which the tests must pass.
    return run_in_child(280, [&] {
        if (!zt::limit_address_space(kHeadroom)) {
            return std::string("<no limit>");
        }
        if (no_descriptor && !zt::limit_descriptors(0, 0)) {
            return std::string("<no descriptor limit>");
        }
        // Without a step limit: the loops run until the room stops them.
        const program_run run = run_program(source, UINT64_MAX);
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
    // Another code it may fail with, where which of its allocations meets the limit first
    // depends on their sizes; NULL: none.
    const char *or_code = nullptr;
};

// `a` is built by the setup of the rows that print or encode it: 2^40 leaves, 41 nodes.
#define SHARED "a = []\n  FOR i = 1 TO 40\n    a = [a, a]\n  NEXT\n"
// `s` is a text of 32 MiB.
#define LARGE_TEXT "s = 'ab'\n  FOR i = 1 TO 24\n    s = s + s\n  NEXT\n"

const memory_row kRows[] = {
    {"a text doubled forty times", "s = 'ab'\n", "FOR i = 1 TO 40\n      s = s + s\n    NEXT",
     "OVR3006"},
    {"the JSON text of shared structure", SHARED, "t = JSONENCODE(a)", "OVR3012"},
    {"the text form of shared structure", SHARED, "t = STR(a)", "OVR3006"},
    {"printing shared structure", SHARED, "? a", "OVR3006"},
    // Some sixty times its size as the decoder counts (forty-odd in the allocator's terms).
    {"a JSON text of many small maps",
     "t = '{\"a\":[{}]},'\n  FOR i = 1 TO 18\n    t = t + t\n  NEXT\n  t = '[' + t + '0]'\n",
     "a = JSONDECODE(t)", "OVR3012"},
    {"a JSON text of many strings",
     "t = '\"abcdefghijklmnopqrstuvwxyz0123456789\",'\n  FOR i = 1 TO 19\n    t = t + t\n"
     "  NEXT\n  t = '[' + t + '\"\"]'\n",
     "a = JSONDECODE(t)", "OVR3012"},
    // A short key and its node share one node slot: the map's own table may meet the limit
    // before the keys do.
    {"STRING keys added to a MAP", "m = {}\n",
     "FOR i = 1 TO 100000000\n      m['key' + STR(i)] = i\n    NEXT", "OVR3006", "OVR3013"},
    {"INTEGER keys added to a MAP", "m = {}\n",
     "FOR i = 1 TO 1000000000\n      m[i] = i\n    NEXT", "OVR3013"},
    // Keys out of sequence, so that the index keeps a table, which grows beside the entries.
    {"INTEGER keys out of sequence added to a MAP", "m = {}\n",
     "FOR i = 1 TO 1000000000\n      m[i * 2] = i\n    NEXT", "OVR3013"},
    {"MAPSET in a loop", "m = {}\n",
     "FOR i = 1 TO 1000000000\n      MAPSET(m, i * 2, i)\n    NEXT", "OVR3013"},
    // Products of a thousand digits each, kept: their digits, not only their nodes, run out.
    {"DECIMAL products kept",
     "a = []\n  t = ''\n  FOR i = 1 TO 100\n    t = t + '7777777777'\n  NEXT\n"
     "  u = DECIMAL(t)\n",
     "FOR i = 1 TO 1000000000\n      AADD(a, u * DECIMAL(i))\n    NEXT", "OVR3006"},
    // A method of a native value whose result does not fit: the refusal is its own, and the
    // constants of the handler work.
    {"a DATABASE query of many rows", "u = SQLITEOPEN(':memory:')\n",
     "t = u.Query(\"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) \""
     " + \"SELECT x, 'a row of some text' AS y FROM c LIMIT 100000000\")",
     "ZDB4009"},
    {"AADD in a loop", "a = []\n",
     "FOR i = 1 TO 1000000000\n      AADD(a, i)\n    NEXT", "OVR3013"},
    {"a nested ARRAY literal built in a loop", "a = NULL\n",
     "FOR i = 1 TO 1000000000\n      a = [a]\n    NEXT", "OVR3013"},
    {"UPPER and LOWER results kept", LARGE_TEXT, "t = UPPER(s)\n    u = LOWER(s)\n    v = UPPER(s)",
     "OVR3006"},
    {"TRIM results kept", LARGE_TEXT "  s = ' ' + s\n", "t = TRIM(s)\n    u = TRIM(s)\n    v = TRIM(s)",
     "OVR3006"},
    {"a large structure given to a task", SHARED, "t = Keep(a)\n    u = AWAIT t",
     "OVR3031"},
};

const char kKeep[] = "ASYNC FUNCTION Keep(x)\n  RETURN 0\nENDFUNC\n";

std::string row_program(const memory_row &row) {
    return std::string("FUNCTION Main()\n  LOCAL s, t, u, v, a, m, i\n  ") + row.setup +
           "  TRY\n    " + row.statement +
           "\n    ? 'not refused'\n  CATCH err\n    ? 'caught', STR(err)\n  ENDTRY\n"
           "  s = ''\n  t = ''\n  u = ''\n  v = ''\n  a = NULL\n  m = NULL\n"
           "  s = 'ab'\n  FOR i = 1 TO 24\n    s = s + s\n  NEXT\n"
           "  ? 'after', LEN(s)\n  RETURN 0\nENDFUNC\n" +
           kKeep;
}

void expect_caught(const memory_row &row, const std::string &output, const char *how) {
    const bool caught_other =
        row.or_code != nullptr && output.rfind(std::string("caught ") + row.or_code + ": ", 0) == 0;
    EXPECT_TRUE(caught_other || output.rfind(std::string("caught ") + row.code + ": ", 0) == 0)
        << row.name << " (" << how << "):\n"
        << output;
    EXPECT_NE(output.find("\nafter 33554432\n"), std::string::npos)
        << row.name << " (" << how << "):\n"
        << output;
}

// Each row is a case of its own, once under the address-space limit and once more with no free
// descriptor as well (the room is read through descriptors kept from the start: without a free
// one it is still known, and no row passes it), so that the parts of this program share the
// rows between them.
class MemoryBoundRow : public testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(MemoryBoundRow, FailsWithItsCodeUnderTry) {
    const memory_row &row = kRows[std::get<0>(GetParam())];
    const bool no_descriptor = std::get<1>(GetParam());
    expect_caught(row, run_limited(row_program(row), no_descriptor),
                  no_descriptor ? "no free descriptor" : "address-space limit");
}

INSTANTIATE_TEST_SUITE_P(EachValueTooLargeForTheRoom, MemoryBoundRow,
                         testing::Combine(testing::Range(size_t{0}, std::size(kRows)),
                                          testing::Bool()));

// Texts read from files, kept one after another: READ fails with its memory code when the
// next no longer fits.
TEST(MemoryBound, TextsReadFromFilesStopAtTheRoom) {
    const std::string path = testing::TempDir() + "memory_bound_" + std::to_string(getpid()) + ".txt";
    {
        std::ofstream out(path, std::ios::binary);
        const std::string line(1023, 'x');
        for (int i = 0; i < 24 * 1024; ++i) {
            out << line << '\n';
        }
    }
    const std::string output = run_limited(
        "FUNCTION Main()\n  LOCAL f, texts, i, s\n  texts = []\n  TRY\n"
        "    FOR i = 1 TO 20\n      f = OPEN('" +
        path +
        "', 'r')\n      AADD(texts, READ(f))\n      CLOSEFILE(f)\n    NEXT\n"
        "  CATCH err\n    ? 'caught', STR(err)\n  ENDTRY\n  ? 'kept', LEN(texts) > 0\n"
        "  texts = NULL\n  s = 'ab'\n  FOR i = 1 TO 24\n    s = s + s\n  NEXT\n"
        "  ? 'after', LEN(s)\n  RETURN 0\nENDFUNC\n");
    std::remove(path.c_str());
    EXPECT_EQ(output.rfind("caught ZFI6006: ", 0), 0u) << output;
    EXPECT_NE(output.find("\nkept .T.\nafter 33554432\n"), std::string::npos) << output;
}

// The same programs at sizes that fit answer as they always did: the bound refuses nothing
// that fits.
TEST(MemoryBound, ValuesThatFitAreMadeUnderTheSameLimit) {
    const std::string output = run_limited(
        "FUNCTION Main()\n"
        "  LOCAL s, t, a, i, m\n"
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
        "  m = {}\n"
        "  FOR i = 1 TO 100000\n"
        "    m['key' + STR(i)] = i\n"
        "  NEXT\n"
        "  ? LEN(s), LEN(JSONENCODE(a)), LEN(STR(a)), LEN(t), LEN(m), LEN(UPPER(s))\n"
        "  RETURN 0\n"
        "ENDFUNC\n");
    EXPECT_EQ(output, "2097152 20477 24572 1025 100000 2097152\n");
}

// Without an address-space limit the room is what the system has available: a text doubled in
// a loop stops at it with OVR3006, long before the machine runs out. (The room is lowered here
// to 256 MiB, as a memory cgroup or a busy machine would lower it.)
TEST(MemoryBound, DoublingATextStopsAtTheRoomWithoutALimit) {
    const std::string output = run_in_child(120, [] {
        ov_memory_room_set(uint64_t{256} << 20);
        const program_run run = run_program(
            "FUNCTION Main()\n  LOCAL s, i\n  s = 'ab'\n  TRY\n    FOR i = 1 TO 40\n"
            "      s = s + s\n    NEXT\n  CATCH err\n    ? 'caught', STR(err), LEN(s)\n"
            "  ENDTRY\n  RETURN 0\nENDFUNC\n");
        return run.ok ? run.output : "<failed> " + run.error_code;
    });
    EXPECT_EQ(output,
              "caught OVR3006: string concatenation of 268435456 bytes does not fit in the memory "
              "left 134217728\n");
}

}  // namespace
