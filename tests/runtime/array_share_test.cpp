// ARRAYs read in place by shares: every change of a shared array first gives each share the
// elements as they were, a read does not, and shares end holding nothing.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "runtime/array_share.h"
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
    static std::string shared(const ov_array_share *share) {
        return joined(ov_array_share_items(share), share->count);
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
        ov_array_share *share = ov_array_share_begin(&array);
        EXPECT_EQ(share->copy, nullptr);
        EXPECT_EQ(ov_array_share_items(share), ov_array_item(&array, 0));
        ASSERT_TRUE(c.apply(&array));
        EXPECT_NE(share->copy, nullptr);
        EXPECT_EQ(shared(share), "012");
        EXPECT_EQ(current(&array), c.after);
        ov_array_share_end(share);
        ov_value_release(&array);
    }
    EXPECT_EQ(stats().live_values, 0u);
}

TEST_F(ArrayShareTest, ReadsCopyNothingAndTheShareKeepsTheArray) {
    ov_value array = texts(2);
    ov_array_share *share = ov_array_share_begin(&array);
    EXPECT_STREQ(ov_value_string_data(ov_array_item(&array, 1)), "1");
    EXPECT_EQ(ov_array_item(&array, 2), nullptr);
    EXPECT_EQ(share->copy, nullptr);
    // The last outside reference goes: the share still holds the array and its elements.
    ov_value_release(&array);
    EXPECT_EQ(stats().live_values, 3u);
    EXPECT_EQ(shared(share), "01");
    ov_array_share_end(share);
    EXPECT_EQ(stats().live_values, 0u);
}

// Two shares of one array: a change copies for both; a share that ends while the other still
// reads in place leaves the array shared, so the next change still copies for the other.
TEST_F(ArrayShareTest, EveryShareOfTheArrayGetsItsCopy) {
    ov_value array = texts(2);
    ov_array_share *outer = ov_array_share_begin(&array);
    ov_array_share *inner = ov_array_share_begin(&array);
    ASSERT_TRUE(ov_array_append(&array, ov_value_string("x")));
    EXPECT_EQ(shared(outer), "01");
    EXPECT_EQ(shared(inner), "01");
    ov_array_share_end(inner);
    ov_array_share_end(outer);

    outer = ov_array_share_begin(&array);
    inner = ov_array_share_begin(&array);
    ov_array_share_end(inner);
    ASSERT_TRUE(ov_array_set(&array, 0, ov_value_string("y")));
    EXPECT_EQ(shared(outer), "01x");
    EXPECT_EQ(current(&array), "y1x");
    ov_array_share_end(outer);
    // No share left: a change copies for nobody.
    ov_array_share *later = ov_array_share_begin(&array);
    ov_array_share_end(later);
    EXPECT_EQ(array.as.node->flags & OV_NODE_SHARED, 0u);
    ASSERT_TRUE(ov_array_set(&array, 0, ov_value_string("z")));
    EXPECT_EQ(current(&array), "z1x");
    ov_value_release(&array);
    EXPECT_EQ(stats().live_values, 0u);
}

}  // namespace
