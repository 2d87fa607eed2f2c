// Emission into the function being lowered: blocks, instructions, registers
// and temporary slots.
//
// Registers are numbered in emission order over the whole function and each
// is defined by exactly one instruction, which is what the verifier's
// definite-definition check and the interpreter's register file expect.
#include <stdio.h>

#include <string>

#include "compiler/lower_internal.h"
#include "vm/opcodes.h"

// The number in the name is the block count before the append: in a function that has three
// blocks, the role "and.rhs" gives "and.rhs.3". The new block does not become the current one; the
// caller sets current_block when it is ready to fill it.
uint32_t ov_lower_new_block(ov_ir_function_lowering *context, const char *role) {
    ov_ir_function *function = ov_lower_function(context);
    std::string name = std::string(role) + "." + std::to_string(function->block_count);
    return ov_ir_function_add_block(function, name.c_str())->id;
}

// Having no current block counts as terminated, so a caller can use one test for both reasons not
// to append.
bool ov_lower_block_terminated(const ov_ir_function_lowering *context) {
    if (context->current_block == OV_IR_NONE) {
        return true;
    }
    const ov_ir_block &block = ov_lower_function(context)->blocks[context->current_block];
    // The count is tested first because an empty block has no last instruction to look at; such a
    // block is open.
    return block.instruction_count != 0 &&
           (block.instructions[block.instruction_count - 1].flags & OV_IR_FLAG_TERMINATOR) != 0;
}

ov_ir_instruction *ov_lower_emit(ov_ir_function_lowering *context, uint32_t opcode,
                                 const ov_ast_node *node) {
    // Tested on its own before the terminator test, which is also true without a block; the order
    // decides which message is reported.
    if (context->current_block == OV_IR_NONE) {
        lower_error(context->state, "OVI4002", node, "cannot append %s without an active IR block",
                    ov_ir_opcode_name(opcode));
        return nullptr;
    }
    if (ov_lower_block_terminated(context)) {
        lower_error(context->state, "OVI4002", node, "cannot append %s after a block terminator",
                    ov_ir_opcode_name(opcode));
        return nullptr;
    }
    ov_ir_function *function = ov_lower_function(context);
    ov_ir_instruction *instruction =
        ov_ir_block_add_instruction(&function->blocks[context->current_block], opcode);
    // Only opcodes flagged as defining a value use up a register number, so the numbers run
    // without gaps in emission order.
    if ((instruction->flags & OV_IR_FLAG_DEFINES) != 0) {
        instruction->result = function->register_count++;
    }
    ov_lower_span_from_node(&instruction->span, node);
    return instruction;
}

// Lets a caller close a block without knowing how its body ended: if a terminator is already
// there, a second one would be refused with OVI4002.
void ov_lower_jump_if_open(ov_ir_function_lowering *context, uint32_t target,
                           const ov_ast_node *node) {
    if (ov_lower_block_terminated(context)) {
        return;
    }
    ov_ir_instruction *jump = ov_lower_emit(context, OV_IR_JUMP, node);
    if (jump != nullptr) {
        jump->a = target;
    }
}

uint32_t ov_lower_temporary(ov_ir_function_lowering *context, const char *type_name,
                            const ov_ast_node *node) {
    ov_ir_lowering_state *state = context->state;
    // The counter belongs to the whole module and only goes up. Adding a slot under an existing
    // name returns the old slot, so a repeated number would make two temporaries share storage.
    std::string name = "$tmp" + std::to_string(state->temporary_counter++);
    return ov_lower_function_add_slot(state, context->function, name.c_str(), type_name,
                                      OV_IR_STORAGE_TEMPORARY, node);
}

void ov_lower_store_slot(ov_ir_function_lowering *context, uint32_t slot, uint32_t value,
                         const ov_ast_node *node) {
    ov_ir_instruction *store = ov_lower_emit(context, OV_IR_STORE_SLOT, node);
    if (store != nullptr) {
        store->a = slot;
        store->b = value;
    }
}

uint32_t ov_lower_load_slot(ov_ir_function_lowering *context, uint32_t slot,
                            const ov_ast_node *node) {
    ov_ir_instruction *load = ov_lower_emit(context, OV_IR_LOAD_SLOT, node);
    // A refused load has already been reported by the emit function; the caller only sees that
    // there is no register.
    if (load == nullptr) {
        return OV_IR_NONE;
    }
    load->a = slot;
    return load->result;
}
