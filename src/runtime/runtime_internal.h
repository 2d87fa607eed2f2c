// Private header of the runtime core (runtime/*.cpp only): the runtime and execution-context
// records, the handle records, and helpers shared by the value, container and collector files.
//
// Invariants kept by these files:
// - Every value node and cell of a runtime that may hold a reference is on its tracked list
//   from construction until it is destroyed or the collector takes it; live_values + live_cells
//   is the list's length plus tracked_leaves (texts and DECIMAL, counted but on no list).
// - A heap value held by a container, cell or handle belongs to that holder's runtime.
// - active_thread is non-zero exactly while enter_count is non-zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/node_pool.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

struct ov_native_module;
struct ov_node_pool;
struct ov_weak_table_entry;
struct ov_share;
struct ov_object_origin;

// Rooms (property records held in an object node's own allocation) whose dead nodes are kept
// for reuse, 0 .. this - 1; and the most nodes kept at once, over all rooms.
inline constexpr uint32_t OV_RUNTIME_OBJECT_ROOMS = 8;
inline constexpr uint64_t OV_RUNTIME_OBJECT_POOL_MAX = 65536;

struct ov_runtime {
    uint64_t id;
    ov_allocator allocator;  // a copy; the default allocator when the caller gave none
    uint32_t flags;          // ov_runtime_flags
    uint64_t collection_threshold;
    // Tracked allocations since the last collection after which the next one may be due: the
    // threshold, or the next collection's share when that is larger (the nodes the last one
    // left alive, or its work; ov_runtime_pace_collections), so that collections come as
    // rarely as they cost and their total work stays proportional to what the program
    // allocates.
    uint64_t collection_pace;
    // Past the threshold the request also waits for the heap to grow: until the walkable value
    // nodes (ov_runtime_walkable_values) reach the target, or the allocations reach the limit,
    // reaching the pace only moves the pace on (ov_runtime_pace_reached). 0 within it.
    uint64_t collection_growth_target;
    uint64_t collection_allocation_limit;
    ov_heap_node *tracked_head;  // newest first; nodes that may hold references
    // ARRAYs and MAPs read in place by FOR EACH loops (runtime/container_share.h), newest first.
    ov_share *shares;
    // Nodes that can hold no reference (texts, DECIMAL): never part of a cycle, so a collection
    // need not walk them (they die through their holders' releases), and they are on no list.
    uint64_t tracked_leaves;

    // Object ids come from the process-wide counter in blocks: [next_object_id,
    // object_id_end) is this runtime's unused rest, so ids grow with tracking order here.
    uint64_t next_object_id;
    uint64_t object_id_end;
    // Candidate roots of garbage cycles (runtime/tracking.cpp): nodes whose count was lowered
    // to a non-zero value since the last successful collection. Runtime allocator; a node
    // leaves it when untracked (its place becomes NULL, a hole).
    ov_heap_node **candidates;
    uint64_t candidate_count;  // places used, holes included
    uint64_t candidate_capacity;
    uint64_t candidate_holes;
    // Set when the buffer could not grow: a candidate was lost, so the next collection walks
    // every tracked node instead.
    bool candidates_lost;
    // Nodes with an id at or above this were tracked after the last successful collection
    // began; they are candidates too (see collector.cpp).
    uint64_t candidate_id_floor;

    uint64_t live_values;
    uint64_t live_cells;
    uint64_t tracked_bytes;
    uint64_t peak_tracked_bytes;
    // The tracked allocations since the last collection are next_object_id - allocation_id_base
    // (ov_runtime_allocations): every tracked allocation takes an object id and every id taken
    // counts as one, so one counter moves both; the base moves with the jump to a new block of
    // ids, and to next_object_id when a collection begins.
    uint64_t allocation_id_base;
    // The inline paths take n ids (and count n allocations) while next_object_id + n < id_watch:
    // the first id that would leave the block of ids, or bring the allocations to the collection
    // pace (unless a collection is requested already), makes them take the general way, which
    // refills the block and asks whether a collection is due (ov_runtime_ids_taken); 0 while
    // nodes are traced. Kept by ov_runtime_watch_ids.
    uint64_t id_watch;
    uint64_t collections;
    // The work the last successful collection spent on what survived it: the nodes it marked
    // and the value slots they hold (0 before the first). The next collection that reaches
    // them spends it again.
    uint64_t collection_work;
    uint64_t nodes_collected;
    // The table of a collection's subgraph, kept from one collection to the next (runtime
    // allocator): on a large heap a table of its size, allocated and freed at every
    // collection, costs the allocator more than the walk itself. Freed with the runtime.
    ov_heap_node **collector_table;
    uint64_t collector_table_capacity;
    // Nodes examined by all collections together (each collection's subgraph S); not a
    // statistic of the record, only what the pacing is measured by.
    uint64_t nodes_examined;
    uint64_t finalizers_run;
    uint64_t strong_handles;
    uint64_t weak_references;
    // The heads of the weak-reference lists of this runtime's nodes flagged OV_NODE_WEAK
    // (runtime/handle.cpp): a power-of-two table at most half full, runtime allocator.
    ov_weak_table_entry *weak_table;
    uint64_t weak_table_capacity;
    uint64_t weak_table_used;
    uint64_t execution_contexts;
    uint64_t metadata_objects;
    uint64_t native_resources;
    uint64_t native_modules;

    uint64_t owner_thread;
    uint64_t last_context_id;
    uint64_t active_thread;  // 0 when no thread is inside
    uint64_t enter_count;    // enters not yet left, over all contexts

    bool collection_requested;
    bool collecting;
    bool destroying;
    bool is_default;

    ov_platform_mutex *mutex;               // guards enter, leave and context creation
    ov_native_module *native_modules_head;  // owned by the native-module layer

    // Memory of dead object nodes by room (runtime/value.cpp), linked through header.next:
    // programs that build and drop many objects of a class reuse it without the allocator.
    // Nothing here is tracked or counted; freed when the runtime is destroyed.
    ov_heap_node *free_objects[OV_RUNTIME_OBJECT_ROOMS];
    uint64_t free_object_count;

    // Slots for value nodes and cells (runtime/node_pool.h), created on first need; used only
    // when the runtime allocates through the system allocator (a caller's allocator gets every
    // node, as it was promised).
    ov_node_pool *node_pool;
    bool pools_nodes;

    // The origin the last object made here got (ov_object_origin_intern): objects come in
    // runs from one module.
    const ov_object_origin *last_origin;
};

struct ov_execution_context {
    ov_runtime *runtime;
    uint64_t id;
    uint64_t thread;  // the thread that entered it last; 0 before the first enter
    uint64_t enter_depth;
    ov_execution_context *previous;    // the context below it on the entering thread's stack
    ov_native_module *current_module;  // set by the native-module layer during calls and hooks
    uint8_t in_module_hook;            // 1 while an on-load or on-unload hook runs
    ov_host_action_handler host_action_handler;
    void *host_action_user_data;
};

struct ov_strong_handle {
    ov_runtime *runtime;
    ov_value value;  // one reference
};

struct ov_weak_reference {
    ov_runtime *runtime;
    uint64_t reference_count;
    ov_value_node *target;  // NULL once cut
    ov_weak_reference *previous;
    ov_weak_reference *next;
};

// Top of the calling thread's stack of entered contexts.
ov_execution_context *ov_runtime_thread_top_context(void);

// The same, for the inline resolve below (runtime.cpp owns it).
extern __thread ov_execution_context *ov_runtime_thread_context;

// ov_runtime_resolve(NULL) inline, for the constructors that make a value per word or element.
inline ov_runtime *ov_runtime_resolve_current(void) {
    const ov_execution_context *context = ov_runtime_thread_context;
    return context != nullptr ? context->runtime : ov_runtime_default();
}

// Allocates a zeroed node of `bytes` in `runtime` (fills reference count 1, node bytes, node
// type and kind) and tracks it. A refused node is noted (ov_runtime_note_memory_refused) and
// asked for once more; NULL when that is refused too.
ov_value_node *ov_runtime_new_value_node(ov_runtime *runtime, size_t bytes, ov_value_kind kind);
// The same for a caller that reports the failure itself: NULL, nothing noted, when refused.
ov_value_node *ov_runtime_try_new_value_node(ov_runtime *runtime, size_t bytes,
                                             ov_value_kind kind);

// Memory for a node of `bytes` (value node or cell, or a short text's data) of a resolved
// runtime: a pool slot when the runtime pools nodes and the size allows, else the allocator's.
// Not cleared; NULL when refused. Freed with ov_runtime_free like any runtime memory.
void *ov_runtime_allocate_node(ov_runtime *runtime, size_t bytes);

// Frees what ov_runtime_allocate_node(runtime, bytes) gave (a node of this runtime, which the
// runtime that made it tracks): a pool slot goes back to its block without asking the address
// map whose it is.
inline void ov_runtime_free_node(ov_runtime *runtime, void *memory, size_t bytes) {
    if (runtime->pools_nodes && bytes <= OV_NODE_POOL_MAX_BYTES) {
        ov_node_pool_free(memory);
        return;
    }
    ov_runtime_free(runtime, memory);
}

// Prints "fatal: <message>" and a newline on standard error and ends the process with status 2.
[[noreturn]] void ov_runtime_fatal(const char *message);

// True when a heap value of `value` belongs to a runtime other than `runtime`.
inline bool ov_runtime_value_is_foreign(const ov_runtime *runtime, const ov_value &value) {
    return ov_value_kind_is_heap(value.kind) && value.as.node != nullptr &&
           value.as.node->runtime != runtime;
}

// Grows a table of `*capacity` items of `item_size` bytes so that it holds one more than
// `count` (8 when empty, doubling; count + 1 when doubling overflows). False, leaving table
// and capacity unchanged, when the byte size is not representable, does not fit in the memory
// room (ov_memory_fits) or the allocator refuses.
[[nodiscard]] bool ov_runtime_grow_table(ov_runtime *runtime, void **table, uint64_t *capacity,
                                         uint64_t count, size_t item_size);

// Accounts a node that is reused in place of a new one of the same size (a text grown in
// place): as if a new node had been tracked while this one was alive and then this one had
// died. It gets a new object id and the newest place on its list; the allocation counts toward
// the collector's pace; the peak of tracked bytes includes both for that moment. The flags are
// reset as for a new node.
void ov_runtime_renew_node(ov_heap_node *node);

// Whether a value node of `kind` can hold no reference (texts and DECIMAL): such a node is in no
// cycle and on no tracked list (runtime/tracking.cpp).
inline bool ov_value_kind_is_leaf(uint32_t kind) {
    return kind == OV_VALUE_STRING || kind == OV_VALUE_DATE || kind == OV_VALUE_DATETIME ||
           kind == OV_VALUE_DECIMAL;
}

// Up to this size (a length and its terminator) the room of a text (ov_text_room) is the usable
// size of the system allocator's chunk for it: chunks are multiples of 16 bytes, 8 of them the
// allocator's own, so the room costs no memory.
inline constexpr uint64_t OV_TEXT_CHUNK_ROOM_LIMIT = 248;

// ov_text_room for `bytes` up to OV_TEXT_CHUNK_ROOM_LIMIT.
inline uint64_t ov_text_chunk_room(uint64_t bytes) {
    return bytes <= 16 ? 16 : ((bytes + 8 + 15) & ~uint64_t{15}) - 8;
}

// Up to this size (a length and its terminator) a new STRING's data and room sit in the node's
// own allocation, after the node (value.cpp), where both fit a node slot.
inline constexpr uint64_t OV_TEXT_INSIDE_ROOM_LIMIT = 168;
static_assert(sizeof(ov_string_node) + OV_TEXT_INSIDE_ROOM_LIMIT <= OV_NODE_POOL_MAX_BYTES,
              "a text's node and data fit one node slot");

// True when the text's data lies inside its node's allocation (freed and moved with it, never
// on its own).
inline bool ov_text_data_inside(const ov_string_node *node) {
    return node->data == reinterpret_cast<const char *>(node + 1);
}

// Memory for `size` bytes of a text's data: short data comes from the node slots like the
// node itself (ov_runtime_allocate_node), which costs a fraction of a system allocation and
// of its free; the slot of a text that grows moves through ov_runtime_reallocate like any
// runtime memory. NULL when refused.
inline char *ov_text_allocate_bytes(ov_runtime *runtime, uint64_t size) {
    return static_cast<char *>(ov_runtime_allocate_node(runtime, static_cast<size_t>(size)));
}

// Allocates the data of a new text node for `length` bytes and the terminator (written by the
// caller) and sets node->data. A short STRING gets its room and the flag that says so, as the
// system allocator gives that much anyway: a short piece that a concatenation then extends
// does not move. NULL when the allocator refuses (node->data is then NULL). Inline: every new
// text passes here.
inline char *ov_text_allocate_data(ov_runtime *runtime, ov_string_node *node, uint64_t length) {
    uint64_t size = length + 1;
    if (node->base.header.kind == OV_VALUE_STRING && size <= OV_TEXT_CHUNK_ROOM_LIMIT) {
        size = ov_text_chunk_room(size);
        node->base.header.flags |= OV_NODE_TEXT_ROOM;
    }
    node->data = ov_text_allocate_bytes(runtime, size);
    return node->data;
}

// Runs a collection that examines every tracked node rather than the candidates' subgraph
// (same result when the candidate rule holds; runtime destruction uses it as a safety net).
[[nodiscard]] ov_status ov_runtime_collect_cycles_full(ov_runtime *runtime, uint64_t *freed_out);
// Sets the collection pace from the threshold and the nodes alive now (runtime creation, a new
// threshold, the end of a collection).
void ov_runtime_pace_collections(ov_runtime *runtime);

// The tracked nodes a collection may walk: live values and cells that are not texts or DECIMAL.
inline uint64_t ov_runtime_walkable_nodes(const ov_runtime *runtime) {
    const uint64_t live = runtime->live_values + runtime->live_cells;
    return live >= runtime->tracked_leaves ? live - runtime->tracked_leaves : 0;
}

// The walkable value nodes alone (no cells).
inline uint64_t ov_runtime_walkable_values(const ov_runtime *runtime) {
    return runtime->live_values >= runtime->tracked_leaves
               ? runtime->live_values - runtime->tracked_leaves
               : 0;
}

// The allocation count reached the pace: requests a collection when one is due, else moves the
// pace on to where one may be (a large heap that has not grown enough yet).
void ov_runtime_pace_reached(ov_runtime *runtime);

// Tracked allocations since the last collection.
inline uint64_t ov_runtime_allocations(const ov_runtime *runtime) {
    return runtime->next_object_id - runtime->allocation_id_base;
}

// Sets id_watch from the block, the pace, the request and the trace flag (after any of them
// changed).
void ov_runtime_watch_ids(ov_runtime *runtime);

// Takes `count` object ids (and counts as many allocations) as that many trackings one after
// the other would, for nodes that are counted but never tracked (frame cells the virtual
// machine keeps in its frames): new blocks as needed, then the collection request when due.
void ov_runtime_take_ids(ov_runtime *runtime, uint64_t count);

// After ids were taken outside the inline paths: requests a collection when one is due, and
// sets the watch again.
void ov_runtime_ids_taken(ov_runtime *runtime);

// True when `count` ids can be taken inline (next_object_id += count) with nothing else to do.
inline bool ov_runtime_ids_at_hand(const ov_runtime *runtime, uint64_t count) {
    return runtime->next_object_id + count < runtime->id_watch;
}

// Takes `count` ids and counts as many allocations: inline when they are at hand, else the
// general way (ov_runtime_take_ids).
inline void ov_runtime_count_ids(ov_runtime *runtime, uint64_t count) {
    if (ov_runtime_ids_at_hand(runtime, count)) [[likely]] {
        runtime->next_object_id += count;
        return;
    }
    ov_runtime_take_ids(runtime, count);
}

// Frees the candidate buffer (runtime destruction).
void ov_runtime_free_candidates(ov_runtime *runtime);

// Frees the weak table (runtime destruction; no weak reference is left).
void ov_runtime_free_weak_table(ov_runtime *runtime);

// Frees the collector's kept table (runtime destruction).
void ov_runtime_free_collector_table(ov_runtime *runtime);

// The interned origin of an object of (module_id_high, module_id_low) without a class name of
// its own, made in `runtime` (NULL for (0, 0)); the runtime remembers the last one.
const ov_object_origin *ov_runtime_object_origin(ov_runtime *runtime, uint64_t module_id_high,
                                                 uint64_t module_id_low);
// Frees the kept object nodes (runtime destruction).
void ov_runtime_free_object_pool(ov_runtime *runtime);

// The value destructor (object_destroy); `already_untracked` when the collector unlinked it.
void ov_value_node_destroy(ov_value_node *node, bool already_untracked);
// What ov_value_node_destroy(node, false) does for an unreferenced text or DECIMAL without weak
// references, the short way for a text: it holds nothing to release.
void ov_value_leaf_destroy(ov_heap_node *node);
// Releases a cell's reference (the rule of ov_runtime_cell_release).
void ov_runtime_cell_drop(ov_runtime_cell *cell);
// Runs an open native resource's finalizer once and detaches it from its module: shared by
// close and by the node's death.
void ov_native_resource_finish(ov_native_resource_node *node);

// Moves the count of live resources of a registered native module; defined by the
// native-module layer, which refuses to unload a module while the count is above zero.
void ov_native_module_note_resource(ov_native_module *module, int64_t delta);

// Map index upkeep (map_index.cpp). The index keeps, for a map past a small size, a hash table
// of entry positions and a side list of the positions of ARRAY and MAP keys (compared by
// content and mutable, so never hashed); while the keys are consecutive INTEGERs in insertion
// order it keeps neither (a key's position follows from its value).
void ov_map_index_free(ov_runtime *runtime, ov_map_node *map);
// The position of the first key equal to `key` at nesting `depth`, or UINT64_MAX.
uint64_t ov_map_find_position(const ov_map_node *map, const ov_value *key, uint32_t depth);
// A key's index hash as the lookup before a store worked it out, so that the store's append
// does not work it out again (a text keeps its hash in its node; other keys would pay twice).
struct ov_map_probe {
    uint32_t hash;
    bool hashed;  // false: the lookup worked out none
};
// ov_map_find_for_set of a key other than a text in an indexed map.
uint64_t ov_map_find_indexed_for_set(const ov_map_node *map, const ov_value *key,
                                     ov_map_probe *probe);
// ov_map_find_position at depth 0 for a store that may append the key next. Inline: a text key,
// the common one, goes to ov_map_find_position without a step between.
inline uint64_t ov_map_find_for_set(const ov_map_node *map, const ov_value *key,
                                    ov_map_probe *probe) {
    probe->hashed = false;
    if (map->index != nullptr && key->kind != OV_VALUE_STRING && key->kind != OV_VALUE_DATE &&
        key->kind != OV_VALUE_DATETIME) {
        return ov_map_find_indexed_for_set(map, key, probe);
    }
    return ov_map_find_position(map, key, 0);
}
// Records the entry just appended at position count - 1, with the hash `probe` holds for its
// key when it holds one (NULL: none). True; false when the index was refused the memory to take
// it: the entry is taken back (its key and value released) and map and index are as before the
// append, so that the store fails as a refused growth of the entries does. (The store answers
// with this result as it stands: the common append pays no test of its own.)
[[nodiscard]] bool ov_map_index_note_append(ov_map_node *map, const ov_map_probe *probe);
// Records the removal of the entry at `position`, before the entries after it move down and
// the count drops.
void ov_map_index_note_remove(ov_map_node *map, uint64_t position);
// The probes that finding every hashed key of the index takes together (each key's distance
// from its home slot, plus one), 0 without an index or while it keeps no table: what a lookup costs
// on average, for tests of the hash's spread.
uint64_t ov_map_index_probe_total(const ov_map_node *map);

// Equality at a nesting depth (the entry of ov_value_equal is depth 0).
bool value_equal_depth(const ov_value *a, const ov_value *b, uint32_t depth);
