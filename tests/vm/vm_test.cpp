// The ov_vm handle: configuration records, refusals, destruction that can be retried, the
// profile block and the debug hook.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "vm/engine_session.h"
#include "vm/support/ir_builder.h"
#include "vm/support/vm_harness.h"
#include "vm/vm.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::loaded_module;
using zt::vm_harness;

// Main calls F, which returns 2; Main returns F() + 1.
void build_two_calls(ir_builder &b) {
    // F holds two instructions, the constant and its return. Main holds four: the call, the
    // constant 1, the addition and the return. A run of Main therefore executes six, a total the
    // profile test relies on, so a change here must be carried over there.
    fn_builder f = b.function("F");
    f.at(f.block("entry"));
    f.ret(f.integer(2));
    fn_builder m = b.function("Main");
    m.at(m.block("entry"));
    // The call and the constant are arguments of one C++ call, so which of them is emitted first
    // is unspecified. The tests count instructions and calls and never check that order.
    m.ret(m.binary("+", m.call(f.id()), m.integer(1)));
}

TEST(VmTest, ConfigurationRecords) {
    ov_vm_config config;
    ov_vm_config_init(&config);
    EXPECT_EQ(config.instruction_budget, 10000000u);
    EXPECT_EQ(config.call_depth_limit, 256u);
    EXPECT_EQ(config.verify_before_execute, 1);
    // A null record is answered with null instead of being written to.
    EXPECT_EQ(ov_vm_config_init(nullptr), nullptr);
    EXPECT_STREQ(ov_vm_engine_name(), "dedicated-bytecode-dispatch");

    ov_status status = OV_STATUS_OK;
    // The size word tells how many bytes of the record the caller vouches for. One byte short of
    // the registry's offset is refused, and exactly that offset, used further down, is the
    // smallest size shown to be accepted.
    config.size = offsetof(ov_vm_config, registry) - 1;
    EXPECT_EQ(ov_vm_create(&config, &status), nullptr);
    EXPECT_EQ(status, OV_STATUS_ABI_MISMATCH);

    // A record that ends before the registry is accepted with the default registry; zero
    // limits take their defaults.
    config.size = offsetof(ov_vm_config, registry);
    config.instruction_budget = 0;
    config.call_depth_limit = 0;
    config.output = nullptr;
    ov_vm *vm = ov_vm_create(&config, &status);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(status, OV_STATUS_OK);
    EXPECT_NE(ov_vm_runtime(vm), nullptr);
    EXPECT_NE(ov_vm_context(vm), nullptr);
    EXPECT_EQ(ov_vm_destroy(vm), OV_STATUS_OK);
    // Destroying a null handle counts as success, so cleanup code need not test for it.
    EXPECT_EQ(ov_vm_destroy(nullptr), OV_STATUS_OK);

    // A borrowed context must belong to the borrowed runtime.
    ov_runtime *first = ov_runtime_create(nullptr, nullptr);
    ov_runtime *second = ov_runtime_create(nullptr, nullptr);
    ov_execution_context *context = ov_execution_context_create(first, nullptr);
    // Starting from a fresh record drops the shortened size and the zero limits set above, so the
    // refusal below can only come from the mismatched pair.
    ov_vm_config_init(&config);
    config.context = context;
    config.runtime = second;
    EXPECT_EQ(ov_vm_create(&config, &status), nullptr);
    EXPECT_EQ(status, OV_STATUS_INVALID_ARGUMENT);
    config.runtime = first;
    vm = ov_vm_create(&config, &status);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(ov_vm_context(vm), context);
    // Destroying the machine leaves a borrowed context and runtime to the caller, who still
    // destroys both afterwards, the context before the runtime it was created on.
    EXPECT_EQ(ov_vm_destroy(vm), OV_STATUS_OK);
    ov_execution_context_destroy(context);
    EXPECT_EQ(ov_runtime_destroy(first), OV_STATUS_OK);
    EXPECT_EQ(ov_runtime_destroy(second), OV_STATUS_OK);
}

TEST(VmTest, DefaultBudgetAppliesWhenZeroAndNoBudgetRunsOn) {
    ir_builder b;
    fn_builder m = b.function("Main");
    // The block jumps to itself, so only the instruction budget can end the run. With the budget
    // set to zero that must be the default of 10000000.
    uint32_t loop = m.block("loop");
    m.at(loop);
    m.jump(loop);
    loaded_module module(b);
    vm_harness h([](ov_vm_config *c) { c->instruction_budget = 0; });
    h.run(module);
    EXPECT_EQ(h.code(), "OVR3007");
    EXPECT_EQ(h.message(), "execution step limit of 10000000 was exceeded");
    // The step that crosses the limit is counted too, hence one more than the budget.
    EXPECT_EQ(h.result.instructions, 10000001u);
}

TEST(VmTest, ExecuteRefusals) {
    ir_builder b;
    build_two_calls(b);
    loaded_module module(b);
    // Even without a machine the caller gets a complete result: ok is 0, the exit code is 1 and
    // the value is an error. It has to be freed like the result of a real run.
    ov_vm_execution_result r = ov_vm_execute(nullptr, module.get(), "Main");
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_STREQ(ov_value_as_error(&r.value)->message, "a OVM instance is required");
    EXPECT_EQ(ov_value_as_error(&r.value)->location.line, 1);
    // The same variable takes the next result, so the first must be freed before it is
    // overwritten.
    ov_vm_execution_result_free(&r);
    vm_harness h;
    r = ov_vm_execute(h.vm, nullptr, "Main");
    EXPECT_STREQ(ov_value_as_error(&r.value)->code, "OVR3020");
    EXPECT_STREQ(ov_value_as_error(&r.value)->message, "a prepared bytecode module is required");
    ov_vm_execution_result_free(&r);
}

TEST(VmTest, DestroyIsRefusedWhileSessionsOrValuesLive) {
    ir_builder b;
    fn_builder m = b.function("Main");
    m.at(m.block("entry"));
    m.ret(m.string("kept by the caller"));
    loaded_module module(b);
    ov_vm *vm = ov_vm_create(nullptr, nullptr);
    ASSERT_NE(vm, nullptr);

    ov_vm_engine_options options;
    // Attaching directly raises the session count without running anything, which isolates the
    // session reason for a busy machine from the live-value reason tested below.
    ASSERT_EQ(ov_vm_internal_attach_session(vm, &options), OV_STATUS_OK);
    EXPECT_STREQ(options.entry_name, "Main");
    EXPECT_EQ(ov_vm_internal_session_count(vm), 1u);
    EXPECT_EQ(ov_vm_destroy(vm), OV_STATUS_BUSY);
    ov_vm_internal_detach_session(vm);
    // One detach more than there were attaches: the unsigned count must stay at 0 and not wrap
    // around, or the machine would look busy for good.
    ov_vm_internal_detach_session(vm);
    EXPECT_EQ(ov_vm_internal_session_count(vm), 0u);

    // The destroy refused because of a session has left the machine usable, so this run succeeds.
    // The null entry name selects Main, the default seen in the options above.
    ov_vm_execution_result r = ov_vm_execute(vm, module.get(), nullptr);
    ASSERT_EQ(r.ok, 1);
    // The returned STRING lives in the machine's runtime: destruction fails and can be retried.
    EXPECT_EQ(ov_vm_destroy(vm), OV_STATUS_BUSY);
    // After a destroy refused because of a live value, the machine no longer executes anything. It
    // remains only so that the value can be released and the destroy repeated.
    ov_vm_execution_result after = ov_vm_execute(vm, module.get(), nullptr);
    EXPECT_EQ(after.ok, 0);
    ov_vm_execution_result_free(&after);
    EXPECT_EQ(ov_vm_destroy(vm), OV_STATUS_BUSY);
    // This releases the STRING, the last thing that kept the runtime busy, so the next destroy
    // goes through.
    ov_vm_execution_result_free(&r);
    EXPECT_EQ(ov_vm_destroy(vm), OV_STATUS_OK);
}

TEST(VmTest, ProfileCountersMoveOnlyWhenProfiling) {
    ir_builder b;
    build_two_calls(b);
    loaded_module module(b);
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "profiling" : "plain");
        // Converting the lambda to a plain function pointer gives both branches of the conditional
        // below a common type with nullptr.
        void (*configure)(ov_vm_config *) = [](ov_vm_config *c) { c->profiling = 1; };
        vm_harness h(profiling ? configure : nullptr);
        h.run(module);
        ASSERT_EQ(h.result.ok, 1);
        ov_vm_profile profile{};
        EXPECT_FALSE(ov_vm_profile_snapshot(h.vm, &profile));  // size word 0: refused
        profile.size = sizeof(profile);
        ASSERT_TRUE(ov_vm_profile_snapshot(h.vm, &profile));
        EXPECT_EQ(profile.size, sizeof(profile));
        EXPECT_EQ(profile.modules_executed, 1u);
        // Modules and instructions are counted in both rounds: two instructions in F and four in
        // Main. The calls, returns, depth and opcode counters below stay at 0 unless profiling is
        // on.
        EXPECT_EQ(profile.instructions, 6u);
        EXPECT_EQ(profile.function_calls, profiling ? 2u : 0u);
        EXPECT_EQ(profile.function_returns, profiling ? 2u : 0u);
        // Main counts as depth 1 and F, called from it, as depth 2. Main's own start is also one
        // of the two function calls, while only one direct call instruction runs.
        EXPECT_EQ(profile.maximum_call_depth, profiling ? 2u : 0u);
        EXPECT_EQ(profile.opcodes[OV_IR_CONST_INTEGER], profiling ? 2u : 0u);
        EXPECT_EQ(profile.opcodes[OV_IR_CALL_DIRECT], profiling ? 1u : 0u);
        EXPECT_EQ(profile.opcodes[OV_IR_RETURN], profiling ? 2u : 0u);
        EXPECT_EQ(profile.runtime_errors, 0u);
    }
}

// What the hook saw during one run, plus its instruction for when to abort. An abort_kind of 0
// matches none of the events these tests record, so the default log lets the run finish.
struct hook_log {
    std::vector<std::string> events;
    uint32_t abort_kind = 0;
    uint64_t depth_seen = 0;
};

int record_debug(ov_vm *, const ov_vm_debug_event *event, ov_vm_debug_cursor *cursor, void *user) {
    auto *log = static_cast<hook_log *>(user);
    // An event becomes its kind number, followed by the routine name if it has one, for example "3
    // F" when F is entered.
    std::string line = std::to_string(event->kind);
    if (event->routine_name != nullptr) {
        line += std::string(" ") + event->routine_name;
    }
    log->events.push_back(line);
    // Depth 2 on entry means that F has just been called from Main. Frame 1 is then the caller,
    // whose own depth is 1.
    if (event->kind == OV_VM_DEBUG_ENTER && ov_vm_debug_stack_depth(cursor) == 2) {
        ov_vm_debug_frame_info info{};
        // The size word must be set before the call, as with the profile block.
        info.size = sizeof(info);
        EXPECT_TRUE(ov_vm_debug_stack_frame(cursor, 1, &info));
        EXPECT_STREQ(info.routine_name, "Main");
        EXPECT_EQ(info.depth, 1u);
        log->depth_seen = ov_vm_debug_stack_depth(cursor);
    }
    // A nonzero return asks the machine to abort.
    return event->kind == log->abort_kind ? 1 : 0;
}

TEST(VmTest, DebugHookEventsAndAborts) {
    ir_builder b;
    build_two_calls(b);
    loaded_module module(b);
    // The log is static so that the configure lambda can use it without a capture. Being shared by
    // the three runs, it is reset before each one.
    static hook_log log;
    auto configure = [](ov_vm_config *c) {
        c->debug_hook = record_debug;
        c->debug_user_data = &log;
    };
    {
        log = hook_log{};
        vm_harness h(configure);
        h.run(module);
        EXPECT_EQ(h.result.ok, 1);
        // Routine events nest like the calls, F inside Main, between the unnamed events 1 and 2
        // that frame the run.
        EXPECT_EQ(log.events,
                  (std::vector<std::string>{"1", "3 Main", "3 F", "4 F", "4 Main", "2"}));
        EXPECT_EQ(log.depth_seen, 2u);
    }
    {
        log = hook_log{};
        log.abort_kind = OV_VM_DEBUG_BEGIN;
        vm_harness h(configure);
        h.run(module);
        EXPECT_EQ(h.code(), "OVR3022");
        EXPECT_EQ(h.message(), "execution was aborted by the OVM debugger hook");
        // Aborting at the first event stops the run before any instruction, yet the hook still
        // receives two more events, the closing 2 among them.
        EXPECT_EQ(h.result.instructions, 0u);
        EXPECT_EQ(log.events, (std::vector<std::string>{"1", "7", "2"}));
    }
    {
        // An abort when F returns turns its return into the error, thrown in Main.
        log = hook_log{};
        log.abort_kind = OV_VM_DEBUG_LEAVE;
        vm_harness h(configure);
        h.run(module);
        EXPECT_EQ(h.code(), "OVR3022");
    }
}

// A routine that throws keeps its error even when the hook asks to abort as it leaves.
TEST(VmTest, AbortAtLeaveKeepsAThrownError) {
    ir_builder b;
    fn_builder m = b.function("Main");
    m.at(m.block("entry"));
    m.throw_(m.string("thrown"));
    loaded_module module(b);
    static hook_log log;
    log = hook_log{};
    log.abort_kind = OV_VM_DEBUG_LEAVE;
    vm_harness h([](ov_vm_config *c) {
        c->debug_hook = record_debug;
        c->debug_user_data = &log;
        c->profiling = 1;
    });
    h.run(module);
    EXPECT_EQ(h.result.ok, 0);
    EXPECT_EQ(h.text(), "thrown");
    ov_vm_profile profile{};
    profile.size = sizeof(profile);
    ASSERT_TRUE(ov_vm_profile_snapshot(h.vm, &profile));
    // The throw and the ignored abort request together count as a single error.
    EXPECT_EQ(profile.runtime_errors, 1u);
}

}  // namespace
