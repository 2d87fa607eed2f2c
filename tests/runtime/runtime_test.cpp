// Runtimes, the allocator entry points, execution contexts across threads and host actions.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "support/counting_allocator.h"

namespace {

// Runs `work` on a thread of its own and hands back its result.
template <typename Work>
auto on_other_thread(Work work) {
    // The result is created first and assigned by the thread, so its type needs a default value
    // and cannot be void. Work with nothing to report returns a dummy 0.
    decltype(work()) result{};
    std::thread thread([&] { result = work(); });
    // The join makes the thread's write visible here and keeps the locals captured by reference
    // alive until the thread is done with them.
    thread.join();
    return result;
}

// Builds a runtime from the default configuration with only the flags replaced. The caller owns it
// and must destroy it after its contexts.
ov_runtime *create_runtime(uint32_t flags) {
    ov_runtime_config config;
    ov_runtime_config_init(&config);
    config.flags = flags;
    // Starts as an error, so the OK checked below must have been written by the create call.
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_runtime *runtime = ov_runtime_create(&config, &status);
    EXPECT_EQ(status, OV_STATUS_OK);
    return runtime;
}

uint64_t context_count(const ov_runtime *runtime) {
    ov_runtime_stats s{};
    // The record's size is filled in before the call, as ov_runtime_config_init does for the
    // configuration.
    s.size = sizeof s;
    EXPECT_EQ(ov_runtime_get_stats(runtime, &s), OV_STATUS_OK);
    return s.execution_contexts;
}

TEST(RuntimeConfig, CreationRefusesBadRecords) {
    // Each case starts from a valid configuration and makes one edit, so the expected status can
    // be put down to that edit.
    struct Case {
        const char *name;
        void (*edit)(ov_runtime_config *);
        ov_status expected;
    };
    // The version holds the major number in its upper 16 bits and the minor in its lower 16. The
    // library is at 0x00010002, so minor 0 of major 1 is accepted, while minor 3 is newer than the
    // library and major 2 differs.
    const Case cases[] = {
        {"defaults", [](ov_runtime_config *) {}, OV_STATUS_OK},
        {"short record", [](ov_runtime_config *c) { c->size--; }, OV_STATUS_INVALID_ARGUMENT},
        {"minor 3", [](ov_runtime_config *c) { c->abi_version = 0x00010003; },
         OV_STATUS_ABI_MISMATCH},
        {"major 2", [](ov_runtime_config *c) { c->abi_version = 0x00020000; },
         OV_STATUS_ABI_MISMATCH},
        {"minor 0", [](ov_runtime_config *c) { c->abi_version = 0x00010000; }, OV_STATUS_OK},
        {"allocate without free", [](ov_runtime_config *c) { c->allocator.free = nullptr; },
         OV_STATUS_INVALID_ARGUMENT},
        {"no functions at all",
         [](ov_runtime_config *c) {
             // Leaving out all four functions is a valid choice, while leaving out free alone is
             // not.
             c->allocator.allocate = nullptr;
             c->allocator.callocate = nullptr;
             c->allocator.reallocate = nullptr;
             c->allocator.free = nullptr;
         },
         OV_STATUS_OK},
        {"short block with functions", [](ov_runtime_config *c) { c->allocator.size = 8; },
         OV_STATUS_INVALID_ARGUMENT},
        {"short block without functions",
         [](ov_runtime_config *c) {
             // Clearing the block first removes the functions. The short size of 8 then does no
             // harm, although the same size with functions present is refused.
             std::memset(&c->allocator, 0, sizeof c->allocator);
             c->allocator.size = 8;
         },
         OV_STATUS_OK},
    };
    for (const Case &c : cases) {
        ov_runtime_config config;
        ASSERT_EQ(ov_runtime_config_init(&config), &config);
        c.edit(&config);
        ov_status status = OV_STATUS_INTERNAL_ERROR;
        ov_runtime *runtime = ov_runtime_create(&config, &status);
        EXPECT_EQ(status, c.expected) << c.name;
        // A runtime must be returned exactly when the status is OK, so a failure never hands the
        // caller something to destroy.
        EXPECT_EQ(runtime != nullptr, c.expected == OV_STATUS_OK) << c.name;
        if (runtime != nullptr) {
            EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
        }
    }
    // Both arguments are optional: without a configuration the defaults apply, and without a
    // status the null result is the only sign of failure.
    ov_runtime *runtime = ov_runtime_create(nullptr, nullptr);
    ASSERT_NE(runtime, nullptr);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    EXPECT_EQ(ov_runtime_config_init(nullptr), nullptr);
    EXPECT_EQ(ov_runtime_abi_version(), 0x00010002u);
    EXPECT_TRUE(ov_runtime_abi_is_compatible(0x00010000));
    EXPECT_TRUE(ov_runtime_abi_is_compatible(0x00010002));
    EXPECT_FALSE(ov_runtime_abi_is_compatible(0x00010003));
    EXPECT_FALSE(ov_runtime_abi_is_compatible(0x00000002));
}

TEST(RuntimeConfig, AllocatorEntryPointsAdjustSizesAndCatchOverflow) {
    // Declared before the runtime and checked after its destruction, because the runtime uses this
    // allocator until the very end.
    CountingAllocator allocator;
    ov_runtime *runtime = counting_runtime_create(&allocator);
    ASSERT_NE(runtime, nullptr);
    // A request for 0 bytes is passed on as 1, so a null result can only mean failure.
    void *block = ov_runtime_allocate(runtime, 0);
    EXPECT_EQ(allocator.last_size(), 1u);
    // Resizing to 0 does not free the block. It asks for 1 byte in the same way, and the block
    // returned must still be freed.
    block = ov_runtime_reallocate(runtime, block, 0);
    EXPECT_EQ(allocator.last_size(), 1u);
    ov_runtime_free(runtime, block);
    const uint64_t before = allocator.requests();
    // The product is about twice SIZE_MAX and would wrap round. An unchecked multiplication would
    // ask for a size that is not what the caller meant.
    EXPECT_EQ(ov_runtime_callocate(runtime, SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(allocator.requests(), before);  // refused without asking the allocator
    ov_runtime_free(runtime, nullptr);
    EXPECT_EQ(ov_runtime_strdup(runtime, nullptr), nullptr);
    char *copy = ov_runtime_strdup(runtime, "text");
    EXPECT_STREQ(copy, "text");
    ov_runtime_free(runtime, copy);
    // From here the allocator refuses requests, so both the string copy and the context creation
    // have to report lack of memory. Allocation is allowed again before the runtime is destroyed.
    allocator.fail_after(0);
    EXPECT_EQ(ov_runtime_strdup(runtime, "text"), nullptr);
    ov_status status = OV_STATUS_OK;
    EXPECT_EQ(ov_execution_context_create(runtime, &status), nullptr);
    EXPECT_EQ(status, OV_STATUS_OUT_OF_MEMORY);
    allocator.succeed();
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    EXPECT_EQ(allocator.live_blocks(), 0);

    CountingAllocator refusing;
    refusing.fail_after(0);
    // Here the very first request is refused, so creation must return null and leave no block
    // behind.
    EXPECT_EQ(counting_runtime_create(&refusing), nullptr);
    EXPECT_EQ(refusing.live_blocks(), 0);
}

TEST(RuntimeDefault, ResolvesToTheEnteredContextElseTheDefault) {
    // Holds only if earlier tests on this thread have left their contexts, since a context still
    // entered would supply the current runtime.
    EXPECT_EQ(ov_runtime_current(), nullptr);
    ov_runtime *fallback = ov_runtime_resolve(nullptr);
    EXPECT_EQ(fallback, ov_runtime_default());
    // The default runtime is shared by the whole process, and a caller that gets it from resolve
    // does not own it.
    EXPECT_EQ(ov_runtime_destroy(fallback), OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ov_runtime_destroy(nullptr), OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(on_other_thread([] { return ov_runtime_default(); }), fallback);

    ov_runtime *runtime = create_runtime(OV_RUNTIME_STRICT_OWNER);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    EXPECT_EQ(ov_runtime_resolve(nullptr), runtime);
    EXPECT_EQ(ov_runtime_current(), runtime);
    // The value is created without naming a runtime and takes that of the entered context. It is
    // released before the context is left and the runtime destroyed.
    ov_value value = ov_value_string("here");
    EXPECT_EQ(ov_value_runtime(&value), runtime);
    ov_value_release(&value);
    ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    ov_execution_context_destroy(context);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);

    // With the context gone, the same call falls back to the default runtime.
    ov_value elsewhere = ov_value_string("default");
    EXPECT_EQ(ov_value_runtime(&elsewhere), fallback);
    ov_value_release(&elsewhere);
}

TEST(ExecutionContext, NestingOnOneThread) {
    ov_runtime *runtime = create_runtime(OV_RUNTIME_STRICT_OWNER);
    ov_execution_context *first = ov_execution_context_create(runtime, nullptr);
    ov_execution_context *second = ov_execution_context_create(runtime, nullptr);
    // Numbering starts at 1 in a new runtime and follows the order of creation.
    EXPECT_EQ(ov_execution_context_id(first), 1u);
    EXPECT_EQ(ov_execution_context_id(second), 2u);
    // A context that has not been entered yet has no thread recorded, which is shown as 0.
    EXPECT_EQ(ov_execution_context_thread_id(first), 0u);
    EXPECT_TRUE(ov_execution_context_is_owner_thread(first));
    EXPECT_EQ(ov_execution_context_leave(first), OV_STATUS_INVALID_ARGUMENT);

    ASSERT_EQ(ov_execution_context_enter(first), OV_STATUS_OK);
    ASSERT_EQ(ov_execution_context_enter(first), OV_STATUS_OK);  // nested on top
    // The thread now holds first with a depth of 2 and second above it. Only the top context may
    // be entered again or left, which the refusals below show.
    ASSERT_EQ(ov_execution_context_enter(second), OV_STATUS_OK);
    EXPECT_EQ(ov_execution_context_current(), second);
    EXPECT_EQ(ov_execution_context_enter(first), OV_STATUS_BUSY);  // below the top
    // The status is the same as for a leave from another thread, even though this is the right
    // thread: what counts is being on top of the calling thread's stack.
    EXPECT_EQ(ov_execution_context_leave(first), OV_STATUS_WRONG_THREAD);
    // A refused destroy changes nothing, so the contexts and the runtime stay usable afterwards.
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_BUSY);
    ASSERT_EQ(ov_execution_context_leave(second), OV_STATUS_OK);
    EXPECT_EQ(ov_execution_context_current(), first);
    ASSERT_EQ(ov_execution_context_leave(first), OV_STATUS_OK);
    EXPECT_EQ(ov_execution_context_current(), first);
    ASSERT_EQ(ov_execution_context_leave(first), OV_STATUS_OK);  // the second leave pops it
    EXPECT_EQ(ov_execution_context_current(), nullptr);

    // Destroying an entered context on its own thread leaves it first.
    ASSERT_EQ(ov_execution_context_enter(second), OV_STATUS_OK);
    // Entered twice so that the destroy has to undo both levels. If it took off only one, the
    // current context would point at freed memory.
    ASSERT_EQ(ov_execution_context_enter(second), OV_STATUS_OK);
    ov_execution_context_destroy(second);
    EXPECT_EQ(ov_execution_context_current(), nullptr);
    // Only first is left, which shows that second was really freed and not just left.
    EXPECT_EQ(context_count(runtime), 1u);
    ov_execution_context_destroy(first);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    EXPECT_EQ(ov_execution_context_enter(nullptr), OV_STATUS_INVALID_ARGUMENT);
}

TEST(ExecutionContext, OneThreadAtATimeAcrossTwoThreads) {
    ov_runtime *runtime = create_runtime(OV_RUNTIME_AUTO_COLLECT);  // no owner-thread rule
    ov_execution_context *mine = ov_execution_context_create(runtime, nullptr);
    ov_execution_context *theirs = ov_execution_context_create(runtime, nullptr);
    ASSERT_EQ(ov_execution_context_enter(mine), OV_STATUS_OK);

    // While this thread is inside, the other is refused, whichever context it tries.
    EXPECT_EQ(on_other_thread([&] { return ov_execution_context_enter(theirs); }), OV_STATUS_BUSY);
    EXPECT_EQ(on_other_thread([&] { return ov_execution_context_enter(mine); }), OV_STATUS_BUSY);
    EXPECT_EQ(on_other_thread([&] { return ov_execution_context_leave(mine); }),
              OV_STATUS_WRONG_THREAD);
    EXPECT_FALSE(on_other_thread([&] { return ov_execution_context_is_owner_thread(mine); }));
    // A context entered here is not freed by another thread.
    on_other_thread([&] {
        ov_execution_context_destroy(mine);
        return 0;
    });
    // The destroy call has no result to check, so the count shows that it did nothing: both
    // contexts are still there.
    EXPECT_EQ(context_count(runtime), 2u);
    ASSERT_EQ(ov_execution_context_leave(mine), OV_STATUS_OK);

    // Once this thread has left, the other may enter and leave; its stack is its own.
    EXPECT_EQ(on_other_thread([&] {
                  // The statuses are kept in locals and judged at the end, so the leave runs even
                  // if an earlier step went wrong and the runtime is not left occupied.
                  ov_status entered = ov_execution_context_enter(theirs);
                  const bool on_top = ov_execution_context_current() == theirs;
                  ov_status left = ov_execution_context_leave(theirs);
                  return entered == OV_STATUS_OK && on_top && left == OV_STATUS_OK;
              }),
              true);
    EXPECT_EQ(ov_execution_context_current(), nullptr);
    // The thread recorded on entering is kept after the leave, unlike the 0 of a context that was
    // never entered.
    EXPECT_EQ(ov_execution_context_thread_id(theirs) != 0, true);

    // Collection belongs to the owner thread and waits while another thread is inside.
    EXPECT_EQ(on_other_thread([&] { return ov_runtime_collect_cycles(runtime, nullptr); }),
              OV_STATUS_WRONG_THREAD);
    EXPECT_EQ(on_other_thread([&] { return ov_runtime_destroy(runtime); }), OV_STATUS_WRONG_THREAD);
    // Steps the two threads through a fixed order: 1 says the other thread is inside, 2 lets it
    // leave. Without this the BUSY checks could run before it enters or after it has left.
    std::atomic<int> phase{0};
    std::thread inside([&] {
        EXPECT_EQ(ov_execution_context_enter(theirs), OV_STATUS_OK);
        phase = 1;
        while (phase != 2) {
            std::this_thread::yield();
        }
        EXPECT_EQ(ov_execution_context_leave(theirs), OV_STATUS_OK);
    });
    while (phase != 1) {
        std::this_thread::yield();
    }
    // This is the owner thread, so the refusal is BUSY and not WRONG_THREAD: the runtime is merely
    // occupied.
    EXPECT_EQ(ov_runtime_collect_cycles(runtime, nullptr), OV_STATUS_BUSY);
    EXPECT_EQ(ov_execution_context_enter(mine), OV_STATUS_BUSY);
    // Must come before the join, because the other thread spins until it sees 2 and the join would
    // otherwise never return.
    phase = 2;
    inside.join();

    ov_execution_context_destroy(mine);
    ov_execution_context_destroy(theirs);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
}

TEST(ExecutionContext, StrictOwnerRuleRefusesOtherThreads) {
    ov_runtime *runtime = create_runtime(OV_RUNTIME_STRICT_OWNER | OV_RUNTIME_AUTO_COLLECT);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    // Nobody is inside yet, so only the owner rule can refuse this. Without the strict flag the
    // same call would succeed.
    EXPECT_EQ(on_other_thread([&] { return ov_execution_context_enter(context); }),
              OV_STATUS_WRONG_THREAD);
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    // The runtime is now occupied as well, yet the answer stays WRONG_THREAD: the owner rule comes
    // before the busy check.
    EXPECT_EQ(on_other_thread([&] { return ov_execution_context_enter(context); }),
              OV_STATUS_WRONG_THREAD);
    ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    ov_execution_context_destroy(context);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
}

// Reaches the handler as its user data. It must outlive the registration, as the context keeps
// only the pointer.
struct HandlerLog {
    int calls = 0;
    ov_host_action_kind kind{};
    std::string target;
};

ov_status record_action(ov_execution_context *, ov_host_action_kind kind, const char *target,
                        void *user_data, char *message, size_t capacity) {
    auto *log = static_cast<HandlerLog *>(user_data);
    log->calls++;
    log->kind = kind;
    // Stored as a string of its own, so the log does not depend on how long the caller's text
    // lives.
    log->target = target;
    // snprintf cuts the text to the capacity and writes nothing when that is 0, so the handler
    // also works for a caller without a message buffer.
    std::snprintf(message, capacity, "form %s is not open", target);
    // A status that dispatch gives for none of its own refusals in this test, so seeing it proves
    // that the handler ran and its result was passed through.
    return OV_STATUS_NATIVE_ERROR;
}

TEST(ExecutionContext, HostActionsAreDispatchedThroughTheCurrentContext) {
    ov_runtime *runtime = create_runtime(OV_RUNTIME_AUTO_COLLECT);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    char message[256];
    auto dispatch = [&](uint32_t kind, const char *target) {
        // Refilled for every call, so an empty message afterwards means that dispatch cleared it
        // and not that it was empty already.
        std::strcpy(message, "stale");
        return ov_execution_context_dispatch_host_action(context, kind, target, message,
                                                         sizeof message);
    };
    EXPECT_EQ(dispatch(1, "Main"), OV_STATUS_BUSY);  // not entered
    EXPECT_STREQ(message, "");
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    // Kinds run from 1 to 3, so 4 and 0 lie just outside. The kind is a plain number and has to be
    // checked before it becomes an enum value.
    EXPECT_EQ(dispatch(4, "Main"), OV_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(message, "");
    EXPECT_EQ(dispatch(0, "Main"), OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(dispatch(2, ""), OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(dispatch(2, nullptr), OV_STATUS_INVALID_ARGUMENT);
    // Kind and target are valid here and only a handler is missing, which is reported differently
    // from a bad argument.
    EXPECT_EQ(dispatch(2, "Main"), OV_STATUS_NOT_FOUND);

    HandlerLog log;
    // Setting the handler is refused on another thread even though this runtime has no strict
    // owner rule.
    EXPECT_EQ(on_other_thread([&] {
                  return ov_execution_context_set_host_action_handler(context, record_action, &log);
              }),
              OV_STATUS_WRONG_THREAD);
    ASSERT_EQ(ov_execution_context_set_host_action_handler(context, record_action, &log),
              OV_STATUS_OK);
    // Kind 3 must arrive as OV_HOST_ACTION_CLOSE_FORM, and the message written by the handler must
    // reach the caller's buffer.
    EXPECT_EQ(dispatch(3, "Settings"), OV_STATUS_NATIVE_ERROR);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.kind, OV_HOST_ACTION_CLOSE_FORM);
    EXPECT_EQ(log.target, "Settings");
    EXPECT_STREQ(message, "form Settings is not open");
    // From a thread where the context is not on top, nothing is called.
    EXPECT_EQ(on_other_thread([&] { return dispatch(1, "Main"); }), OV_STATUS_BUSY);
    EXPECT_EQ(log.calls, 1);
    // The message buffer is optional: the handler's status still comes back without one.
    EXPECT_EQ(ov_execution_context_dispatch_host_action(context, 1, "Main", nullptr, 0),
              OV_STATUS_NATIVE_ERROR);

    // A null handler removes the registration, whatever user data comes with it, and dispatch
    // answers as it did before one was set.
    ASSERT_EQ(ov_execution_context_set_host_action_handler(context, nullptr, &log), OV_STATUS_OK);
    EXPECT_EQ(dispatch(1, "Main"), OV_STATUS_NOT_FOUND);
    EXPECT_EQ(ov_execution_context_set_host_action_handler(nullptr, nullptr, nullptr),
              OV_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    ov_execution_context_destroy(context);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
}

}  // namespace
