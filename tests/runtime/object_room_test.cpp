// Objects built with room for their class's properties: one allocation, records that move out
// of the room when the object grows past it, dead nodes kept and reused by the runtime without
// any counter seeing a difference, and the layout defined in one step with the refusals of the
// entry-by-entry definition.
#include <cstdint>

#include <gtest/gtest.h>

#include "runtime/metadata.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"
#include "support/counting_allocator.h"

namespace {

class ObjectRoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = counting_runtime_create(&allocator_);
        ASSERT_NE(runtime_, nullptr);
        context_ = ov_execution_context_create(runtime_, nullptr);
        ASSERT_NE(context_, nullptr);
        ASSERT_EQ(ov_execution_context_enter(context_), OV_STATUS_OK);
        const uint32_t size = sizeof(ov_class_property_descriptor);
        const ov_class_property_descriptor properties[] = {{size, "Left", nullptr, 0},
                                                           {size, "Right", "Node", 0}};
        ov_class_metadata_descriptor d{sizeof d, "Node",     nullptr, nullptr, {1, 1},
                                       2,        properties, 0,       nullptr};
        metadata_ = ov_class_metadata_create(nullptr, &d, nullptr);
        ASSERT_NE(metadata_, nullptr);
        ASSERT_TRUE(ov_class_metadata_set_instance_layout(metadata_, properties, 2));
        // As the virtual machine gives the metadata of a module's class its module.
        ov_class_metadata_set_origin(metadata_, ov_object_origin_intern(7, 9, nullptr));
    }
    void TearDown() override {
        ov_class_metadata_release(metadata_);
        allocator_.succeed();
        EXPECT_EQ(ov_execution_context_leave(context_), OV_STATUS_OK);
        ov_execution_context_destroy(context_);
        // Kept nodes are the runtime's: destroying it gives every block back.
        EXPECT_EQ(ov_runtime_destroy(runtime_), OV_STATUS_OK) << "something was leaked";
        EXPECT_EQ(allocator_.live_blocks(), 0);
    }
    ov_runtime_stats stats() const {
        ov_runtime_stats s{};
        s.size = sizeof s;
        EXPECT_EQ(ov_runtime_get_stats(runtime_, &s), OV_STATUS_OK);
        return s;
    }
    ov_value node(uint32_t room) {
        return ov_value_object_with_room(runtime_, metadata_, 7, 9, room);
    }

    CountingAllocator allocator_;
    ov_runtime *runtime_ = nullptr;
    ov_execution_context *context_ = nullptr;
    ov_class_metadata *metadata_ = nullptr;
};

TEST_F(ObjectRoomTest, RoomHoldsTheLayoutUntilTheObjectGrowsPastIt) {
    const uint64_t requests = allocator_.requests();
    const ov_runtime_stats before = stats();
    ov_value object = node(2);
    ASSERT_TRUE(ov_object_define_layout_nulls(&object, 2));
    EXPECT_EQ(allocator_.requests() - requests, 1u) << "node and records in one allocation";
    // Counted as an object without room: the node alone.
    EXPECT_EQ(stats().tracked_bytes - before.tracked_bytes, sizeof(ov_object_node));
    EXPECT_EQ(stats().live_values - before.live_values, 1u);

    ov_object_node *n = ov_value_as_object(&object);
    EXPECT_EQ(ov_object_module_id_high(n), 7u);
    EXPECT_EQ(ov_object_module_id_low(n), 9u);
    EXPECT_EQ(ov_object_node_class_name(n), ov_class_metadata_name(metadata_));
    EXPECT_EQ(n->layout_count, 2u);
    EXPECT_EQ(ov_object_property_name(n, &n->properties[1]),
              ov_class_metadata_instance_property(metadata_, 1)->name);
    EXPECT_EQ(n->properties[0].value.kind, OV_VALUE_NULL);
    n->properties[0].value = ov_value_string("left");
    n->properties[1].value = ov_value_integer(2);

    // Growth moves the records to an array of their own, values and lent names with them.
    ASSERT_TRUE(ov_object_define_property(&object, "Extra", "STRING", ov_value_string("e")));
    ASSERT_TRUE(ov_object_define_property(&object, "More", nullptr, ov_value_integer(4)));
    EXPECT_STREQ(ov_value_string_data(&ov_object_find_property(&object, "LEFT")->value), "left");
    EXPECT_EQ(ov_object_find_property(&object, "right")->value.as.integer, 2);
    EXPECT_STREQ(ov_object_property_type_name(n, ov_object_find_property(&object, "extra")),
                 "STRING");
    EXPECT_STREQ(ov_object_property_name(n, ov_object_find_property(&object, "MORE")), "More");
    EXPECT_EQ(ov_object_property_type_name(n, ov_object_find_property(&object, "more")), nullptr);
    EXPECT_EQ(ov_object_find_property(&object, "more")->value.as.integer, 4);
    EXPECT_EQ(n->layout_count, 2u);
    ov_value_release(&object);
    EXPECT_EQ(stats().live_values, before.live_values);
    EXPECT_EQ(stats().tracked_bytes, before.tracked_bytes);
}

// A dead node of a kept room serves the next object of that room without the allocator; the
// counters, ids and fields are those of a new node.
TEST_F(ObjectRoomTest, DeadNodesAreReusedAndCountedAsNew) {
    ov_value first = node(2);
    const uint64_t first_id = ov_value_object_id(&first);
    ASSERT_TRUE(ov_object_define_layout_nulls(&first, 2));
    ov_value_release(&first);
    const ov_runtime_stats dead = stats();
    const uint64_t requests = allocator_.requests();

    ov_value second = node(2);
    EXPECT_EQ(allocator_.requests(), requests) << "the dead node's memory is reused";
    const ov_runtime_stats alive = stats();
    EXPECT_EQ(alive.live_values, dead.live_values + 1);
    EXPECT_EQ(alive.tracked_bytes, dead.tracked_bytes + sizeof(ov_object_node));
    EXPECT_EQ(alive.allocations_since_collection, dead.allocations_since_collection + 1);
    EXPECT_GT(ov_value_object_id(&second), first_id);
    const ov_object_node *n = ov_value_as_object(&second);
    EXPECT_EQ(n->property_count, 0u);
    EXPECT_EQ(n->layout_count, 0u);
    EXPECT_EQ(n->base.header.reference_count, 1u);
    EXPECT_EQ(n->base.header.flags & OV_NODE_WEAK, 0);
    ASSERT_TRUE(ov_object_define_layout_nulls(&second, 2));

    // Other rooms do not share it; a room beyond the kept ones goes back to the allocator.
    ov_value other = node(3);
    EXPECT_EQ(allocator_.requests(), requests + 1);
    ov_value large = node(64);
    ov_value_release(&large);
    ov_value again = node(64);
    EXPECT_EQ(allocator_.requests(), requests + 3);
    ov_value_release(&again);
    ov_value_release(&other);
    ov_value_release(&second);
}

// An object whose origin is not its metadata's, and one without metadata, hold their origin
// themselves (and take no part in the reuse of dead nodes); the others share the metadata's.
// A node whose records left its room is reused for its room all the same.
TEST_F(ObjectRoomTest, OriginsAreSharedWithTheMetadataOrHeldByTheObject) {
    struct row {
        const char *what;
        bool with_metadata;
        uint64_t high, low;
        uint32_t room;
        bool own;
    };
    const row rows[] = {
        {"the metadata's origin", true, 7, 9, 2, false},
        {"the metadata's origin, no room", true, 7, 9, 0, false},
        {"another module", true, 7, 10, 2, true},
        {"no module", true, 0, 0, 1, true},
        {"no metadata", false, 7, 9, 0, true},
        {"no metadata, no module", false, 0, 0, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const ov_runtime_stats before = stats();
        ov_value object =
            ov_value_object_with_room(runtime_, r.with_metadata ? metadata_ : nullptr, r.high,
                                      r.low, r.room);
        ov_object_node *n = ov_value_as_object(&object);
        EXPECT_EQ(ov_object_module_id_high(n), r.high);
        EXPECT_EQ(ov_object_module_id_low(n), r.low);
        EXPECT_EQ((n->base.header.flags & OV_NODE_OWN_ORIGIN) != 0, r.own);
        EXPECT_EQ(stats().tracked_bytes - before.tracked_bytes,
                  sizeof(ov_object_node) + (r.own ? sizeof(void *) : 0));
        EXPECT_STREQ(ov_object_node_class_name(n), r.with_metadata ? "Node" : "Object");
        // Only an origin of its own can be changed.
        const ov_object_origin *named = ov_object_origin_intern(r.high, r.low, "Named");
        EXPECT_EQ(ov_object_node_set_origin(n, named), r.own);
        if (r.own && !r.with_metadata) {
            EXPECT_STREQ(ov_object_node_class_name(n), "Named");
        }
        // Records that outgrow the room leave the origin and the room's size behind.
        for (int i = 0; i < 3; ++i) {
            const char *names[] = {"A", "B", "C"};
            ASSERT_TRUE(ov_object_define_property(&object, names[i], nullptr, ov_value_integer(i)));
        }
        EXPECT_EQ(ov_object_find_property(&object, "c")->value.as.integer, 2);
        EXPECT_EQ(ov_object_module_id_low(n), r.low);
        const uint64_t kept = runtime_->free_object_count;
        ov_value_release(&object);
        EXPECT_EQ(stats().tracked_bytes, before.tracked_bytes);
        EXPECT_EQ(runtime_->free_object_count - kept, r.own ? 0u : 1u)
            << "a node of the metadata's origin is kept for its room";
        ov_value again = ov_value_object_with_room(runtime_, metadata_, 7, 9, r.room);
        if (!r.own) {
            EXPECT_EQ(ov_value_as_object(&again), n) << "and serves the next object of that room";
        }
        ASSERT_TRUE(ov_object_define_layout_nulls(&again, 2));
        EXPECT_EQ(ov_value_as_object(&again)->properties[1].value.kind, OV_VALUE_NULL);
        ov_value_release(&again);
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A kept node is dead memory for AddressSanitizer: using an object after it died is reported
// as it was before nodes were kept.
TEST_F(ObjectRoomTest, KeptNodesStayPoisonedForTheSanitizer) {
    if (!kAddressSanitizer) {
        GTEST_SKIP() << "needs AddressSanitizer";
    }
    ov_value object = node(2);
    const ov_object_node *dead = ov_value_as_object(&object);
    ov_value_release(&object);
    EXPECT_DEATH((void)*static_cast<const volatile uint32_t *>(&dead->property_count),
                 "use-after-poison");
}

TEST_F(ObjectRoomTest, LayoutInOneStepRefusesWhatEntryByEntryRefuses) {
    {
        SCOPED_TRACE("past the layout: nothing is defined");
        ov_value object = node(2);
        EXPECT_FALSE(ov_object_define_layout_nulls(&object, 3));
        EXPECT_EQ(ov_value_as_object(&object)->property_count, 0u);
        ASSERT_TRUE(ov_object_define_layout_nulls(&object, 1));
        EXPECT_FALSE(ov_object_define_layout_nulls(&object, 2));
        ASSERT_TRUE(ov_object_define_layout_nulls(&object, 1));
        EXPECT_TRUE(ov_object_define_layout_nulls(&object, 0));
        EXPECT_EQ(ov_value_as_object(&object)->layout_count, 2u);
        ov_value_release(&object);
    }
    {
        SCOPED_TRACE("after a property defined by name");
        ov_value object = node(2);
        ASSERT_TRUE(ov_object_define_property(&object, "Other", nullptr, ov_value_null()));
        EXPECT_FALSE(ov_object_define_layout_nulls(&object, 1));
        EXPECT_EQ(ov_value_as_object(&object)->property_count, 1u);
        ov_value_release(&object);
    }
    {
        SCOPED_TRACE("no metadata, not an object");
        ov_value plain = ov_value_object(nullptr);
        ov_value map = ov_value_map();
        EXPECT_FALSE(ov_object_define_layout_nulls(&plain, 1));
        EXPECT_FALSE(ov_object_define_layout_nulls(&map, 1));
        EXPECT_FALSE(ov_object_define_layout_nulls(nullptr, 1));
        ov_value_release(&plain);
        ov_value_release(&map);
    }
    {
        SCOPED_TRACE("no room: the records get an array, refused memory changes nothing");
        ov_value object = node(0);
        allocator_.fail_reallocations();
        EXPECT_FALSE(ov_object_define_layout_nulls(&object, 2));
        EXPECT_EQ(ov_value_as_object(&object)->property_count, 0u);
        allocator_.succeed();
        ASSERT_TRUE(ov_object_define_layout_nulls(&object, 2));
        EXPECT_EQ(ov_object_capacity(ov_value_as_object(&object)), 2u);
        ov_value_release(&object);
    }
}

}  // namespace
