// Node tracking, statistics and the trial-deletion cycle collector.
//
// Reference counting frees acyclic data at once; cycles are found here. A collection counts,
// for every tracked node, the references it receives from other tracked nodes of the runtime
// (its collector count). A node with more references than that is held from outside the
// graph (a register, a handle, a native module) and is a root; everything reachable from the
// roots survives, the rest is garbage.
//
// Teardown order matters because finalizers run arbitrary code:
//   1. survivors' marks and counts are cleared and the garbage is compacted into a list of its
//      own, so nothing afterwards walks a survivor through the snapshot;
//   2. garbage is flagged collecting (copies and releases of it are ignored from then on), its
//      weak references are cut, it is untracked and its edges detached;
//   3. native resources among it run their finalizers while every garbage node is still
//      allocated, so a finalizer that drops a reference to garbage touches live memory;
//   4. only then is the garbage freed.
// A finalizer that drops the last reference of a survivor frees that survivor normally.
//
// Nodes that can hold no reference (texts, DECIMAL) are tracked on a list of their own and
// never walked: they cannot be part of a cycle, and a garbage one is held only by garbage, so
// it dies when step 2 detaches its holders' edges (counted then as collected). A live one is
// held by a root or by a survivor, which step 2 never releases. Every other node keeps its
// collector count at zero and is unmarked outside a collection, so counting can start at once.
//
// Failure: the two tables a collection needs (snapshot, mark stack) come from the runtime's
// allocator. When either is refused nothing is freed, every mark is cleared and a later
// collection is requested. Collection never runs from inside an allocation.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/native_resource.h"
#include "runtime/platform.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

void trace_node(const char *what, const ov_heap_node *node) {
    std::fprintf(stderr, "[zarno-runtime:%llu] %s object=%llu kind=%u bytes=%zu refs=%zu\n",
                 static_cast<unsigned long long>(node->runtime->id), what,
                 static_cast<unsigned long long>(node->object_id), node->node_type,
                 static_cast<size_t>(node->node_bytes), static_cast<size_t>(node->reference_count));
}

// Calls `visit(child_node)` for every edge of `node`; `slot_visit(ov_value*)` style callers use
// for_each_edge_slot below instead.
template <typename Visit>
void for_each_edge_slot(ov_heap_node *node, Visit &&visit) {
    if (node->node_type == OV_NODE_TYPE_CELL) {
        visit(&reinterpret_cast<ov_runtime_cell *>(node)->value);
        return;
    }
    auto *value_node = reinterpret_cast<ov_value_node *>(node);
    switch (value_node->kind) {
        case OV_VALUE_ARRAY: {
            auto *array = reinterpret_cast<ov_array_node *>(node);
            for (uint64_t i = 0; i < array->count; ++i) {
                visit(&array->items[i]);
            }
            break;
        }
        case OV_VALUE_MAP: {
            auto *map = reinterpret_cast<ov_map_node *>(node);
            for (uint64_t i = 0; i < map->count; ++i) {
                visit(&map->entries[i].key);
                visit(&map->entries[i].value);
            }
            break;
        }
        case OV_VALUE_OBJECT: {
            auto *object = reinterpret_cast<ov_object_node *>(node);
            for (uint64_t i = 0; i < object->property_count; ++i) {
                visit(&object->properties[i].value);
            }
            break;
        }
        default:
            break;
    }
}

// The code-block edges are cells, not value slots.
template <typename Visit>
void for_each_capture_cell(ov_heap_node *node, Visit &&visit) {
    if (node->node_type != OV_NODE_TYPE_VALUE ||
        reinterpret_cast<ov_value_node *>(node)->kind != OV_VALUE_CODEBLOCK) {
        return;
    }
    auto *block = reinterpret_cast<ov_codeblock_node *>(node);
    for (uint64_t i = 0; i < block->capture_count; ++i) {
        visit(&block->captures[i].cell);
    }
}

// The value kinds whose nodes hold no reference to another node. The kind of a node is set
// before it is tracked and never changes.
bool node_is_leaf(const ov_heap_node *node) {
    if (node->node_type != OV_NODE_TYPE_VALUE) {
        return false;
    }
    switch (reinterpret_cast<const ov_value_node *>(node)->kind) {
        case OV_VALUE_STRING:
        case OV_VALUE_DATE:
        case OV_VALUE_DATETIME:
        case OV_VALUE_DECIMAL:
            return true;
        default:
            return false;
    }
}

ov_heap_node *&list_head(ov_runtime *runtime, const ov_heap_node *node) {
    return node_is_leaf(node) ? runtime->tracked_leaf_head : runtime->tracked_head;
}

bool edge_counts(const ov_runtime *runtime, const ov_heap_node *child) {
    return child != nullptr && child->runtime == runtime &&
           (child->flags & OV_NODE_UNTRACKED) == 0 && !node_is_leaf(child);
}

struct mark_stack {
    ov_runtime *runtime;
    ov_heap_node **items;
    size_t count;
    size_t capacity;
    bool failed;
};

void mark_push(mark_stack *stack, ov_heap_node *node) {
    if (stack->failed) {
        return;
    }
    if (stack->count == stack->capacity) {
        const size_t wanted = stack->capacity == 0 ? 64 : stack->capacity * 2;
        if (wanted > SIZE_MAX / sizeof(ov_heap_node *)) {
            stack->failed = true;
            return;
        }
        void *grown =
            ov_runtime_reallocate(stack->runtime, stack->items, wanted * sizeof(ov_heap_node *));
        if (grown == nullptr) {
            stack->failed = true;
            return;
        }
        stack->items = static_cast<ov_heap_node **>(grown);
        stack->capacity = wanted;
    }
    node->flags |= OV_NODE_MARKED;
    stack->items[stack->count++] = node;
}

void mark_children(mark_stack *stack, ov_heap_node *node) {
    ov_runtime *runtime = stack->runtime;
    auto visit_node = [&](ov_heap_node *child) {
        if (!stack->failed && edge_counts(runtime, child) && (child->flags & OV_NODE_MARKED) == 0) {
            mark_push(stack, child);
        }
    };
    for_each_edge_slot(node, [&](ov_value *slot) {
        if (ov_value_kind_is_heap(slot->kind)) {
            visit_node(slot->as.node);
        }
    });
    for_each_capture_cell(
        node, [&](ov_runtime_cell **cell) { visit_node(reinterpret_cast<ov_heap_node *>(*cell)); });
}

void clear_collector_state(ov_heap_node **nodes, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        nodes[i]->flags &= ~(OV_NODE_MARKED | OV_NODE_COLLECTING);
        nodes[i]->collector_count = 0;
    }
}

ov_status collection_out_of_memory(ov_runtime *runtime) {
    runtime->collection_requested = true;
    runtime->collecting = false;
    return OV_STATUS_OUT_OF_MEMORY;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tracking.

void ov_runtime_track_node(ov_runtime *runtime, ov_heap_node *node) {
    static std::atomic<uint64_t> next_object_id{1};
    if (node == nullptr) {
        return;
    }
    ov_runtime *target = ov_runtime_resolve(runtime);
    node->runtime = target;
    node->object_id = next_object_id.fetch_add(1, std::memory_order_relaxed);
    node->flags = 0;
    node->collector_count = 0;
    node->previous = nullptr;
    ov_heap_node *&head = list_head(target, node);
    node->next = head;
    if (head != nullptr) {
        head->previous = node;
    }
    head = node;
    if (node_is_leaf(node)) {
        target->tracked_leaves++;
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
    target->allocations_since_collection++;
    if ((target->flags & OV_RUNTIME_AUTO_COLLECT) != 0 && target->collection_threshold != 0 &&
        target->allocations_since_collection >= target->collection_threshold) {
        target->collection_requested = true;
    }
    if ((target->flags & OV_RUNTIME_TRACE) != 0) {
        trace_node("track", node);
    }
}

void ov_runtime_untrack_node(ov_heap_node *node) {
    if (node == nullptr || node->runtime == nullptr || (node->flags & OV_NODE_UNTRACKED) != 0) {
        return;
    }
    ov_runtime *runtime = node->runtime;
    ov_heap_node *&head = list_head(runtime, node);
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else if (head == node) {
        head = node->next;
    }
    if (node_is_leaf(node) && runtime->tracked_leaves > 0) {
        runtime->tracked_leaves--;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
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

bool ov_runtime_node_is_collecting(const ov_heap_node *node) {
    return node != nullptr && (node->flags & OV_NODE_COLLECTING) != 0;
}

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
    stats->allocations_since_collection = runtime->allocations_since_collection;
    return OV_STATUS_OK;
}

// ---------------------------------------------------------------------------
// Collector steps.

void ov_runtime_visit_tracked_edges(ov_heap_node *node, ov_tracked_edge_visitor visitor,
                                    void *user_data) {
    if (node == nullptr || visitor == nullptr) {
        return;
    }
    for_each_edge_slot(node, [&](ov_value *slot) {
        if (ov_value_kind_is_heap(slot->kind) && slot->as.node != nullptr) {
            visitor(slot->as.node, user_data);
        }
    });
    for_each_capture_cell(node, [&](ov_runtime_cell **cell) {
        if (*cell != nullptr) {
            visitor(reinterpret_cast<ov_heap_node *>(*cell), user_data);
        }
    });
}

void ov_runtime_detach_tracked_edges(ov_heap_node *node) {
    if (node == nullptr || (node->flags & OV_NODE_COLLECTING) == 0) {
        return;
    }
    // ov_value_release ignores children that are collecting themselves; the slot is cleared
    // either way, so the node's own destruction finds nothing left to drop.
    for_each_edge_slot(node, [](ov_value *slot) { ov_value_release(slot); });
    for_each_capture_cell(node, [](ov_runtime_cell **cell) {
        runtime_cell_drop(*cell);
        *cell = nullptr;
    });
}

void ov_runtime_destroy_tracked_node(ov_heap_node *node, bool already_untracked) {
    if (node == nullptr) {
        return;
    }
    if (node->node_type == OV_NODE_TYPE_CELL) {
        auto *cell = reinterpret_cast<ov_runtime_cell *>(node);
        ov_runtime *runtime = node->runtime;
        if (!already_untracked) {
            ov_runtime_untrack_node(node);
        }
        ov_value_release(&cell->value);
        ov_runtime_free(runtime, cell);
        return;
    }
    value_node_destroy(reinterpret_cast<ov_value_node *>(node), already_untracked);
}

// Destroying a node releases its children, which may destroy them in turn: a long chain (a
// linked list of arrays) would recurse once per link and overflow the native stack. Nodes that
// die while another destruction is under way on this thread are therefore unlinked at once
// (weak references cut, untracked) and queued; the outermost destruction drains the queue.
namespace {
thread_local bool t_destroying = false;
thread_local ov_heap_node *t_pending = nullptr;
}  // namespace

void ov_value_node_destroy_unreferenced(ov_heap_node *node) {
    if (t_destroying) {
        if (node->node_type == OV_NODE_TYPE_VALUE) {
            ov_runtime_invalidate_weak_references(node);
        }
        ov_runtime_untrack_node(node);
        node->next = t_pending;
        t_pending = node;
        return;
    }
    t_destroying = true;
    ov_runtime_destroy_tracked_node(node, false);
    while (t_pending != nullptr) {
        ov_heap_node *next = t_pending;
        t_pending = next->next;
        next->next = nullptr;
        ov_runtime_destroy_tracked_node(next, true);
    }
    t_destroying = false;
}

// ---------------------------------------------------------------------------
// Collection.

ov_status ov_runtime_collect_cycles(ov_runtime *runtime, uint64_t *freed_out) {
    if (freed_out != nullptr) {
        *freed_out = 0;
    }
    if (runtime == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    const uint64_t self = ov_platform_current_thread_id();
    if (runtime->owner_thread != self) {
        return OV_STATUS_WRONG_THREAD;
    }
    ov_platform_mutex_lock(runtime->mutex);
    const bool other_thread_active = runtime->active_thread != 0 && runtime->active_thread != self;
    ov_platform_mutex_unlock(runtime->mutex);
    if (other_thread_active || runtime->collecting) {
        return OV_STATUS_BUSY;
    }
    runtime->collecting = true;
    runtime->collection_requested = false;
    runtime->allocations_since_collection = 0;
    runtime->collections++;

    const uint64_t live = runtime->live_values + runtime->live_cells;
    const uint64_t total = live >= runtime->tracked_leaves ? live - runtime->tracked_leaves : 0;
    if (total == 0) {
        runtime->collecting = false;
        return OV_STATUS_OK;
    }
    if (total > SIZE_MAX / sizeof(ov_heap_node *)) {
        return collection_out_of_memory(runtime);
    }
    auto **snapshot = static_cast<ov_heap_node **>(
        ov_runtime_callocate(runtime, static_cast<size_t>(total), sizeof(ov_heap_node *)));
    if (snapshot == nullptr) {
        return collection_out_of_memory(runtime);
    }
    // Internal references, counted while the snapshot is taken: every count starts at zero.
    uint64_t count = 0;
    for (ov_heap_node *node = runtime->tracked_head; node != nullptr && count < total;
         node = node->next) {
        snapshot[count++] = node;
        auto count_edge = [runtime](ov_heap_node *child) {
            if (edge_counts(runtime, child)) {
                child->collector_count++;
            }
        };
        for_each_edge_slot(node, [&](ov_value *slot) {
            if (ov_value_kind_is_heap(slot->kind)) {
                count_edge(slot->as.node);
            }
        });
        for_each_capture_cell(node, [&](ov_runtime_cell **cell) {
            count_edge(reinterpret_cast<ov_heap_node *>(*cell));
        });
    }

    // Roots, then everything they reach.
    mark_stack stack{runtime, nullptr, 0, 0, false};
    for (uint64_t i = 0; i < count && !stack.failed; ++i) {
        ov_heap_node *node = snapshot[i];
        if (node->reference_count > node->collector_count && (node->flags & OV_NODE_MARKED) == 0) {
            mark_push(&stack, node);
        }
    }
    while (stack.count > 0 && !stack.failed) {
        ov_heap_node *node = stack.items[--stack.count];
        mark_children(&stack, node);
    }
    ov_runtime_free(runtime, stack.items);
    if (stack.failed) {
        clear_collector_state(snapshot, count);
        ov_runtime_free(runtime, snapshot);
        return collection_out_of_memory(runtime);
    }

    // Survivors leave the snapshot here; the garbage is compacted to its front.
    uint64_t garbage = 0;
    for (uint64_t i = 0; i < count; ++i) {
        ov_heap_node *node = snapshot[i];
        if ((node->flags & OV_NODE_MARKED) != 0) {
            node->flags &= ~OV_NODE_MARKED;
            node->collector_count = 0;
        } else {
            snapshot[garbage++] = node;
        }
    }
    for (uint64_t i = 0; i < garbage; ++i) {
        ov_heap_node *node = snapshot[i];
        node->flags |= OV_NODE_COLLECTING;
        node->collector_count = 0;
        if (node->node_type == OV_NODE_TYPE_VALUE) {
            ov_runtime_invalidate_weak_references(node);
        }
    }
    for (uint64_t i = 0; i < garbage; ++i) {
        ov_runtime_untrack_node(snapshot[i]);
    }
    // The leaves held only by garbage die here, through the detached edges.
    const uint64_t leaves_before = runtime->tracked_leaves;
    for (uint64_t i = 0; i < garbage; ++i) {
        ov_runtime_detach_tracked_edges(snapshot[i]);
    }
    const uint64_t leaves_freed = leaves_before - runtime->tracked_leaves;
    for (uint64_t i = 0; i < garbage; ++i) {
        ov_heap_node *node = snapshot[i];
        if (node->node_type == OV_NODE_TYPE_VALUE &&
            reinterpret_cast<ov_value_node *>(node)->kind == OV_VALUE_NATIVE_RESOURCE) {
            native_resource_finish(reinterpret_cast<ov_native_resource_node *>(node));
        }
    }
    for (uint64_t i = 0; i < garbage; ++i) {
        ov_runtime_destroy_tracked_node(snapshot[i], true);
    }
    ov_runtime_free(runtime, snapshot);
    runtime->nodes_collected += garbage + leaves_freed;
    runtime->collecting = false;
    if (freed_out != nullptr) {
        *freed_out = garbage + leaves_freed;
    }
    return OV_STATUS_OK;
}

ov_status ov_runtime_request_collection(ov_runtime *runtime) {
    if (runtime == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    runtime->collection_requested = true;
    return OV_STATUS_OK;
}

ov_status ov_runtime_set_collection_threshold(ov_runtime *runtime, uint64_t threshold) {
    if (runtime == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    runtime->collection_threshold = threshold;
    return OV_STATUS_OK;
}

void ov_runtime_maybe_collect(ov_runtime *runtime) {
    if (runtime == nullptr || !runtime->collection_requested || runtime->collecting) {
        return;
    }
    (void)ov_runtime_collect_cycles(runtime, nullptr);
}
