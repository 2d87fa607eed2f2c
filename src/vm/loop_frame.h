// Frames of the calls the dispatch loop enters itself (interp.cpp): a linear routine with plain
// slots, its frame record placed in the session's arena. These do what ov_frame_begin,
// ov_session_take_cell and ov_frame_end do for such a frame, with the same effects on every counter
// and at the same moments, but test once what the general functions test per cell or per
// frame: that the arena's current chunk exists (the caller's frame lies in it), that the cells
// go back to the session's cell runtime, and that nothing traces that runtime. Whatever does
// not pass takes the general functions. Two things they do differently, where nothing can tell:
// a frame of the routine that last ended clean at the same place keeps that frame's record
// (ov_vm_frame::warm_above), and cells go to the session's parked cells instead of leaving
// the tracked list (ov_vm_engine_session::parked_cells). A routine whose cells nothing but its
// frame can hold keeps them in the frame's own arrays, only counted (ov_loop_own_cells).
#pragma once

#include "runtime/vm_inside.h"
#include "vm/interp.h"

// Where ov_arena_allocate_raw would place `bytes` (a frame's frame_bytes, aligned): at the
// current chunk's free end, else at the start of the next chunk when that one is large enough
// (a frame too large for what the session's small first chunk has left goes there on every
// call); NULL when it would make a chunk. *place is the chunk it lies in.
[[gnu::always_inline]] inline unsigned char *ov_loop_frame_place(const ov_vm_arena &arena,
                                                                 size_t bytes,
                                                                 ov_vm_arena_chunk **place) {
    ov_vm_arena_chunk *chunk = arena.current;
    if (chunk == nullptr) [[unlikely]] {
        return nullptr;
    }
    if (chunk->capacity - chunk->used >= bytes) [[likely]] {
        *place = chunk;
        return chunk->data + chunk->used;
    }
    ov_vm_arena_chunk *next = chunk->next;
    if (next == nullptr || next->capacity < bytes) {
        return nullptr;
    }
    *place = next;
    return next->data;
}

// Takes what ov_loop_frame_place answered, as ov_arena_allocate_raw would (the chunk left
// behind keeps its mark, to which the frame's end resets the arena).
[[gnu::always_inline]] inline void ov_loop_frame_take(ov_vm_arena &arena, ov_vm_arena_chunk *place,
                                                      unsigned char *memory, size_t bytes) {
    arena.current = place;
    place->used = static_cast<size_t>(memory - place->data) + bytes;
}

// A fresh frame record and arrays for `callee` above the caller's, as ov_frame_begin(session,
// nullptr, callee, call_site) makes them.
inline ov_vm_frame *ov_loop_frame_begin(ov_vm_engine_session *session,
                                        const ov_vm_decoded_function *callee,
                                        const ov_source_location *call_site) {
    ov_vm_arena &arena = session->arena;
    ov_vm_arena_chunk *chunk = arena.current;
    const size_t total_bytes = callee->frame_bytes;
    ov_vm_arena_chunk *place = nullptr;
    unsigned char *memory = ov_loop_frame_place(arena, total_bytes, &place);
    if (memory == nullptr) [[unlikely]] {
        return ov_frame_begin(session, nullptr, callee, call_site);
    }
    const size_t mark_used = chunk->used;
    ov_loop_frame_take(arena, place, memory, total_bytes);
    unsigned char *arrays = memory + kFrameRecordBytes;
    ov_vm_frame *caller = session->current_frame;
    const bool clean = caller->clean_above == arrays;
    caller->clean_above = nullptr;
    auto *frame = reinterpret_cast<ov_vm_frame *>(memory);
    if (clean && caller->warm_above == callee) {
        // The record a frame of this routine left here when it ended clean: its routine,
        // arrays, arena mark and empty handler and iterator state still stand; what a call or
        // the frame's end changed is set again, as ov_frame_fill sets it. A clean end implies the
        // rest: it came from a return that found no caught error (pending_action NONE,
        // registers_abandoned 0, pending_value without a heap value, which is all that is read
        // of it before an unwinding step sets it), and only the instrumented loop, which enters
        // no calls itself, reads `current_block` before setting it and sets `ip`;
        // `constructed` counts only with `constructs`; the call site is read through the call
        // instruction the caller sets (ov_frame_call_site).
        frame->module_state = session->active;
        frame->previous = caller;
        frame->cells = reinterpret_cast<ov_runtime_cell **>(arrays + callee->cells_offset);
        frame->registers_released = 0;
        frame->constructs = 0;
        frame->holds_borrowed = 0;
        return frame;
    }
    if (clean && caller->warm_above != nullptr && callee->iterator_count == 0) {
        // The record a frame of another routine left here when it ended clean (a call site
        // that alternates between the methods of two classes): the same reasoning holds for
        // everything but what the routine decides, which is set as ov_frame_fill sets it. The
        // record's own clean_above is dropped: the arrays above it are no longer the same.
        const ov_ir_function *routine = callee->function;
        frame->module_state = session->active;
        frame->routine = routine;
        frame->prepared = callee->prepared;
        frame->decoded = callee;
        frame->previous = caller;
        frame->cells = reinterpret_cast<ov_runtime_cell **>(arrays + callee->cells_offset);
        frame->iterators = reinterpret_cast<ov_vm_iterator *>(arrays + callee->iterators_offset);
        frame->release_list = reinterpret_cast<uint32_t *>(arrays + callee->release_offset);
        frame->current_block = routine->entry_block;
        frame->registers_released = 0;
        frame->constructs = 0;
        frame->holds_borrowed = 0;
        frame->clean_above = nullptr;
        frame->own_cells = 0;
        ov_frame_clear_registers(frame, callee, caller->clean_above_count);
        return frame;
    }
    ov_frame_fill(session, frame, callee, call_site, arrays, clean ? caller->clean_above_count : 0,
                  chunk, mark_used);
    return frame;
}

// The runtime whose cells the loop's frames may take and give back inline: the session's cell
// runtime when the thread allocates in it and nothing traces it; NULL otherwise.
inline ov_runtime *ov_loop_cell_runtime(const ov_vm_engine_session *session,
                                        ov_runtime *thread_runtime) {
    ov_runtime *runtime = session->cell_runtime;
    return runtime != nullptr && runtime == thread_runtime &&
                   (runtime->flags & OV_RUNTIME_TRACE) == 0
               ? runtime
               : nullptr;
}

// ov_session_take_cell(session, runtime, declared_type) for `runtime` from ov_loop_cell_runtime,
// parked cells first. `bound`: the caller stores the cell's value at once (a parked cell then
// keeps the value without heap kind that it was parked with until then).
[[gnu::always_inline]] inline ov_runtime_cell *ov_loop_take_cell(ov_vm_engine_session *session,
                                                                 ov_runtime *runtime,
                                                                 uint32_t declared_type,
                                                                 bool bound = false) {
    if (session->parked_cell_count != 0 && runtime != nullptr &&
        ov_runtime_ids_at_hand(runtime, 1)) {
        // A parked cell: still on the list with one reference; counted again as a new cell of
        // this runtime.
        ov_runtime_cell *parked = session->parked_cells[--session->parked_cell_count];
        if (!bound) {
            parked->value = ov_vm_null();
        }
        parked->declared_type = declared_type;
        runtime->next_object_id++;  // its id, and an allocation
        ov_runtime_count_new_cell(runtime, sizeof(ov_runtime_cell));
        return parked;
    }
    return ov_session_take_cell(session, runtime, declared_type);
}

// Where a frame of an own_cells routine keeps its cells.
inline ov_runtime_cell *ov_loop_own_cell_array(const ov_vm_frame *frame,
                                               const ov_vm_decoded_function *decoded) {
    return reinterpret_cast<ov_runtime_cell *>(reinterpret_cast<unsigned char *>(frame->registers) +
                                               decoded->own_cells_offset);
}

// The cells of a frame of `callee` (ov_vm_decoded_function::own_cells) laid out in its own
// arrays, when `runtime` (from ov_loop_cell_runtime) has the object ids for all of them:
// counted as ov_loop_take_cell counts the cells it takes (ids, live cells, tracked bytes and
// their peak, allocations and the collection request), all at once, as nothing can look
// between the takes of one call. Nothing else can hold such a cell, so its header is never
// read: neither tracked nor reference counted, it makes no difference to a collection, which
// sees its value held from outside as it sees a tracked cell's value held by a root. The
// cells from `bound` on hold NULL; the caller stores the values of those before it at once.
// A record that held the cells of the same routine (ov_loop_frame_begin's warm record) still
// points to them with their declared types. False otherwise, having set nothing but
// `own_cells`: the frame then takes its cells as usual.
[[gnu::always_inline]] inline bool ov_loop_own_cells(ov_runtime *runtime, ov_vm_frame *frame,
                                                     const ov_vm_decoded_function *callee,
                                                     uint32_t bound) {
    const uint32_t count = callee->slot_count;
    if (callee->own_cells == 0 || runtime == nullptr) {
        frame->own_cells = 0;
        return false;
    }
    ov_runtime_count_ids(runtime, count);
    ov_runtime_count_new_cells(runtime, count, sizeof(ov_runtime_cell));
    ov_runtime_cell *own = ov_loop_own_cell_array(frame, callee);
    if (frame->own_cells == 0) {
        const ov_vm_decoded_slot *slots = callee->slots;
        for (uint32_t s = 0; s < count; ++s) {
            own[s].declared_type = slots[s].declared_type;
            frame->cells[s] = &own[s];
        }
        frame->own_cells = 1;
    }
    for (uint32_t s = bound; s < count; ++s) {
        own[s].value = ov_vm_null();
    }
    return true;
}

// The frame of a call.direct of `callee` on the record that a frame of the same routine with its
// own cells left where this one begins (ov_loop_frame_begin's warm record), its cells counted
// as taken (`runtime` from ov_loop_cell_runtime): what ov_loop_frame_begin and
// ov_loop_own_cells do for such a call, without the tests that the record answers. The
// record's cells still point to its own cells with their declared types; those from `bound` on
// hold NULL, and the caller binds the parameters before them (slot p, parameters_lead) at once.
// NULL, having done nothing, for any other call.
[[gnu::always_inline]] inline ov_vm_frame *ov_loop_enter_warm(ov_vm_engine_session *session,
                                                              const ov_vm_decoded_function *callee,
                                                              ov_runtime *runtime,
                                                              const ov_vm_insn *call_insn,
                                                              uint32_t bound) {
    ov_vm_arena_chunk *chunk = session->arena.current;
    if (chunk == nullptr || callee->parameters_lead == 0) {
        return nullptr;
    }
    ov_vm_frame *caller = session->current_frame;
    const size_t used = chunk->used;
    unsigned char *memory = chunk->data + used;
    auto *frame = reinterpret_cast<ov_vm_frame *>(memory);
    const uint32_t count = callee->slot_count;
    if (caller->clean_above != memory + kFrameRecordBytes || caller->warm_above != callee ||
        frame->own_cells == 0 || !ov_runtime_ids_at_hand(runtime, count)) {
        return nullptr;
    }
    // The record's frame took these very bytes of this chunk (a pointer into another chunk
    // cannot equal one into this), so they fit.
    chunk->used = used + callee->frame_bytes;
    caller->clean_above = nullptr;
    // Of the fields ov_loop_frame_begin sets on a warm record, those a frame changes. The rest
    // already hold what it would set: `cells` the own cells (only a frame without them loses it
    // at its end), `previous` and `caller` this caller (whose clean_above that frame's end set
    // through them), `constructs` 0 (a routine of call.direct is no Init).
    frame->module_state = session->active;
    frame->registers_released = 0;
    frame->holds_borrowed = 0;
    frame->call_insn = call_insn;
    runtime->next_object_id += count;  // their ids, and as many allocations
    ov_runtime_count_new_cells(runtime, count, sizeof(ov_runtime_cell));
    ov_runtime_cell *own = ov_loop_own_cell_array(frame, callee);
    for (uint32_t s = bound; s < count; ++s) {
        own[s].value = ov_vm_null();
    }
    return frame;
}

// The own cells of a frame given back in slot order, each counted dead as parking counts it,
// then its value released (which may run a destructor that reads the counters). The routine
// has at least one slot (ov_vm_decoded_function::own_cells).
[[gnu::always_inline]] inline void ov_loop_release_own_cells(ov_runtime *runtime,
                                                             ov_vm_frame *frame) {
    const ov_vm_decoded_function *decoded = frame->decoded;
    ov_runtime_cell *own = ov_loop_own_cell_array(frame, decoded);
    const uint32_t count = decoded->slot_count;
    uint32_t s = 0;
    do {
        runtime->live_cells--;
        runtime->tracked_bytes -= sizeof(ov_runtime_cell);
        ov_value &value = own[s].value;
        if (ov_value_kind_is_heap(value.kind)) {
            ov_value_release(&value);
        }
    } while (++s < count);
}

// A cell that cannot be parked: recycled or released as ov_session_release_cells would.
[[gnu::noinline]] inline void ov_loop_release_cell_slow(ov_vm_engine_session *session,
                                                        ov_runtime_cell *cell) {
    if (ov_session_cell_recyclable(session, cell)) {
        ov_session_recycle_cell(session, cell);
    } else {
        ov_runtime_cell_release(cell);
    }
}

// ov_session_release_cells for a frame the loop entered (its slots are plain).
__attribute__((always_inline)) inline void loop_release_cells(ov_vm_engine_session *session,
                                                              ov_vm_frame *frame) {
    ov_runtime *runtime = session->cell_runtime;
    if (frame->own_cells != 0) {
        ov_loop_release_own_cells(runtime, frame);
        return;
    }
    if (runtime == nullptr || (runtime->flags & OV_RUNTIME_TRACE) != 0) [[unlikely]] {
        ov_session_release_cells(session, frame);
        return;
    }
    ov_runtime_cell **cells = frame->cells;
    const uint32_t count = frame->decoded->slot_count;
    for (uint32_t s = 0; s < count; ++s) {
        ov_runtime_cell *cell = cells[s];
        ov_heap_node &node = cell->header;
        // Held by the frame alone, tracked and not buffered, in the cell runtime: what
        // ov_session_cell_recyclable asks, and what ov_runtime_untrack_cell can do inline.
        if (node.reference_count == 1 && node.flags == 0 && node.runtime == runtime &&
            session->parked_cell_count < kSessionParkedCells) [[likely]] {
            // Parked (see ov_vm_engine_session::parked_cells): counted dead now, in the order
            // untracking would, then its value released.
            runtime->live_cells--;
            runtime->tracked_bytes -= sizeof(ov_runtime_cell);
            if (ov_value_kind_is_heap(cell->value.kind)) {
                ov_value_release(&cell->value);
            }
            session->parked_cells[session->parked_cell_count++] = cell;
        } else {
            ov_loop_release_cell_slow(session, cell);
        }
    }
}

// ov_frame_end for a frame ov_loop_frame_begin (or ov_frame_begin) placed in the arena: its record
// lies right below its registers, and its caller's clean_above was dropped when it began.
inline void ov_loop_frame_end(ov_vm_engine_session *session, ov_vm_frame *frame) {
    loop_release_cells(session, frame);
    const ov_vm_decoded_function *decoded = frame->decoded;
    // ov_frame_holds_values, with the cells given back and the iterators ended. A FOR EACH
    // keeps its container until the frame ends: ended here, in frame_free's order (after the
    // cells), they are as a fresh frame's, so the record stays warm for the next call of a
    // routine with a loop instead of clearing all of its registers again.
    if (frame->registers_released != 0 && frame->handlers == nullptr &&
        !ov_value_kind_is_heap(frame->pending_value.kind)) [[likely]] {
        for (uint32_t i = 0; i < decoded->iterator_count; ++i) {
            ov_iterator_clear(&frame->iterators[i]);
        }
        ov_vm_frame *previous = frame->previous;
        previous->clean_above = frame->registers;
        previous->clean_above_count = decoded->register_count;
        previous->warm_above = decoded;
    } else {
        frame->cells = nullptr;
        frame_free(frame);
    }
    ov_arena_reset(&session->arena, frame->arena_mark_chunk, frame->arena_mark_used);
}

// The cells and arrays of a frame with its own cells that left nothing else to release given
// back, where giving back runs no code (so none can see the counts between cells): its cells
// hold no heap value but at most one (a method's receiver, say) that the release leaves alive
// and that needs no buffering as a candidate. Its cells are counted dead together. False,
// having done nothing, when a cell holds anything else.
// `Scan`: whether a cell may hold a heap value (see ov_vm_quick_end).
template <bool Scan>
[[gnu::always_inline]] inline bool ov_loop_give_back_quick(ov_vm_engine_session *session,
                                                           ov_vm_frame *frame,
                                                           const ov_vm_decoded_function *decoded) {
    const uint32_t count = decoded->slot_count;
    // One held node at most: two cells may hold the same node, whose count a first release
    // could bring to the last reference.
    ov_value *held = nullptr;
    if constexpr (Scan) {
        ov_runtime_cell *own = ov_loop_own_cell_array(frame, decoded);
        uint32_t s = 0;
        do {  // an own_cells routine has a slot at least
            ov_value &value = own[s].value;
            if (!ov_value_kind_is_heap(value.kind) || value.as.node == nullptr) {
                continue;
            }
            const ov_heap_node *node = value.as.node;
            if (held != nullptr || node->reference_count <= 1 ||
                (node->flags & OV_NODE_COLLECTING) != 0 ||
                (node->flags & OV_NODE_NOT_CANDIDATE) == 0) {
                return false;
            }
            held = &value;
        } while (++s < count);
    }
    ov_runtime *runtime = session->cell_runtime;
    runtime->live_cells -= count;
    runtime->tracked_bytes -= count * sizeof(ov_runtime_cell);
    if (held != nullptr) {
        // What ov_value_release does to a node it leaves alive and does not buffer.
        held->as.node->reference_count--;
        held->kind = OV_VALUE_NULL;
        held->as.word = 0;
    }
    ov_vm_frame *previous = frame->previous;
    previous->clean_above = frame->registers;
    previous->clean_above_count = decoded->register_count;
    previous->warm_above = decoded;
    ov_arena_reset(&session->arena, frame->arena_mark_chunk, frame->arena_mark_used);
    return true;
}

// ov_loop_frame_end for the commonest end (ov_loop_give_back_quick): a frame with its own cells
// whose registers were released, with no handler, iterator or pending value. False, having done
// nothing, for any other frame.
[[gnu::always_inline]] inline bool ov_loop_frame_end_quick(ov_vm_engine_session *session,
                                                           ov_vm_frame *frame) {
    const ov_vm_decoded_function *decoded = frame->decoded;
    if (frame->own_cells == 0 || frame->registers_released == 0 || frame->handlers != nullptr ||
        decoded->iterator_count != 0 || ov_value_kind_is_heap(frame->pending_value.kind)) {
        return false;
    }
    return ov_loop_give_back_quick<true>(session, frame, decoded);
}

// ov_loop_frame_end_quick for a frame that returned from a run with no handler active, before
// its registers_released is set: the registers are released unless an error it caught left
// some behind (registers_abandoned). The frame's record keeps registers_released 0, which only
// an end would read. A frame that never had a handler holds no pending value while it runs
// (only an unwinding step keeps one, and without a handler a throw hands it on at once), and
// has abandoned no registers (only a caught error abandons them, and catching takes a handler,
// whose array the frame keeps until it ends).
[[gnu::always_inline]] inline bool ov_loop_return_quick(ov_vm_engine_session *session,
                                                        ov_vm_frame *frame) {
    const ov_vm_decoded_function *decoded = frame->decoded;
    const uint32_t end = decoded->quick_end;
    if (frame->own_cells == 0 || frame->handlers != nullptr || end == OV_VM_QUICK_END_NONE) {
        return false;
    }
    return end == OV_VM_QUICK_END_INLINE ? ov_loop_give_back_quick<false>(session, frame, decoded)
                                         : ov_loop_give_back_quick<true>(session, frame, decoded);
}
