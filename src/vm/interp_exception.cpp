// Structured exception handling: the per-frame handler stack and the pending non-local action.
//
// One handler per active TRY statement of the routine, in nesting order. A handler moves from
// state TRY to CATCH (a throw was caught) or FINALLY (its FINALLY block runs), from CATCH to
// FINALLY, and is popped when a jump or return leaves it, when its FINALLY block ends, or when
// a throw passes it. While a FINALLY block runs, the action that led there (jump, return or
// throw) waits in its handler and completes at finally.end; a jump, return or throw out of the
// FINALLY block abandons it. It does not wait in the frame's pending fields, which a TRY
// statement inside the FINALLY block uses for its own jumps and throws: that TRY completing
// would otherwise take the waiting action with it.
//
// Integrity errors (invalid targets, depth mismatches, a FINALLY without pending action) end
// the frame at once and are thrown in the caller; they carry the routine's span.
#include <cstdlib>

#include "runtime/platform/platform.h"
#include "vm/interp.h"

namespace {

[[nodiscard]] bool continue_nonthrow_unwind(ov_vm_engine_session *session, ov_vm_frame *frame,
                                            ov_vm_outcome *outcome);

void pop_handler(ov_vm_frame *frame) {
    ov_vm_handler &top = frame->handlers[frame->handler_count - 1];
    ov_value_release(&top.caught);
    ov_value_release(&top.waiting_value);
    top = ov_vm_handler{};
    --frame->handler_count;
}

void clear_pending(ov_vm_frame *frame) {
    frame->pending_action = OV_VM_PENDING_NONE;
    frame->pending_target = OV_IR_NONE;
    frame->pending_depth = 0;
    ov_value_release(&frame->pending_value);
}

// The handler's FINALLY block starts at `block`: the frame's pending action waits in the handler.
bool start_finally(ov_vm_engine_session *session, ov_vm_frame *frame, ov_vm_handler *handler,
                   ov_vm_outcome *outcome);

// Ends the frame with an integrity error located at the routine's span.
template <typename... Args>
bool end_frame(ov_vm_engine_session *session, ov_vm_frame *frame, ov_vm_outcome *outcome,
               const char *format, Args... values) {
    clear_pending(frame);
    outcome->threw = 1;
    outcome->value =
        make_runtime_error(session, "OVR3017", &frame->decoded->span, format, values...);
    return false;
}

// Moves the frame to the start of `block`, or ends it when the block does not exist.
bool enter_block(ov_vm_engine_session *session, ov_vm_frame *frame, uint32_t block,
                 ov_vm_outcome *outcome) {
    if (block >= frame->decoded->block_count) {
        return end_frame(session, frame, outcome,
                         "IR branch target bb%u is invalid in function '%s'", block,
                         frame->decoded->display_name);
    }
    frame->current_block = block;
    return true;
}

bool start_finally(ov_vm_engine_session *session, ov_vm_frame *frame, ov_vm_handler *handler,
                   ov_vm_outcome *outcome) {
    handler->state = OV_VM_HANDLER_FINALLY;
    handler->waiting_action = frame->pending_action;
    handler->waiting_target = frame->pending_target;
    handler->waiting_depth = frame->pending_depth;
    ov_value_release(&handler->waiting_value);
    handler->waiting_value = frame->pending_value;
    frame->pending_value = ov_vm_null();
    clear_pending(frame);
    return enter_block(session, frame, handler->finally_block, outcome);
}

ov_vm_handler *top_handler(ov_vm_frame *frame) {
    return frame->handler_count > 0 ? &frame->handlers[frame->handler_count - 1] : nullptr;
}

void pop_finally_on_top(ov_vm_frame *frame) {
    const ov_vm_handler *top = top_handler(frame);
    if (top != nullptr && top->state == OV_VM_HANDLER_FINALLY) {
        pop_handler(frame);
    }
}

}  // namespace

void ov_frame_pop_all_handlers(ov_vm_frame *frame) {
    while (frame->handler_count > 0) {
        pop_handler(frame);
    }
}

bool frame_push_handler(ov_vm_engine_session *session, ov_vm_frame *frame,
                        const ov_vm_insn *instruction, ov_value *error_out) {
    if (frame->handler_count == frame->handler_capacity) {
        uint64_t capacity = frame->handler_capacity == 0 ? 4 : frame->handler_capacity * 2;
        if (capacity < frame->handler_count + 1) {
            capacity = frame->handler_count + 1;
        }
        frame->handlers = static_cast<ov_vm_handler *>(
            ov_xrealloc(frame->handlers, capacity * sizeof(ov_vm_handler)));
        for (uint64_t i = frame->handler_capacity; i < capacity; ++i) {
            frame->handlers[i] = ov_vm_handler{};
        }
        frame->handler_capacity = capacity;
    }
    ov_vm_handler &handler = frame->handlers[frame->handler_count++];
    handler.catch_block = instruction->a;
    handler.finally_block = instruction->b;
    handler.continuation_block = instruction->c;
    handler.state = OV_VM_HANDLER_TRY;
    handler.caught = ov_vm_null();
    handler.waiting_action = OV_VM_PENDING_NONE;
    handler.waiting_target = OV_IR_NONE;
    handler.waiting_depth = 0;
    handler.waiting_value = ov_vm_null();
    if (handler.catch_block == OV_IR_NONE && handler.finally_block == OV_IR_NONE) {
        pop_handler(frame);
        *error_out = make_runtime_error(session, "OVR3017", &instruction->location,
                                        "TRY handler has neither CATCH nor FINALLY");
        return false;
    }
    return true;
}

bool route_throw(ov_vm_engine_session *session, ov_vm_frame *frame, ov_value value,
                 ov_vm_outcome *outcome) {
    // The error thrown answers a refusal its operation met, while it was made among others
    // (runtime/runtime.h): the handler starts with nothing noted.
    if (ov_runtime_memory_refused()) [[unlikely]] {
        (void)ov_runtime_take_memory_refused();
    }
    pop_finally_on_top(frame);
    clear_pending(frame);
    frame->pending_action = OV_VM_PENDING_THROW;
    frame->pending_value = value;
    while (ov_vm_handler *handler = top_handler(frame)) {
        if (handler->state == OV_VM_HANDLER_TRY && handler->catch_block != OV_IR_NONE) {
            handler->state = OV_VM_HANDLER_CATCH;
            ov_value_release(&handler->caught);
            handler->caught = frame->pending_value;
            frame->pending_value = ov_vm_null();
            frame->pending_action = OV_VM_PENDING_NONE;
            return enter_block(session, frame, handler->catch_block, outcome);
        }
        if ((handler->state == OV_VM_HANDLER_TRY || handler->state == OV_VM_HANDLER_CATCH) &&
            handler->finally_block != OV_IR_NONE) {
            return start_finally(session, frame, handler, outcome);
        }
        pop_handler(frame);
    }
    frame->pending_action = OV_VM_PENDING_NONE;
    outcome->threw = 1;
    outcome->value = frame->pending_value;
    frame->pending_value = ov_vm_null();
    return false;
}

bool begin_jump_unwind(ov_vm_engine_session *session, ov_vm_frame *frame, uint32_t target,
                       uint64_t depth, ov_vm_outcome *outcome) {
    pop_finally_on_top(frame);
    clear_pending(frame);
    frame->pending_action = OV_VM_PENDING_JUMP;
    frame->pending_target = target;
    frame->pending_depth = depth;
    return continue_nonthrow_unwind(session, frame, outcome);
}

bool begin_return_unwind(ov_vm_engine_session *session, ov_vm_frame *frame, ov_value value,
                         ov_vm_outcome *outcome) {
    pop_finally_on_top(frame);
    clear_pending(frame);
    frame->pending_action = OV_VM_PENDING_RETURN;
    frame->pending_value = value;
    frame->pending_depth = 0;
    return continue_nonthrow_unwind(session, frame, outcome);
}

namespace {

bool continue_nonthrow_unwind(ov_vm_engine_session *session, ov_vm_frame *frame,
                              ov_vm_outcome *outcome) {
    while (frame->handler_count > frame->pending_depth) {
        ov_vm_handler *handler = top_handler(frame);
        if (handler->finally_block != OV_IR_NONE && handler->state != OV_VM_HANDLER_FINALLY) {
            return start_finally(session, frame, handler, outcome);
        }
        pop_handler(frame);
    }
    if (frame->handler_count < frame->pending_depth) {
        const uint64_t depth = frame->pending_depth;
        return end_frame(session, frame, outcome,
                         "IR requested unwind depth %zu with only %zu active handlers",
                         static_cast<size_t>(depth), static_cast<size_t>(frame->handler_count));
    }
    switch (frame->pending_action) {
        case OV_VM_PENDING_RETURN:
            outcome->threw = 0;
            outcome->value = frame->pending_value;
            frame->pending_value = ov_vm_null();
            clear_pending(frame);
            return false;
        case OV_VM_PENDING_JUMP: {
            const uint32_t target = frame->pending_target;
            clear_pending(frame);
            return enter_block(session, frame, target, outcome);
        }
        default:
            return end_frame(session, frame, outcome,
                             "IR unwinder has no pending non-throw action");
    }
}

}  // namespace

bool resume_after_finally(ov_vm_engine_session *session, ov_vm_frame *frame,
                          ov_vm_outcome *outcome) {
    ov_vm_handler *top = top_handler(frame);
    if (top == nullptr || top->state != OV_VM_HANDLER_FINALLY) {
        return end_frame(session, frame, outcome,
                         "finally.end executed without an active FINALLY handler");
    }
    clear_pending(frame);
    frame->pending_action = top->waiting_action;
    frame->pending_target = top->waiting_target;
    frame->pending_depth = top->waiting_depth;
    frame->pending_value = top->waiting_value;
    top->waiting_value = ov_vm_null();
    pop_handler(frame);
    switch (frame->pending_action) {
        case OV_VM_PENDING_JUMP:
        case OV_VM_PENDING_RETURN:
            return continue_nonthrow_unwind(session, frame, outcome);
        case OV_VM_PENDING_THROW: {
            ov_value value = frame->pending_value;
            frame->pending_value = ov_vm_null();
            frame->pending_action = OV_VM_PENDING_NONE;
            return route_throw(session, frame, value, outcome);
        }
        default:
            return end_frame(session, frame, outcome, "FINALLY completed without a pending action");
    }
}
