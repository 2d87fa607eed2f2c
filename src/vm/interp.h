// Private header of the interpreter family (engine sessions, the dispatch loop, exception
// handling, the VM's operation families): the session, module-state and frame records and the
// engine operations they share. Hosts include vm/vm.h and vm/engine_session.h instead.
//
// Ownership inside a frame: a register owns one reference to its value and lends it to the
// instruction that reads it; a slot cell is retained by the frame and owns its value; a
// handler's caught value and the frame's pending value are owned by the frame. Every
// ov_vm_outcome handed back transfers its value to the receiver.
//
// Frames nest on the native stack, one activation of invoke_vm_function per VM call; their
// arrays come from the session's frame arena in strict stack order, so a call allocates nothing
// from the system heap once the arena has grown to the program's deepest call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/container_share.h"
#include "runtime/diag.h"
#include "runtime/metadata.h"
#include "runtime/runtime.h"
#include "runtime/vm_inside.h"
#include "runtime/value.h"
#include "vm/bytecode.h"
#include "vm/bytecode_prepared.h"
#include "vm/engine_session.h"
#include "vm/interp_decode.h"
#include "vm/operators.h"
#include "vm/outcome.h"
#include "vm/types.h"
#include "vm/vm.h"

// ---------------------------------------------------------------------------
// Inline helpers of the hot paths (the runtime's constructors are out of line).

inline ov_value ov_vm_null() {
    ov_value value;
    value.kind = OV_VALUE_NULL;
    value.as.word = 0;
    return value;
}

// The common cases of runtime_type_assignable, decided inline: a declared type that takes
// anything, and a value whose kind is exactly the declared NULL..MAP type (type kind = value
// kind + 4 for those ten kinds). False says only "ask runtime_type_assignable".
[[gnu::always_inline]] inline bool ov_vm_assignable_quickly(uint32_t declared,
                                                           const ov_value &value) {
    return declared <= OV_TYPE_ANY ||
           (value.kind <= OV_VALUE_MAP && declared == static_cast<uint32_t>(value.kind) + 4u);
}

// runtime_type_assignable with the common cases decided inline.
inline bool ov_vm_assignable(uint32_t declared, const ov_value &value) {
    return ov_vm_assignable_quickly(declared, value) || runtime_type_assignable(declared, &value);
}

// The value kinds ov_vm_assignable(declared, ·) passes without asking runtime_type_assignable,
// as bits for ov_vm_quick_assignable; 0 for VOID and the types it always asks about.
inline uint64_t ov_vm_quick_kinds(uint32_t declared) {
    if (declared <= OV_TYPE_ANY) {
        return ~uint64_t{0};
    }
    if (declared >= OV_TYPE_NULL && declared <= OV_TYPE_MAP) {
        return uint64_t{1} << (declared - 4u);
    }
    return 0;
}

// Whether `kinds` (from ov_vm_quick_kinds) names the value's kind: one bit test (kinds beyond
// 63 read some bit, which for the masks above is set only for types that take anything).
[[gnu::always_inline]] inline bool ov_vm_quick_assignable(uint64_t kinds, const ov_value &value) {
    return ((kinds >> (static_cast<uint32_t>(value.kind) & 63u)) & 1u) != 0;
}

// ---------------------------------------------------------------------------
// Persistent cells and module states.

struct ov_vm_site_cache;
struct ov_vm_class_plan;

// One global (no owner) or static (owner: the routine's display name) cell. Names and owners are
// owned copies, matched ASCII case-insensitively; the cell holds one reference.
struct ov_vm_persistent_cell {
    char *owner;
    char *name;
    ov_runtime_cell *cell;
};

// Grows from 8 entries by doubling. Cells never move (entries hold pointers), so a cell found
// once may be cached until the table is cleaned up.
struct ov_vm_cell_table {
    ov_vm_persistent_cell *entries;
    uint64_t count;
    uint64_t capacity;
};

struct ov_vm_module_state {
    const ov_bytecode_module *module;  // borrowed: the session never retains it
    const ov_ir_module *ir;
    const ov_prepared_module *prepared;
    const ov_vm_decoded_module *decoded;
    ov_vm_cell_table globals;
    ov_vm_cell_table statics;
    ov_class_metadata **class_metadata;  // one entry per class, filled by object construction
    size_t class_count;
    // Cells found once and then reached by index: per IR global, and per static or public slot
    // (ov_vm_decoded_slot::persistent). Borrowed from the tables above.
    ov_runtime_cell **global_cache;
    ov_runtime_cell **slot_cache;
    // The object family's caches (interp_cache.h): one per call.method, member.get and
    // member.set site of the module (decoded->site_count), and one construction plan per class.
    ov_vm_site_cache *site_caches;
    ov_vm_class_plan *class_plans;
    // The text of each const.string read only as a key (decoded->text_count), made at its first
    // run and lent to every later one: a constant key costs a reference, not a text, and keeps
    // its hash. NULL until made; a thread of another runtime makes its own at each run.
    ov_value *texts;
    uint64_t id_high;
    uint64_t id_low;
    char module_id[65];
};

// ---------------------------------------------------------------------------
// Frames.

struct ov_vm_register {
    ov_value value;
    uint64_t remaining;       // reads still allowed for the current definition
    uint8_t defined;          // 1 once defined
    uint8_t release_pending;  // 1 after the current definition's last read
};

// A FOR EACH loop's view of its container as it was when the loop began: a non-empty ARRAY
// or MAP is shared (read in place until something changes it).
struct ov_vm_iterator {
    uint8_t active;
    uint8_t pairs;
    ov_share *share;  // NULL for an empty container
    uint64_t count;
    uint64_t position;
};

enum ov_vm_handler_state : uint32_t {
    OV_VM_HANDLER_TRY = 0,
    OV_VM_HANDLER_CATCH = 1,
    OV_VM_HANDLER_FINALLY = 2,
};

struct ov_vm_handler {
    uint32_t catch_block;    // OV_IR_NONE: none
    uint32_t finally_block;  // OV_IR_NONE: none
    uint32_t continuation_block;
    uint32_t state;  // ov_vm_handler_state
    ov_value caught;
    // While the FINALLY block runs: the action that led there (an ov_vm_pending_action with its
    // target, depth and value), taken out of the frame's pending fields so that a TRY statement
    // inside the block has them to itself; finally.end puts it back and completes it.
    uint32_t waiting_action;
    uint32_t waiting_target;
    uint64_t waiting_depth;
    ov_value waiting_value;
};

enum ov_vm_pending_action : uint32_t {
    OV_VM_PENDING_NONE = 0,
    OV_VM_PENDING_JUMP = 1,
    OV_VM_PENDING_RETURN = 2,
    OV_VM_PENDING_THROW = 3,
};

struct ov_vm_frame {
    ov_vm_module_state *module_state;
    const ov_ir_function *routine;
    const ov_prepared_function *prepared;
    const ov_vm_decoded_function *decoded;
    ov_vm_frame *previous;
    ov_source_location call_site;  // read through ov_frame_call_site
    ov_runtime_cell **cells;       // one per slot
    ov_vm_register *registers;
    uint32_t *release_list;  // room for the registers one instruction can use up
    ov_vm_iterator *iterators;
    ov_vm_handler *handlers;
    uint64_t handler_count;
    uint64_t handler_capacity;
    uint32_t pending_action;  // ov_vm_pending_action
    uint32_t pending_target;  // OV_IR_NONE when none
    uint64_t pending_depth;
    ov_value pending_value;
    uint32_t current_block;
    // 1 when a linear frame returned with every register already released (frame_free then
    // skips the register scan).
    uint32_t registers_released;
    // A frame the dispatch loop entered itself (see interp.cpp): the calling frame and its call
    // instruction. NULL caller: a frame of invoke_vm_function.
    ov_vm_frame *caller;
    const ov_vm_insn *call_insn;
    // 1 when the call is a NEW's Init that the loop entered: `constructed` holds the object (one
    // reference) that the NEW gives when Init returns.
    uint32_t constructs;
    ov_value constructed;
    // 1 once an error this frame caught left registers of the block it abandoned holding
    // values (a linear return then leaves them to teardown).
    uint32_t registers_abandoned;
    // 1 once a borrowed load of the plain loop for linear routines wrote one of the frame's
    // registers (ov_vm_decoded_function::borrowed): they may hold values they do not own.
    uint32_t holds_borrowed;
    // The instruction being executed (NULL before the first); the instruction index of the
    // current block is derived from it.
    const ov_vm_insn *ip;
    // Where the frame's arrays begin in the session's arena (released in stack order).
    void *arena_mark_chunk;
    size_t arena_mark_used;
    // The registers the last frame called from this one left holding no heap value when it
    // ended (NULL: none, or the arena memory above this frame was allocated from since), how
    // many, and, when that frame's record lay right below them (a frame the dispatch loop
    // placed in the arena), its routine: a frame of the same routine placed there finds every
    // record field that does not change between calls already set. That record's own
    // `clean_above` then still holds too: nothing was allocated above it either.
    const void *clean_above;
    const ov_vm_decoded_function *warm_above;
    uint64_t clean_above_count;
    // 1 when `cells` point to cells in the frame's own arrays (ov_loop_own_cells): never
    // tracked nor shared, counted as taken and given back.
    uint32_t own_cells;
};

// Where the frame was called from. A frame the loop entered keeps its call instruction (its
// `call_site` may be that of an earlier frame whose record it reuses).
inline const ov_source_location *ov_frame_call_site(const ov_vm_frame *frame) {
    return frame->caller != nullptr ? &frame->call_insn->location : &frame->call_site;
}

// The index of the frame's next instruction within its current block: 0 before the first
// instruction of the block has started (a jump resets it), else one past the instruction
// being executed.
inline uint64_t ov_frame_instruction_index(const ov_vm_frame *frame) {
    if (frame->ip == nullptr || frame->decoded == nullptr ||
        frame->current_block >= frame->decoded->block_count) {
        return 0;
    }
    const ov_vm_decoded_block &block = frame->decoded->blocks[frame->current_block];
    if (frame->ip < block.first || frame->ip > block.first + block.count) {
        return 0;
    }
    return static_cast<uint64_t>(frame->ip - block.first) + 1;
}

// ---------------------------------------------------------------------------
// The frame arena: bump allocation in chunks that are kept for reuse.

struct ov_vm_arena_chunk {
    ov_vm_arena_chunk *next;
    size_t capacity;
    size_t used;
    alignas(16) unsigned char data[];
};

struct ov_vm_arena {
    ov_vm_arena_chunk *head;     // first chunk
    ov_vm_arena_chunk *current;  // chunk being allocated from
};

// ---------------------------------------------------------------------------
// The session.

// Cells kept parked at most (see ov_vm_engine_session::parked_cells).
constexpr uint32_t kSessionParkedCells = 16;

struct ov_vm_engine_session {
    ov_vm_module_state *states;
    size_t state_count;
    ov_vm_module_state *active;
    const ov_bytecode_module *module;
    const ov_ir_module *ir;
    const ov_prepared_module *prepared;
    ov_vm_engine_options options;  // with the defaults applied
    ov_vm_frame *current_frame;
    uint64_t instructions;
    uint64_t depth;
    uint64_t start_ns;
    char module_id[65];
    ov_execution_context *context;
    uint8_t executing;
    // Chosen once from the options: a debug hook, a profile hook or profiling is on, so frames
    // take the instrumented path of the dispatch loop.
    uint8_t instrumented;
    uint8_t has_budget;
    ov_vm_arena arena;
    // Cells of finished frames, untracked (so every counter saw them die) and kept for the next
    // frames; each is tracked again when reused, so the counters and the collection schedule
    // move exactly as for a fresh cell. Memory of `cell_runtime`, freed with the session.
    ov_runtime_cell *free_cells;
    uint64_t free_cell_count;
    ov_runtime *cell_runtime;
    // Cells of frames the dispatch loop entered, given back when those frames ended: counted as
    // dead (live cells and tracked bytes went down then), but left on the tracked list with
    // their ids, holding NULL with one reference, for the next calls the loop enters. Taking
    // one back counts it as a new cell (id, counters and collection schedule move as for a
    // fresh one). A collection that meets one sees a root holding nothing, so what it frees
    // does not change. They leave the list when the session's cells are freed.
    ov_runtime_cell *parked_cells[kSessionParkedCells];
    uint32_t parked_cell_count;
};

// The runtime free cells may be taken in by the current call, resolved once per call: NULL
// when the list is empty or the thread allocates in another runtime (cells are then new).
inline ov_runtime *ov_session_cell_runtime(ov_vm_engine_session *session) {
    if (session->free_cells == nullptr || session->cell_runtime != ov_runtime_resolve(nullptr)) {
        return nullptr;
    }
    return session->cell_runtime;
}

// A frame cell holding NULL with the declared type: a recycled one when `runtime` (from
// ov_session_cell_runtime) allows, else a new one.
inline ov_runtime_cell *ov_session_take_cell(ov_vm_engine_session *session, ov_runtime *runtime,
                                             uint32_t declared_type) {
    ov_runtime_cell *cell = session->free_cells;
    if (cell == nullptr || runtime == nullptr) {
        return ov_runtime_cell_new(declared_type, ov_vm_null());
    }
    session->free_cells = reinterpret_cast<ov_runtime_cell *>(cell->header.next);
    --session->free_cell_count;
    // Tracking sets the owner, id, flags, list links and collector count; the value was
    // released to NULL when the cell was recycled. The rest is set here, field by field.
    cell->header.reference_count = 1;
    cell->header.node_bytes = sizeof(ov_runtime_cell);
    cell->header.node_type = OV_NODE_TYPE_CELL;
    cell->value = ov_vm_null();
    cell->declared_type = declared_type;
    ov_runtime_track_cell(runtime, &cell->header);
    return cell;
}
// Free cells kept at most: enough for the cells of a deep recursion's frames; beyond it cells
// are freed as usual.
constexpr uint64_t kSessionMaxFreeCells = 4096;

// A frame's own cell goes to the free list only when the frame holds the one reference and the
// cell is tracked, not being collected, in the session's runtime.
inline bool ov_session_cell_recyclable(const ov_vm_engine_session *session,
                                       const ov_runtime_cell *cell) {
    return cell != nullptr && cell->header.reference_count == 1 &&
           (cell->header.flags & (OV_NODE_COLLECTING | OV_NODE_UNTRACKED)) == 0 &&
           cell->header.runtime == session->cell_runtime &&
           session->free_cell_count < kSessionMaxFreeCells;
}

// The same steps as the cell's destruction (untracked, then its value released), without
// giving its memory back.
inline void ov_session_recycle_cell(ov_vm_engine_session *session, ov_runtime_cell *cell) {
    ov_runtime_untrack_cell(&cell->header);
    ov_value_release(&cell->value);
    cell->header.reference_count = 0;
    cell->header.next = reinterpret_cast<ov_heap_node *>(session->free_cells);
    session->free_cells = cell;
    ++session->free_cell_count;
}

// Drops the frame's cells in slot order: its own cells that nothing else holds go to the
// session's free list, the rest are released, exactly as a frame without a free list would
// release them. frame->cells is NULL afterwards.
inline void ov_session_release_cells(ov_vm_engine_session *session, ov_vm_frame *frame) {
    const ov_vm_decoded_function *decoded = frame->decoded;
    ov_runtime_cell **cells = frame->cells;
    if (cells == nullptr || decoded->slots == nullptr) {
        return;
    }
    if (session->cell_runtime == nullptr) {
        session->cell_runtime = ov_execution_context_runtime(session->context);
    }
    const uint32_t count = decoded->slot_count;
    const bool plain = decoded->plain_slots != 0;
    for (uint32_t s = 0; s < count; ++s) {
        ov_runtime_cell *cell = cells[s];
        // Captured and persistent cells are shared with their owners by construction.
        const uint32_t storage = plain ? OV_IR_STORAGE_LOCAL : decoded->slots[s].storage;
        if (storage != OV_IR_STORAGE_CAPTURE && storage != OV_IR_STORAGE_STATIC &&
            storage != OV_IR_STORAGE_PUBLIC && ov_session_cell_recyclable(session, cell)) {
            ov_session_recycle_cell(session, cell);
        } else {
            ov_runtime_cell_release(cell);
        }
    }
    frame->cells = nullptr;
}
void ov_session_free_cells(ov_vm_engine_session *session);

// ---------------------------------------------------------------------------
// Engine operations (engine_session.cpp).

// The call mechanism: checks, frame set-up, execution, result type check. `state` NULL means
// the active state. Arguments are lent; the outcome's value goes to the caller.
void invoke_vm_function(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                        ov_vm_module_state *state, const ov_ir_function *routine,
                        const ov_value *receiver, const ov_value *arguments,
                        uint64_t argument_count, const ov_value *closure,
                        const ov_source_location *call_site);

// An ERROR value with the code, the printf-formatted message, the location and the session's
// call stack (innermost frame first).
ov_value make_runtime_error(ov_vm_engine_session *session, const char *code,
                            const ov_source_location *location, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Appends the session's call stack to an ERROR value made elsewhere (operators, modules):
// the innermost frame with `location`, each further frame with the call site inside it.
void ov_add_call_stack(ov_vm_engine_session *session, ov_value *error,
                       const ov_source_location *location);

// Type-checked store into a cell; takes over `value` (released on failure). False with the
// OVR3003 / OVR3004 error in *error_out.
[[nodiscard]] bool cell_assign(ov_vm_engine_session *session, ov_runtime_cell *cell, ov_value value,
                               const ov_source_location *location, const char *variable_name,
                               ov_value *error_out);

// The entry of (owner, name) in a table, created holding NULL with the declared type when
// absent.
ov_vm_persistent_cell *persistent_get_or_add(ov_vm_cell_table *table, const char *owner,
                                             const char *name, uint32_t declared_type);

// The hooks: debug_emit answers false when the debug hook asks to abort.
[[nodiscard]] bool debug_emit(ov_vm_engine_session *session, uint32_t kind, ov_vm_frame *frame,
                              const ov_vm_insn *instruction, uint32_t block,
                              uint64_t instruction_index);
void profile_emit(ov_vm_engine_session *session, uint32_t kind, ov_vm_frame *frame,
                  uint32_t opcode);

// The module state of an OBJECT's (or CODEBLOCK's) defining module: the state whose module id
// matches; the only state when none matches; the active state for a value without a module id.
ov_vm_module_state *module_state_for_object(ov_vm_engine_session *session, const ov_value *value);

// The process-wide console guard taken by PRINT and the dispatch trace.
void ov_vm_output_guard_acquire(void);
void ov_vm_output_guard_release(void);

// The frame arena. Frames take their arrays in strict stack order, so a bump pointer with a
// mark per frame is enough; the slow path moves to (or makes) the next chunk.
void *ov_arena_allocate_slow(ov_vm_arena *arena, size_t bytes);
void ov_arena_free(ov_vm_arena *arena);

// Whoever allocates above the current frame forgets what lay there (ov_forget_clean_above).
inline unsigned char *ov_arena_allocate_raw(ov_vm_arena *arena, size_t bytes) {
    bytes = (bytes + 15u) & ~size_t{15};
    ov_vm_arena_chunk *chunk = arena->current;
    if (chunk != nullptr && bytes != 0 && chunk->capacity - chunk->used >= bytes) {
        unsigned char *memory = chunk->data + chunk->used;
        chunk->used += bytes;
        return memory;
    }
    return static_cast<unsigned char *>(ov_arena_allocate_slow(arena, bytes));
}

inline void ov_arena_mark(const ov_vm_arena *arena, void **chunk_out, size_t *used_out) {
    *chunk_out = arena->current;
    *used_out = arena->current != nullptr ? arena->current->used : 0;
}

inline void ov_arena_reset(ov_vm_arena *arena, void *chunk, size_t used) {
    auto *mark = static_cast<ov_vm_arena_chunk *>(chunk);
    if (mark == nullptr) {
        mark = arena->head;
        used = 0;
    }
    arena->current = mark;
    if (mark != nullptr) {
        mark->used = used;
    }
}

// The lowest native stack address a VM call may start below, per thread (0: not yet known).
extern thread_local uintptr_t ov_vm_stack_floor;
uintptr_t ov_native_stack_floor_slow(void);

// True when the calling thread has too little native stack left for another VM call.
inline bool ov_native_stack_exhausted(void) {
    uintptr_t floor = ov_vm_stack_floor;
    if (floor == 0) {
        floor = ov_native_stack_floor_slow();
    }
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < floor;
}

// ---------------------------------------------------------------------------
// The frame (interp.cpp).

// Runs the frame from its current block until it returns ({0, value}) or throws ({1, value}).
void execute_frame(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_frame *frame);
// Clears the registers of borrowed loads (they own nothing, so they are cleared, not released):
// when a linear frame returns, so that its registers hold no heap value once every other one was
// released, and before teardown releases what registers still hold.
[[gnu::always_inline]] inline void clear_borrowed(ov_vm_register *regs,
                                                  const ov_vm_decoded_function *decoded) {
    for (uint32_t b = 0; b < decoded->borrowed_count; ++b) {
        regs[decoded->borrowed[b]].value.kind = OV_VALUE_NULL;
    }
}
// Releases every cell, register, iterator snapshot, handler value and the pending value.
void frame_free(ov_vm_frame *frame);

// False when frame_free would find nothing to release: the cells are gone, the registers were
// released by a linear return, and no iterator, handler or pending value exists.
inline bool ov_frame_holds_values(const ov_vm_frame *frame) {
    return frame->cells != nullptr || frame->registers_released == 0 ||
           frame->decoded->iterator_count != 0 || frame->handlers != nullptr ||
           ov_value_kind_is_heap(frame->pending_value.kind);
}
// Releases each element of a value array (the array itself stays).
void release_value_array(ov_value *values, uint64_t count);

// What a frame allocated in the arena above `frame` overwrites: the registers (and record) a
// frame called from it left there.
inline void ov_forget_clean_above(ov_vm_frame *frame) {
    if (frame != nullptr) {
        frame->clean_above = nullptr;
    }
}

// Clears the frame's registers past the first `clean_count`, which a finished frame left without
// heap values. Only what lies past them: a call site that alternates between two routines finds
// the smaller one's registers clean below the larger one's.
inline void ov_frame_clear_registers(ov_vm_frame *frame, const ov_vm_decoded_function *decoded,
                                     uint64_t clean_count) {
    if (clean_count < decoded->register_count) {
        std::memset(static_cast<void *>(frame->registers + clean_count), 0,
                    sizeof(ov_vm_register) * (decoded->register_count - clean_count));
    }
}

// A new frame's record for `decoded`, its arrays at `arrays` in the arena (from the mark given),
// and the arrays cleared: registers and iterators start empty (teardown reads them whatever
// happened), except the first `clean_count` registers, which a finished frame left without heap
// values.
inline void ov_frame_fill(ov_vm_engine_session *session, ov_vm_frame *frame,
                          const ov_vm_decoded_function *decoded,
                          const ov_source_location *call_site, unsigned char *arrays,
                          uint64_t clean_count, void *mark_chunk, size_t mark_used) {
    const ov_ir_function *routine = decoded->function;
    frame->module_state = session->active;
    frame->routine = routine;
    frame->prepared = decoded->prepared;
    frame->decoded = decoded;
    frame->previous = session->current_frame;
    frame->call_site = *call_site;
    frame->registers = reinterpret_cast<ov_vm_register *>(arrays);
    frame->cells = reinterpret_cast<ov_runtime_cell **>(arrays + decoded->cells_offset);
    frame->iterators = reinterpret_cast<ov_vm_iterator *>(arrays + decoded->iterators_offset);
    frame->release_list = reinterpret_cast<uint32_t *>(arrays + decoded->release_offset);
    frame->handlers = nullptr;
    frame->handler_count = 0;
    frame->handler_capacity = 0;
    frame->pending_action = OV_VM_PENDING_NONE;
    frame->pending_target = OV_IR_NONE;
    frame->pending_depth = 0;
    frame->pending_value = ov_vm_null();
    frame->current_block = routine->entry_block;
    frame->registers_released = 0;
    frame->caller = nullptr;
    frame->call_insn = nullptr;
    frame->constructs = 0;
    frame->constructed = ov_vm_null();
    frame->registers_abandoned = 0;
    frame->holds_borrowed = 0;
    frame->ip = nullptr;
    frame->arena_mark_chunk = mark_chunk;
    frame->arena_mark_used = mark_used;
    frame->clean_above = nullptr;
    frame->own_cells = 0;
    // Teardown and redefinition look at every register's kind: garbage must not pass for a
    // heap value.
    ov_frame_clear_registers(frame, decoded, clean_count);
    if (decoded->iterator_count != 0) {
        std::memset(static_cast<void *>(frame->iterators), 0,
                    sizeof(ov_vm_iterator) * decoded->iterator_count);
    }
}

// Bytes of a frame record placed in the arena.
constexpr size_t kFrameRecordBytes = (sizeof(ov_vm_frame) + 15u) & ~size_t{15};

// Sets up the frame of a call to `decoded` in the active module state once the call's checks
// have passed: the frame's fields and arrays, taken from the session's arena after a mark that
// the frame's end returns to. `frame` NULL places
// the frame record itself in the arena too (a call the dispatch loop enters). The binding sets
// every cell before anything can fail. The cells are not taken yet.
inline ov_vm_frame *ov_frame_begin(ov_vm_engine_session *session, ov_vm_frame *frame,
                                   const ov_vm_decoded_function *decoded,
                                   const ov_source_location *call_site) {
    void *mark_chunk = nullptr;
    size_t mark_used = 0;
    ov_arena_mark(&session->arena, &mark_chunk, &mark_used);
    const size_t record_bytes = frame == nullptr ? kFrameRecordBytes : 0;
    const size_t total_bytes = record_bytes + decoded->arrays_bytes + 64;
    unsigned char *memory = ov_arena_allocate_raw(&session->arena, total_bytes);
    // Clean registers exactly where this frame's go spare their clearing.
    ov_vm_frame *caller = session->current_frame;
    const uint64_t clean_count = caller != nullptr && caller->clean_above == memory + record_bytes
                                     ? caller->clean_above_count
                                     : 0;
    ov_forget_clean_above(caller);
    if (frame == nullptr) {
        frame = reinterpret_cast<ov_vm_frame *>(memory);
    }
    ov_frame_fill(session, frame, decoded, call_site, memory + record_bytes, clean_count,
                  mark_chunk, mark_used);
    return frame;
}

// The part of ov_frame_end after the cells, for a frame whose record is not in the arena (the
// frames the dispatch loop enters end through ov_loop_frame_end).
inline void ov_frame_end_after_cells(ov_vm_engine_session *session, ov_vm_frame *frame) {
    const bool clean = !ov_frame_holds_values(frame);
    if (!clean) {
        frame_free(frame);
    }
    ov_vm_frame *previous = frame->previous;
    if (previous != nullptr) {
        previous->clean_above = clean ? frame->registers : nullptr;
        previous->clean_above_count = frame->decoded->register_count;
        previous->warm_above = nullptr;
    }
    ov_arena_reset(&session->arena, frame->arena_mark_chunk, frame->arena_mark_used);
}

// The end of a frame that ran: its cells given back, what it still holds released, its
// arrays (and a record placed there) returned to the arena. The caller has already left it.
inline void ov_frame_end(ov_vm_engine_session *session, ov_vm_frame *frame) {
    ov_session_release_cells(session, frame);
    ov_frame_end_after_cells(session, frame);
}

// Reports a returned value its routine's declared type refuses (OVR3004), releasing it.
void ov_refuse_returned_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                              const ov_vm_decoded_function *decoded);

// The last check of a call, after its frame has ended: a returning routine's value against its
// declared result type (a VOID routine's value is dropped), so that no caller sees a value its
// routine may not return. A thrown outcome passes unchanged.
inline void ov_check_returned_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                    const ov_vm_decoded_function *decoded) {
    if (outcome->threw != 0) {
        return;
    }
    const uint32_t declared = decoded->return_kind;
    if (declared == OV_TYPE_VOID) {
        ov_value_release(&outcome->value);
    } else if (!ov_vm_assignable(declared, outcome->value)) {
        ov_refuse_returned_value(outcome, session, decoded);
    }
}

// ---------------------------------------------------------------------------
// Exception handling (interp_exception.cpp). Each answers true to continue the frame at
// frame->current_block (entered from its start), false when the frame ends with *outcome set.

[[nodiscard]] bool frame_push_handler(ov_vm_engine_session *session, ov_vm_frame *frame,
                                      const ov_vm_insn *instruction, ov_value *error_out);
[[nodiscard]] bool route_throw(ov_vm_engine_session *session, ov_vm_frame *frame, ov_value value,
                               ov_vm_outcome *outcome);
[[nodiscard]] bool begin_jump_unwind(ov_vm_engine_session *session, ov_vm_frame *frame,
                                     uint32_t target, uint64_t depth, ov_vm_outcome *outcome);
[[nodiscard]] bool begin_return_unwind(ov_vm_engine_session *session, ov_vm_frame *frame,
                                       ov_value value, ov_vm_outcome *outcome);
[[nodiscard]] bool resume_after_finally(ov_vm_engine_session *session, ov_vm_frame *frame,
                                        ov_vm_outcome *outcome);
// Pops every handler, releasing the caught values.
void ov_frame_pop_all_handlers(ov_vm_frame *frame);

// ---------------------------------------------------------------------------
// FOR EACH and PRINT (interp_iter.cpp).

[[nodiscard]] bool iterator_initialize(ov_vm_engine_session *session, ov_vm_iterator *iterator,
                                       const ov_value *value, bool pairs,
                                       const ov_source_location *location, ov_value *error_out);
void ov_iterator_clear(ov_vm_iterator *iterator);
void print_values(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *values,
                  uint64_t count, const ov_source_location *location);

// ---------------------------------------------------------------------------
// Operation families built on top of the core: indexing, members, methods, objects, closures
// (interp_objects), built-in dispatch (interp_builtins), native and import calls and
// asynchronous tasks (interp_async). Arguments are lent; the outcome's value goes to the
// caller. `instruction` gives the text, the location and the prepared references.

void index_get_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                     const ov_value *container, const ov_value *index,
                     const ov_source_location *location);
void index_set_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                     const ov_value *container, const ov_value *index, const ov_value *value,
                     const ov_source_location *location);
// `site`: the instruction's site cache (ov_vm_site_cache_of, interp_cache.h), or NULL for a call
// without one; the result is the same either way.
void member_get_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *value,
                      const char *name, const ov_source_location *location,
                      ov_vm_site_cache *site = nullptr);
void member_set_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *value,
                      const char *name, const ov_value *new_value,
                      const ov_source_location *location, ov_vm_site_cache *site = nullptr);
void invoke_codeblock(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *callee,
                      const ov_value *arguments, uint64_t count,
                      const ov_source_location *location);
void invoke_method(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *receiver,
                   const char *name, const ov_value *arguments, uint64_t count,
                   const ov_source_location *location, ov_vm_site_cache *site = nullptr);
void construct_object(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                      const ov_ir_class *klass, const ov_value *arguments, uint64_t count,
                      const ov_source_location *location);
// NEW of a class whose Init the dispatch loop may enter itself (a planned class without
// property initializers, or whose initializers are all in its image and count fewer
// instructions than `left`, its Init a linear method of the active state taking `count`
// arguments): the object as construct_object makes it before Init, in *object_out, and Init's
// decoded routine; the image's instructions are added to session->instructions. NULL
// otherwise: with outcome->threw when making the object failed, else having done nothing. The
// loop then enters Init with the object as receiver; the object is the NEW's value when Init
// returns, as ov_construct_object_finish gives it.
const ov_vm_decoded_function *ov_construct_object_head(ov_vm_outcome *outcome,
                                                       ov_vm_engine_session *session,
                                                       const ov_ir_class *klass, uint64_t count,
                                                       int64_t left, ov_value *object_out);
// The rest of construct_object after ov_construct_object_head, through the call mechanism; takes
// over `object`.
void ov_construct_object_finish(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                const ov_ir_class *klass, const ov_ir_function *init,
                                ov_value object, const ov_value *arguments, uint64_t count,
                                const ov_source_location *location);
// NEW of `klass` with the argument registers of `insn`, done without running its initializers
// or entering Init when its plan allows and nothing can tell the difference: the class has no
// Init (and the NEW no argument) or a setter for one (ov_vm_class_plan::setter), and every
// initializer is in the plan's image. The object in *object_out and, in *counted_out, the
// instructions the initializers and Init would have counted (fewer than `left`). False, having
// done nothing, when the NEW must take the way of ov_construct_object_head. The caller checked
// the call depth.
bool ov_construct_by_plan(ov_vm_engine_session *session, const ov_ir_class *klass,
                          const ov_vm_register *regs, const ov_vm_insn *insn, int64_t left,
                          ov_value *object_out, uint32_t *counted_out);
void make_closure_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, ov_vm_frame *frame,
                        const ov_vm_insn *instruction, const ov_ir_function *routine,
                        const ov_source_location *location);
void call_builtin(ov_vm_outcome *outcome, ov_vm_engine_session *session, const char *name,
                  const ov_value *arguments, uint64_t count, const ov_source_location *location);
// Starts `routine` as an asynchronous task; the outcome holds the TASK value.
void ov_start_async_call(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                         const ov_ir_function *routine, const ov_value *receiver,
                         const ov_value *arguments, uint64_t count,
                         const ov_source_location *location);
void ov_await_task_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                         const ov_value *task, const ov_source_location *location);
