// The collection that starts from candidate roots: it must free exactly what a pass over every
// tracked node frees, in the same order, whatever the graph and its history.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/native_resource.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "support/counting_allocator.h"
#include "support/entered_runtime.h"

namespace {

// What one collection did, in creation numbers (the same in both runtimes of a comparison).
struct CollectionRecord {
    uint64_t freed = 0;
    uint64_t live_values = 0;
    uint64_t live_cells = 0;
    std::vector<int> alive;      // value nodes still alive afterwards
    std::vector<int> finalized;  // native resources finalised by it, in order
    bool operator==(const CollectionRecord &) const = default;
};

struct Resource {
    std::vector<int> *log;
    int number;
};

void log_finalizer(void *payload, void *) {
    auto *resource = static_cast<Resource *>(payload);
    resource->log->push_back(resource->number);
}

// A runtime driven by a random program. Only the test holds outside references (its roots),
// so the nodes reachable from them are exactly the ones that must survive a collection.
class RandomHeap {
public:
    RandomHeap(uint32_t seed, bool full) : random_(seed), full_(full) {
        ov_status status = OV_STATUS_INTERNAL_ERROR;
        runtime_ = ov_runtime_create(nullptr, &status);
        EXPECT_EQ(status, OV_STATUS_OK);
        EXPECT_EQ(ov_runtime_set_collection_threshold(runtime_, 0), OV_STATUS_OK);
        context_ = ov_execution_context_create(runtime_, &status);
        EXPECT_EQ(ov_execution_context_enter(context_), OV_STATUS_OK);
    }

    ~RandomHeap() {
        for (auto &value : roots_) {
            ov_value_release(&value);
        }
        for (ov_runtime_cell *cell : cells_) {
            ov_runtime_cell_release(cell);
        }
        roots_.clear();
        cells_.clear();
        collect_and_check();
        for (auto &[number, weak] : weak_) {
            ov_weak_reference_release(weak);
        }
        EXPECT_EQ(ov_execution_context_leave(context_), OV_STATUS_OK);
        ov_execution_context_destroy(context_);
        EXPECT_EQ(ov_runtime_destroy(runtime_), OV_STATUS_OK) << "a node outlived its program";
        for (Resource *resource : resources_) {
            delete resource;
        }
    }

    // One random step; every tenth or so is a collection.
    void step() {
        const int choice = pick(100);
        if (choice < 25) {
            create();
        } else if (choice < 50) {
            link();
        } else if (choice < 62) {
            unlink();
        } else if (choice < 85) {
            drop();
        } else if (choice < 92) {
            move_new_root();
        } else {
            collect_and_check();
        }
    }

    void collect_and_check() {
        // The oracle: what the roots reach, walked with the collector's own edge visitor.
        std::set<const ov_heap_node *> reachable;
        std::vector<ov_heap_node *> work;
        auto reach = [&](ov_heap_node *node) {
            if (node != nullptr && reachable.insert(node).second) {
                work.push_back(node);
            }
        };
        for (const ov_value &value : roots_) {
            if (ov_value_kind_is_heap(value.kind)) {
                reach(value.as.node);
            }
        }
        for (ov_runtime_cell *cell : cells_) {
            reach(&cell->header);
        }
        while (!work.empty()) {
            ov_heap_node *node = work.back();
            work.pop_back();
            ov_runtime_visit_tracked_edges(
                node,
                [](ov_heap_node *child, void *data) {
                    (*static_cast<decltype(reach) *>(data))(child);
                },
                &reach);
        }
        std::vector<std::pair<uint64_t, int>> doomed_resources;  // (object id, number)
        std::set<int> expected_alive;
        // Read through the weak reference's record: locking would copy and release the
        // target, making it a candidate and hiding what this test looks for.
        for (const auto &[number, weak] : weak_) {
            const ov_value_node *target = weak->target;
            if (target == nullptr) {
                continue;
            }
            if (reachable.count(&target->header) != 0) {
                expected_alive.insert(number);
            } else if (target->header.kind == OV_VALUE_NATIVE_RESOURCE) {
                doomed_resources.emplace_back(target->header.object_id, number);
            }
        }
        const ov_runtime_stats before = stats();
        const uint64_t expected_freed = before.live_values + before.live_cells - reachable.size();

        const size_t logged = finalized_.size();
        CollectionRecord record;
        const ov_status status = full_ ? ov_runtime_collect_cycles_full(runtime_, &record.freed)
                                       : ov_runtime_collect_cycles(runtime_, &record.freed);
        EXPECT_EQ(status, OV_STATUS_OK);
        const ov_runtime_stats after = stats();
        record.live_values = after.live_values;
        record.live_cells = after.live_cells;
        record.finalized.assign(finalized_.begin() + static_cast<std::ptrdiff_t>(logged),
                                finalized_.end());
        for (const auto &[number, weak] : weak_) {
            if (ov_weak_reference_is_alive(weak)) {
                record.alive.push_back(number);
            }
        }
        EXPECT_EQ(record.freed, expected_freed);
        EXPECT_EQ(after.live_values + after.live_cells, reachable.size());
        EXPECT_EQ(std::set<int>(record.alive.begin(), record.alive.end()), expected_alive);
        // Garbage is finalised newest first, the order of the tracked list.
        std::sort(doomed_resources.rbegin(), doomed_resources.rend());
        std::vector<int> expected_order;
        for (const auto &entry : doomed_resources) {
            expected_order.push_back(entry.second);
        }
        EXPECT_EQ(record.finalized, expected_order);
        records_.push_back(record);
        collected_up_to_ = created_;
    }

    const std::vector<CollectionRecord> &records() const { return records_; }

private:
    int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

    ov_runtime_stats stats() const {
        ov_runtime_stats s{};
        s.size = sizeof s;
        EXPECT_EQ(ov_runtime_get_stats(runtime_, &s), OV_STATUS_OK);
        return s;
    }

    // Weak references name value nodes by creation number across the two runtimes.
    ov_value remember(ov_value value) {
        const int number = created_++;
        ov_status status;
        ov_weak_reference *weak = ov_weak_reference_create(nullptr, &value, &status);
        EXPECT_EQ(status, OV_STATUS_OK);
        weak_.emplace_back(number, weak);
        numbers_[value.as.node] = number;
        return value;
    }

    ov_value make_value() {
        switch (pick(7)) {
            case 0:
            case 1:
                return remember(ov_value_array());
            case 2:
                return remember(ov_value_map());
            case 3:
                return remember(ov_value_object(nullptr));
            case 4: {
                ov_codeblock_capture_source captures[2];
                uint64_t count = 0;
                for (int i = pick(3); i > 0 && !cells_.empty(); --i) {
                    captures[count++] = {
                        "c", cells_[static_cast<size_t>(pick(static_cast<int>(cells_.size())))]};
                }
                return remember(ov_value_codeblock_ir(0, nullptr, captures, count));
            }
            case 5: {
                auto *resource = new Resource{&finalized_, created_};
                resources_.push_back(resource);
                ov_native_resource_info info{};
                info.size = sizeof info;
                info.type_name = "test.random";
                info.payload = resource;
                info.finalizer = log_finalizer;
                ov_status status;
                ov_value value = ov_native_resource_create(context_, &info, &status);
                EXPECT_EQ(status, OV_STATUS_OK);
                return remember(value);
            }
            default:
                return remember(ov_value_string("leaf"));
        }
    }

    void create() {
        if (pick(4) == 0) {
            created_++;  // cells carry no weak reference; keep the numbering in step
            cells_.push_back(ov_runtime_cell_new(0, ov_value_null()));
        } else {
            roots_.push_back(make_value());
        }
    }

    ov_value *pick_root() {
        return roots_.empty() ? nullptr
                              : &roots_[static_cast<size_t>(pick(static_cast<int>(roots_.size())))];
    }

    // Stores `value` (taken over) into a container chosen among the roots, or a root cell.
    void store(ov_value value) {
        if (!cells_.empty() && pick(4) == 0) {
            ov_runtime_cell *cell =
                cells_[static_cast<size_t>(pick(static_cast<int>(cells_.size())))];
            ov_value old = cell->value;
            cell->value = value;
            ov_value_release(&old);
            return;
        }
        ov_value *container = pick_root();
        if (container == nullptr) {
            ov_value_release(&value);
            return;
        }
        store_into(container, value);
    }

    void store_into(ov_value *container, ov_value value) {
        switch (container->kind) {
            case OV_VALUE_ARRAY:
                if (ov_array_count(container) > 0 && pick(3) == 0) {
                    EXPECT_TRUE(ov_array_set(
                        container,
                        static_cast<uint64_t>(pick(static_cast<int>(ov_array_count(container)))),
                        value));
                } else {
                    EXPECT_TRUE(ov_array_append(container, value));
                }
                break;
            case OV_VALUE_MAP: {
                // Keys are edges too: now and then an object or code block (compared by
                // identity; deep equality of cyclic container keys is not what is tested).
                ov_value *key_root = pick(3) == 0 ? pick_root() : nullptr;
                const bool by_identity =
                    key_root != nullptr &&
                    (key_root->kind == OV_VALUE_OBJECT || key_root->kind == OV_VALUE_CODEBLOCK);
                ov_value key = by_identity ? ov_value_copy(*key_root) : ov_value_integer(pick(8));
                EXPECT_TRUE(ov_map_set(container, key, value));
                break;
            }
            case OV_VALUE_OBJECT: {
                const std::string name = "p" + std::to_string(pick(4));
                ov_object_property *property = ov_object_find_property(container, name.c_str());
                if (property != nullptr) {
                    ov_value old = property->value;
                    property->value = value;
                    ov_value_release(&old);
                } else {
                    EXPECT_TRUE(ov_object_define_property(container, name.c_str(), nullptr, value));
                }
                break;
            }
            default:
                ov_value_release(&value);
                break;
        }
    }

    void link() {
        ov_value *value = pick_root();
        if (value != nullptr) {
            store(ov_value_copy(*value));
        }
    }

    void unlink() {
        if (!cells_.empty() && pick(4) == 0) {
            ov_runtime_cell *cell =
                cells_[static_cast<size_t>(pick(static_cast<int>(cells_.size())))];
            ov_value_release(&cell->value);
            return;
        }
        ov_value *container = pick_root();
        if (container == nullptr) {
            return;
        }
        if (container->kind == OV_VALUE_ARRAY && ov_array_count(container) > 0) {
            EXPECT_TRUE(ov_array_remove(
                container, static_cast<uint64_t>(pick(static_cast<int>(ov_array_count(container)))),
                nullptr));
        } else if (container->kind == OV_VALUE_MAP && ov_map_count(container) > 0) {
            const ov_map_entry *entry = ov_map_entry_at(
                container, static_cast<uint64_t>(pick(static_cast<int>(ov_map_count(container)))));
            const ov_value key = ov_value_copy(entry->key);
            EXPECT_TRUE(ov_map_remove(container, &key, nullptr));
            ov_value held = key;
            ov_value_release(&held);
        } else if (container->kind == OV_VALUE_OBJECT) {
            ov_object_property *property = ov_object_find_property(container, "p0");
            if (property != nullptr) {
                ov_value_release(&property->value);
            }
        }
    }

    void drop() {
        if (!cells_.empty() && pick(3) == 0) {
            const size_t at = static_cast<size_t>(pick(static_cast<int>(cells_.size())));
            ov_runtime_cell_release(cells_[at]);
            cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(at));
            return;
        }
        if (!roots_.empty()) {
            const size_t at = static_cast<size_t>(pick(static_cast<int>(roots_.size())));
            ov_value_release(&roots_[at]);
            roots_.erase(roots_.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }

    // A root made since the last collection gives its reference away to a container without a
    // release (a setter takes it over), possibly closing a cycle through itself.
    void move_new_root() {
        for (size_t at = roots_.size(); at-- > 0;) {
            const ov_value value = roots_[at];
            const auto found = numbers_.find(value.as.node);
            if (ov_value_kind_is_heap(value.kind) && found != numbers_.end() &&
                found->second >= collected_up_to_) {
                roots_.erase(roots_.begin() + static_cast<std::ptrdiff_t>(at));
                if (pick(2) == 0) {
                    ov_value self = value;  // into itself: a cycle closed with no release
                    store_into(&self, value);
                } else {
                    store(value);
                }
                return;
            }
        }
    }

    std::mt19937 random_;
    bool full_;
    ov_runtime *runtime_ = nullptr;
    ov_execution_context *context_ = nullptr;
    std::vector<ov_value> roots_;
    std::vector<ov_runtime_cell *> cells_;
    std::vector<std::pair<int, ov_weak_reference *>> weak_;
    std::unordered_map<const ov_heap_node *, int> numbers_;  // only read for live roots
    std::vector<Resource *> resources_;
    std::vector<int> finalized_;
    std::vector<CollectionRecord> records_;
    int created_ = 0;
    int collected_up_to_ = 0;
};

// Random graphs of arrays, maps, objects, code blocks, cells, resources and texts with
// cycles, outside references, drops and moves: the candidate collection and the full pass
// agree with each other and with reachability after every collection.
TEST(CollectorCandidatesTest, RandomGraphsMatchTheFullPass) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<CollectionRecord> candidate_records;
        std::vector<CollectionRecord> full_records;
        {
            RandomHeap heap(seed, false);
            for (int i = 0; i < 600; ++i) {
                heap.step();
            }
            candidate_records = heap.records();
        }
        {
            RandomHeap heap(seed, true);
            for (int i = 0; i < 600; ++i) {
                heap.step();
            }
            full_records = heap.records();
        }
        ASSERT_EQ(candidate_records.size(), full_records.size());
        for (size_t i = 0; i < candidate_records.size(); ++i) {
            EXPECT_EQ(candidate_records[i], full_records[i]) << "collection " << i;
        }
        if (HasFailure()) {
            return;
        }
    }
}

using CandidateTest = EnteredRuntime;

// A frame-cell pool untracks a cell (it leaves the buffer) and tracks the same memory again
// as a new cell; the buffer must neither keep the old place nor point at freed memory (ASan).
TEST_F(CandidateTest, AnUntrackedNodeLeavesTheBuffer) {
    ov_runtime_cell *cell = ov_runtime_cell_new(0, ov_value_array());
    ov_runtime_cell_retain(cell);
    ov_runtime_cell_release(cell);  // count 2 -> 1: buffered
    ov_runtime_untrack_node(&cell->header);
    ov_value_release(&cell->value);
    std::memset(static_cast<void *>(cell), 0, sizeof(*cell));
    cell->header.reference_count = 1;
    cell->header.node_bytes = sizeof(ov_runtime_cell);
    cell->header.node_type = OV_NODE_TYPE_CELL;
    ov_runtime_track_node(runtime_, &cell->header);
    ov_value block = ov_value_array();
    cell->value = ov_value_copy(block);
    ASSERT_TRUE(ov_array_append(&block, ov_value_copy(block)));
    ov_runtime_cell_retain(cell);
    ov_runtime_cell_release(cell);  // buffered again, once
    ov_runtime_untrack_node(&cell->header);
    ov_value_release(&cell->value);
    ov_runtime_free(runtime_, cell);
    ov_value_release(&block);
    uint64_t freed = 0;
    EXPECT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OK);
    EXPECT_EQ(freed, 1u);
    EXPECT_EQ(stats().live_cells, 0u);
}

// A collection that reaches only the candidates' subgraph still sees references from outside
// it: a survivor held by an old, untouched container is a root.
TEST_F(CandidateTest, ANodeHeldFromOutsideTheSubgraphSurvives) {
    ov_value old_holder = ov_value_array();
    ov_value pair_a = ov_value_object(nullptr);
    ov_value pair_b = ov_value_object(nullptr);
    ASSERT_TRUE(ov_object_define_property(&pair_a, "peer", nullptr, ov_value_copy(pair_b)));
    ASSERT_TRUE(ov_object_define_property(&pair_b, "peer", nullptr, ov_value_copy(pair_a)));
    ASSERT_TRUE(ov_array_append(&old_holder, ov_value_copy(pair_b)));
    uint64_t freed = 9;
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OK);  // all old now
    EXPECT_EQ(freed, 0u);
    ov_value_release(&pair_a);
    ov_value_release(&pair_b);
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OK);
    EXPECT_EQ(freed, 0u);  // the holder, never a candidate, keeps the pair
    ASSERT_TRUE(ov_array_remove(&old_holder, 0, nullptr));
    ASSERT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OK);
    EXPECT_EQ(freed, 2u);
    ov_value_release(&old_holder);
}

class CountedCandidateTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = counting_runtime_create(&allocator_);
        ASSERT_NE(runtime_, nullptr);
        ASSERT_EQ(ov_runtime_set_collection_threshold(runtime_, 0), OV_STATUS_OK);
        context_ = ov_execution_context_create(runtime_, nullptr);
        ASSERT_EQ(ov_execution_context_enter(context_), OV_STATUS_OK);
    }
    void TearDown() override {
        allocator_.succeed();
        EXPECT_EQ(ov_execution_context_leave(context_), OV_STATUS_OK);
        ov_execution_context_destroy(context_);
        EXPECT_EQ(ov_runtime_destroy(runtime_), OV_STATUS_OK);
        EXPECT_EQ(allocator_.live_blocks(), 0);
    }

    // `count` pairs of objects holding each other, each collected once (so not new any more)
    // and then released by the caller's `release`.
    std::vector<ov_value> make_old_pairs(int count) {
        std::vector<ov_value> values;
        for (int i = 0; i < count; ++i) {
            ov_value a = ov_value_object(nullptr);
            ov_value b = ov_value_object(nullptr);
            EXPECT_TRUE(ov_object_define_property(&a, "peer", nullptr, ov_value_copy(b)));
            EXPECT_TRUE(ov_object_define_property(&b, "peer", nullptr, ov_value_copy(a)));
            values.push_back(a);
            values.push_back(b);
        }
        uint64_t freed = 9;
        EXPECT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OK);
        EXPECT_EQ(freed, 0u);
        return values;
    }

    CountingAllocator allocator_;
    ov_runtime *runtime_ = nullptr;
    ov_execution_context *context_ = nullptr;
};

// A buffer that cannot grow loses candidates; the next collection then walks everything.
TEST_F(CountedCandidateTest, ABufferThatCannotGrowFallsBackToAFullPass) {
    std::vector<ov_value> values = make_old_pairs(400);  // more than the first buffer holds
    for (size_t i = 0; i < values.size(); ++i) {
        if (i == 100) {
            allocator_.fail_reallocations();
        }
        ov_value_release(&values[i]);
    }
    allocator_.succeed();
    uint64_t freed = 0;
    EXPECT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OK);
    EXPECT_EQ(freed, 800u);
}

// A collection refused its tables (the subgraph's table, the mark stack, or the stack's growth
// half-way through marking) frees nothing and keeps every candidate for the next one.
TEST_F(CountedCandidateTest, AFailedCollectionKeepsItsCandidates) {
    ov_value bulk = ov_value_array();
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(ov_array_append(&bulk, ov_value_array()));
    }
    // Held from outside as well, so that marking pushes its 300 children.
    ov_value outside = ov_value_copy(bulk);
    ov_value holder = ov_value_object(nullptr);
    ASSERT_TRUE(ov_object_define_property(&holder, "bulk", nullptr, bulk));
    std::vector<ov_value> values = make_old_pairs(3);
    ASSERT_TRUE(ov_object_define_property(&values[0], "holder", nullptr, holder));
    for (ov_value &value : values) {
        ov_value_release(&value);
    }
    // The first attempt is refused the subgraph's table, the second the mark stack; the third
    // reuses the table the second kept, gets the stack and is refused its growth.
    for (uint64_t allowed : {0u, 1u, 1u}) {
        allocator_.fail_after(allowed);
        uint64_t freed = 9;
        EXPECT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OUT_OF_MEMORY);
        allocator_.succeed();
        EXPECT_EQ(freed, 0u);
        ov_runtime_stats s{};
        s.size = sizeof s;
        ASSERT_EQ(ov_runtime_get_stats(runtime_, &s), OV_STATUS_OK);
        EXPECT_EQ(s.live_values, 308u);
    }
    uint64_t freed = 0;
    EXPECT_EQ(ov_runtime_collect_cycles(runtime_, &freed), OV_STATUS_OK);
    EXPECT_EQ(freed, 7u);  // the pairs and the holder; the bulk array is held from outside
    ov_value_release(&outside);
    ov_runtime_stats s{};
    s.size = sizeof s;
    ASSERT_EQ(ov_runtime_get_stats(runtime_, &s), OV_STATUS_OK);
    EXPECT_EQ(s.live_values, 0u);
}

}  // namespace
