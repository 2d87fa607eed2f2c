// Node tracking, object ids, the candidate buffer and the runtime's statistics.
//
// Every value node and cell that may hold a reference is on its runtime's tracked list, newest
// first, the list the collector reads. Texts and DECIMALs (flag leaf) hold none, so they can be
// in no cycle and die only through their holders' releases: they are counted and get ids like
// every node, but sit on no list (a word made and dropped by the million would otherwise pay
// two list updates for a list nobody reads). Tracking and untracking run once per allocation
// and death (a cell per slot per call), so they are constant-time and take no lock: object ids
// are handed to a runtime in blocks.
//
// Invariants:
// - Ids grow with tracking order within a runtime, so the list is ordered by id, descending;
//   the collector relies on this for its teardown order and to find the nodes tracked since
//   the last collection at the head of the list.
// - A node flagged buffered is at candidates[collector_count]; every other place of the buffer
//   below candidate_count holds a buffered node or NULL (a hole, counted in candidate_holes).
// - A node leaves the buffer when it is untracked, so the buffer never points at freed
//   memory (the interpreter untracks frame cells to reuse them without freeing them).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/tracking_inline.h"
#include "runtime/value.h"

namespace {

// Ids taken from the process-wide counter at a time; unique for the process, increasing per
// runtime, and only one atomic operation per this many nodes.
constexpr uint64_t kObjectIdBlock = 1024;
std::atomic<uint64_t> g_next_object_id{1};

// The first buffer; it doubles from here.
constexpr uint64_t kFirstCandidateCapacity = 256;

void trace_node(const char *what, const ov_heap_node *node) {
    std::fprintf(stderr, "[zarno-runtime:%llu] %s object=%llu kind=%u bytes=%zu refs=%zu\n",
                 static_cast<unsigned long long>(node->runtime->id), what,
                 static_cast<unsigned long long>(node->object_id), node->node_type,
                 static_cast<size_t>(node->node_bytes), static_cast<size_t>(node->reference_count));
}

// The flags a node starts with, from its type and kind (both fixed before tracking).
uint32_t initial_flags(const ov_heap_node *node) {
    if (node->node_type != OV_NODE_TYPE_VALUE) {
        return 0;
    }
    switch (node->kind) {
        case OV_VALUE_ARRAY:
        case OV_VALUE_MAP:
        case OV_VALUE_CODEBLOCK:
        case OV_VALUE_OBJECT:
            return OV_NODE_FRESH;
        default:
            return ov_value_kind_is_leaf(node->kind) ? OV_NODE_LEAF | OV_NODE_NO_EDGES
                                                     : OV_NODE_NO_EDGES;
    }
}

// A new block of ids when the runtime's is used up. The allocation count is kept: the base
// moves by the jump.
void refill_ids(ov_runtime *runtime) {
    if (runtime->next_object_id == runtime->object_id_end) {
        const uint64_t start = g_next_object_id.fetch_add(kObjectIdBlock, std::memory_order_relaxed);
        runtime->allocation_id_base += start - runtime->next_object_id;
        runtime->next_object_id = start;
        runtime->object_id_end = start + kObjectIdBlock;
    }
}

uint64_t take_object_id(ov_runtime *runtime) {
    refill_ids(runtime);
    return runtime->next_object_id++;
}

// Squeezes the holes out of the buffer, keeping the order of the rest.
void compact_candidates(ov_runtime *runtime) {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < runtime->candidate_count; ++i) {
        ov_heap_node *node = runtime->candidates[i];
        if (node != nullptr) {
            node->collector_count = static_cast<uint32_t>(kept);
            runtime->candidates[kept++] = node;
        }
    }
    runtime->candidate_count = kept;
    runtime->candidate_holes = 0;
}

// Room for one more candidate: squeezing out holes when they fill half the buffer (so a
// program that never collects keeps a buffer proportional to its live candidates), else
// doubling. False when the allocator refuses.
bool make_candidate_room(ov_runtime *runtime) {
    if (runtime->candidate_holes * 2 >= runtime->candidate_count && runtime->candidate_holes != 0) {
        compact_candidates(runtime);
        if (runtime->candidate_count < runtime->candidate_capacity) {
            return true;
        }
    }
    const uint64_t wanted = runtime->candidate_capacity == 0 ? kFirstCandidateCapacity
                                                             : runtime->candidate_capacity * 2;
    if (wanted > SIZE_MAX / sizeof(ov_heap_node *)) {
        return false;
    }
    void *grown = ov_runtime_reallocate(runtime, runtime->candidates,
                                        static_cast<size_t>(wanted) * sizeof(ov_heap_node *));
    if (grown == nullptr) {
        return false;
    }
    runtime->candidates = static_cast<ov_heap_node **>(grown);
    runtime->candidate_capacity = wanted;
    return true;
}

void unbuffer_candidate(ov_runtime *runtime, ov_heap_node *node) {
    const uint64_t place = node->collector_count;  // a place below UINT32_MAX
    node->flags &= ~OV_NODE_BUFFERED;
    node->collector_count = 0;
    runtime->candidates[place] = nullptr;
    runtime->candidate_holes++;
    // Nodes die in roughly the order they were buffered last: trimming the tail keeps the
    // common case from leaving holes at all.
    while (runtime->candidate_count != 0 &&
           runtime->candidates[runtime->candidate_count - 1] == nullptr) {
        runtime->candidate_count--;
        runtime->candidate_holes--;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tracking.

void ov_runtime_track_node(ov_runtime *runtime, ov_heap_node *node) {
    if (node == nullptr) {
        return;
    }
    ov_runtime *target = ov_runtime_resolve(runtime);
    node->runtime = target;
    node->object_id = take_object_id(target);
    const uint32_t flags = initial_flags(node);
    node->flags = flags;
    node->collector_count = 0;
    node->previous = nullptr;
    node->next = nullptr;
    if ((flags & OV_NODE_LEAF) != 0) {
        target->tracked_leaves++;
    } else {
        ov_heap_node *head = target->tracked_head;
        node->next = head;
        if (head != nullptr) {
            head->previous = node;
        }
        target->tracked_head = node;
    }
    if (node->node_type == OV_NODE_TYPE_CELL) {
        target->live_cells++;
    } else {
        target->live_values++;
    }
    target->tracked_bytes += node->node_bytes;
    if (target->tracked_bytes > target->peak_tracked_bytes) {
        target->peak_tracked_bytes = target->tracked_bytes;
    }
    ov_runtime_ids_taken(target);
    if ((target->flags & OV_RUNTIME_TRACE) != 0) {
        trace_node("track", node);
    }
}

void ov_runtime_watch_ids(ov_runtime *runtime) {
    if ((runtime->flags & OV_RUNTIME_TRACE) != 0) {
        runtime->id_watch = 0;
        return;
    }
    uint64_t watch = runtime->object_id_end + 1;
    if ((runtime->flags & OV_RUNTIME_AUTO_COLLECT) != 0 && runtime->collection_threshold != 0 &&
        !runtime->collection_requested &&
        runtime->collection_pace <= UINT64_MAX - runtime->allocation_id_base) {
        watch = std::min(watch, runtime->allocation_id_base + runtime->collection_pace);
    }
    runtime->id_watch = watch;
}

void ov_runtime_ids_taken(ov_runtime *runtime) {
    if (ov_runtime_allocations(runtime) >= runtime->collection_pace &&
        (runtime->flags & OV_RUNTIME_AUTO_COLLECT) != 0 && runtime->collection_threshold != 0 &&
        !runtime->collection_requested) {
        ov_runtime_pace_reached(runtime);
    }
    ov_runtime_watch_ids(runtime);
}

void ov_runtime_take_ids(ov_runtime *runtime, uint64_t count) {
    while (count != 0) {
        refill_ids(runtime);
        const uint64_t left = runtime->object_id_end - runtime->next_object_id;
        const uint64_t taken = left < count ? left : count;
        runtime->next_object_id += taken;
        count -= taken;
    }
    ov_runtime_ids_taken(runtime);
}

void ov_runtime_untrack_node(ov_heap_node *node) {
    if (node == nullptr || node->runtime == nullptr || (node->flags & OV_NODE_UNTRACKED) != 0) {
        return;
    }
    ov_runtime *runtime = node->runtime;
    const uint32_t flags = node->flags;
    if ((flags & OV_NODE_BUFFERED) != 0) {
        unbuffer_candidate(runtime, node);
    }
    if ((flags & OV_NODE_LEAF) == 0) {
        ov_runtime_unlink_node(runtime->tracked_head, node);
    } else if (runtime->tracked_leaves > 0) {
        runtime->tracked_leaves--;
    }
    node->previous = nullptr;
    node->next = nullptr;
    node->flags |= OV_NODE_UNTRACKED;
    uint64_t &live =
        node->node_type == OV_NODE_TYPE_CELL ? runtime->live_cells : runtime->live_values;
    if (live > 0) {
        live--;
    }
    runtime->tracked_bytes =
        runtime->tracked_bytes >= node->node_bytes ? runtime->tracked_bytes - node->node_bytes : 0;
    if ((runtime->flags & OV_RUNTIME_TRACE) != 0) {
        trace_node("untrack", node);
    }
}

void ov_runtime_renew_node(ov_heap_node *node) {
    ov_runtime *runtime = node->runtime;
    if (runtime->tracked_bytes + node->node_bytes > runtime->peak_tracked_bytes) {
        runtime->peak_tracked_bytes = runtime->tracked_bytes + node->node_bytes;
    }
    ov_runtime_untrack_node(node);
    ov_runtime_track_node(runtime, node);
}

bool ov_runtime_node_is_collecting(const ov_heap_node *node) {
    return node != nullptr && (node->flags & OV_NODE_COLLECTING) != 0;
}

// ---------------------------------------------------------------------------
// The candidate buffer.

void ov_runtime_buffer_candidate(ov_heap_node *node) {
    ov_runtime *runtime = node->runtime;
    // After a refused growth the next collection walks everything; buffering is moot until it
    // has run.
    if (runtime == nullptr || runtime->candidates_lost) {
        return;
    }
    // A node tracked since the last collection began is a candidate of the next one by its id
    // already: buffering it too would only cost a place per node while a large structure is
    // built (each new node takes over the one before and drops it). During a collection the
    // floor is still the previous one, so there every release buffers.
    if (node->object_id >= runtime->candidate_id_floor && !runtime->collecting) {
        return;
    }
    // A node's place fits its 32-bit collector count; past that many places (far more nodes
    // than memory holds) the buffer stops, as when it cannot grow.
    if (runtime->candidate_count >= UINT32_MAX ||
        (runtime->candidate_count == runtime->candidate_capacity && !make_candidate_room(runtime))) {
        runtime->candidates_lost = true;
        return;
    }
    node->flags |= OV_NODE_BUFFERED;
    node->collector_count = static_cast<uint32_t>(runtime->candidate_count);
    runtime->candidates[runtime->candidate_count++] = node;
}

void ov_runtime_free_candidates(ov_runtime *runtime) {
    for (uint64_t i = 0; i < runtime->candidate_count; ++i) {
        if (runtime->candidates[i] != nullptr) {
            runtime->candidates[i]->flags &= ~OV_NODE_BUFFERED;
            runtime->candidates[i]->collector_count = 0;
        }
    }
    ov_runtime_free(runtime, runtime->candidates);
    runtime->candidates = nullptr;
    runtime->candidate_count = 0;
    runtime->candidate_capacity = 0;
    runtime->candidate_holes = 0;
}

// ---------------------------------------------------------------------------
// Counters and statistics.

void ov_runtime_note_finalizer(ov_runtime *runtime) {
    ov_runtime_resolve(runtime)->finalizers_run++;
}

void ov_runtime_note_native_resource(ov_runtime *runtime, int64_t delta) {
    ov_runtime *target = ov_runtime_resolve(runtime);
    if (delta >= 0) {
        target->native_resources += static_cast<uint64_t>(delta);
    } else {
        const uint64_t amount = static_cast<uint64_t>(-(delta + 1)) + 1;
        if (target->native_resources >= amount) {
            target->native_resources -= amount;
        }
    }
}

ov_status ov_runtime_get_stats(const ov_runtime *runtime, ov_runtime_stats *stats) {
    if (runtime == nullptr || stats == nullptr || stats->size < sizeof(ov_runtime_stats)) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    const uint32_t size = stats->size;
    std::memset(stats, 0, sizeof(*stats));
    stats->size = size;
    stats->runtime_id = runtime->id;
    stats->owner_thread = runtime->owner_thread;
    stats->live_values = runtime->live_values;
    stats->live_cells = runtime->live_cells;
    stats->tracked_bytes = runtime->tracked_bytes;
    stats->peak_tracked_bytes = runtime->peak_tracked_bytes;
    stats->strong_handles = runtime->strong_handles;
    stats->weak_references = runtime->weak_references;
    stats->execution_contexts = runtime->execution_contexts;
    stats->metadata_objects = runtime->metadata_objects;
    stats->native_resources = runtime->native_resources;
    stats->native_modules = runtime->native_modules;
    stats->collections = runtime->collections;
    stats->nodes_collected = runtime->nodes_collected;
    stats->finalizers_run = runtime->finalizers_run;
    stats->allocations_since_collection = ov_runtime_allocations(runtime);
    return OV_STATUS_OK;
}
