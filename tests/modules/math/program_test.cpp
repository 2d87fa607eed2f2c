// Math and statistics built-ins reached the way scripts reach them: through the registry from a
// running program, where a failure becomes an ERROR with the module's code, and from a source
// file compiled by zarnoc and run by zarnovm, whose printed lines the source annotates.
#include <gtest/gtest.h>

#include <string>

#include "modules/registry.h"
#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"
#include "vm/support/script_run.h"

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

TEST(MathStatisticsProgram, CompiledProgramPrintsWhatItsSourceExpects) {
    const std::string source = std::string(ZARNO_TEST_DATA) + "/modules/math_statistics.zarno";
    const zt::script_run run = zt::compile_and_run(source);
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, zt::expected_output_of(source));
}

}  // namespace
