// Texts that grow in place: who may grow, what the text then reads, and that the runtime's
// counters move exactly as for a new text replacing the old one.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/value.h"
#include "support/entered_runtime.h"

namespace {

using TextGrowthTest = EnteredRuntime;

std::string bytes_of(const ov_value &text) {
    return std::string(ov_value_string_data(&text), ov_value_string_length(&text));
}

TEST_F(TextGrowthTest, RoomIsASmallStepFunctionOfTheSize) {
    EXPECT_EQ(ov_text_room(1), 16u);
    EXPECT_EQ(ov_text_room(16), 16u);
    EXPECT_EQ(ov_text_room(17), 18u);
    EXPECT_EQ(ov_text_room(1000), 1024u);
    EXPECT_EQ(ov_text_room(1025), 1152u);
    // Every size within one step maps to that step, so the room follows from the length alone;
    // and the spare part is at most an eighth.
    for (uint64_t bytes = 1; bytes < 5000; ++bytes) {
        const uint64_t room = ov_text_room(bytes);
        ASSERT_GE(room, bytes);
        ASSERT_EQ(ov_text_room(room), room) << bytes;
        ASSERT_LE(room - bytes, bytes < 16 ? 16 : bytes / 8) << bytes;
    }
}

TEST_F(TextGrowthTest, ConcatenationJoinsBytesWithNulInside) {
    ov_value joined = ov_value_string_concat("a\0b", 3, "cd", 2);
    EXPECT_EQ(bytes_of(joined), std::string("a\0bcd", 5));
    EXPECT_EQ(ov_value_string_data(&joined)[5], '\0');
    ov_value_release(&joined);
    ov_value empty = ov_value_string_concat(nullptr, 7, nullptr, 0);
    EXPECT_EQ(ov_value_string_length(&empty), 0u);
    ov_value_release(&empty);
}

TEST_F(TextGrowthTest, OnlyATextHeldByTheCallerAloneMayGrow) {
    ov_value text = ov_value_string("abc");
    EXPECT_TRUE(ov_value_string_is_held_by(&text, 1));
    ov_value copy = ov_value_copy(text);
    EXPECT_FALSE(ov_value_string_is_held_by(&text, 1));
    EXPECT_TRUE(ov_value_string_is_held_by(&text, 2));
    ov_value_release(&copy);
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_weak_reference *weak = ov_weak_reference_create(runtime_, &text, &status);
    ASSERT_EQ(status, OV_STATUS_OK);
    EXPECT_FALSE(ov_value_string_is_held_by(&text, 1));
    ov_weak_reference_release(weak);
    EXPECT_TRUE(ov_value_string_is_held_by(&text, 1));
    ov_value date = ov_value_date("2024-01-02");
    EXPECT_FALSE(ov_value_string_is_held_by(&date, 1));
    ov_value number = ov_value_integer(1);
    EXPECT_FALSE(ov_value_string_is_held_by(&number, 1));
    ov_value_release(&date);
    ov_value_release(&text);
}

TEST_F(TextGrowthTest, GrowingReadsAsTheJoinedTextAcrossManyMoves) {
    // From a text made without room and from a concatenation's result.
    ov_value texts[] = {ov_value_string("x"), ov_value_string_concat("x", 1, nullptr, 0)};
    for (ov_value &text : texts) {
        std::string expected = "x";
        for (int i = 0; i < 3000; ++i) {
            const std::string piece = std::to_string(i % 97) + ",";
            ov_value_string_append(&text, piece.data(), piece.size());
            expected += piece;
            ASSERT_EQ(ov_value_string_length(&text), expected.size());
            ASSERT_EQ(ov_value_string_data(&text)[expected.size()], '\0');
        }
        EXPECT_EQ(bytes_of(text), expected);
        ov_value_release(&text);
    }
}

TEST_F(TextGrowthTest, AnEmptyAppendLeavesATextWithoutRoom) {
    // 'Hello, ' + '' + '!' on a text loaded without room: the second append must grow it.
    ov_value text = ov_value_string("Hello, ");
    ov_value_string_append(&text, "", 0);
    ov_value_string_append(&text, "!", 1);
    EXPECT_EQ(bytes_of(text), "Hello, !");
    ov_value_release(&text);
}

TEST_F(TextGrowthTest, CountersMoveAsForANewTextReplacingTheOld) {
    ov_value text = ov_value_string_concat("ab", 2, "cd", 2);
    const uint64_t id = ov_value_object_id(&text);
    const ov_runtime_stats before = stats();
    ov_value_string_append(&text, "ef", 2);
    const ov_runtime_stats after = stats();
    EXPECT_EQ(bytes_of(text), "abcdef");
    EXPECT_GT(ov_value_object_id(&text), id);
    EXPECT_EQ(after.live_values, before.live_values);
    EXPECT_EQ(after.tracked_bytes, before.tracked_bytes);
    EXPECT_EQ(after.allocations_since_collection, before.allocations_since_collection + 1);
    // The new text and the old one were alive together for a moment.
    const uint64_t node_bytes = text.as.node->node_bytes;
    EXPECT_GE(after.peak_tracked_bytes, before.tracked_bytes + node_bytes);

    // The same counters through the copying path, for comparison.
    ov_value other = ov_value_string("abcd");
    const ov_runtime_stats copy_before = stats();
    ov_value joined = ov_value_string_concat(ov_value_string_data(&other), 4, "ef", 2);
    ov_value_release(&other);
    const ov_runtime_stats copy_after = stats();
    EXPECT_EQ(copy_after.live_values, copy_before.live_values);
    EXPECT_EQ(copy_after.allocations_since_collection,
              copy_before.allocations_since_collection + 1);
    ov_value_release(&joined);
    ov_value_release(&text);
}

}  // namespace
