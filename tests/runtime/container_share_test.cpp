// ARRAYs and MAPs read in place by shares: every change of a shared container first gives each
// share the elements or entries as they were, a read does not, and shares end holding nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/container_share.h"
#include "runtime/json.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"

namespace {

class ArrayShareTest : public EnteredRuntime {
protected:
    // An ARRAY of the texts "0" .. "count - 1": heap elements, so references are counted.
    static ov_value texts(uint64_t count) {
        ov_value array = ov_value_array();
        for (uint64_t i = 0; i < count; ++i) {
            EXPECT_TRUE(ov_array_append(&array, ov_value_string(std::to_string(i).c_str())));
        }
        return array;
    }
    static std::string joined(const ov_value *items, uint64_t count) {
        std::string text;
        for (uint64_t i = 0; i < count; ++i) {
            text += ov_value_string_data(&items[i]);
        }
        return text;
    }
    static std::string shared(const ov_share *share) {
        return joined(ov_share_items(share), share->count);
    }
    static std::string current(const ov_value *array) {
        return joined(ov_array_at(array, 0), ov_array_count(array));
    }
};

// Each way of changing an array, done while a share reads it.
TEST_F(ArrayShareTest, EveryChangeLeavesTheShareWithTheOldElements) {
    struct change {
        const char *name;
        bool (*apply)(ov_value *array);
        const char *after;
    };
    const change changes[] = {
        {"append", [](ov_value *a) { return ov_array_append(a, ov_value_string("x")); }, "012x"},
        {"set", [](ov_value *a) { return ov_array_set(a, 1, ov_value_string("x")); }, "0x2"},
        {"insert", [](ov_value *a) { return ov_array_insert(a, 0, ov_value_string("x")); },
         "x012"},
        {"remove", [](ov_value *a) { return ov_array_remove(a, 2, nullptr); }, "01"},
        {"remove range", [](ov_value *a) { return ov_array_remove_range(a, 0, 2); }, "2"},
        {"write through ov_array_at",
         [](ov_value *a) {
             ov_value *slot = ov_array_at(a, 0);
             ov_value_release(slot);
             *slot = ov_value_string("x");
             return true;
         },
         "x12"},
    };
    for (const change &c : changes) {
        SCOPED_TRACE(c.name);
        ov_value array = texts(3);
        ov_share *share = ov_share_begin(&array);
        EXPECT_EQ(share->copy, nullptr);
        EXPECT_EQ(ov_share_items(share), ov_array_item(&array, 0));
        ASSERT_TRUE(c.apply(&array));
        EXPECT_NE(share->copy, nullptr);
        EXPECT_EQ(shared(share), "012");
        EXPECT_EQ(current(&array), c.after);
        ov_share_end(share);
        ov_value_release(&array);
    }
    EXPECT_EQ(stats().live_values, 0u);
}

TEST_F(ArrayShareTest, ReadsCopyNothingAndTheShareKeepsTheArray) {
    ov_value array = texts(2);
    ov_share *share = ov_share_begin(&array);
    EXPECT_STREQ(ov_value_string_data(ov_array_item(&array, 1)), "1");
    EXPECT_EQ(ov_array_item(&array, 2), nullptr);
    EXPECT_EQ(share->copy, nullptr);
    // The last outside reference goes: the share still holds the array and its elements.
    ov_value_release(&array);
    EXPECT_EQ(stats().live_values, 3u);
    EXPECT_EQ(shared(share), "01");
    ov_share_end(share);
    EXPECT_EQ(stats().live_values, 0u);
}

// Two shares of one array: a change copies for both; a share that ends while the other still
// reads in place leaves the array shared, so the next change still copies for the other.
TEST_F(ArrayShareTest, EveryShareOfTheArrayGetsItsCopy) {
    ov_value array = texts(2);
    ov_share *outer = ov_share_begin(&array);
    ov_share *inner = ov_share_begin(&array);
    ASSERT_TRUE(ov_array_append(&array, ov_value_string("x")));
    EXPECT_EQ(shared(outer), "01");
    EXPECT_EQ(shared(inner), "01");
    ov_share_end(inner);
    ov_share_end(outer);

    outer = ov_share_begin(&array);
    inner = ov_share_begin(&array);
    ov_share_end(inner);
    ASSERT_TRUE(ov_array_set(&array, 0, ov_value_string("y")));
    EXPECT_EQ(shared(outer), "01x");
    EXPECT_EQ(current(&array), "y1x");
    ov_share_end(outer);
    // No share left: a change copies for nobody.
    ov_share *later = ov_share_begin(&array);
    ov_share_end(later);
    EXPECT_EQ(array.as.node->flags & OV_NODE_SHARED, 0u);
    ASSERT_TRUE(ov_array_set(&array, 0, ov_value_string("z")));
    EXPECT_EQ(current(&array), "z1x");
    ov_value_release(&array);
    EXPECT_EQ(stats().live_values, 0u);
}

class MapShareTest : public EnteredRuntime {
protected:
    // A MAP of "k0" = "0" .. "k<count - 1>" = "<count - 1>": heap keys and values.
    static ov_value texts(uint64_t count) {
        ov_value map = ov_value_map();
        for (uint64_t i = 0; i < count; ++i) {
            const std::string text = std::to_string(i);
            EXPECT_TRUE(ov_map_set_text(&map, ("k" + text).c_str(), ov_value_string(text.c_str())));
        }
        return map;
    }
    static std::string joined(const ov_map_entry *entries, uint64_t count) {
        std::string text;
        for (uint64_t i = 0; i < count; ++i) {
            text += std::string(ov_value_string_data(&entries[i].key)) + "=" +
                    ov_value_string_data(&entries[i].value) + " ";
        }
        return text;
    }
    static std::string shared(const ov_share *share) {
        std::string text;
        for (uint64_t i = 0; i < share->count; ++i) {
            ov_value key = ov_share_key(share, i);
            text += std::string(ov_value_string_data(&key)) + "=" +
                    ov_value_string_data(ov_share_value(share, i)) + " ";
            ov_value_release(&key);
        }
        return text;
    }
    static std::string current(const ov_value *map) {
        return joined(ov_map_entry_item(map, 0), ov_map_count(map));
    }
    static void overwrite(ov_value *slot) {
        ov_value_release(slot);
        *slot = ov_value_string("x");
    }
};

// Each way of changing a map, done while a share reads it; the large map keeps a hash index,
// which must still find every key after the share took its copy and the entries moved.
TEST_F(MapShareTest, EveryChangeLeavesTheShareWithTheOldEntries) {
    struct change {
        const char *name;
        bool (*apply)(ov_value *map);
        const char *after;
    };
    const change changes[] = {
        {"overwrite", [](ov_value *m) { return ov_map_set_text(m, "k1", ov_value_string("x")); },
         "k0=0 k1=x k2=2 "},
        {"new key", [](ov_value *m) { return ov_map_set_text(m, "kx", ov_value_string("x")); },
         "k0=0 k1=1 k2=2 kx=x "},
        {"remove the first",
         [](ov_value *m) {
             ov_value key = ov_value_string("k0");
             const bool removed = ov_map_remove(m, &key, nullptr);
             ov_value_release(&key);
             return removed;
         },
         "k1=1 k2=2 "},
        {"remove them all",
         [](ov_value *m) {
             while (ov_map_count(m) > 0) {
                 ov_value key = ov_value_copy(ov_map_entry_item(m, 0)->key);
                 const bool removed = ov_map_remove(m, &key, nullptr);
                 ov_value_release(&key);
                 if (!removed) {
                     return false;
                 }
             }
             return true;
         },
         ""},
        {"write through ov_map_get",
         [](ov_value *m) {
             ov_value key = ov_value_string("k2");
             overwrite(ov_map_get(m, &key));
             ov_value_release(&key);
             return true;
         },
         "k0=0 k1=1 k2=x "},
        {"write through ov_map_get_text",
         [](ov_value *m) {
             overwrite(ov_map_get_text(m, "k0"));
             return true;
         },
         "k0=x k1=1 k2=2 "},
        {"write through ov_map_entry_at",
         [](ov_value *m) {
             overwrite(&ov_map_entry_at(m, 1)->value);
             return true;
         },
         "k0=0 k1=x k2=2 "},
    };
    for (const uint64_t size : {uint64_t{3}, uint64_t{40}}) {
        for (const change &c : changes) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(size));
            ov_value map = texts(size);
            const std::string before = current(&map);
            ov_share *share = ov_share_begin(&map);
            EXPECT_EQ(share->copy, nullptr);
            EXPECT_EQ(ov_share_entries(share), ov_map_entry_item(&map, 0));
            ASSERT_TRUE(c.apply(&map));
            EXPECT_NE(share->copy, nullptr);
            EXPECT_EQ(shared(share), before);
            if (size == 3) {
                EXPECT_EQ(current(&map), c.after);
            }
            // Every key left is still found (through the index of the large map).
            for (uint64_t i = 0; i < ov_map_count(&map); ++i) {
                const ov_map_entry *entry = ov_map_entry_item(&map, i);
                EXPECT_EQ(ov_map_item(&map, &entry->key), &entry->value);
            }
            ov_share_end(share);
            ov_value_release(&map);
        }
    }
    EXPECT_EQ(stats().live_values, 0u);
}

// What a FOR EACH body may do that only reads: no copy.
TEST_F(MapShareTest, ReadsCopyNothing) {
    ov_value map = texts(20);
    ov_value same = texts(20);
    ov_share *share = ov_share_begin(&map);
    ov_value key = ov_value_string("k3");
    EXPECT_STREQ(ov_value_string_data(ov_map_item(&map, &key)), "3");
    EXPECT_TRUE(ov_map_has(&map, &key));
    EXPECT_STREQ(ov_value_string_data(ov_map_item_text(&map, "k4")), "4");
    EXPECT_STREQ(ov_value_string_data(&ov_map_entry_item(&map, 5)->value), "5");
    EXPECT_EQ(ov_map_item_text(&map, "absent"), nullptr);
    // Asking for a writable pointer to a key the map lacks lends nothing, so copies nothing.
    EXPECT_EQ(ov_map_get_text(&map, "absent"), nullptr);
    EXPECT_EQ(ov_map_entry_at(&map, 20), nullptr);
    ov_value absent = ov_value_string("absent");
    EXPECT_FALSE(ov_map_remove(&map, &absent, nullptr));
    EXPECT_TRUE(ov_value_equal(&map, &same));
    char *json = nullptr;
    char *error = nullptr;
    ASSERT_TRUE(ov_json_encode_value(&map, &json, &error));
    std::free(json);
    char *text = ov_value_to_string(&map);
    ov_value_string_free(text);
    EXPECT_EQ(share->copy, nullptr);
    ov_value_release(&absent);
    ov_value_release(&key);
    ov_value_release(&same);
    ov_share_end(share);
    EXPECT_EQ(map.as.node->flags & OV_NODE_SHARED, 0u);
    ov_value_release(&map);
    EXPECT_EQ(stats().live_values, 0u);
}

// Two shares of one map, the inner ending first: the outer still reads in place, and a change
// after the inner ended copies for the outer only.
TEST_F(MapShareTest, NestedSharesOfOneMap) {
    ov_value map = texts(2);
    ov_share *outer = ov_share_begin(&map);
    ov_share *inner = ov_share_begin(&map);
    ASSERT_TRUE(ov_map_set_text(&map, "k0", ov_value_string("x")));
    EXPECT_EQ(shared(outer), "k0=0 k1=1 ");
    EXPECT_EQ(shared(inner), "k0=0 k1=1 ");
    ov_share_end(inner);
    ov_share_end(outer);

    outer = ov_share_begin(&map);
    inner = ov_share_begin(&map);
    ov_share_end(inner);
    EXPECT_EQ(outer->copy, nullptr);
    ov_value key = ov_value_string("k1");
    ASSERT_TRUE(ov_map_remove(&map, &key, nullptr));
    EXPECT_EQ(shared(outer), "k0=x k1=1 ");
    EXPECT_EQ(current(&map), "k0=x ");
    ov_share_end(outer);
    ov_value_release(&key);
    ov_value_release(&map);
    EXPECT_EQ(stats().live_values, 0u);
}

// A map in a cycle, dropped by everything but a share: the collector keeps it (and what the
// share's copy holds) while the share lasts, and frees the cycle once the share ended.
TEST_F(MapShareTest, ACycleHeldByAShareLivesUntilTheShareEnds) {
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "with a copy" : "read in place");
        ov_value map = texts(2);
        ASSERT_TRUE(ov_map_set_text(&map, "self", ov_value_copy(map)));
        ov_share *share = ov_share_begin(&map);
        if (changed) {
            ASSERT_TRUE(ov_map_set_text(&map, "self", ov_value_null()));
            ASSERT_TRUE(ov_map_set_text(&map, "again", ov_value_copy(map)));
        }
        ov_value_release(&map);
        const uint64_t live = stats().live_values;
        ASSERT_EQ(ov_runtime_collect_cycles_full(runtime_, nullptr), OV_STATUS_OK);
        EXPECT_EQ(stats().live_values, live);
        ASSERT_EQ(share->count, 3u);
        EXPECT_STREQ(ov_value_string_data(ov_share_value(share, 1)), "1");
        EXPECT_EQ(ov_share_value(share, 2)->as.node, &share->node->header);
        ov_share_end(share);
        ASSERT_EQ(ov_runtime_collect_cycles_full(runtime_, nullptr), OV_STATUS_OK);
        EXPECT_EQ(stats().live_values, 0u);
    }
}

}  // namespace
