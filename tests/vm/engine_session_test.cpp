// Engine sessions and the call mechanism: limits with their call stacks, arity and declared
// types, globals and statics kept across calls, the dispatch trace and the hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/platform/platform.h"
#include "vm/engine_session.h"
#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"
#include "vm/support/vm_harness.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::loaded_module;
using zt::none;
using zt::reg;
using zt::vm_harness;

// Recurse(n): RETURN Recurse(n + 1), without end.
void build_endless_recursion(ir_builder &b) {
    fn_builder r = b.function("Recurse");
    uint32_t n = r.param("n");
    r.at(r.block("entry"));
    // The function's own id is already known while its body is being built, so the call can name
    // the routine it sits in. No branch ends the recursion, so only a limit of the engine can.
    r.ret(r.call(r.id(), {r.binary("+", r.load(n), r.integer(1))}));
    fn_builder m = b.function("Main");
    m.at(m.block("entry"));
    m.ret(m.call(r.id(), {m.integer(0)}));
}

// Main takes one of the 256 levels, so 255 activations of Recurse fit, holding n = 0 to 254. The
// call that would pass 255 is refused and adds no frame of its own to the stack.
TEST(EngineSessionTest, EndlessRecursionStopsAtTheDepthLimitWithOneFramePerCall) {
    ir_builder b;
    build_endless_recursion(b);
    loaded_module module(b);
    vm_harness h;
    h.run(module);
    EXPECT_EQ(h.result.ok, 0);
    EXPECT_EQ(h.code(), "OVR3008");
    EXPECT_EQ(h.message(), "call depth limit of 256 was exceeded");
    std::vector<std::string> frames = h.frames();
    ASSERT_EQ(frames.size(), 256u);
    // Frames are listed innermost first: the front is the Recurse that made the refused call, the
    // back is the entry routine. Only the text up to the '@' is compared, so what follows it may
    // change freely.
    EXPECT_EQ(frames.front().substr(0, 8), "Recurse@");
    EXPECT_EQ(frames.back().substr(0, 5), "Main@");
}

// A limit far beyond what the native stack holds still ends in OVR3008, on the main thread and
// on a thread made with the VM stack size; the message names the depth the native stack
// allowed, which stopped the call, not the configured limit.
void *run_deep(void *) {
    // The signature is that of a thread body, so the same checks can run on the calling thread and
    // on a new one. Because the function returns a pointer, gtest's ASSERT macros cannot be used
    // here (they expand to a plain return), and failures are reported with EXPECT.
    ir_builder b;
    build_endless_recursion(b);
    loaded_module module(b);
    vm_harness h([](ov_vm_config *c) { c->call_depth_limit = 100000000; });
    h.run(module);
    EXPECT_EQ(h.code(), "OVR3008");
    // The reachable depth varies with the stack and the size of a native frame, so no exact number
    // is expected. It is read from the reported frames, and the message must name that same
    // number.
    const size_t depth = h.frames().size();
    EXPECT_GT(depth, 256u);
    EXPECT_LT(depth, 100000000u);
    EXPECT_EQ(h.message(), "call depth limit of " + std::to_string(depth) + " was exceeded");
    return nullptr;
}

TEST(EngineSessionTest, NativeStackBoundsTheDepth) {
    run_deep(nullptr);
    // The second run gets a stack of 2 * 1024 * 1024 = 2097152 bytes. The join comes before the
    // destroy, and it also keeps the test from ending while checks still run on the thread.
    ov_platform_thread *thread =
        ov_platform_thread_create_with_stack(run_deep, nullptr, 2u * 1024u * 1024u);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(ov_platform_thread_join(thread, nullptr));
    ov_platform_thread_destroy(thread);
}

TEST(EngineSessionTest, DefaultDepthFitsTheVmThreadStack) {
    // The lambda captures nothing, so it converts to the plain function pointer that the thread
    // call takes. All it uses is therefore built inside it.
    auto body = [](void *) -> void * {
        ir_builder b;
        build_endless_recursion(b);
        loaded_module module(b);
        vm_harness h;
        h.run(module);
        // The configured limit has to be what stops the call. If the native stack gave out first,
        // the message would name a depth below 256 and both checks would fail.
        EXPECT_EQ(h.message(), "call depth limit of 256 was exceeded");
        EXPECT_EQ(h.frames().size(), 256u);
        return nullptr;
    };
    ov_platform_thread *thread =
        ov_platform_thread_create_with_stack(body, nullptr, OV_VM_THREAD_STACK_BYTES);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(ov_platform_thread_join(thread, nullptr));
    ov_platform_thread_destroy(thread);
}

TEST(EngineSessionTest, BudgetErrorCarriesTheCallStack) {
    ir_builder b;
    fn_builder spin = b.function("Spin", OV_IR_PROCEDURE);
    // The only block is both the start of the procedure and the target of its own jump, so Spin
    // neither returns nor calls anything and the depth stays at two frames.
    uint32_t loop = spin.block("loop");
    spin.at(loop);
    spin.jump(loop);
    fn_builder m = b.function("Main");
    m.at(m.block("entry"));
    m.call(spin.id());
    m.ret(m.integer(0));
    loaded_module module(b);
    vm_harness h([](ov_vm_config *c) { c->instruction_budget = 50; });
    h.run(module);
    EXPECT_EQ(h.code(), "OVR3007");
    EXPECT_EQ(h.message(), "execution step limit of 50 was exceeded");
    // The instruction that goes over the budget is counted before it is refused, so a budget of 50
    // ends with a count of 51.
    EXPECT_EQ(h.result.instructions, 51u);
    ASSERT_EQ(h.frames().size(), 2u);
    EXPECT_EQ(h.frames()[0].substr(0, 5), "Spin@");
    EXPECT_EQ(h.frames()[1].substr(0, 5), "Main@");
}

TEST(EngineSessionTest, CallChecksAndDeclaredTypes) {
    // Each row builds a whole program. A row with an empty code expects success and compares the
    // text of the returned value; any other row expects that error code and exactly that message.
    struct row {
        const char *name;
        void (*build)(ir_builder &);
        const char *code;     // "" when the run succeeds
        const char *message;  // or the returned value's text
    };
    const row rows[] = {
        {"arity",
         [](ir_builder &b) {
             fn_builder f = b.function("F");
             f.param("x");
             f.at(f.block("entry"));
             f.ret(f.integer(1));
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             // One argument more than F declares. The message counts both sides, 1 expected and 2
             // received, with the singular "argument" following the expected number.
             m.ret(m.call(f.id(), {m.integer(1), m.integer(2)}));
         },
         "OVR3002", "routine 'F' expects 1 argument but received 2"},
        {"procedure returns NULL",
         [](ir_builder &b) {
             fn_builder p = b.function("P", OV_IR_PROCEDURE);
             p.at(p.block("entry"));
             // The procedure does return 5, but the caller must see NULL: the kind of the routine
             // decides the result, not the value its body hands back.
             p.ret(p.integer(5));
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.ret(m.call(p.id()));
         },
         "", "NULL"},
        {"VOID function returns NULL",
         [](ir_builder &b) {
             fn_builder f = b.function("V");
             // The type is written in lower case on purpose of the check: it must still count as
             // VOID, so the string is dropped instead of being refused as a wrong result type.
             f.returns("void");
             f.at(f.block("entry"));
             f.ret(f.string("dropped"));
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.ret(m.call(f.id()));
         },
         "", "NULL"},
        {"declared result",
         [](ir_builder &b) {
             fn_builder f = b.function("F");
             f.returns("INTEGER");
             f.at(f.block("entry"));
             // The declared result is checked when the value is returned, and the message names
             // the function, unlike the rows below that name a variable.
             f.ret(f.string("text"));
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.ret(m.call(f.id()));
         },
         "OVR3004", "function 'F' returned STRING but declares INTEGER"},
        {"INTEGER widens into a NUMBER result",
         [](ir_builder &b) {
             fn_builder f = b.function("F");
             f.returns("NUMBER");
             f.at(f.block("entry"));
             f.ret(f.integer(4));
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             m.ret(m.call(f.id()));
         },
         "", "4"},
        {"typed local",
         [](ir_builder &b) {
             fn_builder m = b.function("Main");
             uint32_t x = m.local("x", "INTEGER");
             m.at(m.block("entry"));
             m.store(x, m.string("seven"));
             m.ret(m.load(x));
         },
         "OVR3004", "cannot assign STRING to INTEGER variable 'x'"},
        {"typed parameter",
         [](ir_builder &b) {
             fn_builder f = b.function("F");
             f.param("count", "INTEGER");
             f.at(f.block("entry"));
             f.ret(f.integer(1));
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             // A parameter is checked like a store to a typed local: 1.5 is not narrowed to 1, and
             // the error uses the same "variable" wording with the parameter's name.
             m.ret(m.call(f.id(), {m.number(1.5)}));
         },
         "OVR3004", "cannot assign NUMBER to INTEGER variable 'count'"},
        {"DECIMAL takes INTEGER",
         [](ir_builder &b) {
             fn_builder m = b.function("Main");
             uint32_t x = m.local("x", "DECIMAL");
             m.at(m.block("entry"));
             m.store(x, m.integer(3));
             m.ret(m.load(x));
         },
         "", "3"},
        {"class-typed local refuses a STRING",
         [](ir_builder &b) {
             fn_builder m = b.function("Main");
             // The module defines no class of this name, and the STRING is refused all the same.
             // The message speaks of an OBJECT variable and does not mention the class.
             uint32_t x = m.local("x", "Customer");
             m.at(m.block("entry"));
             m.store(x, m.string("nobody"));
             m.ret(m.integer(0));
         },
         "OVR3004", "cannot assign STRING to OBJECT variable 'x'"},
        {"global type",
         [](ir_builder &b) {
             b.global("Counter", "INTEGER");
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             // The global is declared as "Counter" but stored as "counter". The lookup ignores
             // case, while the message repeats the spelling used by the store.
             m.store_global("counter", m.logical(true));
             m.ret(m.integer(0));
         },
         "OVR3004", "cannot assign LOGICAL to INTEGER variable 'counter'"},
        {"unreachable",
         [](ir_builder &b) {
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             // Reaching this instruction is itself the error; it stands for a function whose path
             // ends without a RETURN.
             m.unreachable();
         },
         "OVR3011", "function 'Main' completed without returning a value"},
        {"optional import",
         [](ir_builder &b) {
             fn_builder m = b.function("Main");
             m.at(m.block("entry"));
             // The call builds and loads like any other; the error comes only when it is executed.
             m.missing_import("Helper", {m.integer(1)});
             m.ret(m.integer(0));
         },
         "OVR3024", "optional import 'Helper' is not available"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Builder, module and harness are made anew for each row, so a failed program cannot
        // affect the rows after it.
        ir_builder b;
        r.build(b);
        loaded_module module(b);
        vm_harness h;
        h.run(module);
        if (r.code[0] == '\0') {
            EXPECT_EQ(h.result.ok, 1) << h.message();
            EXPECT_EQ(h.text(), r.message);
        } else {
            EXPECT_EQ(h.result.ok, 0);
            EXPECT_EQ(h.code(), r.code);
            EXPECT_EQ(h.message(), r.message);
        }
    }
}

TEST(EngineSessionTest, EntryRoutineChecks) {
    ir_builder b;
    fn_builder f = b.function("Start");
    // The parameter makes Start unfit as an entry routine, although it could be called from other
    // code. The refusal comes before the first instruction, so the count stays 0 and "ran" is not
    // printed.
    f.param("x");
    f.at(f.block("entry"));
    f.print({f.string("ran")});
    f.ret(f.integer(1));
    loaded_module module(b);
    vm_harness h;
    // "start" finds the routine declared as "Start", and the message keeps the spelling of the
    // request.
    h.run(module, "start");
    EXPECT_EQ(h.code(), "OVR3002");
    EXPECT_EQ(h.message(), "entry routine 'start' must not declare parameters");
    EXPECT_EQ(h.result.instructions, 0u);
    // Without a name the harness asks for Main, which this module lacks. The output checked below
    // covers both runs.
    h.run(module);
    EXPECT_EQ(h.code(), "OVR3001");
    EXPECT_EQ(h.message(), "entry routine 'Main' was not found in bytecode module 'test'");
    EXPECT_EQ(h.output(), "");
}

// Counter(): a global and a STATIC, each incremented per call; Other() has a STATIC of the
// same name that must stay separate.
struct counter_program {
    ir_builder b;
    uint32_t counter = 0;
    uint32_t other = 0;
    counter_program() {
        b.global("Total", "INTEGER");
        fn_builder f = b.function("Counter");
        uint32_t calls = f.slot("calls", OV_IR_STORAGE_STATIC, "INTEGER");
        // This has to come before the rest of the body: it creates the entry block and leaves the
        // builder in the block where the increments belong.
        start_at_zero(f, calls);
        f.store(calls, f.binary("+", f.load(calls), f.integer(1)));
        // The three spellings "Total", "TOTAL" and "Total" must reach one global. With calls = 2
        // and the global at 20, the function returns 22, so one number shows both counters.
        f.store_global("Total", f.binary("+", f.load_global("TOTAL"), f.integer(10)));
        f.ret(f.binary("+", f.load(calls), f.load_global("Total")));
        counter = f.id();
        fn_builder g = b.function("Other");
        uint32_t same = g.slot("calls", OV_IR_STORAGE_STATIC, "INTEGER");
        start_at_zero(g, same);
        g.store(same, g.binary("+", g.load(same), g.integer(100)));
        g.ret(g.load(same));
        other = g.id();
    }
    // A STATIC starts as NULL: IF slot = NULL THEN slot = 0; leaves the insertion point after.
    static void start_at_zero(fn_builder &f, uint32_t slot) {
        uint32_t entry = f.block("entry"), init = f.block("init"), body = f.block("body");
        f.at(entry);
        // NULL = NULL is true here, so the first call goes through the init block. Later calls
        // find a number and go straight to body, which is what keeps the count from being reset.
        f.branch(f.binary("=", f.load(slot), f.null()), init, body);
        f.at(init);
        f.store(slot, f.integer(0));
        f.jump(body);
        f.at(body);
    }
};

TEST(EngineSessionTest, GlobalsAndStaticsPersistAcrossCallsOfOneSession) {
    counter_program program;
    loaded_module module(program.b);
    vm_harness h;
    ov_vm_engine_options options{};
    options.output = stdout;
    ov_value error{};
    // The session is created by hand because a run through the harness starts with fresh globals.
    // It must be destroyed before the module and the harness, which are released at the end of the
    // test.
    ov_vm_engine_session *session =
        ov_vm_engine_session_create(ov_vm_context(h.vm), module.get(), &options, &error);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(error.kind, OV_VALUE_NULL);

    // The program itself gives Total no starting value, so the host sets it to 0 before the first
    // call adds 10 to it. The name differs in case from the declaration.
    ov_value zero = ov_value_integer(0);
    EXPECT_EQ(ov_vm_engine_session_set_global(session, "total", &zero, nullptr), OV_STATUS_OK);
    const ov_ir_function *counter = ov_vm_engine_session_find_function(session, "COUNTER");
    const ov_ir_function *other = ov_vm_engine_session_find_function(session, "other");
    ASSERT_NE(counter, nullptr);
    ASSERT_NE(other, nullptr);
    std::vector<std::string> seen;
    // The interleaved order shows that the two statics named "calls" are apart. Counter gives 1 +
    // 10, 2 + 20 and 3 + 30; Other gives 100 and 200, untouched by the Counter calls between.
    for (const ov_ir_function *routine : {counter, counter, other, counter, other}) {
        ov_vm_execution_result r = ov_vm_engine_session_call(session, routine, nullptr, 0);
        EXPECT_EQ(r.ok, 1);
        seen.push_back(zt::value_text(r.value));
        // The text is copied out first, since freeing the result also gives up the value it holds.
        ov_vm_execution_result_free(&r);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"11", "22", "100", "33", "200"}));

    ov_value total{};
    EXPECT_EQ(ov_vm_engine_session_get_global(session, "TOTAL", &total), OV_STATUS_OK);
    EXPECT_EQ(zt::value_text(total), "30");
    // The value read from the global belongs to the caller, who releases it; the session keeps its
    // own.
    ov_value_release(&total);
    EXPECT_EQ(ov_vm_engine_session_get_global(session, "missing", &total), OV_STATUS_NOT_FOUND);
    // An empty name is a bad argument, not merely an unknown global, so the two cases have
    // different statuses.
    EXPECT_EQ(ov_vm_engine_session_get_global(session, "", &total), OV_STATUS_INVALID_ARGUMENT);

    ov_value text = ov_value_string("many");
    ov_value refused{};
    // A refused store reports its reason through the last parameter, which may also be null, as in
    // the calls that pass nullptr. The caller still owns the string after the refusal and releases
    // it once, after the second attempt.
    EXPECT_EQ(ov_vm_engine_session_set_global(session, "Total", &text, &refused),
              OV_STATUS_NATIVE_ERROR);
    const ov_error_node *node = ov_value_as_error(&refused);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->code, "OVR3004");
    EXPECT_STREQ(node->message, "cannot assign STRING to INTEGER variable 'Total'");
    ov_value_release(&refused);
    EXPECT_EQ(ov_vm_engine_session_set_global(session, "unknown", &text, nullptr),
              OV_STATUS_NOT_FOUND);
    ov_value_release(&text);

    // Counter takes no parameters. A wrong count from the host gives another text than the arity
    // error of a call inside a program, and the failed result carries its error in the value
    // field.
    ov_vm_execution_result wrong = ov_vm_engine_session_call(session, counter, &zero, 1);
    EXPECT_EQ(wrong.ok, 0);
    EXPECT_EQ(zt::value_text(wrong.value).find("callback argument count") != std::string::npos,
              true);
    ov_vm_execution_result_free(&wrong);

    EXPECT_EQ(ov_vm_engine_session_destroy(session), OV_STATUS_OK);
}

// A method reached without an OBJECT receiver is refused at the call, before any frame.
TEST(EngineSessionTest, MethodCallsNeedAnObjectReceiver) {
    ir_builder b;
    fn_builder area = b.function("Area", OV_IR_METHOD);
    area.receiver();
    area.at(area.block("entry"));
    area.ret(area.integer(1));
    fn_builder m = b.function("Main");
    m.at(m.block("entry"));
    m.ret(m.integer(0));
    loaded_module module(b);
    vm_harness h;
    ov_vm_engine_options options{};
    ov_value error{};
    ov_vm_engine_session *session =
        ov_vm_engine_session_create(ov_vm_context(h.vm), module.get(), &options, &error);
    ASSERT_NE(session, nullptr);
    const ov_ir_function *method = ov_vm_engine_session_find_function(session, "Area");
    ASSERT_NE(method, nullptr);
    const ov_value number = ov_value_integer(4);
    // Both a missing receiver and an INTEGER must give the same error. The cast is needed because
    // a bare nullptr and a pointer have different types, from which the loop could not deduce one
    // list type.
    for (const ov_value *receiver : {static_cast<const ov_value *>(nullptr), &number}) {
        ov_vm_execution_result r =
            ov_vm_engine_session_call_with_receiver(session, method, receiver, nullptr, 0);
        EXPECT_EQ(r.ok, 0);
        const ov_error_node *node = ov_value_as_error(&r.value);
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->code, "OVR3014");
        EXPECT_STREQ(node->message, "method 'Area' requires an OBJECT receiver");
        // The error node belongs to the value in the result, so the result is freed only after the
        // code and message have been compared.
        ov_vm_execution_result_free(&r);
    }
    EXPECT_EQ(ov_vm_engine_session_destroy(session), OV_STATUS_OK);
}

TEST(EngineSessionTest, OneShotRunsStartWithFreshGlobals) {
    ir_builder b;
    b.global("Seen");
    fn_builder m = b.function("Main");
    m.at(m.block("entry"));
    // The global is printed before it is set. If the 1 stored by the first run were kept, the
    // second line would be 1 instead of NULL.
    m.print({m.load_global("Seen")});
    m.store_global("Seen", m.integer(1));
    m.ret(m.integer(0));
    loaded_module module(b);
    vm_harness h;
    h.run(module);
    h.run(module);
    EXPECT_EQ(h.output(), "NULL\nNULL\n");
}

TEST(EngineSessionTest, DispatchTraceLines) {
    ir_builder b;
    fn_builder f = b.function("F");
    f.at(f.block("entry"));
    f.ret(f.integer(1));
    fn_builder m = b.function("Main");
    m.at(m.block("entry"));
    m.ret(m.call(f.id()));
    loaded_module module(b);
    vm_harness h([](ov_vm_config *c) { c->trace_dispatch = 1; });
    h.run(module);
    // Lines go to the error output. Main is depth 1, and each enter has its leave at the same
    // depth, in nested order; the leave line also says how the routine ended.
    EXPECT_EQ(h.errors(),
              "[ovm-dispatch] enter Main depth=1\n"
              "[ovm-dispatch] enter F depth=2\n"
              "[ovm-dispatch] leave F depth=2 flow=return\n"
              "[ovm-dispatch] leave Main depth=1 flow=return\n");
}

}  // namespace

namespace {

// Frame cells are recycled, but the runtime's counters must move as if each call made fresh
// cells: five calls of F (a parameter and a local) are ten allocations and leave no live cell.
TEST(EngineSessionTest, RecycledCellsCountAsFreshAllocations) {
    ir_builder b;
    fn_builder f = b.function("F");
    uint32_t x = f.param("x");
    uint32_t y = f.local("y");
    f.at(f.block("entry"));
    f.store(y, f.load(x));
    f.ret(f.load(y));
    fn_builder m = b.function("Main");
    // Main's own local accounts for the one cell still live when the counters are read: 5 * 2 + 1
    // = 11 allocations, one live cell, and the bytes of exactly one.
    m.local("kept");
    m.at(m.block("entry"));
    for (int64_t i = 1; i <= 5; ++i) {
        m.call(f.id(), {m.integer(i)});
    }
    m.ret(m.call_builtin("GCSTATS"));
    loaded_module module(b);
    vm_harness h;
    h.run(module);
    ASSERT_EQ(h.result.ok, 1) << h.message();
    // The key is needed only for the lookup and is released at once. The pointer found stays
    // usable because the map belongs to the harness result, and an absent key turns into readable
    // text in the failed comparison.
    auto stat = [&](const char *key) {
        ov_value name = ov_value_string(key);
        const ov_value *value = ov_map_get(&h.result.value, &name);
        ov_value_release(&name);
        return value != nullptr ? zt::value_text(*value) : std::string("missing");
    };
    EXPECT_EQ(stat("allocationsSinceCollection"), "11");
    EXPECT_EQ(stat("liveCells"), "1");
    EXPECT_EQ(stat("trackedBytes"), std::to_string(sizeof(ov_runtime_cell)));
}

// A cell a closure captured outlives its frame: it must never reach the free list, however
// many later frames take recycled cells, and a rejected argument leaves no cell behind.
TEST(EngineSessionTest, CapturedCellsSurviveLaterCalls) {
    ir_builder b;
    fn_builder inc = b.function("MakeCounter.<closure>", OV_IR_CLOSURE);
    uint32_t captured = inc.capture("count");
    inc.at(inc.block("entry"));
    inc.store(captured, inc.binary("+", inc.load(captured), inc.integer(1)));
    inc.ret(inc.load(captured));

    fn_builder make = b.function("MakeCounter");
    uint32_t start = make.param("start");
    uint32_t count = make.local("count");
    make.at(make.block("entry"));
    make.store(count, make.load(start));
    // The slot of the local is handed over, not its value, so the closure and MakeCounter share
    // one cell. It holds 5 when MakeCounter returns.
    make.ret(make.closure(inc.id(), {count}));

    fn_builder filler = b.function("Filler");
    uint32_t x = filler.param("x", "INTEGER");
    uint32_t y = filler.local("y");
    filler.at(filler.block("entry"));
    filler.store(y, filler.binary("*", filler.load(x), filler.integer(100)));
    filler.ret(filler.load(y));

    fn_builder m = b.function("Main");
    uint32_t counter = m.local("counter");
    m.at(m.block("entry"));
    m.store(counter, m.call(make.id(), {m.integer(5)}));
    // Filler runs between making the counter and using it. If the captured cell had been recycled,
    // 100 or 200 would overwrite the 5 and the next line would not print 6.
    m.print({m.call(filler.id(), {m.integer(1)}), m.call(filler.id(), {m.integer(2)})});
    m.print({m.call_dynamic(m.load(counter))});
    m.print({m.call(filler.id(), {m.integer(3)})});
    m.print({m.call_dynamic(m.load(counter))});
    // The STRING is refused by the INTEGER parameter, which covers the path where a call fails
    // while its arguments are being placed. The output printed before it must still be complete.
    m.ret(m.call(filler.id(), {m.string("four")}));
    zt::program_result result = zt::run_program(b);
    EXPECT_EQ(result.output, "100 200\n6\n300\n7\n");
    EXPECT_EQ(result.code, "OVR3004");
    EXPECT_EQ(result.text, "cannot assign STRING to INTEGER variable 'x'");
}

}  // namespace
