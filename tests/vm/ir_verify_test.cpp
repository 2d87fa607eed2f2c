/*
 * Tests the IR verifier by building modules, running ov_ir_verify or its limited form, and
 * comparing the recorded diagnostics with exact lists. Broken modules must give each finding in
 * order with code, message and line, and well-formed ones must give none. The builder puts every
 * record on its own source line, so the order of builder calls fixes the expected lines. Further
 * tests cover the caller's limit on findings, crafted counts and the running time on large input.
 * The last part runs random control flow through both the verifier and a plain data-flow rule and
 * requires the same reads from both.
 */
#include "vm/ir_verify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "vm/support/ir_builder.h"

namespace {

// A copy of the parts of a diagnostic that the tests compare. The strings are owned here, so a
// finding outlives both the ov_diag and the module it came from.
struct finding {
    std::string code;
    std::string message;
    int32_t line;

    bool operator==(const finding &o) const {
        return code == o.code && message == o.message && line == o.line;
    }
};

// GoogleTest uses this to print mismatched lists. It has to stay in the same namespace as finding,
// where argument-dependent lookup can see it.
std::ostream &operator<<(std::ostream &out, const finding &f) {
    return out << "\n  {" << f.code << ", \"" << f.message << "\", line " << f.line << "}";
}

std::vector<finding> findings_of(const ov_diag &diag, size_t from = 0) {
    std::vector<finding> out;
    for (size_t i = from; i < diag.count; ++i) {
        const ov_diag_entry &e = diag.entries[i];
        out.push_back({e.code, e.message != nullptr ? e.message : "", e.location.line});
    }
    return out;
}

// Runs the verifier and checks that its answer agrees with what it recorded.
std::vector<finding> verify(const ov_ir_module *module, uint64_t max = UINT64_MAX) {
    ov_diag diag;
    ov_diag_init(&diag);
    bool ok = ov_ir_verify_limited(module, &diag, max);
    std::vector<finding> out = findings_of(diag);
    // With a limit of zero nothing is recorded, so an empty list says nothing about the verdict
    // and the two cannot be compared.
    if (max > 0) {
        EXPECT_EQ(ok, out.empty());
    }
    for (size_t i = 0; i < diag.count; ++i) {
        EXPECT_EQ(diag.entries[i].severity, OV_DIAG_ERROR);
        EXPECT_GE(diag.entries[i].length, 1u);
    }
    ov_diag_free(&diag);
    return out;
}

// f: one block computing and returning %0 (function line, then lines +1, +2).
zt::fn_builder simple(zt::ir_builder &b, const char *name = "f", uint32_t kind = OV_IR_FUNCTION,
                      const char *owner = "") {
    zt::fn_builder f = b.function(name, kind, owner);
    f.at(f.block("entry"));
    f.ret(f.null());
    return f;
}

const char *const kUsesLater = "can read value";

struct verify_case {
    const char *name;
    std::function<void(zt::ir_builder &)> build;
    std::vector<finding> expected;
};

// Each case builds a module with the builder (every record on its own source
// line, in the order added) and lists every finding in order.
std::vector<verify_case> broken_modules() {
    using zt::none;
    return {
        {"module header",
         [](zt::ir_builder &b) {
             b.module()->format_version = 2;
             ov_ir_set_text(&b.module()->source_name, "");
         },
         {{"OVI4101", "unsupported IR format version 2; expected 1", 0},
          {"OVI4102", "IR module has no source name", 0}}},

        {"globals: every equal pair once, in order",
         [](zt::ir_builder &b) {
             // Three names are equal when case is ignored: entries 0, 1 and 3. They give the pairs
             // 0-1, 0-3 and 1-3, each reported under the name of the earlier entry, hence g, g and
             // G. The finding for entry 2 comes last because the table is walked by the earlier
             // entry.
             b.global("g");
             b.global("G");
             b.global("x", "");
             b.global("g");
         },
         {{"OVI4102", "global name 'g' appears more than once", 0},
          {"OVI4102", "global name 'g' appears more than once", 0},
          {"OVI4102", "global name 'G' appears more than once", 0},
          {"OVI4102", "global table entry 2 has incomplete metadata", 0}}},

        {"classes",
         [](zt::ir_builder &b) {
             uint32_t shape = b.klass("Shape");             // line 1
             uint32_t circle = b.klass("Circle", "shape");  // 2: base found in any case
             uint32_t square = b.klass("Square", "Rect");   // 3
             zt::fn_builder area = simple(b, "Area", OV_IR_METHOD, "SHAPE");  // 4-6
             zt::fn_builder plain = simple(b, "Plain");                       // 7-9
             // Index 0 no longer matches the id, which makes the class record invalid. The other
             // checks on the class still run and still use its name.
             b.module()->classes[shape].id = 5;
             b.property(shape, "", "ANY");             // 10
             b.property(shape, "Size", "INTEGER", 9);  // 11
             b.method(shape, "Area", area.id());       // 12
             b.method(shape, "", area.id());           // 13
             b.method(shape, "Bad", 42);               // 14
             // Area belongs to Shape, and Plain below is a function without an owner, so neither
             // can serve as a method of the class that lists it.
             b.method(circle, "Area", area.id());      // 15
             b.method(square, "Plain", plain.id());    // 16
         },
         {{"OVI4120", "class table entry 0 has invalid metadata", 1},
          {"OVI4120", "class 'Shape' has incomplete property metadata", 10},
          {"OVI4120", "property 'Shape.Size' references invalid initializer @9", 11},
          {"OVI4120", "class 'Shape' has invalid method metadata", 13},
          {"OVI4120", "class 'Shape' has invalid method metadata", 14},
          {"OVI4120", "method 'Circle.Area' references a mismatched function @0", 15},
          {"OVI4120", "class 'Square' extends unknown class 'Rect'", 3},
          {"OVI4120", "method 'Square.Plain' references a mismatched function @1", 16}}},

        {"function headers",
         [](zt::ir_builder &b) {
             simple(b, "a").fn().id = 7;                             // 1-3
             ov_ir_set_text(&simple(b, "b").fn().display_name, "");  // 4-6
             // Flags 3 is the ASYNC bit, 1, plus the unknown bit 2. Each gives its own finding,
             // since a closure may not be async either.
             simple(b, "c", OV_IR_CLOSURE).fn().flags = 3;           // 7-9
             simple(b, "d").fn().kind = 9;                           // 10-12
             b.function("e");                                        // 13
             simple(b, "h").fn().entry_block = 4;                    // 14-16
             zt::fn_builder i = simple(b, "i");                      // 17-19
             // The function has no slots, and 1 + UINT64_MAX wraps to 0, so comparing a plain sum
             // with the slot count would accept these counts.
             i.fn().parameter_count = 1;
             i.fn().capture_count = UINT64_MAX;  // the sum wraps to 0
             zt::fn_builder j = simple(b, "j");  // 20-22
             j.local("x");                       // 23
             // Slot 0 exists, but it is a local; a receiver index must do more than fall inside
             // the slot table. For k below the index itself is out of range.
             j.fn().receiver_slot = 0;
             simple(b, "k", OV_IR_METHOD).fn().receiver_slot = 3;             // 24-26
             ov_ir_set_text(&simple(b, "shown").fn().display_name, "Shown");  // 27-29
             b.module()->functions[9].flags = 1;        // ASYNC on a function: allowed
             b.module()->functions[9].entry_block = 5;  // messages use the display name
         },
         {{"OVI4103", "function table entry 0 has noncanonical ID @7", 1},
          {"OVI4104", "function @1 has incomplete metadata", 4},
          {"OVI4104", "function 'c' contains unknown flag bits 0x00000002", 7},
          {"OVI4104", "function 'c' uses ASYNC on an unsupported IR function kind", 7},
          {"OVI4104", "function 'd' has invalid kind 9", 10},
          {"OVI4105", "function 'e' has no valid entry block", 13},
          {"OVI4105", "function 'h' has no valid entry block", 14},
          {"OVI4106", "function 'i' parameter/capture counts exceed its slot count", 17},
          {"OVI4106", "function 'j' has an invalid receiver slot", 20},
          {"OVI4106", "function 'k' has an invalid receiver slot", 24},
          {"OVI4105", "function 'Shown' has no valid entry block", 27}}},

        {"slots: duplicates at the later slot",
         [](zt::ir_builder &b) {
             zt::fn_builder f = b.function("f");  // 1
             f.local("a");                        // 2
             f.local("A");                        // 3
             f.slot("", OV_IR_STORAGE_LOCAL);     // 4
             f.fn().slots[f.local("b")].id = 9;   // 5
             f.slot("c", 12);                     // 6
             f.local("a");                        // 7
             f.at(f.block("entry"));
             f.ret(f.null());  // 8-9
         },
         {{"OVI4106", "function 'f' contains duplicate slot name 'a'", 3},
          {"OVI4106", "function 'f' contains duplicate slot name 'a'", 7},
          {"OVI4106", "function 'f' contains duplicate slot name 'A'", 7},
          {"OVI4106", "slot $2 has incomplete metadata", 4},
          {"OVI4106", "slot table entry 3 has noncanonical ID $9", 5},
          {"OVI4106", "slot $4 has invalid storage 12", 6}}},

        {"blocks and terminators",
         [](zt::ir_builder &b) {
             zt::fn_builder f = b.function("f");  // 1
             uint32_t entry = f.block("entry");
             uint32_t odd = f.block("odd");
             uint32_t open = f.block("open");
             f.at(entry);
             // The block goes on after its return. The return is reported as not being last, and
             // each instruction behind it once more, including the jump that does end the block.
             f.ret(f.null());    // 2-3
             f.emit(OV_IR_NOP);  // 4
             f.jump(entry);      // 5
             f.fn().blocks[odd].id = 7;
             ov_ir_set_text(&f.fn().blocks[odd].name, "");
             f.at(open).emit(OV_IR_NOP);  // 6
         },
         {{"OVI4105", "terminator return is not the last instruction in bb0", 3},
          {"OVI4105", "instruction appears after a terminator in bb0", 4},
          {"OVI4105", "instruction appears after a terminator in bb0", 5},
          {"OVI4105", "block table entry 1 has noncanonical ID bb7", 1},
          {"OVI4105", "block bb1 has no name", 1},
          {"OVI4105", "block bb1 in function 'f' is empty", 1},
          {"OVI4105", "block bb2 in function 'f' has no terminator", 1}}},

        {"instruction opcodes, flags, spans and results",
         [](zt::ir_builder &b) {
             // Four constants are emitted, so the function declares %0 to %3. Moving two of the
             // results to 99 and 0 leaves %2 and %3 declared but undefined, and those two findings
             // point at the function's line.
             zt::fn_builder f = b.function("f");  // 1
             f.at(f.block("entry"));
             f.emit(47);                              // 2
             f.emit(OV_IR_CONST_NULL).flags = 0;      // 3, %0
             f.emit(OV_IR_CONST_NULL).span.line = 0;  // 4, %1
             f.emit(OV_IR_CONST_NULL).result = 99;    // 5, was %2
             f.emit(OV_IR_CONST_NULL).result = 0;     // 6, was %3
             f.emit(OV_IR_NOP).result = 5;            // 7
             f.ret(0);                                // 8
         },
         {{"OVI4108", "instruction 0 has invalid opcode value 47", 2},
          {"OVI4108", "const.null has flags 0x0 but canonical flags are 0x4", 3},
          {"OVI4107", "const.null is missing a valid source span", 0},
          {"OVI4109", "const.null defines invalid result value %99", 5},
          {"OVI4112", "value %0 is defined more than once in function 'f'", 6},
          {"OVI4109", "nop must not define result value %5", 7},
          {"OVI4112", "function 'f' declares value %2 but no instruction defines it", 1},
          {"OVI4112", "function 'f' declares value %3 but no instruction defines it", 1}}},

        {"an invalid opcode is a terminator only by its recorded flags",
         [](zt::ir_builder &b) {
             zt::fn_builder f = b.function("f");  // 1
             f.at(f.block("entry"));
             ov_ir_instruction &odd = f.emit(60);  // 2
             odd.flags = OV_IR_FLAG_TERMINATOR;
             odd.a = 12345;    // operands of an unknown opcode are not checked
             f.ret(f.null());  // 3-4
         },
         {{"OVI4108", "instruction 0 has invalid opcode value 60", 2},
          {"OVI4105", "terminator <invalid-opcode> is not the last instruction in bb0", 2},
          {"OVI4105", "instruction appears after a terminator in bb0", 3},
          {"OVI4105", "instruction appears after a terminator in bb0", 4}}},

        {"operand rules",
         [](zt::ir_builder &b) {
             // Indexes 0 and 1 are valid imports, which makes the 2 in call_import below the first
             // bad one. In the same way there is one slot, one iterator and two blocks, and the
             // larger indexes used below fall outside.
             b.imports(2);
             zt::fn_builder f = b.function("f");  // 1
             uint32_t s = f.local("s");           // 2
             uint32_t it = f.iterator();
             uint32_t entry = f.block("entry");
             uint32_t other = f.block("other");
             f.at(entry);
             zt::reg x = f.null();                // 3
             f.load(5);                           // 4
             // One operand is half a pair. Operand positions in messages count from 0, so in the
             // call after this the 77 is operand 1.
             f.store(s, none);                    // 5
             f.load_global(nullptr);              // 6
             f.map({x});                          // 7
             f.call_builtin("LEN", {x, 77});      // 8
             f.call(9);                           // 9
             f.call_async(9);                     // 10
             f.new_object(3, "X");                // 11
             // Three findings from one instruction: f is not a closure, it expects no captures but
             // gets one, and slot 7 does not exist. All three are reported, in that order.
             f.closure(f.id(), {7});              // 12
             f.closure(12);                       // 13
             f.iter_init(4, x);                   // 14
             f.iter_next(it, s, 6);               // 15
             f.call_import(2, "h", "FUNCTION");   // 16
             f.new_import_object(0, "");          // 17
             f.call_native("m", nullptr);         // 18
             // Leaving out both handlers is reported once. On the next line the catch target is
             // present but invalid, so only that target is reported and the omitted finally is
             // accepted.
             f.try_enter(none, none, other);      // 19
             f.try_enter(9, none, other);         // 20
             f.catch_bind(none);                  // 21
             f.branch(x, other, 8);               // 22
             f.at(other).try_leave(entry, none);  // 23
         },
         {{"OVI4110", "source in load.slot references invalid slot $5 in function 'f'", 4},
          {"OVI4109", "value in store.slot references invalid value %4294967295 in function 'f'",
           5},
          {"OVI4113", "load.global requires a global name", 6},
          {"OVI4114", "make.map requires key/value operand pairs", 7},
          {"OVI4109", "operand 1 in call.builtin references invalid value %77 in function 'f'", 8},
          {"OVI4115", "direct call references invalid function @9", 9},
          {"OVI4115", "direct call references invalid function @9", 10},
          {"OVI4116", "new.object references invalid class @3", 11},
          {"OVI4117", "make.closure target @0 is not a closure function", 12},
          {"OVI4117", "make.closure supplies 1 captures but @0 expects 0", 12},
          {"OVI4110", "capture in make.closure references invalid slot $7 in function 'f'", 12},
          {"OVI4115", "make.closure references invalid function @12", 13},
          {"OVI4118", "iter.init references invalid iterator 4", 14},
          {"OVI4110",
           "second destination in iter.next references invalid optional slot $6 in function 'f'",
           15},
          {"OVI4126", "call.import references invalid import @2 (module has 2 imports)", 16},
          {"OVI4113", "new.import.object requires a local class name", 17},
          {"OVI4113", "call.native requires module and function names", 18},
          {"OVI4119", "try.enter requires a catch or finally target", 19},
          {"OVI4111",
           "catch target in try.enter references invalid optional block bb9 in function 'f'", 20},
          {"OVI4110",
           "catch destination in catch.bind references invalid slot $4294967295 in function 'f'",
           21},
          {"OVI4111", "false target in branch references invalid block bb8 in function 'f'", 22},
          {"OVI4124", "try.leave requires a canonical target handler depth", 23}}},

        {"return without a value, in a function without registers",
         [](zt::ir_builder &b) {
             zt::fn_builder f = b.function("f");
             f.at(f.block("entry")).ret(none);  // 2
         },
         {{"OVI4109", "value in return references invalid value %4294967295 in function 'f'", 2}}},

        {"a value defined in both arms is defined after the join",
         [](zt::ir_builder &b) {
             zt::fn_builder f = b.function("f");
             uint32_t entry = f.block("entry"), left = f.block("if.then"),
                      right = f.block("if.else"), join = f.block("if.end");
             f.at(entry).branch(f.logical(true), left, right);  // 2-3
             zt::reg v = f.at(left).integer(1);                 // 4
             f.jump(join);                                      // 5
             // Takes over %1 from the other arm in place of the register emit chose. The join is
             // then covered on both paths, and the only finding is the second definition.
             f.at(right).emit(OV_IR_CONST_INTEGER).result = v;  // 6
             // Emit had also counted %2. Lowering the count to %0 and %1 avoids a finding for a
             // declared but undefined value.
             f.fn().register_count = 2;
             f.jump(join);       // 7
             f.at(join).ret(v);  // 8
         },
         {{"OVI4112", "value %1 is defined more than once in function 'f'", 6}}},

        {"a value defined in one arm only",
         [](zt::ir_builder &b) {
             zt::fn_builder f = b.function("f");
             uint32_t entry = f.block("entry"), left = f.block("if.then"),
                      right = f.block("if.else"), join = f.block("if.end");
             f.at(entry).branch(f.logical(true), left, right);  // 2-3
             zt::reg v = f.at(left).integer(1);                 // 4
             f.jump(join);                                      // 5
             f.at(right).ret(f.integer(2));                     // 6-7, returns instead
             f.at(join).ret(v);                                 // 8
             // A second path into the join that skips the definition.
             f.fn().blocks[right].instructions[1].opcode = OV_IR_JUMP;
             // The rewritten return needs a target. Its recorded flags may stay, as the verifier
             // compares them with the canonical ones and return and jump agree there.
             f.fn().blocks[right].instructions[1].a = join;
         },
         {{"OVI4125",
           "return can read value %1 before it is definitely defined on every path in function "
           "'f'",
           8}}},

        {"handler blocks start with nothing defined",
         [](zt::ir_builder &b) {
             zt::fn_builder f = b.function("f");
             uint32_t entry = f.block("entry"), on_error = f.block("try.catch"),
                      after = f.block("try.after"), rejoin = f.block("try.rejoin");
             f.at(entry);
             zt::reg v = f.null();                // 2
             // The edge to the handler does not carry %0, although it is defined before try.enter.
             // The block after it is entered by the ordinary jump and keeps %0, while the rejoin
             // block gets only what the handler has.
             f.try_enter(on_error, none, after);  // 3
             f.jump(after);                       // 4
             f.at(on_error).unary("-", v);        // 5
             f.try_leave(rejoin, 0);              // 6
             f.at(after).ret(v);                  // 7: reached from entry only
             f.at(rejoin).ret(v);                 // 8: only through the catch block
         },
         {{"OVI4125",
           "unary can read value %0 before it is definitely defined on every path in function "
           "'f'",
           5},
          {"OVI4125",
           "return can read value %0 before it is definitely defined on every path in function "
           "'f'",
           8}}},

        {"uses before the definition in the same block, also around a loop",
         [](zt::ir_builder &b) {
             zt::fn_builder f = b.function("f");
             uint32_t entry = f.block("entry"), loop = f.block("loop"), done = f.block("done");
             f.at(entry).jump(loop);                                 // 2
             ov_ir_instruction &use = f.at(loop).emit(OV_IR_UNARY);  // 3, %0
             // Reads %1, which the next instruction defines. The back edge would bring %1 along,
             // but the first pass from the entry block does not. At done it is defined, because
             // every path there runs through the whole loop block.
             use.a = 1;
             ov_ir_set_text(&use.text, "-");
             zt::reg later = f.null();               // 4, %1
             f.branch(f.logical(true), loop, done);  // 5-6
             f.at(done).ret(later);                  // 7
         },
         {{"OVI4125",
           "unary can read value %1 before it is definitely defined on every path in function "
           "'f'",
           3}}},
        // Names come from the module; a finding keeps the first 767 characters of its message.
        {"long messages cut at 767 characters",
         [](zt::ir_builder &b) { b.klass(std::string(1500, 'N').c_str(), "Missing"); },  // 1
         {{"OVI4120",
           ("class '" + std::string(1500, 'N') + "' extends unknown class 'Missing'")
               .substr(0, 767),
           1}}},
    };
}

TEST(IrVerify, BrokenModulesGiveExactFindings) {
    for (const verify_case &c : broken_modules()) {
        SCOPED_TRACE(c.name);
        zt::ir_builder b("broken.zs");
        c.build(b);
        EXPECT_EQ(verify(b.module()), c.expected);
    }
}

TEST(IrVerify, FindingsCarryTheSpanOfTheirRecord) {
    zt::ir_builder b("spans.zs");
    zt::fn_builder f = b.function("f");
    f.at(f.block("entry"));
    f.ret(7);
    ov_diag diag;
    ov_diag_init(&diag);
    EXPECT_FALSE(ov_ir_verify(b.module(), &diag));
    ASSERT_EQ(diag.count, 1u);
    const ov_ir_span &span = f.fn().blocks[0].instructions[0].span;
    // This compares addresses, not text, so the module has to outlive any use of the recorded
    // source name.
    EXPECT_EQ(diag.entries[0].location.source_name, span.source);  // borrowed from the module
    EXPECT_EQ(diag.entries[0].location.offset, span.offset);
    EXPECT_EQ(diag.entries[0].location.column, span.column);
    EXPECT_EQ(diag.entries[0].length, span.length);
    ov_diag_free(&diag);
}

// A module that exercises loops, handlers, classes, closures and calls the
// way lowering produces them.
void build_well_formed(zt::ir_builder &b) {
    b.imports(1);
    b.global("total", "INTEGER");
    uint32_t counter = b.klass("Counter");
    zt::fn_builder main = b.function("Main");
    zt::fn_builder bump = b.function("Bump", OV_IR_METHOD, "Counter");
    zt::fn_builder init = b.function("Counter.Value", OV_IR_PROPERTY_INITIALIZER, "Counter");
    zt::fn_builder adder = b.function("<block>", OV_IR_CLOSURE);
    zt::fn_builder work = b.function("Work", OV_IR_PROCEDURE).async();
    b.property(counter, "Value", "INTEGER", init.id());
    b.method(counter, "Bump", bump.id());

    uint32_t n = main.param("n", "INTEGER");
    uint32_t i = main.local("i", "INTEGER");
    uint32_t item = main.local("item");
    uint32_t err = main.slot("e", OV_IR_STORAGE_CATCH);
    uint32_t it = main.iterator();
    uint32_t entry = main.block("entry"), test = main.block("for.test"),
             body = main.block("for.body"), each = main.block("each.init"),
             each_next = main.block("each.next"), each_body = main.block("each.body"),
             guarded = main.block("try.body"), on_error = main.block("try.catch"),
             finally = main.block("try.finally"), after = main.block("try.after");
    main.at(entry);
    zt::reg one = main.integer(1);
    main.store(i, one);
    main.jump(test);
    main.at(test);
    // The test block is the only way into each.init, so cur may be used there for the array as
    // well.
    zt::reg cur = main.load(i);
    zt::reg go = main.for_test(cur, main.load(n), one);  // `one` from entry dominates the loop
    main.branch(go, body, each);
    main.at(body);
    zt::reg obj = main.new_object(counter, "Counter");
    main.call_method(obj, "Bump");
    main.store(i, main.for_increment(main.load(i), one));
    main.jump(test);
    main.at(each);
    main.iter_init(it, main.array({one, cur}));
    main.jump(each_next);
    main.at(each_next);
    zt::reg more = main.iter_next(it, item);
    main.branch(more, each_body, guarded);
    main.at(each_body);
    main.print({main.load(item)});
    main.jump(each_next);
    main.at(guarded);
    // try.enter is not a terminator: the block goes on and ends with try.leave. Both the body and
    // the handler leave to the finally block at depth 0.
    main.try_enter(on_error, finally, after);
    zt::reg block = main.closure(adder.id(), {i});
    main.call_dynamic(block, {one});
    main.try_leave(finally, 0);
    main.at(on_error);
    main.catch_bind(err);
    main.try_leave(finally, 0);
    main.at(finally);
    main.finally_end();
    main.at(after);
    zt::reg task = main.call_async(work.id());
    main.await(task);
    main.call_import(0, "Helper", "FUNCTION", {one});
    main.store_global("total", main.load_global("total"));
    main.ret(main.load(i));

    bump.receiver();
    bump.at(bump.block("entry"));
    zt::reg self = bump.load(0);
    // C++ does not fix the order in which the property read and the constant are evaluated as
    // arguments, so their register numbers may differ between compilers. The module is valid
    // either way, since both are emitted before the binary instruction reads them.
    bump.member_set(self, "Value",
                    bump.binary("+", bump.member_get(self, "Value"), bump.integer(1)));
    bump.ret(bump.null());

    init.receiver();
    init.at(init.block("entry")).ret(init.integer(0));

    uint32_t captured = adder.capture("i");
    adder.at(adder.block("entry")).ret(adder.load(captured));

    work.at(work.block("entry")).ret(work.call_builtin("LEN", {work.string("x")}));
}

TEST(IrVerify, WellFormedModulesVerifyClean) {
    zt::ir_builder b("good.zs");
    build_well_formed(b);
    EXPECT_EQ(verify(b.module()), std::vector<finding>{});

    zt::ir_builder empty("empty.zs");
    EXPECT_EQ(verify(empty.module()), std::vector<finding>{});
}

TEST(IrVerify, ArgumentsAndExistingErrors) {
    ov_diag diag;
    ov_diag_init(&diag);
    EXPECT_FALSE(ov_ir_verify(nullptr, &diag));
    ASSERT_EQ(diag.count, 1u);
    EXPECT_STREQ(diag.entries[0].code, "OVI4100");
    EXPECT_STREQ(diag.entries[0].message, "cannot verify a null IR module");
    EXPECT_EQ(diag.entries[0].location.source_name, nullptr);
    EXPECT_EQ(diag.entries[0].location.line, 0);

    // The list already holds an error; a clean module still verifies.
    zt::ir_builder b;
    simple(b);
    EXPECT_TRUE(ov_ir_verify(b.module(), &diag));
    EXPECT_EQ(diag.count, 1u);
    ov_diag_free(&diag);

    // Without a list to record into the answer is false, even for the module that passed just
    // above.
    EXPECT_FALSE(ov_ir_verify(b.module(), nullptr));
}

TEST(IrVerify, CallerBoundsTheFindingsRecorded) {
    zt::ir_builder b;
    for (int i = 0; i < 100000; ++i) {
        // All 100,000 names are equal when case is ignored, which makes 100000 * 99999 / 2 =
        // 4,999,950,000 pairs. Index 0 is DUP, and the first finding uses that spelling.
        b.global(i % 2 ? "dup" : "DUP");  // 5e9 pairs if all were recorded
    }
    auto started = std::chrono::steady_clock::now();
    std::vector<finding> first = verify(b.module(), 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, "global name 'DUP' appears more than once");
    // The search itself must stop at the limit, not just the recording. Walking the remaining
    // pairs would break the time bound below, which covers both calls.
    EXPECT_EQ(verify(b.module(), 1000).size(), 1000u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // Zero records nothing but still answers.
    ov_diag diag;
    ov_diag_init(&diag);
    EXPECT_FALSE(ov_ir_verify_limited(b.module(), &diag, 0));
    EXPECT_EQ(diag.count, 0u);
    ov_diag_free(&diag);
}

TEST(IrVerify, HugeRegisterCountsNeedNoMatchingMemory) {
    zt::ir_builder b;
    zt::fn_builder f = simple(b);
    // Only %0 is really defined, so the findings start at %1 and the limit of 3 ends them at %3.
    // One 32-bit entry per declared register would already take about 16 GiB, so storage has to
    // follow the instructions present instead of the count.
    f.fn().register_count = UINT32_MAX;  // a crafted count, 4e9 registers
    std::vector<finding> first = verify(b.module(), 3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].message, "function 'f' declares value %1 but no instruction defines it");
    EXPECT_EQ(first[2].message, "function 'f' declares value %3 but no instruction defines it");
}

// 100,000 globals and a function of 10,000 blocks whose loops all read values
// from the entry block: the work must stay near-linear.
TEST(IrVerify, LargeModuleVerifiesQuickly) {
    zt::ir_builder b("large.zs");
    for (int i = 0; i < 100000; ++i) {
        b.global(("g" + std::to_string(i)).c_str());
    }
    zt::fn_builder f = b.function("Big");
    constexpr uint32_t kBlocks = 10000;
    for (uint32_t i = 0; i < kBlocks; ++i) {
        f.block("bb");
    }
    // The entry defines seed and jumps to block 1, the only way in; the back targets drawn below
    // start at 1 and never lead here again.
    f.at(0);
    zt::reg seed = f.integer(1);
    f.jump(1);
    std::mt19937 random(7);
    for (uint32_t i = 1; i < kBlocks; ++i) {
        f.at(i);
        zt::reg local = f.binary("+", seed, seed);
        f.print({local, seed});
        if (i + 1 == kBlocks) {
            f.ret(seed);
        } else {
            // Forward to the next block, or back to any earlier one.
            uint32_t back = 1 + random() % i;
            // For i = 5 the back target lies between 1 and 5, so a block may also loop to itself.
            f.branch(f.logical(true), i + 1, back);
        }
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(verify(b.module()), std::vector<finding>{});
    auto elapsed = std::chrono::steady_clock::now() - started;
    // Well under a second in a release build; generous for the sanitizers.
    EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// ---- cross-check of the dominance form against the plain data-flow rule ----

// The rule as a bit-set data flow over all paths, straight from its statement.
std::vector<std::string> reference_uses(const ov_ir_function &f) {
    // Serves as the slow yardstick for the verifier. It finds the reachable blocks, computes which
    // values are defined at the start of each one, and then walks the instructions once more to
    // list reads that come too early. The sets hold a flag for each register in each block, which
    // is affordable for the small random graphs.
    std::vector<std::string> out;
    const uint32_t n = static_cast<uint32_t>(f.block_count);
    const uint32_t r = f.register_count;
    // Handler edges go into succs but not into normal_preds: they make a block reachable, but
    // bring no defined values into it.
    std::vector<std::vector<uint32_t>> normal_preds(n);
    std::vector<std::vector<uint32_t>> succs(n);
    std::vector<bool> handler(n, false);
    for (uint32_t b = 0; b < n; ++b) {
        const ov_ir_block &block = f.blocks[b];
        for (size_t i = 0; i < block.instruction_count; ++i) {
            const ov_ir_instruction &in = block.instructions[i];
            // try.enter may stand anywhere in a block, so the whole block is searched for it. Only
            // the catch and finally targets, a and b, become edges.
            if (in.opcode == OV_IR_TRY_ENTER) {
                for (uint32_t t : {in.a, in.b}) {
                    if (t < n) {
                        handler[t] = true;
                        succs[b].push_back(t);
                    }
                }
            }
        }
        if (block.instruction_count == 0)
            continue;
        // Other edges come from the last instruction alone, which relies on each block ending in
        // its one terminator. An opcode that is not listed below adds no edge.
        const ov_ir_instruction &last = block.instructions[block.instruction_count - 1];
        std::vector<uint32_t> targets;
        if (last.opcode == OV_IR_JUMP || last.opcode == OV_IR_TRY_LEAVE)
            targets = {last.a};
        if (last.opcode == OV_IR_BRANCH)
            targets = {last.b, last.c};
        for (uint32_t t : targets) {
            if (t < n) {
                normal_preds[t].push_back(b);
                succs[b].push_back(t);
            }
        }
    }
    std::vector<bool> reach(n, false);
    reach[f.entry_block] = true;
    for (bool changed = true; changed;) {
        changed = false;
        for (uint32_t b = 0; b < n; ++b)
            for (uint32_t s : succs[b])
                if (reach[b] && !reach[s])
                    reach[s] = changed = true;
    }
    // Roots keep an empty start set for good, even when an ordinary jump also leads to them. A
    // loop back to the entry therefore does not make later definitions available there.
    auto root = [&](uint32_t b) { return b == f.entry_block || handler[b]; };
    std::vector<std::vector<bool>> gen(n, std::vector<bool>(r)), in(n), outs(n);
    for (uint32_t b = 0; b < n; ++b) {
        for (size_t i = 0; i < f.blocks[b].instruction_count; ++i) {
            const ov_ir_instruction &ins = f.blocks[b].instructions[i];
            if ((ins.flags & OV_IR_FLAG_DEFINES) && ins.result < r)
                gen[b][ins.result] = true;
        }
        // Reachable blocks other than roots start with everything defined, and the passes below
        // only take values away. Starting empty would be wrong for loops: with %0 from the entry
        // and a block that jumps to itself, the block's own empty out set would remove %0 and
        // never get it back.
        in[b] = std::vector<bool>(r, reach[b] && !root(b));
        outs[b] = in[b];
        for (uint32_t v = 0; v < r; ++v)
            outs[b][v] = outs[b][v] || gen[b][v];
    }
    // A missing value travels at least one edge per pass, along a path without repeated blocks, so
    // about n passes are enough; a pass without changes ends the loop earlier.
    for (uint32_t round = 0; round < n + 2; ++round) {
        bool changed = false;
        for (uint32_t b = 0; b < n; ++b) {
            if (!reach[b] || root(b))
                continue;
            // Starts from all and intersects, so a value survives only if every reachable
            // predecessor provides it. Unreachable predecessors are skipped, or their sets, which
            // hold only their own definitions, would remove values that are defined on all real
            // paths.
            std::vector<bool> next(r, true);
            bool any = false;
            for (uint32_t p : normal_preds[b]) {
                if (!reach[p])
                    continue;
                any = true;
                for (uint32_t v = 0; v < r; ++v)
                    next[v] = next[v] && outs[p][v];
            }
            if (!any)
                next.assign(r, false);
            if (next != in[b]) {
                in[b] = next;
                for (uint32_t v = 0; v < r; ++v)
                    outs[b][v] = next[v] || gen[b][v];
                changed = true;
            }
        }
        if (!changed)
            break;
    }
    for (uint32_t b = 0; b < n; ++b) {
        if (!reach[b])
            continue;
        // Moves forward with the instructions. A read is checked before the result of the same
        // instruction is added, so an instruction cannot satisfy its own read.
        std::vector<bool> d = in[b];
        for (size_t i = 0; i < f.blocks[b].instruction_count; ++i) {
            const ov_ir_instruction &ins = f.blocks[b].instructions[i];
            // Lists the reads of only three opcodes, which is enough because the others that the
            // random test emits read no register. Emitting another reading opcode there needs a
            // case here.
            std::vector<uint32_t> reads;
            if (ins.opcode == OV_IR_RETURN || ins.opcode == OV_IR_BRANCH)
                reads.push_back(ins.a);
            if (ins.opcode == OV_IR_PRINT)
                reads.assign(ins.operands, ins.operands + ins.operand_count);
            // Puts the reads in the order of the verifier's findings, which the test compares as a
            // list: printing %5, %2 and %2 gives %2 and then %5, once each.
            std::sort(reads.begin(), reads.end());
            reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
            for (uint32_t v : reads) {
                if (v < r && !d[v]) {
                    out.push_back(std::string(ov_ir_opcode_name(ins.opcode)) + " reads %" +
                                  std::to_string(v) + " at line " + std::to_string(ins.span.line));
                }
            }
            if ((ins.flags & OV_IR_FLAG_DEFINES) && ins.result < r)
                d[ins.result] = true;
        }
    }
    return out;
}

// Reduces the verifier's findings to the text form used by reference_uses. Other codes are
// dropped, because the random modules also contain repeated definitions and invalid targets, which
// the reference does not report.
std::vector<std::string> verifier_uses(const ov_ir_module *module) {
    std::vector<std::string> out;
    for (const finding &f : verify(module)) {
        if (f.code != "OVI4125")
            continue;
        // "<op> can read value %N before ..." -> "<op> reads %N at line L"
        size_t space = f.message.find(' ');
        size_t percent = f.message.find('%');
        size_t end = f.message.find(' ', percent);
        out.push_back(f.message.substr(0, space) + " reads " +
                      f.message.substr(percent, end - percent) + " at line " +
                      std::to_string(f.line));
    }
    return out;
}

// Random control flow with loops, handler blocks, unreachable blocks and
// values defined in several places: both forms must flag the same reads.
TEST(IrVerify, DominanceFormAgreesWithTheDataFlowRule) {
    // The seed is fixed, but the order in which call arguments draw from the generator is up to
    // the compiler, so the graphs may differ between toolchains. Both forms see the same graph,
    // and the comparison holds either way.
    std::mt19937 random(12345);
    for (int round = 0; round < 400; ++round) {
        zt::ir_builder b("random.zs");
        zt::fn_builder f = b.function("f");
        // Mostly small graphs; every tenth one large enough for deep dominator trees.
        const bool large = round % 10 == 0;
        const uint32_t blocks = 1 + random() % (large ? 200 : 10);
        const uint32_t values = 1 + random() % (large ? 40 : 8);
        for (uint32_t i = 0; i < blocks; ++i)
            f.block("b");
        // Has to follow the loop above, because adding the first block sets the entry to it.
        f.fn().entry_block = random() % blocks;
        auto any_block = [&] {
            return static_cast<uint32_t>(random() % (blocks + 1));
        };  // may be invalid
        auto any_value = [&] { return static_cast<uint32_t>(random() % values); };
        for (uint32_t i = 0; i < blocks; ++i) {
            f.at(i);
            int count = random() % 5;
            for (int k = 0; k < count; ++k) {
                switch (random() % 4) {
                    case 0:
                    case 1:
                        // Overwrites the register that emit chose, so the same value can be
                        // defined in several places or not at all.
                        f.emit(OV_IR_CONST_NULL).result = any_value();
                        break;
                    case 2:
                        f.print({any_value(), any_value()});
                        break;
                    default:
                        f.try_enter(random() % 2 ? any_block() : zt::none, any_block(), 0);
                }
            }
            // Adds exactly one terminator, as the last instruction, which reference_uses relies
            // on.
            switch (random() % 4) {
                case 0:
                    f.ret(any_value());
                    break;
                case 1:
                    f.jump(any_block());
                    break;
                case 2:
                    f.branch(any_value(), any_block(), any_block());
                    break;
                default:
                    f.try_leave(any_block(), 0);
            }
        }
        // Set last, since the emits above raise the count with registers whose numbers were
        // replaced. Every value drawn by any_value lies below it.
        f.fn().register_count = values;
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(verifier_uses(b.module()), reference_uses(f.fn()));
    }
}

}  // namespace
