// Indexing, members, methods, objects and closures: small IR programs and the value or error
// each must give. Every run destroys its runtime, so a leaked value fails the test.
#include <gtest/gtest.h>

#include <string>

#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::program_result;
using zt::reg;
using zt::run_program;

// Elements are ten times their one-based position, so a result shows which slot was read: index 2
// must give 20, where a zero-based read would give 30.
reg array_10_20_30(fn_builder &f) {
    return f.array({f.integer(10), f.integer(20), f.integer(30)});
}

TEST(ObjectsTest, IndexReadsAndWrites) {
    // A row holds its name, a function that emits the program and returns the register with its
    // result, the expected error code and the expected text. That text is the printed form of the
    // result, or the whole error message when the program fails.
    const zt::main_row rows[] = {
        {"array read is one-based",
         [](fn_builder &f) { return f.index_get(array_10_20_30(f), f.integer(2)); }, "", "20"},
        {"array index 0 names INTEGER",
         [](fn_builder &f) { return f.index_get(array_10_20_30(f), f.integer(0)); }, "OVR3013",
         "ARRAY index must be a one-based INTEGER, received INTEGER"},
        {"array index of another kind",
         [](fn_builder &f) { return f.index_get(array_10_20_30(f), f.string("1")); }, "OVR3013",
         "ARRAY index must be a one-based INTEGER, received STRING"},
        {"array read past the end",
         [](fn_builder &f) { return f.index_get(array_10_20_30(f), f.integer(4)); }, "OVR3013",
         "ARRAY index 4 is outside the valid range 1..3"},
        {"map read",
         [](fn_builder &f) {
             // The list given to map() is flat and alternates key and value, so this is one entry,
             // "a" mapped to 1.
             return f.index_get(f.map({f.string("a"), f.integer(1)}), f.string("a"));
         },
         "", "1"},
        {"map read of a missing key gives NULL",
         [](fn_builder &f) {
             // The lookup key differs from the stored one in case alone, so the row also shows
             // that STRING keys are compared case-sensitively: "A" does not find "a".
             reg found = f.index_get(f.map({f.string("a"), f.integer(1)}), f.string("A"));
             return f.binary("=", found, f.null());
         },
         "", ".T."},
        {"map keys match INTEGER and NUMBER by value",
         [](fn_builder &f) {
             // The key goes in as INTEGER 1 and is looked up as NUMBER 1.0. A lookup that compared
             // kinds before values would miss the entry.
             return f.index_get(f.map({f.integer(1), f.string("one")}), f.number(1.0));
         },
         "", "one"},
        {"indexing a STRING",
         [](fn_builder &f) { return f.index_get(f.string("abc"), f.integer(1)); }, "OVR3013",
         "indexing requires ARRAY or MAP, received STRING"},
        {"array write replaces in place",
         [](fn_builder &f) {
             // One register serves the write and the read, so both reach the same array. Calling
             // array_10_20_30 again for the read would build a second array, and index 2 would
             // still give 20.
             reg a = array_10_20_30(f);
             f.index_set(a, f.integer(2), f.integer(99));
             return f.index_get(a, f.integer(2));
         },
         "", "99"},
        {"arrays never grow by assignment",
         [](fn_builder &f) {
             // Index 4 is one past the three elements, the first position where an append could
             // happen. The write must fail instead, with the same message as a read past the end.
             reg a = array_10_20_30(f);
             f.index_set(a, f.integer(4), f.integer(99));
             return f.null();
         },
         "OVR3013", "ARRAY index 4 is outside the valid range 1..3"},
        {"array write at 0",
         [](fn_builder &f) {
             // Writing at 0 has its own wording, "ARRAY assignment index", and unlike the read
             // error it does not name the kind that was received.
             reg a = array_10_20_30(f);
             f.index_set(a, f.integer(0), f.integer(99));
             return f.null();
         },
         "OVR3013", "ARRAY assignment index must be a one-based INTEGER"},
        {"map write adds and replaces",
         [](fn_builder &f) {
             // The map goes from a=1 to a=1, b=2 and then a=3, b=2, so the sum is 5. If the second
             // write to "a" did not replace the first value, the sum would be 3.
             reg m = f.map({f.string("a"), f.integer(1)});
             f.index_set(m, f.string("b"), f.integer(2));
             f.index_set(m, f.string("a"), f.integer(3));
             return f.binary("+", f.index_get(m, f.string("a")), f.index_get(m, f.string("b")));
         },
         "", "5"},
        {"indexed write into an INTEGER",
         [](fn_builder &f) {
             // The receiver decides the error here. The returned null merely gives the row
             // function a register to hand back, because the write fails first.
             f.index_set(f.integer(1), f.integer(1), f.integer(2));
             return f.null();
         },
         "OVR3013", "indexed assignment requires ARRAY or MAP, received INTEGER"},
    };
    zt::expect_main_rows(rows);
}

TEST(ObjectsTest, MapMembersMatchKeysExactly) {
    const zt::main_row rows[] = {
        {"member read of a key",
         [](fn_builder &f) {
             return f.member_get(f.map({f.string("name"), f.integer(7)}), "name");
         },
         "", "7"},
        {"member names are case-sensitive on a MAP",
         [](fn_builder &f) {
             // On a MAP the member name must match the key's case, unlike an object's property,
             // which Shape.Describe below reads as "NAME" although it is declared "name".
             reg found = f.member_get(f.map({f.string("name"), f.integer(7)}), "Name");
             return f.binary("=", found, f.null());
         },
         "", ".T."},
        {"member write adds a STRING key",
         [](fn_builder &f) {
             // Writing by member and reading by index shows that both forms reach the same entry:
             // the member name becomes an ordinary STRING key with its case kept.
             reg m = f.map({});
             f.member_set(m, "Count", f.integer(4));
             return f.index_get(m, f.string("Count"));
         },
         "", "4"},
        {"member read of an INTEGER", [](fn_builder &f) { return f.member_get(f.integer(1), "x"); },
         "OVR3014", "member access requires MAP or OBJECT, received INTEGER"},
        {"member write into a STRING",
         [](fn_builder &f) {
             f.member_set(f.string("s"), "x", f.integer(1));
             return f.null();
         },
         "OVR3014", "member assignment requires MAP or OBJECT, received STRING"},
        {"method call on an ARRAY", [](fn_builder &f) { return f.call_method(f.array({}), "Len"); },
         "OVR3014", "method call requires OBJECT or MAP receiver, received ARRAY"},
        {"MAP member that is not callable",
         [](fn_builder &f) {
             // The member exists but holds INTEGER 1, so the call fails on the value with OVR3015.
             // A name that is absent from the map gives OVR3014 instead, as the next row shows.
             return f.call_method(f.map({f.string("f"), f.integer(1)}), "f");
         },
         "OVR3015", "value is not a OVM code block"},
        {"MAP without the member", [](fn_builder &f) { return f.call_method(f.map({}), "Run"); },
         "OVR3014", "MAP has no callable member named 'Run'"},
    };
    zt::expect_main_rows(rows);
}

// class Shape: PROPERTY name AS STRING = "shape"; METHOD Describe() returns name
// class Circle EXTENDS Shape: PROPERTY radius AS INTEGER = LEN(name); METHOD Init(r)
// sets radius and returns 99 (ignored); METHOD Area() returns radius * radius
struct shapes {
    // Both fields hold ids returned by klass(). They are what property(), method() and
    // new_object() take to name a class, while a base class is given to klass() by its name.
    uint32_t shape = 0;
    uint32_t circle = 0;
};

// Declares both classes in b and returns their ids. It leaves the caller's own functions alone, so
// a test may create Main before calling it and emit Main's body afterwards.
shapes add_shapes(ir_builder &b) {
    shapes s;
    s.shape = b.klass("Shape");
    s.circle = b.klass("Circle", "Shape");

    // A property's default value is a function of its own, tied to the property by its id in the
    // property() call below. What it returns becomes the initial value.
    fn_builder name_init = b.function("Shape.name", OV_IR_PROPERTY_INITIALIZER, "Shape");
    name_init.receiver();
    name_init.at(name_init.block("entry"));
    name_init.ret(name_init.string("shape"));
    b.property(s.shape, "name", "STRING", name_init.id());

    fn_builder describe = b.function("Shape.Describe", OV_IR_METHOD, "Shape");
    // receiver() gives a variable slot, not a value, so the body has to load it before reading a
    // member from it.
    uint32_t self = describe.receiver();
    describe.at(describe.block("entry"));
    // "NAME" must find the property declared as "name", which makes each call of Describe also a
    // check that property lookup ignores case.
    describe.ret(describe.member_get(describe.load(self), "NAME"));
    b.method(s.shape, "Describe", describe.id());

    // The initializer sees the base class's property, already initialised.
    fn_builder radius_init = b.function("Circle.radius", OV_IR_PROPERTY_INITIALIZER, "Circle");
    uint32_t rself = radius_init.receiver();
    radius_init.at(radius_init.block("entry"));
    // LEN("shape") is 5, so radius starts at 5. The value depends on name being set already; with
    // the two initializers in the opposite order, LEN would not receive "shape".
    radius_init.ret(
        radius_init.call_builtin("LEN", {radius_init.member_get(radius_init.load(rself), "name")}));
    b.property(s.circle, "radius", "INTEGER", radius_init.id());

    fn_builder init = b.function("Circle.Init", OV_IR_METHOD, "Circle");
    uint32_t iself = init.receiver();
    uint32_t r = init.param("r");
    init.at(init.block("entry"));
    // The print has to come before the store below, because it is what reveals the initializer's
    // 5. After the store it would show the constructor argument.
    init.print({init.string("init sees radius"), init.member_get(init.load(iself), "radius")});
    init.member_set(init.load(iself), "radius", init.load(r));
    init.ret(init.integer(99));
    b.method(s.circle, "Init", init.id());

    fn_builder area = b.function("Circle.Area", OV_IR_METHOD, "Circle");
    uint32_t aself = area.receiver();
    area.at(area.block("entry"));
    // The two reads spell the property differently and must reach the same value, so a radius of 3
    // gives 3 * 3 = 9.
    area.ret(area.binary("*", area.member_get(area.load(aself), "radius"),
                         area.member_get(area.load(aself), "Radius")));
    b.method(s.circle, "Area", area.id());
    return s;
}

TEST(ObjectsTest, ConstructionRunsBaseInitialisersThenOwnThenInit) {
    ir_builder b;
    fn_builder f = b.function("Main");
    shapes s = add_shapes(b);
    f.at(f.block("entry"));
    uint32_t c = f.local("c");
    // Construction sets name to "shape" and radius to 5, then runs Init(3), which prints the 5 and
    // stores 3. The object is kept in a local because the calls below and the return all use it.
    f.store(c, f.new_object(s.circle, "Circle", {f.integer(3)}));
    // Method names are matched without regard to case, so "area" and "DESCRIBE" find Area and
    // Describe. Describe is declared on Shape and is called through a Circle, which covers
    // inherited methods too.
    f.print({f.call_method(f.load(c), "area"), f.call_method(f.load(c), "DESCRIBE"),
             f.member_get(f.load(c), "Name")});
    f.ret(f.load(c));
    program_result result = run_program(b);
    ASSERT_TRUE(result.ok) << result.code << " " << result.text;
    EXPECT_EQ(result.kind, OV_VALUE_OBJECT);  // Init's 99 is discarded
    EXPECT_EQ(result.output, "init sees radius 5\n9 shape shape\n");
}

TEST(ObjectsTest, ObjectMemberErrors) {
    struct row {
        const char *name;
        // Emits one operation on a constructed Circle and returns the register Main is to return.
        // Rows whose operation yields no value return null, which is not reached when the expected
        // error occurs.
        reg (*use)(fn_builder &f, reg circle);
        const char *code;
        const char *message;
    };
    const row rows[] = {
        {"method read without parentheses",
         [](fn_builder &f, reg c) { return f.member_get(c, "area"); }, "OVR3014",
         "METHOD 'area' must be invoked with parentheses"},
        {"unknown member", [](fn_builder &f, reg c) { return f.member_get(c, "colour"); },
         "OVR3014", "class 'Circle' has no property or method named 'colour'"},
        {"objects never gain properties",
         [](fn_builder &f, reg c) {
             f.member_set(c, "colour", f.string("red"));
             return f.null();
         },
         "OVR3014", "class 'Circle' has no writable property named 'colour'"},
        {"declared type of a property",
         [](fn_builder &f, reg c) {
             // The lookup ignores case and finds radius, but the expected message quotes the name
             // as written at the assignment, 'Radius', not as declared.
             f.member_set(c, "Radius", f.string("big"));
             return f.null();
         },
         "OVR3004", "cannot assign STRING to property 'Radius' of type INTEGER"},
        {"unknown method", [](fn_builder &f, reg c) { return f.call_method(c, "Perimeter"); },
         "OVR3014", "class 'Circle' has no method named 'Perimeter'"},
        {"method arity",
         [](fn_builder &f, reg c) { return f.call_method(c, "Area", {f.integer(1)}); }, "OVR3002",
         "method 'Circle.Area' expects 0 arguments but received 1"},
    };
    // An error ends the program, so a row needs a builder, classes and Main of its own. The Circle
    // is constructed with the one argument Init takes, so that construction succeeds and the row's
    // operation is what fails.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ir_builder b;
        fn_builder f = b.function("Main");
        shapes s = add_shapes(b);
        f.at(f.block("entry"));
        reg circle = f.new_object(s.circle, "Circle", {f.integer(2)});
        f.ret(r.use(f, circle));
        program_result result = run_program(b);
        EXPECT_EQ(result.code, r.code) << result.text;
        EXPECT_EQ(result.text, r.message);
    }
}

TEST(ObjectsTest, ConstructionErrors) {
    {
        SCOPED_TRACE("arguments without Init");
        ir_builder b;
        fn_builder f = b.function("Main");
        // With no Init there is nothing to receive the argument, and the one given here must be
        // reported instead of dropped. The code is OVR3002, the same as for a method called with
        // the wrong number of arguments.
        uint32_t k = b.klass("Plain");
        f.at(f.block("entry"));
        f.ret(f.new_object(k, "Plain", {f.integer(1)}));
        program_result result = run_program(b);
        EXPECT_EQ(result.code, "OVR3002");
        EXPECT_EQ(result.text,
                  "class 'Plain' has no Init method and accepts no constructor arguments");
    }
    {
        SCOPED_TRACE("a property redeclared by a subclass");
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t base = b.klass("Base");
        uint32_t derived = b.klass("Derived", "Base");
        // "Id" and "ID" count as the same property, since names ignore case across the whole
        // hierarchy. The message uses the subclass's spelling and names the class being
        // constructed.
        b.property(base, "Id", "INTEGER");
        b.property(derived, "ID", "INTEGER");
        f.at(f.block("entry"));
        f.ret(f.new_object(derived, "Derived"));
        program_result result = run_program(b, false);
        EXPECT_EQ(result.code, "OVR3014");
        EXPECT_EQ(result.text, "property 'ID' is duplicated in class hierarchy 'Derived'");
    }
    {
        SCOPED_TRACE("an initializer of the wrong type");
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t k = b.klass("Counter");
        fn_builder init = b.function("Counter.n", OV_IR_PROPERTY_INITIALIZER, "Counter");
        init.receiver();
        init.at(init.block("entry"));
        // A STRING for an INTEGER property is refused while the object is being built. The code
        // matches a later bad assignment, OVR3004, but the wording is "cannot initialize", not
        // "cannot assign".
        init.ret(init.string("zero"));
        b.property(k, "n", "INTEGER", init.id());
        f.at(f.block("entry"));
        f.ret(f.new_object(k, "Counter"));
        program_result result = run_program(b);
        EXPECT_EQ(result.code, "OVR3004");
        EXPECT_EQ(result.text, "cannot initialize property 'n' of type INTEGER with STRING");
    }
    {
        SCOPED_TRACE("a failing Init releases the object and passes its error on");
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t k = b.klass("Fails");
        fn_builder init = b.function("Fails.Init", OV_IR_METHOD, "Fails");
        init.receiver();
        init.at(init.block("entry"));
        // The thrown value is a plain STRING, and its text must arrive unchanged as the text of
        // the run's result.
        init.throw_(init.string("no"));
        b.method(k, "Init", init.id());
        f.at(f.block("entry"));
        f.ret(f.new_object(k, "Fails"));
        program_result result = run_program(b);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.text, "no");
    }
}

// Main: count = 1; inc = closure capturing count; inc(); inc(); PRINT count; the closure adds
// its argument to the captured variable and returns it.
TEST(ObjectsTest, ClosuresShareCapturedCells) {
    ir_builder b;
    fn_builder f = b.function("Main");
    // The closure's function is built before Main's body because Main needs its id to create the
    // closure value.
    fn_builder inc = b.function("Main.<closure>", OV_IR_CLOSURE);
    uint32_t by = inc.param("by");
    // A captured variable is used through a slot like a local: load and store on it act on Main's
    // count, not on a private copy.
    uint32_t captured = inc.capture("count");
    inc.at(inc.block("entry"));
    inc.store(captured, inc.binary("+", inc.load(captured), inc.load(by)));
    inc.ret(inc.load(captured));

    uint32_t count = f.local("count");
    uint32_t block = f.local("block");
    f.at(f.block("entry"));
    f.store(count, f.integer(1));
    // The capture list holds the slot of count itself, not a loaded value. Passing a value would
    // freeze count at 1, and the sums below would not add up.
    f.store(block, f.closure(inc.id(), {count}));
    // The first call adds 10 to the initial 1 and prints 11.
    f.print({f.call_dynamic(f.load(block), {f.integer(10)})});
    // Main doubles 11 to 22, so the next call, with 100, prints 122, and EVAL with 1000 prints
    // 1122. A closure working on its own copy would still hold 11 and print 111.
    f.store(count, f.binary("*", f.load(count), f.integer(2)));  // seen by the closure
    // A MAP member holding the closure is called as a method; EVAL calls it too.
    reg holder = f.map({f.string("bump"), f.load(block)});
    f.print({f.call_method(holder, "bump", {f.integer(100)})});
    f.print({f.call_builtin("EVAL", {f.load(block), f.integer(1000)})});
    // Returning count from Main checks the other direction: the closure's last write, 1122, must
    // be visible in the enclosing function.
    f.ret(f.load(count));
    program_result result = run_program(b);
    ASSERT_TRUE(result.ok) << result.code << " " << result.text;
    EXPECT_EQ(result.output, "11\n122\n1122\n");
    EXPECT_EQ(result.text, "1122");
}

}  // namespace
