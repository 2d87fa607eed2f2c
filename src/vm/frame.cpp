// Frame teardown: what a finished frame still holds is released here. The call mechanism in
// engine_session.cpp has already given back the cells of a frame that ran (recycled or
// released) and skips this when ov_frame_holds_values finds nothing left; a frame whose binding
// failed comes here with its cells.
#include <cstdlib>

#include "vm/interp.h"

void release_value_array(ov_value *values, uint64_t count) {
    if (values == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        ov_value_release(&values[i]);
    }
}

void frame_free(ov_vm_frame *frame) {
    const ov_vm_decoded_function *decoded = frame->decoded;
    if (decoded != nullptr) {
        if (frame->cells != nullptr) {
            for (uint32_t s = 0; s < decoded->slot_count; ++s) {
                ov_runtime_cell_release(frame->cells[s]);
                frame->cells[s] = nullptr;
            }
        }
        if (frame->registers != nullptr && frame->registers_released == 0) {
            if (frame->holds_borrowed != 0) {
                clear_borrowed(frame->registers, decoded);
            }
            // Most registers were released at their last read: only heap values remain.
            for (uint32_t r = 0; r < decoded->register_count; ++r) {
                ov_value &value = frame->registers[r].value;
                if (ov_value_kind_is_heap(value.kind)) {
                    ov_value_release(&value);
                }
            }
        }
        if (frame->iterators != nullptr) {
            for (uint32_t i = 0; i < decoded->iterator_count; ++i) {
                ov_iterator_clear(&frame->iterators[i]);
            }
        }
    }
    if (frame->handlers != nullptr) {
        ov_frame_pop_all_handlers(frame);
        std::free(frame->handlers);
        frame->handlers = nullptr;
        frame->handler_capacity = 0;
    }
    ov_value_release(&frame->pending_value);
    frame->cells = nullptr;
    frame->registers = nullptr;
    frame->iterators = nullptr;
    frame->release_list = nullptr;
}
