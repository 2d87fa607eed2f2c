// Index reads the dispatch loop answers itself: an ARRAY element at a one-based INTEGER index
// in range, and a MAP entry by any key (NULL for a key the map lacks), which is everything
// index_get_value (vm/interp.h) answers without a fault. Its other cases (a fault to report, a
// container of another kind) stay with it.
#pragma once

#include "runtime/vm_inside.h"
#include "runtime/value.h"

// The value `container[key]` reads, lent by the container (valid while the container holds it
// and is not changed); NULL when index_get_value must answer.
inline const ov_value *ov_vm_index_lend(const ov_value *container, const ov_value *key) {
    static constexpr ov_value kAbsent{};  // what a MAP answers for a key it lacks: NULL
    if (container->kind == OV_VALUE_ARRAY) {
        const auto *array = reinterpret_cast<const ov_array_node *>(container->as.node);
        if (key->kind != OV_VALUE_INTEGER || array == nullptr) {
            return nullptr;
        }
        // Index 0 and below wrap to positions past any count.
        const uint64_t position = static_cast<uint64_t>(key->as.integer) - 1u;
        return position < array->count ? &array->items[position] : nullptr;
    }
    if (container->kind == OV_VALUE_MAP && container->as.node != nullptr) {
        // ov_map_item without its checks, which the kind and node above already made.
        const auto *map = reinterpret_cast<const ov_map_node *>(container->as.node);
        const uint64_t position = ov_map_find_position(map, key, 0);
        return position != UINT64_MAX ? &map->entries[position].value : &kAbsent;
    }
    return nullptr;
}

// What releasing a counted copy of the lent `value` would have done besides dropping the count
// again: a node that may hold references goes on its runtime's candidate buffer. Lending instead
// of copying keeps the collector's candidates as they were.
inline void ov_vm_index_note_lent(const ov_value *value) {
    if (ov_value_kind_is_heap(value->kind) && value->as.node != nullptr &&
        (value->as.node->flags & (OV_NODE_NOT_CANDIDATE | OV_NODE_COLLECTING)) == 0) {
        ov_runtime_buffer_candidate(value->as.node);
    }
}
