// Arrays, maps and object properties: ownership on every failure, unchanged containers after a
// refused reallocation, insertion order, and the map index against a linear reference.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/decimal.h"
#include "runtime/metadata.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "support/counting_allocator.h"

namespace {

// A runtime on the counting allocator, entered for the test's length.
class CountedRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = counting_runtime_create(&allocator_);
        ASSERT_NE(runtime_, nullptr);
        ov_status status;
        context_ = ov_execution_context_create(runtime_, &status);
        ASSERT_EQ(status, OV_STATUS_OK);
        ASSERT_EQ(ov_execution_context_enter(context_), OV_STATUS_OK);
    }
    void TearDown() override {
        allocator_.succeed();
        EXPECT_EQ(ov_execution_context_leave(context_), OV_STATUS_OK);
        ov_execution_context_destroy(context_);
        EXPECT_EQ(ov_runtime_destroy(runtime_), OV_STATUS_OK) << "something was leaked";
        EXPECT_EQ(allocator_.live_blocks(), 0);
    }
    uint64_t live_values() const {
        ov_runtime_stats s{};
        s.size = sizeof s;
        EXPECT_EQ(ov_runtime_get_stats(runtime_, &s), OV_STATUS_OK);
        return s.live_values;
    }

    CountingAllocator allocator_;
    ov_runtime *runtime_ = nullptr;
    ov_execution_context *context_ = nullptr;
};

ov_value decimal(const char *text) {
    bool ok = false;
    ov_value value = ov_value_decimal(text, &ok);
    EXPECT_TRUE(ok) << text;
    return value;
}

using ContainerTest = CountedRuntime;

// A one-item array holds room for one item: deep structures of small arrays
// would otherwise be mostly empty slots.
TEST_F(ContainerTest, ArrayStorageStartsEmptyThenHoldsOneThenDoubles) {
    ov_value array = ov_value_array();
    auto *node = reinterpret_cast<ov_array_node *>(array.as.node);
    EXPECT_EQ(node->items, nullptr);
    ASSERT_TRUE(ov_array_append(&array, ov_value_integer(1)));
    EXPECT_EQ(node->capacity, 1u);
    for (int i = 2; i <= 9; ++i) {
        ASSERT_TRUE(ov_array_append(&array, ov_value_integer(i)));
    }
    EXPECT_EQ(node->capacity, 16u);
    ov_value_release(&array);
}

// On a runtime that keeps its nodes in slots, an item table up to a slot's size moves from slot
// to slot as it doubles, and a reserve makes the room at once; neither may lose or reorder an
// element, and the texts an array alone held die with it, counters and all.
TEST(ArrayStorageTest, GrowsAndReservesThroughNodeSlotsKeepingEveryElement) {
    ov_runtime *runtime = ov_runtime_create(nullptr, nullptr);
    ASSERT_NE(runtime, nullptr);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
    auto stats = [runtime] {
        ov_runtime_stats s{};
        s.size = sizeof s;
        EXPECT_EQ(ov_runtime_get_stats(runtime, &s), OV_STATUS_OK);
        return s;
    };
    ov_value kept = ov_value_string("kept by the caller too");
    const ov_runtime_stats before = stats();

    struct growth_case {
        uint64_t reserve;  // 0: none
        uint64_t count;
        uint64_t capacity;
    };
    const growth_case cases[] = {
        {0, 1, 1},   {0, 2, 2},   {0, 3, 4}, {0, 9, 16}, {0, 16, 16},
        {0, 17, 32}, {0, 40, 64}, {5, 3, 5}, {5, 6, 10}, {100, 40, 100},
    };
    for (const growth_case &c : cases) {
        ov_value array = ov_value_array();
        auto *node = reinterpret_cast<ov_array_node *>(array.as.node);
        if (c.reserve != 0) {
            ASSERT_TRUE(ov_array_reserve(&array, c.reserve));
            EXPECT_EQ(node->capacity, c.reserve);
        }
        const ov_value *items = nullptr;
        for (uint64_t i = 0; i < c.count; ++i) {
            if (i == c.count / 2) {
                ASSERT_TRUE(ov_array_append(&array, ov_value_copy(kept)));
            } else if (i == 1) {
                ASSERT_TRUE(ov_array_append(&array, decimal("1.5")));
            } else {
                const std::string word = "w" + std::to_string(i);
                ASSERT_TRUE(ov_array_append(&array, ov_value_string_n(word.data(), word.size())));
            }
            if (i == 0) {
                items = node->items;
            }
        }
        EXPECT_EQ(node->capacity, c.capacity) << c.reserve << "/" << c.count;
        if (c.reserve >= c.count) {
            EXPECT_EQ(node->items, items) << "appends within the reserve do not move the items";
        }
        for (uint64_t i = 0; i < c.count; ++i) {
            const ov_value *item = ov_array_item(&array, i);
            if (i == c.count / 2) {
                EXPECT_EQ(item->as.node, kept.as.node);
            } else if (i == 1) {
                EXPECT_EQ(item->kind, OV_VALUE_DECIMAL);
            } else {
                EXPECT_EQ(ov_value_string_data(item), "w" + std::to_string(i)) << i;
            }
        }
        EXPECT_TRUE(ov_array_reserve(&array, c.count)) << "room already there";
        EXPECT_EQ(node->capacity, c.capacity);
        EXPECT_FALSE(ov_array_reserve(&array, UINT64_MAX));
        EXPECT_EQ(node->capacity, c.capacity);
        EXPECT_EQ(ov_array_count(&array), c.count);
        ov_value_release(&array);
        const ov_runtime_stats after = stats();
        EXPECT_EQ(after.live_values, before.live_values) << c.count;
        EXPECT_EQ(after.tracked_bytes, before.tracked_bytes) << c.count;
        EXPECT_STREQ(ov_value_string_data(&kept), "kept by the caller too");
    }
    ov_value not_array = ov_value_string("x");
    EXPECT_FALSE(ov_array_reserve(&not_array, 4));
    EXPECT_FALSE(ov_array_reserve(nullptr, 4));
    ov_value_release(&not_array);
    ov_value_release(&kept);
    EXPECT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
    ov_execution_context_destroy(context);
    EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK) << "something was leaked";
}

TEST_F(ContainerTest, ArrayEditsKeepOrderAndOwnership) {
    ov_value array = ov_value_array();
    ASSERT_TRUE(ov_array_append(&array, ov_value_string("b")));
    ASSERT_TRUE(ov_array_insert(&array, 0, ov_value_string("a")));
    ASSERT_TRUE(ov_array_insert(&array, 2, ov_value_string("d")));  // at count: appends
    ASSERT_TRUE(ov_array_insert(&array, 2, ov_value_string("c")));
    EXPECT_FALSE(ov_array_insert(&array, 5, ov_value_string("lost")));  // count + 1
    ASSERT_EQ(ov_array_count(&array), 4u);
    const char *expected[] = {"a", "b", "c", "d"};
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(ov_value_string_data(ov_array_at(&array, i)), expected[i]);
    }
    EXPECT_EQ(ov_array_at(&array, 4), nullptr);
    ASSERT_TRUE(ov_array_set(&array, 3, ov_value_integer(4)));
    EXPECT_FALSE(ov_array_set(&array, 4, ov_value_string("lost")));
    ov_value taken = ov_value_integer(99);
    ASSERT_TRUE(ov_array_remove(&array, 1, &taken));
    EXPECT_STREQ(ov_value_string_data(&taken), "b");  // the caller owns it now
    ov_value_release(&taken);
    ASSERT_TRUE(ov_array_remove(&array, 0, nullptr));
    EXPECT_FALSE(ov_array_remove(&array, 2, &taken));
    EXPECT_EQ(taken.kind, OV_VALUE_NULL);
    EXPECT_EQ(ov_array_count(&array), 2u);
    // array + "c" + the INTEGER 4 remain: only array and "c" are heap values.
    EXPECT_EQ(live_values(), 2u);
    ov_value not_array = ov_value_integer(1);
    EXPECT_FALSE(ov_array_append(&not_array, ov_value_string("lost")));
    EXPECT_FALSE(ov_array_append(nullptr, ov_value_string("lost")));
    EXPECT_EQ(ov_array_count(&not_array), 0u);
    EXPECT_EQ(live_values(), 2u);
    ov_value_release(&array);
    EXPECT_EQ(live_values(), 0u);
}

// A range removal releases exactly the removed elements and keeps the rest in order; a range
// that leaves the array is refused whole.
TEST_F(ContainerTest, ArrayRangeRemovalReleasesTheRangeAndKeepsTheRest) {
    struct range_case {
        uint64_t index;
        uint64_t count;
        bool ok;
        const char *left;  // the remaining texts, joined
    };
    const range_case cases[] = {
        {0, 2, true, "cde"},  {3, 2, true, "abc"},   {1, 3, true, "ae"},
        {0, 5, true, ""},     {5, 0, true, "abcde"}, {2, 0, true, "abcde"},
        {4, 2, false, "abcde"}, {6, 0, false, "abcde"}, {1, UINT64_MAX, false, "abcde"},
    };
    for (const range_case &c : cases) {
        ov_value array = ov_value_array();
        for (const char *text : {"a", "b", "c", "d", "e"}) {
            ASSERT_TRUE(ov_array_append(&array, ov_value_string(text)));
        }
        EXPECT_EQ(ov_array_remove_range(&array, c.index, c.count), c.ok) << c.index;
        std::string left;
        for (uint64_t i = 0; i < ov_array_count(&array); ++i) {
            left += ov_value_string_data(ov_array_at(&array, i));
        }
        EXPECT_EQ(left, c.left) << c.index << "+" << c.count;
        EXPECT_EQ(live_values(), 1u + left.size()) << "removed elements are released";
        ov_value_release(&array);
    }
    ov_value not_array = ov_value_integer(1);
    EXPECT_FALSE(ov_array_remove_range(&not_array, 0, 0));
}

// Every setter, on every failure, drops the reference it was given, and a refused reallocation
// leaves the container exactly as it was.
TEST_F(ContainerTest, RefusedGrowthReleasesTheValueAndLeavesTheContainerUnchanged) {
    ov_value array = ov_value_array();
    ov_value map = ov_value_map();
    ov_value object = ov_value_object(nullptr);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(ov_array_append(&array, ov_value_integer(i)));
        ASSERT_TRUE(ov_map_set(&map, ov_value_integer(i), ov_value_integer(i)));
        ASSERT_TRUE(ov_object_define_property(&object, std::to_string(i).c_str(), nullptr,
                                              ov_value_integer(i)));
    }
    auto *array_node = reinterpret_cast<ov_array_node *>(array.as.node);
    auto *map_node = reinterpret_cast<ov_map_node *>(map.as.node);
    const ov_value *items_before = array_node->items;
    const uint64_t values_before = live_values();

    allocator_.fail_reallocations();
    EXPECT_FALSE(ov_array_reserve(&array, 100));
    EXPECT_FALSE(ov_array_append(&array, ov_value_string("x")));
    EXPECT_FALSE(ov_array_insert(&array, 0, ov_value_string("x")));
    EXPECT_FALSE(ov_map_set(&map, ov_value_string("k"), ov_value_string("v")));
    EXPECT_FALSE(ov_object_define_property(&object, "late", "STRING", ov_value_string("x")));
    EXPECT_EQ(live_values(), values_before);
    EXPECT_EQ(ov_array_count(&array), 8u);
    EXPECT_EQ(array_node->capacity, 8u);
    EXPECT_EQ(array_node->items, items_before);
    EXPECT_EQ(ov_map_count(&map), 8u);
    EXPECT_EQ(map_node->capacity, 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(ov_array_at(&array, i)->as.integer, i);
        ov_value key = ov_value_integer(i);
        ASSERT_NE(ov_map_get(&map, &key), nullptr);
    }
    // Overwriting an existing key needs no memory and still works.
    ov_value key = ov_value_integer(3);
    EXPECT_TRUE(ov_map_set(&map, ov_value_number(3.0), ov_value_string("three")));
    EXPECT_STREQ(ov_value_string_data(ov_map_get(&map, &key)), "three");
    EXPECT_EQ(ov_map_entry_at(&map, 3)->key.kind, OV_VALUE_INTEGER);

    // A refused copy of a property name also releases the value.
    allocator_.succeed();
    ASSERT_TRUE(ov_object_define_property(&object, "8", nullptr, ov_value_integer(8)));
    ov_value doomed = ov_value_string("x");
    const uint64_t values_mid = live_values();
    allocator_.fail_after(0);
    EXPECT_FALSE(ov_object_define_property(&object, "9", "STRING", doomed));
    allocator_.succeed();
    EXPECT_EQ(live_values(), values_mid - 1);
    EXPECT_EQ(ov_value_as_object(&object)->property_count, 9u);

    ov_value_release(&array);
    ov_value_release(&map);
    ov_value_release(&object);
}

TEST_F(ContainerTest, ValuesOfAnotherRuntimeAreRefusedAndReleased) {
    ov_runtime *other = ov_runtime_create(nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    ov_execution_context *other_context = ov_execution_context_create(other, nullptr);
    ASSERT_EQ(ov_execution_context_enter(other_context), OV_STATUS_OK);
    ov_value foreign = ov_value_string("foreign");
    ov_value foreign2 = ov_value_copy(foreign);
    ov_value foreign3 = ov_value_copy(foreign);
    ov_value foreign4 = ov_value_copy(foreign);
    ASSERT_EQ(ov_execution_context_leave(other_context), OV_STATUS_OK);

    ov_value array = ov_value_array();
    ov_value map = ov_value_map();
    ov_value object = ov_value_object(nullptr);
    EXPECT_FALSE(ov_array_append(&array, foreign));
    EXPECT_FALSE(ov_map_set(&map, ov_value_string("k"), foreign2));
    EXPECT_FALSE(ov_map_set(&map, foreign3, ov_value_integer(1)));
    EXPECT_FALSE(ov_object_define_property(&object, "p", nullptr, foreign4));
    EXPECT_EQ(ov_map_count(&map), 0u);
    EXPECT_EQ(live_values(), 3u);  // "k" was released with the refused foreign value
    ov_value_release(&array);
    ov_value_release(&map);
    ov_value_release(&object);

    // All four references were dropped: the foreign runtime can go.
    ov_execution_context_destroy(other_context);
    EXPECT_EQ(ov_runtime_destroy(other), OV_STATUS_OK);
}

TEST_F(ContainerTest, MapKeysFollowValueEquality) {
    ov_value map = ov_value_map();
    ASSERT_TRUE(ov_map_set(&map, ov_value_integer(1), ov_value_string("first")));
    ASSERT_TRUE(ov_map_set(&map, ov_value_number(1.0), ov_value_string("second")));
    ASSERT_EQ(ov_map_count(&map), 1u);
    EXPECT_EQ(ov_map_entry_at(&map, 0)->key.kind, OV_VALUE_INTEGER);
    EXPECT_STREQ(ov_value_string_data(&ov_map_entry_at(&map, 0)->value), "second");

    // DECIMAL 1 is a different key from NUMBER 1.0 (but equal to INTEGER 1).
    ASSERT_TRUE(ov_map_set(&map, ov_value_string("Key"), ov_value_integer(2)));
    ov_value lower = ov_value_string("key");
    EXPECT_FALSE(ov_map_has(&map, &lower));
    ov_value_release(&lower);
    ov_value dec = decimal("1.0");
    EXPECT_STREQ(ov_value_string_data(ov_map_get(&map, &dec)), "second");
    ov_value_release(&dec);
    ASSERT_TRUE(ov_map_set(&map, ov_value_string("z"), ov_value_integer(3)));

    // Overwrite keeps the position; removal keeps the order of the rest.
    ASSERT_TRUE(ov_map_set(&map, ov_value_string("Key"), ov_value_integer(20)));
    EXPECT_EQ(ov_map_entry_at(&map, 1)->value.as.integer, 20);
    ov_value one = ov_value_integer(1);
    ov_value out;
    ASSERT_TRUE(ov_map_remove(&map, &one, &out));
    EXPECT_STREQ(ov_value_string_data(&out), "second");
    ov_value_release(&out);
    EXPECT_FALSE(ov_map_remove(&map, &one, &out));
    EXPECT_EQ(out.kind, OV_VALUE_NULL);
    EXPECT_STREQ(ov_value_string_data(&ov_map_entry_at(&map, 0)->key), "Key");
    EXPECT_STREQ(ov_value_string_data(&ov_map_entry_at(&map, 1)->key), "z");
    EXPECT_EQ(ov_map_entry_at(&map, 2), nullptr);
    EXPECT_EQ(ov_map_get(&map, nullptr), nullptr);
    ov_value_release(&map);
    EXPECT_EQ(live_values(), 0u);
}

// The linear meaning of a map, written from the definition: entries in insertion order, the
// first equal key answers.
struct ReferenceMap {
    std::vector<std::pair<ov_value, int64_t>> entries;  // keys borrowed from the key pool

    int64_t find(const ov_value *key) const {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (ov_value_equal(key, &entries[i].first)) {
                return static_cast<int64_t>(i);
            }
        }
        return -1;
    }
};

// A pool of keys with the traps of numeric equality, texts, and content-compared containers.
std::vector<ov_value> make_key_pool() {
    std::vector<ov_value> pool;
    for (int i = -40; i < 200; ++i) {
        pool.push_back(ov_value_integer(i));
    }
    for (int i = -5; i < 40; ++i) {
        pool.push_back(ov_value_number(i));
        pool.push_back(ov_value_number(i + 0.5));
        pool.push_back(decimal(std::to_string(i).c_str()));
        pool.push_back(decimal((std::to_string(i) + ".50").c_str()));
    }
    pool.push_back(ov_value_number(-0.0));
    pool.push_back(ov_value_number(NAN));
    pool.push_back(ov_value_number(INFINITY));
    pool.push_back(ov_value_number(9223372036854775808.0));
    pool.push_back(ov_value_integer(INT64_MAX));
    pool.push_back(ov_value_integer(INT64_MIN));
    pool.push_back(decimal("-9223372036854775808"));
    pool.push_back(decimal("9223372036854775808"));
    pool.push_back(ov_value_null());
    pool.push_back(ov_value_logical(0));
    pool.push_back(ov_value_logical(1));
    pool.push_back(ov_value_logical(0x201));
    for (int i = 0; i < 150; ++i) {
        pool.push_back(ov_value_string(("k" + std::to_string(i % 100)).c_str()));
    }
    pool.push_back(ov_value_date("k1"));
    pool.push_back(ov_value_string_n("a\0b", 3));
    pool.push_back(ov_value_string_n("a\0c", 3));
    // Texts of the lengths where hashing, comparing and the index's keeping of a key change
    // their way of reading, each also with one byte changed at its start, middle and end.
    pool.push_back(ov_value_string(""));
    for (const size_t length : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 33}) {
        const std::string base(length, 'q');
        pool.push_back(ov_value_string_n(base.data(), length));
        for (const size_t at : {size_t{0}, length / 2, length - 1}) {
            std::string changed = base;
            changed[at] = 'r';
            pool.push_back(ov_value_string_n(changed.data(), length));
        }
    }
    for (int i = 0; i < 12; ++i) {
        ov_value array = ov_value_array();
        EXPECT_TRUE(ov_array_append(&array, ov_value_integer(i % 6)));
        pool.push_back(array);
        ov_value map = ov_value_map();
        EXPECT_TRUE(ov_map_set(&map, ov_value_string("x"), ov_value_integer(i % 4)));
        pool.push_back(map);
    }
    return pool;
}

void expect_same_answers(const ov_value &map, const ReferenceMap &reference,
                         const std::vector<ov_value> &pool, int step) {
    ASSERT_EQ(ov_map_count(&map), reference.entries.size()) << "step " << step;
    for (size_t i = 0; i < reference.entries.size(); ++i) {
        const ov_map_entry *entry = ov_map_entry_at(&map, i);
        ASSERT_EQ(entry->key.kind, reference.entries[i].first.kind) << "step " << step;
        ASSERT_EQ(entry->key.as.word, reference.entries[i].first.as.word) << "step " << step;
        ASSERT_EQ(entry->value.as.integer, reference.entries[i].second) << "step " << step;
    }
    for (const ov_value &key : pool) {
        const int64_t expected = reference.find(&key);
        const ov_value *found = ov_map_get(&map, &key);
        if (expected < 0) {
            ASSERT_EQ(found, nullptr) << "step " << step << " key " << ov_value_kind_name(key.kind);
        } else {
            ASSERT_EQ(found, &ov_map_entry_at(&map, expected)->value)
                << "step " << step << " key " << ov_value_kind_name(key.kind);
        }
    }
}

// A small map scans its keys without hashes: texts must still differ by any one byte, at every
// length where the comparison reads them another way.
TEST_F(ContainerTest, SmallMapTellsTextsApartByEveryByte) {
    for (const size_t length : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 33}) {
        const std::string base(length, 'q');
        ov_value map = ov_value_map();
        ASSERT_TRUE(ov_map_set(&map, ov_value_string_n(base.data(), length), ov_value_integer(1)));
        ov_value same = ov_value_string_n(base.data(), length);
        EXPECT_TRUE(ov_map_has(&map, &same)) << length;
        ov_value_release(&same);
        for (size_t at = 0; at < length; ++at) {
            std::string changed = base;
            changed[at] = 'r';
            ov_value other = ov_value_string_n(changed.data(), length);
            EXPECT_FALSE(ov_map_has(&map, &other)) << length << " at " << at;
            ov_value_release(&other);
        }
        ov_value_release(&map);
    }
}

// Random sets, overwrites and removals over a map that grows well past the index threshold and
// shrinks again; after each step every key of the pool must be answered as the linear scan
// answers it (first equal key in insertion order).
TEST_F(ContainerTest, MapIndexAnswersLikeTheLinearScan) {
    std::vector<ov_value> pool = make_key_pool();
    std::mt19937 random(12345);
    ov_value map = ov_value_map();
    ReferenceMap reference;
    for (int step = 0; step < 3000; ++step) {
        const ov_value &key = pool[random() % pool.size()];
        const int action = static_cast<int>(random() % 10);
        if (action < 7 || step < 300) {
            const int64_t tag = step;
            const int64_t position = reference.find(&key);
            ASSERT_TRUE(ov_map_set(&map, ov_value_copy(key), ov_value_integer(tag)));
            if (position >= 0) {
                reference.entries[position].second = tag;
            } else {
                reference.entries.push_back({key, tag});
            }
        } else {
            const int64_t position = reference.find(&key);
            ov_value out;
            ASSERT_EQ(ov_map_remove(&map, &key, &out), position >= 0);
            if (position >= 0) {
                EXPECT_EQ(out.as.integer, reference.entries[position].second);
                reference.entries.erase(reference.entries.begin() + position);
            }
        }
        if (step % 97 == 0 || step > 2950) {
            expect_same_answers(map, reference, pool, step);
        }
    }
    EXPECT_NE(reinterpret_cast<ov_map_node *>(map.as.node)->index, nullptr);
    // A container key changed after insertion is still found by its new content (a key the map
    // holds itself: another of equal content may answer for it).
    const auto held_by_map = [&map](const ov_value &key) {
        for (uint64_t i = 0; i < ov_map_count(&map); ++i) {
            if (ov_map_entry_item(&map, i)->key.as.node == key.as.node) {
                return true;
            }
        }
        return false;
    };
    ov_value probe = ov_value_array();
    ASSERT_TRUE(ov_array_append(&probe, ov_value_integer(77)));
    bool changed = false;
    for (const ov_value &key : pool) {
        if (key.kind == OV_VALUE_ARRAY && held_by_map(key)) {
            ASSERT_TRUE(ov_array_set(const_cast<ov_value *>(&key), 0, ov_value_integer(77)));
            EXPECT_TRUE(ov_map_has(&map, &probe));
            changed = true;
            break;
        }
    }
    EXPECT_TRUE(changed);
    ov_value_release(&probe);
    ov_value_release(&map);
    for (ov_value &key : pool) {
        ov_value_release(&key);
    }
    EXPECT_EQ(live_values(), 0u);
}

// Numeric keys that are equal to one lookup key but not to each other: DECIMAL 5 and NUMBER 5.0
// both equal INTEGER 5, so the first inserted answers, with or without the index.
TEST_F(ContainerTest, MapLookupAnswersTheFirstEqualKeyInInsertionOrder) {
    for (int fill : {0, 40}) {
        ov_value map = ov_value_map();
        for (int i = 0; i < fill; ++i) {
            ASSERT_TRUE(
                ov_map_set(&map, ov_value_string(std::to_string(i).c_str()), ov_value_integer(-1)));
        }
        ASSERT_TRUE(ov_map_set(&map, decimal("5"), ov_value_string("decimal")));
        ASSERT_TRUE(ov_map_set(&map, ov_value_number(5.0), ov_value_string("number")));
        ASSERT_EQ(ov_map_count(&map), static_cast<uint64_t>(fill + 2));
        ov_value five = ov_value_integer(5);
        EXPECT_STREQ(ov_value_string_data(ov_map_get(&map, &five)), "decimal") << fill;
        ov_value number = ov_value_number(5.0);
        EXPECT_STREQ(ov_value_string_data(ov_map_get(&map, &number)), "number") << fill;
        ov_value out;
        ASSERT_TRUE(ov_map_remove(&map, &five, &out));
        EXPECT_STREQ(ov_value_string_data(&out), "decimal");
        ov_value_release(&out);
        EXPECT_STREQ(ov_value_string_data(ov_map_get(&map, &five)), "number") << fill;
        ov_value_release(&map);
    }
}

// A store whose entry the index cannot take is refused, the map as it was, rather than leave
// the map without its index (every store after it would scan the entries): the first index at
// the threshold, a table that must grow, a dense index that a key breaks, the side list of an
// ARRAY key. The same store succeeds once memory is there again, through the index.
TEST_F(ContainerTest, AStoreTheIndexCannotTakeIsRefusedAndTheMapStaysAsItWas) {
    struct index_case {
        const char *name;
        int keys;       // INTEGER keys stored first
        int64_t step;   // between keys: 1 keeps the index dense
        int allowed;     // requests allowed before the refusal (the entries' growth)
        bool text_key;   // the refused store's key: a text, an ARRAY, else the next INTEGER
        bool array_key;
    };
    const index_case cases[] = {
        {"the first index", 15, 1, 0, false, false},
        {"a table that grows", 32, 2, 1, false, false},
        {"a dense index broken by a text", 20, 1, 0, true, false},
        {"the side list of an ARRAY key", 20, 2, 0, false, true},
    };
    for (const index_case &c : cases) {
        ov_value map = ov_value_map();
        for (int i = 0; i < c.keys; ++i) {
            ASSERT_TRUE(ov_map_set(&map, ov_value_integer(i * c.step), ov_value_integer(i)));
        }
        auto *node = reinterpret_cast<ov_map_node *>(map.as.node);
        const ov_map_index *index_before = node->index;
        const auto key_for_store = [&] {
            return c.text_key    ? ov_value_string("text key")
                   : c.array_key ? ov_value_array()
                                 : ov_value_integer(c.keys * c.step);
        };
        const uint64_t values_before = live_values();
        ov_value key = key_for_store();
        ov_value value = ov_value_string("refused");
        allocator_.fail_after(static_cast<uint64_t>(c.allowed));
        EXPECT_FALSE(ov_map_set(&map, key, value)) << c.name;
        allocator_.succeed();
        EXPECT_EQ(ov_map_count(&map), static_cast<uint64_t>(c.keys)) << c.name;
        EXPECT_EQ(live_values(), values_before) << c.name << ": key and value released";
        EXPECT_EQ(node->index, index_before) << c.name;
        for (int i = 0; i < c.keys; ++i) {
            const ov_value key = ov_value_number(static_cast<double>(i * c.step));
            const ov_value *found = ov_map_get(&map, &key);
            ASSERT_NE(found, nullptr) << c.name << ", key " << i;
            EXPECT_EQ(found->as.integer, i) << c.name;
        }
        const ov_value missing = key_for_store();
        EXPECT_EQ(ov_map_item(&map, &missing), nullptr) << c.name;

        ASSERT_TRUE(ov_map_set(&map, key_for_store(), ov_value_integer(-1))) << c.name;
        EXPECT_NE(node->index, nullptr) << c.name;
        EXPECT_EQ(ov_map_item(&map, &missing)->as.integer, -1) << c.name;
        ov_value unheld = missing;
        ov_value_release(&unheld);
        ov_value_release(&map);
    }
}

TEST_F(ContainerTest, LookupsDoNotAllocate) {
    ov_value map = ov_value_map();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(
            ov_map_set(&map, ov_value_string(std::to_string(i).c_str()), ov_value_integer(i)));
    }
    ov_value key = ov_value_string("42");
    ov_value absent = ov_value_string("nope");
    const uint64_t before = allocator_.requests();
    for (int i = 0; i < 100; ++i) {
        ASSERT_NE(ov_map_get(&map, &key), nullptr);
        ASSERT_FALSE(ov_map_has(&map, &absent));
    }
    EXPECT_EQ(allocator_.requests(), before);
    ov_value_release(&key);
    ov_value_release(&absent);
    ov_value_release(&map);
}

TEST_F(ContainerTest, TextKeysStoreAndFindStringKeysWithoutAllocatingOnLookup) {
    ov_value map = ov_value_map();
    // Small and indexed maps alike; a text key never matches a non-STRING key.
    ASSERT_TRUE(ov_map_set(&map, ov_value_integer(500), ov_value_integer(-500)));
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(ov_map_set_text(&map, std::to_string(i).c_str(), ov_value_integer(i)));
    }
    ASSERT_TRUE(ov_map_set_text(&map, nullptr, ov_value_integer(100)));
    ASSERT_TRUE(ov_map_set_text(&map, "3", ov_value_integer(33)));  // replaced in place
    EXPECT_EQ(ov_map_count(&map), 42u);
    const uint64_t before = allocator_.requests();
    EXPECT_EQ(ov_map_get_text(&map, "3")->as.integer, 33);
    EXPECT_EQ(ov_map_get_text(&map, "39")->as.integer, 39);
    EXPECT_EQ(ov_map_get_text(&map, "")->as.integer, 100);
    EXPECT_EQ(ov_map_get_text(&map, "500"), nullptr);
    EXPECT_EQ(ov_map_get_text(&map, "40"), nullptr);
    EXPECT_EQ(allocator_.requests(), before);
    ov_value not_map = ov_value_integer(1);
    EXPECT_EQ(ov_map_get_text(&not_map, "3"), nullptr);
    const uint64_t live = live_values();
    EXPECT_FALSE(ov_map_set_text(&not_map, "x", ov_value_string("released")));
    EXPECT_EQ(live_values(), live);
    ov_value_release(&map);
}

TEST_F(ContainerTest, ObjectPropertiesMatchNamesWithoutCase) {
    ov_value object = ov_value_object(nullptr);
    ASSERT_TRUE(ov_object_define_property(&object, "Name", "STRING", ov_value_string("Ada")));
    EXPECT_FALSE(ov_object_define_property(&object, "NAME", nullptr, ov_value_string("dup")));
    EXPECT_FALSE(ov_object_define_property(&object, nullptr, nullptr, ov_value_string("x")));
    ov_value not_object = ov_value_map();
    EXPECT_FALSE(ov_object_define_property(&not_object, "a", nullptr, ov_value_string("x")));
    ov_value_release(&not_object);
    EXPECT_EQ(live_values(), 2u);

    ov_object_property *property = ov_object_find_property(&object, "nAmE");
    ASSERT_NE(property, nullptr);
    const ov_object_node *node = ov_value_as_object(&object);
    EXPECT_STREQ(ov_object_property_name(node, property), "Name");
    EXPECT_STREQ(ov_object_property_type_name(node, property), "STRING");
    ov_value_release(&property->value);  // replaced in place by whoever holds the record
    property->value = ov_value_integer(3);
    EXPECT_EQ(ov_object_find_property_const(&object, "name")->value.as.integer, 3);
    EXPECT_EQ(ov_object_find_property(&object, "missing"), nullptr);
    EXPECT_EQ(ov_object_find_property(&object, nullptr), nullptr);
    ov_value_release(&object);
    EXPECT_EQ(live_values(), 0u);
}

// A class "Node" whose instances hold Left and Right (Right typed), with that instance layout.
ov_class_metadata *node_class() {
    const uint32_t size = sizeof(ov_class_property_descriptor);
    const ov_class_property_descriptor properties[] = {{size, "Left", nullptr, 0},
                                                       {size, "Right", "Node", 0}};
    ov_class_metadata_descriptor d{sizeof d, "Node",     nullptr, nullptr, {1, 1},
                                   2,        properties, 0,       nullptr};
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_class_metadata *m = ov_class_metadata_create(nullptr, &d, &status);
    EXPECT_EQ(status, OV_STATUS_OK);
    EXPECT_TRUE(ov_class_metadata_set_instance_layout(m, properties, 2));
    return m;
}

// An object of a class with a layout costs its node and one property array: class name and
// property names are the metadata's, which the object keeps alive.
TEST_F(ContainerTest, LayoutPropertiesLendTheirNamesFromTheMetadata) {
    ov_class_metadata *m = node_class();
    const uint64_t before = allocator_.requests();
    ov_value object = ov_value_object(m);
    ASSERT_TRUE(ov_object_reserve_properties(&object, 2));
    ASSERT_TRUE(ov_object_define_layout_property(&object, ov_value_integer(1)));
    ASSERT_TRUE(ov_object_define_layout_property(&object, ov_value_integer(2)));
    EXPECT_EQ(allocator_.requests() - before, 2u) << "the node and the property array";
    ov_class_metadata_release(m);  // the object's own reference keeps the names

    const ov_object_node *node = ov_value_as_object(&object);
    EXPECT_EQ(ov_object_node_class_name(node), ov_class_metadata_name(m));
    EXPECT_EQ(node->layout_count, 2u);
    EXPECT_EQ(ov_object_property_name(node, &node->properties[1]),
              ov_class_metadata_instance_property(m, 1)->name);
    EXPECT_STREQ(
        ov_object_property_type_name(node, ov_object_find_property_const(&object, "RIGHT")),
        "Node");
    EXPECT_EQ(ov_object_find_property(&object, "left")->value.as.integer, 1);

    // Past the layout: refused and released; a property added by name owns its copies.
    EXPECT_FALSE(ov_object_define_layout_property(&object, ov_value_string("extra")));
    ASSERT_TRUE(ov_object_define_property(&object, "Extra", "STRING", ov_value_string("e")));
    EXPECT_EQ(node->layout_count, 2u);
    EXPECT_EQ(live_values(), 2u);
    ov_value_release(&object);
    EXPECT_EQ(live_values(), 0u);
}

TEST_F(ContainerTest, LayoutPropertiesFormAPrefixOfTheObject) {
    ov_class_metadata *m = node_class();
    {
        SCOPED_TRACE("a property defined by name first keeps the layout out");
        ov_value object = ov_value_object(m);
        ASSERT_TRUE(ov_object_define_property(&object, "Right", nullptr, ov_value_null()));
        EXPECT_FALSE(ov_object_define_layout_property(&object, ov_value_string("left")));
        ASSERT_TRUE(ov_object_define_property(&object, "Left", nullptr, ov_value_null()));
        EXPECT_EQ(ov_value_as_object(&object)->layout_count, 0u);
        EXPECT_EQ(live_values(), 1u);
        ov_value_release(&object);
    }
    {
        SCOPED_TRACE("no metadata, or metadata without a layout");
        ov_class_metadata_descriptor d{sizeof d, "Bare",  nullptr, nullptr, {1, 1},
                                       0,        nullptr, 0,       nullptr};
        ov_class_metadata *bare = ov_class_metadata_create(nullptr, &d, nullptr);
        ov_value plain = ov_value_object(nullptr);
        ov_value without = ov_value_object(bare);
        ov_class_metadata_release(bare);
        EXPECT_STREQ(ov_object_node_class_name(ov_value_as_object(&plain)), "Object");
        EXPECT_FALSE(ov_object_define_layout_property(&plain, ov_value_string("x")));
        EXPECT_FALSE(ov_object_define_layout_property(&without, ov_value_string("x")));
        ov_value not_object = ov_value_map();
        EXPECT_FALSE(ov_object_define_layout_property(&not_object, ov_value_string("x")));
        EXPECT_FALSE(ov_object_reserve_properties(&not_object, 2));
        EXPECT_EQ(live_values(), 3u);
        ov_value_release(&not_object);
        ov_value_release(&plain);
        ov_value_release(&without);
    }
    {
        SCOPED_TRACE("refused room leaves the object as it was");
        ov_value object = ov_value_object(m);
        allocator_.fail_reallocations();
        EXPECT_FALSE(ov_object_reserve_properties(&object, 2));
        EXPECT_FALSE(ov_object_define_layout_property(&object, ov_value_string("x")));
        allocator_.succeed();
        EXPECT_EQ(ov_value_as_object(&object)->property_count, 0u);
        EXPECT_TRUE(ov_object_define_layout_property(&object, ov_value_null()));
        ov_value_release(&object);
    }
    ov_class_metadata_release(m);
    EXPECT_EQ(live_values(), 0u);
}

// Names defined after the layout live beside the value records: every way the records move
// (the first such name, doubling, an explicit reserve, a refused growth) keeps each name with
// its value, and the layout's names stay the metadata's.
TEST_F(ContainerTest, NamesDefinedByNameMoveWithTheirValues) {
    ov_class_metadata *m = node_class();
    ov_value object = ov_value_object(m);
    ov_class_metadata_release(m);
    ASSERT_TRUE(ov_object_define_layout_nulls(&object, 2));
    const auto name = [](int i) { return "Extra" + std::to_string(i); };
    const auto check = [&](int defined) {
        const ov_object_node *node = ov_value_as_object(&object);
        ASSERT_EQ(node->property_count, 2u + static_cast<uint32_t>(defined));
        EXPECT_STREQ(ov_object_property_name(node, &node->properties[1]), "Right");
        EXPECT_STREQ(ov_object_property_type_name(node, &node->properties[1]), "Node");
        for (int i = 0; i < defined; ++i) {
            const ov_object_property *p = ov_object_find_property(&object, name(i).c_str());
            ASSERT_EQ(p, &node->properties[2 + i]) << name(i);
            EXPECT_STREQ(ov_object_property_name(node, p), name(i).c_str());
            EXPECT_STREQ(ov_object_property_type_name(node, p), i % 2 == 0 ? "INTEGER" : nullptr);
            EXPECT_EQ(p->value.as.integer, i);
        }
    };
    int defined = 0;
    for (; defined < 20; ++defined) {
        ASSERT_TRUE(ov_object_define_property(&object, name(defined).c_str(),
                                              defined % 2 == 0 ? "INTEGER" : nullptr,
                                              ov_value_integer(defined)));
    }
    check(defined);
    ASSERT_TRUE(ov_object_reserve_properties(&object, 64));
    check(defined);
    while (ov_value_as_object(&object)->property_count <
           ov_object_capacity(ov_value_as_object(&object))) {
        ASSERT_TRUE(ov_object_define_property(&object, name(defined).c_str(),
                                              defined % 2 == 0 ? "INTEGER" : nullptr,
                                              ov_value_integer(defined)));
        ++defined;
    }
    allocator_.fail_after(0);
    EXPECT_FALSE(ov_object_define_property(&object, "Refused", nullptr, ov_value_integer(0)));
    allocator_.succeed();
    check(defined);
    EXPECT_EQ(ov_object_find_property(&object, "refused"), nullptr);
    ov_value_release(&object);
    EXPECT_EQ(live_values(), 0u);
}

}  // namespace
