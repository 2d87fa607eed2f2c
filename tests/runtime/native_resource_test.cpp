// Native resources: creation rules, payload access under the affinity rules, closing, and the
// finalizer exactly once.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/native_resource.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"

namespace {

// Exercises native resources through the public calls: a test fills a creation record whose
// finalizer writes into a log on the test's own stack, creates a resource from it, and then checks
// both the returned statuses and the log. Refused creations and refused closes must leave the log
// at zero runs, while a close or the last release must bring it to exactly one. The log's address
// travels as the finalizer context, so a log has to outlive the resource made with it. The last
// test creates on one thread and probes from a second, with the two taking turns inside one
// runtime.
template <typename Work>
auto on_other_thread(Work work) {
    // The result must be default constructible and assignable, because it is made here and filled
    // by the thread. The join orders that write before the return, so no lock is needed.
    decltype(work()) result{};
    std::thread thread([&] { result = work(); });
    thread.join();
    return result;
}

// Only the address matters: the tests compare pointers with it and do not read the number.
int g_payload = 42;

struct Finalized {
    int runs = 0;
    void *payload = nullptr;
};

// Counts runs instead of setting a flag, so a second run would show as 2 and fail the checks for
// 1.
void finalize(void *payload, void *context) {
    auto *log = static_cast<Finalized *>(context);
    log->runs++;
    log->payload = payload;
}

// The record starts zeroed and is valid as returned, so a test can spoil one field and know that
// field caused the refusal. The log pointer is stored, not copied from.
ov_native_resource_info make_info(Finalized *log, uint32_t affinity = 0) {
    ov_native_resource_info info{};
    info.size = sizeof info;
    info.type_name = "test.handle";
    info.payload = &g_payload;
    info.finalizer = finalize;
    info.finalizer_context = log;
    info.affinity = affinity;
    return info;
}

using NativeResourceTest = EnteredRuntime;

TEST_F(NativeResourceTest, CreationRefusesBadRequests) {
    Finalized log;
    struct Case {
        const char *name;
        void (*edit)(ov_native_resource_info *);
        ov_status expected;
    };
    const Case cases[] = {
        {"short record", [](ov_native_resource_info *i) { i->size--; }, OV_STATUS_INVALID_ARGUMENT},
        {"no type name", [](ov_native_resource_info *i) { i->type_name = nullptr; },
         OV_STATUS_INVALID_ARGUMENT},
        {"affinity 3", [](ov_native_resource_info *i) { i->affinity = 3; },
         OV_STATUS_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        // A fresh record for each case keeps one edit from leaking into the next; otherwise the
        // shortened size would also refuse the later cases.
        ov_native_resource_info info = make_info(&log);
        c.edit(&info);
        // Starts as OK, so a creation that failed without writing a status would be caught.
        ov_status status = OV_STATUS_OK;
        ov_value value = ov_native_resource_create(context_, &info, &status);
        EXPECT_EQ(status, c.expected) << c.name;
        EXPECT_EQ(value.kind, OV_VALUE_NULL) << c.name;
    }
    ov_native_resource_info info = make_info(&log);
    ov_status status = OV_STATUS_OK;
    EXPECT_EQ(ov_native_resource_create(nullptr, &info, &status).kind, OV_VALUE_NULL);
    EXPECT_EQ(status, OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ov_native_resource_create(context_, nullptr, &status).kind, OV_VALUE_NULL);
    EXPECT_EQ(status, OV_STATUS_INVALID_ARGUMENT);

    // Inside a native module's load hook nothing may be created.
    context_->in_module_hook = 1;
    EXPECT_EQ(ov_native_resource_create(context_, &info, &status).kind, OV_VALUE_NULL);
    EXPECT_EQ(status, OV_STATUS_BUSY);
    // Cleared before the next check, which would otherwise still meet the hook rule and report
    // busy.
    context_->in_module_hook = 0;

    // A context that is not the current one of this thread.
    ov_execution_context *idle = ov_execution_context_create(runtime_, nullptr);
    EXPECT_EQ(ov_native_resource_create(idle, &info, &status).kind, OV_VALUE_NULL);
    EXPECT_EQ(status, OV_STATUS_WRONG_THREAD);
    ov_execution_context_destroy(idle);
    // A refused creation does not take over the payload: its finalizer has not run and no live
    // value is left behind.
    EXPECT_EQ(log.runs, 0);
    EXPECT_EQ(stats().native_resources, 0u);
    EXPECT_EQ(stats().live_values, 0u);
}

TEST_F(NativeResourceTest, CloseRunsTheFinalizerOnceAndKeepsTheTypeName) {
    Finalized log;
    ov_native_resource_info info = make_info(&log);
    ov_status status;
    ov_value value = ov_native_resource_create(context_, &info, &status);
    ASSERT_EQ(status, OV_STATUS_OK);
    EXPECT_EQ(stats().native_resources, 1u);
    EXPECT_EQ(ov_native_resource_payload(&value), &g_payload);
    EXPECT_STREQ(ov_native_resource_type_name(&value), "test.handle");
    EXPECT_FALSE(ov_native_resource_is_closed(&value));
    char *text = ov_value_to_string(&value);
    EXPECT_STREQ(text, "<native-resource:test.handle>");
    ov_value_string_free(text);

    EXPECT_EQ(ov_native_resource_close(context_, &value), OV_STATUS_OK);
    // Closing again succeeds but does nothing, which the single run below proves.
    EXPECT_EQ(ov_native_resource_close(context_, &value), OV_STATUS_OK);
    EXPECT_EQ(log.runs, 1);
    EXPECT_EQ(log.payload, &g_payload);
    EXPECT_EQ(stats().finalizers_run, 1u);
    EXPECT_TRUE(ov_native_resource_is_closed(&value));
    EXPECT_EQ(ov_native_resource_payload(&value), nullptr);
    EXPECT_STREQ(ov_native_resource_type_name(&value), "test.handle");
    text = ov_value_to_string(&value);
    EXPECT_STREQ(text, "<native-resource:test.handle:closed>");
    ov_value_string_free(text);
    ov_value_release(&value);
    EXPECT_EQ(log.runs, 1);  // death after close runs nothing more
    EXPECT_EQ(stats().native_resources, 0u);

    // Death without close runs it once.
    Finalized log2;
    ov_native_resource_info info2 = make_info(&log2);
    ov_value dying = ov_native_resource_create(context_, &info2, &status);
    ov_value_release(&dying);
    EXPECT_EQ(log2.runs, 1);

    ov_value not_resource = ov_value_integer(1);
    // A value of another kind counts as closed, so this answer alone does not identify a resource;
    // the null type name does tell them apart.
    EXPECT_TRUE(ov_native_resource_is_closed(&not_resource));
    EXPECT_EQ(ov_native_resource_type_name(&not_resource), nullptr);
    EXPECT_EQ(ov_native_resource_close(context_, &not_resource), OV_STATUS_INVALID_ARGUMENT);
}

TEST_F(NativeResourceTest, CloseRefusesForeignContexts) {
    Finalized log;
    ov_native_resource_info info = make_info(&log);
    // The status pointer is optional; null is passed here.
    ov_value value = ov_native_resource_create(context_, &info, nullptr);
    ov_runtime *other = ov_runtime_create(nullptr, nullptr);
    ov_execution_context *other_context = ov_execution_context_create(other, nullptr);
    // Entered on top of context_ on the same thread, so two runtimes are nested until the leave
    // below.
    ASSERT_EQ(ov_execution_context_enter(other_context), OV_STATUS_OK);
    EXPECT_EQ(ov_native_resource_payload(&value), nullptr);  // another runtime is current
    // This context is the current one, so the refusal comes from the resource belonging to another
    // runtime. The next call has the right runtime but a context that is covered, hence the
    // different status.
    EXPECT_EQ(ov_native_resource_close(other_context, &value), OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ov_native_resource_close(context_, &value), OV_STATUS_WRONG_THREAD);  // not on top
    ASSERT_EQ(ov_execution_context_leave(other_context), OV_STATUS_OK);
    ov_execution_context_destroy(other_context);
    EXPECT_EQ(ov_runtime_destroy(other), OV_STATUS_OK);
    EXPECT_EQ(log.runs, 0);
    // Neither refused close used up the finalizer, so release still runs it once.
    ov_value_release(&value);
    EXPECT_EQ(log.runs, 1);
}

// Affinity across two threads of one runtime (created without the owner-thread rule so that a
// second thread may enter while the first has left).
TEST(NativeResourceThreads, AffinityDecidesWhoSeesThePayload) {
    ov_runtime_config config;
    ov_runtime_config_init(&config);
    config.flags = OV_RUNTIME_AUTO_COLLECT;
    ov_runtime *runtime = ov_runtime_create(&config, nullptr);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    ov_execution_context *worker_context = ov_execution_context_create(runtime, nullptr);
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    Finalized logs[3];
    ov_value resources[3];
    // The affinity doubles as the index, so logs[1] and resources[1] belong to affinity 1.
    for (uint32_t affinity = 0; affinity < 3; ++affinity) {
        ov_native_resource_info info = make_info(&logs[affinity], affinity);
        ov_status status;
        resources[affinity] = ov_native_resource_create(context, &info, &status);
        ASSERT_EQ(status, OV_STATUS_OK);
        EXPECT_EQ(ov_native_resource_payload(&resources[affinity]), &g_payload);
    }
    // The worker can enter its own context only after this thread has left the runtime.
    ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);

    struct Seen {
        void *payloads[3];
        ov_status close_creator;
        ov_status create_creator_affinity;
        void *outside;
    };
    Seen seen = on_other_thread([&] {
        Seen s{};
        // Has to come before the enter: even affinity 0 yields the payload only to a thread that
        // is inside the runtime.
        s.outside = ov_native_resource_payload(&resources[0]);  // no context entered
        EXPECT_EQ(ov_execution_context_enter(worker_context), OV_STATUS_OK);
        for (int i = 0; i < 3; ++i) {
            s.payloads[i] = ov_native_resource_payload(&resources[i]);
        }
        s.close_creator = ov_native_resource_close(worker_context, &resources[1]);
        // May die with this lambda because the creation below is refused, leaving no resource that
        // points to it.
        Finalized unused;
        ov_native_resource_info info = make_info(&unused, 1);
        ov_value refused =
            ov_native_resource_create(worker_context, &info, &s.create_creator_affinity);
        ov_value_release(&refused);
        EXPECT_EQ(ov_execution_context_leave(worker_context), OV_STATUS_OK);
        return s;
    });
    EXPECT_EQ(seen.outside, nullptr);
    EXPECT_EQ(seen.payloads[0], &g_payload);  // any thread inside the runtime
    EXPECT_EQ(seen.payloads[1], nullptr);     // only the creating thread
    EXPECT_EQ(seen.payloads[2], nullptr);     // only the owner thread
    EXPECT_EQ(seen.close_creator, OV_STATUS_WRONG_THREAD);
    EXPECT_EQ(seen.create_creator_affinity, OV_STATUS_WRONG_THREAD);
    EXPECT_EQ(logs[1].runs, 0);

    // Back on the thread that created them, so the releases also satisfy the affinities that
    // turned the worker away.
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    for (ov_value &resource : resources) {
        ov_value_release(&resource);
    }
    ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    for (const Finalized &log : logs) {
        EXPECT_EQ(log.runs, 1);
    }
    ov_execution_context_destroy(context);
    ov_execution_context_destroy(worker_context);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
}

}  // namespace
