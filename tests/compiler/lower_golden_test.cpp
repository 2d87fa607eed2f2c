// IR listings of lowered programs against golden text: the block structure,
// register numbering, temporaries and spans that lowering produces for the
// control-flow forms, closures and classes.
//
// A golden file is tests/data/compiler/lower/<name>.ir beside <name>.zarno.
// After a deliberate change, regenerate one with
//   zarnoc --ir tests/data/compiler/lower/<name>.zarno
// run from tests/data/compiler/lower, and review the difference.
#include <gtest/gtest.h>

#include <string>

#include "compiler/support/compiled_source.h"
#include "compiler/support/front_end.h"

namespace {

TEST(LowerGolden, ListingsMatch) {
    const char *const programs[] = {
        "and_or",       // short-circuit AND and OR into a LOGICAL temporary
        "for_loop",     // FOR without STEP, LOOP to the increment, EXIT to the block after
        "exit_in_try",  // EXIT and LOOP inside TRY leave through try.leave; CATCH without name
        "do_case",      // DO CASE with a RETURN branch and OTHERWISE
        "closures",     // captures of locals and parameters, nested code blocks, globals
        "classes",      // initializers, receivers, end-of-body rules, PARAMETERS
    };
    for (const char *name : programs) {
        std::string file = std::string(name) + ".zarno";
        std::string source = read_test_data("compiler/lower/" + file);
        std::string expected = read_test_data(std::string("compiler/lower/") + name + ".ir");
        ASSERT_FALSE(source.empty()) << name;
        ASSERT_FALSE(expected.empty()) << name;
        compiled_source compiled(source, file.c_str());
        EXPECT_TRUE(compiled.ok()) << name << "\n" << compiled.diagnostics();
        EXPECT_EQ(compiled.listing(), expected) << name;
    }
}

}  // namespace
