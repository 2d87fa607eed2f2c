// The MAP index against the linear scan it stands in for: after every change, every probe key
// must find the first equal key, or none, exactly as a scan of the entries in insertion order
// finds it. The maps start with consecutive INTEGER keys (the index then keeps no table) and are
// changed in each way that keeps or breaks the sequence.
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/container_share.h"
#include "runtime/decimal.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/text_growth.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"

namespace {

// The position of the first key equal to `key`, by a scan of the entries.
uint64_t scanned_position(const ov_value *map, const ov_value *key) {
    for (uint64_t i = 0; i < ov_map_count(map); ++i) {
        if (ov_value_equal(key, &ov_map_entry_item(map, i)->key)) {
            return i;
        }
    }
    return UINT64_MAX;
}

// The lookups of every probe against the scan; `what` names the step.
void expect_lookups_agree(const ov_value *map, const std::vector<ov_value> &probes,
                          const std::string &what) {
    const auto *node = reinterpret_cast<const ov_map_node *>(map->as.node);
    for (size_t k = 0; k < probes.size(); ++k) {
        const uint64_t expected = scanned_position(map, &probes[k]);
        EXPECT_EQ(ov_map_find_position(node, &probes[k], 0), expected) << what << ", probe " << k;
        const ov_value *item = ov_map_item(map, &probes[k]);
        EXPECT_EQ(item, expected == UINT64_MAX ? nullptr : &ov_map_entry_item(map, expected)->value)
            << what << ", probe " << k;
    }
}

// A hashed table reports probes for its keys; an index of consecutive keys has no table.
bool keeps_no_table(const ov_value *map) {
    return ov_map_index_probe_total(reinterpret_cast<const ov_map_node *>(map->as.node)) == 0;
}

ov_value decimal(const char *text) {
    bool ok = false;
    ov_value value = ov_value_decimal(text, &ok);
    EXPECT_TRUE(ok) << text;
    return value;
}

// Keys around [first, first + count) in every kind that may or may not equal an INTEGER.
std::vector<ov_value> probes_around(int64_t first, int64_t count) {
    std::vector<ov_value> probes;
    const int64_t middle = first + count / 2;
    for (int64_t v : {first - 1, first, middle, first + (count - 1), int64_t{0}}) {
        probes.push_back(ov_value_integer(v));
    }
    int64_t past = 0;
    if (!__builtin_add_overflow(first, count, &past)) {
        probes.push_back(ov_value_integer(past));
    }
    probes.push_back(ov_value_integer(INT64_MIN));
    probes.push_back(ov_value_integer(INT64_MAX));
    probes.push_back(ov_value_number(static_cast<double>(middle)));
    probes.push_back(ov_value_number(static_cast<double>(middle) + 0.5));
    probes.push_back(ov_value_number(-0.0));
    probes.push_back(ov_value_number(std::nan("")));
    probes.push_back(ov_value_number(9223372036854775808.0));
    probes.push_back(decimal((std::to_string(middle) + ".000").c_str()));
    const int64_t last = first + (count - 1);
    probes.push_back(
        decimal(((last < 0 ? "-000" : "000") + std::to_string(last < 0 ? -last : last)).c_str()));
    probes.push_back(decimal((std::to_string(middle) + ".5").c_str()));
    probes.push_back(decimal("99999999999999999999999"));
    probes.push_back(ov_value_string(std::to_string(middle).c_str()));
    probes.push_back(ov_value_string("x"));
    probes.push_back(ov_value_logical(1));
    probes.push_back(ov_value_null());
    probes.push_back(ov_value_array());
    return probes;
}

void release_all(std::vector<ov_value> &values) {
    for (ov_value &value : values) {
        ov_value_release(&value);
    }
}

ov_value consecutive_map(int64_t first, int64_t count) {
    ov_value map = ov_value_map();
    for (int64_t i = 0; i < count; ++i) {
        EXPECT_TRUE(ov_map_set(&map, ov_value_integer(first + i), ov_value_integer(i)));
    }
    return map;
}

bool remove_integer(ov_value *map, int64_t key) {
    const ov_value probe = ov_value_integer(key);
    return ov_map_remove(map, &probe, nullptr);
}

using MapIndex = EnteredRuntime;

TEST_F(MapIndex, ConsecutiveIntegerKeysFindWhatAScanFinds) {
    for (int64_t first : {int64_t{1}, int64_t{0}, int64_t{-40}, INT64_MAX - 99}) {
        for (int64_t count : {int64_t{16}, int64_t{100}}) {
            ov_value map = consecutive_map(first, count);
            std::vector<ov_value> probes = probes_around(first, count);
            const std::string what =
                "first " + std::to_string(first) + ", count " + std::to_string(count);
            EXPECT_TRUE(keeps_no_table(&map)) << what;
            expect_lookups_agree(&map, probes, what);
            // A store under an existing key, even of another kind, keeps the sequence.
            EXPECT_TRUE(
                ov_map_set(&map, decimal(std::to_string(first + 3).c_str()), ov_value_integer(-1)));
            EXPECT_EQ(ov_map_count(&map), static_cast<uint64_t>(count));
            EXPECT_TRUE(keeps_no_table(&map)) << what;
            expect_lookups_agree(&map, probes, what + ", after a store");
            release_all(probes);
            ov_value_release(&map);
        }
    }
}

// Each change below is made to a map of the keys 1..100 and followed by every lookup.
TEST_F(MapIndex, ChangesThatKeepOrBreakTheSequence) {
    struct change {
        const char *name;
        std::function<void(ov_value *)> apply;
        bool sequence_kept;
    };
    const std::vector<change> changes = {
        {"append the next key",
         [](ov_value *m) { ASSERT_TRUE(ov_map_set(m, ov_value_integer(101), ov_value_null())); },
         true},
        {"remove the last key", [](ov_value *m) { ASSERT_TRUE(remove_integer(m, 100)); }, true},
        {"remove the first key", [](ov_value *m) { ASSERT_TRUE(remove_integer(m, 1)); }, true},
        {"remove the first key twice, then append the next",
         [](ov_value *m) {
             ASSERT_TRUE(remove_integer(m, 1));
             ASSERT_TRUE(remove_integer(m, 2));
             ASSERT_TRUE(ov_map_set(m, ov_value_integer(101), ov_value_null()));
         },
         true},
        {"remove a middle key", [](ov_value *m) { ASSERT_TRUE(remove_integer(m, 50)); }, false},
        {"append a key out of order",
         [](ov_value *m) { ASSERT_TRUE(ov_map_set(m, ov_value_integer(500), ov_value_null())); },
         false},
        {"append the next key as a NUMBER",
         [](ov_value *m) { ASSERT_TRUE(ov_map_set(m, ov_value_number(101.0), ov_value_null())); },
         false},
        {"append a text key",
         [](ov_value *m) { ASSERT_TRUE(ov_map_set(m, ov_value_string("x"), ov_value_null())); },
         false},
        {"append an ARRAY key",
         [](ov_value *m) { ASSERT_TRUE(ov_map_set(m, ov_value_array(), ov_value_null())); }, false},
        {"remove a middle key, then the keys after it and append them again",
         [](ov_value *m) {
             ASSERT_TRUE(remove_integer(m, 50));
             for (int64_t k = 51; k <= 100; ++k) {
                 ASSERT_TRUE(remove_integer(m, k));
             }
             for (int64_t k = 50; k <= 100; ++k) {
                 ASSERT_TRUE(ov_map_set(m, ov_value_integer(k), ov_value_null()));
             }
         },
         false},
        // ov_map_put lends its key: the map copies it only when it appends it.
        {"put the next key, lent",
         [](ov_value *m) {
             const ov_value key = ov_value_integer(101);
             ASSERT_TRUE(ov_map_put(m, &key, ov_value_null()));
         },
         true},
        {"put a text key, lent, then put it again",
         [](ov_value *m) {
             ov_value key = ov_value_string("x");
             ASSERT_TRUE(ov_map_put(m, &key, ov_value_integer(1)));
             ASSERT_TRUE(ov_map_put(m, &key, ov_value_string("replaced")));
             ov_value_release(&key);
             ASSERT_EQ(ov_map_count(m), 101u);
         },
         false},
    };
    for (const change &c : changes) {
        ov_value map = consecutive_map(1, 100);
        c.apply(&map);
        EXPECT_EQ(keeps_no_table(&map), c.sequence_kept) << c.name;
        std::vector<ov_value> probes = probes_around(1, 101);
        expect_lookups_agree(&map, probes, c.name);
        // The map goes on working whichever way the index went.
        ASSERT_TRUE(ov_map_set(&map, ov_value_integer(7), ov_value_integer(70)));
        expect_lookups_agree(&map, probes, std::string(c.name) + ", then a store");
        release_all(probes);
        ov_value_release(&map);
    }
}

// The sequence ends at the largest INTEGER: a key after it is no longer consecutive.
TEST_F(MapIndex, TheSequenceDoesNotWrapPastTheLargestInteger) {
    ov_value map = consecutive_map(INT64_MAX - 15, 16);
    ASSERT_TRUE(ov_map_set(&map, ov_value_integer(INT64_MIN), ov_value_null()));
    EXPECT_FALSE(keeps_no_table(&map));
    std::vector<ov_value> probes = probes_around(INT64_MAX - 15, 16);
    expect_lookups_agree(&map, probes, "after INT64_MIN");
    release_all(probes);
    ov_value_release(&map);
}

// `m[k] = m[k] + 1` stores through the key it has just read: whatever happened to the map or to
// the key in between, the store must land where a scan finds the key's bytes, or append. Keys
// short enough for the index to hold whole and keys it names by their node take each change.
TEST_F(MapIndex, AStoreAfterAReadOfTheSameKeyLandsWhereAScanFindsIt) {
    struct change {
        const char *name;
        std::function<void(ov_value *map, ov_value *key, const std::function<std::string(int)> &)>
            apply;
        int stored_as;  // the key's bytes when it is stored: key(stored_as)
    };
    using namer = std::function<std::string(int)>;
    const auto remove_text = [](ov_value *m, const std::string &text) {
        const ov_value key = ov_value_string(text.c_str());
        const bool removed = ov_map_remove(m, &key, nullptr);
        ov_value held = key;
        ov_value_release(&held);
        return removed;
    };
    const change changes[] = {
        {"nothing", [](ov_value *, ov_value *, const namer &) {}, 20},
        {"an earlier entry removed",
         [&](ov_value *m, ov_value *, const namer &key) { ASSERT_TRUE(remove_text(m, key(3))); },
         20},
        {"the entry found removed",
         [&](ov_value *m, ov_value *, const namer &key) { ASSERT_TRUE(remove_text(m, key(20))); },
         20},
        {"the entry found removed and its key stored again",
         [&](ov_value *m, ov_value *, const namer &key) {
             ASSERT_TRUE(remove_text(m, key(20)));
             ASSERT_TRUE(ov_map_set(m, ov_value_string(key(20).c_str()), ov_value_integer(-5)));
         },
         20},
        {"the entry found removed and a DATE of the same bytes stored",
         [&](ov_value *m, ov_value *, const namer &key) {
             ASSERT_TRUE(remove_text(m, key(20)));
             ASSERT_TRUE(ov_map_set(m, ov_value_date(key(20).c_str()), ov_value_integer(-5)));
         },
         20},
        {"the entries before it removed and stored again",
         [&](ov_value *m, ov_value *, const namer &key) {
             for (int i = 0; i < 20; ++i) {
                 ASSERT_TRUE(remove_text(m, key(i)));
                 ASSERT_TRUE(ov_map_set(m, ov_value_string(key(i).c_str()), ov_value_integer(i)));
             }
         },
         20},
        {"the table grown",
         [](ov_value *m, ov_value *, const namer &key) {
             for (int i = 1000; i < 1200; ++i) {
                 ASSERT_TRUE(ov_map_set(m, ov_value_string(key(i).c_str()), ov_value_integer(i)));
             }
         },
         20},
        {"a loop's share of the map given its copy by a store",
         [](ov_value *m, ov_value *, const namer &key) {
             ov_share *share = ov_share_begin(m);
             ASSERT_TRUE(ov_map_set(m, ov_value_string(key(1000).c_str()), ov_value_integer(0)));
             ov_share_end(share);
         },
         20},
        {"the key itself grown to other bytes, then hashed by another map's lookup",
         [](ov_value *, ov_value *key, const namer &) {
             ASSERT_TRUE(ov_value_string_append(key, "1", 1));
             ov_value other = ov_value_map();
             for (int i = 0; i < 40; ++i) {
                 ASSERT_TRUE(ov_map_set(&other, ov_value_integer(i * 7), ov_value_null()));
             }
             EXPECT_EQ(ov_map_item(&other, key), nullptr);
             ov_value_release(&other);
         },
         201},
    };
    for (const char *prefix : {"k", "a-long-key-"}) {
        const namer key_text = [prefix](int i) { return prefix + std::to_string(i); };
        for (const change &c : changes) {
            const std::string what = std::string(c.name) + ", keys " + key_text(0);
            ov_value map = ov_value_map();
            for (int i = 0; i < 40; ++i) {
                ASSERT_TRUE(
                    ov_map_set(&map, ov_value_string(key_text(i).c_str()), ov_value_integer(i)));
            }
            ASSERT_TRUE(ov_map_set(&map, ov_value_string(key_text(201).c_str()),
                                   ov_value_integer(201)));
            // A key made afresh, as a word split from a line is.
            ov_value key = ov_value_string(key_text(20).c_str());
            ASSERT_NE(ov_map_item(&map, &key), nullptr) << what;
            c.apply(&map, &key, key_text);
            ASSERT_TRUE(ov_map_put(&map, &key, ov_value_integer(-1))) << what;
            const ov_value stored_as = ov_value_string(key_text(c.stored_as).c_str());
            uint64_t found = 0;
            for (uint64_t i = 0; i < ov_map_count(&map); ++i) {
                const ov_map_entry *entry = ov_map_entry_item(&map, i);
                if (ov_value_equal(&entry->key, &stored_as)) {
                    found++;
                    EXPECT_EQ(entry->value.as.integer, -1) << what;
                } else {
                    EXPECT_NE(entry->value.as.integer, -1) << what << ", entry " << i;
                }
            }
            EXPECT_EQ(found, 1u) << what;
            ov_value held = stored_as;
            ov_value_release(&held);
            ov_value_release(&key);
            ov_value_release(&map);
        }
    }
}

// The collector releases the keys of a map it tears down before the map is freed, and code that
// runs in between (a finalizer) may still look the map up: it must not reach the released keys
// through the index.
TEST_F(MapIndex, AMapWhoseKeysTheCollectorReleasedFindsNothing) {
    ov_value map = ov_value_map();
    for (int i = 0; i < 40; ++i) {
        const std::string text = (i % 2 == 0 ? "w" : "a-long-key-") + std::to_string(i);
        ASSERT_TRUE(ov_map_set(&map, ov_value_string(text.c_str()), ov_value_integer(i)));
    }
    ov_heap_node *node = map.as.node;
    node->flags |= OV_NODE_COLLECTING;
    ov_runtime_detach_tracked_edges(node);
    for (const char *text : {"w20", "a-long-key-21", "absent"}) {
        ov_value key = ov_value_string(text);
        EXPECT_EQ(ov_map_item(&map, &key), nullptr) << text;
        ov_value_release(&key);
    }
    ov_runtime_destroy_tracked_node(node, false);
}

}  // namespace
