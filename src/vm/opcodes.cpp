// The opcode table.
#include "vm/opcodes.h"

namespace {

// Short spellings so that each row reads as one line of the table.
constexpr uint32_t T = OV_IR_FLAG_TERMINATOR;
constexpr uint32_t E = OV_IR_FLAG_EFFECT;
constexpr uint32_t D = OV_IR_FLAG_DEFINES;
constexpr uint32_t X = OV_IR_FLAG_BLOCK_EXIT;

// These are single bits, so one row can name several fields it reads, such as RA | RB.
constexpr uint8_t RA = OV_IR_READS_A;
constexpr uint8_t RB = OV_IR_READS_B;
constexpr uint8_t RC = OV_IR_READS_C;
constexpr uint8_t RL = OV_IR_READS_OPERANDS;

// For value, slot and block rules, the last member is only the operand's name inside a longer
// message.
constexpr ov_ir_operand_rule value(ov_ir_field field, const char *role) {
    return {field, OV_IR_OPERAND_VALUE, role};
}
constexpr ov_ir_operand_rule slot(ov_ir_field field, const char *role) {
    return {field, OV_IR_OPERAND_SLOT, role};
}
constexpr ov_ir_operand_rule block(ov_ir_field field, const char *role) {
    return {field, OV_IR_OPERAND_BLOCK, role};
}
// Unlike the helpers above, the last member here is the complete message, so it must read as a
// sentence of its own.
constexpr ov_ir_operand_rule text(const char *message) {
    return {OV_IR_FIELD_TEXT, OV_IR_OPERAND_TEXT, message};
}
constexpr ov_ir_operand_rule list() {
    return {OV_IR_FIELD_OPERANDS, OV_IR_OPERAND_VALUE_LIST, ""};
}
// Covers the remaining kinds that live in field a; the caller picks the kind, and `subject` opens
// the message.
constexpr ov_ir_operand_rule a_is(ov_ir_operand_kind kind, const char *subject) {
    return {OV_IR_FIELD_A, kind, subject};
}

constexpr ov_ir_field A = OV_IR_FIELD_A;
constexpr ov_ir_field B = OV_IR_FIELD_B;
constexpr ov_ir_field C = OV_IR_FIELD_C;

// The rows of vm/opcodes.def: the row index is the opcode.
const ov_ir_opcode_info kOpcodes[] = {
#define OV_IR_OPCODE(NAME, handler, name, ...) {name, __VA_ARGS__},
#include "vm/opcodes.def"
};

// Expands the same rows a second time, now into compile-time checks. CALL_DIRECT, call_direct and
// "call.direct" all fold to CALL_DIRECT and pass; a handler pasted from another row stops the
// build.
#define OV_IR_OPCODE(NAME, handler, name, ...)                                              \
    static_assert(ov_ir_spelled_alike(#NAME, #handler) && ov_ir_spelled_alike(#NAME, name), \
                  "the row of " #NAME " spells its name three ways alike");
#include "vm/opcodes.def"

// Opcode numbers bytecode files already hold. A row inserted, removed or moved before any of
// them fails here.
static_assert(OV_IR_NOP == 0 && OV_IR_CONST_STRING == 6 && OV_IR_BINARY == 12 &&
              OV_IR_FOR_INCREMENT == 16 && OV_IR_MEMBER_SET == 22 && OV_IR_CALL_DIRECT == 23 &&
              OV_IR_CALL_BUILTIN == 24 && OV_IR_ITER_NEXT == 30 && OV_IR_FINALLY_END == 35 &&
              OV_IR_JUMP == 36 && OV_IR_BRANCH == 37 && OV_IR_RETURN == 38 &&
              OV_IR_UNREACHABLE == 40 && OV_IR_MISSING_IMPORT == 44 && OV_IR_AWAIT == 46);

}  // namespace

// The index is unsigned, so one comparison covers both ends: -1 passed as uint32_t is 4294967295
// and gives null.
const ov_ir_opcode_info *ov_ir_opcode_info_for(uint32_t opcode) {
    return opcode < OV_IR_OPCODE_COUNT ? &kOpcodes[opcode] : nullptr;
}

const char *ov_ir_opcode_name(uint32_t opcode) {
    return opcode < OV_IR_OPCODE_COUNT ? kOpcodes[opcode].name : "<invalid-opcode>";
}

// A result of 0 does not tell an invalid opcode from a row without flags; ov_ir_opcode_info_for
// does.
uint32_t ov_ir_opcode_flags(uint32_t opcode) {
    return opcode < OV_IR_OPCODE_COUNT ? kOpcodes[opcode].flags : 0;
}
