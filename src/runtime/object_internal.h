// Private to the runtime core: the part of an OBJECT's destruction that knows which of its texts
// the object owns (object.cpp), called by the value destructor.
#pragma once

#include "runtime/metadata.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

inline void ov_object_set_capacity(ov_object_node *object, uint32_t capacity) {
    object->base.header.kind_word = capacity;
}

// Where the node's own room begins: right after the node, or after its own origin.
inline unsigned char *ov_object_room_start(ov_object_node *object) {
    return reinterpret_cast<unsigned char *>(object + 1) +
           ((object->base.header.flags & OV_NODE_OWN_ORIGIN) != 0 ? sizeof(void *) : 0);
}

// The records of room in the node's own allocation (0 for none), wherever the records are now.
inline uint32_t ov_object_node_room(ov_object_node *object) {
    const uint16_t flags = object->base.header.flags;
    if ((flags & OV_NODE_RECORDS_IN_ROOM) != 0) {
        return ov_object_capacity(object);
    }
    if ((flags & OV_NODE_ROOM_GIVEN_UP) != 0) {
        uint32_t room = 0;
        __builtin_memcpy(&room, ov_object_room_start(object), sizeof(room));
        return room;
    }
    return 0;
}

// Releases every property value, frees the texts the object owns (never those its metadata
// lends) and the property array, then releases the metadata.
void ov_object_node_free_contents(ov_runtime *runtime, ov_object_node *object);

// The part of ov_object_node_free_contents every object needs, and all of it for an object
// that owns no name (every property a layout entry): the values released in order, the record
// array freed unless it is the node's own room, then the metadata released. Inline for the
// value destructor, as objects die by the million.
inline void ov_object_node_release_values(ov_runtime *runtime, ov_object_node *object) {
    const uint64_t count = object->property_count;
    ov_object_property *properties = object->properties;
    for (uint64_t i = 0; i < count; ++i) {
        ov_value_release(&properties[i].value);
    }
    if ((object->base.header.flags & OV_NODE_RECORDS_IN_ROOM) == 0) {
        ov_runtime_free(runtime, properties);
    }
    object->properties = nullptr;
    object->property_count = 0;
    object->layout_count = 0;
    // Last: the lent texts of the layout belong to it. The class keeps a reference of its own
    // while objects of it are made, so the common case only counts down.
    ov_class_metadata *metadata = object->metadata;
    if (metadata != nullptr) {
        if (metadata->reference_count > 1) {
            metadata->reference_count--;
        } else {
            ov_class_metadata_release(metadata);
        }
        object->metadata = nullptr;
    }
}
