// Texts that grow in place: who may grow, what the text then reads, and that the runtime's
// counters move exactly as for a new text replacing the old one.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/text_growth.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"

namespace {

using TextGrowthTest = EnteredRuntime;

std::string bytes_of(const ov_value &text) {
    return std::string(ov_value_string_data(&text), ov_value_string_length(&text));
}

ov_value concat(const char *a, uint64_t la, const char *b, uint64_t lb) {
    ov_value joined;
    EXPECT_TRUE(ov_value_string_concat(a, la, b, lb, &joined));
    return joined;
}

TEST_F(TextGrowthTest, RoomIsASmallStepFunctionOfTheSize) {
    EXPECT_EQ(ov_text_room(1), 16u);
    EXPECT_EQ(ov_text_room(16), 16u);
    // Small rooms are the usable sizes of the system allocator's chunks.
    EXPECT_EQ(ov_text_room(17), 24u);
    EXPECT_EQ(ov_text_room(25), 40u);
    EXPECT_EQ(ov_text_room(248), 248u);
    EXPECT_EQ(ov_text_room(249), 256u);
    EXPECT_EQ(ov_text_room(1000), 1024u);
    EXPECT_EQ(ov_text_room(1025), 1152u);
    // Every size within one step maps to that step, so the room follows from the length alone;
    // and the spare part is at most an eighth (15 bytes for the small ones).
    for (uint64_t bytes = 1; bytes < 5000; ++bytes) {
        const uint64_t room = ov_text_room(bytes);
        ASSERT_GE(room, bytes);
        ASSERT_EQ(ov_text_room(room), room) << bytes;
        ASSERT_LE(room - bytes, bytes < 248 ? 15 : bytes / 8) << bytes;
    }
}

TEST_F(TextGrowthTest, AWideRoomGrowsByAThirdAtLeastEachStep) {
    EXPECT_EQ(ov_text_wide_room(248), 248u);
    EXPECT_EQ(ov_text_wide_room(249), 256u);
    EXPECT_EQ(ov_text_wide_room(257), 384u);
    EXPECT_EQ(ov_text_wide_room(385), 512u);
    // A step function of the length, never below the plain room, and the step after a room is a
    // third to a half larger: a text that grows moves O(log n) times.
    for (uint64_t bytes = 1; bytes < 100000; ++bytes) {
        const uint64_t room = ov_text_wide_room(bytes);
        ASSERT_GE(room, ov_text_room(bytes)) << bytes;
        ASSERT_EQ(ov_text_wide_room(room), room) << bytes;
        if (room >= 256) {
            const uint64_t next = ov_text_wide_room(room + 1);
            ASSERT_GE(next - room, room / 3) << bytes;
            ASSERT_LE(next - room, room / 2) << bytes;
        }
    }
}

TEST_F(TextGrowthTest, AMovedTextKeepsItsWideRoomAndMovesRarely) {
    // One byte at a time from 300 bytes to 300,000: with a room an eighth larger at each move
    // the data could move about sixty times; a wide room moves it about twenty at most.
    ov_value text = ov_value_string(std::string(300, 'x').c_str());
    const char *data = ov_value_string_data(&text);
    int moves = 0;
    for (int i = 0; i < 300000; ++i) {
        ASSERT_TRUE(ov_value_string_append(&text, "y", 1));
        ASSERT_NE(text.as.node->flags & OV_NODE_TEXT_WIDE, 0u) << i;
        if (ov_value_string_data(&text) != data) {
            data = ov_value_string_data(&text);
            ++moves;
        }
    }
    EXPECT_GE(moves, 1);
    EXPECT_LE(moves, 25);
    EXPECT_EQ(ov_value_string_length(&text), 300300u);
    ov_value_release(&text);
}

TEST_F(TextGrowthTest, CuttingBackReadsAsTheShorterTextAndGrowsAgain) {
    ov_value text = concat("abc", 3, nullptr, 0);
    const std::string piece(500, 'p');
    ASSERT_TRUE(ov_value_string_append(&text, piece.data(), piece.size()));
    ov_value_string_cut_back(&text, 3);
    EXPECT_EQ(bytes_of(text), "abc");
    EXPECT_EQ(ov_value_string_data(&text)[3], '\0');
    // Its room follows from the shorter length, which the data holds many times over.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(ov_value_string_append(&text, piece.data(), piece.size()));
    }
    EXPECT_EQ(ov_value_string_length(&text), 3u + 100 * piece.size());
    ov_value_string_cut_back(&text, 10);
    EXPECT_EQ(bytes_of(text), "abc" + piece.substr(0, 7));
    ov_value_release(&text);
}

TEST_F(TextGrowthTest, ConcatenationJoinsBytesWithNulInside) {
    ov_value joined = concat("a\0b", 3, "cd", 2);
    EXPECT_EQ(bytes_of(joined), std::string("a\0bcd", 5));
    EXPECT_EQ(ov_value_string_data(&joined)[5], '\0');
    ov_value_release(&joined);
    ov_value empty = concat(nullptr, 7, nullptr, 0);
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
    ov_value texts[] = {ov_value_string("x"), concat("x", 1, nullptr, 0)};
    for (ov_value &text : texts) {
        std::string expected = "x";
        for (int i = 0; i < 3000; ++i) {
            const std::string piece = std::to_string(i % 97) + ",";
            ASSERT_TRUE(ov_value_string_append(&text, piece.data(), piece.size()));
            expected += piece;
            ASSERT_EQ(ov_value_string_length(&text), expected.size());
            ASSERT_EQ(ov_value_string_data(&text)[expected.size()], '\0');
        }
        EXPECT_EQ(bytes_of(text), expected);
        ov_value_release(&text);
    }
}

TEST_F(TextGrowthTest, TextsOfEverySizeAroundTheNodeSlotGrowAndRead) {
    // Short texts keep their bytes in their node's own slot and must move out to grow; longer
    // ones have their data apart from the start. Made both ways texts are made from bytes.
    for (uint64_t length : {0, 1, 15, 16, 150, 166, 167, 168, 169, 250, 300}) {
        const std::string start(length, 'a');
        ov_value made[2] = {ov_value_string_n(start.data(), length), ov_value_null()};
        char *bytes = nullptr;
        ASSERT_TRUE(ov_value_string_make_in(nullptr, length, &made[1], &bytes)) << length;
        std::memset(bytes, 'a', length);
        for (ov_value &text : made) {
            std::string expected = start;
            for (int i = 0; i < 40; ++i) {
                ASSERT_TRUE(ov_value_string_append(&text, "0123456789", 10)) << length;
                expected += "0123456789";
            }
            EXPECT_EQ(bytes_of(text), expected) << length;
            EXPECT_EQ(ov_value_string_data(&text)[expected.size()], '\0') << length;
            ov_value_release(&text);
        }
    }
}

TEST_F(TextGrowthTest, AnEmptyAppendLeavesATextWithoutRoom) {
    // '<long text>' + '' + '!' on a text loaded without room (short ones get the allocator's
    // room): the second append must grow it.
    const std::string start = std::string(300, 'x') + "Hello, ";
    ov_value text = ov_value_string(start.c_str());
    ASSERT_TRUE(ov_value_string_append(&text, "", 0));
    ASSERT_TRUE(ov_value_string_append(&text, "!", 1));
    EXPECT_EQ(bytes_of(text), start + "!");
    ov_value_release(&text);
}

TEST_F(TextGrowthTest, TheRoomOutlivesEachAppend) {
    // A short text gets the allocator's room when made, a long one when it first grows; both
    // keep it, so that later appends within it leave the data where it is.
    ov_value texts[] = {ov_value_string("ab"), ov_value_string(std::string(300, 'x').c_str())};
    for (ov_value &text : texts) {
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(ov_value_string_append(&text, "c", 1));
            EXPECT_NE(text.as.node->flags & OV_NODE_TEXT_ROOM, 0u) << i;
        }
        const char *data = ov_value_string_data(&text);
        ASSERT_TRUE(ov_value_string_append(&text, "d", 1));
        EXPECT_EQ(ov_value_string_data(&text), data);
        ov_value_release(&text);
    }
}

TEST_F(TextGrowthTest, AGrownTextIsLookedUpByItsNewBytes) {
    // A lookup keeps the key's hash in its node; growing the node must not leave it behind. The
    // map is large enough to be hashed.
    ov_value map = ov_value_map();
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(ov_map_set(&map, ov_value_string(("k" + std::to_string(i)).c_str()),
                               ov_value_integer(i)));
    }
    ov_value key = ov_value_string("k1");
    const ov_value *found = ov_map_get(&map, &key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->as.integer, 1);
    ASSERT_TRUE(ov_value_string_append(&key, "7", 1));
    found = ov_map_get(&map, &key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->as.integer, 17);
    ASSERT_TRUE(ov_value_string_append(&key, "x", 1));
    EXPECT_EQ(ov_map_get(&map, &key), nullptr);
    // Stored under its grown bytes, it is found by a fresh text of those bytes.
    ASSERT_TRUE(ov_map_set(&map, ov_value_copy(key), ov_value_integer(99)));
    found = ov_map_get_text(&map, "k17x");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->as.integer, 99);
    ov_value_release(&key);
    ov_value_release(&map);
}

TEST_F(TextGrowthTest, CountersMoveAsForANewTextReplacingTheOld) {
    ov_value text = concat("ab", 2, "cd", 2);
    const uint64_t id = ov_value_object_id(&text);
    const ov_runtime_stats before = stats();
    ASSERT_TRUE(ov_value_string_append(&text, "ef", 2));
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
    ov_value joined = concat(ov_value_string_data(&other), 4, "ef", 2);
    ov_value_release(&other);
    const ov_runtime_stats copy_after = stats();
    EXPECT_EQ(copy_after.live_values, copy_before.live_values);
    EXPECT_EQ(copy_after.allocations_since_collection,
              copy_before.allocations_since_collection + 1);
    ov_value_release(&joined);
    ov_value_release(&text);
}

// A piece appended unseen (never made, as the dispatch loop does for `text + STR(i)`) moves the
// counters as making it, appending it and dropping it does.
TEST_F(TextGrowthTest, AnUnseenPieceCountsAsOneMadeAndDropped) {
    struct moved {
        uint64_t ids;  // object ids taken, the renewed text's included
        ov_runtime_stats before;
        ov_runtime_stats after;
    };
    auto run = [this](bool unseen) {
        ov_value text = concat("ab", 2, "cd", 2);
        ov_value probe = ov_value_string("probe");
        const uint64_t first_id = ov_value_object_id(&probe);
        ov_value_release(&probe);
        moved m{0, stats(), {}};
        if (unseen) {
            EXPECT_TRUE(ov_value_string_append_unseen(&text, "ef", 2));
        } else {
            ov_value piece = ov_value_string("ef");
            EXPECT_TRUE(ov_value_string_append(&text, ov_value_string_data(&piece), 2));
            ov_value_release(&piece);
        }
        m.after = stats();
        m.ids = ov_value_object_id(&text) - first_id;
        EXPECT_EQ(bytes_of(text), "abcdef");
        ov_value_release(&text);
        return m;
    };
    const moved made = run(false);
    const moved unseen = run(true);
    EXPECT_EQ(unseen.ids, made.ids);
    EXPECT_EQ(unseen.after.live_values, unseen.before.live_values);
    EXPECT_EQ(unseen.after.tracked_bytes, unseen.before.tracked_bytes);
    EXPECT_EQ(unseen.after.allocations_since_collection - unseen.before.allocations_since_collection,
              made.after.allocations_since_collection - made.before.allocations_since_collection);
    // The piece, the old text and the new one were alive together for a moment.
    const uint64_t node_bytes = sizeof(ov_string_node);
    EXPECT_GE(unseen.after.peak_tracked_bytes, unseen.before.tracked_bytes + 2 * node_bytes);
}

}  // namespace
