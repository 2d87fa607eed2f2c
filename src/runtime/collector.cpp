// The trial-deletion cycle collector and its steps.
//
// Reference counting frees acyclic data at once; cycles are found here. A collection examines
// a subgraph S of the tracked nodes, closed under edges: it counts, for every node of S, the
// references it receives from nodes of S (its collector count). A node with more references
// than that is held from outside S (a register, a handle, a native module, a node outside S)
// and is a root; everything reachable from the roots survives, the rest of S is garbage.
//
// Which subgraph. A full pass takes every tracked node. The usual pass takes only what is
// reachable from the candidates: the nodes on the candidate buffer (their count was lowered to
// a non-zero value since the last successful collection) and the nodes tracked since that
// collection began (the head of the tracked list, ids being in tracking order). Both passes
// free the same nodes, because every garbage node is reachable from a candidate:
// - Garbage is what no outside reference reaches. A node becomes unreachable only when a
//   reference on every path to it goes away: a release that empties a slot (a register, a
//   handle, a container slot overwritten or removed, a holder destroyed, the detach step of a
//   collection). A release that leaves its node x alive buffers x (unless x is new since the
//   last collection began, and so a candidate by its id already), and what was reached only
//   through the lost reference is reached from x. (A node that holds no reference is not
//   buffered: nothing is reached through it, and it is garbage only when its holders are.) A
//   release that frees x releases x's edges in turn, so the argument repeats for each child:
//   chains freed by counting end in buffered survivors or die whole, and nothing dead stays
//   buffered (untracking unbuffers).
// - A reference can also leave the outside without a release: a setter takes over (moves) the
//   caller's reference into a container. If that container is reachable only through the
//   moved node, a cycle is closed with no release at all. A node created since the last
//   collection is a candidate by its id, which covers building such a cycle out of new nodes
//   (`ov_array_append(&a, a)` on a fresh array). A node that survived a collection and loses
//   its last outside reference by a move into its own subgraph through a borrowed pointer is
//   not found until something releases a reference on its cycle, or a full pass (runtime
//   destruction) runs; the interpreter never does this, as its containers and cells are held
//   by counted references that are released when a frame or a temporary ends.
// - A node that was garbage at the last collection was freed by it (induction), and a
//   collection that fails keeps the buffer and the id floor, so nothing is forgotten. A
//   buffer that cannot grow marks the runtime, and the next collection is a full pass.
// So the cost of a collection follows what changed since the last one, not the live heap.
// Yet what changed may reach the whole heap (a new node holding the head of a long list, the
// container a loop appends to), so collections are also paced by what they cost
// (ov_runtime_pace_collections): once the walkable live nodes or the last collection's work
// pass the threshold, the next one waits for as many allocations, and for the heap to grow by
// as many or the allocations to reach four times as many, which keeps the total work of all
// collections linear in what the program allocates, at every heap size.
//
// Teardown order matters because finalizers run arbitrary code:
//   1. survivors' marks and counts are cleared and the garbage is compacted into a list of its
//      own, sorted by descending object id (the order of the tracked list, newest first, that
//      a full pass would meet it in), so nothing afterwards walks a survivor through S;
//   2. garbage is flagged collecting (copies and releases of it are ignored from then on), its
//      weak references are cut, it is untracked and its edges detached;
//   3. native resources among it run their finalizers while every garbage node is still
//      allocated, so a finalizer that drops a reference to garbage touches live memory;
//   4. only then is the garbage freed.
// A finalizer that drops the last reference of a survivor frees that survivor normally.
//
// Nodes that can hold no reference (texts, DECIMAL) are tracked on a list of their own and
// never walked: they cannot be part of a cycle, and a garbage one is held only by garbage, so
// it dies when the teardown detaches its holders' edges (counted then as collected). A live one
// is held by a root or by a survivor, whose edges the teardown never detaches. Outside a
// collection a node is unmarked and unscanned and its collector count is zero (or its buffer
// place while it is buffered; taking the buffer resets that), so counting can start at once.
//
// Failure: the two tables a collection needs (S and the mark stack) come from the runtime's
// allocator. When either is refused nothing is freed, every mark is cleared, the candidates
// go back on the buffer and a later collection is requested. Collection never runs from
// inside an allocation.
#include <algorithm>
#include <cstring>

#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/tracking_inline.h"
#include "runtime/value.h"

namespace {

// A buffer of at most this many places is kept for reuse after a collection; a larger one
// (a burst of releases over a big heap) goes back to the allocator.
constexpr uint64_t kKeptCandidateCapacity = 1u << 16;
// A subgraph table of at most this many places is kept for the next collection.
constexpr size_t kKeptTableCapacity = size_t{1} << 16;
constexpr size_t kFirstTableCapacity = 64;
// A collection whose share (ov_runtime_pace_collections) is past the threshold waits for the
// heap to grow by the share, or for this many times as many allocations.
constexpr uint64_t kPaceAllocations = 4;

// Calls `visit(ov_value *slot)` for every value slot of `node` (a cell, array, map or object);
// code-block captures are cells and go through for_each_capture_cell.
template <typename Visit>
void for_each_edge_slot(ov_heap_node *node, Visit &&visit) {
    if (node->node_type == OV_NODE_TYPE_CELL) {
        visit(&reinterpret_cast<ov_runtime_cell *>(node)->value);
        return;
    }
    switch (node->kind) {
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
        node->kind != OV_VALUE_CODEBLOCK) {
        return;
    }
    auto *block = reinterpret_cast<ov_codeblock_node *>(node);
    for (uint64_t i = 0; i < block->capture_count; ++i) {
        visit(&block->captures[i].cell);
    }
}

// An edge the collector follows: to a tracked node of this runtime that can hold references.
bool edge_counts(const ov_runtime *runtime, const ov_heap_node *child) {
    return child != nullptr && child->runtime == runtime &&
           (child->flags & (OV_NODE_UNTRACKED | OV_NODE_LEAF)) == 0;
}

// A slot whose value may name a node the collector follows: the kinds above the texts and
// dates. A text, DATE or DECIMAL is a leaf by its kind, so a slot holding one is passed over
// without loading its node: an ARRAY of a hundred thousand words costs the walk a compare a
// word, not a cache miss.
inline bool slot_may_count(const ov_value &slot) {
    static_assert(OV_VALUE_ARRAY > OV_VALUE_DATETIME && OV_VALUE_ERROR == OV_VALUE_KIND_LAST);
    return slot.kind - OV_VALUE_ARRAY <= OV_VALUE_ERROR - OV_VALUE_ARRAY;
}

// Calls `visit(ov_heap_node *child)` for every edge of `node` the collector follows
// (edge_counts), until a visit answers false; false then. Objects, the nodes a program makes by
// the million, take a loop of their own over their property records.
template <typename Visit>
[[gnu::always_inline]] inline bool for_each_counted_child(const ov_runtime *runtime,
                                                          ov_heap_node *node, Visit &&visit) {
    if (node->node_type == OV_NODE_TYPE_VALUE && node->kind == OV_VALUE_OBJECT) {
        const auto *object = reinterpret_cast<const ov_object_node *>(node);
        const ov_object_property *property = object->properties;
        const ov_object_property *end = property + object->property_count;
        for (; property != end; ++property) {
            if (slot_may_count(property->value) && edge_counts(runtime, property->value.as.node) &&
                !visit(property->value.as.node)) {
                return false;
            }
        }
        return true;
    }
    bool going = true;
    for_each_edge_slot(node, [&](ov_value *slot) {
        if (going && slot_may_count(*slot) && edge_counts(runtime, slot->as.node) &&
            !visit(slot->as.node)) {
            going = false;
        }
    });
    for_each_capture_cell(node, [&](ov_runtime_cell **cell) {
        ov_heap_node *child = reinterpret_cast<ov_heap_node *>(*cell);
        if (going && edge_counts(runtime, child) && !visit(child)) {
            going = false;
        }
    });
    return going;
}

// The value slots of `node` a collection reads (a cell's one, a container's items, entries or
// properties, a code block's captures): with the nodes, the work a collection does.
uint64_t slot_count(const ov_heap_node *node) {
    if (node->node_type == OV_NODE_TYPE_CELL) {
        return 1;
    }
    switch (node->kind) {
        case OV_VALUE_ARRAY:
            return reinterpret_cast<const ov_array_node *>(node)->count;
        case OV_VALUE_MAP:
            return 2 * reinterpret_cast<const ov_map_node *>(node)->count;
        case OV_VALUE_OBJECT:
            return reinterpret_cast<const ov_object_node *>(node)->property_count;
        case OV_VALUE_CODEBLOCK:
            return reinterpret_cast<const ov_codeblock_node *>(node)->capture_count;
        default:
            return 0;
    }
}

// A table of node pointers in the runtime's allocator, doubling as it fills.
struct node_table {
    ov_heap_node **items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
};

[[nodiscard]] bool table_reserve(ov_runtime *runtime, node_table *table, size_t wanted) {
    if (wanted <= table->capacity) {
        return true;
    }
    if (wanted > SIZE_MAX / sizeof(ov_heap_node *)) {
        return false;
    }
    void *grown = ov_runtime_reallocate(runtime, table->items, wanted * sizeof(ov_heap_node *));
    if (grown == nullptr) {
        return false;
    }
    table->items = static_cast<ov_heap_node **>(grown);
    table->capacity = wanted;
    return true;
}

[[nodiscard]] bool table_push(ov_runtime *runtime, node_table *table, ov_heap_node *node) {
    if (table->count == table->capacity &&
        (table->capacity > SIZE_MAX / 2 ||
         !table_reserve(runtime, table,
                        table->capacity == 0 ? kFirstTableCapacity : table->capacity * 2))) {
        return false;
    }
    table->items[table->count++] = node;
    return true;
}

void table_free(ov_runtime *runtime, node_table *table) {
    ov_runtime_free(runtime, table->items);
    *table = node_table{};
}

// Gives the subgraph table back to the runtime for the next collection, unless it is far
// larger than the heap it was sized for (a heap that shrank), or large itself: then it goes
// back to the allocator, and the next collection allocates what it needs. A large table is
// sized once for its collection (never grown), and collections of a heap that large are paced
// far apart, so allocating it again costs little beside the walk; kept, it would add a word per
// walkable node to the program's peak memory.
void keep_table(ov_runtime *runtime, node_table *table, uint64_t walkable) {
    if (table->capacity / 4 > walkable || table->capacity > kKeptTableCapacity) {
        table_free(runtime, table);
        return;
    }
    runtime->collector_table = table->items;
    runtime->collector_table_capacity = table->capacity;
    *table = node_table{};
}

// The candidate buffer as a collection found it. While the collection runs the runtime has a
// fresh, empty buffer: releases during the teardown (detached edges, finalizers) buffer their
// nodes for the next collection.
struct taken_candidates {
    ov_heap_node **items;
    uint64_t count;
    uint64_t capacity;
    bool lost;
};

taken_candidates take_candidates(ov_runtime *runtime) {
    taken_candidates taken{runtime->candidates, runtime->candidate_count,
                           runtime->candidate_capacity, runtime->candidates_lost};
    for (uint64_t i = 0; i < taken.count; ++i) {
        ov_heap_node *node = taken.items[i];
        if (node != nullptr) {
            node->flags &= ~OV_NODE_BUFFERED;
            node->collector_count = 0;
        }
    }
    runtime->candidates = nullptr;
    runtime->candidate_count = 0;
    runtime->candidate_capacity = 0;
    runtime->candidate_holes = 0;
    runtime->candidates_lost = false;
    return taken;
}

// A failed collection puts the candidates back. Nothing ran since they were taken, so every
// one is still tracked and the runtime's buffer is still empty.
void restore_candidates(ov_runtime *runtime, const taken_candidates &taken) {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < taken.count; ++i) {
        ov_heap_node *node = taken.items[i];
        if (node != nullptr) {
            node->flags |= OV_NODE_BUFFERED;
            node->collector_count = static_cast<uint32_t>(kept);
            taken.items[kept++] = node;
        }
    }
    ov_runtime_free(runtime, runtime->candidates);
    runtime->candidates = taken.items;
    runtime->candidate_count = kept;
    runtime->candidate_capacity = taken.capacity;
    runtime->candidate_holes = 0;
    runtime->candidates_lost = taken.lost;
}

// After a successful collection the old buffer becomes the new one when the teardown buffered
// nothing (the usual case), sparing an allocation per collection.
void retire_candidates(ov_runtime *runtime, const taken_candidates &taken) {
    if (runtime->candidates == nullptr && taken.capacity <= kKeptCandidateCapacity) {
        runtime->candidates = taken.items;
        runtime->candidate_capacity = taken.capacity;
        return;
    }
    ov_runtime_free(runtime, taken.items);
}

// Adds a node to S (flag scanned); its collector count stays as it is. A fresh node stops being
// one here: from now on (the teardown included) a release that leaves it alive must buffer it,
// as the id floor rises past it when this collection ends.
[[nodiscard, gnu::always_inline]] inline bool scan(ov_runtime *runtime, node_table *scanned,
                                                   ov_heap_node *node) {
    if (!table_push(runtime, scanned, node)) {
        return false;
    }
    node->flags = static_cast<uint16_t>((node->flags | OV_NODE_SCANNED) & ~OV_NODE_FRESH);
    return true;
}

void clear_collector_state(const node_table &scanned) {
    for (size_t i = 0; i < scanned.count; ++i) {
        scanned.items[i]->flags &= ~(OV_NODE_MARKED | OV_NODE_COLLECTING | OV_NODE_SCANNED);
        scanned.items[i]->collector_count = 0;
    }
}

ov_status collection_out_of_memory(ov_runtime *runtime) {
    runtime->collection_requested = true;
    runtime->collecting = false;
    ov_runtime_watch_ids(runtime);
    return OV_STATUS_OUT_OF_MEMORY;
}

// Builds S (every tracked node, or what the candidates reach) with each node's count of
// references from inside S, then marks what S's roots reach; `work` (OUT) receives the work of
// walking the survivors (nodes and the slots they hold). False when a table could not grow; the
// caller then clears S.
[[nodiscard]] bool scan_and_mark(ov_runtime *runtime, const taken_candidates &taken, bool full,
                                 node_table *scanned, node_table *stack, uint64_t *work) {
    if (full) {
        for (ov_heap_node *node = runtime->tracked_head; node != nullptr; node = node->next) {
            if (!scan(runtime, scanned, node)) {
                return false;
            }
        }
    } else {
        for (uint64_t i = 0; i < taken.count; ++i) {
            ov_heap_node *node = taken.items[i];
            if (node != nullptr && (node->flags & OV_NODE_SCANNED) == 0 &&
                !scan(runtime, scanned, node)) {
                return false;
            }
        }
        for (ov_heap_node *node = runtime->tracked_head;
             node != nullptr && node->object_id >= runtime->candidate_id_floor; node = node->next) {
            if ((node->flags & OV_NODE_SCANNED) == 0 && !scan(runtime, scanned, node)) {
                return false;
            }
        }
    }
    // Closing S breadth first over the table itself; every edge of every node of S is met
    // exactly once, so the counts are exact. A child is counted only once it is in S, so that
    // a failure leaves no count outside the table.
    for (size_t i = 0; i < scanned->count; ++i) {
        const bool closed =
            for_each_counted_child(runtime, scanned->items[i], [&](ov_heap_node *child) {
                if ((child->flags & OV_NODE_SCANNED) == 0 && !scan(runtime, scanned, child)) {
                    return false;
                }
                child->collector_count++;
                return true;
            });
        if (!closed) {
            return false;
        }
    }
    // Roots, then everything they reach (inside S, which is closed under edges). A node is
    // marked before it is pushed; a refused push leaves it marked and in S, cleared there.
    auto mark = [&](ov_heap_node *node) {
        node->flags |= OV_NODE_MARKED;
        return table_push(runtime, stack, node);
    };
    for (size_t i = 0; i < scanned->count; ++i) {
        ov_heap_node *node = scanned->items[i];
        if (node->reference_count > node->collector_count && (node->flags & OV_NODE_MARKED) == 0 &&
            !mark(node)) {
            return false;
        }
    }
    // What survives is walked again by the next collection that reaches it; the garbage is
    // walked once, paid for by its own allocation.
    uint64_t survivors = 0;
    uint64_t slots = 0;
    while (stack->count > 0) {
        ov_heap_node *node = stack->items[--stack->count];
        survivors++;
        slots += slot_count(node);
        const bool marked = for_each_counted_child(runtime, node, [&](ov_heap_node *child) {
            return (child->flags & OV_NODE_MARKED) != 0 || mark(child);
        });
        if (!marked) {
            return false;
        }
    }
    *work = survivors + slots;
    return true;
}

// Frees the unmarked nodes of S; returns how many nodes died (leaves held only by garbage
// included).
uint64_t tear_down_garbage(ov_runtime *runtime, node_table *scanned) {
    // Survivors leave S here; the garbage is compacted to its front, in tracked-list order.
    ov_heap_node **items = scanned->items;
    size_t garbage = 0;
    for (size_t i = 0; i < scanned->count; ++i) {
        ov_heap_node *node = items[i];
        node->collector_count = 0;
        if ((node->flags & OV_NODE_MARKED) != 0) {
            node->flags &= ~(OV_NODE_MARKED | OV_NODE_SCANNED);
        } else {
            node->flags &= ~OV_NODE_SCANNED;
            items[garbage++] = node;
        }
    }
    std::sort(items, items + garbage, [](const ov_heap_node *a, const ov_heap_node *b) {
        return a->object_id > b->object_id;
    });
    for (size_t i = 0; i < garbage; ++i) {
        ov_heap_node *node = items[i];
        node->flags |= OV_NODE_COLLECTING;
        if (node->node_type == OV_NODE_TYPE_VALUE) {
            ov_runtime_invalidate_weak_references(node);
        }
    }
    for (size_t i = 0; i < garbage; ++i) {
        ov_runtime_untrack_node(items[i]);
    }
    // The leaves held only by garbage die here, through the detached edges.
    const uint64_t leaves_before = runtime->tracked_leaves;
    for (size_t i = 0; i < garbage; ++i) {
        ov_runtime_detach_tracked_edges(items[i]);
    }
    const uint64_t leaves_freed = leaves_before - runtime->tracked_leaves;
    for (size_t i = 0; i < garbage; ++i) {
        ov_heap_node *node = items[i];
        if (node->node_type == OV_NODE_TYPE_VALUE &&
            node->kind == OV_VALUE_NATIVE_RESOURCE) {
            ov_native_resource_finish(reinterpret_cast<ov_native_resource_node *>(node));
        }
    }
    for (size_t i = 0; i < garbage; ++i) {
        ov_runtime_destroy_tracked_node(items[i], true);
    }
    return garbage + leaves_freed;
}

ov_status collect(ov_runtime *runtime, uint64_t *freed_out, bool full) {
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
    runtime->allocation_id_base = runtime->next_object_id;
    runtime->collections++;
    // Every node tracked from here on is a candidate of the next collection.
    const uint64_t id_floor = runtime->next_object_id;

    const uint64_t total = ov_runtime_walkable_nodes(runtime);
    if (total == 0) {
        // Nothing that can hold a reference is tracked, so every buffered node was untracked.
        runtime->collection_work = 0;
        runtime->candidate_count = 0;
        runtime->candidate_holes = 0;
        runtime->candidates_lost = false;
        runtime->candidate_id_floor = id_floor;
        runtime->collecting = false;
        ov_runtime_pace_collections(runtime);
        return OV_STATUS_OK;
    }
    full = full || runtime->candidates_lost;
    // S never holds more than every walkable node, so a table of that size never grows: on a
    // large heap growing it by doubling cost more than the walk. Only the places S fills are
    // touched, so a small S on a large heap costs little more than a small table.
    const uint64_t first = total;
    if (first > SIZE_MAX / sizeof(ov_heap_node *)) {
        return collection_out_of_memory(runtime);
    }
    node_table scanned;
    scanned.items = runtime->collector_table;
    scanned.capacity = static_cast<size_t>(runtime->collector_table_capacity);
    runtime->collector_table = nullptr;
    runtime->collector_table_capacity = 0;
    node_table stack;
    if (!table_reserve(runtime, &scanned, static_cast<size_t>(first)) ||
        !table_reserve(runtime, &stack, kFirstTableCapacity)) {
        keep_table(runtime, &scanned, total);
        return collection_out_of_memory(runtime);
    }
    const taken_candidates taken = take_candidates(runtime);
    uint64_t work = 0;
    const bool marked = scan_and_mark(runtime, taken, full, &scanned, &stack, &work);
    table_free(runtime, &stack);
    if (!marked) {
        clear_collector_state(scanned);
        keep_table(runtime, &scanned, total);
        restore_candidates(runtime, taken);
        return collection_out_of_memory(runtime);
    }
    runtime->nodes_examined += scanned.count;
    runtime->collection_work = work;
    const uint64_t freed = tear_down_garbage(runtime, &scanned);
    keep_table(runtime, &scanned, total);
    retire_candidates(runtime, taken);
    runtime->candidate_id_floor = id_floor;
    runtime->nodes_collected += freed;
    runtime->collecting = false;
    ov_runtime_pace_collections(runtime);
    if (freed_out != nullptr) {
        *freed_out = freed;
    }
    return OV_STATUS_OK;
}

}  // namespace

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
        ov_runtime_cell_drop(*cell);
        *cell = nullptr;
    });
    if (node->node_type == OV_NODE_TYPE_VALUE && node->kind == OV_VALUE_MAP) {
        // The index names key nodes just released; a lookup until the map is freed scans.
        ov_map_index_free(node->runtime, reinterpret_cast<ov_map_node *>(node));
    }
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
    ov_value_node_destroy(reinterpret_cast<ov_value_node *>(node), already_untracked);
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
            if ((node->flags & (OV_NODE_WEAK | OV_NODE_LEAF)) != 0) [[unlikely]] {
                // A text or DECIMAL releases nothing, so its destruction cannot recurse: it
                // need not wait in the queue (the words of a dropped array, one by one).
                if ((node->flags & OV_NODE_WEAK) == 0) {
                    ov_value_leaf_destroy(node);
                    return;
                }
                ov_runtime_invalidate_weak_references(node);
            }
            ov_runtime_untrack_value(node);
        } else {
            ov_runtime_untrack_cell(node);
        }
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
        if (next->node_type == OV_NODE_TYPE_VALUE) {
            ov_value_node_destroy(reinterpret_cast<ov_value_node *>(next), true);
        } else {
            ov_runtime_destroy_tracked_node(next, true);
        }
    }
    t_destroying = false;
}

// ---------------------------------------------------------------------------
// Collection.

ov_status ov_runtime_collect_cycles(ov_runtime *runtime, uint64_t *freed_out) {
    return collect(runtime, freed_out, false);
}

ov_status ov_runtime_collect_cycles_full(ov_runtime *runtime, uint64_t *freed_out) {
    return collect(runtime, freed_out, true);
}

ov_status ov_runtime_request_collection(ov_runtime *runtime) {
    if (runtime == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    runtime->collection_requested = true;
    ov_runtime_watch_ids(runtime);
    return OV_STATUS_OK;
}

ov_status ov_runtime_set_collection_threshold(ov_runtime *runtime, uint64_t threshold) {
    if (runtime == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    runtime->collection_threshold = threshold;
    ov_runtime_pace_collections(runtime);
    return OV_STATUS_OK;
}

void ov_runtime_free_collector_table(ov_runtime *runtime) {
    ov_runtime_free(runtime, runtime->collector_table);
    runtime->collector_table = nullptr;
    runtime->collector_table_capacity = 0;
}

void ov_runtime_pace_collections(ov_runtime *runtime) {
    // The next collection walks again what the last one kept, if it reaches it (the work the
    // last one spent on its survivors: a word list of a hundred thousand texts is one node but
    // a hundred thousand slots to read), and may walk every node that can hold a reference:
    // the larger of the two is its share. Once the share passes the threshold, the next
    // collection waits for as many new allocations, and then for the heap to grow by as many
    // value nodes (or for the allocations to reach kPaceAllocations times as many): the walks
    // then cost about two visits per node the heap gained, whatever its size (the live heap
    // about doubles between two walks of it, as a heap paced by its size does in other
    // collectors). Allocations alone would not do: a program that makes frame cells and texts
    // beside each node it keeps would walk its heap every time it grew by a fraction. Nor
    // would a share that only grows past some size: a program that builds a structure in a
    // container it reads at every step (a candidate that reaches all it holds), drops it and
    // builds it again would walk it at every threshold of each build. Growth is counted in
    // value nodes, not cells: the virtual machine counts a frame's cells in one step where a
    // frame of the instrumented loop takes them one by one, and the moment a collection is
    // requested must not depend on which counted. A share within the threshold (the first
    // heap's among them) collects every threshold allocations, as the walk is short. Garbage
    // cycles count as growth, so a heap holds at most about its share in them before they are
    // freed.
    const uint64_t walkable = ov_runtime_walkable_nodes(runtime);
    const uint64_t threshold = runtime->collection_threshold;
    const uint64_t share = std::max(walkable, runtime->collection_work);
    if (share <= threshold) {
        runtime->collection_pace = threshold;
        runtime->collection_growth_target = 0;
        runtime->collection_allocation_limit = 0;
    } else {
        const uint64_t values = ov_runtime_walkable_values(runtime);
        runtime->collection_pace = share;
        runtime->collection_growth_target =
            values > UINT64_MAX - share ? UINT64_MAX : values + share;
        runtime->collection_allocation_limit =
            share > UINT64_MAX / kPaceAllocations ? UINT64_MAX : share * kPaceAllocations;
    }
    ov_runtime_watch_ids(runtime);
}

void ov_runtime_pace_reached(ov_runtime *runtime) {
    const uint64_t allocations = ov_runtime_allocations(runtime);
    const uint64_t target = runtime->collection_growth_target;
    const uint64_t limit = runtime->collection_allocation_limit;
    if (target != 0 && allocations < limit) {
        const uint64_t values = ov_runtime_walkable_values(runtime);
        if (values < target) {
            // Not due yet: the heap must gain target - values nodes, one allocation each at
            // least, unless the allocations reach the limit first.
            const uint64_t lacking = target - values;
            runtime->collection_pace = lacking < limit - allocations ? allocations + lacking : limit;
            ov_runtime_watch_ids(runtime);
            return;
        }
    }
    runtime->collection_requested = true;
    ov_runtime_watch_ids(runtime);
}

void ov_runtime_maybe_collect(ov_runtime *runtime) {
    if (runtime == nullptr || !runtime->collection_requested || runtime->collecting) {
        return;
    }
    (void)ov_runtime_collect_cycles(runtime, nullptr);
}
