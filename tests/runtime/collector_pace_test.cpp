// The pacing of automatic collections: on a small heap one comes every `threshold` tracked
// allocations, as always; on a large heap they come as rarely as the heap grows by its own
// size, so that the nodes all collections examine stay proportional to what the program
// allocates.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"

namespace {

using CollectorPaceTest = EnteredRuntime;

struct collections_seen {
    uint64_t collections;
    uint64_t examined;  // nodes, over all collections
};

// Builds a list of `n` arrays, each holding the one before, collecting whenever a collection
// is requested (as the interpreter does between instructions), then drops it. Every
// collection's subgraph reaches the whole list built so far through the newest node. Beside
// each array `texts` texts are made and dropped, as a program makes frame cells and temporaries
// beside each node it keeps.
collections_seen build_list(ov_runtime *runtime, uint64_t n, int texts = 0) {
    // Paced from the heap as it is now, not as the last list left it.
    EXPECT_EQ(ov_runtime_collect_cycles(runtime, nullptr), OV_STATUS_OK);
    const uint64_t collections = runtime->collections;
    const uint64_t examined = runtime->nodes_examined;
    ov_value head = ov_value_null();
    for (uint64_t i = 0; i < n; ++i) {
        ov_value node = ov_value_array();
        EXPECT_TRUE(ov_array_append(&node, head));
        head = node;
        for (int t = 0; t < texts; ++t) {
            ov_value text = ov_value_string("t");
            ov_value_release(&text);
        }
        ov_runtime_maybe_collect(runtime);
    }
    collections_seen seen{runtime->collections - collections, runtime->nodes_examined - examined};
    ov_value_release(&head);
    return seen;
}

TEST_F(CollectorPaceTest, BuildingALargeHeapExaminesALinearNumberOfNodes) {
    ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 64), OV_STATUS_OK);
    for (int texts : {0, 3}) {
        for (uint64_t n : {20000u, 80000u}) {
            collections_seen seen = build_list(runtime_, n, texts);
            // Each collection examines the list so far, and the list at least doubles between
            // two: less than 2n in all, whatever else is allocated beside it. At every 64
            // allocations it was n * n / 128; paced by allocations alone, the list grew by a
            // quarter between two when three texts came with each node, and it was about 5n.
            EXPECT_LE(seen.examined, 3 * n) << n << " nodes, " << texts << " texts each";
            EXPECT_GE(seen.examined, n / 2) << n << " nodes, " << texts << " texts each";
            // Every threshold allocations while the heap is within the threshold, then one
            // each time it doubles.
            EXPECT_LE(seen.collections, 12u + 4u * (1 + texts))
                << n << " nodes, " << texts << " texts each";
        }
    }
}

// Allocations are counted by the object ids they take: a block of ids used up, ids taken in a
// batch across blocks (the frame cells the virtual machine only counts), and the request, which
// comes with the allocation that reaches the threshold whichever way it is counted.
TEST_F(CollectorPaceTest, AllocationsAreCountedAcrossBlocksOfIdsAndBatches) {
    ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 3000), OV_STATUS_OK);
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, nullptr), OV_STATUS_OK);
    ASSERT_EQ(stats().allocations_since_collection, 0u);
    std::vector<ov_value> kept;
    for (int i = 0; i < 1500; ++i) {  // past a block of 1024 ids
        kept.push_back(ov_value_array());
    }
    EXPECT_EQ(stats().allocations_since_collection, 1500u);
    uint64_t last_id = ov_value_object_id(&kept.back());
    ov_runtime_take_ids(runtime_, 1499);  // across another block
    EXPECT_EQ(stats().allocations_since_collection, 2999u);
    EXPECT_FALSE(runtime_->collection_requested);
    ov_value next = ov_value_array();
    EXPECT_GT(ov_value_object_id(&next), last_id + 1499) << "ids still grow";
    EXPECT_EQ(stats().allocations_since_collection, 3000u);
    EXPECT_TRUE(runtime_->collection_requested) << "the 3000th allocation";
    ov_runtime_count_ids(runtime_, 5);
    EXPECT_EQ(stats().allocations_since_collection, 3005u);
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, nullptr), OV_STATUS_OK);
    EXPECT_EQ(stats().allocations_since_collection, 0u);
    EXPECT_FALSE(runtime_->collection_requested);
    ov_value_release(&next);
    for (ov_value &value : kept) {
        ov_value_release(&value);
    }
}

// A heap within the threshold is collected every `threshold` tracked allocations, and cycles
// made meanwhile are freed by them.
TEST_F(CollectorPaceTest, ASmallHeapCollectsAtTheThreshold) {
    ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 512), OV_STATUS_OK);
    ov_value kept = ov_value_array();
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(ov_array_append(&kept, ov_value_array()));
    }
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, nullptr), OV_STATUS_OK);
    const uint64_t before = runtime_->collections;
    for (int i = 0; i < 512 * 10; ++i) {
        ov_value cycle = ov_value_array();
        ASSERT_TRUE(ov_array_append(&cycle, ov_value_copy(cycle)));
        ov_value_release(&cycle);
        ov_runtime_maybe_collect(runtime_);
    }
    EXPECT_EQ(runtime_->collections - before, 10u);
    EXPECT_EQ(runtime_->live_values, 201u) << "every cycle was freed by the collection after it";
    ov_value_release(&kept);
}

// Past the threshold the request waits for as many allocations as the larger of the walkable
// nodes and the work the last collection spent on its survivors (their nodes and slots),
// and then until the heap grew by as many value nodes; a new threshold above that takes over
// at once. Texts, which a collection never walks, are no growth: alone they bring the request
// at four times as many allocations.
TEST_F(CollectorPaceTest, TheRequestWaitsForTheHeapToGrowByItsOwnSize) {
    ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 64), OV_STATUS_OK);
    ov_value kept = ov_value_array();
    for (int i = 0; i < 4000; ++i) {
        ASSERT_TRUE(ov_array_append(&kept, ov_value_array()));
        ASSERT_TRUE(ov_array_append(&kept, ov_value_string("not walked")));
    }
    uint64_t freed = 0;
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OK);
    EXPECT_EQ(runtime_->collection_pace, 12001u);  // 4001 nodes and 8000 slots, all new
    EXPECT_EQ(runtime_->collection_growth_target, 4001u + 12001u);
    ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 13000), OV_STATUS_OK);
    EXPECT_EQ(runtime_->collection_pace, 13000u);
    EXPECT_EQ(runtime_->collection_growth_target, 0u);
    ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 64), OV_STATUS_OK);

    for (int i = 0; i < 4 * 12001 - 1; ++i) {
        ov_value text = ov_value_string("t");
        ov_value_release(&text);
    }
    EXPECT_FALSE(runtime_->collection_requested);
    ov_value last = ov_value_string("t");
    EXPECT_TRUE(runtime_->collection_requested);
    ov_value_release(&last);

    // Nothing reached the list this time: the walkable nodes alone set the pace.
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OK);
    EXPECT_EQ(runtime_->collection_pace, 4001u);
    for (int i = 0; i < 4000; ++i) {
        ASSERT_TRUE(ov_array_append(&kept, ov_value_array()));
    }
    EXPECT_FALSE(runtime_->collection_requested);
    ASSERT_TRUE(ov_array_append(&kept, ov_value_array()));
    EXPECT_TRUE(runtime_->collection_requested);
    ov_value_release(&kept);
}

// A structure built the way a program builds one: records appended to a list that a map holds,
// the list read from the map and released at every step, so that it is a candidate of every
// collection and reaches all that was built. Beside each record the program drops cycles. The
// collections, paced by what they walk, still come as the structure grows: the cycles never
// pile up past about the structure's size, and the walks stay in proportion to the
// allocations.
TEST_F(CollectorPaceTest, CyclesMadeWhileAStructureGrowsAreFreedAsItGrows) {
    ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 64), OV_STATUS_OK);
    ov_value holder = ov_value_map();
    ASSERT_TRUE(ov_map_set_text(&holder, "records", ov_value_array()));
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, nullptr), OV_STATUS_OK);
    const uint64_t base = ov_runtime_walkable_values(runtime_);  // the map and its list
    const uint64_t examined = runtime_->nodes_examined;
    const uint64_t first_id = runtime_->next_object_id;
    constexpr uint64_t kRecords = 4000;
    constexpr int kCyclesPerRecord = 16;
    uint64_t most_garbage = 0;
    for (uint64_t i = 0; i < kRecords; ++i) {
        ov_value record = ov_value_map();
        ov_value tags = ov_value_array();
        ASSERT_TRUE(ov_array_append(&tags, ov_value_integer(static_cast<int64_t>(i))));
        ASSERT_TRUE(ov_map_set_text(&record, "id", ov_value_integer(static_cast<int64_t>(i))));
        ASSERT_TRUE(ov_map_set_text(&record, "tags", tags));
        ov_value list = ov_value_copy(*ov_map_get_text(&holder, "records"));
        ASSERT_TRUE(ov_array_append(&list, record));
        ov_value_release(&list);
        for (int c = 0; c < kCyclesPerRecord; ++c) {
            ov_value cycle = ov_value_array();
            ASSERT_TRUE(ov_array_append(&cycle, ov_value_copy(cycle)));
            ov_value_release(&cycle);
        }
        ov_runtime_maybe_collect(runtime_);
        const uint64_t structure = base + 2 * (i + 1);
        most_garbage = std::max(most_garbage, ov_runtime_walkable_values(runtime_) - structure);
    }
    // Left alone, the cycles would be eight times the structure's 8,000 nodes.
    EXPECT_LE(most_garbage, 4 * 2 * kRecords) << "cycles waited for the structure to be done";
    EXPECT_GT(runtime_->collections, 8u);
    const uint64_t allocations = runtime_->next_object_id - first_id;
    EXPECT_LE(runtime_->nodes_examined - examined, 2 * allocations);
    ov_value_release(&holder);
    uint64_t freed = 0;
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OK);
    EXPECT_EQ(ov_runtime_walkable_values(runtime_), 0u) << "a cycle outlived the collections";
}

// A node of many slots costs a walk its slots even when they hold texts, which are never walked
// (a reader's list of the characters of its text). Collections that reach it at every step
// come as rarely as its slots cost, not every threshold allocations.
TEST_F(CollectorPaceTest, ANodeOfManySlotsPacesTheCollectionsThatReachIt) {
    ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 64), OV_STATUS_OK);
    ov_value reader = ov_value_map();
    ov_value chars = ov_value_array();
    constexpr int kChars = 20000;
    for (int i = 0; i < kChars; ++i) {
        ASSERT_TRUE(ov_array_append(&chars, ov_value_string("c")));
    }
    ASSERT_TRUE(ov_map_set_text(&reader, "chars", chars));
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, nullptr), OV_STATUS_OK);
    const uint64_t collections = runtime_->collections;
    for (int i = 0; i < kChars; ++i) {
        ov_value touched = ov_value_copy(reader);  // a method call on the reader
        ov_value piece = ov_value_array();
        ASSERT_TRUE(ov_array_append(&piece, ov_value_integer(i)));
        ov_value_release(&piece);
        ov_value_release(&touched);
        ov_runtime_maybe_collect(runtime_);
    }
    // 20,000 allocations: 312 collections at every threshold, each reading every slot.
    EXPECT_LE(runtime_->collections - collections, 8u);
    ov_value_release(&reader);
}

}  // namespace
