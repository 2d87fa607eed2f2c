// TRY, CATCH and FINALLY: small programs that trace their path with PRINT.
#include <gtest/gtest.h>

#include <string>

#include "vm/support/ir_builder.h"
#include "vm/support/vm_harness.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::loaded_module;
using zt::none;
using zt::reg;
using zt::vm_harness;

// Each call prints one string on a line of its own, so the output reads as the list of steps
// taken.
void say(fn_builder &f, const char *text) {
    f.print({f.string(text)});
}

struct outcome {
    bool ok;
    std::string value;  // returned or thrown value's text, or the error code
    std::string output;
};

// Verification before execution is off by default here. A configure function replaces that default
// instead of adding to it, so a caller who passes one has to switch verification off itself.
outcome run(const ir_builder &b, void (*configure)(ov_vm_config *) = nullptr) {
    loaded_module module(b, false);
    vm_harness h(configure != nullptr ? configure
                                      : [](ov_vm_config *c) { c->verify_before_execute = 0; });
    h.run(module);
    // A value with an error code is shown by its code, any other by its text. That holds for
    // returned and thrown values alike, so ok has to be checked to tell them apart.
    outcome o{h.result.ok == 1, h.code().empty() ? h.text() : h.code(), h.output()};
    return o;
}

TEST(InterpExceptionTest, CatchThenFinallyThenContinue) {
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t e = f.slot("e", OV_IR_STORAGE_CATCH);
    uint32_t entry = f.block("entry"), catch_ = f.block("catch"), fin = f.block("finally"),
             after = f.block("after");
    f.at(entry);
    // The arguments are the CATCH block, the FINALLY block and the block that follows the
    // statement; none stands for a part that is absent.
    f.try_enter(catch_, fin, after);
    say(f, "try");
    f.throw_(f.string("boom"));
    f.at(catch_);
    f.catch_bind(e);
    f.print({f.string("catch"), f.load(e)});
    // Leaving the CATCH block does not go straight to after: the FINALLY block runs first, and
    // finally.end then completes the jump. The 0 is the number of handlers that stay active.
    f.try_leave(after, 0);
    f.at(fin);
    say(f, "finally");
    f.finally_end();
    f.at(after);
    say(f, "after");
    f.ret(f.integer(0));
    outcome o = run(b);
    EXPECT_TRUE(o.ok) << o.value;
    EXPECT_EQ(o.output, "try\ncatch boom\nfinally\nafter\n");
}

TEST(InterpExceptionTest, ReturnRunsFinallyAndKeepsTheSavedValue) {
    for (bool finally_returns : {false, true}) {
        SCOPED_TRACE(finally_returns ? "RETURN inside FINALLY" : "plain FINALLY");
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t entry = f.block("entry"), fin = f.block("finally"), after = f.block("after");
        f.at(entry);
        f.try_enter(none, fin, after);
        say(f, "try");
        f.ret(f.integer(1));
        f.at(fin);
        say(f, "finally");
        if (finally_returns) {
            // A RETURN here replaces the one that was waiting, so 3 wins over 1. Without it,
            // finally.end completes the saved return of 1.
            f.ret(f.integer(3));
        } else {
            f.finally_end();
        }
        f.at(after);
        // The 2 would appear only if the return were lost and the routine went on after the
        // statement.
        f.ret(f.integer(2));
        outcome o = run(b);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.value, finally_returns ? "3" : "1");
        EXPECT_EQ(o.output, "try\nfinally\n");
    }
}

// A throw inside CATCH runs the FINALLY block, then leaves the routine; the caller catches it.
TEST(InterpExceptionTest, RethrowFromCatchReachesTheCaller) {
    ir_builder b;
    fn_builder g = b.function("F", OV_IR_PROCEDURE);
    // Both functions are open at once. The inner braces let F use the same block names as Main
    // below.
    fn_builder f = b.function("Main");
    {
        uint32_t e = g.slot("e", OV_IR_STORAGE_CATCH);
        uint32_t entry = g.block("entry"), catch_ = g.block("catch"), fin = g.block("finally"),
                 after = g.block("after");
        g.at(entry);
        g.try_enter(catch_, fin, after);
        g.throw_(g.string("first"));
        g.at(catch_);
        g.catch_bind(e);
        // While the CATCH block runs, its own handler no longer catches, so "second" does not come
        // back to it. It waits for the FINALLY block and then leaves F; "first" is gone.
        g.throw_(g.string("second"));
        g.at(fin);
        say(g, "F finally");
        g.finally_end();
        g.at(after);
        g.ret(g.null());
    }
    uint32_t x = f.slot("x", OV_IR_STORAGE_CATCH);
    uint32_t entry = f.block("entry"), catch_ = f.block("catch"), after = f.block("after");
    f.at(entry);
    f.try_enter(catch_, none, after);
    // The throw arrives at the call itself, so Main goes to its CATCH block and the print after
    // the call is skipped.
    f.call(g.id());
    say(f, "not reached");
    f.try_leave(after, 0);
    f.at(catch_);
    f.catch_bind(x);
    f.print({f.string("Main caught"), f.load(x)});
    f.try_leave(after, 0);
    f.at(after);
    f.ret(f.integer(0));
    outcome o = run(b);
    EXPECT_TRUE(o.ok) << o.value;
    EXPECT_EQ(o.output, "F finally\nMain caught second\n");
}

TEST(InterpExceptionTest, JumpOutOfNestedTryRunsInnerThenOuterFinally) {
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t entry = f.block("entry"), inner = f.block("inner"), outer = f.block("outer"),
             target = f.block("target");
    f.at(entry);
    // The outer TRY has to be entered first: handlers are unwound from the last one entered back
    // to the first.
    f.try_enter(none, outer, target);
    f.try_enter(none, inner, target);
    say(f, "body");
    // Depth 0 leaves both statements with a single jump. The finally.end of inner passes the jump
    // on to outer, and the finally.end of outer lets it reach target.
    f.try_leave(target, 0);
    f.at(inner);
    say(f, "inner");
    f.finally_end();
    f.at(outer);
    say(f, "outer");
    f.finally_end();
    f.at(target);
    say(f, "target");
    f.ret(f.integer(0));
    outcome o = run(b);
    EXPECT_TRUE(o.ok) << o.value;
    EXPECT_EQ(o.output, "body\ninner\nouter\ntarget\n");
}

// A TRY statement inside a FINALLY block uses the frame's pending fields for its own jump (its
// body completing) or its own throw (caught by its CATCH): the jump, return or throw that led
// into the FINALLY block still waits for finally.end and completes there. Before, the inner
// TRY took it with it and finally.end failed with OVR3017.
TEST(InterpExceptionTest, TryInsideFinallyKeepsTheWaitingAction) {
    enum class led_by { jump, ret, thrown };
    struct row {
        const char *name;
        led_by how;
        bool inner_throws;
        bool ok;
        const char *value;
        const char *output;
    };
    // The value tells which action completed: 7 comes from the after block, 1 from the waiting
    // return, and "outer" from the waiting throw, which fails the run. "after" is printed only in
    // the jump rows.
    const row rows[] = {
        {"jump, inner body completes", led_by::jump, false, true, "7",
         "inner\nfinally done\nafter\n"},
        {"jump, inner throw caught", led_by::jump, true, true, "7",
         "inner caught\nfinally done\nafter\n"},
        {"return, inner body completes", led_by::ret, false, true, "1", "inner\nfinally done\n"},
        {"return, inner throw caught", led_by::ret, true, true, "1",
         "inner caught\nfinally done\n"},
        {"throw, inner body completes", led_by::thrown, false, false, "outer",
         "inner\nfinally done\n"},
        {"throw, inner throw caught", led_by::thrown, true, false, "outer",
         "inner caught\nfinally done\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t e = f.slot("e", OV_IR_STORAGE_CATCH);
        uint32_t entry = f.block("entry"), fin = f.block("finally"), body = f.block("body"),
                 catch_ = f.block("catch"), inner_after = f.block("inner.after"),
                 after = f.block("after");
        f.at(entry);
        f.try_enter(none, fin, after);
        switch (r.how) {
            case led_by::jump:
                f.try_leave(after, 0);
                break;
            case led_by::ret:
                f.ret(f.integer(1));
                break;
            case led_by::thrown:
                f.throw_(f.string("outer"));
                break;
        }
        f.at(fin);
        // The inner TRY has no FINALLY of its own, so the only waiting action that finally.end can
        // complete is the one that led into this block.
        f.try_enter(catch_, none, inner_after);
        f.jump(body);
        f.at(body);
        if (r.inner_throws) {
            f.throw_(f.string("inner"));
        } else {
            say(f, "inner");
            // Depth 1 keeps the outer handler, whose FINALLY block is running. With 0 the jump
            // would unwind that handler too, and the finally.end below would have nothing to
            // complete.
            f.try_leave(inner_after, 1);
        }
        f.at(catch_);
        f.catch_bind(e);
        say(f, "inner caught");
        f.try_leave(inner_after, 1);
        f.at(inner_after);
        say(f, "finally done");
        f.finally_end();
        f.at(after);
        say(f, "after");
        f.ret(f.integer(7));
        outcome o = run(b);
        EXPECT_EQ(o.ok, r.ok) << o.value;
        EXPECT_EQ(o.value, r.value);
        EXPECT_EQ(o.output, r.output);
    }
}

// With no CATCH, the throw waits while the FINALLY block runs and then leaves Main with its value
// unchanged, so the run fails with the text of the thrown string.
TEST(InterpExceptionTest, FinallyOnlyLetsTheThrowPass) {
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t entry = f.block("entry"), fin = f.block("finally"), after = f.block("after");
    f.at(entry);
    f.try_enter(none, fin, after);
    f.throw_(f.string("passing"));
    f.at(fin);
    say(f, "finally");
    f.finally_end();
    f.at(after);
    f.ret(f.integer(0));
    outcome o = run(b);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "passing");
    EXPECT_EQ(o.output, "finally\n");
}

// A throw inside FINALLY abandons the pending return; the enclosing CATCH takes the new throw.
TEST(InterpExceptionTest, ThrowInsideFinallyDiscardsThePendingReturn) {
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t e = f.slot("e", OV_IR_STORAGE_CATCH);
    uint32_t entry = f.block("entry"), fin = f.block("finally"), catch_ = f.block("catch"),
             after = f.block("after");
    f.at(entry);
    // The TRY with the CATCH encloses the one with the FINALLY. When the FINALLY block throws, its
    // own handler is finished and this one receives the new value.
    f.try_enter(catch_, none, after);
    f.try_enter(none, fin, after);
    f.ret(f.integer(1));
    f.at(fin);
    f.throw_(f.string("from finally"));
    f.at(catch_);
    f.catch_bind(e);
    f.print({f.load(e)});
    // The result tells the paths apart: 1 would be the abandoned return, 2 is the CATCH block, and
    // 3 is the code after the statements.
    f.ret(f.integer(2));
    f.at(after);
    f.ret(f.integer(3));
    outcome o = run(b);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.value, "2");
    EXPECT_EQ(o.output, "from finally\n");
}

TEST(InterpExceptionTest, RuntimeErrorsAreCaughtAndBindTakesTheValueOnce) {
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t first = f.slot("first", OV_IR_STORAGE_CATCH);
    uint32_t second = f.local("second");
    uint32_t entry = f.block("entry"), catch_ = f.block("catch"), after = f.block("after");
    f.at(entry);
    f.try_enter(catch_, none, after);
    // The quotient is not used; the division is there for the error it raises, which takes the
    // same way to the CATCH block as a THROW.
    f.binary("/", f.integer(1), f.integer(0));
    f.try_leave(after, 0);
    f.at(catch_);
    f.catch_bind(first);
    // The first bind moves the error out, so the second one stores NULL, and that is what gets
    // printed.
    f.catch_bind(second);
    f.print({f.load(second)});
    f.ret(f.load(first));
    f.at(after);
    f.ret(f.integer(0));
    loaded_module module(b, false);
    vm_harness h([](ov_vm_config *c) { c->verify_before_execute = 0; });
    h.run(module);
    // Returning a caught error is a normal result: the run succeeds, yet the code and message can
    // still be read from the returned value.
    ASSERT_EQ(h.result.ok, 1);
    EXPECT_EQ(h.code(), "OVR3005");
    EXPECT_EQ(h.message(), "division by zero");
    EXPECT_EQ(h.output(), "NULL\n");
}

// Integrity errors of the unwinder end the frame at once: no CATCH of the routine sees them.
TEST(InterpExceptionTest, UnwinderIntegrityErrorsBypassHandlers) {
    struct row {
        const char *name;
        // The body is inserted right after try.enter, so one handler is active and its FINALLY is
        // not running. That breaks the first row's finally.end and makes a depth of 5 impossible
        // in the second.
        void (*body)(fn_builder &, uint32_t catch_, uint32_t after);
        const char *message;
    };
    const row rows[] = {
        {"finally.end outside FINALLY", [](fn_builder &f, uint32_t, uint32_t) { f.finally_end(); },
         "finally.end executed without an active FINALLY handler"},
        {"unwind deeper than the stack",
         [](fn_builder &f, uint32_t, uint32_t after) { f.try_leave(after, 5); },
         "IR requested unwind depth 5 with only 1 active handlers"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ir_builder b;
        fn_builder f = b.function("Main");
        uint32_t e = f.slot("e", OV_IR_STORAGE_CATCH);
        uint32_t entry = f.block("entry"), catch_ = f.block("catch"), after = f.block("after");
        f.at(entry);
        f.try_enter(catch_, none, after);
        r.body(f, catch_, after);
        f.at(catch_);
        f.catch_bind(e);
        say(f, "caught");
        f.ret(f.integer(1));
        f.at(after);
        f.ret(f.integer(0));
        loaded_module module(b, false);
        // With verification off, these malformed sequences get as far as the interpreter, whose
        // own checks are the ones tested here.
        vm_harness h([](ov_vm_config *c) { c->verify_before_execute = 0; });
        h.run(module);
        EXPECT_EQ(h.result.ok, 0);
        EXPECT_EQ(h.code(), "OVR3017");
        EXPECT_EQ(h.message(), r.message);
        // Had the CATCH block been entered, it would have printed "caught" and returned 1, so the
        // failed run and the empty output together show that it was bypassed.
        EXPECT_EQ(h.output(), "");
    }
}

// Past the budget every instruction fails again, so a CATCH block cannot complete.
TEST(InterpExceptionTest, BudgetErrorCannotBeHandled) {
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t e = f.slot("e", OV_IR_STORAGE_CATCH);
    uint32_t entry = f.block("entry"), loop = f.block("loop"), catch_ = f.block("catch"),
             after = f.block("after");
    f.at(entry);
    f.try_enter(catch_, none, after);
    f.jump(loop);
    f.at(loop);
    f.jump(loop);
    f.at(catch_);
    // Instruction 101, a jump of the loop, goes over the budget and its error is sent to this
    // block. The bind is then number 102 and fails too, before anything is printed.
    f.catch_bind(e);
    say(f, "caught");
    f.ret(f.integer(1));
    f.at(after);
    f.ret(f.integer(0));
    loaded_module module(b);
    vm_harness h([](ov_vm_config *c) { c->instruction_budget = 100; });
    h.run(module);
    EXPECT_EQ(h.result.ok, 0);
    EXPECT_EQ(h.code(), "OVR3007");
    EXPECT_EQ(h.message(), "execution step limit of 100 was exceeded");
    EXPECT_EQ(h.output(), "");
    // The catch.bind that failed again counts as well.
    EXPECT_EQ(h.result.instructions, 102u);
}

}  // namespace
