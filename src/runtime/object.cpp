// Object properties: named, typed slots of an OBJECT, found by ASCII case-insensitive name.
//
// Objects are small (their class declares the properties), so lookups by name scan; the virtual
// machine reaches properties of a known class by position instead (its call sites remember the
// position per class). A property is never redefined; whoever holds the record from
// ov_object_find_property replaces its value in place.
//
// Invariant (ov_object_node): properties [0, layout_count) are the instance layout entries of the
// object's metadata in order, whose names the metadata holds; properties from layout_count on
// own their texts, in name records that follow the value records in the same array. The
// metadata outlives every object that retains it, so its texts stay valid for the object's
// life, and an object of N layout properties costs its node and N value records, whatever the
// length of the names (held in the node's own room when it has one: see
// ov_object_node::properties).
#include <cstring>

#include "runtime/metadata.h"
#include "runtime/object_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

ov_object_node *object_of(const ov_value *object) {
    if (object == nullptr || object->kind != OV_VALUE_OBJECT || object->as.node == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<ov_object_node *>(object->as.node);
}

// True once a property was defined by name: the records then sit in an array of their own
// followed by the name records (see ov_object_node::properties).
bool has_names(const ov_object_node *node) {
    return node->property_count > node->layout_count;
}

ov_object_name_record *names_of(const ov_object_node *node) {
    return reinterpret_cast<ov_object_name_record *>(node->properties + ov_object_capacity(node));
}

const char *name_at(const ov_object_node *node, uint64_t index) {
    return index < node->layout_count ? node->metadata->instance_properties[index].name
                                      : names_of(node)[index].name;
}

ov_object_property *find(ov_object_node *node, const char *name) {
    if (node == nullptr || name == nullptr) {
        return nullptr;
    }
    for (uint64_t i = 0; i < node->property_count; ++i) {
        if (ov_ascii_iequal(name_at(node, i), name)) {
            return &node->properties[i];
        }
    }
    return nullptr;
}

// True while the records are in the node's own room.
bool records_in_room(const ov_object_node *node) {
    return (node->base.header.flags & OV_NODE_RECORDS_IN_ROOM) != 0;
}

// Reallocates the property array to exactly `capacity` records (at least the count, never
// fewer than it has once it holds names), followed by as many name records when `with_names`
// (the names so far move along). Records held in the node's own room move to an array of their
// own (the room stays unused); the room never holds names.
bool resize(ov_object_node *node, uint64_t capacity, bool with_names) {
    const size_t record_bytes =
        sizeof(ov_object_property) + (with_names ? sizeof(ov_object_name_record) : 0);
    if (capacity > UINT32_MAX || capacity > SIZE_MAX / record_bytes) {
        return false;
    }
    const size_t bytes = static_cast<size_t>(capacity * record_bytes);
    ov_runtime *runtime = node->base.header.runtime;
    void *grown = nullptr;
    if (records_in_room(node)) {
        grown = ov_runtime_allocate(runtime, bytes);
        if (grown == nullptr) {
            return false;
        }
        if (node->property_count != 0) {
            std::memcpy(grown, node->properties, node->property_count * sizeof(ov_object_property));
        }
        // The room stays the node's, unused; its size, which the capacity no longer tells, is
        // kept in its first word (the records it held were copied out) for the node's reuse.
        const uint32_t room = ov_object_capacity(node);
        std::memcpy(ov_object_room_start(node), &room, sizeof(room));
        node->base.header.flags = static_cast<uint16_t>(
            (node->base.header.flags & ~OV_NODE_RECORDS_IN_ROOM) | OV_NODE_ROOM_GIVEN_UP);
    } else {
        grown = ov_runtime_reallocate(runtime, node->properties, bytes);
    }
    if (grown == nullptr) {
        return false;
    }
    auto *records = static_cast<ov_object_property *>(grown);
    const uint64_t old_capacity = ov_object_capacity(node);
    if (has_names(node) && capacity != old_capacity) {
        // The names kept their offset in the reallocated block; they follow the new capacity.
        const uint64_t first = node->layout_count;
        std::memmove(reinterpret_cast<ov_object_name_record *>(records + capacity) + first,
                     reinterpret_cast<ov_object_name_record *>(records + old_capacity) + first,
                     (node->property_count - first) * sizeof(ov_object_name_record));
    }
    node->properties = records;
    ov_object_set_capacity(node, static_cast<uint32_t>(capacity));
    return true;
}

// The capacity that holds one more property: the present one while it has room, else (8 when
// none) doubled until it exceeds the count, or count + 1 when doubling would pass the largest.
uint64_t capacity_for_one_more(const ov_object_node *node) {
    const uint64_t count = node->property_count;
    uint64_t wanted = ov_object_capacity(node) == 0 ? 8 : ov_object_capacity(node);
    while (wanted <= count) {
        if (wanted > UINT32_MAX / 2) {
            return count + 1;
        }
        wanted *= 2;
    }
    return wanted;
}

bool reserve_one(ov_object_node *node) {
    return node->property_count < ov_object_capacity(node) ||
           resize(node, capacity_for_one_more(node), has_names(node));
}

// Room for one more property and its name record: the first property defined by name moves
// the records to an array with name records even when they have room.
bool reserve_one_named(ov_object_node *node) {
    return has_names(node) ? reserve_one(node)
                           : resize(node, capacity_for_one_more(node), true);
}

// Appends the next `count` layout entries holding NULL; the caller checked that the layout has
// them, that every property so far is a layout entry, and that the records have room. The
// layout's names are distinct, so none of them can be taken yet.
void define_layout_nulls(ov_object_node *node, uint64_t count) {
    const uint64_t first = node->property_count;
    ov_object_property *property = node->properties + first;
    for (uint64_t i = 0; i < count; ++i) {
        property[i].value.kind = OV_VALUE_NULL;
        property[i].value.as.word = 0;
    }
    node->property_count = static_cast<uint32_t>(first + count);
    node->layout_count = node->property_count;
}

// define_layout_nulls after growing the records to exactly the room needed. Out of line so
// that the definitions that need no growth stay free of its register traffic.
[[gnu::noinline]] bool grow_and_define_layout_nulls(ov_object_node *node, uint64_t count) {
    if (!resize(node, node->property_count + count, false)) {
        return false;
    }
    define_layout_nulls(node, count);
    return true;
}

}  // namespace

ov_object_property *ov_object_find_property(ov_value *object, const char *name) {
    return find(object_of(object), name);
}

const ov_object_property *ov_object_find_property_const(const ov_value *object, const char *name) {
    return find(object_of(object), name);
}

const char *ov_object_property_name(const ov_object_node *object,
                                    const ov_object_property *property) {
    return name_at(object, static_cast<uint64_t>(property - object->properties));
}

const char *ov_object_property_type_name(const ov_object_node *object,
                                         const ov_object_property *property) {
    const auto index = static_cast<uint64_t>(property - object->properties);
    return index < object->layout_count ? object->metadata->instance_properties[index].type_name
                                        : names_of(object)[index].type_name;
}

bool ov_object_define_property(ov_value *object, const char *name, const char *type_name,
                               ov_value value) {
    ov_object_node *node = object_of(object);
    if (node == nullptr || name == nullptr || find(node, name) != nullptr ||
        ov_runtime_value_is_foreign(node->base.header.runtime, value) ||
        !reserve_one_named(node)) {
        ov_value_release(&value);
        return false;
    }
    ov_runtime *runtime = node->base.header.runtime;
    char *name_copy = ov_runtime_strdup(runtime, name);
    char *type_copy = type_name != nullptr ? ov_runtime_strdup(runtime, type_name) : nullptr;
    if (name_copy == nullptr || (type_name != nullptr && type_copy == nullptr)) {
        ov_runtime_free(runtime, name_copy);
        ov_runtime_free(runtime, type_copy);
        ov_value_release(&value);
        return false;
    }
    const uint32_t index = node->property_count++;
    names_of(node)[index] = ov_object_name_record{name_copy, type_copy};
    node->properties[index].value = value;
    return true;
}

bool ov_object_define_layout_property(ov_value *object, ov_value value) {
    ov_object_node *node = object_of(object);
    const ov_class_property_record *entry =
        node != nullptr && node->property_count == node->layout_count
            ? ov_class_metadata_instance_property(node->metadata, node->property_count)
            : nullptr;
    // The layout's names are distinct (checked when it was set), and every property so far is
    // an earlier layout entry, so the name cannot be taken yet.
    if (entry == nullptr || ov_runtime_value_is_foreign(node->base.header.runtime, value) ||
        !reserve_one(node)) {
        ov_value_release(&value);
        return false;
    }
    node->properties[node->property_count++].value = value;
    node->layout_count++;
    return true;
}

bool ov_object_define_layout_nulls(ov_value *object, uint64_t count) {
    ov_object_node *node = object_of(object);
    if (node == nullptr || node->property_count != node->layout_count ||
        node->metadata == nullptr) {
        return false;
    }
    const uint64_t first = node->property_count;
    const ov_class_metadata *metadata = node->metadata;
    if (metadata->instance_property_count < first ||
        count > metadata->instance_property_count - first) {
        return false;
    }
    if (first + count > ov_object_capacity(node)) {
        return grow_and_define_layout_nulls(node, count);
    }
    define_layout_nulls(node, count);
    return true;
}

bool ov_object_reserve_properties(ov_value *object, uint64_t count) {
    ov_object_node *node = object_of(object);
    if (node == nullptr) {
        return false;
    }
    return count <= ov_object_capacity(node) || resize(node, count, has_names(node));
}

void ov_object_node_free_contents(ov_runtime *runtime, ov_object_node *object) {
    // Names first: nothing a release of a value can reach this object any more.
    if (has_names(object)) {
        ov_object_name_record *names = names_of(object);
        for (uint64_t i = object->layout_count; i < object->property_count; ++i) {
            ov_runtime_free(runtime, const_cast<char *>(names[i].name));
            ov_runtime_free(runtime, const_cast<char *>(names[i].type_name));
        }
    }
    ov_object_node_release_values(runtime, object);
}
