// Profile and debug hooks: the events the engine reports, the profile block's counters, and
// the debug stack API a debug hook reads the call stack through.
//
// Cost: the engine calls these only on its instrumented path (chosen once per session from its
// options), so the plain dispatch path carries no hook tests.
#include <cstring>

#include "vm/interp.h"

namespace {

// Prefers the module of the frame and falls back to the session's active module. The result can
// still be null, so the emitters test it before use.
const ov_vm_module_state *state_of(const ov_vm_engine_session *session, const ov_vm_frame *frame) {
    if (frame != nullptr && frame->module_state != nullptr) {
        return frame->module_state;
    }
    return session->active;
}

ov_vm_debug_location debug_location(const ov_source_location &location) {
    return ov_vm_debug_location{location.source_name != nullptr ? location.source_name : "<source>",
                                location.offset,
                                static_cast<uint32_t>(location.line < 1 ? 1 : location.line),
                                static_cast<uint32_t>(location.column < 1 ? 1 : location.column)};
}

}  // namespace

// Returns false only when the hook itself returns 1; a missing hook, a filtered step event or
// another return value gives true.
bool debug_emit(ov_vm_engine_session *session, uint32_t kind, ov_vm_frame *frame,
                const ov_vm_insn *instruction, uint32_t block, uint64_t index) {
    const ov_vm_engine_options &options = session->options;
    if (options.debug_hook == nullptr) {
        return true;
    }
    // Step events need debug_step_events as well as a hook; events of other kinds pass this
    // filter.
    if ((kind == OV_VM_DEBUG_BEFORE_INSTRUCTION || kind == OV_VM_DEBUG_AFTER_INSTRUCTION) &&
        options.debug_step_events == 0) {
        return true;
    }
    const ov_vm_module_state *state = state_of(session, frame);
    ov_vm_debug_event event{};
    event.size = sizeof(event);
    event.kind = kind;
    event.module_name = state != nullptr ? ov_bytecode_module_name(state->module) : nullptr;
    event.module_id = state != nullptr ? state->module_id : session->module_id;
    event.routine_name = frame != nullptr ? frame->decoded->display_name : nullptr;
    event.call_depth = session->depth;
    event.block = block;
    event.instruction_index = index;
    if (instruction != nullptr) {
        event.opcode = instruction->opcode;
        event.location = debug_location(instruction->location);
    } else if (frame != nullptr) {
        event.location = debug_location(frame->decoded->span);
    } else {
        const ov_ir_module *ir = state != nullptr ? state->ir : nullptr;
        event.location = ov_vm_debug_location{
            ir != nullptr && ir->source_name != nullptr ? ir->source_name : "<bytecode>", 0, 1, 1};
    }
    // The cursor starts at the session's current frame, not at the frame argument. Event and
    // cursor live on this stack frame, so a hook must not keep their addresses after it returns.
    ov_vm_debug_cursor cursor{session, session->current_frame};
    return options.debug_hook(options.vm, &event, &cursor, options.debug_user_data) != 1;
}

// Updates the counters first and then reports the event, so a hook that reads the profile block
// finds the current event already counted.
void profile_emit(ov_vm_engine_session *session, uint32_t kind, ov_vm_frame *frame,
                  uint32_t opcode) {
    const ov_vm_engine_options &options = session->options;
    if (options.profiling == 0 && options.profile_hook == nullptr) {
        return;
    }
    // The counters run whenever a profile block is set, even if profiling is 0 and only the hook
    // got the call past the first test.
    if (ov_vm_profile *profile = options.profile) {
        switch (kind) {
            case OV_VM_PROFILE_ENTER:
                ++profile->function_calls;
                if (session->depth > profile->maximum_call_depth) {
                    profile->maximum_call_depth = session->depth;
                }
                break;
            case OV_VM_PROFILE_LEAVE:
                ++profile->function_returns;
                break;
            case OV_VM_PROFILE_INSTRUCTION:
                // The bound protects the fixed opcodes array; an opcode outside it is left
                // uncounted but can still reach the hook.
                if (opcode < OV_VM_PROFILE_OPCODES) {
                    ++profile->opcodes[opcode];
                }
                break;
            // Any kind other than enter, leave and instruction counts as a runtime error, so a new
            // event kind needs its own case above.
            default:
                ++profile->runtime_errors;
                break;
        }
    }
    // Turning per_opcode_events off silences instruction events for the hook only; the opcode
    // counters above have already been raised.
    if (options.profile_hook == nullptr ||
        (kind == OV_VM_PROFILE_INSTRUCTION && options.per_opcode_events == 0)) {
        return;
    }
    const ov_vm_module_state *state = state_of(session, frame);
    ov_vm_profile_event event{};
    event.size = sizeof(event);
    event.kind = kind;
    event.module_name = state != nullptr ? ov_bytecode_module_name(state->module) : nullptr;
    event.routine_name = frame != nullptr ? frame->decoded->display_name : nullptr;
    event.opcode = kind == OV_VM_PROFILE_INSTRUCTION ? opcode : 0;
    event.call_depth = session->depth;
    event.instructions = session->instructions;
    // A start time of 0 means no clock was started, and elapsed_ns stays 0. The comparison below
    // keeps the unsigned subtraction from wrapping if the clock reads earlier than the start.
    if (session->start_ns != 0) {
        const uint64_t now = ov_platform_monotonic_time_ns();
        event.elapsed_ns = now >= session->start_ns ? now - session->start_ns : 0;
    }
    options.profile_hook(options.vm, &event, options.profile_user_data);
}

// ---------------------------------------------------------------------------
// Debug stack API.

namespace {

// Index 0 is the cursor's own frame and higher indexes walk towards the callers. With three
// frames, index 2 gives the outermost and index 3 runs off the chain and gives null.
const ov_vm_frame *frame_at(const ov_vm_debug_cursor *cursor, uint64_t index) {
    if (cursor == nullptr) {
        return nullptr;
    }
    const ov_vm_frame *frame = cursor->frame;
    while (frame != nullptr && index > 0) {
        frame = frame->previous;
        --index;
    }
    return frame;
}

}  // namespace

uint64_t ov_vm_debug_stack_depth(const ov_vm_debug_cursor *cursor) {
    uint64_t depth = 0;
    for (const ov_vm_frame *frame = cursor != nullptr ? cursor->frame : nullptr; frame != nullptr;
         frame = frame->previous) {
        ++depth;
    }
    return depth;
}

bool ov_vm_debug_stack_frame(const ov_vm_debug_cursor *cursor, uint64_t index,
                             ov_vm_debug_frame_info *out) {
    if (out == nullptr || out->size < sizeof(ov_vm_debug_frame_info)) {
        return false;
    }
    const ov_vm_frame *frame = frame_at(cursor, index);
    if (frame == nullptr) {
        return false;
    }
    // Depth counts from the outermost frame, the opposite way to index: with three frames, index 0
    // reports depth 3 and index 2 reports depth 1.
    const uint64_t total = ov_vm_debug_stack_depth(cursor);
    std::memset(out, 0, sizeof(*out));
    out->size = sizeof(*out);
    out->module_name = ov_bytecode_module_name(frame->module_state->module);
    out->routine_name = frame->decoded->display_name;
    out->depth = total - index;
    out->block = frame->current_block;
    out->instruction_index = ov_frame_instruction_index(frame);
    out->call_site = *ov_frame_call_site(frame);
    // The index is tested first, so ip is read only once the frame has a nonzero instruction
    // index. Without a usable instruction the location is the span of the whole routine.
    const bool valid =
        ov_frame_instruction_index(frame) != 0 && frame->ip->handler != OV_VM_OP_FALLTHROUGH;
    out->location = debug_location(valid ? frame->ip->location : frame->decoded->span);
    return true;
}

uint64_t ov_vm_debug_frame_local_count(const ov_vm_debug_cursor *cursor, uint64_t index) {
    const ov_vm_frame *frame = frame_at(cursor, index);
    return frame != nullptr ? frame->decoded->slot_count : 0;
}

// Fills out with a copy of the slot's value, which the caller must give back through
// ov_vm_debug_local_info_free. The record is cleared without a release, so it has to be freed
// before it is used for another slot.
bool ov_vm_debug_frame_local(const ov_vm_debug_cursor *cursor, uint64_t frame_index,
                             uint64_t slot_index, ov_vm_debug_local_info *out) {
    if (out == nullptr || out->size < sizeof(ov_vm_debug_local_info)) {
        return false;
    }
    const ov_vm_frame *frame = frame_at(cursor, frame_index);
    if (frame == nullptr || slot_index >= frame->decoded->slot_count ||
        frame->routine->slots == nullptr) {
        return false;
    }
    const ov_ir_slot &slot = frame->routine->slots[slot_index];
    std::memset(out, 0, sizeof(*out));
    out->size = sizeof(*out);
    out->slot_id = slot.id;
    out->name = slot.name;
    out->type_name = slot.type_name;
    out->storage_name = ov_ir_storage_name(slot.storage);
    // A slot without a cell reports has_value 0 and a null value, which tells it apart from a cell
    // that holds null.
    const ov_runtime_cell *cell = frame->cells != nullptr ? frame->cells[slot_index] : nullptr;
    out->has_value = cell != nullptr ? 1 : 0;
    out->value = cell != nullptr ? ov_value_copy(cell->value) : ov_value_null();
    return true;
}

void ov_vm_debug_local_info_free(ov_vm_debug_local_info *info) {
    if (info == nullptr) {
        return;
    }
    ov_value_release(&info->value);
    // This clears size too, so the caller must set it again before passing the record to
    // ov_vm_debug_frame_local, which refuses a size of 0.
    std::memset(info, 0, sizeof(*info));
}
