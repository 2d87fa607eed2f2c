// The opcode table.
#include "vm/opcodes.h"

namespace {

// Short spellings so that each row reads as one line of the table.
constexpr uint32_t T = OV_IR_FLAG_TERMINATOR;
constexpr uint32_t E = OV_IR_FLAG_EFFECT;
constexpr uint32_t D = OV_IR_FLAG_DEFINES;
constexpr uint32_t X = OV_IR_FLAG_BLOCK_EXIT;

constexpr uint8_t RA = OV_IR_READS_A;
constexpr uint8_t RB = OV_IR_READS_B;
constexpr uint8_t RC = OV_IR_READS_C;
constexpr uint8_t RL = OV_IR_READS_OPERANDS;

constexpr ov_ir_operand_rule value(ov_ir_field field, const char *role) {
    return {field, OV_IR_OPERAND_VALUE, role};
}
constexpr ov_ir_operand_rule slot(ov_ir_field field, const char *role) {
    return {field, OV_IR_OPERAND_SLOT, role};
}
constexpr ov_ir_operand_rule block(ov_ir_field field, const char *role) {
    return {field, OV_IR_OPERAND_BLOCK, role};
}
constexpr ov_ir_operand_rule text(const char *message) {
    return {OV_IR_FIELD_TEXT, OV_IR_OPERAND_TEXT, message};
}
constexpr ov_ir_operand_rule list() {
    return {OV_IR_FIELD_OPERANDS, OV_IR_OPERAND_VALUE_LIST, ""};
}
constexpr ov_ir_operand_rule a_is(ov_ir_operand_kind kind, const char *subject) {
    return {OV_IR_FIELD_A, kind, subject};
}

constexpr ov_ir_field A = OV_IR_FIELD_A;
constexpr ov_ir_field B = OV_IR_FIELD_B;
constexpr ov_ir_field C = OV_IR_FIELD_C;

// Keep in opcode order: the row index is the opcode.
const ov_ir_opcode_info kOpcodes[] = {
    {"nop", 0, 0, {}, ""},
    {"const.null", D, 0, {}, ""},
    {"const.logical", D, 0, {}, " {bool}"},
    {"const.integer", D, 0, {}, " {int}"},
    {"const.number", D, 0, {}, " {num}"},
    {"const.decimal", D | E, 0, {}, " {t}"},
    {"const.string", D | E, 0, {}, " {t}"},
    {"load.slot", D, 0, {slot(A, "source")}, " {sa}"},
    {"store.slot", E, RB, {slot(A, "destination"), value(B, "value")}, " {sa}, {rb}"},
    {"load.global", D | E, 0, {text("load.global requires a global name")}, " {t}"},
    {"store.global",
     E,
     RA,
     {text("store.global requires a global name"), value(A, "value")},
     " {t}, {ra}"},
    {"unary",
     D | E,
     RA,
     {text("unary requires an operator spelling"), value(A, "operand")},
     " {t}, {ra}"},
    {"binary",
     D | E,
     RA | RB,
     {text("binary requires an operator spelling"), value(A, "left operand"),
      value(B, "right operand")},
     " {t}, {ra}, {rb}"},
    {"require.logical", D | E, RA, {value(A, "value")}, " {ra}, {t}"},
    {"require.nonzero", E, RA, {value(A, "value")}, " {ra}"},
    {"for.test",
     D | E,
     RA | RB | RC,
     {value(A, "current value"), value(B, "end value"), value(C, "step value")},
     " {ra}, {rb}, {rc}"},
    {"for.increment",
     D | E,
     RA | RB,
     {value(A, "current value"), value(B, "step value")},
     " {ra}, {rb}"},
    {"make.array", D | E, RL, {list()}, " {list}"},
    {"make.map",
     D | E,
     RL,
     {{OV_IR_FIELD_OPERANDS, OV_IR_OPERAND_PAIR_LIST, "make.map requires key/value operand pairs"}},
     " {list}"},
    {"index.get", D | E, RA | RB, {value(A, "receiver"), value(B, "index")}, " {ra}, {rb}"},
    {"index.set",
     E,
     RA | RB | RC,
     {value(A, "receiver"), value(B, "index"), value(C, "value")},
     " {ra}, {rb}, {rc}"},
    {"member.get",
     D | E,
     RA,
     {value(A, "receiver"), text("member.get requires a member name")},
     " {ra}, {t}"},
    {"member.set",
     E,
     RA | RB,
     {value(A, "receiver"), value(B, "value"), text("member.set requires a member name")},
     " {ra}, {t}, {rb}"},
    {"call.direct",
     D | E,
     RL,
     {a_is(OV_IR_OPERAND_FUNCTION, "direct call"), list()},
     " @{ua}({list})"},
    {"call.builtin",
     D | E,
     RL,
     {text("call.builtin requires a built-in name"), list()},
     " {t}({list})"},
    {"call.dynamic", D | E, RA | RL, {value(A, "callee"), list()}, " {ra}({list})"},
    {"call.method",
     D | E,
     RA | RL,
     {value(A, "receiver"), text("call.method requires a method name"), list()},
     " {ra}.{tu}({list})"},
    {"new.object",
     D | E,
     RL,
     {a_is(OV_IR_OPERAND_CLASS, "new.object"), list()},
     " class@{ua} {t}({list})"},
    {"make.closure",
     D | E,
     0,
     {a_is(OV_IR_OPERAND_CLOSURE, "make.closure"),
      {OV_IR_FIELD_OPERANDS, OV_IR_OPERAND_SLOT_LIST, "capture"}},
     " @{ua} captures({slots})"},
    {"iter.init",
     E,
     RB,
     {a_is(OV_IR_OPERAND_ITERATOR, "iter.init"), value(B, "collection")},
     " iter{ua}, {rb}, {mode}"},
    {"iter.next",
     D | E,
     0,
     {a_is(OV_IR_OPERAND_ITERATOR, "iter.next"),
      slot(B, "first destination"),
      {C, OV_IR_OPERAND_SLOT_OPTIONAL, "second destination"}},
     " iter{ua}, {sb}, {sc}"},
    {"print", E, RL, {list()}, " {list}"},
    {"try.enter",
     0,
     0,
     {{A, OV_IR_OPERAND_BLOCK_OPTIONAL, "catch target"},
      {B, OV_IR_OPERAND_BLOCK_OPTIONAL, "finally target"},
      block(C, "after target"),
      {OV_IR_FIELD_NONE, OV_IR_OPERAND_HANDLER_TARGETS,
       "try.enter requires a catch or finally target"}},
     " {ba}, {bb}, {bc}"},
    {"try.leave",
     T | X,
     0,
     {block(A, "target"),
      {B, OV_IR_OPERAND_HANDLER_DEPTH, "try.leave requires a canonical target handler depth"}},
     " {ba}, depth {ub}"},
    {"catch.bind", E, 0, {slot(A, "catch destination")}, " {sa}"},
    {"finally.end", T | X, 0, {}, ""},
    {"jump", T | X, 0, {block(A, "target")}, " {ba}"},
    {"branch",
     T | E | X,
     RA,
     {value(A, "condition"), block(B, "true target"), block(C, "false target")},
     " {ra}, {bb}, {bc}"},
    {"return", T | X, RA, {value(A, "value")}, " {ra}"},
    {"throw", T | X, RA, {value(A, "value")}, " {ra}"},
    {"unreachable", T | X, 0, {}, ""},
    {"call.import",
     D | E,
     RL,
     {a_is(OV_IR_OPERAND_IMPORT, "call.import"), text("call.import requires a local import name"),
      list()},
     " import@{ua} {t}({list})"},
    {"new.import.object",
     D | E,
     RL,
     {a_is(OV_IR_OPERAND_IMPORT, "new.import.object"),
      text("new.import.object requires a local class name"), list()},
     " import@{ua} {t}({list})"},
    {"call.native",
     D | E,
     RL,
     {{OV_IR_FIELD_TEXT, OV_IR_OPERAND_TEXT_PAIR, "call.native requires module and function names"},
      list()},
     " {t}::{t2}({list})"},
    {"missing.import",
     D | E,
     RL,
     {text("missing.import requires an import name"), list()},
     " {t}({list})"},
    {"call.async.direct",
     D | E,
     RL,
     {a_is(OV_IR_OPERAND_FUNCTION, "direct call"), list()},
     " @{ua}({list})"},
    // await also counts its operand list as read although nothing else uses it.
    {"await", D | E, RA | RL, {value(A, "task")}, " {ra}"},
};

static_assert(sizeof kOpcodes / sizeof kOpcodes[0] == OV_IR_OPCODE_COUNT, "one row per opcode");

}  // namespace

const ov_ir_opcode_info *ov_ir_opcode_info_for(uint32_t opcode) {
    return opcode < OV_IR_OPCODE_COUNT ? &kOpcodes[opcode] : nullptr;
}

const char *ov_ir_opcode_name(uint32_t opcode) {
    return opcode < OV_IR_OPCODE_COUNT ? kOpcodes[opcode].name : "<invalid-opcode>";
}

uint32_t ov_ir_opcode_flags(uint32_t opcode) {
    return opcode < OV_IR_OPCODE_COUNT ? kOpcodes[opcode].flags : 0;
}
