// Object properties: named, typed slots of an OBJECT, found by ASCII case-insensitive name.
//
// Objects are small (their class declares the properties), so lookups by name scan; the virtual
// machine reaches properties of a known class by position instead (its call sites remember the
// position per class). A property is never redefined; whoever holds the record from
// ov_object_find_property replaces its value in place.
//
// Invariant (ov_object_node): properties [0, layout_count) are the instance layout entries of the
// object's metadata in order and lend their texts from it; properties from layout_count on own
// their texts. The metadata outlives every object that retains it, so lent texts stay valid for
// the object's life, and an object of N layout properties costs its node and one property array
// of N records, whatever the length of the names (or only its node, when the records are held
// in the node's own room: see ov_object_node::inline_capacity).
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

ov_object_property *find(ov_object_node *node, const char *name) {
    if (node == nullptr || name == nullptr) {
        return nullptr;
    }
    for (uint64_t i = 0; i < node->property_count; ++i) {
        if (ov_ascii_iequal(node->properties[i].name, name)) {
            return &node->properties[i];
        }
    }
    return nullptr;
}

// True while the records are in the node's own room. The room is at least one record, so an
// array allocated on its own cannot start there.
bool records_in_room(const ov_object_node *node) {
    return node->inline_capacity != 0 &&
           node->properties == reinterpret_cast<const ov_object_property *>(node + 1);
}

// Reallocates the property array to exactly `capacity` records (at least the count). Records
// held in the node's own room move to an array of their own (the room stays unused).
bool resize(ov_object_node *node, uint64_t capacity) {
    if (capacity > UINT32_MAX || capacity > SIZE_MAX / sizeof(ov_object_property)) {
        return false;
    }
    const size_t bytes = static_cast<size_t>(capacity * sizeof(ov_object_property));
    ov_runtime *runtime = node->base.header.runtime;
    void *grown = nullptr;
    if (records_in_room(node)) {
        grown = ov_runtime_allocate(runtime, bytes);
        if (grown != nullptr && node->property_count != 0) {
            std::memcpy(grown, node->properties, node->property_count * sizeof(ov_object_property));
        }
    } else {
        grown = ov_runtime_reallocate(runtime, node->properties, bytes);
    }
    if (grown == nullptr) {
        return false;
    }
    node->properties = static_cast<ov_object_property *>(grown);
    node->property_capacity = static_cast<uint32_t>(capacity);
    return true;
}

// Room for one more property: the capacity (8 when none) doubles until it exceeds the count,
// or becomes count + 1 when doubling would pass the largest capacity.
bool reserve_one(ov_object_node *node) {
    if (node->property_count < node->property_capacity) {
        return true;
    }
    const uint64_t count = node->property_count;
    uint64_t wanted = node->property_capacity == 0 ? 8 : node->property_capacity;
    while (wanted <= count) {
        if (wanted > UINT32_MAX / 2) {
            wanted = count + 1;
            break;
        }
        wanted *= 2;
    }
    return resize(node, wanted);
}

// Appends the next `count` layout entries holding NULL; the caller checked that the layout has
// them, that every property so far is a layout entry, and that the records have room. The
// layout's names are distinct, so none of them can be taken yet.
void define_layout_nulls(ov_object_node *node, uint64_t count) {
    const uint64_t first = node->property_count;
    const ov_class_property_record *entries = node->metadata->instance_properties + first;
    ov_object_property *property = node->properties + first;
    for (uint64_t i = 0; i < count; ++i) {
        property[i].name = entries[i].name;
        property[i].type_name = entries[i].type_name;
        property[i].value.kind = OV_VALUE_NULL;
        property[i].value.as.word = 0;
    }
    node->property_count = static_cast<uint32_t>(first + count);
    node->layout_count = node->property_count;
}

// define_layout_nulls after growing the records to exactly the room needed. Out of line so
// that the definitions that need no growth stay free of its register traffic.
[[gnu::noinline]] bool grow_and_define_layout_nulls(ov_object_node *node, uint64_t count) {
    if (!resize(node, node->property_count + count)) {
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

bool ov_object_define_property(ov_value *object, const char *name, const char *type_name,
                               ov_value value) {
    ov_object_node *node = object_of(object);
    if (node == nullptr || name == nullptr || find(node, name) != nullptr ||
        ov_runtime_value_is_foreign(node->base.header.runtime, value) || !reserve_one(node)) {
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
    ov_object_property *property = &node->properties[node->property_count++];
    property->name = name_copy;
    property->type_name = type_copy;
    property->value = value;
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
    ov_object_property *property = &node->properties[node->property_count++];
    property->name = entry->name;
    property->type_name = entry->type_name;
    property->value = value;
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
    if (first + count > node->property_capacity) {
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
    return count <= node->property_capacity || resize(node, count);
}

void ov_object_node_free_contents(ov_runtime *runtime, ov_object_node *object) {
    for (uint64_t i = 0; i < object->property_count; ++i) {
        ov_object_property *property = &object->properties[i];
        if (i >= object->layout_count) {
            ov_runtime_free(runtime, const_cast<char *>(property->name));
            ov_runtime_free(runtime, const_cast<char *>(property->type_name));
        }
        ov_value_release(&property->value);
    }
    if (!records_in_room(object)) {
        ov_runtime_free(runtime, object->properties);
    }
    object->properties = nullptr;
    object->property_count = 0;
    object->layout_count = 0;
    // Last: the lent texts above belong to it.
    if (object->metadata != nullptr) {
        ov_class_metadata_release(object->metadata);
        object->metadata = nullptr;
    }
}
