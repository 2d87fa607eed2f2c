// The interpreter core through ov_vm_execute: small IR programs with the output or result they
// must give. Every test destroys its runtime at the end, so a leaked value fails it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vm/support/ir_builder.h"
#include "vm/support/vm_harness.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::loaded_module;
using zt::reg;
using zt::vm_harness;

// Main returns the value one builder call makes.
template <typename Make>
void returning(ir_builder &b, Make make) {
    // The block has to be selected with at() before make runs, because make emits its instruction
    // into the current block. The register it returns goes straight to ret, so Main holds that one
    // value and its return.
    fn_builder f = b.function("Main");
    f.at(f.block("entry"));
    f.ret(make(f));
}

// The expected exit codes are the low eight bits of a whole number: -257 ends in byte 0xFF and
// gives 255, while 256 and INT64_MIN end in a zero byte and give 0. A NUMBER follows the same rule
// when it is whole, so 258.0 gives 2. Fractions, NaN, 2^63 (one past the largest INTEGER) and
// values that are not numeric give 0, and the run still counts as successful.
TEST(InterpTest, ExitCodeOfTheReturnedValue) {
    struct row {
        const char *name;
        reg (*make)(fn_builder &);
        int exit_code;
    };
    const row rows[] = {
        {"integer 7", [](fn_builder &f) { return f.integer(7); }, 7},
        {"integer -1", [](fn_builder &f) { return f.integer(-1); }, 255},
        {"integer 256", [](fn_builder &f) { return f.integer(256); }, 0},
        {"integer -257", [](fn_builder &f) { return f.integer(-257); }, 255},
        {"integer min", [](fn_builder &f) { return f.integer(INT64_MIN); }, 0},
        {"number 258.0", [](fn_builder &f) { return f.number(258.0); }, 2},
        {"number -1.0", [](fn_builder &f) { return f.number(-1.0); }, 255},
        {"number 3.5", [](fn_builder &f) { return f.number(3.5); }, 0},
        {"number 2^63", [](fn_builder &f) { return f.number(9223372036854775808.0); }, 0},
        {"number -2^63", [](fn_builder &f) { return f.number(-9223372036854775808.0); }, 0},
        {"number nan", [](fn_builder &f) { return f.number(NAN); }, 0},
        {"string", [](fn_builder &f) { return f.string("12"); }, 0},
        {"null", [](fn_builder &f) { return f.null(); }, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ir_builder b;
        returning(b, r.make);
        // Each row gets its own module and harness. The harness is declared second, so it is
        // destroyed first, while the module it ran still exists.
        loaded_module module(b);
        vm_harness h;
        h.run(module);
        EXPECT_EQ(h.result.ok, 1) << h.message();
        EXPECT_EQ(h.result.exit_code, r.exit_code);
    }
}

// Operators reach the operator table with the code decided when the module was prepared.
TEST(InterpTest, OperatorsThroughTheDispatchLoop) {
    struct row {
        const char *op;
        reg (*left)(fn_builder &);
        reg (*right)(fn_builder &);
        const char *text;  // result text, or the error code
        // Zero doubles as the marker for a row that must fail, in which case text holds an error
        // code. A row that succeeds therefore needs a nonzero kind here.
        uint32_t kind;     // result kind when it succeeds
    };
    // Edge cases of the operators. Dividing two INTEGERs gives a NUMBER, and the remainder takes
    // the sign of the left operand, so -7 % 2 is -1. INT64_MIN % -1 must give 0, although the
    // plain C++ expression overflows. 9007199254740993 is 2^53 + 1, which a double cannot hold:
    // converting it would round to 2^53 and make the comparison false, so .T. proves an exact
    // comparison. A NUMBER result too large for a double is an error, not infinity, and DECIMAL
    // does not mix with NUMBER even for equality.
    const row rows[] = {
        {"/", [](fn_builder &f) { return f.integer(7); },
         [](fn_builder &f) { return f.integer(2); }, "3.5", OV_VALUE_NUMBER},
        {"%", [](fn_builder &f) { return f.integer(-7); },
         [](fn_builder &f) { return f.integer(2); }, "-1", OV_VALUE_INTEGER},
        {"%", [](fn_builder &f) { return f.integer(INT64_MIN); },
         [](fn_builder &f) { return f.integer(-1); }, "0", OV_VALUE_INTEGER},
        {"+", [](fn_builder &f) { return f.integer(INT64_MAX); },
         [](fn_builder &f) { return f.integer(1); }, "OVR3006", 0},
        {"/", [](fn_builder &f) { return f.integer(1); },
         [](fn_builder &f) { return f.integer(0); }, "OVR3005", 0},
        {"*", [](fn_builder &f) { return f.number(1e308); },
         [](fn_builder &f) { return f.integer(10); }, "OVR3006", 0},
        {">", [](fn_builder &f) { return f.integer(9007199254740993); },
         [](fn_builder &f) { return f.number(9007199254740992.0); }, ".T.", OV_VALUE_LOGICAL},
        {"=", [](fn_builder &f) { return f.decimal("1"); },
         [](fn_builder &f) { return f.number(1.0); }, "OVR3004", 0},
        {"+", [](fn_builder &f) { return f.string("ab"); },
         [](fn_builder &f) { return f.string("c"); }, "abc", OV_VALUE_STRING},
        {"??", [](fn_builder &f) { return f.integer(1); },
         [](fn_builder &f) { return f.integer(1); }, "OVR3009", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.op) + " -> " + r.text);
        ir_builder b;
        fn_builder f = b.function("Main");
        f.at(f.block("entry"));
        // Separate statements fix the order in which the operands are emitted. Nested in the
        // binary() call, they would be evaluated in whichever order the C++ compiler picks.
        reg left = r.left(f);
        reg right = r.right(f);
        f.ret(f.binary(r.op, left, right));
        loaded_module module(b, false);
        vm_harness h([](ov_vm_config *c) { c->verify_before_execute = 0; });
        h.run(module);
        if (r.kind == 0) {
            EXPECT_EQ(h.result.ok, 0);
            EXPECT_EQ(h.code(), r.text) << h.message();
            // Operator errors get the call stack like every runtime error.
            EXPECT_EQ(h.frames().size(), 1u);
        } else {
            // ASSERT ends the whole test at this row, since kind and text mean nothing after a
            // failed run.
            ASSERT_EQ(h.result.ok, 1) << h.message();
            EXPECT_EQ(h.result.value.kind, r.kind);
            EXPECT_EQ(h.text(), r.text);
        }
    }
}

TEST(InterpTest, PrintWritesTextFormsSeparatedBySpaces) {
    ir_builder b;
    fn_builder f = b.function("Main", OV_IR_PROCEDURE);
    f.at(f.block("entry"));
    // Elements of a braced list are evaluated left to right, so the values are created in the
    // order they print. The empty print that follows still writes its newline, which accounts for
    // the second line break in the expected output.
    f.print({f.integer(1), f.string("two"), f.number(3.5), f.null(), f.logical(true)});
    f.print({});
    f.ret(f.null());
    loaded_module module(b);
    vm_harness h;
    h.run(module);
    ASSERT_EQ(h.result.ok, 1) << h.message();
    EXPECT_EQ(h.output(), "1 two 3.5 NULL .T.\n\n");
}

// FOR i = 1 TO 10: PRINT i * i, with the loop value kept in a slot.
TEST(InterpTest, CountedLoopWithForTestAndIncrement) {
    ir_builder b;
    fn_builder f = b.function("Main");
    // The loop variables live in slots, which can be loaded again on each pass. A register is used
    // up by its counted reads and could not carry a value round the loop.
    uint32_t i = f.local("i", "INTEGER");
    uint32_t total = f.local("total", "INTEGER");
    // The blocks are created before any is filled, because a jump or branch needs the id of a
    // block that comes later, such as done.
    uint32_t entry = f.block("entry");
    uint32_t test = f.block("test");
    uint32_t body = f.block("body");
    uint32_t done = f.block("done");
    f.at(entry);
    f.store(i, f.integer(1));
    f.store(total, f.integer(0));
    f.jump(test);
    f.at(test);
    // The limit is inclusive: the body still runs for i = 10, and the increment to 11 ends the
    // loop. The squares of 1 to 10 add up to 385; an exclusive test would leave 285.
    f.branch(f.for_test(f.load(i), f.integer(10), f.integer(1)), body, done);
    f.at(body);
    f.store(total, f.binary("+", f.load(total), f.binary("*", f.load(i), f.load(i))));
    f.store(i, f.for_increment(f.load(i), f.integer(1)));
    f.jump(test);
    f.at(done);
    f.ret(f.load(total));
    loaded_module module(b);
    vm_harness h;
    h.run(module);
    ASSERT_EQ(h.result.ok, 1) << h.message();
    EXPECT_EQ(h.text(), "385");
}

// FOR EACH over a container built in the routine; the body appends to the container, which the
// snapshot must not see.
std::string for_each_output(bool pairs, bool map, bool empty) {
    ir_builder b;
    fn_builder f = b.function("Main", OV_IR_PROCEDURE);
    uint32_t items = f.local("items");
    uint32_t key = f.local("key");
    uint32_t value = f.local("value");
    // One iterator id ties iter_init to the iter_next calls that advance it.
    uint32_t it = f.iterator();
    uint32_t entry = f.block("entry");
    uint32_t next = f.block("next");
    uint32_t body = f.block("body");
    uint32_t done = f.block("done");
    f.at(entry);
    if (empty) {
        f.store(items, map ? f.map({}) : f.array({}));
    } else if (map) {
        // Keys and values alternate in one flat list, so this map holds "a" -> 10 and 2 -> "b".
        // The mixed key types show that a key need not be a string.
        f.store(items, f.map({f.string("a"), f.integer(10), f.integer(2), f.string("b")}));
    } else {
        f.store(items, f.array({f.string("x"), f.string("y"), f.string("z")}));
    }
    // This belongs in entry, which runs once. In the next block it would start the iteration over
    // on every pass and the loop would not end.
    f.iter_init(it, f.load(items), pairs);
    f.jump(next);
    f.at(next);
    // The first target slot receives the key when pairs is set and the value otherwise; only the
    // pair form has a second target. When no element is left, the branch goes to done without
    // entering the body.
    f.branch(f.iter_next(it, pairs ? key : value, pairs ? value : zt::none, pairs), body, done);
    f.at(body);
    if (pairs) {
        f.print({f.load(key), f.load(value)});
    } else {
        f.print({f.load(value)});
    }
    f.jump(next);
    f.at(done);
    // This line shows that the loop was left through done, and gives an empty container some
    // output to compare.
    f.print({f.string("end")});
    f.ret(f.null());
    loaded_module module(b);
    vm_harness h;
    h.run(module);
    // EXPECT is needed here, because a failing ASSERT returns without a value and does not compile
    // in a function that returns a string.
    EXPECT_EQ(h.result.ok, 1) << h.message();
    return h.output();
}

// Array keys count from 1, and map entries come in the order they were written. Without pairs a
// map yields its values, not its keys. An empty container goes straight to "end".
TEST(InterpTest, ForEachVisitsASnapshot) {
    EXPECT_EQ(for_each_output(true, false, false), "1 x\n2 y\n3 z\nend\n");
    EXPECT_EQ(for_each_output(false, false, false), "x\ny\nz\nend\n");
    EXPECT_EQ(for_each_output(true, true, false), "a 10\n2 b\nend\n");
    EXPECT_EQ(for_each_output(false, true, false), "10\nb\nend\n");
    EXPECT_EQ(for_each_output(true, false, true), "end\n");
    EXPECT_EQ(for_each_output(false, true, true), "end\n");
}

}  // namespace

namespace {

// WHILE i < limit: i = i + step, over a slot of the given type; returns i. The loop's test and
// step are the sequences the dispatch loop runs fused.
void build_counting_loop(ir_builder &b, const char *type, reg (*start)(fn_builder &), int64_t limit,
                         int64_t step) {
    // The result is the first i that is not below the limit, so it may pass the limit: from 0 in
    // steps of 3 up to 100 it returns 102. One pass costs nine instructions: load, constant,
    // compare and branch in the test, then load, constant, add, store and jump in the body.
    fn_builder f = b.function("Main");
    uint32_t i = f.local("i", type);
    uint32_t entry = f.block("entry"), test = f.block("test"), body = f.block("body"),
             done = f.block("done");
    f.at(entry);
    f.store(i, start(f));
    f.jump(test);
    f.at(test);
    f.branch(f.binary("<", f.load(i), f.integer(limit)), body, done);
    f.at(body);
    f.store(i, f.binary("+", f.load(i), f.integer(step)));
    f.jump(test);
    f.at(done);
    f.ret(f.load(i));
}

// Every budget stops at exactly the instruction after it, whether the limit falls on the first
// instruction of a fused sequence or inside one.
TEST(InterpTest, BudgetIsExactInsideFusedSequences) {
    ir_builder b;
    build_counting_loop(
        b, "INTEGER", [](fn_builder &f) { return f.integer(0); }, 10, 1);
    loaded_module module(b);
    {
        vm_harness h;
        h.run(module);
        ASSERT_EQ(h.result.ok, 1);
        EXPECT_EQ(h.text(), "10");
        // Entry takes 3 instructions (constant, store, jump), ten passes take 9 each, the last
        // failing test takes 4, and the final load and return take 2, which makes 99. Fused
        // sequences must count each instruction they stand for.
        EXPECT_EQ(h.result.instructions, 3u + 10u * 9u + 4u + 2u);
    }
    // Static storage lets the lambda below read the budget without capturing it, so the lambda
    // stays convertible to a plain function pointer.
    static uint64_t budget;
    // The full run needs 99 instructions, so each budget up to 40 runs out. The range covers entry
    // and four whole passes (3 + 4 * 9 = 39), so the limit falls on every position within a pass.
    // The instruction that exceeds the budget is counted too, hence budget + 1.
    for (budget = 1; budget <= 40; ++budget) {
        SCOPED_TRACE(budget);
        vm_harness h([](ov_vm_config *c) { c->instruction_budget = budget; });
        h.run(module);
        EXPECT_EQ(h.code(), "OVR3007");
        EXPECT_EQ(h.result.instructions, budget + 1);
    }
}

// Operands the fused paths do not take run through the single instructions, with the same
// results and errors (located at the instruction that fails).
TEST(InterpTest, FusedSequencesFallBackToSingleInstructions) {
    struct row {
        const char *name;
        const char *type;
        reg (*start)(fn_builder &);
        int64_t limit;
        int64_t step;
        const char *expected;  // result text or error code
    };
    // The NUMBER row steps 0.5, 1.5, 2.5, 3.5 and the DECIMAL row 0.25, 1.25, 2.25. In the
    // overflow row INT64_MAX - 2 passes the test, and adding 3 then goes one past the maximum, so
    // the add fails. The string fails earlier, at the comparison with 3.
    const row rows[] = {
        {"NUMBER slot", "NUMBER", [](fn_builder &f) { return f.number(0.5); }, 3, 1, "3.5"},
        {"DECIMAL slot", "DECIMAL", [](fn_builder &f) { return f.decimal("0.25"); }, 2, 1, "2.25"},
        {"overflow", "INTEGER", [](fn_builder &f) { return f.integer(INT64_MAX - 2); }, INT64_MAX,
         3, "OVR3006"},
        {"STRING slot", "ANY", [](fn_builder &f) { return f.string("a"); }, 3, 1, "OVR3004"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ir_builder b;
        build_counting_loop(b, r.type, r.start, r.limit, r.step);
        loaded_module module(b);
        vm_harness h;
        h.run(module);
        // Results in this table start with a digit, so a leading 'O' is enough to recognise an
        // error code.
        if (r.expected[0] == 'O') {
            EXPECT_EQ(h.code(), r.expected) << h.message();
            ASSERT_EQ(h.frames().size(), 1u);
            // The failing binary, never the load that starts its sequence.
            const ov_error_node *error = ov_value_as_error(&h.result.value);
            const ov_ir_function &main_fn = b.module()->functions[0];
            // The error carries only a source position, so the loop looks for a binary instruction
            // on the same line. Either the comparison or the add satisfies it, which suits both
            // failing rows.
            bool at_binary = false;
            for (size_t k = 0; k < main_fn.block_count; ++k) {
                for (size_t n = 0; n < main_fn.blocks[k].instruction_count; ++n) {
                    const ov_ir_instruction &in = main_fn.blocks[k].instructions[n];
                    at_binary |= in.opcode == OV_IR_BINARY && in.span.line == error->location.line;
                }
            }
            EXPECT_TRUE(at_binary);
        } else {
            EXPECT_EQ(h.result.ok, 1) << h.message();
            EXPECT_EQ(h.text(), r.expected);
        }
    }
}

// The instrumented loop runs no fused sequence; counts and results agree with the plain loop.
TEST(InterpTest, InstrumentedRunCountsLikeThePlainRun) {
    ir_builder b;
    build_counting_loop(
        b, "INTEGER", [](fn_builder &f) { return f.integer(0); }, 100, 3);
    loaded_module module(b);
    vm_harness plain;
    plain.run(module);
    vm_harness profiled([](ov_vm_config *c) { c->profiling = 1; });
    profiled.run(module);
    // Success is checked first, since two runs that failed alike would also agree in text and
    // count.
    ASSERT_EQ(plain.result.ok, 1);
    ASSERT_EQ(profiled.result.ok, 1);
    EXPECT_EQ(plain.text(), profiled.text());
    EXPECT_EQ(plain.result.instructions, profiled.result.instructions);
    ov_vm_profile profile{};
    profile.size = sizeof(profile);
    ASSERT_TRUE(ov_vm_profile_snapshot(profiled.vm, &profile));
    // i takes the values 0, 3, ..., 99 in 34 passes and stops at 102. That makes 35 comparisons,
    // counting the one that fails, and 34 additions. The branch runs once per comparison; the
    // unconditional jumps are not counted with it.
    EXPECT_EQ(profile.opcodes[OV_IR_BINARY], 35u + 34u);
    EXPECT_EQ(profile.opcodes[OV_IR_BRANCH], 35u);
}

}  // namespace

namespace {

// Instruction-level checks: what each throws, as a table of one-instruction programs.
TEST(InterpTest, InstructionChecks) {
    struct row {
        const char *name;
        void (*body)(fn_builder &);
        const char *code;  // "" when Main returns normally
        const char *message;
    };
    // NaN passes the nonzero check because it does not equal zero, while -0.0 does equal zero and
    // is refused, as is a DECIMAL zero with decimal places. A DECIMAL constant has no exponent
    // form, so "1e5" fails when the constant is executed, even though nothing reads its register.
    const row rows[] = {
        {"nonzero accepts NaN", [](fn_builder &f) { f.require_nonzero(f.number(NAN)); }, "", ""},
        {"nonzero refuses -0.0", [](fn_builder &f) { f.require_nonzero(f.number(-0.0)); },
         "OVR3005", "numeric value must not be zero"},
        {"nonzero refuses DECIMAL zero",
         [](fn_builder &f) { f.require_nonzero(f.decimal("0.00")); }, "OVR3005",
         "numeric value must not be zero"},
        {"nonzero wants a number", [](fn_builder &f) { f.require_nonzero(f.string("1")); },
         "OVR3004", "nonzero check requires a numeric value, received STRING"},
        {"condition must be LOGICAL",
         [](fn_builder &f) { f.require_logical(f.integer(1), "IF condition"); }, "OVR3004",
         "IF condition must evaluate to LOGICAL, received INTEGER"},
        {"FOR EACH over a number",
         [](fn_builder &f) { f.iter_init(f.iterator(), f.integer(3), false); }, "OVR3013",
         "FOR EACH requires ARRAY or MAP, received INTEGER"},
        {"bad DECIMAL constant", [](fn_builder &f) { f.decimal("1e5"); }, "OVR3004",
         "invalid DECIMAL constant '1e5' in bytecode"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ir_builder b;
        fn_builder f = b.function("Main");
        f.at(f.block("entry"));
        r.body(f);
        // Reached only when the check lets the value through, so a normal return means it was
        // accepted.
        f.ret(f.integer(0));
        loaded_module module(b, false);
        vm_harness h([](ov_vm_config *c) { c->verify_before_execute = 0; });
        h.run(module);
        if (r.code[0] == '\0') {
            EXPECT_EQ(h.result.ok, 1) << h.message();
        } else {
            EXPECT_EQ(h.code(), r.code);
            EXPECT_EQ(h.message(), r.message);
        }
    }
}

// A register defined once before a loop and read inside it is used up by its first read:
// the second pass reports the over-read instead of reading a released value.
TEST(InterpTest, RegisterReadMoreTimesThanCounted) {
    ir_builder b;
    fn_builder f = b.function("Main", OV_IR_PROCEDURE);
    uint32_t n = f.local("n");
    uint32_t entry = f.block("entry"), loop = f.block("loop"), done = f.block("done");
    f.at(entry);
    // The string is the first value created in Main, which is why the expected message calls it
    // %0. Emitting anything that makes a register before it would change that number.
    reg text = f.string("once");
    f.store(n, f.integer(0));
    f.jump(loop);
    f.at(loop);
    // The only read of text in the program, but the loop would run it three times. The first pass
    // prints and sets n to 1; the second fails here before writing anything, so the output holds a
    // single "once".
    f.print({text});
    f.store(n, f.binary("+", f.load(n), f.integer(1)));
    f.branch(f.binary("<", f.load(n), f.integer(3)), loop, done);
    f.at(done);
    f.ret(f.null());
    loaded_module module(b, false);
    vm_harness h([](ov_vm_config *c) { c->verify_before_execute = 0; });
    h.run(module);
    EXPECT_EQ(h.output(), "once\n");
    EXPECT_EQ(h.code(), "OVR3017");
    EXPECT_EQ(h.message(), "IR value %0 was consumed more times than its verified static uses");
}

}  // namespace
