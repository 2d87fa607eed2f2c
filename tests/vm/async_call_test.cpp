// ASYNC and AWAIT against a fake task module: what the interpreter hands over when it starts a
// task (routine, receiver, arguments, the snapshot of globals, limits and streams), what it
// makes of a refused start, and how AWAIT passes results and failures on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/platform/platform.h"
#include "vm/builtins.h"
#include "vm/support/fake_modules.h"
#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"
#include "vm/support/vm_harness.h"
#include "vm/types.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::module_fakes;
using zt::program_result;
using zt::reg;
using zt::run_program;

// What the fake task module saw at the last start; copied, since the request only lends.
struct seen_request {
    uint32_t function_index = 0;
    std::string receiver;  // kind name, "" for none
    std::vector<std::string> arguments;
    std::vector<std::string> globals;  // "name=text"
    uint64_t budget = 0;
    uint64_t depth = 0;
    bool streams = false;
};

// Picks what fake_start does after recording the request. The three REFUSE modes all return a
// value that is not a TASK and differ only in what they put into the failure: code and message,
// message alone, or nothing.
enum start_mode { START, REFUSE_WITH_CODE, REFUSE_WITH_MESSAGE, REFUSE_BARE };
// Picks the answer of fake_await. AWAIT_TASK_FAILED hands back an ERROR value raised by the
// routine, AWAIT_REFUSED fills in a code and message of the module's own, and AWAIT_BARE fails
// without explaining itself.
enum await_mode { AWAIT_OK, AWAIT_TASK_FAILED, AWAIT_REFUSED, AWAIT_BARE };

// The module hooks are plain function pointers and carry no state of their own, so tests and fakes
// talk through these three globals. They outlive a single test, so a test that depends on a mode
// sets it before it runs its program.
seen_request g_seen;
start_mode g_start = START;
await_mode g_await = AWAIT_OK;

constexpr char kTask[] = "fake.task";
constexpr char kFile[] = "fake.file";

bool is_task(const ov_value *value) {
    return zt::fake_resource_is(value, kTask);
}

bool is_file(const ov_value *value) {
    return zt::fake_resource_is(value, kFile);
}

// Records the request first and only then looks at g_start, so g_seen is filled even when the
// start is refused. It never runs the routine; a successful start just returns a fake TASK
// resource.
ov_value fake_start(ov_execution_context *context, const ov_vm_async_request *request,
                    ov_vm_module_failure *failure) {
    // Starting from a fresh record keeps the vectors below from growing across the rows of a table
    // test, which would make the second row see its arguments twice.
    g_seen = seen_request{};
    g_seen.function_index = request->function_index;
    // A plain routine call has no receiver, so the pointer may be null; the empty text stands for
    // that case.
    g_seen.receiver =
        request->receiver != nullptr ? ov_value_kind_name(request->receiver->kind) : "";
    for (uint64_t i = 0; i < request->argument_count; ++i) {
        g_seen.arguments.push_back(zt::value_text(request->arguments[i]));
    }
    // Each entry becomes one string, so a global count holding 5 is recorded as "count=5", in the
    // order the interpreter lists them.
    for (uint64_t i = 0; i < request->global_count; ++i) {
        g_seen.globals.push_back(std::string(request->globals[i].name) + "=" +
                                 zt::value_text(*request->globals[i].value));
    }
    g_seen.budget = request->instruction_budget;
    g_seen.depth = request->call_depth_limit;
    g_seen.streams = request->output != nullptr && request->error != nullptr;
    if (g_start == REFUSE_WITH_CODE) {
        ov_vm_module_failure_set(failure, "XQ0001", "every thread waits");
    }
    if (g_start == REFUSE_WITH_MESSAGE) {
        ov_vm_module_failure_set(failure, nullptr, "task queue is full");
    }
    // REFUSE_BARE reaches this point with the failure untouched, which leaves both code and
    // message for the interpreter to supply.
    if (g_start != START) {
        return ov_value_string("not a task");  // the interpreter releases what is not a TASK
    }
    return zt::fake_resource(context, kTask);
}

bool fake_await(ov_execution_context *, const ov_value *task, uint64_t timeout, ov_value *out,
                ov_vm_module_failure *failure) {
    // The programs here await without giving a timeout, so the interpreter has to pass the
    // no-timeout constant rather than zero or some default.
    EXPECT_EQ(timeout, OV_VM_AWAIT_NO_TIMEOUT);
    if (!is_task(task) || g_await == AWAIT_REFUSED) {
        ov_vm_module_failure_set(failure, "OVR3030",
                                 "AWAIT requires a TASK value and execution context");
        return false;
    }
    switch (g_await) {
        case AWAIT_TASK_FAILED: {
            const ov_source_location at{"<async>", 0, 1, 1};
            // The error travels as a thrown value and not as a code and message, so the program's
            // result must take ZAPP0001 and its text from that value.
            failure->thrown = ov_value_error("ZAPP0001", &at, "routine failed");
            *out = ov_value_string("partial");  // released by the interpreter
            return false;
        }
        // Neither the failure nor the out value is written here, so the code and message the test
        // sees come from the interpreter.
        case AWAIT_BARE:
            return false;
        default:
            *out = ov_value_string("awaited");
            return true;
    }
}

// A fake file module whose OPEN makes a FILE value (to show it stays out of the snapshot).
bool fake_open(const ov_vm_module_call *call, const ov_value *, uint64_t, ov_value *out,
               ov_vm_module_failure *) {
    *out = zt::fake_resource(call->context, kFile);
    return true;
}

const ov_vm_builtin_entry kFileEntries[] = {{OV_BUILTIN_ID_OPEN, fake_open}, OV_VM_BUILTINS_END};

// ASSERT_TRUE returns from the function it stands in, which is why this helper has to return void.
void install(module_fakes &fakes) {
    ov_vm_module &task = fakes.add("task");
    task.owns_value = is_task;
    task.value_type = [](const ov_value *) -> uint32_t { return OV_TYPE_TASK; };
    task.start_async = fake_start;
    task.await_async = fake_await;
    ov_vm_module &file = fakes.add("file");
    // The snapshot test relies on this flag together with owns_value: the global holding a FILE
    // must not appear among those handed to the task.
    file.flags = OV_VM_MODULE_VALUES_STAY;
    file.owns_value = is_file;
    file.value_type = [](const ov_value *) -> uint32_t { return OV_TYPE_FILE; };
    file.builtins = kFileEntries;
    ASSERT_TRUE(fakes.install());
}

// Main starts Work(1, "two") with `start`, changes a global afterwards, and returns AWAIT of
// the task. Globals: count INTEGER = 5, missing INTEGER never set, file FILE, label STRING.
// Work declares `returns` as its result type.
program_result run_async(reg (*start)(fn_builder &f, uint32_t work), const char *returns = "ANY") {
    ir_builder b;
    b.global("count", "INTEGER");
    b.global("missing", "INTEGER");
    b.global("file", "FILE");
    b.global("label", "STRING");
    // Main is created before Work, so Work gets function index 1, which the start test checks
    // literally. Swapping these two lines would break that check.
    fn_builder f = b.function("Main");
    fn_builder work = b.function("Work");
    work.async();
    work.returns(returns);
    work.param("a");
    work.param("b");
    work.at(work.block("entry"));
    // The body is only there to make the routine complete. The fake never executes it, so the
    // "awaited" result comes from fake_await and not from this null.
    work.ret(work.null());
    f.at(f.block("entry"));
    f.store_global("count", f.integer(5));
    f.store_global("file", f.call_builtin("OPEN", {f.string("x"), f.string("r")}));
    f.store_global("label", f.string("x"));
    reg task = start(f, work.id());
    f.store_global("count", f.integer(6));  // after the call: the task keeps 5
    // Prints the type name before the await, which shows that the call itself answered with a TASK
    // and not with the routine's result.
    f.print({f.call_builtin("TYPEOF", {task})});
    f.ret(f.await(task));
    return run_program(b);
}

TEST(AsyncCallTest, StartHandsOverRoutineArgumentsAndGlobalSnapshot) {
    module_fakes fakes;
    install(fakes);
    g_start = START;
    g_await = AWAIT_OK;
    struct row {
        const char *name;
        reg (*start)(fn_builder &f, uint32_t work);
        const char *returns;
    };
    // Uses the ordinary call instruction; the callee being marked async is what must turn it into
    // a task start. It captures nothing, so it converts to the function pointer in row.
    const auto direct = [](fn_builder &f, uint32_t work) {
        return f.call(work, {f.integer(1), f.string("two")});
    };
    const row rows[] = {
        {"call.async.direct",
         [](fn_builder &f, uint32_t work) {
             return f.call_async(work, {f.integer(1), f.string("two")});
         },
         "ANY"},
        {"call.direct of an ASYNC routine", direct, "ANY"},
        // The call answers with the task, not the declared INTEGER: its register still owns it.
        {"call.direct of an ASYNC routine declared INTEGER", direct, "INTEGER"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        program_result result = run_async(r.start, r.returns);
        ASSERT_TRUE(result.ok) << result.code << " " << result.text;
        EXPECT_EQ(result.output, "TASK\n");
        EXPECT_EQ(result.text, "awaited");
        EXPECT_EQ(g_seen.function_index, 1u);
        EXPECT_EQ(g_seen.receiver, "");
        EXPECT_EQ(g_seen.arguments, (std::vector<std::string>{"1", "two"}));
        // NULL and FILE globals stay out; the value is the one at the call.
        EXPECT_EQ(g_seen.globals, (std::vector<std::string>{"count=5", "label=x"}));
        // These are the limits in force when the test asks run_program for nothing special; a
        // change to those defaults has to be followed here.
        EXPECT_EQ(g_seen.budget, 10000000u);
        EXPECT_EQ(g_seen.depth, 256u);
        EXPECT_TRUE(g_seen.streams);
    }
}

TEST(AsyncCallTest, AsyncMethodTakesTheObjectAsReceiver) {
    module_fakes fakes;
    install(fakes);
    g_start = START;
    g_await = AWAIT_OK;
    ir_builder b;
    fn_builder f = b.function("Main");
    uint32_t k = b.klass("Job");
    fn_builder run = b.function("Job.Run", OV_IR_METHOD, "Job");
    run.async();
    run.receiver();
    run.param("n");
    run.at(run.block("entry"));
    run.ret(run.null());
    b.method(k, "Run", run.id());
    f.at(f.block("entry"));
    // The method is registered as "Run" but called as "run", so the lookup has to ignore case for
    // the start to reach run.id().
    f.ret(f.await(f.call_method(f.new_object(k, "Job"), "run", {f.integer(3)})));
    program_result result = run_program(b);
    ASSERT_TRUE(result.ok) << result.code << " " << result.text;
    EXPECT_EQ(g_seen.function_index, run.id());
    EXPECT_EQ(g_seen.receiver, "OBJECT");
    // The object is passed only as the receiver; it must not show up as an extra first argument.
    EXPECT_EQ(g_seen.arguments, (std::vector<std::string>{"3"}));
}

TEST(AsyncCallTest, RefusedStartsAndFailedAwaits) {
    module_fakes fakes;
    install(fakes);
    struct row {
        const char *name;
        start_mode start;
        await_mode await;
        const char *code;
        const char *message;
    };
    // Where the module gives no code, a failed start falls back to OVR3031 and a failed await to
    // OVR3030. A message that was given is kept: "task queue is full" arrives unchanged under
    // OVR3031.
    const row rows[] = {
        {"start refused with a code of the module's own", REFUSE_WITH_CODE, AWAIT_OK, "XQ0001",
         "every thread waits"},
        {"start refused with a message", REFUSE_WITH_MESSAGE, AWAIT_OK, "OVR3031",
         "task queue is full"},
        {"start refused without one", REFUSE_BARE, AWAIT_OK, "OVR3031", "cannot start async task"},
        {"the routine failed: its own ERROR", START, AWAIT_TASK_FAILED, "ZAPP0001",
         "routine failed"},
        {"AWAIT refused", START, AWAIT_REFUSED, "OVR3030",
         "AWAIT requires a TASK value and execution context"},
        {"AWAIT failed without code or message", START, AWAIT_BARE, "OVR3030", "AWAIT failed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_start = r.start;
        g_await = r.await;
        program_result result = run_async([](fn_builder &f, uint32_t work) {
            return f.call_async(work, {f.integer(1), f.string("two")});
        });
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.code, r.code);
        EXPECT_EQ(result.text, r.message);
    }
    // The loop leaves the modes of its last row behind, so they are put back for whatever test
    // runs next in this process.
    g_start = START;
    g_await = AWAIT_OK;
}

TEST(AsyncCallTest, AwaitOfAValueThatIsNoTask) {
    module_fakes fakes;
    install(fakes);
    // With the mode set to succeed, the failure can only stem from the integer operand not being a
    // TASK.
    g_await = AWAIT_OK;
    ir_builder b;
    fn_builder f = b.function("Main");
    f.at(f.block("entry"));
    f.ret(f.await(f.integer(1)));
    program_result result = run_program(b, false);
    EXPECT_EQ(result.code, "OVR3030");
    EXPECT_EQ(result.text, "AWAIT requires a TASK value and execution context");
}

// No fakes are installed, so there is no start_async hook to call. The program must end with the
// same code and text as a bare refusal.
TEST(AsyncCallTest, WithoutATaskModuleAStartFailsClearly) {
    ir_builder b;
    fn_builder f = b.function("Main");
    fn_builder work = b.function("Work");
    work.async();
    work.at(work.block("entry"));
    work.ret(work.null());
    f.at(f.block("entry"));
    f.ret(f.call_async(work.id()));
    program_result result = run_program(b);
    EXPECT_EQ(result.code, "OVR3031");
    EXPECT_EQ(result.text, "cannot start async task");
}

}  // namespace
