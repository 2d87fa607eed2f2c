// Math and statistics built-ins reached the way scripts reach them: through the registry from a
// running program, where a failure becomes an ERROR with the module's code, and from a source
// file compiled by zarnoc and run by zarnovm, whose printed lines the source annotates.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "modules/registry.h"
#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"

namespace {

using zt::fn_builder;
using zt::main_row;

TEST(MathStatisticsProgram, RegistryRoutesBothModules) {
    zarno_registry_install();
    const main_row rows[] = {
        {"CLAMP keeps the kind of the bound",
         [](fn_builder &f) {
             return f.call_builtin("CLAMP", {f.integer(5), f.number(1.5), f.integer(3)});
         },
         "", "3"},
        {"MOD by zero",
         [](fn_builder &f) {
             return f.call_builtin("mod", {f.integer(5), f.integer(0)});
         },
         "OVR3005", "MOD() divisor cannot be zero"},
        {"LOG of zero", [](fn_builder &f) { return f.call_builtin("LOG", {f.integer(0)}); },
         "OVR3026", "LOG() domain requires a value greater than zero"},
        {"SUM of a DECIMAL array",
         [](fn_builder &f) {
             return f.call_builtin("SUM", {f.array({f.decimal("1.25"), f.integer(2)})});
         },
         "", "3.25"},
        {"MEDIAN names the refused element",
         [](fn_builder &f) {
             return f.call_builtin("MEDIAN", {f.array({f.integer(1), f.string("x")})});
         },
         "OVR3010", "MEDIAN() expects numeric or NULL array elements; element 2 is STRING"},
    };
    zt::expect_main_rows(rows);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the source says it prints: the text after "// expect: " on each line, in order.
std::string expected_output(const std::string &source) {
    std::istringstream lines(source);
    std::string line;
    std::string expected;
    const std::string marker = "// expect: ";
    while (std::getline(lines, line)) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
            expected += line.substr(at + marker.size()) + "\n";
        }
    }
    return expected;
}

// Runs a shell command line; its standard output and exit status.
std::string run(const std::string &command, int *status) {
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    const int raw = pclose(pipe);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

TEST(MathStatisticsProgram, CompiledProgramPrintsWhatItsSourceExpects) {
    const std::string build = ZARNO_BUILD_DIR;
    const std::string source = std::string(ZARNO_TEST_DATA) + "/modules/math_statistics.zarno";
    char directory[] = "/tmp/zarno-math-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string module = std::string(directory) + "/math_statistics.zbc";

    int status = 0;
    const std::string compiled =
        run("'" + build + "/zarnoc' -o '" + module + "' '" + source + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << compiled;
    const std::string printed = run("'" + build + "/zarnovm' '" + module + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_EQ(printed, expected_output(read_file(source)));

    unlink(module.c_str());
    rmdir(directory);
}

}  // namespace
