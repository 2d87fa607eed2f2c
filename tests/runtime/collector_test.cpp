// The cycle collector, strong handles and weak references.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/decimal.h"
#include "runtime/native_resource.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "support/counting_allocator.h"
#include "support/entered_runtime.h"

namespace {

using CollectorTest = EnteredRuntime;

// Runs one explicit collection and hands back how many nodes it freed. The 99 put in beforehand
// makes an expected 0 meaningful: it has to come from the call writing its result, not from a
// variable that was zero already.
uint64_t collect(ov_runtime *runtime) {
    uint64_t freed = 99;
    EXPECT_EQ(ov_runtime_collect_cycles(runtime, &freed), OV_STATUS_OK);
    return freed;
}

// Two objects whose properties hold each other; the caller gets one reference to each.
void make_object_pair(ov_value *a, ov_value *b) {
    *a = ov_value_object(nullptr);
    *b = ov_value_object(nullptr);
    // Each property takes over a reference of its own through the copy, so both objects end with a
    // count of two: the caller's and the peer's. A failed ASSERT here returns only from this
    // helper, and the calling test goes on.
    ASSERT_TRUE(ov_object_define_property(a, "peer", nullptr, ov_value_copy(*b)));
    ASSERT_TRUE(ov_object_define_property(b, "peer", nullptr, ov_value_copy(*a)));
}

TEST_F(CollectorTest, ASelfContainingArrayLivesUntilACollection) {
    ov_value array = ov_value_array();
    ASSERT_TRUE(ov_array_append(&array, ov_value_copy(array)));
    EXPECT_EQ(collect(runtime_), 0u);  // still held from outside
    // The outside reference goes, but the array's own slot still holds one, so the count stops at
    // one and reference counting alone cannot free it.
    ov_value_release(&array);
    EXPECT_EQ(stats().live_values, 1u);
    EXPECT_EQ(collect(runtime_), 1u);
    EXPECT_EQ(stats().live_values, 0u);
    EXPECT_EQ(stats().nodes_collected, 1u);
    // What the garbage holds goes with it, counted.
    array = ov_value_array();
    ASSERT_TRUE(ov_array_append(&array, ov_value_copy(array)));
    ASSERT_TRUE(ov_array_append(&array, ov_value_string("payload")));
    ov_value_release(&array);
    EXPECT_EQ(collect(runtime_), 2u);
}

// Texts and DECIMALs hold nothing, so a collection does not walk them: a garbage one goes with
// the garbage that holds it (counted), one held from anywhere else stays.
TEST_F(CollectorTest, LeavesGoWithTheirGarbageHoldersOnly) {
    ov_value survivor = ov_value_array();
    ov_value held = ov_value_string("held by a register");
    ov_value shared = ov_value_string("also held by a survivor");
    ov_value only_garbage = ov_value_string("held by garbage alone");
    ov_value cycle = ov_value_array();
    ASSERT_TRUE(ov_array_append(&cycle, ov_value_copy(cycle)));
    ASSERT_TRUE(ov_array_append(&cycle, ov_value_copy(held)));
    ASSERT_TRUE(ov_array_append(&cycle, ov_value_copy(shared)));
    ASSERT_TRUE(ov_array_append(&cycle, ov_value_copy(only_garbage)));
    // The text is now held twice by the same garbage array. Once the local reference is released,
    // both remaining references must be put down to garbage for it to be freed, and it still
    // counts as one node.
    ASSERT_TRUE(ov_array_append(&cycle, ov_value_copy(only_garbage)));  // twice from one holder
    bool ok = false;
    ov_value digits = ov_value_decimal("12.50", &ok);
    ASSERT_TRUE(ok);
    // No copy is made, so the array takes over the only reference to the DECIMAL and nothing is
    // left to release here.
    ASSERT_TRUE(ov_array_append(&cycle, digits));
    ASSERT_TRUE(ov_array_append(&survivor, ov_value_copy(shared)));
    ov_value_release(&shared);
    ov_value_release(&only_garbage);
    ov_value_release(&cycle);
    // Six values: survivor, held, shared, only_garbage, cycle and digits. Three locals were
    // released, yet each of those values is still referenced from an array.
    EXPECT_EQ(stats().live_values, 6u);
    EXPECT_EQ(collect(runtime_), 3u);  // the cycle, its own text and its DECIMAL
    EXPECT_EQ(stats().live_values, 3u);
    EXPECT_EQ(stats().nodes_collected, 3u);
    // Tearing down the cycle drops just the reference it had to this text; the one in the local
    // variable keeps the characters readable.
    EXPECT_STREQ(ov_value_string_data(&held), "held by a register");
    EXPECT_STREQ(ov_value_string_data(ov_array_at(&survivor, 0)), "also held by a survivor");
    EXPECT_EQ(collect(runtime_), 0u);
    ov_value_release(&survivor);
    ov_value_release(&held);
    EXPECT_EQ(stats().live_values, 0u);
}

TEST_F(CollectorTest, AStrongHandleKeepsACycleAlive) {
    ov_value a, b;
    make_object_pair(&a, &b);
    ov_status status;
    // The handle holds a reference of its own to a. After both locals are released, a is held by b
    // and by the handle, and b, reached only through a, has to survive along with it.
    ov_strong_handle *handle = ov_strong_handle_create(nullptr, &a, &status);
    ASSERT_EQ(status, OV_STATUS_OK);
    ov_value_release(&a);
    ov_value_release(&b);
    EXPECT_EQ(collect(runtime_), 0u);
    // The value comes back with its own reference, released below. Finding the peer property shows
    // that the object was left whole by the collection, not merely still allocated.
    ov_value back = ov_strong_handle_get(handle);
    EXPECT_NE(ov_object_find_property(&back, "peer"), nullptr);
    ov_value_release(&back);
    // A live strong handle makes destruction refuse with BUSY. The refusal leaves the runtime
    // usable, as the calls after it rely on.
    EXPECT_EQ(ov_runtime_destroy(runtime_), OV_STATUS_BUSY);
    ov_strong_handle_release(handle);
    EXPECT_EQ(collect(runtime_), 2u);
    EXPECT_EQ(stats().strong_handles, 0u);
    // A null handle reads as a null value, and releasing one does nothing.
    EXPECT_EQ(ov_strong_handle_get(nullptr).kind, OV_VALUE_NULL);
    ov_strong_handle_release(nullptr);
}

TEST_F(CollectorTest, CellsAndCodeBlocksFormCollectableCycles) {
    // A closure whose capture cell holds the closure itself.
    ov_runtime_cell *cell = ov_runtime_cell_new(0, ov_value_null());
    ov_codeblock_capture_source capture{"self", cell};
    ov_value block = ov_value_codeblock_ir(0, nullptr, &capture, 1);
    // The plain assignment overwrites a null, so there is no earlier value to release. The copied
    // reference now belongs to the cell, which closes the loop: block to cell through the capture,
    // cell to block through its value.
    cell->value = ov_value_copy(block);
    ov_runtime_cell_release(cell);
    ov_value_release(&block);
    EXPECT_EQ(stats().live_cells, 1u);
    // Two nodes, the code block and its cell: cells count toward the freed total although the
    // stats also list them separately as live_cells.
    EXPECT_EQ(collect(runtime_), 2u);
    EXPECT_EQ(stats().live_cells, 0u);
    EXPECT_EQ(stats().live_values, 0u);
}

TEST_F(CollectorTest, MapCyclesThroughKeysAndValuesAreCollected) {
    ov_value map = ov_value_map();
    ov_value list = ov_value_array();
    // The map holds the list as a key and itself as a value, and the list will hold the map. A
    // collector that followed values but not keys would find a reference to the list it could not
    // account for, and would keep both.
    ASSERT_TRUE(ov_map_set(&map, ov_value_copy(list), ov_value_copy(map)));
    ASSERT_TRUE(ov_array_append(&list, ov_value_copy(map)));
    ov_value_release(&map);
    ov_value_release(&list);
    EXPECT_EQ(collect(runtime_), 2u);
}

TEST_F(CollectorTest, WeakReferencesAreCutWhenTheTargetDies) {
    ov_status status;
    ov_value plain = ov_value_string("short-lived");
    ov_weak_reference *by_count = ov_weak_reference_create(nullptr, &plain, &status);
    ASSERT_EQ(status, OV_STATUS_OK);
    // The weak reference now has two holders, hence the two releases of by_count near the end. It
    // is still one reference in the stats.
    ov_weak_reference_retain(by_count);
    // Locking yields a strong reference, which must be released before the release of plain can
    // bring the count to zero and cut the weak reference.
    ov_value locked = ov_weak_reference_lock(by_count);
    EXPECT_STREQ(ov_value_string_data(&locked), "short-lived");
    ov_value_release(&locked);
    ov_value_release(&plain);
    EXPECT_FALSE(ov_weak_reference_is_alive(by_count));
    EXPECT_EQ(ov_weak_reference_lock(by_count).kind, OV_VALUE_NULL);

    ov_value a, b;
    make_object_pair(&a, &b);
    ov_weak_reference *by_collection = ov_weak_reference_create(nullptr, &b, &status);
    ov_value_release(&a);
    ov_value_release(&b);
    // Released but not yet collected, the pair still counts as alive: a weak reference is cut when
    // its target is freed, not when the target becomes unreachable.
    EXPECT_TRUE(ov_weak_reference_is_alive(by_collection));
    EXPECT_EQ(collect(runtime_), 2u);
    EXPECT_FALSE(ov_weak_reference_is_alive(by_collection));
    EXPECT_EQ(ov_weak_reference_lock(by_collection).kind, OV_VALUE_NULL);

    // Both targets are dead, yet the two weak references are still counted and still block
    // destruction until their holders let them go.
    EXPECT_EQ(stats().weak_references, 2u);
    EXPECT_EQ(ov_runtime_destroy(runtime_), OV_STATUS_BUSY);
    ov_weak_reference_release(by_count);
    ov_weak_reference_release(by_count);
    ov_weak_reference_release(by_collection);
    EXPECT_EQ(stats().weak_references, 0u);

    // An integer is stored inside the value itself, so there is no heap object whose death a weak
    // reference could follow.
    ov_value inline_value = ov_value_integer(4);
    EXPECT_EQ(ov_weak_reference_create(nullptr, &inline_value, &status), nullptr);
    EXPECT_EQ(status, OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ov_strong_handle_create(nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, OV_STATUS_INVALID_ARGUMENT);
}

// The lists of weak references hang off the runtime's weak table, not the nodes: many targets
// (the table grows several times), several references each, released and killed in a scrambled
// order, each reference answering as a model of it says at every step.
TEST_F(CollectorTest, WeakReferencesOfManyTargetsStayFindableInAnyOrder) {
    struct held {
        ov_weak_reference *weak;
        size_t target;
    };
    constexpr size_t kTargets = 300;
    std::vector<ov_value> targets;
    std::vector<bool> alive(kTargets, true);
    std::vector<held> weaks;
    for (size_t t = 0; t < kTargets; ++t) {
        targets.push_back(t % 3 == 0 ? ov_value_array() : ov_value_string("target"));
        // Targets get one, two or three references as t % 3 is 0, 1 or 2. With 300 targets that
        // makes 100 * (1 + 2 + 3) = 600 weak references, on arrays as well as on texts.
        for (size_t k = 0; k <= t % 3; ++k) {
            ov_status status = OV_STATUS_INTERNAL_ERROR;
            // The vector may move its elements as it grows, so the reference has to follow the
            // heap object, not the address of the ov_value passed here.
            weaks.push_back({ov_weak_reference_create(nullptr, &targets[t], &status), t});
            ASSERT_EQ(status, OV_STATUS_OK);
        }
    }
    std::mt19937 random(7);
    // One number stands for each action: those below weaks.size() release that weak reference, the
    // rest release a target. With 600 references, step 605 releases target 5. Each number occurs
    // once, so nothing is released twice.
    std::vector<size_t> steps(weaks.size() + kTargets);
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i] = i;
    }
    std::shuffle(steps.begin(), steps.end(), random);
    std::vector<bool> released(weaks.size(), false);
    for (size_t step : steps) {
        if (step < weaks.size()) {
            ov_weak_reference_release(weaks[step].weak);
            released[step] = true;
        } else {
            ov_value_release(&targets[step - weaks.size()]);
            alive[step - weaks.size()] = false;
        }
        // After every step all references not yet released are checked, not just the one touched,
        // so an entry lost or mixed up while another was removed shows at once.
        for (size_t w = 0; w < weaks.size(); ++w) {
            if (!released[w]) {
                ASSERT_EQ(ov_weak_reference_is_alive(weaks[w].weak), alive[weaks[w].target])
                    << "weak reference " << w;
            }
        }
    }
    EXPECT_EQ(stats().weak_references, 0u);
    EXPECT_EQ(stats().live_values, 0u);
}

// A weak reference whose target's entry cannot be made (the table cannot grow) is refused with
// OUT_OF_MEMORY, nothing changed; the next attempt with memory succeeds.
TEST(WeakReferenceTable, RefusedGrowthRefusesTheReference) {
    CountingAllocator allocator;
    ov_runtime *runtime = counting_runtime_create(&allocator);
    ASSERT_NE(runtime, nullptr);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    ov_value target = ov_value_array();
    ov_status status = OV_STATUS_OK;
    // The reference itself is allocated, then the table's first allocation is refused.
    allocator.fail_after(1);
    EXPECT_EQ(ov_weak_reference_create(nullptr, &target, &status), nullptr);
    EXPECT_EQ(status, OV_STATUS_OUT_OF_MEMORY);
    allocator.succeed();
    ov_runtime_stats stats{};
    stats.size = sizeof stats;
    ASSERT_EQ(ov_runtime_get_stats(runtime, &stats), OV_STATUS_OK);
    // The reference allocated before the refusal must have been given back, or it would still be
    // counted here.
    EXPECT_EQ(stats.weak_references, 0u);
    ov_weak_reference *weak = ov_weak_reference_create(nullptr, &target, &status);
    ASSERT_EQ(status, OV_STATUS_OK);
    EXPECT_TRUE(ov_weak_reference_is_alive(weak));
    ov_value_release(&target);
    EXPECT_FALSE(ov_weak_reference_is_alive(weak));
    ov_weak_reference_release(weak);
    // Teardown goes from the inside out: leave the context, destroy it, then destroy the runtime.
    // Only after that can the allocator's count of live blocks be expected to be zero.
    EXPECT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    ov_execution_context_destroy(context);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    EXPECT_EQ(allocator.live_blocks(), 0);
}

// Serves as both payload and finalizer context of a test resource. The empty initialiser matters
// because the finalizer releases dropped_on_finalize even in tests that leave it unset.
struct FinalizerLog {
    int runs = 0;
    ov_value dropped_on_finalize{};  // released by the finalizer when set
};

void count_and_drop(void *payload, void *context) {
    auto *log = static_cast<FinalizerLog *>(context);
    EXPECT_EQ(payload, static_cast<void *>(log));
    log->runs++;
    ov_value_release(&log->dropped_on_finalize);
}

// The resource keeps a bare pointer to the log, so the log must outlive it. The caller receives
// the only reference, and the tests pass it straight into a container.
ov_value make_resource(ov_execution_context *context, FinalizerLog *log) {
    ov_native_resource_info info{};
    info.size = sizeof info;
    info.type_name = "test.resource";
    info.payload = log;
    info.finalizer = count_and_drop;
    info.finalizer_context = log;
    ov_status status;
    ov_value resource = ov_native_resource_create(context, &info, &status);
    EXPECT_EQ(status, OV_STATUS_OK);
    return resource;
}

TEST_F(CollectorTest, ANativeResourceInAGarbageCycleIsFinalisedOnce) {
    FinalizerLog log;
    ov_value array = ov_value_array();
    ASSERT_TRUE(ov_array_append(&array, ov_value_copy(array)));
    ASSERT_TRUE(ov_array_append(&array, make_resource(context_, &log)));
    ov_value_release(&array);
    // The array and the resource. The resource is not part of the loop itself; it goes because the
    // garbage array held its only reference.
    EXPECT_EQ(collect(runtime_), 2u);
    EXPECT_EQ(log.runs, 1);
    EXPECT_EQ(stats().finalizers_run, 1u);
    EXPECT_EQ(stats().native_resources, 0u);
    EXPECT_EQ(collect(runtime_), 0u);
    EXPECT_EQ(log.runs, 1);
}

// A finalizer that drops the last reference of a survivor frees it while the collection is
// still tearing down garbage: the collector must not walk that survivor afterwards (ASan).
TEST_F(CollectorTest, AFinalizerMayFreeASurvivor) {
    FinalizerLog log;
    ov_value survivor = ov_value_array();
    ASSERT_TRUE(ov_array_append(&survivor, ov_value_string("kept until the finalizer")));
    ov_value a, b;
    make_object_pair(&a, &b);
    ASSERT_TRUE(ov_object_define_property(&a, "resource", nullptr, make_resource(context_, &log)));
    ASSERT_TRUE(ov_object_define_property(&b, "list", nullptr, ov_value_copy(survivor)));
    // A plain struct copy adds no reference: the local's reference now belongs to the log, and the
    // test must not release survivor itself. With b's property that makes two, and the log's is
    // one the collector cannot trace to garbage, so survivor is not counted as garbage.
    log.dropped_on_finalize = survivor;  // after the cycle dies, the only reference left
    ov_value_release(&a);
    ov_value_release(&b);
    EXPECT_EQ(collect(runtime_), 3u);  // a, b and the resource; the survivor dies by count
    EXPECT_EQ(log.runs, 1);
    EXPECT_EQ(stats().live_values, 0u);
}

TEST_F(CollectorTest, ThresholdRequestsACollectionAtTheLastLeave) {
    ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 3), OV_STATUS_OK);
    ov_value array = ov_value_array();
    ASSERT_TRUE(ov_array_append(&array, ov_value_copy(array)));
    ov_value_release(&array);
    EXPECT_EQ(stats().allocations_since_collection, 1u);
    ov_value one = ov_value_string("1");
    ov_value two = ov_value_string("2");  // the third tracked allocation requests a collection
    ov_value_release(&one);
    ov_value_release(&two);
    // Reaching the threshold only sets a request. The self-holding array is still there because no
    // collection runs inside the allocation.
    EXPECT_EQ(stats().live_values, 1u);
    // Nested enter: the collection waits for the last leave.
    ASSERT_EQ(ov_execution_context_enter(context_), OV_STATUS_OK);
    ASSERT_EQ(ov_execution_context_leave(context_), OV_STATUS_OK);
    EXPECT_EQ(stats().live_values, 1u);
    ASSERT_EQ(ov_execution_context_leave(context_), OV_STATUS_OK);
    EXPECT_EQ(stats().live_values, 0u);
    EXPECT_EQ(stats().collections, 1u);
    // Both levels were left above, so the context is entered again before more values are made.
    ASSERT_EQ(ov_execution_context_enter(context_), OV_STATUS_OK);

    // A threshold of zero turns automatic requests off: ten more allocations leave the collection
    // count at 1. An explicit request is still honoured by the next ov_runtime_maybe_collect.
    ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 0), OV_STATUS_OK);
    for (int i = 0; i < 10; ++i) {
        ov_value v = ov_value_string("x");
        ov_value_release(&v);
    }
    ov_runtime_maybe_collect(runtime_);
    EXPECT_EQ(stats().collections, 1u);
    ASSERT_EQ(ov_runtime_request_collection(runtime_), OV_STATUS_OK);
    ov_runtime_maybe_collect(runtime_);
    EXPECT_EQ(stats().collections, 2u);
    EXPECT_EQ(ov_runtime_request_collection(nullptr), OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ov_runtime_collect_cycles(nullptr, nullptr), OV_STATUS_INVALID_ARGUMENT);
}

TEST_F(CollectorTest, StatsRefuseAShortRecord) {
    ov_runtime_stats s{};
    // The caller states the size of its record, and one byte too few is refused. This is why every
    // stats call in these tests sets size first.
    s.size = sizeof s - 1;
    EXPECT_EQ(ov_runtime_get_stats(runtime_, &s), OV_STATUS_INVALID_ARGUMENT);
    s.size = sizeof s;
    EXPECT_EQ(ov_runtime_get_stats(runtime_, &s), OV_STATUS_OK);
    EXPECT_EQ(s.runtime_id, ov_runtime_id(runtime_));
    EXPECT_EQ(s.execution_contexts, 1u);
}

// Deep chains die by reference count without recursing once per link.
TEST_F(CollectorTest, ALongChainIsFreedWithoutDeepRecursion) {
    ov_value head = ov_value_array();
    for (int i = 0; i < 300000; ++i) {
        ov_value outer = ov_value_array();
        // The outer array takes over the only reference to the previous head, so releasing the
        // last head sets off 300,001 frees in a row. One nested call per link could exhaust the
        // stack.
        ASSERT_TRUE(ov_array_append(&outer, head));
        head = outer;
    }
    ov_value_release(&head);
    EXPECT_EQ(stats().live_values, 0u);
}

// Supplies only the allocator. Each test creates and destroys its own runtime, so that it can
// check within its body that no block is left.
class CountedCollectorTest : public ::testing::Test {
protected:
    CountingAllocator allocator_;
};

TEST_F(CountedCollectorTest, AnAllocationFailureDuringCollectionFreesNothing) {
    ov_runtime *runtime = counting_runtime_create(&allocator_);
    ASSERT_NE(runtime, nullptr);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    ov_value a, b;
    make_object_pair(&a, &b);
    ov_value_release(&a);
    ov_value_release(&b);
    ov_value rooted = ov_value_array();  // a root, so that marking needs its stack

    // First the snapshot, then (on a later try) the mark stack is refused.
    for (uint64_t allowed : {0u, 1u}) {
        allocator_.fail_after(allowed);
        // Starts at a nonzero value because the call must write 0 even when it fails.
        uint64_t freed = 7;
        EXPECT_EQ(ov_runtime_collect_cycles(runtime, &freed), OV_STATUS_OUT_OF_MEMORY);
        allocator_.succeed();
        EXPECT_EQ(freed, 0u);
        ov_runtime_stats s{};
        s.size = sizeof s;
        ASSERT_EQ(ov_runtime_get_stats(runtime, &s), OV_STATUS_OK);
        // The pair and the rooted array: a collection that runs out of memory gives up before it
        // frees anything, so it can be tried again.
        EXPECT_EQ(s.live_values, 3u);
        EXPECT_EQ(s.nodes_collected, 0u);
    }
    ov_value_release(&rooted);
    // Marks were cleared, and a later collection was requested: the last leave runs it.
    ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    ov_runtime_stats s{};
    s.size = sizeof s;
    ASSERT_EQ(ov_runtime_get_stats(runtime, &s), OV_STATUS_OK);
    EXPECT_EQ(s.live_values, 0u);
    // Only the pair. The rooted array was freed by its count when released, and such frees are not
    // part of nodes_collected.
    EXPECT_EQ(s.nodes_collected, 2u);
    ov_execution_context_destroy(context);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    EXPECT_EQ(allocator_.live_blocks(), 0);
}

TEST_F(CountedCollectorTest, DestroyIsBusyWhileAValueLivesAndCollectsCyclesFirst) {
    ov_runtime *runtime = counting_runtime_create(&allocator_);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    ov_value kept = ov_value_string("kept");
    ov_value cycle = ov_value_array();
    ASSERT_TRUE(ov_array_append(&cycle, ov_value_copy(cycle)));
    ov_value_release(&cycle);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_BUSY);  // entered, context alive
    ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    ov_execution_context_destroy(context);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_BUSY);  // "kept" lives; the cycle is gone
    ov_runtime_stats s{};
    s.size = sizeof s;
    ASSERT_EQ(ov_runtime_get_stats(runtime, &s), OV_STATUS_OK);
    // Only "kept" is left, so a destroy that answers BUSY may already have freed garbage cycles.
    // The runtime itself still works, as the stats call shows.
    EXPECT_EQ(s.live_values, 1u);
    // Released with the context already destroyed: dropping a last reference here needs no entered
    // context, and it clears the way for the final destroy.
    ov_value_release(&kept);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    EXPECT_EQ(allocator_.live_blocks(), 0);
}

}  // namespace
