// NEW by a class's plan: properties without initializers are defined together up to the next
// initializer, which sees exactly the properties before it; an Init that fails releases the
// half-built object; a typed property refuses a value through a warm member site as it did
// through the search.
#include <gtest/gtest.h>

#include <string>

#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::program_result;
using zt::reg;

// An initializer of a property of `owner` that prints `said` and returns THIS.<reads>.
uint32_t reading_initializer(ir_builder &b, const char *owner, const char *said,
                             const char *reads) {
    fn_builder f =
        b.function((std::string(owner) + ".init").c_str(), OV_IR_PROPERTY_INITIALIZER, owner);
    uint32_t self = f.receiver();
    f.at(f.block("entry"));
    f.print({f.string(said)});
    f.ret(f.member_get(f.load(self), reads));
    return f.id();
}

// Class K: P (no initializer), Q (initializer reading `reads`), R INTEGER (no initializer).
// Main builds two objects (the second by the cached plan) and returns the second's Q.
program_result run_reading(const char *reads) {
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t k = b.klass("K");
    b.property(k, "P", "ANY");
    b.property(k, "Q", "ANY", reading_initializer(b, "K", "q", reads));
    b.property(k, "R", "INTEGER");
    f.at(f.block("entry"));
    (void)f.new_object(k, "K");
    f.ret(f.member_get(f.new_object(k, "K"), "Q"));
    return zt::run_program(b);
}

TEST(ConstructionTest, AnInitializerSeesThePropertiesBeforeItOnly) {
    const program_result earlier = run_reading("P");
    ASSERT_TRUE(earlier.ok) << earlier.code << " " << earlier.text;
    EXPECT_EQ(earlier.kind, OV_VALUE_NULL);
    EXPECT_EQ(earlier.output, "q\nq\n");

    const program_result later = run_reading("R");
    EXPECT_EQ(later.code, "OVR3014");
    EXPECT_EQ(later.text, "class 'K' has no property or method named 'R'");
    EXPECT_EQ(later.output, "q\n");
}

// Class T: N INTEGER, Init(x) { THIS.N = x; PRINT "set"; THIS.Missing }. Main builds one with
// `first` (warming Init's member sites) and returns N of one built with `second`.
program_result run_init(bool failing, const char *second_type) {
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t t = b.klass("T");
    b.property(t, "N", "INTEGER");
    fn_builder init = b.function("T.Init", OV_IR_METHOD, "T");
    uint32_t self = init.receiver();
    uint32_t x = init.param("x");
    init.at(init.block("entry"));
    init.member_set(init.load(self), "N", init.load(x));
    init.print({init.string("set")});
    init.ret(failing ? init.member_get(init.load(self), "Missing") : init.null());
    b.method(t, "Init", init.id());
    f.at(f.block("entry"));
    reg one = f.new_object(t, "T", {f.integer(1)});
    (void)one;
    reg second = std::string(second_type) == "STRING" ? f.string("s") : f.integer(2);
    f.ret(f.member_get(f.new_object(t, "T", {second}), "N"));
    return zt::run_program(b);
}

TEST(ConstructionTest, InitFailuresReleaseTheObjectAndKeepTheirTexts) {
    const program_result fine = run_init(false, "INTEGER");
    ASSERT_TRUE(fine.ok) << fine.code << " " << fine.text;
    EXPECT_EQ(fine.text, "2");
    EXPECT_EQ(fine.output, "set\nset\n");

    // The run's runtime is destroyed before run_program returns: a leaked object fails it.
    const program_result thrown = run_init(true, "INTEGER");
    EXPECT_EQ(thrown.code, "OVR3014");
    EXPECT_EQ(thrown.text, "class 'T' has no property or method named 'Missing'");
    EXPECT_EQ(thrown.output, "set\n");

    const program_result refused = run_init(false, "STRING");
    EXPECT_EQ(refused.code, "OVR3004");
    EXPECT_EQ(refused.text, "cannot assign STRING to property 'N' of type INTEGER");
    EXPECT_EQ(refused.output, "set\n");
}

}  // namespace
