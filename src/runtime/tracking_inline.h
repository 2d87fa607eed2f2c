// Tracking and untracking of cells, inline for the callers that do it once per slot per VM
// call (frame cells taken from and given back to a session's free list). Each does exactly
// what ov_runtime_track_node / ov_runtime_untrack_node do for a cell, and hands the uncommon
// cases (a new block of object ids, node tracing, a buffered cell) to them.
#pragma once

#include "runtime/runtime_internal.h"
#include "runtime/value.h"

// The counters tracking `cells` cells of `node_bytes` each of `runtime`, one after the other,
// moves: live cells, tracked bytes and their peak, allocations since the last collection and
// the request for one (each only grows meanwhile, so the peak and the request are those after
// the last cell).
inline void ov_runtime_count_new_cells(ov_runtime *runtime, uint64_t cells, uint64_t node_bytes) {
    runtime->live_cells += cells;
    const uint64_t bytes = runtime->tracked_bytes + cells * node_bytes;
    runtime->tracked_bytes = bytes;
    if (bytes > runtime->peak_tracked_bytes) {
        runtime->peak_tracked_bytes = bytes;
    }
    const uint64_t allocations = runtime->allocations_since_collection += cells;
    if (allocations >= runtime->collection_pace &&
        (runtime->flags & OV_RUNTIME_AUTO_COLLECT) != 0 && runtime->collection_threshold != 0)
        [[unlikely]] {
        runtime->collection_requested = true;
    }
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

// `runtime` is resolved (never NULL); the cell's reference count, size and type are set.
inline void ov_runtime_track_cell(ov_runtime *runtime, ov_heap_node *node) {
    if (runtime->next_object_id == runtime->object_id_end ||
        (runtime->flags & OV_RUNTIME_TRACE) != 0) {
        ov_runtime_track_node(runtime, node);
        return;
    }
    node->runtime = runtime;
    node->object_id = runtime->next_object_id++;
    node->flags = 0;
    node->collector_count = 0;
    node->previous = nullptr;
    ov_heap_node *head = runtime->tracked_head;
    node->next = head;
    if (head != nullptr) {
        head->previous = node;
    }
    runtime->tracked_head = node;
    ov_runtime_count_new_cell(runtime, node->node_bytes);
}

// A tracked cell of `node->runtime`.
inline void ov_runtime_untrack_cell(ov_heap_node *node) {
    ov_runtime *runtime = node->runtime;
    if ((node->flags & (OV_NODE_BUFFERED | OV_NODE_UNTRACKED | OV_NODE_LEAF)) != 0 ||
        runtime == nullptr || (runtime->flags & OV_RUNTIME_TRACE) != 0) {
        ov_runtime_untrack_node(node);
        return;
    }
    ov_runtime_unlink_node(runtime->tracked_head, node);
    node->previous = nullptr;
    node->next = nullptr;
    node->flags |= OV_NODE_UNTRACKED;
    if (runtime->live_cells > 0) {
        runtime->live_cells--;
    }
    runtime->tracked_bytes =
        runtime->tracked_bytes >= node->node_bytes ? runtime->tracked_bytes - node->node_bytes : 0;
}
