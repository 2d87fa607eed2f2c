// ARRAY values: an ordered sequence of values of one runtime.
//
// Every setter takes over the value it is given: on success the array holds it, on every
// failure it is released before the setter returns. A refused reallocation leaves the array as
// it was. Each operation that may change an array lets its shares copy it first
// (runtime/container_share.h).
#include <cstring>

#include "runtime/container_share.h"
#include "runtime/node_pool.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

ov_array_node *array_of(const ov_value *array) {
    if (array == nullptr || array->kind != OV_VALUE_ARRAY || array->as.node == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<ov_array_node *>(array->as.node);
}

// Moves the items of `node` to a table of `capacity` items (more than it holds). A table that
// stays within a node slot moves from slot to slot directly: the small tables of the arrays a
// program makes and drops by the thousand (the matches of a line, a row's fields) grow 1, 2,
// 4, 8 as they fill, and each step through the general reallocation cost more than the items
// it moved. Slots are charged with their blocks, as ov_runtime_allocate_node's are. Items of
// up to a slot's size are thus always a slot on a runtime that pools its nodes, as
// ov_runtime_allocate_node would give them: the array's destruction frees them as such.
bool move_items(ov_array_node *node, uint64_t capacity) {
    ov_runtime *runtime = node->base.header.runtime;
    if (runtime->pools_nodes && capacity <= OV_NODE_POOL_MAX_BYTES / sizeof(ov_value) &&
        (node->items == nullptr || ov_node_pool_owns(node->items))) {
        void *moved = ov_node_pool_allocate(&runtime->node_pool,
                                            static_cast<size_t>(capacity) * sizeof(ov_value));
        if (moved == nullptr) {
            return false;
        }
        if (node->items != nullptr) {
            std::memcpy(moved, node->items, static_cast<size_t>(node->count) * sizeof(ov_value));
            ov_node_pool_free(node->items);
        }
        node->items = static_cast<ov_value *>(moved);
        node->capacity = capacity;
        return true;
    }
    if (capacity > SIZE_MAX / sizeof(ov_value)) {
        return false;
    }
    void *items = ov_runtime_resize(runtime, node->items, node->capacity * sizeof(ov_value),
                                    capacity * sizeof(ov_value));
    if (items == nullptr) {
        return false;
    }
    node->items = static_cast<ov_value *>(items);
    node->capacity = capacity;
    return true;
}

// Room for one more item when the items are full (out of line: the common append has room).
[[gnu::noinline]] bool grow_for_one(ov_array_node *node) {
    // The first item gets room for itself alone: most arrays, a literal above
    // all, hold one or a few items, and eight slots for each made up most of
    // the memory of a large nested structure. Growth doubles from there.
    // It is a node's worth of memory, so it comes from where the nodes do.
    if (node->capacity == 0 && node->items == nullptr) {
        void *first = ov_runtime_allocate_node(node->base.header.runtime, sizeof(ov_value));
        if (first == nullptr) {
            return false;
        }
        node->items = static_cast<ov_value *>(first);
        node->capacity = 1;
        return true;
    }
    if (node->capacity <= OV_NODE_POOL_MAX_BYTES / sizeof(ov_value) / 2) {
        return move_items(node, node->capacity == 0 ? 1 : node->capacity * 2);
    }
    void *items = node->items;
    const bool grown = ov_runtime_grow_table(node->base.header.runtime, &items, &node->capacity,
                                             node->count, sizeof(ov_value));
    node->items = static_cast<ov_value *>(items);
    return grown;
}

bool reserve_one(ov_array_node *node) {
    return node->count < node->capacity || grow_for_one(node);
}

[[gnu::cold, gnu::noinline]] bool refuse(ov_value *value) {
    ov_value_release(value);
    return false;
}

}  // namespace

bool ov_array_append(ov_value *array, ov_value value) {
    ov_array_node *node = array_of(array);
    if (node == nullptr || ov_runtime_value_is_foreign(node->base.header.runtime, value) ||
        !reserve_one(node)) [[unlikely]] {
        return refuse(&value);
    }
    ov_array_before_change(node);
    node->items[node->count++] = value;
    return true;
}

bool ov_array_set(ov_value *array, uint64_t index, ov_value value) {
    ov_array_node *node = array_of(array);
    if (node == nullptr || ov_runtime_value_is_foreign(node->base.header.runtime, value) ||
        index >= node->count) {
        return refuse(&value);
    }
    ov_array_before_change(node);
    // Store first, release after: releasing the old element may run a finalizer that reads
    // this array.
    ov_value old = node->items[index];
    node->items[index] = value;
    ov_value_release(&old);
    return true;
}

bool ov_array_insert(ov_value *array, uint64_t index, ov_value value) {
    ov_array_node *node = array_of(array);
    if (node == nullptr || ov_runtime_value_is_foreign(node->base.header.runtime, value) ||
        index > node->count || !reserve_one(node)) {
        return refuse(&value);
    }
    ov_array_before_change(node);
    std::memmove(&node->items[index + 1], &node->items[index],
                 static_cast<size_t>(node->count - index) * sizeof(ov_value));
    node->items[index] = value;
    node->count++;
    return true;
}

bool ov_array_remove(ov_value *array, uint64_t index, ov_value *out) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    ov_array_node *node = array_of(array);
    if (node == nullptr || index >= node->count) {
        return false;
    }
    ov_array_before_change(node);
    ov_value taken = node->items[index];
    std::memmove(&node->items[index], &node->items[index + 1],
                 static_cast<size_t>(node->count - index - 1) * sizeof(ov_value));
    node->count--;
    if (out != nullptr) {
        *out = taken;
    } else {
        ov_value_release(&taken);
    }
    return true;
}

bool ov_array_remove_range(ov_value *array, uint64_t index, uint64_t count) {
    ov_array_node *node = array_of(array);
    if (node == nullptr || index > node->count || count > node->count - index) {
        return false;
    }
    ov_array_before_change(node);
    // Release in place first, then close the gap in one move: a release may run a finalizer
    // that reads this array, and it then finds NULLs where the removed elements were rather
    // than references already dropped.
    for (uint64_t i = index; i < index + count; ++i) {
        ov_value_release(&node->items[i]);
    }
    std::memmove(&node->items[index], &node->items[index + count],
                 static_cast<size_t>(node->count - index - count) * sizeof(ov_value));
    node->count -= count;
    return true;
}

bool ov_array_reserve(ov_value *array, uint64_t capacity) {
    ov_array_node *node = array_of(array);
    if (node == nullptr) {
        return false;
    }
    if (capacity <= node->capacity) {
        return true;
    }
    // The elements stay as they are: a share reads them where the node points.
    return move_items(node, capacity);
}

uint64_t ov_array_count(const ov_value *array) {
    const ov_array_node *node = array_of(array);
    return node != nullptr ? node->count : 0;
}

ov_value *ov_array_at(const ov_value *array, uint64_t index) {
    ov_array_node *node = array_of(array);
    if (node == nullptr || index >= node->count) {
        return nullptr;
    }
    // The pointer lent may be written through.
    ov_array_before_change(node);
    return &node->items[index];
}

const ov_value *ov_array_item(const ov_value *array, uint64_t index) {
    const ov_array_node *node = array_of(array);
    return node != nullptr && index < node->count ? &node->items[index] : nullptr;
}
