// Tracking and untracking of cells, inline for the callers that do it once per slot per VM
// call (frame cells taken from and given back to a session's free list), and of the objects a
// program builds and drops by the million. Each does exactly what ov_runtime_track_node /
// ov_runtime_untrack_node do for such a node, and hands the uncommon cases (a new block of
// object ids, node tracing, a buffered node) to them.
#pragma once

#include "runtime/runtime_internal.h"
#include "runtime/value.h"

// The counters tracking `nodes` nodes of `node_bytes` each of `runtime`, one after the other,
// moves besides their ids (and ov_runtime_count_new_cells live cells too): tracked bytes and
// their peak (which only grow meanwhile, so the peak is that after the last node). The
// allocations and the collection request ride on the ids, which the caller took.
inline void ov_runtime_count_new_nodes(ov_runtime *runtime, uint64_t nodes, uint64_t node_bytes) {
    const uint64_t bytes = runtime->tracked_bytes + nodes * node_bytes;
    runtime->tracked_bytes = bytes;
    if (bytes > runtime->peak_tracked_bytes) {
        runtime->peak_tracked_bytes = bytes;
    }
}

inline void ov_runtime_count_new_cells(ov_runtime *runtime, uint64_t cells, uint64_t node_bytes) {
    runtime->live_cells += cells;
    ov_runtime_count_new_nodes(runtime, cells, node_bytes);
}

inline void ov_runtime_count_new_cell(ov_runtime *runtime, uint64_t node_bytes) {
    ov_runtime_count_new_cells(runtime, 1, node_bytes);
}

// Takes `node` off the list whose head is `head`.
inline void ov_runtime_unlink_node(ov_heap_node *&head, ov_heap_node *node) {
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else if (head == node) {
        head = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    }
}

// What ov_runtime_track_node does for a node on the walked list (a cell, or a value node that
// may hold references) when an id is at hand (ov_runtime_ids_at_hand: nothing traced, no new
// block, no collection due): `flags` are its initial
// flags, `live` the counter of its type. `runtime` is resolved (never NULL); the node's
// reference count, size, type and kind are set.
inline void ov_runtime_track_walked(ov_runtime *runtime, ov_heap_node *node, uint16_t flags,
                                    uint64_t ov_runtime::*live) {
    if (!ov_runtime_ids_at_hand(runtime, 1)) [[unlikely]] {
        ov_runtime_track_node(runtime, node);
        return;
    }
    node->runtime = runtime;
    node->object_id = runtime->next_object_id++;
    node->flags = flags;
    node->collector_count = 0;
    node->previous = nullptr;
    ov_heap_node *head = runtime->tracked_head;
    node->next = head;
    if (head != nullptr) {
        head->previous = node;
    }
    runtime->tracked_head = node;
    runtime->*live += 1;
    ov_runtime_count_new_nodes(runtime, 1, node->node_bytes);
}

inline void ov_runtime_track_cell(ov_runtime *runtime, ov_heap_node *node) {
    ov_runtime_track_walked(runtime, node, 0, &ov_runtime::live_cells);
}

// An OBJECT, ARRAY, MAP or code block.
inline void ov_runtime_track_walked_value(ov_runtime *runtime, ov_heap_node *node) {
    ov_runtime_track_walked(runtime, node, OV_NODE_FRESH, &ov_runtime::live_values);
}

// What ov_runtime_track_node does for a text or DECIMAL (on no list) when an id is at hand;
// `runtime` is resolved and the node's reference count, size, type and kind are set.
inline void ov_runtime_track_leaf(ov_runtime *runtime, ov_heap_node *node) {
    if (!ov_runtime_ids_at_hand(runtime, 1)) [[unlikely]] {
        ov_runtime_track_node(runtime, node);
        return;
    }
    node->runtime = runtime;
    node->object_id = runtime->next_object_id++;
    node->flags = OV_NODE_LEAF | OV_NODE_NO_EDGES;
    node->collector_count = 0;
    node->previous = nullptr;
    node->next = nullptr;
    runtime->tracked_leaves++;
    runtime->live_values++;
    ov_runtime_count_new_nodes(runtime, 1, node->node_bytes);
}

// What ov_runtime_untrack_node does for a tracked text or DECIMAL that is not buffered; the
// other cases go to it.
inline void ov_runtime_untrack_leaf(ov_heap_node *node) {
    ov_runtime *runtime = node->runtime;
    if ((node->flags & (OV_NODE_BUFFERED | OV_NODE_UNTRACKED | OV_NODE_LEAF)) != OV_NODE_LEAF ||
        runtime == nullptr || (runtime->flags & OV_RUNTIME_TRACE) != 0) [[unlikely]] {
        ov_runtime_untrack_node(node);
        return;
    }
    node->flags |= OV_NODE_UNTRACKED;
    if (runtime->tracked_leaves > 0) {
        runtime->tracked_leaves--;
    }
    if (runtime->live_values > 0) {
        runtime->live_values--;
    }
    runtime->tracked_bytes =
        runtime->tracked_bytes >= node->node_bytes ? runtime->tracked_bytes - node->node_bytes : 0;
}

// What ov_runtime_untrack_node does for a node on the walked list that is not buffered, `live`
// being the counter of its type; the other cases go to it.
inline void ov_runtime_untrack_walked(ov_heap_node *node, uint64_t ov_runtime::*live) {
    ov_runtime *runtime = node->runtime;
    if ((node->flags & (OV_NODE_BUFFERED | OV_NODE_UNTRACKED | OV_NODE_LEAF)) != 0 ||
        runtime == nullptr || (runtime->flags & OV_RUNTIME_TRACE) != 0) [[unlikely]] {
        ov_runtime_untrack_node(node);
        return;
    }
    ov_runtime_unlink_node(runtime->tracked_head, node);
    node->previous = nullptr;
    node->next = nullptr;
    node->flags |= OV_NODE_UNTRACKED;
    if (runtime->*live > 0) {
        runtime->*live -= 1;
    }
    runtime->tracked_bytes =
        runtime->tracked_bytes >= node->node_bytes ? runtime->tracked_bytes - node->node_bytes : 0;
}

// A tracked cell of `node->runtime`.
inline void ov_runtime_untrack_cell(ov_heap_node *node) {
    ov_runtime_untrack_walked(node, &ov_runtime::live_cells);
}

// A tracked value node of `node->runtime` whose weak references were cut (texts and DECIMAL,
// on the other list, go to ov_runtime_untrack_node).
inline void ov_runtime_untrack_value(ov_heap_node *node) {
    ov_runtime_untrack_walked(node, &ov_runtime::live_values);
}
