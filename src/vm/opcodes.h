// The IR opcode table: one row per opcode with its name, its flags and its
// operand conventions.
//
// This table is the single description of what each instruction field means.
// The verifier checks operands by walking a row's rules, the printer lays out
// operands from a row's layout, and the bytecode writer, the reader and the
// interpreter read the same rows. The rows are written once, in
// vm/opcodes.def: adding an opcode means adding one row there (and its
// handler in the dispatch loop); no other file lists opcodes.
//
// Opcode numbers are stored in bytecode files: never renumber them.
#ifndef ZARNO_VM_OPCODES_H
#define ZARNO_VM_OPCODES_H

#include <stdint.h>

// The opcodes of vm/opcodes.def, in its order.
enum ov_ir_opcode : uint32_t {
#define OV_IR_OPCODE(NAME, handler, ...) OV_IR_##NAME,
#include "vm/opcodes.def"
};
// One per row.
constexpr uint32_t OV_IR_OPCODE_COUNT = 0
#define OV_IR_OPCODE(NAME, handler, ...) +1
#include "vm/opcodes.def"
    ;

// Opcode flags. An instruction's recorded flags always equal its row's.
enum : uint32_t {
    OV_IR_FLAG_TERMINATOR = 1u << 0,  // ends its block; must be the block's last instruction
    OV_IR_FLAG_EFFECT = 1u << 1,      // has an effect beyond its result (or may fail)
    OV_IR_FLAG_DEFINES = 1u << 2,     // defines the `result` register
    OV_IR_FLAG_BLOCK_EXIT = 1u << 3,  // leaves the block; set exactly with TERMINATOR
};

// Which instruction field an operand rule is about.
enum ov_ir_field : uint8_t {
    OV_IR_FIELD_NONE = 0,
    OV_IR_FIELD_A,
    OV_IR_FIELD_B,
    OV_IR_FIELD_C,
    OV_IR_FIELD_TEXT,
    OV_IR_FIELD_TEXT2,
    OV_IR_FIELD_OPERANDS,
};

// What an operand holds. "Optional" kinds accept -1 (none).
enum ov_ir_operand_kind : uint8_t {
    OV_IR_OPERAND_NONE = 0,
    OV_IR_OPERAND_VALUE,            // register of the current function
    OV_IR_OPERAND_SLOT,             // slot of the current function
    OV_IR_OPERAND_SLOT_OPTIONAL,    // slot or -1
    OV_IR_OPERAND_BLOCK,            // block of the current function
    OV_IR_OPERAND_BLOCK_OPTIONAL,   // block or -1
    OV_IR_OPERAND_FUNCTION,         // function of the module
    OV_IR_OPERAND_CLOSURE,          // function of kind closure whose capture count is the
                                    // operand list's length
    OV_IR_OPERAND_CLASS,            // class of the module
    OV_IR_OPERAND_ITERATOR,         // iterator below the function's iterator count
    OV_IR_OPERAND_IMPORT,           // import below the module's import count
    OV_IR_OPERAND_HANDLER_DEPTH,    // handler depth to unwind to; never -1
    OV_IR_OPERAND_TEXT,             // non-empty text
    OV_IR_OPERAND_TEXT_PAIR,        // non-empty text and text2
    OV_IR_OPERAND_VALUE_LIST,       // operand list of registers
    OV_IR_OPERAND_PAIR_LIST,        // operand list of registers in key/value pairs
    OV_IR_OPERAND_SLOT_LIST,        // operand list of slots
    OV_IR_OPERAND_HANDLER_TARGETS,  // a and b are not both -1
};

// One check on one field, in the order the verifier applies them. `role` is
// the operand's name in messages ("left operand"); for function, class,
// iterator and import operands it is the subject of the message ("direct
// call"), and for text operands the whole message.
struct ov_ir_operand_rule {
    ov_ir_field field;
    ov_ir_operand_kind kind;
    const char *role;
};

// Registers an instruction reads, for the definite-definition analysis.
enum : uint8_t {
    OV_IR_READS_A = 1u << 0,
    OV_IR_READS_B = 1u << 1,
    OV_IR_READS_C = 1u << 2,
    OV_IR_READS_OPERANDS = 1u << 3,
};

constexpr int OV_IR_MAX_OPERAND_RULES = 4;

struct ov_ir_opcode_info {
    const char *name;                                   // "const.integer"
    uint32_t flags;                                     // OV_IR_FLAG_*
    uint8_t reads;                                      // OV_IR_READS_*
    ov_ir_operand_rule rules[OV_IR_MAX_OPERAND_RULES];  // unused entries have field NONE
    // Operand text of a listing line, after the opcode name. Literal bytes are
    // copied; placeholders in braces print a field:
    //   {ra} {rb} {rc}   register "%N", "<none>" for -1
    //   {sa} {sb} {sc}   slot "$N", "<none>" for -1
    //   {ba} {bb} {bc}   block "bbN", "<none>" for -1
    //   {ua} {ub}        the field as a plain unsigned number
    //   {t} {t2}         text / text2 quoted and escaped ("" for null)
    //   {tu}             text as it is, unquoted (nothing for null)
    //   {list} {slots}   operand list as registers / as slots, ", " between
    //   {bool} {int} {num} {mode}   logical true/false, %lld integer,
    //                    %.17g number, "pairs"/"values" from logical
    const char *layout;
};

// The row of `opcode`; null from OV_IR_OPCODE_COUNT up.
const ov_ir_opcode_info *ov_ir_opcode_info_for(uint32_t opcode);

// The row's name; "<invalid-opcode>" from OV_IR_OPCODE_COUNT up.
const char *ov_ir_opcode_name(uint32_t opcode);

// The row's flags; 0 from OV_IR_OPCODE_COUNT up.
uint32_t ov_ir_opcode_flags(uint32_t opcode);

// True when two spellings of one name agree: equal but for ASCII case, with '.'
// and '_' alike ("CALL_DIRECT", "call_direct", "call.direct"). Tables whose
// rows spell a name more than once (an enumerator, a dispatch label, a text)
// check each row with it at compile time.
constexpr bool ov_ir_spelled_alike(const char *a, const char *b) {
    const auto fold = [](char c) {
        return c == '.' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    };
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (fold(*a) != fold(*b)) {
            return false;
        }
    }
    return *a == *b;
}

#endif  // ZARNO_VM_OPCODES_H
