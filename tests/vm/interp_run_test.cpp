// Linear routines and runs: the plain dispatch loop (which runs straight sequences as one
// dispatch and drops per-read register bookkeeping) must be indistinguishable from the
// instrumented loop, which executes every instruction on its own with counted registers.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "runtime/runtime.h"
#include "vm/support/ir_builder.h"
#include "vm/support/script_run.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::loaded_module;
using zt::reg;
using zt::vm_harness;

// A loop that calls a routine with a computed argument (a register read after a sequence),
// branches on a comparison behind a LOGICAL check, negates, multiplies NUMBERs, flips a
// LOGICAL, and stores into typed and untyped slots.
void build_mixed_program(ir_builder &b) {
    fn_builder g = b.function("Shape");
    uint32_t n = g.param("n", "INTEGER");
    uint32_t g_entry = g.block("entry"), small = g.block("small"), big = g.block("big");
    g.at(g_entry);
    g.branch(g.require_logical(g.binary("<", g.load(n), g.integer(3)), "IF condition"), small, big);
    g.at(small);
    g.ret(g.unary("-", g.load(n)));
    g.at(big);
    g.ret(g.binary("*", g.load(n), g.integer(2)));

    fn_builder f = b.function("Main");
    uint32_t i = f.local("i", "INTEGER");
    uint32_t total = f.local("total", "INTEGER");
    uint32_t x = f.local("x", "NUMBER");
    uint32_t flag = f.local("flag");
    uint32_t entry = f.block("entry"), test = f.block("test"), body = f.block("body"),
             done = f.block("done");
    f.at(entry);
    f.store(i, f.integer(1));
    f.store(total, f.integer(0));
    f.store(x, f.number(0.5));
    f.store(flag, f.logical(false));
    f.jump(test);
    f.at(test);
    f.branch(f.for_test(f.load(i), f.integer(12), f.integer(1)), body, done);
    f.at(body);
    f.store(total,
            f.binary("+", f.load(total), f.call(g.id(), {f.binary("-", f.load(i), f.integer(1))})));
    f.store(x, f.binary("*", f.load(x), f.number(1.5)));
    f.store(flag, f.unary("NOT", f.load(flag)));
    f.store(i, f.for_increment(f.load(i), f.integer(1)));
    f.jump(test);
    f.at(done);
    f.print({f.load(total), f.load(x), f.load(flag)});
    f.ret(f.load(total));
}

// Runs `module` in the plain loop (`plain`) and in the instrumented one (which runs every
// instruction alone, with counted registers and the call mechanism): everything agrees.
void expect_module_runs_agree(const loaded_module &module, vm_harness &plain) {
    plain.run(module);
    vm_harness profiled([](ov_vm_config *c) { c->profiling = 1; });
    profiled.run(module);
    EXPECT_EQ(plain.result.ok, profiled.result.ok);
    EXPECT_EQ(plain.code(), profiled.code());
    EXPECT_EQ(plain.message(), profiled.message());
    EXPECT_EQ(plain.text(), profiled.text());
    EXPECT_EQ(plain.frames(), profiled.frames());
    EXPECT_EQ(plain.output(), profiled.output());
    EXPECT_EQ(plain.result.instructions, profiled.result.instructions);
}

// The same for the program built by `build`.
void expect_loops_agree(void (*build)(ir_builder &)) {
    ir_builder b;
    build(b);
    loaded_module module(b);
    vm_harness plain;
    expect_module_runs_agree(module, plain);
}

// FOR i = 1 TO last around what `body` builds, from the insertion point; building goes on
// after the loop.
template <typename Body>
void count_loop(fn_builder &f, uint32_t i, int64_t last, Body body) {
    uint32_t test = f.block("test"), loop = f.block("body"), done = f.block("done");
    f.store(i, f.integer(1));
    f.jump(test);
    f.at(test);
    f.branch(f.for_test(f.load(i), f.integer(last), f.integer(1)), loop, done);
    f.at(loop);
    body();
    f.store(i, f.for_increment(f.load(i), f.integer(1)));
    f.jump(test);
    f.at(done);
}

uint64_t g_budget;

// Every budget below the whole run's count stops the plain and the instrumented loop at the same
// instruction, with the same call stack and output. The step limit's error is thrown like any
// other: where a TRY catches it (`caught`), its CATCH's first instruction exceeds the budget
// again and ends the run, one instruction later.
void expect_every_budget_agrees(const loaded_module &module, uint64_t total, bool caught = false) {
    for (g_budget = 1; g_budget < total; ++g_budget) {
        SCOPED_TRACE(g_budget);
        vm_harness p([](ov_vm_config *c) { c->instruction_budget = g_budget; });
        p.run(module);
        vm_harness q([](ov_vm_config *c) {
            c->instruction_budget = g_budget;
            c->profiling = 1;
        });
        q.run(module);
        ASSERT_EQ(p.code(), "OVR3007");
        ASSERT_EQ(q.code(), "OVR3007");
        ASSERT_EQ(p.result.instructions, q.result.instructions);
        if (!caught || p.result.instructions != g_budget + 2) {
            ASSERT_EQ(p.result.instructions, g_budget + 1);
        }
        ASSERT_EQ(p.frames(), q.frames());
        ASSERT_EQ(p.output(), q.output());
    }
}

// Runs the module `b` holds in the plain loop and in the instrumented one: the plain loop gives
// `expected` (the result text, or an error code that starts with 'O'), and the two agree on the
// error, its call stack and the instruction count.
void expect_result_of_single_instructions(ir_builder &b, const char *expected) {
    loaded_module module(b);
    vm_harness plain;
    plain.run(module);
    vm_harness profiled([](ov_vm_config *c) { c->profiling = 1; });
    profiled.run(module);
    if (expected[0] == 'O') {
        EXPECT_EQ(plain.code(), expected) << plain.message();
        EXPECT_EQ(plain.message(), profiled.message());
        EXPECT_EQ(plain.frames(), profiled.frames());
    } else {
        EXPECT_EQ(plain.result.ok, 1) << plain.message();
        EXPECT_EQ(plain.text(), expected);
        EXPECT_EQ(profiled.text(), expected);
    }
    EXPECT_EQ(plain.result.instructions, profiled.result.instructions);
}

// expect_loops_agree for `build`, and with `every_budget` expect_every_budget_agrees too (a TRY
// of the program catching the step limit's error when `caught`).
void expect_program_agrees(void (*build)(ir_builder &), bool every_budget, bool caught = false) {
    expect_loops_agree(build);
    if (every_budget) {
        ir_builder b;
        build(b);
        loaded_module module(b);
        vm_harness plain;
        plain.run(module);
        expect_every_budget_agrees(module, plain.result.instructions, caught);
    }
}

TEST(InterpRunTest, PlainAndInstrumentedLoopsAgreeAtEveryBudget) {
    ir_builder b;
    build_mixed_program(b);
    loaded_module module(b);
    vm_harness plain;
    plain.run(module);
    vm_harness profiled([](ov_vm_config *c) { c->profiling = 1; });
    profiled.run(module);
    ASSERT_EQ(plain.result.ok, 1) << plain.message();
    ASSERT_EQ(profiled.result.ok, 1) << profiled.message();
    EXPECT_EQ(plain.text(), "123");
    EXPECT_EQ(plain.output(), profiled.output());
    EXPECT_EQ(plain.result.instructions, profiled.result.instructions);

    expect_every_budget_agrees(module, plain.result.instructions);
}

// A sequence whose store the slot's type refuses, or whose operands its inline paths do not
// take, gives the single instructions' results and errors.
TEST(InterpRunTest, RefusedStoresAndOtherOperandsFallBack) {
    struct row {
        const char *name;
        const char *type;  // of the stored slot
        reg (*left)(fn_builder &);
        const char *op;
        int64_t right;         // an INTEGER constant
        const char *expected;  // the result text, or the error code
    };
    const row rows[] = {
        {"INTEGER sum", "INTEGER", [](fn_builder &f) { return f.integer(40); }, "+", 2, "42"},
        {"NUMBER into INTEGER", "INTEGER", [](fn_builder &f) { return f.number(0.5); }, "+", 2,
         "OVR3004"},
        {"comparison into LOGICAL", "LOGICAL", [](fn_builder &f) { return f.integer(1); }, "<", 2,
         ".T."},
        {"NUMBER compared", "LOGICAL", [](fn_builder &f) { return f.number(2.5); }, ">=", 2, ".T."},
        {"text concatenation", "ANY", [](fn_builder &f) { return f.string("a"); }, "+", 2,
         "OVR3004"},
        {"DECIMAL sum", "DECIMAL", [](fn_builder &f) { return f.decimal("1.25"); }, "+", 2, "3.25"},
        {"INTEGER overflow", "ANY", [](fn_builder &f) { return f.integer(INT64_MAX); }, "+", 2,
         "OVR3006"},
        {"INTEGER underflow", "ANY", [](fn_builder &f) { return f.integer(INT64_MIN); }, "-", 1,
         "OVR3006"},
        {"INTEGER product", "INTEGER", [](fn_builder &f) { return f.integer(-21); }, "*", -2, "42"},
        {"INTEGER product overflow", "ANY",
         [](fn_builder &f) { return f.integer(INT64_MAX / 2 + 1); }, "*", 2, "OVR3006"},
        {"negative remainder", "INTEGER", [](fn_builder &f) { return f.integer(-7); }, "%", 3,
         "-1"},
        {"remainder by -1", "INTEGER", [](fn_builder &f) { return f.integer(INT64_MIN); }, "%", -1,
         "0"},
        {"division by zero", "ANY", [](fn_builder &f) { return f.integer(0); }, "%", 0, "OVR3005"},
    };
    // Each operation with the right operand a constant, then read from a slot.
    for (const row &r : rows) {
        for (bool from_slot : {false, true}) {
            SCOPED_TRACE(r.name);
            SCOPED_TRACE(from_slot);
            ir_builder b;
            fn_builder f = b.function("Main");
            uint32_t a = f.local("a");
            uint32_t c = f.local("c");
            uint32_t out = f.local("out", r.type);
            f.at(f.block("entry"));
            f.store(a, r.left(f));
            f.store(c, f.integer(r.right));
            f.store(out, f.binary(r.op, f.load(a), from_slot ? f.load(c) : f.integer(r.right)));
            f.ret(f.load(out));
            expect_result_of_single_instructions(b, r.expected);
        }
    }
}

// A loop whose body, step and test blocks run as one path: the step makes the loop variable a
// NUMBER, so the test (the path's last part) falls back on its own after the first two parts
// completed; a typed variable refuses the store in the middle part instead. Results, errors,
// counts and the budget's stopping point agree with the single instructions.
TEST(InterpRunTest, PathsAcrossBlocksFallBackPartByPart) {
    for (const char *type : {"ANY", "INTEGER"}) {
        SCOPED_TRACE(type);
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t i = f.local("i", type);
        uint32_t n = f.local("n", "INTEGER");
        uint32_t entry = f.block("entry"), test = f.block("test"), body = f.block("body"),
                 step = f.block("step"), exit = f.block("exit"), done = f.block("done");
        f.at(entry);
        f.store(i, f.integer(1));
        f.store(n, f.integer(0));
        f.jump(test);
        f.at(test);
        f.branch(f.for_test(f.load(i), f.integer(6), f.integer(1)), body, exit);
        f.at(body);
        f.store(n, f.binary("+", f.load(n), f.integer(1)));
        f.jump(step);
        f.at(step);
        f.store(i, f.binary("+", f.load(i), f.number(0.5)));
        f.jump(test);
        // A block of a lone jump, into a block whose run stops before the PRINT.
        f.at(exit);
        f.jump(done);
        f.at(done);
        f.print({f.binary("*", f.load(n), f.integer(2)), f.load(i)});
        f.ret(f.load(n));
        loaded_module module(b);
        vm_harness plain;
        plain.run(module);
        vm_harness profiled([](ov_vm_config *c) { c->profiling = 1; });
        profiled.run(module);
        EXPECT_EQ(plain.result.instructions, profiled.result.instructions);
        EXPECT_EQ(plain.output(), profiled.output());
        if (std::string(type) == "INTEGER") {
            EXPECT_EQ(plain.code(), "OVR3004") << plain.message();
            EXPECT_EQ(plain.message(), profiled.message());
            EXPECT_EQ(plain.frames(), profiled.frames());
            continue;
        }
        ASSERT_EQ(plain.result.ok, 1) << plain.message();
        EXPECT_EQ(plain.text(), "11");
        EXPECT_EQ(plain.output(), "22 6.5\n");
        expect_every_budget_agrees(module, plain.result.instructions);
    }
}

// A block of a lone jump into a block of a lone jump into a block whose run stops before an
// instruction no run takes (as lowering lays out nested IFs that end inside a TRY): the path of
// the later block is built after the path of the block it jumps to, and must still be made of
// the blocks' own runs. Taken as one part, the inner path's counts put the end of the outer path
// past the PRINT, and a fallback in its last block took back the jump's count too. The sum runs
// on an INTEGER and, falling back, on a text; results, output, counts and every budget agree.
TEST(InterpRunTest, PathsThroughBlocksThatHeadPathsOfTheirOwn) {
    for (bool text : {false, true}) {
        SCOPED_TRACE(text);
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t n = f.local("n");
        uint32_t entry = f.block("entry"), merge = f.block("merge"), inner = f.block("inner"),
                 outer = f.block("outer");
        f.at(entry);
        f.store(n, text ? f.string("t") : f.integer(1));
        f.branch(f.logical(true), outer, inner);
        f.at(merge);
        f.store(n, f.binary("+", f.load(n), text ? f.string("u") : f.integer(2)));
        f.print({});
        f.print({f.load(n)});
        f.ret(f.load(n));
        f.at(inner);
        f.jump(merge);
        f.at(outer);
        f.jump(inner);
        loaded_module module(b);
        vm_harness plain;
        expect_module_runs_agree(module, plain);
        ASSERT_EQ(plain.result.ok, 1) << plain.message();
        EXPECT_EQ(plain.output(), text ? "\ntu\n" : "\n3\n");
        expect_every_budget_agrees(module, plain.result.instructions);
    }
}

// A loop laid out as the compiler lowers FOR: limit and step in slots of their own, the step in
// a block of its own that jumps to the test, so that one operation steps and tests. Every
// operand it does not take (a NUMBER step or limit, a zero step, a variable whose type refuses
// the stored INTEGER, a step past the INTEGER range) gives what the single instructions give:
// result, output, error and call stack, count, and the stopping point of every budget.
TEST(InterpRunTest, SteppedAndTestedLoopsFallBackToTheStep) {
    struct row {
        const char *name;
        const char *type;  // of the loop variable
        reg (*start)(fn_builder &);
        reg (*limit)(fn_builder &);
        reg (*step)(fn_builder &);
        const char *expected;  // PRINT's line, or the error code
    };
    const row rows[] = {
        {"INTEGER up", "INTEGER", [](fn_builder &f) { return f.integer(1); },
         [](fn_builder &f) { return f.integer(10); }, [](fn_builder &f) { return f.integer(3); },
         "22 13\n"},
        {"down", "ANY", [](fn_builder &f) { return f.integer(10); },
         [](fn_builder &f) { return f.integer(1); }, [](fn_builder &f) { return f.integer(-4); },
         "18 -2\n"},
        {"NUMBER step", "ANY", [](fn_builder &f) { return f.integer(1); },
         [](fn_builder &f) { return f.integer(3); }, [](fn_builder &f) { return f.number(0.5); },
         "10 3.5\n"},
        {"NUMBER limit", "ANY", [](fn_builder &f) { return f.integer(1); },
         [](fn_builder &f) { return f.number(3.5); }, [](fn_builder &f) { return f.integer(1); },
         "6 4\n"},
        {"zero step", "ANY", [](fn_builder &f) { return f.integer(1); },
         [](fn_builder &f) { return f.integer(3); }, [](fn_builder &f) { return f.integer(0); },
         "OVR3005"},
        {"NUMBER variable", "NUMBER", [](fn_builder &f) { return f.number(1); },
         [](fn_builder &f) { return f.integer(3); }, [](fn_builder &f) { return f.integer(1); },
         nullptr},
        {"past the range", "ANY", [](fn_builder &f) { return f.integer(INT64_MAX - 3); },
         [](fn_builder &f) { return f.integer(INT64_MAX); },
         [](fn_builder &f) { return f.integer(2); }, "OVR3006"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t i = f.local("i", r.type);
        uint32_t limit = f.local("$limit");
        uint32_t step = f.local("$step");
        uint32_t total = f.local("total");
        uint32_t entry = f.block("entry"), test = f.block("test"), body = f.block("body"),
                 next = f.block("next"), done = f.block("done");
        f.at(entry);
        f.store(total, f.integer(0));
        f.store(i, r.start(f));
        f.store(limit, r.limit(f));
        f.store(step, r.step(f));
        f.jump(test);
        f.at(test);
        f.branch(f.for_test(f.load(i), f.load(limit), f.load(step)), body, done);
        f.at(body);
        f.store(total, f.binary("+", f.load(total), f.load(i)));
        f.jump(next);
        f.at(next);
        f.store(i, f.for_increment(f.load(i), f.load(step)));
        f.jump(test);
        f.at(done);
        f.print({f.load(total), f.load(i)});
        f.ret(f.load(total));
        loaded_module module(b);
        vm_harness plain;
        expect_module_runs_agree(module, plain);
        if (r.expected != nullptr && r.expected[0] == 'O') {
            EXPECT_EQ(plain.code(), r.expected) << plain.message();
        } else if (r.expected != nullptr) {
            ASSERT_EQ(plain.result.ok, 1) << plain.message();
            EXPECT_EQ(plain.output(), r.expected);
        }
        if (plain.result.ok == 1) {
            expect_every_budget_agrees(module, plain.result.instructions);
        }
    }
}

// Loads whose registers borrow the slot's value (texts and objects, so a wrong release or a
// dangling read shows under the sanitizers and in the harness's count of live values) against
// the instrumented loop, which always holds counted copies.
TEST(InterpRunTest, BorrowedLoadsBehaveLikeCountedCopies) {
    struct row {
        const char *name;
        void (*build)(ir_builder &);
    };
    const row rows[] = {
        {"a store to the slot before the register's last read",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t s = f.local("s");
             f.at(f.block("entry"));
             f.store(s, f.string("first"));
             reg old = f.load(s);
             f.store(s, f.string("second"));
             f.print({old, f.load(s)});
             f.ret(f.load(s));
         }},
        {"a caught error abandons a borrowed register",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t s = f.local("s");
             uint32_t e = f.slot("e", OV_IR_STORAGE_CATCH);
             uint32_t entry = f.block("entry"), catch_ = f.block("catch"), after = f.block("after");
             f.at(entry);
             f.store(s, f.string("kept"));
             f.try_enter(catch_, zt::none, after);
             reg held = f.load(s);
             reg failed = f.binary("/", f.integer(1), f.integer(0));
             f.print({held, failed});
             f.try_leave(after, 0);
             f.at(catch_);
             f.catch_bind(e);
             f.store(s, f.string("replaced"));
             f.try_leave(after, 0);
             f.at(after);
             f.ret(f.load(s));
         }},
        {"an error ends a frame that holds a borrowed register",
         [](ir_builder &b) {
             fn_builder g = b.function("Inner");
             uint32_t s = g.local("s");
             g.at(g.block("entry"));
             g.store(s, g.string("held"));
             reg held = g.load(s);
             g.print({held, g.binary("/", g.integer(1), g.integer(0))});
             g.ret(g.null());
             fn_builder f = b.function("Main");
             f.at(f.block("entry"));
             f.ret(f.call(g.id()));
         }},
        {"a run exports a borrowed register, then falls back",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t s = f.local("s");
             uint32_t n = f.local("n");
             f.at(f.block("entry"));
             f.store(s, f.string("text"));
             f.store(n, f.integer(0));
             reg text = f.load(s);
             reg same = f.binary("=", f.load(n), text);
             f.print({text, same});
             f.ret(text);
         }},
        {"an object borrowed as receiver and argument across calls",
         [](ir_builder &b) {
             uint32_t k = b.klass("Cell");
             b.property(k, "Value");
             fn_builder put = b.function("Cell.Put", OV_IR_METHOD, "Cell");
             uint32_t self = put.receiver();
             uint32_t v = put.param("v");
             put.at(put.block("entry"));
             put.member_set(put.load(self), "Value", put.load(v));
             put.ret(put.load(self));
             b.method(k, "Put", put.id());
             fn_builder f = b.function("Main");
             uint32_t c = f.local("c");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(c, f.new_object(k, "Cell"));
             count_loop(f, i, 3, [&] { f.call_method(f.load(c), "put", {f.load(c)}); });
             reg cell = f.load(c);
             f.member_set(cell, "Value", f.null());
             f.ret(f.member_get(cell, "Value"));
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        expect_loops_agree(r.build);
    }
}

// A caught error abandons a block whose registers still hold texts; the routine then returns
// normally and the frame must still release them (the harness fails on any live value).
TEST(InterpRunTest, RegistersOfAnAbandonedBlockAreReleased) {
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t e = f.slot("e", OV_IR_STORAGE_CATCH);
    uint32_t entry = f.block("entry"), catch_ = f.block("catch"), after = f.block("after");
    f.at(entry);
    f.try_enter(catch_, zt::none, after);
    reg kept = f.string("held across the failure");
    reg failed = f.binary("/", f.integer(1), f.integer(0));
    f.print({kept, failed});
    f.try_leave(after, 0);
    f.at(catch_);
    f.catch_bind(e);
    f.try_leave(after, 0);
    f.at(after);
    f.ret(f.string("done"));
    loaded_module module(b);
    vm_harness h;
    h.run(module);
    ASSERT_EQ(h.result.ok, 1) << h.message();
    EXPECT_EQ(h.text(), "done");
    EXPECT_EQ(h.output(), "");
}

}  // namespace

namespace {

// Calls the dispatch loop enters itself (linear callees) against the instrumented loop, which
// always goes through the call mechanism: results, errors, call stacks and counts agree.
// The catch block of a TRY that prints "caught" and leaves for `after`, where building goes on.
void print_caught(fn_builder &m, uint32_t catch_block, uint32_t after) {
    m.at(catch_block);
    m.catch_bind(m.slot("e", OV_IR_STORAGE_CATCH));
    m.print({m.string("caught")});
    m.try_leave(after, 0);
    m.at(after);
}

// A function Twice(n AS INTEGER) returning n * 2; its id.
uint32_t twice_function(ir_builder &b) {
    fn_builder f = b.function("Twice");
    uint32_t n = f.param("n", "INTEGER");
    f.at(f.block("entry"));
    f.ret(f.binary("*", f.load(n), f.integer(2)));
    return f.id();
}

// Main, printing and returning the sum of calls to each of `callees` with 1 to `last`.
void sum_of_calls(ir_builder &b, std::initializer_list<uint32_t> callees, int64_t last) {
    fn_builder m = b.function("Main");
    uint32_t total = m.local("total", "INTEGER");
    m.at(m.block("entry"));
    m.store(total, m.integer(0));
    for (int64_t i = 1; i <= last; ++i) {
        for (uint32_t callee : callees) {
            m.store(total, m.binary("+", m.load(total), m.call(callee, {m.integer(i)})));
        }
    }
    m.print({m.load(total)});
    m.ret(m.load(total));
}

// A class `name` whose method `method` takes one parameter n (of `type`) and returns what
// `body(f, n)` makes of it.
template <typename Body>
uint32_t one_method_class(ir_builder &b, const char *name, const char *method, const char *type,
                          Body body) {
    uint32_t k = b.klass(name);
    const std::string full_name = std::string(name) + "." + method;
    fn_builder f = b.function(full_name.c_str(), OV_IR_METHOD, name);
    f.receiver();
    uint32_t n = f.param("n", type);
    f.at(f.block("entry"));
    f.ret(body(f, n));
    b.method(k, method, f.id());
    return k;
}

// A class `name` with one property, Value, that Init(d AS INTEGER) sets to 1 `op` d.
uint32_t counted_class(ir_builder &b, const char *name, const char *op) {
    uint32_t k = b.klass(name);
    b.property(k, "Value");
    const std::string init_name = std::string(name) + ".Init";
    fn_builder init = b.function(init_name.c_str(), OV_IR_METHOD, name);
    uint32_t self = init.receiver();
    uint32_t d = init.param("d", "INTEGER");
    init.at(init.block("entry"));
    init.member_set(init.load(self), "Value", init.binary(op, init.integer(1), init.load(d)));
    init.ret(init.null());
    b.method(k, "Init", init.id());
    return k;
}

// A class `name` with properties Left and `second` (of `second_type`), whose Init(left, x) sets
// them from its parameters. A setter Init also sets Left again and returns NULL; the other
// returns 99.
uint32_t two_property_class(ir_builder &b, const char *name, const char *second,
                            const char *second_type, bool setter) {
    uint32_t k = b.klass(name);
    b.property(k, "Left");
    b.property(k, second, second_type);
    const std::string init_name = std::string(name) + ".Init";
    fn_builder init = b.function(init_name.c_str(), OV_IR_METHOD, name);
    uint32_t self = init.receiver();
    uint32_t left = init.param("left");
    uint32_t x = init.param("x");
    init.at(init.block("entry"));
    init.member_set(init.load(self), "Left", init.load(left));
    init.member_set(init.load(self), second, init.load(x));
    if (setter) {
        init.member_set(init.load(self), "Left", init.load(left));
    }
    init.ret(setter ? init.null() : init.integer(99));
    b.method(k, "Init", init.id());
    return k;
}

// A class Base (Left, Right AS INTEGER) whose setter Init(left, right) names its properties in
// another case, and Derived (Extra) of Base; Derived's id.
uint32_t inherited_setter_classes(ir_builder &b) {
    uint32_t base = b.klass("Base");
    b.property(base, "Left");
    b.property(base, "Right", "INTEGER");
    fn_builder init = b.function("Base.Init", OV_IR_METHOD, "Base");
    uint32_t self = init.receiver();
    uint32_t left = init.param("left");
    uint32_t right = init.param("right");
    init.at(init.block("entry"));
    init.member_set(init.load(self), "RIGHT", init.load(right));
    init.member_set(init.load(self), "left", init.load(left));
    init.ret(init.null());
    b.method(base, "Init", init.id());
    uint32_t derived = b.klass("Derived", "Base");
    b.property(derived, "Extra");
    return derived;
}

// Main builds a chain of `length` objects whose Init only stores its arguments (Left, the
// chain so far; Depth AS INTEGER, the count), prints the runtime's counters and, with
// `refused`, makes one more whose Depth is text.
void setter_chain(ir_builder &b, int64_t length, bool refused) {
    uint32_t k = two_property_class(b, "Link", "Depth", "INTEGER", true);
    fn_builder m = b.function("Main");
    uint32_t chain = m.local("chain");
    uint32_t i = m.local("i", "INTEGER");
    uint32_t stats = m.local("stats");
    m.at(m.block("entry"));
    m.store(chain, m.null());
    count_loop(m, i, length, [&] {
        m.store(chain, m.new_object(k, "Link", {m.load(chain), m.load(i)}));
    });
    m.store(stats, m.call_builtin("GCSTATS"));
    for (const char *key : {"collections", "allocationsSinceCollection", "liveObjects", "liveCells",
                            "trackedBytes", "peakTrackedBytes"}) {
        m.print({m.string(key), m.member_get(m.load(stats), key)});
    }
    m.print({m.member_get(m.member_get(m.load(chain), "Left"), "Depth")});
    if (refused) {
        m.store(chain, m.new_object(k, "Link", {m.load(chain), m.string("deep")}));
    }
    m.ret(m.integer(0));
}

// A property initializer of `klass` (named `name`) returning what `value(f)` makes.
template <typename Value>
uint32_t initializer(ir_builder &b, const char *klass, const char *name, Value value) {
    const std::string full_name = std::string(klass) + ".$property$" + name;
    fn_builder f = b.function(full_name.c_str(), OV_IR_PROPERTY_INITIALIZER, klass);
    f.receiver();
    f.at(f.block("entry"));
    f.ret(value(f));
    return f.id();
}

// How the Init of defaults_class is written.
enum class init_way { none, setter, other };

// A class `name` whose properties have constant defaults (Prev = NULL, Value AS INTEGER = 7,
// Flag AS LOGICAL = .T., Ratio AS NUMBER = 1.5) after one without (Tag). Its Init(prev,
// value), when it has one, stores both (a setter), or stores them and adds Ratio to Value.
uint32_t defaults_class(ir_builder &b, const char *name, init_way way) {
    uint32_t k = b.klass(name);
    b.property(k, "Tag");
    b.property(k, "Prev", "ANY", initializer(b, name, "Prev", [](fn_builder &f) {
                   return f.null();
               }));
    b.property(k, "Value", "INTEGER", initializer(b, name, "Value", [](fn_builder &f) {
                   return f.integer(7);
               }));
    b.property(k, "Flag", "LOGICAL", initializer(b, name, "Flag", [](fn_builder &f) {
                   return f.logical(true);
               }));
    b.property(k, "Ratio", "NUMBER", initializer(b, name, "Ratio", [](fn_builder &f) {
                   return f.number(1.5);
               }));
    if (way == init_way::none) {
        return k;
    }
    const std::string init_name = std::string(name) + ".Init";
    fn_builder init = b.function(init_name.c_str(), OV_IR_METHOD, name);
    uint32_t self = init.receiver();
    uint32_t prev = init.param("prev");
    uint32_t value = init.param("value");
    init.at(init.block("entry"));
    init.member_set(init.load(self), "Prev", init.load(prev));
    init.member_set(init.load(self), "Value", init.load(value));
    if (way == init_way::other) {
        init.member_set(init.load(self), "Ratio",
                        init.binary("+", init.member_get(init.load(self), "Ratio"),
                                    init.load(value)));
    }
    init.ret(init.null());
    b.method(k, "Init", init.id());
    return k;
}

// Main builds a chain of `length` objects of defaults_class(way): through Init, or by NEW
// without arguments followed by stores of Prev and Value. It prints the runtime's counters and
// the properties of the last object and of the first.
void defaults_chain(ir_builder &b, init_way way, int64_t length) {
    uint32_t k = defaults_class(b, "Node", way);
    fn_builder m = b.function("Main");
    uint32_t chain = m.local("chain");
    uint32_t node = m.local("node");
    uint32_t i = m.local("i", "INTEGER");
    uint32_t stats = m.local("stats");
    m.at(m.block("entry"));
    m.store(chain, m.null());
    count_loop(m, i, length, [&] {
        if (way == init_way::none) {
            m.store(node, m.new_object(k, "Node"));
            m.member_set(m.load(node), "Prev", m.load(chain));
            m.member_set(m.load(node), "Value", m.load(i));
            m.store(chain, m.load(node));
        } else {
            m.store(chain, m.new_object(k, "Node", {m.load(chain), m.load(i)}));
        }
    });
    m.store(stats, m.call_builtin("GCSTATS"));
    for (const char *key : {"collections", "allocationsSinceCollection", "liveObjects", "liveCells",
                            "trackedBytes", "peakTrackedBytes"}) {
        m.print({m.string(key), m.member_get(m.load(stats), key)});
    }
    m.print({m.member_get(m.load(chain), "Tag"), m.member_get(m.load(chain), "Value"),
             m.member_get(m.load(chain), "Flag"), m.member_get(m.load(chain), "Ratio")});
    m.store(node, m.new_object(k, "Node", way == init_way::none
                                               ? zt::list{}
                                               : zt::list{m.null(), m.integer(-1)}));
    m.print({m.member_get(m.load(node), "Prev"), m.member_get(m.load(node), "Value"),
             m.member_get(m.load(node), "Ratio")});
    m.ret(m.integer(0));
}

// A program of a table of cases, run in both loops.
struct row {
    const char *name;
    void (*build)(ir_builder &);
    bool every_budget = false;  // also stop both loops at each instruction
    bool caught = false;        // a TRY of the program catches the step limit's error
};

template <size_t N>
void expect_rows_agree(const row (&rows)[N]) {
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        expect_program_agrees(r.build, r.every_budget, r.caught);
    }
}

TEST(InterpRunTest, CallsEnteredByTheLoopMatchTheCallMechanism) {
    const row rows[] = {
        {"recursion past the depth limit",
         [](ir_builder &b) {
             fn_builder f = b.function("Down");
             uint32_t n = f.param("n", "INTEGER");
             f.at(f.block("entry"));
             f.ret(f.call(f.id(), {f.binary("+", f.load(n), f.integer(1))}));
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.ret(m.call(f.id(), {m.integer(0)}));
         }},
        {"declared result refused",
         [](ir_builder &b) {
             fn_builder f = b.function("Text");
             f.returns("INTEGER");
             f.at(f.block("entry"));
             f.ret(f.string("not a number"));
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.ret(m.call(f.id()));
         }},
        // Returned by a run, which hands a value of an accepted kind straight to the caller.
        {"declared result refused after a run",
         [](ir_builder &b) {
             fn_builder f = b.function("Half");
             uint32_t n = f.param("n");
             f.returns("INTEGER");
             f.at(f.block("entry"));
             f.ret(f.binary("*", f.load(n), f.number(0.5)));
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.print({m.call(f.id(), {m.integer(4)})});
             m.ret(m.call(f.id(), {m.integer(4)}));
         }},
        // The second call reuses the first one's frame record: the call stack names its own
        // call site.
        {"error in a call from a second site",
         [](ir_builder &b) {
             fn_builder f = b.function("Inverse");
             uint32_t n = f.param("n", "INTEGER");
             f.at(f.block("entry"));
             f.ret(f.binary("/", f.integer(1), f.load(n)));
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.print({m.call(f.id(), {m.integer(1)})});
             m.print({m.call(f.id(), {m.integer(0)})});
             m.ret(m.integer(0));
         }},
        {"argument refused by the parameter",
         [](ir_builder &b) {
             const uint32_t twice = twice_function(b);
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.ret(m.call(twice, {m.string("x")}));
         }},
        {"error caught by the caller",
         [](ir_builder &b) {
             fn_builder f = b.function("Fails");
             f.at(f.block("entry"));
             f.ret(f.binary("/", f.integer(1), f.integer(0)));
             fn_builder m = b.function("Main");
             uint32_t entry = m.block("entry"), catch_ = m.block("catch"), after = m.block("after");
             m.at(entry);
             m.try_enter(catch_, zt::none, after);
             m.print({m.call(f.id())});
             m.try_leave(after, 0);
             print_caught(m, catch_, after);
             m.ret(m.integer(7));
         }},
        {"method recursion past the depth limit",
         [](ir_builder &b) {
             uint32_t k = b.klass("Walker");
             fn_builder w = b.function("Walker.Down", OV_IR_METHOD, "Walker");
             uint32_t self = w.receiver();
             uint32_t n = w.param("n", "INTEGER");
             w.at(w.block("entry"));
             w.ret(w.call_method(w.load(self), "Down", {w.binary("+", w.load(n), w.integer(1))}));
             b.method(k, "Down", w.id());
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.ret(m.call_method(m.new_object(k, "Walker"), "down", {m.integer(0)}));
         }},
        {"argument refused by a method's parameter at a warm site",
         [](ir_builder &b) {
             uint32_t k = one_method_class(
                 b, "Box", "Twice", "INTEGER",
                 [](fn_builder &f, uint32_t n) { return f.binary("*", f.load(n), f.integer(2)); });
             fn_builder m = b.function("Main");
             uint32_t box = m.local("box");
             uint32_t a = m.local("a");
             uint32_t i = m.local("i", "INTEGER");
             m.at(m.block("entry"));
             m.store(box, m.new_object(k, "Box"));
             m.store(a, m.integer(1));
             count_loop(m, i, 3, [&] {
                 m.print({m.call_method(m.load(box), "twice", {m.load(a)})});
                 m.store(a, m.string("x"));
             });
             m.ret(m.integer(0));
         }},
        // One site calling the methods of two classes in turn: each frame takes over the
        // record the other one left, and the larger method's registers past the smaller one's
        // (a text among them) start empty.
        {"methods of two classes alternating at one site",
         [](ir_builder &b) {
             uint32_t small = one_method_class(
                 b, "Small", "Apply", "ANY",
                 [](fn_builder &f, uint32_t n) { return f.binary("+", f.load(n), f.integer(1)); });
             uint32_t large =
                 one_method_class(b, "Large", "Apply", "ANY", [](fn_builder &f, uint32_t n) {
                     reg text = f.binary("+", f.string("ab"), f.call_builtin("STR", {f.load(n)}));
                     return f.binary("+", f.call_builtin("LEN", {text}),
                                     f.binary("*", f.load(n), f.integer(2)));
                 });
             fn_builder m = b.function("Main");
             uint32_t objects = m.local("objects");
             uint32_t total = m.local("total");
             uint32_t i = m.local("i", "INTEGER");
             m.at(m.block("entry"));
             m.store(objects,
                     m.array({m.new_object(small, "Small"), m.new_object(large, "Large")}));
             m.store(total, m.integer(0));
             count_loop(m, i, 6, [&] {
                 reg which = m.binary("+", m.binary("%", m.load(i), m.integer(2)), m.integer(1));
                 m.store(total, m.call_method(m.index_get(m.load(objects), which), "apply",
                                              {m.load(total)}));
                 m.print({m.load(total)});
             });
             m.ret(m.integer(0));
         },
         true},
        // A frame's end gives back what its cells hold: a receiver its caller still holds, two
        // cells holding the same object (the receiver passed as an argument) and a cell
        // holding the last reference (a parameter given a new value) are released as the call
        // mechanism releases them, seen in the live objects after each call.
        {"cells released at a frame's end",
         [](ir_builder &b) {
             uint32_t k =
                 one_method_class(b, "Holder", "Clear", "ANY", [](fn_builder &f, uint32_t n) {
                     f.index_set(f.load(n), f.integer(1), f.integer(0));
                     return f.member_get(f.call_builtin("GCSTATS"), "liveObjects");
                 });
             fn_builder wrap = b.function("Wrap");
             uint32_t n = wrap.param("n");
             wrap.at(wrap.block("entry"));
             wrap.store(n, wrap.array({wrap.load(n)}));
             wrap.ret(wrap.integer(1));
             fn_builder m = b.function("Main");
             uint32_t objects = m.local("objects");
             uint32_t i = m.local("i", "INTEGER");
             m.at(m.block("entry"));
             count_loop(m, i, 3, [&] {
                 m.store(objects, m.array({m.new_object(k, "Holder")}));
                 reg held = m.index_get(m.load(objects), m.integer(1));
                 m.print({m.call_method(held, "clear", {m.array({m.integer(5)})}),
                          m.member_get(m.call_builtin("GCSTATS"), "liveObjects")});
                 m.store(objects, m.array({m.new_object(k, "Holder")}));
                 m.print({m.call_method(m.index_get(m.load(objects), m.integer(1)), "clear",
                                        {m.load(objects)}),
                          m.member_get(m.call_builtin("GCSTATS"), "liveObjects")});
                 reg alone = m.new_object(k, "Holder");
                 m.print({m.call_method(alone, "clear", {m.array({alone})}),
                          m.member_get(m.call_builtin("GCSTATS"), "liveObjects")});
                 m.print({m.call(wrap.id(), {m.load(i)}),
                          m.member_get(m.call_builtin("GCSTATS"), "liveObjects")});
             });
             m.ret(m.integer(0));
         },
         true},
        // NEW of a planned class: its Init runs in the loop from the second object on. Init's
        // own value is dropped, a NEW inside Init nests, and every object dies with its holder.
        {"NEW whose Init the loop enters",
         [](ir_builder &b) {
             uint32_t k = two_property_class(b, "Pair", "Right", "ANY", false);
             fn_builder make = b.function("Make");
             uint32_t n = make.param("n", "INTEGER");
             make.at(make.block("entry"));
             make.ret(make.new_object(
                 k, "Pair",
                 {make.load(n), make.new_object(k, "Pair", {make.load(n), make.null()})}));
             fn_builder m = b.function("Main");
             uint32_t total = m.local("total", "INTEGER");
             m.at(m.block("entry"));
             m.store(total, m.integer(0));
             for (int64_t i = 1; i <= 4; ++i) {
                 reg made = m.call(make.id(), {m.integer(i)});
                 m.store(total, m.binary("+", m.load(total),
                                         m.member_get(m.member_get(made, "Right"), "Left")));
             }
             m.print({m.load(total)});
             m.ret(m.load(total));
         },
         true},
        // An Init that only stores its arguments runs without a frame once its stores are
        // cached: the counters its cells move, every budget and a store the property's type
        // refuses (which enters Init to report it) match the call mechanism.
        {"NEW whose Init only stores its arguments",
         [](ir_builder &b) { setter_chain(b, 5, true); }, true},
        {"NEW whose Init only stores, past the collection threshold",
         [](ir_builder &b) { setter_chain(b, 1500, false); }},
        // A class whose initializers only give constants builds its objects from the plan's
        // image, whether NEW names no Init, a setter or another Init: the counters the
        // initializers' cells move, every budget and the collection points match running them.
        {"NEW of constant defaults, stores after it",
         [](ir_builder &b) { defaults_chain(b, init_way::none, 4); }, true},
        {"NEW of constant defaults through a setter Init",
         [](ir_builder &b) { defaults_chain(b, init_way::setter, 4); }, true},
        {"NEW of constant defaults through another Init",
         [](ir_builder &b) { defaults_chain(b, init_way::other, 4); }, true},
        {"NEW of constant defaults, past the collection threshold",
         [](ir_builder &b) { defaults_chain(b, init_way::none, 1500); }},
        // Defaults the image cannot hold run as before: a text, an initializer that computes,
        // and a constant the property's declared type refuses, which reports OVR3004 (inside a
        // TRY, which catches the step limit's error too at the budgets that stop there).
        {"NEW of defaults outside the image",
         [](ir_builder &b) {
             uint32_t k = b.klass("Mixed");
             b.property(k, "Count", "INTEGER", initializer(b, "Mixed", "Count", [](fn_builder &f) {
                            return f.integer(1);
                        }));
             b.property(k, "Name", "STRING", initializer(b, "Mixed", "Name", [](fn_builder &f) {
                            return f.string("n");
                        }));
             b.property(k, "Sum", "ANY", initializer(b, "Mixed", "Sum", [](fn_builder &f) {
                            return f.binary("+", f.integer(1), f.integer(2));
                        }));
             uint32_t bad = b.klass("Bad");
             b.property(bad, "Text", "STRING", initializer(b, "Bad", "Text", [](fn_builder &f) {
                            return f.integer(3);
                        }));
             fn_builder m = b.function("Main");
             uint32_t keep = m.local("keep");
             uint32_t entry = m.block("entry"), catch_ = m.block("catch"), after = m.block("after");
             m.at(entry);
             for (int i = 0; i < 3; ++i) {
                 m.store(keep, m.new_object(k, "Mixed"));
             }
             m.print({m.member_get(m.load(keep), "Count"), m.member_get(m.load(keep), "Name"),
                      m.member_get(m.load(keep), "Sum")});
             m.try_enter(catch_, zt::none, after);
             m.store(keep, m.new_object(bad, "Bad"));
             m.store(keep, m.new_object(bad, "Bad"));
             m.try_leave(after, 0);
             print_caught(m, catch_, after);
             m.ret(m.integer(0));
         },
         true, true},
        // The stores of a setter Init are placed by the class's layout: an Init inherited
        // from the base class with property names in another case.
        {"NEW whose setter Init is inherited",
         [](ir_builder &b) {
             const uint32_t derived = inherited_setter_classes(b);
             fn_builder m = b.function("Main");
             uint32_t keep = m.local("keep");
             m.at(m.block("entry"));
             for (int64_t i = 1; i <= 3; ++i) {
                 m.store(keep, m.new_object(derived, "Derived", {m.string("a"), m.integer(i)}));
             }
             m.print({m.member_get(m.load(keep), "Left"), m.member_get(m.load(keep), "Right"),
                      m.member_get(m.load(keep), "Extra")});
             m.ret(m.integer(0));
         },
         true},
        // A store the property's type refuses and one of a property the class lacks report
        // what Init itself reports.
        {"NEW whose setter Init stores a property refused or missing",
         [](ir_builder &b) {
             const uint32_t derived = inherited_setter_classes(b);
             uint32_t odd = b.klass("Odd");
             b.property(odd, "Left");
             fn_builder init = b.function("Odd.Init", OV_IR_METHOD, "Odd");
             uint32_t self = init.receiver();
             uint32_t x = init.param("x");
             init.at(init.block("entry"));
             init.member_set(init.load(self), "Missing", init.load(x));
             init.ret(init.null());
             b.method(odd, "Init", init.id());
             fn_builder m = b.function("Main");
             uint32_t keep = m.local("keep");
             uint32_t entry = m.block("entry"), catch_ = m.block("catch"), after = m.block("after");
             m.at(entry);
             m.store(keep, m.new_object(derived, "Derived", {m.integer(1), m.integer(2)}));
             m.try_enter(catch_, zt::none, after);
             m.store(keep, m.new_object(derived, "Derived", {m.integer(1), m.string("two")}));
             m.try_leave(after, 0);
             print_caught(m, catch_, after);
             m.print({m.member_get(m.load(keep), "Right")});
             m.store(keep, m.new_object(odd, "Odd", {m.integer(1)}));
             m.ret(m.integer(0));
         }},
        {"NEW whose Init throws, caught by the caller",
         [](ir_builder &b) {
             uint32_t k = counted_class(b, "Bad", "/");
             fn_builder m = b.function("Main");
             uint32_t keep = m.local("keep");
             uint32_t entry = m.block("entry"), catch_ = m.block("catch"), after = m.block("after");
             m.at(entry);
             m.store(keep, m.new_object(k, "Bad", {m.integer(1)}));
             m.store(keep, m.new_object(k, "Bad", {m.integer(2)}));
             m.try_enter(catch_, zt::none, after);
             m.store(keep, m.new_object(k, "Bad", {m.integer(0)}));
             m.try_leave(after, 0);
             print_caught(m, catch_, after);
             m.print({m.member_get(m.load(keep), "Value")});
             m.ret(m.integer(0));
         }},
        {"argument refused by Init's parameter",
         [](ir_builder &b) {
             uint32_t k = counted_class(b, "Count", "+");
             fn_builder m = b.function("Main");
             uint32_t keep = m.local("keep");
             m.at(m.block("entry"));
             for (reg argument : {m.integer(1), m.integer(2), m.string("three")}) {
                 m.store(keep, m.new_object(k, "Count", {argument}));
             }
             m.ret(m.integer(0));
         },
         true},
        // A frame of the same routine reuses the record and registers the last one left; nine
        // arguments placed in the same memory in between (for a call that then fails before
        // any frame is made) must not leave it looking reusable.
        {"calls around arguments that take the arena",
         [](ir_builder &b) {
             const uint32_t twice = twice_function(b);
             fn_builder m = b.function("Main");
             uint32_t total = m.local("total", "INTEGER");
             uint32_t entry = m.block("entry"), catch_ = m.block("catch"), after = m.block("after");
             m.at(entry);
             m.store(total, m.call(twice, {m.integer(1)}));
             m.try_enter(catch_, zt::none, after);
             m.print({m.call_builtin(
                 "EVAL", {m.integer(0), m.integer(1), m.integer(2), m.integer(3), m.integer(4),
                          m.integer(5), m.integer(6), m.integer(7), m.integer(8)})});
             m.try_leave(after, 0);
             print_caught(m, catch_, after);
             m.store(total, m.binary("+", m.load(total), m.call(twice, {m.integer(2)})));
             m.print({m.load(total)});
             m.ret(m.load(total));
         }},
        // Cells of ended calls are reused by later ones, or kept in the frame's own arrays;
        // the counters, and what a collection finds and frees in between, stay those of fresh
        // cells. A cycle held only by a call's cell survives a collection during the call.
        {"cells of calls around and during a collection",
         [](ir_builder &b) {
             fn_builder f = b.function("Cycle");
             uint32_t n = f.param("n", "INTEGER");
             uint32_t a = f.local("a");
             f.at(f.block("entry"));
             f.store(a, f.array({f.load(n)}));
             f.call_builtin("AADD", {f.load(a), f.load(a)});
             reg counters = f.call_builtin("GCSTATS");
             f.print({f.call_builtin("GCCOLLECT"), f.member_get(counters, "liveCells"),
                      f.member_get(counters, "trackedBytes"), f.call_builtin("LEN", {f.load(a)})});
             f.ret(f.load(n));
             fn_builder m = b.function("Main");
             uint32_t total = m.local("total", "INTEGER");
             uint32_t stats = m.local("stats");
             m.at(m.block("entry"));
             m.store(total, m.integer(0));
             for (int64_t i = 1; i <= 4; ++i) {
                 if (i == 4) {
                     m.print({m.call_builtin("GCCOLLECT")});
                 }
                 m.store(total, m.binary("+", m.load(total), m.call(f.id(), {m.integer(i)})));
             }
             m.store(stats, m.call_builtin("GCSTATS"));
             for (const char *key :
                  {"liveCells", "trackedBytes", "peakTrackedBytes", "allocationsSinceCollection",
                   "collections", "cycleNodesCollected"}) {
                 m.print({m.string(key), m.member_get(m.load(stats), key)});
             }
             m.ret(m.load(total));
         }},
        // A frame keeps its cells in its own arrays, where the last frame of the routine left
        // them: a local read before its first store holds NULL, not what that frame stored.
        {"a local read before its store in a frame placed where the last one ended",
         [](ir_builder &b) {
             fn_builder f = b.function("Fresh");
             uint32_t n = f.param("n", "INTEGER");
             uint32_t x = f.local("x");
             f.at(f.block("entry"));
             f.print({f.load(x)});
             f.store(x, f.array({f.load(n), f.string("held")}));
             f.ret(f.load(n));
             sum_of_calls(b, {f.id()}, 3);
         },
         true},
        // A routine that makes a closure shares its cells with it, also after its frame ended
        // and later frames took its place: stores on either side are seen by the other.
        {"a captured local shared beside frames with their own cells",
         [](ir_builder &b) {
             fn_builder lambda = b.function("Shared$1", OV_IR_CLOSURE);
             uint32_t captured = lambda.capture("c");
             lambda.at(lambda.block("entry"));
             lambda.store(captured, lambda.binary("+", lambda.load(captured), lambda.integer(1)));
             lambda.ret(lambda.load(captured));
             fn_builder g = b.function("Shared");
             uint32_t n = g.param("n", "INTEGER");
             uint32_t c = g.local("c");
             g.at(g.block("entry"));
             g.store(c, g.load(n));
             reg block = g.closure(lambda.id(), {c});
             g.store(c, g.binary("*", g.load(n), g.integer(10)));
             g.print({g.call_dynamic(block, {}), g.load(c)});
             g.ret(block);
             const uint32_t twice = twice_function(b);
             fn_builder m = b.function("Main");
             const uint32_t kept[] = {m.local("first"), m.local("second"), m.local("third")};
             m.at(m.block("entry"));
             for (int64_t i = 0; i < 3; ++i) {
                 m.store(kept[i], m.call(g.id(), {m.integer(i + 1)}));
             }
             for (int64_t i = 1; i <= 2; ++i) {
                 m.print({m.call(twice, {m.integer(i)}), m.call_dynamic(m.load(kept[0]), {}),
                          m.call_dynamic(m.load(kept[1]), {}),
                          m.call_dynamic(m.load(kept[2]), {})});
             }
             m.ret(m.integer(0));
         }},
    };
    expect_rows_agree(rows);
}

// Fib(n) of the suite, typed or not: the recursion finds, at each depth, the frame record the
// last call of Fib at that depth left (from the second call on).
uint32_t fib_function(ir_builder &b, const char *type) {
    fn_builder f = b.function("Fib");
    uint32_t n = f.param("n", type);
    f.returns(type);
    uint32_t entry = f.block("entry"), small = f.block("small"), big = f.block("big");
    f.at(entry);
    f.branch(f.require_logical(f.binary("<", f.load(n), f.integer(2)), "IF condition"), small, big);
    f.at(small);
    f.ret(f.load(n));
    f.at(big);
    f.ret(f.binary("+", f.call(f.id(), {f.binary("-", f.load(n), f.integer(1))}),
                   f.call(f.id(), {f.binary("-", f.load(n), f.integer(2))})));
    return f.id();
}

// Main printing Fib(6) and the runtime's cell counters.
void print_fib_and_counters(ir_builder &b, uint32_t fib) {
    fn_builder m = b.function("Main");
    uint32_t stats = m.local("stats");
    m.at(m.block("entry"));
    m.print({m.call(fib, {m.integer(6)})});
    m.store(stats, m.call_builtin("GCSTATS"));
    for (const char *key :
         {"liveCells", "trackedBytes", "peakTrackedBytes", "allocationsSinceCollection"}) {
        m.print({m.string(key), m.member_get(m.load(stats), key)});
    }
    m.ret(m.integer(0));
}

// Main calling `callee` from one site with 1 to `last`, then with the text "x": printing each
// result.
void call_then_refuse(ir_builder &b, uint32_t callee, int64_t last) {
    fn_builder m = b.function("Main");
    uint32_t a = m.local("a");
    uint32_t i = m.local("i", "INTEGER");
    m.at(m.block("entry"));
    count_loop(m, i, last + 1, [&] {
        m.store(a, m.load(i));
        m.print({m.call(callee, {m.load(a)})});
        m.store(a, m.string("x"));
    });
    m.print({m.call(callee, {m.load(a)})});
    m.ret(m.integer(0));
}

// `text` followed by the cells and objects alive at this point, as the collector counts them.
reg with_live_counts(fn_builder &f, reg text) {
    reg counters = f.call_builtin("GCSTATS");
    return f.binary("+", text,
                    f.call_builtin("STR", {f.binary("+", f.member_get(counters, "liveCells"),
                                                    f.member_get(counters, "liveObjects"))}));
}

// call.direct frames placed on the record that the last frame of the same routine left (the
// quick set-up and end): every check, counter and error matches the call mechanism.
TEST(InterpRunTest, CallsOnTheRecordTheirLastCallLeftMatchTheCallMechanism) {
    const row rows[] = {
        {"typed recursion",
         [](ir_builder &b) { print_fib_and_counters(b, fib_function(b, "INTEGER")); }, true},
        {"untyped recursion",
         [](ir_builder &b) { print_fib_and_counters(b, fib_function(b, "ANY")); }, true},
        // Texts through two parameters and a local at each depth: the counts of the texts and
        // of the cells, read at the deepest call, are those of fresh frames.
        {"texts in two parameters and a local",
         [](ir_builder &b) {
             fn_builder f = b.function("Join");
             uint32_t n = f.param("n");
             uint32_t t = f.param("t");
             uint32_t before = f.local("before");
             uint32_t entry = f.block("entry"), last = f.block("last"), more = f.block("more");
             f.at(entry);
             f.store(before, f.load(t));
             f.branch(f.require_logical(f.binary("<", f.load(n), f.integer(1)), "IF condition"),
                      last, more);
             f.at(last);
             f.ret(with_live_counts(f, f.load(before)));
             f.at(more);
             f.ret(f.call(f.id(), {f.binary("-", f.load(n), f.integer(1)),
                                   f.binary("+", f.load(t), f.string("x"))}));
             fn_builder m = b.function("Main");
             uint32_t i = m.local("i", "INTEGER");
             m.at(m.block("entry"));
             count_loop(m, i, 3, [&] { m.print({m.call(f.id(), {m.load(i), m.string("a")})}); });
             m.ret(m.integer(0));
         },
         true},
        // A text through one parameter, made for the call and dying at it: the reference moves
        // to the parameter on a warm record, and is released as the frame is entered on a
        // fresh one; the counts at the deepest call are those of the call mechanism.
        {"a text through one parameter, dying at the call",
         [](ir_builder &b) {
             fn_builder f = b.function("Grow");
             uint32_t t = f.param("t");
             uint32_t entry = f.block("entry"), last = f.block("last"), more = f.block("more");
             f.at(entry);
             reg longest = f.binary(">", f.call_builtin("LEN", {f.load(t)}), f.integer(3));
             f.branch(f.require_logical(longest, "IF condition"), last, more);
             f.at(last);
             f.ret(with_live_counts(f, f.load(t)));
             f.at(more);
             f.ret(f.call(f.id(), {f.binary("+", f.load(t), f.string("x"))}));
             fn_builder m = b.function("Main");
             uint32_t i = m.local("i", "INTEGER");
             m.at(m.block("entry"));
             count_loop(m, i, 3, [&] { m.print({m.call(f.id(), {m.string("a")})}); });
             m.ret(m.integer(0));
         },
         true},
        {"argument refused on a warm record",
         [](ir_builder &b) { call_then_refuse(b, twice_function(b), 2); }, true},
        {"two arguments, the second refused on a warm record",
         [](ir_builder &b) {
             fn_builder f = b.function("Scale");
             uint32_t n = f.param("n");
             uint32_t k = f.param("k", "INTEGER");
             f.at(f.block("entry"));
             f.ret(f.binary("*", f.load(n), f.load(k)));
             fn_builder m = b.function("Main");
             uint32_t k_value = m.local("kv");
             uint32_t i = m.local("i", "INTEGER");
             m.at(m.block("entry"));
             m.store(k_value, m.integer(3));
             count_loop(m, i, 3, [&] {
                 m.print({m.call(f.id(), {m.load(i), m.load(k_value)})});
                 m.store(k_value, m.number(1.5));
             });
             m.ret(m.integer(0));
         }},
        {"result refused on a warm record",
         [](ir_builder &b) {
             fn_builder f = b.function("Small");
             uint32_t n = f.param("n");
             f.returns("INTEGER");
             uint32_t entry = f.block("entry"), fits = f.block("fits"), text = f.block("text");
             f.at(entry);
             f.branch(f.require_logical(f.binary("<", f.load(n), f.integer(3)), "IF condition"),
                      fits, text);
             f.at(fits);
             f.ret(f.binary("*", f.load(n), f.integer(2)));
             f.at(text);
             f.ret(f.string("big"));
             sum_of_calls(b, {f.id()}, 4);
         },
         true},
        // A callee that catches an error returns with registers of the abandoned block and a
        // handler record: its frame takes the general end, and the next call a fresh record.
        // (Not at every budget: the TRY would catch the step limit's error.)
        {"calls that catch an error between warm calls",
         [](ir_builder &b) {
             fn_builder f = b.function("Guarded");
             uint32_t n = f.param("n", "INTEGER");
             uint32_t entry = f.block("entry"), catch_ = f.block("catch"), after = f.block("after");
             f.at(entry);
             f.try_enter(catch_, zt::none, after);
             f.print({f.string("kept"), f.binary("/", f.integer(12), f.load(n))});
             f.try_leave(after, 0);
             print_caught(f, catch_, after);
             f.ret(f.binary("+", f.load(n), f.integer(1)));
             fn_builder m = b.function("Main");
             uint32_t total = m.local("total", "INTEGER");
             m.at(m.block("entry"));
             m.store(total, m.integer(0));
             for (int64_t i : {1, 2, 0, 3, 0, 4}) {
                 m.store(total, m.binary("+", m.load(total), m.call(f.id(), {m.integer(i)})));
             }
             m.print({m.load(total)});
             m.ret(m.load(total));
         }},
    };
    expect_rows_agree(rows);
}

// A method's arithmetic on THIS.Property reads the property inside the method's run when the
// site cache places it; every other case gives what the single instructions give: classes of
// other layouts at the site, an inherited method, a NUMBER, a text (which the arithmetic refuses
// inline), NULL, and a class without the property.
TEST(InterpRunTest, ReceiverPropertiesInRunsMatchTheSearch) {
    // Get(n) = THIS.P + n * 2 in class `name`, whose properties are `properties` (P among them
    // unless the class is to lack it).
    static const auto getter_class = [](ir_builder &b, const char *name, const char *base,
                                        std::initializer_list<const char *> properties) {
        uint32_t k = b.klass(name, base);
        for (const char *property : properties) {
            b.property(k, property);
        }
        const std::string full_name = std::string(name) + ".Get";
        fn_builder f = b.function(full_name.c_str(), OV_IR_METHOD, name);
        uint32_t self = f.receiver();
        uint32_t n = f.param("n");
        f.at(f.block("entry"));
        f.ret(
            f.binary("+", f.member_get(f.load(self), "P"), f.binary("*", f.load(n), f.integer(2))));
        b.method(k, "Get", f.id());
        return k;
    };
    const row rows[] = {
        {"classes, an inherited method and kinds alternating at one site",
         [](ir_builder &b) {
             uint32_t base = getter_class(b, "Base", "", {"P"});
             uint32_t derived = b.klass("Derived", "Base");
             b.property(derived, "Q");
             uint32_t other = getter_class(b, "Other", "", {"Z", "Q", "P"});
             fn_builder m = b.function("Main");
             uint32_t objects = m.local("objects");
             uint32_t total = m.local("total");
             uint32_t i = m.local("i", "INTEGER");
             m.at(m.block("entry"));
             m.store(objects, m.array({m.new_object(base, "Base"), m.new_object(derived, "Derived"),
                                       m.new_object(other, "Other")}));
             const reg values[] = {m.integer(1), m.number(2.5), m.integer(3)};
             for (int64_t k = 0; k < 3; ++k) {
                 m.member_set(m.index_get(m.load(objects), m.integer(k + 1)), "P", values[k]);
             }
             m.store(total, m.integer(0));
             count_loop(m, i, 7, [&] {
                 reg which = m.binary("+", m.binary("%", m.load(i), m.integer(3)), m.integer(1));
                 reg object = m.index_get(m.load(objects), which);
                 m.store(total,
                         m.binary("+", m.load(total), m.call_method(object, "get", {m.load(i)})));
                 m.print({m.load(total)});
             });
             // A text refused by the arithmetic, then NULL, which ends the program in an error.
             m.member_set(m.index_get(m.load(objects), m.integer(2)), "P", m.string("x"));
             m.print({m.call_method(m.index_get(m.load(objects), m.integer(2)), "get",
                                    {m.integer(1)})});
             m.member_set(m.index_get(m.load(objects), m.integer(3)), "P", m.null());
             m.print({m.call_method(m.index_get(m.load(objects), m.integer(3)), "get",
                                    {m.integer(1)})});
             m.ret(m.load(total));
         },
         true},
        {"text property in the arithmetic",
         [](ir_builder &b) {
             uint32_t k = getter_class(b, "Label", "", {"P"});
             fn_builder m = b.function("Main");
             uint32_t label = m.local("label");
             m.at(m.block("entry"));
             m.store(label, m.new_object(k, "Label"));
             m.member_set(m.load(label), "P", m.integer(5));
             m.print({m.call_method(m.load(label), "get", {m.integer(1)})});
             m.member_set(m.load(label), "P", m.string("n="));
             m.ret(m.call_method(m.load(label), "get", {m.integer(1)}));
         },
         false},
        // Another object's property, its load ahead of other work: the run stops before the
        // member.get, which reads the load's register.
        {"another object's property read after other work",
         [](ir_builder &b) {
             uint32_t k = getter_class(b, "Item", "", {"P"});
             fn_builder f = b.function("Item.Plus", OV_IR_METHOD, "Item");
             f.receiver();
             uint32_t other = f.param("other");
             uint32_t n = f.param("n");
             f.at(f.block("entry"));
             reg object = f.load(other);
             reg sum = f.binary("+", f.load(n), f.integer(1));
             f.ret(f.binary("+", sum, f.member_get(object, "P")));
             b.method(k, "Plus", f.id());
             fn_builder m = b.function("Main");
             uint32_t item = m.local("item");
             m.at(m.block("entry"));
             m.store(item, m.new_object(k, "Item"));
             m.member_set(m.load(item), "P", m.integer(40));
             m.ret(m.call_method(m.load(item), "plus", {m.load(item), m.integer(1)}));
         },
         false},
        {"class without the property",
         [](ir_builder &b) {
             uint32_t k = getter_class(b, "Bare", "", {"Z"});
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.ret(m.call_method(m.new_object(k, "Bare"), "get", {m.integer(1)}));
         },
         false},
    };
    expect_rows_agree(rows);
}

// A method whose body is one run returning a value is answered at a warm site without a frame;
// what it gives, the errors its run leaves to the single instructions, the runtime's counters and
// the objects' lives match the call mechanism. The class Counter (Value = 1 + d) has Add(n) =
// n + THIS.Value, Echo(n) = n and Self() = THIS, and Main calls them at warm sites.
TEST(InterpRunTest, MethodsAnsweredWithoutAFrameMatchTheCallMechanism) {
    static const auto counter_class = [](ir_builder &b) {
        uint32_t k = counted_class(b, "Counter", "+");
        fn_builder add = b.function("Counter.Add", OV_IR_METHOD, "Counter");
        uint32_t self = add.receiver();
        uint32_t n = add.param("n");
        add.at(add.block("entry"));
        add.ret(add.binary("+", add.load(n), add.member_get(add.load(self), "Value")));
        b.method(k, "Add", add.id());
        fn_builder echo = b.function("Counter.Echo", OV_IR_METHOD, "Counter");
        echo.receiver();
        n = echo.param("n");
        echo.at(echo.block("entry"));
        echo.ret(echo.load(n));
        b.method(k, "Echo", echo.id());
        fn_builder me = b.function("Counter.Self", OV_IR_METHOD, "Counter");
        self = me.receiver();
        me.at(me.block("entry"));
        me.ret(me.load(self));
        b.method(k, "Self", me.id());
        return k;
    };
    // Main calls `method` of a Counter(4) three times with `good` (the site is warm after the
    // first), then once with `last`.
    static const auto call_warm = [](ir_builder &b, uint32_t k, const char *method,
                                     reg (*good)(fn_builder &), reg (*last)(fn_builder &)) {
        fn_builder m = b.function("Main");
        uint32_t c = m.local("c");
        uint32_t i = m.local("i", "INTEGER");
        m.at(m.block("entry"));
        m.store(c, m.new_object(k, "Counter", {m.integer(4)}));
        count_loop(m, i, 3, [&] { m.print({m.call_method(m.load(c), method, {good(m)})}); });
        m.ret(m.call_method(m.load(c), method, {last(m)}));
    };
    static const auto one = [](fn_builder &m) { return m.integer(1); };
    const row rows[] = {
        // Results, the receiver and a text handed back, an object whose only holder is the
        // call's receiver register, and the counters after it all.
        {"results, returned holders and counters",
         [](ir_builder &b) {
             uint32_t k = counter_class(b);
             fn_builder m = b.function("Main");
             uint32_t c = m.local("c");
             uint32_t total = m.local("total");
             uint32_t kept = m.local("kept");
             uint32_t i = m.local("i", "INTEGER");
             m.at(m.block("entry"));
             m.store(c, m.new_object(k, "Counter", {m.integer(4)}));
             m.store(total, m.integer(0));
             count_loop(m, i, 4, [&] {
                 m.store(total, m.call_method(m.load(c), "add", {m.load(total)}));
                 m.store(kept, m.call_method(m.load(c), "echo",
                                             {m.call_builtin("STR", {m.load(total)})}));
                 m.store(c, m.call_method(m.load(c), "self", {}));
                 m.print(
                     {m.load(total), m.load(kept),
                      m.call_method(m.new_object(k, "Counter", {m.load(i)}), "add", {m.load(i)}),
                      m.member_get(m.call_builtin("GCSTATS"), "liveObjects")});
             });
             m.store(kept, m.call_builtin("GCSTATS"));
             for (const char *key : {"collections", "allocationsSinceCollection", "liveObjects",
                                     "liveCells", "trackedBytes", "peakTrackedBytes"}) {
                 m.print({m.string(key), m.member_get(m.load(kept), key)});
             }
             m.ret(m.load(total));
         },
         true},
        {"declared result refused",
         [](ir_builder &b) {
             uint32_t k = counter_class(b);
             fn_builder f = b.function("Counter.Typed", OV_IR_METHOD, "Counter");
             uint32_t self = f.receiver();
             uint32_t n = f.param("n");
             f.returns("INTEGER");
             f.at(f.block("entry"));
             f.ret(f.binary("+", f.load(n), f.member_get(f.load(self), "Value")));
             b.method(k, "Typed", f.id());
             call_warm(b, k, "typed", one, [](fn_builder &m) { return m.number(0.5); });
         }},
        {"overflow in the method's arithmetic",
         [](ir_builder &b) {
             call_warm(b, counter_class(b), "add", one,
                       [](fn_builder &m) { return m.integer(INT64_MAX - 2); });
         }},
        {"argument the arithmetic refuses",
         [](ir_builder &b) {
             call_warm(b, counter_class(b), "add", one, [](fn_builder &m) { return m.null(); });
         }},
        // A local of the method holds NULL when the run reads it.
        {"local read before it is set",
         [](ir_builder &b) {
             uint32_t k = counter_class(b);
             fn_builder f = b.function("Counter.Unset", OV_IR_METHOD, "Counter");
             f.receiver();
             uint32_t n = f.param("n");
             uint32_t unset = f.local("unset");
             f.at(f.block("entry"));
             f.ret(f.binary("=", f.load(unset), f.load(n)));
             b.method(k, "Unset", f.id());
             call_warm(b, k, "unset", one, [](fn_builder &m) { return m.null(); });
         }},
    };
    expect_rows_agree(rows);
}

// Index reads inside runs (the element lent, uncounted, for the run's length) against the
// instrumented loop, where every index.get holds a counted copy. Each row reads `a[k]` from slots
// and combines it as `out = a[k] + 1`, `out = a[k]` or `out = a[k] = NULL`; the rows where the
// inline paths do not take the operands (faults, texts, a store the slot's type refuses) fall back
// to the single instructions, which report what they always did.
TEST(InterpRunTest, IndexReadsInRunsFallBackToTheSingleInstructions) {
    enum use { kPlusOne, kStored, kIsNull };
    struct row {
        const char *name;
        reg (*container)(fn_builder &);
        reg (*key)(fn_builder &);
        use how;
        const char *type;      // of `out`
        const char *expected;  // the result text, or the error code
    };
    const auto numbers = [](fn_builder &f) {
        return f.array({f.integer(10), f.integer(20), f.integer(30)});
    };
    const auto texts = [](fn_builder &f) { return f.array({f.string("x"), f.string("y")}); };
    const auto table = [](fn_builder &f) {
        return f.map({f.string("one"), f.integer(1), f.integer(2), f.string("two")});
    };
    const row rows[] = {
        {"ARRAY element", numbers, [](fn_builder &f) { return f.integer(3); }, kPlusOne, "INTEGER",
         "31"},
        {"index 0", numbers, [](fn_builder &f) { return f.integer(0); }, kPlusOne, "ANY",
         "OVR3013"},
        {"index past the end", numbers, [](fn_builder &f) { return f.integer(4); }, kPlusOne, "ANY",
         "OVR3013"},
        {"lowest INTEGER index", numbers, [](fn_builder &f) { return f.integer(INT64_MIN); },
         kPlusOne, "ANY", "OVR3013"},
        {"NUMBER index", numbers, [](fn_builder &f) { return f.number(1.0); }, kPlusOne, "ANY",
         "OVR3013"},
        {"text index into an ARRAY", numbers, [](fn_builder &f) { return f.string("1"); }, kPlusOne,
         "ANY", "OVR3013"},
        {"NULL container", [](fn_builder &f) { return f.null(); },
         [](fn_builder &f) { return f.integer(1); }, kPlusOne, "ANY", "OVR3013"},
        {"INTEGER container", [](fn_builder &f) { return f.integer(5); },
         [](fn_builder &f) { return f.integer(1); }, kPlusOne, "ANY", "OVR3013"},
        {"MAP entry by text", table, [](fn_builder &f) { return f.string("one"); }, kPlusOne,
         "INTEGER", "2"},
        {"MAP entry by INTEGER, read by NUMBER", table, [](fn_builder &f) { return f.number(2.0); },
         kStored, "ANY", "two"},
        {"MAP key of another case", table, [](fn_builder &f) { return f.string("ONE"); }, kIsNull,
         "LOGICAL", ".T."},
        {"MAP lacks the key", table, [](fn_builder &f) { return f.string("three"); }, kPlusOne,
         "ANY", "OVR3004"},
        {"text element plus one", texts, [](fn_builder &f) { return f.integer(1); }, kPlusOne,
         "ANY", "OVR3004"},
        {"text element into an INTEGER slot", texts, [](fn_builder &f) { return f.integer(2); },
         kStored, "INTEGER", "OVR3004"},
        {"text element into an ANY slot", texts, [](fn_builder &f) { return f.integer(2); },
         kStored, "ANY", "y"},
        {"element compared with NULL", texts, [](fn_builder &f) { return f.integer(1); }, kIsNull,
         "LOGICAL", ".F."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t a = f.local("a");
        uint32_t k = f.local("k");
        uint32_t out = f.local("out", r.type);
        f.at(f.block("entry"));
        f.store(a, r.container(f));
        f.store(k, r.key(f));
        reg element = f.index_get(f.load(a), f.load(k));
        f.store(out, r.how == kPlusOne  ? f.binary("+", element, f.integer(1))
                     : r.how == kIsNull ? f.binary("=", element, f.null())
                                        : element);
        f.ret(f.load(out));
        expect_result_of_single_instructions(b, r.expected);
    }
}

// Lent elements whose container changes hands in the same run or right after it: stored over
// the slot that held the container, returned from the frame that held the only reference,
// exported to a PRINT, concatenated (the run stops before a sum that may be a text), and read
// from a garbage cycle the collector must still find. The harness fails on any value left alive
// and the sanitizers on any read of a freed one.
TEST(InterpRunTest, LentElementsOutliveEveryRead) {
    const row rows[] = {
        {"an element stored over the slot of its container",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t a = f.local("a");
             f.at(f.block("entry"));
             f.store(a, f.array({f.array({f.string("inner")}), f.string("other")}));
             f.store(a, f.index_get(f.load(a), f.integer(1)));
             f.store(a, f.index_get(f.load(a), f.integer(1)));
             f.ret(f.load(a));
         },
         true},
        {"an element returned by the frame that held its container",
         [](ir_builder &b) {
             fn_builder g = b.function("First");
             uint32_t a = g.local("a");
             g.at(g.block("entry"));
             g.store(a, g.array({g.string("kept"), g.string("dropped")}));
             g.ret(g.index_get(g.load(a), g.integer(1)));
             fn_builder f = b.function("Main");
             uint32_t i = f.local("i", "INTEGER");
             uint32_t s = f.local("s");
             f.at(f.block("entry"));
             count_loop(f, i, 3, [&] { f.store(s, f.call(g.id())); });
             f.ret(f.load(s));
         },
         true},
        {"elements summed through a MAP and printed in a loop",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t keys = f.local("keys");
             uint32_t table = f.local("table");
             uint32_t i = f.local("i", "INTEGER");
             uint32_t total = f.local("total", "INTEGER");
             f.at(f.block("entry"));
             f.store(keys, f.array({f.string("a"), f.string("b"), f.string("c")}));
             f.store(table, f.map({f.string("a"), f.integer(1), f.string("b"), f.integer(20),
                                   f.string("c"), f.integer(300)}));
             f.store(total, f.integer(0));
             count_loop(f, i, 3, [&] {
                 f.store(total, f.binary("+", f.load(total),
                                         f.index_get(f.load(table),
                                                     f.index_get(f.load(keys), f.load(i)))));
                 f.print({f.index_get(f.load(keys), f.load(i))});
             });
             f.ret(f.load(total));
         },
         true},
        {"elements concatenated onto a text that grows in place",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t parts = f.local("parts");
             uint32_t s = f.local("s");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(parts, f.array({f.string("ab"), f.string("cd"), f.string("ef")}));
             f.store(s, f.string(""));
             count_loop(f, i, 3, [&] {
                 f.store(s, f.binary("+", f.load(s), f.index_get(f.load(parts), f.load(i))));
             });
             f.print({f.load(s), f.index_get(f.load(parts), f.integer(1))});
             f.ret(f.load(s));
         },
         true},
        {"an element read from a cycle that then becomes garbage",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t a = f.local("a");
             uint32_t c = f.local("c");
             uint32_t seen = f.local("seen", "LOGICAL");
             uint32_t stats = f.local("stats");
             f.at(f.block("entry"));
             f.store(a, f.array({f.null()}));
             f.store(c, f.array({f.load(a)}));
             f.index_set(f.load(a), f.integer(1), f.load(c));
             f.store(c, f.null());
             f.store(seen, f.binary("=", f.index_get(f.load(a), f.integer(1)), f.null()));
             f.store(a, f.null());
             f.print({f.call_builtin("GCCOLLECT"), f.load(seen)});
             f.store(stats, f.call_builtin("GCSTATS"));
             for (const char *key : {"liveObjects", "cycleNodesCollected", "trackedBytes"}) {
                 f.print({f.string(key), f.member_get(f.load(stats), key)});
             }
             f.ret(f.null());
         },
         false},
    };
    expect_rows_agree(rows);
}

// A compiled program of property and element reads and writes, FOR EACH loops and NUMBER
// arithmetic, with the cases that must leave the inline paths (tests/data/vm/fast_paths.zarno):
// the plain loop prints what the program says it prints, and agrees with the instrumented loop
// without a budget and at every budget.
TEST(InterpRunTest, CompiledLoopsOfObjectsElementsAndNumbersMatchTheSingleInstructions) {
    const std::string source = std::string(ZARNO_TEST_DATA) + "/vm/fast_paths.zarno";
    char directory[] = "/tmp/zarno-fast-paths-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/fast_paths.zbc";
    int status = -1;
    const std::string compiled = zt::run_command(
        "'" + std::string(ZARNO_BUILD_DIR) + "/zarnoc' -o '" + path + "' '" + source + "' 2>&1",
        &status);
    ASSERT_EQ(status, 0) << compiled;
    {
        loaded_module module(path);
        vm_harness plain;
        expect_module_runs_agree(module, plain);
        EXPECT_EQ(plain.output(), zt::expected_output_of(source));
        expect_every_budget_agrees(module, plain.result.instructions, true);
    }
    std::filesystem::remove_all(directory);
}

// FOR i = 1 TO last as the compiler lowers it around what `body` builds: the limit and the step
// in slots of their own and the increment in a block of its own, so that a run's path goes
// from the body through the step into the test. Building goes on after the loop.
template <typename Body>
void lowered_for(fn_builder &f, uint32_t i, int64_t last, Body body) {
    uint32_t limit = f.local("$limit"), step = f.local("$step");
    uint32_t test = f.block("for.condition"), loop = f.block("for.body"),
             increment = f.block("for.increment"), done = f.block("for.after");
    f.store(i, f.integer(1));
    f.store(limit, f.integer(last));
    f.store(step, f.integer(1));
    f.jump(test);
    f.at(test);
    f.branch(f.for_test(f.load(i), f.load(limit), f.load(step)), loop, done);
    f.at(loop);
    body();
    f.jump(increment);
    f.at(increment);
    f.store(i, f.for_increment(f.load(i), f.load(step)));
    f.jump(test);
    f.at(done);
}

// total = total + i % 7
void add_remainder(fn_builder &f, uint32_t total, uint32_t i) {
    f.store(total, f.binary("+", f.load(total), f.binary("%", f.load(i), f.integer(7))));
}

// The live objects, as GCSTATS counts them now.
reg live_objects(fn_builder &f) {
    return f.member_get(f.call_builtin("GCSTATS"), "liveObjects");
}

// Main makes a garbage cycle and a long INTEGER sum at each of `passes` passes, printing the
// live objects; then the collector's counters.
void cycles_and_sums(ir_builder &b, int64_t passes) {
    fn_builder f = b.function("Main");
    uint32_t i = f.local("i", "INTEGER");
    uint32_t total = f.local("total", "INTEGER");
    uint32_t a = f.local("a");
    uint32_t stats = f.local("stats");
    f.at(f.block("entry"));
    f.store(total, f.integer(0));
    lowered_for(f, i, passes, [&] {
        f.store(a, f.array({f.load(i)}));
        f.index_set(f.load(a), f.integer(1), f.load(a));
        reg scaled = f.binary("*", f.binary("%", f.load(i), f.integer(7)), f.integer(3));
        f.store(total, f.binary("+", f.binary("+", f.load(total), scaled),
                                f.binary("%", f.load(i), f.integer(5))));
        f.print({f.load(total), live_objects(f)});
    });
    f.store(stats, f.call_builtin("GCSTATS"));
    for (const char *key :
         {"collections", "cycleNodesCollected", "liveObjects", "allocationsSinceCollection"}) {
        f.print({f.string(key), f.member_get(f.load(stats), key)});
    }
    f.ret(f.load(total));
}

// Texts grown by STR of an INTEGER and a constant appended into a slot's text, copies of the
// pieces kept by AADD, and a garbage cycle at every pass: the appends allocate beside the
// collections requested every few allocations, and the live objects printed at each pass show
// when each collection ran.
void text_appends_and_cycles(ir_builder &b, int64_t passes) {
    fn_builder f = b.function("Main");
    uint32_t i = f.local("i", "INTEGER");
    uint32_t s = f.local("s");
    uint32_t kept = f.local("kept");
    uint32_t a = f.local("a");
    f.at(f.block("entry"));
    f.store(s, f.string(""));
    f.store(kept, f.array({}));
    lowered_for(f, i, passes, [&] {
        f.store(a, f.array({f.load(i)}));
        f.index_set(f.load(a), f.integer(1), f.load(a));
        reg left = f.load(s);
        reg piece = f.call_builtin("STR", {f.load(i)});
        reg sum = f.binary("+", left, piece);
        reg comma = f.string(",");
        f.store(s, f.binary("+", sum, comma));
        f.call_builtin("AADD", {f.load(kept), f.call_builtin("STR", {f.load(i)})});
        f.print({f.call_builtin("LEN", {f.load(s)}), live_objects(f)});
    });
    f.ret(f.call_builtin("LEN", {f.load(kept)}));
}

uint64_t g_collection_threshold;

void paced_plain(ov_vm_config *c) {
    if (g_budget != 0) {
        c->instruction_budget = g_budget;
    }
}

void paced_profiled(ov_vm_config *c) {
    paced_plain(c);
    c->profiling = 1;
}

// Runs `module` in the plain and the instrumented loop with a collection requested every
// g_collection_threshold allocations and the budget g_budget (0: the default): everything
// agrees, the collection schedule included. Returns the plain loop's instruction count.
uint64_t expect_paced_runs_agree(const loaded_module &module) {
    vm_harness plain(paced_plain);
    vm_harness profiled(paced_profiled);
    for (vm_harness *h : {&plain, &profiled}) {
        EXPECT_EQ(ov_runtime_set_collection_threshold(ov_vm_runtime(h->vm), g_collection_threshold),
                  OV_STATUS_OK);
        h->run(module);
    }
    EXPECT_EQ(plain.result.ok, profiled.result.ok);
    EXPECT_EQ(plain.code(), profiled.code());
    EXPECT_EQ(plain.message(), profiled.message());
    EXPECT_EQ(plain.frames(), profiled.frames());
    EXPECT_EQ(plain.output(), profiled.output());
    EXPECT_EQ(plain.result.instructions, profiled.result.instructions);
    return plain.result.instructions;
}

// A run may go past a 1024-instruction collection point only when the point has nothing to do:
// loops of INTEGER sums pass many points, beside stores that drop heap values, runs that fall
// back after passing a point, and collections requested by allocations just before one. Both
// loops stop at every budget at the same instruction and collect at the same points.
TEST(InterpRunTest, RunsPassCollectionPointsOnlyWhenTheyHaveNothingToDo) {
    struct paced_row {
        const char *name;
        void (*build)(ir_builder &);
        uint64_t threshold;  // allocations between collections
        bool every_budget;
    };
    const paced_row rows[] = {
        // A typed and an untyped sum, and an untyped one holding a NUMBER, whose run falls
        // back at every pass, also after it went past a point, and then stops at that point.
        {"INTEGER sums, and a sum whose run falls back at every pass",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t i = f.local("i", "INTEGER");
             uint32_t total = f.local("total", "INTEGER");
             uint32_t count = f.local("count");
             uint32_t mixed = f.local("mixed");
             f.at(f.block("entry"));
             f.store(total, f.integer(0));
             f.store(count, f.integer(0));
             f.store(mixed, f.number(0.5));
             lowered_for(f, i, 45, [&] {
                 add_remainder(f, total, i);
                 f.store(count, f.binary("-", f.load(count), f.integer(2)));
                 add_remainder(f, mixed, i);
             });
             f.print({f.load(total), f.load(count), f.load(mixed)});
             f.ret(f.load(total));
         },
         4096, true},
        // Every fourth pass stores an ARRAY into the slot the sum's run stores into next: that
        // run drops the ARRAY's last reference.
        {"a run whose store drops the last reference to an ARRAY",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t i = f.local("i", "INTEGER");
             uint32_t x = f.local("x");
             f.at(f.block("entry"));
             lowered_for(f, i, 60, [&] {
                 uint32_t make = f.block("make"), sum = f.block("sum");
                 f.branch(f.binary("=", f.binary("%", f.load(i), f.integer(4)), f.integer(0)), make,
                          sum);
                 f.at(make);
                 f.print({f.load(i), live_objects(f)});
                 f.store(x, f.array({f.load(i), f.string("held")}));
                 f.jump(sum);
                 f.at(sum);
                 f.store(x, f.binary("*", f.load(i), f.integer(3)));
             });
             f.print({f.load(x), live_objects(f)});
             f.ret(f.load(x));
         },
         4096, false},
        // Each pass leaves a garbage cycle behind: collections are requested every few passes,
        // at any place of the loop, and the live objects printed at each pass show when each
        // collection ran.
        {"collections requested by the passes before a point",
         [](ir_builder &b) { cycles_and_sums(b, 45); }, 40, true},
        {"collections requested before many points", [](ir_builder &b) { cycles_and_sums(b, 300); },
         40, false},
        // The appends and built-ins that the plain loop answers itself allocate: their runs
        // stop before every point, and the collections run where the single instructions
        // meet them.
        {"texts appended to and AADD between collections",
         [](ir_builder &b) { text_appends_and_cycles(b, 40); }, 7, true},
    };
    for (const paced_row &r : rows) {
        SCOPED_TRACE(r.name);
        ir_builder b;
        r.build(b);
        loaded_module module(b);
        g_collection_threshold = r.threshold;
        g_budget = 0;
        const uint64_t total = expect_paced_runs_agree(module);
        EXPECT_GT(total, 1024u);  // past a collection point
        if (r.every_budget) {
            for (g_budget = 1; g_budget < total && !HasFailure(); ++g_budget) {
                SCOPED_TRACE(g_budget);
                EXPECT_EQ(expect_paced_runs_agree(module), g_budget + 1);
            }
        }
        g_budget = 0;
    }
}

// x = x + y and x = x - constant in a loop, which add into the slot in place when it holds an
// INTEGER of a type that takes one: every other case (a NUMBER or text operand, an overflow, a
// slot of another type or storage) gives what the single instructions give, at every budget.
struct in_place_row {
    const char *name;
    const char *type;  // of x
    uint32_t storage;
    reg (*start)(fn_builder &);
    const char *op;
    // The right operand; `y` holds 4, `same` returns its argument.
    reg (*right)(fn_builder &f, uint32_t y, uint32_t same);
};
const in_place_row *g_in_place;

// A function that returns its argument; its id.
uint32_t same_function(ir_builder &b) {
    fn_builder same = b.function("Same");
    uint32_t n = same.param("n");
    same.at(same.block("entry"));
    same.ret(same.load(n));
    return same.id();
}

void build_in_place_sum(ir_builder &b) {
    const in_place_row &r = *g_in_place;
    const uint32_t same = same_function(b);
    fn_builder f = b.function("Main");
    uint32_t i = f.local("i", "INTEGER");
    uint32_t x = f.slot("x", r.storage, r.type);
    uint32_t y = f.local("y");
    f.at(f.block("entry"));
    f.store(x, r.start(f));
    f.store(y, f.integer(4));
    lowered_for(f, i, 3, [&] { f.store(x, f.binary(r.op, f.load(x), r.right(f, y, same))); });
    f.print({f.load(x)});
    f.ret(f.load(x));
}

TEST(InterpRunTest, InPlaceSumsMatchTheSingleInstructions) {
    const auto constant = [](fn_builder &f, uint32_t, uint32_t) { return f.integer(3); };
    const in_place_row rows[] = {
        {"constant", "INTEGER", OV_IR_STORAGE_LOCAL, [](fn_builder &f) { return f.integer(5); },
         "+", constant},
        {"constant taken away", "ANY", OV_IR_STORAGE_LOCAL,
         [](fn_builder &f) { return f.integer(5); }, "-", constant},
        {"slot", "INTEGER", OV_IR_STORAGE_LOCAL, [](fn_builder &f) { return f.integer(5); }, "+",
         [](fn_builder &f, uint32_t y, uint32_t) { return f.load(y); }},
        {"result of the run", "ANY", OV_IR_STORAGE_LOCAL,
         [](fn_builder &f) { return f.integer(5); }, "+",
         [](fn_builder &f, uint32_t y, uint32_t) {
             return f.binary("%", f.load(y), f.integer(3));
         }},
        {"result of a call", "INTEGER", OV_IR_STORAGE_LOCAL,
         [](fn_builder &f) { return f.integer(5); }, "+",
         [](fn_builder &f, uint32_t, uint32_t same) { return f.call(same, {f.integer(6)}); }},
        {"NUMBER held", "ANY", OV_IR_STORAGE_LOCAL, [](fn_builder &f) { return f.number(0.5); },
         "+", constant},
        {"NUMBER added", "INTEGER", OV_IR_STORAGE_LOCAL, [](fn_builder &f) { return f.integer(5); },
         "+", [](fn_builder &f, uint32_t, uint32_t same) { return f.call(same, {f.number(0.5)}); }},
        {"text added", "ANY", OV_IR_STORAGE_LOCAL, [](fn_builder &f) { return f.integer(5); }, "+",
         [](fn_builder &f, uint32_t, uint32_t same) { return f.call(same, {f.string("x")}); }},
        {"past the largest INTEGER", "ANY", OV_IR_STORAGE_LOCAL,
         [](fn_builder &f) { return f.integer(INT64_MAX - 7); }, "+", constant},
        {"past the smallest INTEGER", "INTEGER", OV_IR_STORAGE_LOCAL,
         [](fn_builder &f) { return f.integer(INT64_MIN + 7); }, "-", constant},
        {"NUMBER slot", "NUMBER", OV_IR_STORAGE_LOCAL, [](fn_builder &f) { return f.number(1); },
         "+", constant},
        {"STATIC slot", "INTEGER", OV_IR_STORAGE_STATIC, [](fn_builder &f) { return f.integer(5); },
         "+", constant},
    };
    for (const in_place_row &r : rows) {
        SCOPED_TRACE(r.name);
        g_in_place = &r;
        expect_program_agrees(build_in_place_sum, true);
    }
}

// A sum, difference or comparison whose only reader is a call's argument goes from the run
// straight into the argument's register, and one that only a RETURN reads is returned by the
// operation itself. Operands the inline paths do not take (a NUMBER, texts, NULL) and an
// overflow give what the single instructions give, at every budget, in a loop whose later
// rounds find the callees' records warm; a RETURN inside TRY takes the single instructions.
struct exported_row {
    const char *name;
    reg (*first)(fn_builder &);
    reg (*second)(fn_builder &);
};
const exported_row *g_exported;

// A function of two parameters that returns what `body` makes of them; its id.
template <typename Body>
uint32_t returning_function(ir_builder &b, const char *name, Body body) {
    fn_builder f = b.function(name);
    uint32_t x = f.param("x");
    uint32_t y = f.param("y");
    f.at(f.block("entry"));
    f.ret(body(f, f.load(x), f.load(y)));
    return f.id();
}

void build_exported_results(ir_builder &b) {
    const exported_row &r = *g_exported;
    const uint32_t same = same_function(b);
    const uint32_t plus = returning_function(
        b, "Plus", [](fn_builder &f, reg x, reg y) { return f.binary("+", x, y); });
    const uint32_t below = returning_function(
        b, "Below", [](fn_builder &f, reg x, reg) { return f.binary("<", x, f.integer(3)); });
    const uint32_t less = returning_function(
        b, "Less", [](fn_builder &f, reg x, reg) { return f.binary("-", x, f.integer(1)); });
    fn_builder f = b.function("Main");
    uint32_t i = f.local("i", "INTEGER");
    uint32_t v = f.local("v");
    uint32_t w = f.local("w");
    f.at(f.block("entry"));
    f.store(v, r.first(f));
    f.store(w, r.second(f));
    count_loop(f, i, 2, [&] {
        f.print({f.call(same, {f.binary("<", f.load(v), f.load(w))}),
                 f.call(same, {f.binary("+", f.load(v), f.load(w))})});
        f.print({f.call(same, {f.binary("<", f.load(v), f.integer(3))})});
        f.print({f.call(below, {f.load(v), f.load(w)}), f.call(plus, {f.load(v), f.load(w)})});
        f.print({f.call(same, {f.binary("-", f.load(v), f.load(i))})});
        f.print({f.call(same, {f.binary("+", f.load(v), f.integer(1))})});
        f.print({f.call(less, {f.load(w), f.load(v)})});
    });
    f.ret(f.integer(0));
}

// Plus inside TRY: its RETURN finds a handler active.
void build_guarded_return(ir_builder &b) {
    const exported_row &r = *g_exported;
    fn_builder g = b.function("Guarded");
    uint32_t x = g.param("x");
    uint32_t y = g.param("y");
    uint32_t e = g.slot("e", OV_IR_STORAGE_CATCH);
    uint32_t entry = g.block("entry"), catch_ = g.block("catch"), after = g.block("after");
    g.at(entry);
    g.try_enter(catch_, zt::none, after);
    g.ret(g.binary("+", g.load(x), g.load(y)));
    g.at(catch_);
    g.catch_bind(e);
    g.try_leave(after, 0);
    g.at(after);
    g.ret(g.string("caught"));
    fn_builder f = b.function("Main");
    uint32_t i = f.local("i", "INTEGER");
    f.at(f.block("entry"));
    count_loop(f, i, 2, [&] { f.print({f.call(g.id(), {r.first(f), r.second(f)})}); });
    f.ret(f.integer(0));
}

TEST(InterpRunTest, ResultsExportedOrReturnedByTheirOperationMatchTheSingleInstructions) {
    const exported_row rows[] = {
        {"INTEGERs", [](fn_builder &f) { return f.integer(5); },
         [](fn_builder &f) { return f.integer(-2); }},
        {"a NUMBER", [](fn_builder &f) { return f.number(2.5); },
         [](fn_builder &f) { return f.integer(4); }},
        {"texts", [](fn_builder &f) { return f.string("ab"); },
         [](fn_builder &f) { return f.string("cd"); }},
        {"NULL", [](fn_builder &f) { return f.null(); },
         [](fn_builder &f) { return f.integer(1); }},
        {"past the largest INTEGER", [](fn_builder &f) { return f.integer(INT64_MAX); },
         [](fn_builder &f) { return f.integer(1); }},
        {"past the smallest INTEGER", [](fn_builder &f) { return f.integer(INT64_MIN + 1); },
         [](fn_builder &f) { return f.integer(INT64_MIN); }},
    };
    for (const exported_row &r : rows) {
        SCOPED_TRACE(r.name);
        g_exported = &r;
        expect_program_agrees(build_exported_results, true);
        expect_program_agrees(build_guarded_return, false);
    }
}

// `s = s + STR(i) + ',' + ';'` and its neighbours: the plain loop answers STR of an INTEGER
// and AADD itself, appends STR(i) and constant texts straight into a text that may grow, and
// grows the slot's text in place through the whole chain, while the instrumented loop makes
// every piece and builds every sum anew. Texts, errors, budgets and the runtime's counters
// agree; a chain whose later right side is no constant text, or a built-in call the loop does
// not answer, takes the general way in both.
void print_text_counters(fn_builder &f) {
    uint32_t stats = f.local("stats");
    f.store(stats, f.call_builtin("GCSTATS"));
    for (const char *key : {"collections", "allocationsSinceCollection", "liveObjects",
                            "trackedBytes", "peakTrackedBytes"}) {
        f.print({f.string(key), f.member_get(f.load(stats), key)});
    }
}

TEST(InterpRunTest, TextChainsAndStrOfIntegersMatchTheGeneralPaths) {
    const row rows[] = {
        {"a chain of sums stored back into its slot",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t s = f.local("s");
             uint32_t kept = f.local("kept");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(s, f.string("<"));
             f.store(kept, f.array({}));
             count_loop(f, i, 70, [&] {
                 reg left = f.load(s);
                 reg piece = f.call_builtin("STR", {f.load(i)});
                 reg sum = f.binary("+", left, piece);
                 reg comma = f.string(",");
                 reg longer = f.binary("+", sum, comma);
                 reg semicolon = f.string(";");
                 f.store(s, f.binary("+", longer, semicolon));
             });
             // A copy held elsewhere: the next chain must leave it alone.
             f.call_builtin("AADD", {f.load(kept), f.load(s)});
             reg left = f.load(s);
             reg bang = f.string("!");
             f.store(s, f.binary("+", f.binary("+", left, bang), f.string("?")));
             f.print({f.call_builtin("LEN", {f.load(s)}),
                      f.call_builtin("LEN", {f.index_get(f.load(kept), f.integer(1))})});
             print_text_counters(f);
             f.ret(f.load(s));
         },
         true},
        {"keys made from a constant text and STR, stored and looked up",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t table = f.local("table");
             uint32_t total = f.local("total", "INTEGER");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(table, f.map({}));
             f.store(total, f.integer(0));
             auto key = [&] {
                 reg prefix = f.string("key");
                 return f.binary("+", prefix, f.call_builtin("STR", {f.load(i)}));
             };
             count_loop(f, i, 30, [&] { f.index_set(f.load(table), key(), f.load(i)); });
             count_loop(f, i, 30, [&] {
                 f.store(total, f.binary("+", f.load(total), f.index_get(f.load(table), key())));
             });
             print_text_counters(f);
             f.ret(f.load(total));
         },
         true},
        {"a chain whose later right side is a variable",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t s = f.local("s");
             uint32_t t = f.local("t");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(s, f.string(""));
             f.store(t, f.string("-"));
             count_loop(f, i, 12, [&] {
                 reg left = f.load(s);
                 reg piece = f.call_builtin("STR", {f.load(i)});
                 reg sum = f.binary("+", left, piece);
                 f.store(s, f.binary("+", sum, f.load(t)));
             });
             print_text_counters(f);
             f.ret(f.load(s));
         },
         true},
        {"AADD of an ARRAY, then of a text",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t a = f.local("a");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(a, f.array({}));
             count_loop(f, i, 4, [&] {
                 f.print({f.call_builtin("AADD", {f.load(a), f.call_builtin("STR", {f.load(i)})})});
             });
             f.print({f.load(a), f.call_builtin("LEN", {f.load(a)})});
             f.ret(f.call_builtin("AADD", {f.string("x"), f.integer(1)}));
         },
         true},
        {"pieces appended to texts held elsewhere",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t s = f.local("s");
             uint32_t t = f.local("t");
             uint32_t kept = f.local("kept");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(s, f.string("ab"));
             f.store(kept, f.array({}));
             count_loop(f, i, 4, [&] {
                 // The left text is the slot's, stored elsewhere: it must not grow.
                 reg left = f.load(s);
                 reg dash = f.string("-");
                 f.store(t, f.binary("+", left, dash));
                 // The slot's text is held by the ARRAY too: STR is made, the sum builds anew.
                 f.call_builtin("AADD", {f.load(kept), f.load(t)});
                 reg held = f.load(t);
                 reg piece = f.call_builtin("STR", {f.load(i)});
                 f.store(t, f.binary("+", held, piece));
                 // A fresh text whose register is read again after the sum: it must not grow.
                 reg made = f.binary("+", f.load(s), f.load(t));
                 reg twice = f.binary("+", made, f.string("!"));
                 f.print({made, twice, f.load(t), f.index_get(f.load(kept), f.load(i))});
             });
             f.ret(f.call_builtin("LEN", {f.load(kept)}));
         },
         true},
        {"STR of other kinds and with more arguments",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             count_loop(f, i, 3, [&] {
                 f.print({f.call_builtin("STR", {f.load(i)}),
                          f.call_builtin("STR", {f.binary("*", f.load(i), f.number(0.5))}),
                          f.call_builtin("STR", {f.load(i), f.integer(4)}),
                          f.call_builtin("STR", {f.string("x")})});
             });
             f.ret(f.call_builtin("STR", {f.integer(-9223372036854775807LL - 1)}));
         },
         true},
    };
    expect_rows_agree(rows);
}

// Pure built-ins called inside runs (ABS, INT, LEN, MAX of the virtual machine's own), with
// INTEGER and NUMBER mixed in the arithmetic around them: results, a failure inside the run, a
// built-in of two arguments, budgets and counts agree with the single instructions, which call
// each built-in the usual way.
TEST(InterpRunTest, PureBuiltinCallsInRunsMatchTheSingleInstructions) {
    const row rows[] = {
        {"sums of calls and mixed kinds stored back",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t s = f.local("s", "NUMBER");
             uint32_t x = f.local("x", "NUMBER");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(s, f.number(0.0));
             f.store(x, f.number(2.75));
             count_loop(f, i, 40, [&] {
                 reg a = f.binary("+", f.load(s), f.call_builtin("INT", {f.load(x)}));
                 reg d = f.binary("-", f.load(i), f.integer(7));
                 reg b2 = f.binary("+", a, f.call_builtin("ABS", {d}));
                 f.store(s, f.binary("*", b2, f.number(0.5)));
             });
             f.ret(f.load(s));
         },
         true},
        {"a call that fails inside the run",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t total = f.local("total", "INTEGER");
             uint32_t v = f.local("v");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(total, f.integer(0));
             f.store(v, f.number(1.5));
             count_loop(f, i, 6, [&] {
                 uint32_t turn = f.block("turn"), on = f.block("on");
                 f.branch(f.binary("=", f.load(i), f.integer(4)), turn, on);
                 f.at(turn);
                 f.store(v, f.string("x"));
                 f.jump(on);
                 f.at(on);
                 f.store(total, f.binary("+", f.load(total), f.call_builtin("INT", {f.load(v)})));
             });
             f.ret(f.load(total));
         },
         true},
        {"a call of two arguments",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t table = f.local("table");
             uint32_t found = f.local("found", "LOGICAL");
             uint32_t hits = f.local("hits", "INTEGER");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(table, f.map({f.integer(2), f.string("two"), f.integer(5), f.string("five")}));
             f.store(hits, f.integer(0));
             count_loop(f, i, 6, [&] {
                 f.store(found, f.call_builtin("HASKEY", {f.load(table), f.load(i)}));
                 uint32_t hit = f.block("hit"), on = f.block("on");
                 f.branch(f.load(found), hit, on);
                 f.at(hit);
                 f.store(hits, f.binary("+", f.load(hits), f.load(i)));
                 f.jump(on);
                 f.at(on);
             });
             f.ret(f.load(hits));
         },
         true},
        {"a count the row refuses",
         [](ir_builder &b) {
             fn_builder f = b.function("Main");
             uint32_t total = f.local("total", "INTEGER");
             uint32_t i = f.local("i", "INTEGER");
             f.at(f.block("entry"));
             f.store(total, f.integer(0));
             count_loop(f, i, 5, [&] {
                 reg len = f.call_builtin("LEN", {f.load(i), f.load(i)});
                 f.store(total, f.binary("+", f.load(total), len));
             });
             f.ret(f.load(total));
         },
         true},
    };
    expect_rows_agree(rows);
}

}  // namespace
