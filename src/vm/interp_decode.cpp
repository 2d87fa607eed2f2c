// Building the interpreter's pre-decoded form of a module (see vm/interp_decode.h).
//
// Runs once per module, on the loading thread, before anyone can run it; the result is
// immutable afterwards. Nothing here may depend on a session or a runtime.
#include "vm/interp_decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/platform/platform.h"
#include "vm/builtin_dispatch.h"
#include "vm/builtins.h"
#include "vm/bytecode_prepared.h"
#include "vm/interp.h"
#include "vm/operators.h"
#include "vm/types.h"

namespace {

ov_source_location location_of(const ov_ir_span &span) {
    ov_source_location location;
    location.source_name = span.source != nullptr ? span.source : "<source>";
    location.offset = span.offset;
    location.line = span.line < 1 ? 1 : span.line;
    location.column = span.column < 1 ? 1 : span.column;
    return location;
}

template <typename T>
T *zeroed(size_t count) {
    return static_cast<T *>(ov_xcalloc(count == 0 ? 1 : count, sizeof(T)));
}

uint32_t global_index(const ov_ir_module *ir, const char *name) {
    if (name == nullptr) {
        return OV_IR_NONE;
    }
    for (size_t g = 0; g < ir->global_count; ++g) {
        if (ov_ascii_iequal(ir->global_names[g], name)) {
            return static_cast<uint32_t>(g);
        }
    }
    return OV_IR_NONE;
}

// The checks of a routine's slot metadata that depend on the IR alone, in the order the call
// mechanism reports them.
void check_metadata(const ov_ir_function &function, ov_vm_decoded_function &out) {
    if (function.slot_count != 0 && function.slots == nullptr) {
        out.metadata_fault = OV_VM_METADATA_NO_SLOTS;
        return;
    }
    uint64_t parameters = 0;
    uint64_t captures = 0;
    uint64_t receivers = 0;
    for (size_t s = 0; s < function.slot_count; ++s) {
        const ov_ir_slot &slot = function.slots[s];
        if (slot.id != s || slot.name == nullptr || slot.type_name == nullptr) {
            out.metadata_fault = OV_VM_METADATA_SLOT_AT;
            out.metadata_fault_index = s;
            return;
        }
        parameters += slot.storage == OV_IR_STORAGE_PARAMETER;
        captures += slot.storage == OV_IR_STORAGE_CAPTURE;
        receivers += slot.storage == OV_IR_STORAGE_RECEIVER;
    }
    if (parameters != function.parameter_count || captures != function.capture_count) {
        out.metadata_fault = OV_VM_METADATA_COUNTS;
        return;
    }
    const bool needs_receiver =
        function.kind == OV_IR_METHOD || function.kind == OV_IR_PROPERTY_INITIALIZER;
    bool receiver_ok;
    if (needs_receiver) {
        receiver_ok = receivers == 1 && function.receiver_slot < function.slot_count &&
                      function.slots[function.receiver_slot].storage == OV_IR_STORAGE_RECEIVER;
    } else {
        receiver_ok = receivers == 0 && function.receiver_slot == OV_IR_NONE;
    }
    if (!receiver_ok) {
        out.metadata_fault = OV_VM_METADATA_RECEIVER;
    }
}

// Whether the built-in a call.builtin calls runs no program code and changes nothing when it
// fails (OV_VM_BUILTIN_PURE), so that a text chain may call it with its target grown.
bool calls_pure_builtin(const ov_vm_insn *call) {
    return (ov_vm_builtin_route_for(call->prepared->builtin_id)->flags & OV_VM_BUILTIN_PURE) != 0;
}

// The store that ends a text chain after its sum `insn`: `s = s + piece`, `s = s + piece + ","`,
// `s = s + a + STR(i) + ";" + b`. The instructions that follow are sums of the chain with other
// values and the instructions that make those values, then the store of the chain's last result
// into a slot, all of them within `reach` instructions of the sum (the sum included). NULL for
// any other shape. Those instructions run no program code (constants, loads of other slots,
// operators, pure built-ins) and read neither the stored slot nor the chain but through its
// sums, so nothing can see the slot's text before the store. *may_fail tells whether one of
// them may fail: sums with constant texts alone cannot (both sides are STRINGs, and their
// lengths, memory the process holds and the module's own constants, cannot come near the bound
// of a concatenation), while a value made or read on the way may be of another kind or be
// refused memory.
const ov_vm_insn *text_chain_store(const ov_vm_insn *insn, int64_t reach, bool *may_fail) {
    // A chain is a line of source: a longer one takes the general way.
    constexpr int64_t kMostSteps = 32;
    constexpr uint32_t kMostConstants = 4;
    constexpr uint32_t kMostLoads = 4;
    uint32_t constants[kMostConstants];
    uint32_t constant_count = 0;
    uint32_t loads[kMostLoads];
    uint32_t load_count = 0;
    bool general = false;
    // Each instruction defines a register of its own, so only the sums define the chain.
    uint32_t chain = insn->result;
    const ov_vm_insn *const end = insn + (reach <= kMostSteps ? reach : kMostSteps + 1);
    for (const ov_vm_insn *next = insn + 1; next < end; ++next) {
        switch (next->base) {
            case OV_IR_STORE_SLOT:
                if (next->b != chain) {
                    return nullptr;
                }
                for (uint32_t i = 0; i < load_count; ++i) {
                    if (loads[i] == next->a) {
                        return nullptr;  // `s = s + x + s` reads the text before the chain
                    }
                }
                *may_fail = general;
                return next;
            case OV_IR_CONST_STRING:
                if (constant_count < kMostConstants) {
                    constants[constant_count++] = next->result;
                }
                break;
            case OV_IR_CONST_NULL:
            case OV_IR_CONST_LOGICAL:
            case OV_IR_CONST_INTEGER:
            case OV_IR_CONST_NUMBER:
            case OV_IR_CONST_DECIMAL:
                general = true;
                break;
            case OV_IR_LOAD_SLOT:
                if (load_count == kMostLoads) {
                    return nullptr;
                }
                loads[load_count++] = next->a;
                general = true;
                break;
            case OV_IR_UNARY:
                if (next->a == chain) {
                    return nullptr;
                }
                general = true;
                break;
            case OV_IR_CALL_BUILTIN:
                for (uint32_t i = 0; i < next->operand_count; ++i) {
                    if (next->operands[i] == chain) {
                        return nullptr;
                    }
                }
                if (!calls_pure_builtin(next)) {
                    return nullptr;
                }
                general = true;
                break;
            case OV_IR_BINARY: {
                if (next->b == chain) {
                    return nullptr;
                }
                if (next->a != chain) {
                    general = true;
                    break;
                }
                if (next->aux != OV_VM_OPERATOR_ADD) {
                    return nullptr;
                }
                bool constant = false;
                for (uint32_t i = 0; i < constant_count; ++i) {
                    constant = constant || constants[i] == next->b;
                }
                general = general || !constant;
                chain = next->result;
                break;
            }
            default:
                return nullptr;
        }
    }
    return nullptr;
}

// Records in each sum of `block` that starts a text chain where the chain ends (text_chain), so
// that the sum, run, looks for nothing. The block's sentinel ends every scan.
void mark_text_chains(ov_vm_insn *first, uint32_t count) {
    constexpr int64_t kReach = 33;  // text_chain_store looks no further
    for (ov_vm_insn *insn = first; insn < first + count; ++insn) {
        if (insn->base != OV_IR_BINARY || insn->aux != OV_VM_OPERATOR_ADD) {
            continue;
        }
        bool may_fail = false;
        const ov_vm_insn *store = text_chain_store(insn, kReach, &may_fail);
        if (store != nullptr) {
            insn->text_chain = static_cast<uint32_t>(store - insn) |
                               (may_fail ? OV_VM_TEXT_CHAIN_MAY_FAIL : 0u);
        }
    }
}

void decode_instruction(const ov_ir_module *ir, ov_vm_decoded_module *decoded,
                        const ov_prepared_instruction &prepared, ov_vm_insn &out) {
    const ov_ir_instruction &instruction = *prepared.instruction;
    out.opcode = instruction.opcode;
    out.base = instruction.opcode < OV_IR_OPCODE_COUNT ? instruction.opcode : OV_VM_OP_UNKNOWN;
    out.handler = out.base;
    out.run = &ov_vm_no_run;  // until a run is found to head it
    out.result = instruction.result;
    out.a = instruction.a;
    out.b = instruction.b;
    out.c = instruction.c;
    out.aux = OV_IR_NONE;
    out.operand_count = static_cast<uint32_t>(instruction.operand_count);
    out.operands = instruction.operands;
    out.ir = &instruction;
    out.prepared = &prepared;
    out.location = location_of(instruction.span);
    out.immediate.integer = instruction.integer;
    out.site = OV_IR_NONE;
    switch (instruction.opcode) {
        case OV_IR_CALL_METHOD:
        case OV_IR_MEMBER_GET:
        case OV_IR_MEMBER_SET:
            out.site = decoded->site_count++;
            break;
        case OV_IR_CONST_LOGICAL:
            out.immediate.integer = instruction.logical != 0 ? 1 : 0;
            break;
        case OV_IR_CONST_NUMBER:
            out.immediate.number = instruction.number;
            break;
        case OV_IR_CONST_STRING:
            // The text's length, taken once here rather than at every run of the constant.
            out.immediate.integer = static_cast<int64_t>(
                instruction.text != nullptr ? std::strlen(instruction.text) : 0);
            break;
        case OV_IR_UNARY:
        case OV_IR_BINARY:
        case OV_IR_FOR_INCREMENT:
            out.aux = ov_vm_operator_for_instruction(&instruction);
            break;
        case OV_IR_LOAD_GLOBAL:
        case OV_IR_STORE_GLOBAL:
            out.aux = global_index(ir, instruction.text);
            break;
        default:
            break;
    }
    if (prepared.function != nullptr) {
        out.callee = &decoded->functions[prepared.function - ir->functions];
    }
}

// What the linear analysis and the run builder collect for one module before it is packed into
// the decoded module's stores.
struct module_extras {
    std::vector<uint32_t> dies;  // die lists, referenced by offset until packed
    std::vector<ov_vm_run> runs;
    std::vector<ov_vm_micro> micro;
    std::vector<ov_value> constants;
    // Per instruction (by store index): offset into `dies`, and into `runs` (+1; 0: none).
    std::vector<std::pair<uint32_t, uint32_t>> die_ranges;
    std::vector<uint32_t> run_of;
    // Per run: offsets of its micro-operations, constants and dies while they are collected.
    struct run_offsets {
        uint32_t micro;
        uint32_t constants;
        uint32_t dies;
        uint32_t die_count;
        uint32_t constant_count;
    };
    std::vector<run_offsets> run_offsets_list;
    std::vector<const ov_vm_decoded_function *> run_function;  // per run: its routine
    // The routine being built: 1 per register defined by a borrowed load.
    std::vector<uint8_t> borrowed;
    // Per routine (by index): where its borrowed registers begin in `borrowed_list`, and how
    // many.
    std::vector<uint32_t> borrowed_list;
    std::vector<std::pair<uint32_t, uint32_t>> borrowed_ranges;
};

// Instructions whose handler defines the result register unconditionally (the others hand an
// absent result, OV_IR_NONE, back without defining anything).
bool always_defines(uint32_t base) {
    switch (base) {
        case OV_IR_CONST_NULL:
        case OV_IR_CONST_LOGICAL:
        case OV_IR_CONST_INTEGER:
        case OV_IR_CONST_NUMBER:
        case OV_IR_CONST_DECIMAL:
        case OV_IR_CONST_STRING:
        case OV_IR_LOAD_SLOT:
        case OV_IR_LOAD_GLOBAL:
        case OV_IR_REQUIRE_LOGICAL:
        case OV_IR_ITER_NEXT:
        case OV_IR_MAKE_ARRAY:
        case OV_IR_MAKE_MAP:
            return true;
        default:
            return false;
    }
}

bool ends_block(uint32_t base) {
    switch (base) {
        case OV_IR_JUMP:
        case OV_IR_BRANCH:
        case OV_IR_RETURN:
        case OV_IR_THROW:
        case OV_IR_TRY_LEAVE:
        case OV_IR_FINALLY_END:
        case OV_IR_UNREACHABLE:
            return true;
        default:
            return false;
    }
}

// Whether the routine is linear (see the header) and, when it is, each instruction's die list
// and discard flag. `first_index` is the store index of the routine's first instruction.
bool analyze_linear(ov_vm_decoded_function &function, size_t first_index, module_extras &extras) {
    struct reg_state {
        uint32_t defs = 0;
        uint32_t block = OV_IR_NONE;
        uint32_t position = 0;
        uint64_t reads = 0;
        size_t last_reader = SIZE_MAX;  // store index of the instruction of the last read
    };
    const uint32_t count = function.register_count;
    std::vector<reg_state> regs(count);
    size_t index = first_index;
    for (uint32_t b = 0; b < function.block_count; ++b) {
        const ov_vm_decoded_block &block = function.blocks[b];
        for (uint32_t position = 0; position < block.count; ++position, ++index) {
            const ov_vm_insn &insn = block.first[position];
            if (insn.base >= OV_IR_OPCODE_COUNT) {
                return false;
            }
            // A transfer before the block's end would leave the registers after it unread.
            if (position + 1 < block.count && ends_block(insn.base)) {
                return false;
            }
            bool ok = true;
            ov_vm_for_each_register_read(insn.ir, [&](uint32_t r) {
                if (r >= count || regs[r].block != b || regs[r].position >= position) {
                    ok = false;
                    return;
                }
                ++regs[r].reads;
                regs[r].last_reader = index;
            });
            if (!ok) {
                return false;
            }
            const uint32_t result = insn.result;
            if (result == OV_IR_NONE && !always_defines(insn.base)) {
                continue;
            }
            if (result >= count || regs[result].defs != 0) {
                return false;
            }
            regs[result].defs = 1;
            regs[result].block = b;
            regs[result].position = position;
        }
        ++index;  // the block's sentinel
    }
    // Reads of one definition must match what the counted discipline allows.
    for (uint32_t r = 0; r < count; ++r) {
        if (regs[r].reads != function.static_uses[r]) {
            return false;
        }
    }
    // Die lists, grouped per reading instruction in register order.
    std::vector<std::vector<uint32_t>> per_insn(index - first_index);
    for (uint32_t r = 0; r < count; ++r) {
        if (regs[r].reads != 0) {
            per_insn[regs[r].last_reader - first_index].push_back(r);
        }
    }
    for (size_t k = 0; k < per_insn.size(); ++k) {
        auto &range = extras.die_ranges[first_index + k];
        range.first = static_cast<uint32_t>(extras.dies.size());
        range.second = static_cast<uint32_t>(per_insn[k].size());
        extras.dies.insert(extras.dies.end(), per_insn[k].begin(), per_insn[k].end());
    }
    return true;
}

bool run_operator(uint32_t base, uint32_t op) {
    if (base == OV_IR_UNARY) {
        return op == OV_VM_OPERATOR_NEGATE || op == OV_VM_OPERATOR_NOT;
    }
    return (op >= OV_VM_OPERATOR_EQUAL && op <= OV_VM_OPERATOR_GREATER_EQUAL) ||
           op == OV_VM_OPERATOR_ADD || op == OV_VM_OPERATOR_SUBTRACT ||
           op == OV_VM_OPERATOR_MULTIPLY || op == OV_VM_OPERATOR_DIVIDE ||
           op == OV_VM_OPERATOR_MODULO;
}

constexpr uint32_t kRunMaxMicro = 16;

// Picking a micro-operation's label (vm/interp_micro.def). Each grid of the
// list is laid out with its last index running fastest, and a label is its grid's first label
// plus each index times that index's stride, the distance between two neighbouring labels of
// the grid. The strides are read off the enumeration, and every label of the list is checked
// against the arithmetic below, so a change to the list that the arithmetic does not follow
// fails to compile.

// BINARY, general: fusion, then the kind of each operand (any of the four).
constexpr int kBinaryFusionStride = OV_VM_LABEL_BINARY_0_0_1 - OV_VM_LABEL_BINARY_0_0_0;
constexpr int kBinaryFirstStride = OV_VM_LABEL_BINARY_1_0_0 - OV_VM_LABEL_BINARY_0_0_0;
constexpr int kBinarySecondStride = OV_VM_LABEL_BINARY_0_1_0 - OV_VM_LABEL_BINARY_0_0_0;
// IMMEDIATE: per operator, the kind of the INTEGER operand, then the fusion.
constexpr int kImmediateFirstStride = OV_VM_LABEL_IMMEDIATE_ADD_2_0 - OV_VM_LABEL_IMMEDIATE_ADD_0_0;
constexpr int kImmediateFusionStride =
    OV_VM_LABEL_IMMEDIATE_ADD_0_1 - OV_VM_LABEL_IMMEDIATE_ADD_0_0;
// PAIR: per operator, the kind of each operand, then the fusion.
constexpr int kPairFirstStride = OV_VM_LABEL_PAIR_ADD_2_0_0 - OV_VM_LABEL_PAIR_ADD_0_0_0;
constexpr int kPairSecondStride = OV_VM_LABEL_PAIR_ADD_0_2_0 - OV_VM_LABEL_PAIR_ADD_0_0_0;
constexpr int kPairFusionStride = OV_VM_LABEL_PAIR_ADD_0_0_1 - OV_VM_LABEL_PAIR_ADD_0_0_0;

// NUMBER: per operator, the kind of each operand (any of the four), then the fusion.
constexpr int kNumberFirstStride = OV_VM_LABEL_NUMBER_ADD_1_0_0 - OV_VM_LABEL_NUMBER_ADD_0_0_0;
constexpr int kNumberSecondStride = OV_VM_LABEL_NUMBER_ADD_0_1_0 - OV_VM_LABEL_NUMBER_ADD_0_0_0;
constexpr int kNumberFusionStride = OV_VM_LABEL_NUMBER_ADD_0_0_1 - OV_VM_LABEL_NUMBER_ADD_0_0_0;

// The stores of an object or container in a slot: the kind of each other operand.
constexpr int kMemberSetValueStride = OV_VM_LABEL_MEMBER_SET_0_1 - OV_VM_LABEL_MEMBER_SET_0_0;
constexpr int kIndexSetKeyStride = OV_VM_LABEL_INDEX_SET_0_1_0 - OV_VM_LABEL_INDEX_SET_0_0_0;
constexpr int kIndexSetValueStride = OV_VM_LABEL_INDEX_SET_0_0_1 - OV_VM_LABEL_INDEX_SET_0_0_0;
static_assert(OV_VM_LABEL_MEMBER_SET_0_3 == OV_VM_LABEL_MEMBER_SET_0_0 + 3 * kMemberSetValueStride);
static_assert(OV_VM_LABEL_INDEX_SET_0_3_3 ==
              OV_VM_LABEL_INDEX_SET_0_0_0 + 3 * kIndexSetKeyStride + 3 * kIndexSetValueStride);

// An operand's place among the specialised forms (slot, temp, register), -1 for a constant.
constexpr int specialised_operand(uint8_t kind) {
    return kind == OV_VM_SOURCE_SLOT       ? 0
           : kind == OV_VM_SOURCE_TEMP     ? 1
           : kind == OV_VM_SOURCE_REGISTER ? 2
                                           : -1;
}

constexpr uint16_t binary_label(int fusion, int first_kind, int second_kind) {
    return static_cast<uint16_t>(OV_VM_LABEL_BINARY + fusion * kBinaryFusionStride +
                                 first_kind * kBinaryFirstStride +
                                 second_kind * kBinarySecondStride);
}

constexpr uint16_t immediate_label(int base, int first, int fusion) {
    return static_cast<uint16_t>(base + first * kImmediateFirstStride +
                                 fusion * kImmediateFusionStride);
}

constexpr uint16_t pair_label(int base, int first, int second, int fusion) {
    return static_cast<uint16_t>(base + first * kPairFirstStride + second * kPairSecondStride +
                                 fusion * kPairFusionStride);
}

constexpr uint16_t number_label(int base, int first_kind, int second_kind, int fusion) {
    return static_cast<uint16_t>(base + first_kind * kNumberFirstStride +
                                 second_kind * kNumberSecondStride + fusion * kNumberFusionStride);
}

#define OV_VM_FORM_BINARY(K0, K1, T) \
    static_assert(OV_VM_LABEL_BINARY_##K0##_##K1##_##T == binary_label(T, K0, K1));
#define OV_VM_FORM_SINGLE(NAME, label, ...) \
    static_assert(ov_ir_spelled_alike(#NAME, #label), "OV_VM_LABEL_" #NAME " runs run_" #label);
#define OV_VM_FORM_IMMEDIATE(OP, K, T)                      \
    static_assert(OV_VM_LABEL_IMMEDIATE_##OP##_##K##_##T == \
                  immediate_label(OV_VM_LABEL_IMMEDIATE_##OP##_0_0, specialised_operand(K), T));
#define OV_VM_FORM_PAIR(OP, K0, K1, T)                                               \
    static_assert(OV_VM_LABEL_PAIR_##OP##_##K0##_##K1##_##T ==                       \
                  pair_label(OV_VM_LABEL_PAIR_##OP##_0_0_0, specialised_operand(K0), \
                             specialised_operand(K1), T));
#define OV_VM_FORM_NO_PAIR(OP, K0, K1, T) OV_VM_FORM_PAIR(OP, K0, K1, T)
#define OV_VM_FORM_NUMBER(OP, K0, K1, T)                                   \
    static_assert(OV_VM_LABEL_NUMBER_##OP##_##K0##_##K1##_##T ==           \
                  number_label(OV_VM_LABEL_NUMBER_##OP##_0_0_0, K0, K1, T));
#define OV_VM_FORM_NO_NUMBER(OP, K0, K1, T) OV_VM_FORM_NUMBER(OP, K0, K1, T)
#include "vm/interp_micro.def"

#define OV_VM_CHECK_HANDLER(NAME, label) \
    static_assert(ov_ir_spelled_alike(#NAME, #label), "OV_VM_OP_" #NAME " runs op_" #label);
OV_VM_EXTRA_HANDLERS(OV_VM_CHECK_HANDLER)
#undef OV_VM_CHECK_HANDLER

// The places of the PAIR grids that have no form of their own (NO_PAIR).
constexpr bool kNoForm[OV_VM_LABEL_COUNT] = {
#define OV_VM_FORM_BINARY(...) false,
#define OV_VM_FORM_SINGLE(...) false,
#define OV_VM_FORM_IMMEDIATE(...) false,
#define OV_VM_FORM_PAIR(...) false,
#define OV_VM_FORM_NO_PAIR(...) true,
#define OV_VM_FORM_NUMBER(...) false,
#define OV_VM_FORM_NO_NUMBER(...) true,
#include "vm/interp_micro.def"
};

// The first IMMEDIATE label of operator `code` with the constant `immediate`, -1 when there is
// none.
int immediate_base(uint8_t code, int64_t immediate) {
    if (code == OV_VM_OPERATOR_MODULO && (immediate == 0 || immediate == -1)) {
        return -1;  // division by zero and x % -1 stay with the general form
    }
    switch (code) {
#define OV_VM_IMMEDIATE_CASE(OP, ...) \
    case OV_VM_OPERATOR_##OP:         \
        return OV_VM_LABEL_IMMEDIATE_##OP##_0_0;
        OV_VM_IMMEDIATE_OPERATORS(OV_VM_IMMEDIATE_CASE)
#undef OV_VM_IMMEDIATE_CASE
        default:
            return -1;
    }
}

// The first PAIR label of operator `code`, -1 when there is none.
int pair_base(uint8_t code) {
    switch (code) {
#define OV_VM_PAIR_CASE(OP, ...) \
    case OV_VM_OPERATOR_##OP:    \
        return OV_VM_LABEL_PAIR_##OP##_0_0_0;
        OV_VM_PAIR_OPERATORS(OV_VM_PAIR_CASE, OV_VM_PAIR_CASE)
#undef OV_VM_PAIR_CASE
        default:
            return -1;
    }
}

// The first NUMBER label of operator `code`, -1 when there is none.
int number_base(uint8_t code) {
    switch (code) {
#define OV_VM_NUMBER_CASE(OP, ...) \
    case OV_VM_OPERATOR_##OP:      \
        return OV_VM_LABEL_NUMBER_##OP##_0_0_0;
        OV_VM_NUMBER_OPERATORS(OV_VM_NUMBER_CASE)
#undef OV_VM_NUMBER_CASE
        default:
            return -1;
    }
}

// What follows a BINARY's result: 0 nothing, 1 a branch on it, 2 a store of it, 3 an export,
// 4 a return.
int binary_fusion(const ov_vm_micro &m) {
    return (m.flags & OV_VM_MICRO_THEN_BRANCH) != 0   ? 1
           : (m.flags & OV_VM_MICRO_THEN_STORE) != 0  ? 2
           : (m.flags & OV_VM_MICRO_THEN_EXPORT) != 0 ? 3
           : (m.flags & OV_VM_MICRO_THEN_RETURN) != 0 ? 4
                                                      : 0;
}

// The general form of a BINARY, which takes every operand kind.
uint16_t binary_generic_label(const ov_vm_micro &m) {
    return binary_label(binary_fusion(m), m.source_kind[0], m.source_kind[1]);
}

// The NUMBER form of a BINARY, -1 when its operator or fusion has none.
int binary_number_label(const ov_vm_micro &m) {
    const int base = number_base(m.code);
    if (base < 0) {
        return -1;
    }
    const uint16_t label =
        number_label(base, m.source_kind[0], m.source_kind[1], binary_fusion(m));
    return kNoForm[label] ? -1 : label;
}

// Where a BINARY whose form `label` takes INTEGER operands only goes for others: its NUMBER form
// when it has one (a NUMBER form's own way out is the general form), else the general form.
uint16_t binary_other_label(const ov_vm_micro &m, uint16_t label) {
    if (m.source_kind[0] == OV_VM_SOURCE_PROPERTY || m.source_kind[1] == OV_VM_SOURCE_PROPERTY) {
        return label;  // a NUMBER form, whose way out is the single instructions
    }
    const int number = binary_number_label(m);
    if (number >= 0 && label != number) {
        return static_cast<uint16_t>(number);
    }
    return binary_generic_label(m);
}

uint16_t micro_label(const ov_vm_micro &m) {
    const bool branch = (m.flags & OV_VM_MICRO_THEN_BRANCH) != 0;
    const bool store = (m.flags & OV_VM_MICRO_THEN_STORE) != 0;
    const bool lent = (m.flags & OV_VM_MICRO_LENT) != 0;
    const auto slot = [&](int k) { return m.source_kind[k] == OV_VM_SOURCE_SLOT; };
    switch (m.op) {
        case OV_VM_MICRO_BINARY: {
            const int fusion = binary_fusion(m);
            const bool immediate_operand = (m.flags & OV_VM_MICRO_IMMEDIATE) != 0;
            if ((m.flags & OV_VM_MICRO_NULL_TEST) != 0 && fusion <= 1) {
                if (fusion == 0) {
                    return OV_VM_LABEL_NULL_TEST;
                }
                return slot(0) ? OV_VM_LABEL_NULL_TEST_SLOT_BRANCH : OV_VM_LABEL_NULL_TEST_BRANCH;
            }
            if ((m.flags & OV_VM_MICRO_NUMBER) != 0 && binary_number_label(m) >= 0) {
                return static_cast<uint16_t>(binary_number_label(m));
            }
            // x = x + y, x = x - constant: the slot's value changes in place.
            if ((m.flags & OV_VM_MICRO_INTEGER_SLOT) != 0 && slot(0) && m.source[0] == m.store) {
                if (m.code == OV_VM_OPERATOR_ADD) {
                    if (immediate_operand) {
                        return OV_VM_LABEL_ACCUMULATE_ADD;
                    }
                    switch (m.source_kind[1]) {
                        case OV_VM_SOURCE_SLOT:
                            return OV_VM_LABEL_ACCUMULATE_ADD_SLOT;
                        case OV_VM_SOURCE_TEMP:
                            return OV_VM_LABEL_ACCUMULATE_ADD_TEMP;
                        case OV_VM_SOURCE_REGISTER:
                            return OV_VM_LABEL_ACCUMULATE_ADD_REGISTER;
                        default:
                            break;
                    }
                } else if (m.code == OV_VM_OPERATOR_SUBTRACT && immediate_operand) {
                    return OV_VM_LABEL_ACCUMULATE_SUBTRACT;
                }
            }
            const int immediate = immediate_operand ? immediate_base(m.code, m.immediate) : -1;
            const int first = specialised_operand(m.source_kind[0]);
            if (immediate >= 0 && first >= 0) {
                return immediate_label(immediate, first, fusion);
            }
            const int second = specialised_operand(m.source_kind[1]);
            const int pair = pair_base(m.code);
            if (pair >= 0 && first >= 0 && second >= 0 &&
                !kNoForm[pair_label(pair, first, second, fusion)]) {
                return pair_label(pair, first, second, fusion);
            }
            // An operator without an INTEGER form: its NUMBER form first, unless an operand is
            // most likely an INTEGER (OV_VM_MICRO_INTEGER_HINT).
            if ((m.flags & OV_VM_MICRO_INTEGER_HINT) == 0 && binary_number_label(m) >= 0) {
                return static_cast<uint16_t>(binary_number_label(m));
            }
            return binary_generic_label(m);
        }
        case OV_VM_MICRO_FOR_TEST:
            if (slot(0) && slot(1) && slot(2)) {
                return branch ? OV_VM_LABEL_FOR_TEST_SLOTS_BRANCH : OV_VM_LABEL_FOR_TEST_SLOTS;
            }
            return branch ? OV_VM_LABEL_FOR_TEST_BRANCH : OV_VM_LABEL_FOR_TEST;
        case OV_VM_MICRO_FOR_STEP:
            if (slot(0) && slot(1)) {
                return store ? OV_VM_LABEL_FOR_STEP_SLOTS_STORE : OV_VM_LABEL_FOR_STEP_SLOTS;
            }
            return store ? OV_VM_LABEL_FOR_STEP_STORE : OV_VM_LABEL_FOR_STEP;
        case OV_VM_MICRO_FOR_LOOP:
            return OV_VM_LABEL_FOR_LOOP;
        case OV_VM_MICRO_MEMBER:
            return slot(0) ? OV_VM_LABEL_MEMBER_SLOT : OV_VM_LABEL_MEMBER;
        case OV_VM_MICRO_MEMBER_SET:
            if (!slot(0)) {
                return OV_VM_LABEL_MEMBER_SET;
            }
            return static_cast<uint16_t>(OV_VM_LABEL_MEMBER_SET_0_0 +
                                         m.source_kind[1] * kMemberSetValueStride);
        case OV_VM_MICRO_INDEX_SET:
            if (m.source_kind[1] == OV_VM_SOURCE_TEXT) {
                return OV_VM_LABEL_INDEX_SET_TEXT;  // only ever made with a slot's container
            }
            if (!slot(0)) {
                return OV_VM_LABEL_INDEX_SET;
            }
            return static_cast<uint16_t>(OV_VM_LABEL_INDEX_SET_0_0_0 +
                                         m.source_kind[1] * kIndexSetKeyStride +
                                         m.source_kind[2] * kIndexSetValueStride);
        case OV_VM_MICRO_ITER_NEXT:
            return (m.flags & OV_VM_MICRO_PAIRS) != 0 ? OV_VM_LABEL_ITER_NEXT_PAIRS
                                                      : OV_VM_LABEL_ITER_NEXT;
        case OV_VM_MICRO_CALL:
            if (m.code == 1 && m.target == OV_BUILTIN_ID_SQRT) {
                return OV_VM_LABEL_CALL_SQRT;
            }
            if (m.code == 1 && m.target == OV_BUILTIN_ID_ABS) {
                return OV_VM_LABEL_CALL_ABS;
            }
            return OV_VM_LABEL_CALL;
        case OV_VM_MICRO_UNARY:
            return store ? OV_VM_LABEL_UNARY_STORE : OV_VM_LABEL_UNARY;
        case OV_VM_MICRO_REQUIRE:
            return OV_VM_LABEL_REQUIRE;
        case OV_VM_MICRO_EXPORT:
            if ((m.flags & OV_VM_MICRO_BORROWED) != 0) {
                return OV_VM_LABEL_EXPORT_BORROWED;
            }
            return m.source_kind[0] == OV_VM_SOURCE_TEMP && !lent ? OV_VM_LABEL_EXPORT_TEMP
                                                                  : OV_VM_LABEL_EXPORT;
        case OV_VM_MICRO_STORE:
            return OV_VM_LABEL_STORE;
        case OV_VM_MICRO_BRANCH:
            return OV_VM_LABEL_BRANCH;
        case OV_VM_MICRO_INDEX:
            if (m.source_kind[1] == OV_VM_SOURCE_TEXT) {
                return OV_VM_LABEL_INDEX_SLOT_TEXT;  // only ever made with a slot's container
            }
            if (!slot(0)) {
                return OV_VM_LABEL_INDEX;
            }
            return slot(1)                                   ? OV_VM_LABEL_INDEX_SLOTS
                   : m.source_kind[1] == OV_VM_SOURCE_CONSTANT ? OV_VM_LABEL_INDEX_SLOT_CONSTANT
                   : m.source_kind[1] == OV_VM_SOURCE_TEMP     ? OV_VM_LABEL_INDEX_SLOT_TEMP
                                                               : OV_VM_LABEL_INDEX;
        case OV_VM_MICRO_APPEND_CONSTANT:
            return OV_VM_LABEL_APPEND_CONSTANT;
        case OV_VM_MICRO_APPEND_STR:
            return OV_VM_LABEL_APPEND_STR;
        case OV_VM_MICRO_BUILTIN:
            return OV_VM_LABEL_BUILTIN;
        default:
            if (lent) {
                return OV_VM_LABEL_RETURN;
            }
            return slot(0)                                 ? OV_VM_LABEL_RETURN_SLOT
                   : m.source_kind[0] == OV_VM_SOURCE_TEMP ? OV_VM_LABEL_RETURN_TEMP
                                                           : OV_VM_LABEL_RETURN;
    }
}

// How many micro-operations of the run read the temp.
uint32_t temp_readers(const std::vector<ov_vm_micro> &list, uint32_t temp) {
    uint32_t readers = 0;
    for (const ov_vm_micro &m : list) {
        // Operands a micro-operation does not have are zero, a slot source: never a temp.
        for (int k = 0; k < 3; ++k) {
            readers += m.source_kind[k] == OV_VM_SOURCE_TEMP && m.source[k] == temp;
        }
    }
    return readers;
}

// Folds the run's tail into its last computation where nothing can tell the difference:
// a LOGICAL check right before a branch on the same value (the branch checks the kind too, and
// a value that fails sends the run back to the single instructions, where the check raises
// its own error); a branch on a comparison or FOR test read nowhere else; a store of a result
// read nowhere else, when no register is exported (an export may read the stored slot).
void fuse_run(std::vector<ov_vm_micro> &compute, std::vector<ov_vm_micro> &exports,
              std::vector<ov_vm_micro> &tail) {
    if (!tail.empty() && tail.back().op == OV_VM_MICRO_BRANCH) {
        const ov_vm_micro &branch = tail.back();
        while (!compute.empty() && compute.back().op == OV_VM_MICRO_REQUIRE &&
               compute.back().source_kind[0] == branch.source_kind[0] &&
               compute.back().source[0] == branch.source[0]) {
            compute.pop_back();
        }
    }
    if (compute.empty() || tail.size() != 1) {
        return;
    }
    ov_vm_micro &last = compute.back();
    const ov_vm_micro &end = tail.front();
    if (end.source_kind[0] != OV_VM_SOURCE_TEMP || end.source[0] != last.dest) {
        return;
    }
    std::vector<ov_vm_micro> all(compute);
    all.insert(all.end(), exports.begin(), exports.end());
    if (temp_readers(all, last.dest) != 0) {
        return;
    }
    const bool compares = (last.op == OV_VM_MICRO_BINARY && last.code >= OV_VM_OPERATOR_EQUAL &&
                           last.code <= OV_VM_OPERATOR_GREATER_EQUAL) ||
                          last.op == OV_VM_MICRO_FOR_TEST;
    if (end.op == OV_VM_MICRO_BRANCH && compares) {
        last.flags |= OV_VM_MICRO_THEN_BRANCH;
        last.target = end.target;
        last.other = end.other;
        tail.clear();
    } else if (end.op == OV_VM_MICRO_STORE && exports.empty() &&
               (last.op == OV_VM_MICRO_BINARY || last.op == OV_VM_MICRO_FOR_STEP ||
                last.op == OV_VM_MICRO_UNARY)) {
        last.flags |= OV_VM_MICRO_THEN_STORE;
        last.store = end.target;
        tail.clear();
    }
}

constexpr uint16_t kFusions = OV_VM_MICRO_THEN_BRANCH | OV_VM_MICRO_THEN_STORE |
                              OV_VM_MICRO_THEN_EXPORT | OV_VM_MICRO_THEN_RETURN;

// A BINARY that ends the computation and whose result only the run's first export reads
// (a call's argument, say) writes the register itself: one operation less, in the same order.
void fuse_export(std::vector<ov_vm_micro> &compute, std::vector<ov_vm_micro> &exports,
                 const std::vector<ov_vm_micro> &tail) {
    if (compute.empty() || exports.empty()) {
        return;
    }
    ov_vm_micro &last = compute.back();
    const ov_vm_micro &first = exports.front();
    if (last.op != OV_VM_MICRO_BINARY || (last.flags & kFusions) != 0 ||
        first.source_kind[0] != OV_VM_SOURCE_TEMP || first.source[0] != last.dest ||
        (first.flags & (OV_VM_MICRO_BORROWED | OV_VM_MICRO_LENT)) != 0) {
        return;
    }
    std::vector<ov_vm_micro> all(compute);
    all.insert(all.end(), exports.begin(), exports.end());
    all.insert(all.end(), tail.begin(), tail.end());
    if (temp_readers(all, last.dest) != 1) {
        return;
    }
    last.flags |= OV_VM_MICRO_THEN_EXPORT;
    last.target = first.target;
    exports.erase(exports.begin());
}

// A BINARY whose result only the RETURN that ends the run reads (RETURN a + b) returns it
// itself. A run that returns exports nothing a later instruction could read.
void fuse_return(std::vector<ov_vm_micro> &compute, const std::vector<ov_vm_micro> &exports,
                 std::vector<ov_vm_micro> &tail) {
    if (compute.empty() || !exports.empty() || tail.size() != 1) {
        return;
    }
    ov_vm_micro &last = compute.back();
    const ov_vm_micro &end = tail.front();
    if (end.op != OV_VM_MICRO_RETURN || last.op != OV_VM_MICRO_BINARY ||
        (last.flags & kFusions) != 0 || end.source_kind[0] != OV_VM_SOURCE_TEMP ||
        end.source[0] != last.dest || (end.flags & OV_VM_MICRO_LENT) != 0) {
        return;
    }
    std::vector<ov_vm_micro> all(compute);
    all.insert(all.end(), tail.begin(), tail.end());
    if (temp_readers(all, last.dest) != 1) {
        return;
    }
    last.flags |= OV_VM_MICRO_THEN_RETURN;
    tail.clear();
}

// Whether slot `s` of `function` is a fresh frame cell (neither captured, STATIC nor PUBLIC),
// made with its declared type, and that type takes every INTEGER.
bool takes_integers(const ov_vm_decoded_function &function, uint32_t s) {
    if (function.slots == nullptr || s >= function.slot_count) {
        return false;
    }
    const ov_vm_decoded_slot &slot = function.slots[s];
    return slot.storage != OV_IR_STORAGE_CAPTURE && slot.storage != OV_IR_STORAGE_STATIC &&
           slot.storage != OV_IR_STORAGE_PUBLIC &&
           (slot.declared_type <= OV_TYPE_ANY || slot.declared_type == OV_TYPE_INTEGER);
}

// Likely kinds (vm/interp_decode.h): what a slot, a register or a run's operand most likely
// holds. Top: nothing but NULL has been seen to reach it; Int, Num: INTEGERs, NUMBERs;
// Numeric: either; Other: anything. A join only climbs, Top < Int, Num < Numeric < Other.
constexpr uint8_t kHintTop = 0;
constexpr uint8_t kHintInt = 1;
constexpr uint8_t kHintNum = 2;
constexpr uint8_t kHintNumeric = 3;
constexpr uint8_t kHintOther = 4;

uint8_t hint_join(uint8_t a, uint8_t b) {
    return (a | b) >= kHintOther ? kHintOther : static_cast<uint8_t>(a | b);
}

// The likely kind of `a <code> b`: a sum, difference, product or remainder with a numeric operand
// is a number (or an error), a quotient always a NUMBER; anything else (a comparison) no number.
uint8_t arithmetic_hint(uint32_t code, uint8_t a, uint8_t b) {
    if (code == OV_VM_OPERATOR_DIVIDE) {
        return a == kHintOther && b == kHintOther ? kHintOther : kHintNum;
    }
    if (code != OV_VM_OPERATOR_ADD && code != OV_VM_OPERATOR_SUBTRACT &&
        code != OV_VM_OPERATOR_MULTIPLY && code != OV_VM_OPERATOR_MODULO) {
        return kHintOther;
    }
    a = a == kHintTop ? b : a;
    b = b == kHintTop ? a : b;
    if (a == kHintTop || (a == kHintOther && b == kHintOther)) {
        return a;
    }
    if (a == kHintNum || b == kHintNum) {
        return kHintNum;
    }
    if (a == kHintOther || b == kHintOther) {
        return kHintNumeric;
    }
    return static_cast<uint8_t>(a | b);
}

// The likely kind of what built-in `id` answers.
uint8_t builtin_hint(uint32_t id) {
    const ov_builtin_definition *row = ov_builtin_definition_for_id(id);
    if (row == nullptr) {
        return kHintOther;
    }
    return row->result == OV_TYPE_INTEGER  ? kHintInt
           : row->result == OV_TYPE_NUMBER ? kHintNum
                                           : kHintOther;
}

// The likely kind of each property name of a module's classes: a property declared INTEGER or
// NUMBER is of its type, an untyped one that an initializer gives a number constant is of the
// constant's kind, anything else Other; properties of one name (in any letter case, as names
// are matched) join. Sorted by name, for property_hint's search.
struct property_hint_row {
    const char *name;  // borrowed from the IR
    uint8_t hint;
};
using property_hints = std::vector<property_hint_row>;

bool property_name_before(const property_hint_row &a, const property_hint_row &b) {
    return ov_ascii_casecmp(a.name, b.name) < 0;
}

property_hints property_kind_hints(const ov_ir_module *ir) {
    property_hints rows;
    for (size_t c = 0; c < ir->class_count; ++c) {
        const ov_ir_class &klass = ir->classes[c];
        for (size_t p = 0; p < klass.property_count; ++p) {
            const ov_ir_property &property = klass.properties[p];
            if (property.name == nullptr) {
                continue;
            }
            const uint32_t declared = normalized_declared_type(property.type_name);
            uint8_t hint = declared == OV_TYPE_INTEGER  ? kHintInt
                           : declared == OV_TYPE_NUMBER ? kHintNum
                                                        : kHintOther;
            if (declared <= OV_TYPE_ANY && property.initializer < ir->function_count) {
                const ov_ir_function &init = ir->functions[property.initializer];
                const ov_ir_block *entry =
                    init.entry_block < init.block_count ? &init.blocks[init.entry_block] : nullptr;
                if (entry != nullptr && entry->instruction_count == 2 &&
                    entry->instructions[1].opcode == OV_IR_RETURN) {
                    const uint32_t opcode = entry->instructions[0].opcode;
                    hint = opcode == OV_IR_CONST_INTEGER  ? kHintInt
                           : opcode == OV_IR_CONST_NUMBER ? kHintNum
                                                          : kHintOther;
                }
            }
            rows.push_back({property.name, hint});
        }
    }
    std::sort(rows.begin(), rows.end(), property_name_before);
    // Rows of one name join into the first.
    size_t kept = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        if (kept != 0 && ov_ascii_iequal(rows[kept - 1].name, rows[r].name)) {
            rows[kept - 1].hint = hint_join(rows[kept - 1].hint, rows[r].hint);
        } else {
            rows[kept++] = rows[r];
        }
    }
    rows.resize(kept);
    return rows;
}

uint8_t property_hint(const property_hints &hints, const char *name) {
    const property_hint_row key{name, kHintOther};
    const auto at = std::lower_bound(hints.begin(), hints.end(), key, property_name_before);
    return at != hints.end() && ov_ascii_iequal(at->name, name) ? at->hint : kHintOther;
}

// The index.set (its position) whose key is the const.string at `at` when only loads of slots
// lie between them and the index.set reads the text as its key alone; 0 otherwise.
uint32_t text_key_store(const ov_vm_insn *first, uint32_t count, uint32_t at) {
    const uint32_t text = first[at].result;
    for (uint32_t k = at + 1; k < count; ++k) {
        const ov_vm_insn &in = first[k];
        if (in.base == OV_IR_INDEX_SET) {
            return in.b == text && in.a != text && in.c != text && in.result == OV_IR_NONE ? k : 0;
        }
        if (in.base != OV_IR_LOAD_SLOT) {
            return 0;
        }
    }
    return 0;
}

// Whether one of the instructions after `from` and before `to` loads a slot into register `r`.
bool loads_slot_between(const ov_vm_insn *first, uint32_t from, uint32_t to, uint32_t r) {
    for (uint32_t k = from + 1; k < to; ++k) {
        if (first[k].base == OV_IR_LOAD_SLOT && first[k].result == r) {
            return true;
        }
    }
    return false;
}

// Builds the longest run that starts at `head` (0 when none of two or more instructions
// starts there); returns the number of IR instructions it stands for. `slot_hints`: the likely
// kind of each slot (slot_kind_hints); `properties`: of each property name.
uint32_t build_run(const ov_vm_decoded_function &function, uint32_t block, const ov_vm_insn *first,
                   uint32_t count, uint32_t head, size_t first_index, module_extras &extras,
                   const std::vector<uint8_t> &slot_hints, const property_hints &properties) {
    struct source {
        uint8_t kind;
        uint32_t index;
    };
    struct defined {
        uint32_t reg;
        source from;
        uint64_t reads;
    };
    std::vector<defined> defs;
    std::vector<ov_vm_micro> compute;
    std::vector<ov_vm_micro> tail;
    std::vector<ov_value> constants;
    uint32_t end = head;
    uint32_t jump = OV_IR_NONE;
    bool closed = false;
    bool stored = false;

    auto resolve = [&](uint32_t r, uint8_t *kind, uint32_t *index) {
        for (defined &d : defs) {
            if (d.reg == r) {
                ++d.reads;
                *kind = d.from.kind;
                *index = d.from.index;
                return;
            }
        }
        *kind = OV_VM_SOURCE_REGISTER;  // defined earlier in the block (the routine is linear)
        *index = r;
    };
    auto micro_of = [](uint8_t op) {
        ov_vm_micro m{};
        m.op = op;
        m.target = OV_IR_NONE;
        m.other = OV_IR_NONE;
        return m;
    };
    // Per temp: its likely kind.
    uint8_t temp_hints[kRunMaxMicro + 1] = {};
    auto add_compute = [&](ov_vm_micro m, uint32_t result, uint8_t hint = kHintOther) {
        m.dest = static_cast<uint8_t>(compute.size());
        temp_hints[compute.size()] = hint;
        compute.push_back(m);
        defs.push_back({result, {OV_VM_SOURCE_TEMP, static_cast<uint32_t>(compute.size() - 1)}, 0});
    };
    // Per temp: 1 when an INDEX lends it (it may be any value, a text or a container).
    uint8_t lent[kRunMaxMicro + 1] = {};
    const auto lends = [&](uint8_t kind, uint32_t index) {
        return kind == OV_VM_SOURCE_TEMP && lent[index] != 0;
    };
    // Where register r comes from, without counting a read.
    const auto peek = [&](uint32_t r) {
        for (const defined &d : defs) {
            if (d.reg == r) {
                return d.from;
            }
        }
        return source{static_cast<uint8_t>(OV_VM_SOURCE_REGISTER), r};
    };
    // Whether an operand can never be a text: a constant (a run's are NULL, INTEGER, NUMBER or
    // LOGICAL), the result of an operation of the run (INTEGER, NUMBER or LOGICAL), a slot that
    // holds numbers (declared so, or likely: see "Likely kinds").
    const auto never_text = [&](source from) {
        switch (from.kind) {
            case OV_VM_SOURCE_CONSTANT:
                return true;
            case OV_VM_SOURCE_TEMP:
                return lent[from.index] == 0 || temp_hints[from.index] != kHintOther;
            case OV_VM_SOURCE_SLOT:
                return from.index < slot_hints.size() && slot_hints[from.index] != kHintOther;
            default:
                return false;
        }
    };
    // The likely kind of an operand.
    const auto hint_of = [&](source from) -> uint8_t {
        switch (from.kind) {
            case OV_VM_SOURCE_CONSTANT: {
                const ov_value_kind kind = constants[from.index].kind;
                return kind == OV_VALUE_INTEGER  ? kHintInt
                       : kind == OV_VALUE_NUMBER ? kHintNum
                                                 : kHintOther;
            }
            case OV_VM_SOURCE_TEMP:
                return temp_hints[from.index];
            case OV_VM_SOURCE_SLOT:
                return from.index < slot_hints.size() ? slot_hints[from.index] : kHintOther;
            default:
                return kHintOther;
        }
    };

    // Whether operand `k` of the NUMBER BINARY `m` may read its property in place (see
    // "Property operands"): a temp of a MEMBER of a slot's object, of a property most likely a
    // NUMBER, that only this operand reads, and a place small enough to pack.
    const auto property_operand = [&](const ov_vm_micro &m, int k) {
        if (m.source_kind[k] != OV_VM_SOURCE_TEMP || m.source[k] >= compute.size()) {
            return false;
        }
        const uint32_t t = m.source[k];
        const ov_vm_micro &member = compute[t];
        if (member.op != OV_VM_MICRO_MEMBER || member.source_kind[0] != OV_VM_SOURCE_SLOT ||
            member.flags != 0 || temp_hints[t] != kHintNum || member.source[0] > 0xFFFFu ||
            member.target > 0xFFFFu || m.source_kind[1 - k] == OV_VM_SOURCE_REGISTER) {
            return false;
        }
        for (const defined &d : defs) {
            if (d.from.kind == OV_VM_SOURCE_TEMP && d.from.index == t) {
                return d.reg < function.register_count && function.static_uses[d.reg] == 1 &&
                       d.reads == 1;
            }
        }
        return false;
    };
    // Operand `k` of `m` reads its property in place; the MEMBER that made its temp goes, and
    // the temps after it move down one.
    const auto take_property = [&](ov_vm_micro &m, int k) {
        const uint32_t t = m.source[k];
        const ov_vm_micro member = compute[t];
        const uint32_t place = (member.target << 16) | member.source[0];
        compute.erase(compute.begin() + t);
        const auto renumber = [t](uint8_t kind, uint32_t &index) {
            if (kind == OV_VM_SOURCE_TEMP && index > t) {
                --index;
            }
        };
        for (size_t c = t; c < compute.size(); ++c) {
            compute[c].dest = static_cast<uint8_t>(c);
        }
        for (ov_vm_micro &c : compute) {
            for (int q = 0; q < 3; ++q) {
                renumber(c.source_kind[q], c.source[q]);
            }
        }
        for (defined &d : defs) {
            if (d.from.kind == OV_VM_SOURCE_TEMP && d.from.index == t) {
                // Read by this operand only; kept so that the run knows it defines the register.
                d.from = {OV_VM_SOURCE_PROPERTY, place};
            } else {
                renumber(d.from.kind, d.from.index);
            }
        }
        for (size_t c = t; c < compute.size(); ++c) {
            temp_hints[c] = temp_hints[c + 1];
            lent[c] = lent[c + 1];
        }
        m.source_kind[k] = OV_VM_SOURCE_PROPERTY;
        m.source[k] = place;
        renumber(m.source_kind[1 - k], m.source[1 - k]);
    };

    for (uint32_t j = head; j < count && !closed; ++j) {
        const ov_vm_insn &in = first[j];
        if (stored && in.base != OV_IR_JUMP) {
            break;
        }
        if (compute.size() + tail.size() + 2 > kRunMaxMicro) {
            break;
        }
        bool taken = true;
        switch (in.base) {
            case OV_IR_LOAD_SLOT:
                if (in.a >= function.slot_count) {
                    taken = false;
                    break;
                }
                defs.push_back({in.result, {OV_VM_SOURCE_SLOT, in.a}, 0});
                break;
            case OV_IR_CONST_NULL:
            case OV_IR_CONST_INTEGER:
            case OV_IR_CONST_NUMBER:
            case OV_IR_CONST_LOGICAL: {
                ov_value value{};
                if (in.base == OV_IR_CONST_NULL) {
                    value.kind = OV_VALUE_NULL;
                } else if (in.base == OV_IR_CONST_INTEGER) {
                    value.kind = OV_VALUE_INTEGER;
                    value.as.integer = in.immediate.integer;
                } else if (in.base == OV_IR_CONST_NUMBER) {
                    value.kind = OV_VALUE_NUMBER;
                    value.as.number = in.immediate.number;
                } else {
                    value.kind = OV_VALUE_LOGICAL;
                    value.as.logical = in.immediate.integer != 0 ? 1 : 0;
                }
                constants.push_back(value);
                defs.push_back(
                    {in.result,
                     {OV_VM_SOURCE_CONSTANT, static_cast<uint32_t>(constants.size() - 1)},
                     0});
                break;
            }
            case OV_IR_BINARY:
            case OV_IR_UNARY: {
                if (!run_operator(in.base, in.aux) || in.result == OV_IR_NONE) {
                    taken = false;
                    break;
                }
                if (in.base == OV_IR_BINARY) {
                    const source left = peek(in.a);
                    const source right = peek(in.b);
                    if ((lends(left.kind, left.index) || lends(right.kind, right.index)) &&
                        !never_text(left) && !never_text(right)) {
                        taken = false;  // most likely a text: the run would only fall back
                        break;
                    }
                }
                ov_vm_micro m =
                    micro_of(in.base == OV_IR_BINARY ? OV_VM_MICRO_BINARY : OV_VM_MICRO_UNARY);
                m.code = static_cast<uint8_t>(in.aux);
                const uint8_t left_hint = hint_of(peek(in.a));
                uint8_t hint = in.aux == OV_VM_OPERATOR_NEGATE ? left_hint : kHintOther;
                resolve(in.a, &m.source_kind[0], &m.source[0]);
                if (in.base == OV_IR_BINARY) {
                    const uint8_t right_hint = hint_of(peek(in.b));
                    resolve(in.b, &m.source_kind[1], &m.source[1]);
                    if (m.source_kind[1] == OV_VM_SOURCE_CONSTANT &&
                        constants[m.source[1]].kind == OV_VALUE_INTEGER) {
                        m.flags |= OV_VM_MICRO_IMMEDIATE;
                        m.immediate = constants[m.source[1]].as.integer;
                    }
                    if ((in.aux == OV_VM_OPERATOR_EQUAL || in.aux == OV_VM_OPERATOR_NOT_EQUAL) &&
                        m.source_kind[1] == OV_VM_SOURCE_CONSTANT &&
                        constants[m.source[1]].kind == OV_VALUE_NULL) {
                        m.flags |= OV_VM_MICRO_NULL_TEST;
                    }
                    if (left_hint == kHintNum || right_hint == kHintNum) {
                        m.flags |= OV_VM_MICRO_NUMBER;
                    } else if (left_hint == kHintInt || right_hint == kHintInt) {
                        m.flags |= OV_VM_MICRO_INTEGER_HINT;
                    }
                    hint = arithmetic_hint(in.aux, left_hint, right_hint);
                    // Property operands, the later temp first (taking it renumbers the
                    // earlier one's followers only).
                    if ((m.flags & OV_VM_MICRO_NUMBER) != 0 && number_base(m.code) >= 0 &&
                        left_hint == kHintNum && right_hint == kHintNum) {
                        const bool left = property_operand(m, 0);
                        const bool right = property_operand(m, 1);
                        const int later = m.source[0] > m.source[1] ? 0 : 1;
                        if (later == 0 ? left : right) {
                            take_property(m, later);
                        }
                        if (later == 0 ? right : left) {
                            take_property(m, 1 - later);
                        }
                    }
                }
                add_compute(m, in.result, hint);
                break;
            }
            case OV_IR_FOR_TEST:
            case OV_IR_FOR_INCREMENT: {
                if (in.result == OV_IR_NONE) {
                    taken = false;
                    break;
                }
                const bool test = in.base == OV_IR_FOR_TEST;
                ov_vm_micro m = micro_of(test ? OV_VM_MICRO_FOR_TEST : OV_VM_MICRO_FOR_STEP);
                resolve(in.a, &m.source_kind[0], &m.source[0]);
                resolve(in.b, &m.source_kind[1], &m.source[1]);
                if (test) {
                    resolve(in.c, &m.source_kind[2], &m.source[2]);
                }
                add_compute(m, in.result, test ? kHintOther : kHintInt);
                break;
            }
            case OV_IR_MEMBER_GET: {
                // A property the site cache places, lent (see "Index and property reads").
                if (in.result == OV_IR_NONE || in.site == OV_IR_NONE || in.ir == nullptr ||
                    in.ir->text == nullptr) {
                    taken = false;
                    break;
                }
                ov_vm_micro m = micro_of(OV_VM_MICRO_MEMBER);
                resolve(in.a, &m.source_kind[0], &m.source[0]);
                m.target = in.site;
                lent[compute.size()] = 1;
                add_compute(m, in.result, property_hint(properties, in.ir->text));
                break;
            }
            case OV_IR_MEMBER_SET:
            case OV_IR_INDEX_SET: {
                // The run's store (see "Stores"), as STORE_SLOT below.
                const bool member = in.base == OV_IR_MEMBER_SET;
                if (in.result != OV_IR_NONE ||
                    (member && (in.site == OV_IR_NONE || in.ir == nullptr ||
                                in.ir->text == nullptr))) {
                    taken = false;
                    break;
                }
                ov_vm_micro m = micro_of(member ? OV_VM_MICRO_MEMBER_SET : OV_VM_MICRO_INDEX_SET);
                resolve(in.a, &m.source_kind[0], &m.source[0]);
                resolve(in.b, &m.source_kind[1], &m.source[1]);
                if (member) {
                    m.target = in.site;
                } else {
                    resolve(in.c, &m.source_kind[2], &m.source[2]);
                }
                tail.push_back(m);
                stored = true;
                break;
            }
            case OV_IR_ITER_NEXT: {
                // A FOR EACH step and the branch on its result, which nothing else reads (see
                // "FOR EACH"): one operation that ends the run.
                const bool pairs = in.ir != nullptr && in.ir->logical != 0;
                const ov_vm_insn *branch = j + 1 < count ? &first[j + 1] : nullptr;
                if (in.result >= function.register_count ||
                    function.static_uses[in.result] != 1 || branch == nullptr ||
                    branch->base != OV_IR_BRANCH || branch->a != in.result ||
                    branch->b >= function.block_count || branch->c >= function.block_count ||
                    in.a >= function.iterator_count || in.b >= function.slot_count ||
                    (pairs && in.c >= function.slot_count)) {
                    taken = false;
                    break;
                }
                ov_vm_micro m = micro_of(OV_VM_MICRO_ITER_NEXT);
                m.flags = OV_VM_MICRO_THEN_BRANCH | (pairs ? OV_VM_MICRO_PAIRS : 0);
                m.immediate = in.a;
                m.source[0] = in.b;
                m.source[1] = pairs ? in.c : 0;
                m.target = branch->b;
                m.other = branch->c;
                m.dest = static_cast<uint8_t>(compute.size());
                compute.push_back(m);
                // Its result is the branch's to read, inside the run.
                defs.push_back({in.result, {OV_VM_SOURCE_TEMP, m.dest}, 1});
                ++j;  // the branch
                closed = true;
                break;
            }
            case OV_IR_CALL_BUILTIN: {
                // See "Calls" (vm/interp_decode.h). Decided before the arguments' reads are
                // counted: a refused instruction reads nothing of the run.
                const uint32_t id = in.prepared != nullptr ? in.prepared->builtin_id : 0;
                const ov_builtin_definition *row = ov_builtin_definition_for_id(id);
                if (in.result == OV_IR_NONE || in.operand_count - 1u >= 2u || row == nullptr ||
                    id == OV_BUILTIN_ID_STR || id == OV_BUILTIN_ID_AADD ||
                    !ov_vm_builtin_may_be_quick(id, in.operand_count)) {
                    taken = false;
                    break;
                }
                bool numeric = row->result == OV_TYPE_INTEGER || row->result == OV_TYPE_NUMBER ||
                               row->result == OV_TYPE_LOGICAL;
                if (row->result == OV_TYPE_ANY) {
                    numeric = true;
                    for (uint32_t k = 0; k < in.operand_count; ++k) {
                        const source from = peek(in.operands[k]);
                        numeric = numeric && !lends(from.kind, from.index) && never_text(from);
                    }
                }
                if (!numeric) {
                    taken = false;
                    break;
                }
                ov_vm_micro m = micro_of(OV_VM_MICRO_CALL);
                for (uint32_t k = 0; k < in.operand_count; ++k) {
                    resolve(in.operands[k], &m.source_kind[k], &m.source[k]);
                }
                m.target = id;
                m.code = static_cast<uint8_t>(in.operand_count);
                m.immediate = j - head;
                add_compute(m, in.result, builtin_hint(id));
                break;
            }
            case OV_IR_CONST_STRING: {
                // A key only the index.get after it reads (see "Constant keys"): that index.get
                // is this INDEX too. Or the key of an index.set after loads of slots, which reads
                // it where the state keeps it.
                if (in.site == OV_IR_NONE || in.result >= function.register_count ||
                    function.static_uses[in.result] != 1) {
                    taken = false;
                    break;
                }
                if (const uint32_t set = text_key_store(first, count, j);
                    set != 0 && (peek(first[set].a).kind == OV_VM_SOURCE_SLOT ||
                                 loads_slot_between(first, j, set, first[set].a))) {
                    defs.push_back({in.result, {OV_VM_SOURCE_TEXT, in.site}, 0});
                    break;
                }
                const ov_vm_insn *next = j + 1 < count ? &first[j + 1] : nullptr;
                if (next == nullptr || next->base != OV_IR_INDEX_GET || next->b != in.result ||
                    next->a == in.result || next->result == OV_IR_NONE ||
                    peek(next->a).kind != OV_VM_SOURCE_SLOT) {
                    taken = false;
                    break;
                }
                defs.push_back({in.result, {OV_VM_SOURCE_TEXT, in.site}, 1});
                ov_vm_micro m = micro_of(OV_VM_MICRO_INDEX);
                resolve(next->a, &m.source_kind[0], &m.source[0]);
                m.source_kind[1] = OV_VM_SOURCE_TEXT;
                m.source[1] = in.site;
                lent[compute.size()] = 1;
                add_compute(m, next->result);
                ++j;
                break;
            }
            case OV_IR_INDEX_GET: {
                if (in.result == OV_IR_NONE) {
                    taken = false;
                    break;
                }
                ov_vm_micro m = micro_of(OV_VM_MICRO_INDEX);
                resolve(in.a, &m.source_kind[0], &m.source[0]);
                resolve(in.b, &m.source_kind[1], &m.source[1]);
                lent[compute.size()] = 1;
                add_compute(m, in.result);
                break;
            }
            case OV_IR_REQUIRE_LOGICAL: {
                ov_vm_micro m = micro_of(OV_VM_MICRO_REQUIRE);
                resolve(in.a, &m.source_kind[0], &m.source[0]);
                m.dest = static_cast<uint8_t>(compute.size());
                compute.push_back(m);
                // The checked value passes through unchanged.
                defs.push_back({in.result, {m.source_kind[0], m.source[0]}, 0});
                break;
            }
            case OV_IR_STORE_SLOT: {
                if (in.a >= function.slot_count) {
                    taken = false;
                    break;
                }
                ov_vm_micro m = micro_of(OV_VM_MICRO_STORE);
                m.target = in.a;
                resolve(in.b, &m.source_kind[0], &m.source[0]);
                tail.push_back(m);
                stored = true;
                break;
            }
            case OV_IR_JUMP: {
                if (in.a >= function.block_count) {
                    taken = false;
                    break;
                }
                jump = in.a;
                closed = true;
                break;
            }
            case OV_IR_BRANCH: {
                if (in.b >= function.block_count || in.c >= function.block_count) {
                    taken = false;
                    break;
                }
                ov_vm_micro m = micro_of(OV_VM_MICRO_BRANCH);
                resolve(in.a, &m.source_kind[0], &m.source[0]);
                m.target = in.b;
                m.other = in.c;
                tail.push_back(m);
                closed = true;
                break;
            }
            case OV_IR_RETURN: {
                ov_vm_micro m = micro_of(OV_VM_MICRO_RETURN);
                resolve(in.a, &m.source_kind[0], &m.source[0]);
                if (lends(m.source_kind[0], m.source[0])) {
                    m.flags |= OV_VM_MICRO_LENT;
                }
                tail.push_back(m);
                closed = true;
                break;
            }
            default:
                taken = false;
                break;
        }
        if (!taken) {
            break;
        }
        end = j + 1;
    }
    // A run of one instruction gains nothing, except a block's lone jump, which a path may
    // pass through. A run may not end on a load or constant that only later instructions
    // read: those run alone, their registers defined as usual.
    while (end > head + 1 && !closed && !stored) {
        const uint32_t base = first[end - 1].base;
        if (base != OV_IR_LOAD_SLOT && base != OV_IR_CONST_NULL && base != OV_IR_CONST_INTEGER &&
            base != OV_IR_CONST_NUMBER && base != OV_IR_CONST_LOGICAL) {
            break;
        }
        // Dropping a trailing load or constant: it was never read inside the run.
        defs.pop_back();
        --end;
    }
    const bool lone_jump = head == 0 && end == 1 && jump != OV_IR_NONE;
    if (end < head + 2 && !lone_jump) {
        return 0;
    }
    // Registers read after the run get their value when it completes.
    std::vector<ov_vm_micro> exports;
    for (const defined &d : defs) {
        const uint64_t uses = d.reg < function.register_count ? function.static_uses[d.reg] : 0;
        if (uses > d.reads && d.from.kind == OV_VM_SOURCE_TEXT) {
            return 0;  // a constant key whose store the run did not reach: no run here
        }
        if (uses > d.reads) {
            ov_vm_micro m = micro_of(OV_VM_MICRO_EXPORT);
            // A borrowed register is a load.slot's: its value comes from the slot.
            if (d.reg < extras.borrowed.size() && extras.borrowed[d.reg] != 0) {
                m.flags |= OV_VM_MICRO_BORROWED;
            }
            if (lends(d.from.kind, d.from.index)) {
                m.flags |= OV_VM_MICRO_LENT;
                compute[d.from.index].flags |= OV_VM_MICRO_KEPT;
            }
            m.source_kind[0] = d.from.kind;
            m.source[0] = d.from.index;
            m.target = d.reg;
            exports.push_back(m);
        }
    }
    if (compute.size() + exports.size() + tail.size() > kRunMaxMicro ||
        compute.size() > kRunMaxMicro) {
        return 0;
    }
    fuse_run(compute, exports, tail);
    for (ov_vm_micro &m : compute) {
        if ((m.flags & OV_VM_MICRO_THEN_STORE) != 0 && takes_integers(function, m.store)) {
            m.flags |= OV_VM_MICRO_INTEGER_SLOT;
        }
    }
    fuse_export(compute, exports, tail);
    fuse_return(compute, exports, tail);
    module_extras::run_offsets offsets{};
    offsets.micro = static_cast<uint32_t>(extras.micro.size());
    offsets.constants = static_cast<uint32_t>(extras.constants.size());
    offsets.dies = static_cast<uint32_t>(extras.dies.size());
    // Registers defined before the run whose last read is inside it die with the run (those
    // defined inside it are never written).
    for (uint32_t j = head; j < end; ++j) {
        const auto range = extras.die_ranges[first_index + j];
        for (uint32_t k = 0; k < range.second; ++k) {
            const uint32_t r = extras.dies[range.first + k];
            bool inside = false;
            for (const defined &d : defs) {
                inside |= d.reg == r;
            }
            if (!inside) {
                extras.dies.push_back(r);
            }
        }
    }
    offsets.die_count = static_cast<uint32_t>(extras.dies.size()) - offsets.dies;
    const size_t first_micro = extras.micro.size();
    extras.micro.insert(extras.micro.end(), compute.begin(), compute.end());
    extras.micro.insert(extras.micro.end(), exports.begin(), exports.end());
    extras.micro.insert(extras.micro.end(), tail.begin(), tail.end());
    for (size_t k = first_micro; k < extras.micro.size(); ++k) {
        extras.micro[k].label = micro_label(extras.micro[k]);
        if (extras.micro[k].op == OV_VM_MICRO_BINARY) {
            extras.micro[k].generic = binary_other_label(extras.micro[k], extras.micro[k].label);
        }
        extras.micro[k].resume = &first[head];
        extras.micro[k].resume_block = block;
        extras.micro[k].uncount = end - head - 1;
    }
    ov_vm_micro end_marker = micro_of(OV_VM_MICRO_RETURN);
    end_marker.label = OV_VM_LABEL_END;
    if (offsets.die_count == 0 && jump != OV_IR_NONE) {
        end_marker.label = OV_VM_LABEL_END_JUMP;
        end_marker.target = jump;
    } else if (offsets.die_count == 0 && closed) {
        end_marker.label = OV_VM_LABEL_END_BRANCH;  // a branch (returns never reach the end)
    } else if (offsets.die_count == 0) {
        end_marker.label = OV_VM_LABEL_END_FALL;
    }
    end_marker.resume = &first[head];
    end_marker.resume_block = block;
    end_marker.uncount = end - head - 1;
    extras.micro.push_back(end_marker);
    extras.constants.insert(extras.constants.end(), constants.begin(), constants.end());
    offsets.constant_count = static_cast<uint32_t>(constants.size());
    ov_vm_run run{};
    run.micro_count = static_cast<uint32_t>(compute.size() + exports.size() + tail.size());
    run.instruction_count = end - head;
    run.ends = closed ? 1u : 0u;
    run.jump = jump;
    extras.runs.push_back(run);
    extras.run_offsets_list.push_back(offsets);
    extras.run_function.push_back(&function);
    return end - head;
}

// Whether `sum` appends the piece `maker` defines to another value (`text + piece`).
bool appends_piece(const ov_vm_insn &maker, const ov_vm_insn &sum) {
    return maker.result != OV_IR_NONE && sum.base == OV_IR_BINARY &&
           sum.aux == OV_VM_OPERATOR_ADD && sum.b == maker.result && sum.a != maker.result;
}

// Builds the run of an effect (vm/interp_decode.h, "Effects") that starts at `head`: a constant
// text or STR of one argument that the sum after it appends (two instructions), or a call of
// one or two arguments that ov_vm_builtin_quick may answer (one). Returns the number of IR
// instructions it stands for, 0 when none starts there. The effect releases what its
// instructions would, as the dispatch does, so the run lists no dies, and it never reaches its
// ending.
uint32_t build_effect_run(const ov_vm_decoded_function &function, uint32_t block,
                          const ov_vm_insn *first, uint32_t count, uint32_t head,
                          module_extras &extras) {
    const ov_vm_insn &in = first[head];
    const bool then_sum = head + 1 < count && appends_piece(in, first[head + 1]);
    ov_vm_micro m{};
    m.target = OV_IR_NONE;
    m.other = OV_IR_NONE;
    uint32_t length = 0;
    if (in.base == OV_IR_CONST_STRING && in.ir->text != nullptr && then_sum) {
        m.op = OV_VM_MICRO_APPEND_CONSTANT;
        length = 2;
    } else if (in.base == OV_IR_CALL_BUILTIN && in.result != OV_IR_NONE) {
        const uint32_t id = in.prepared->builtin_id;
        if (id == OV_BUILTIN_ID_STR && in.operand_count == 1 && then_sum) {
            m.op = OV_VM_MICRO_APPEND_STR;
            length = 2;
        } else if (in.operand_count - 1u < 2u &&
                   ov_vm_builtin_may_be_quick(id, in.operand_count)) {
            m.op = OV_VM_MICRO_BUILTIN;
            length = 1;
        }
    }
    if (length == 0) {
        return 0;
    }
    module_extras::run_offsets offsets{};
    offsets.micro = static_cast<uint32_t>(extras.micro.size());
    offsets.constants = static_cast<uint32_t>(extras.constants.size());
    offsets.dies = static_cast<uint32_t>(extras.dies.size());
    m.label = micro_label(m);
    m.resume = &first[head];
    m.resume_block = block;
    m.uncount = length - 1;
    extras.micro.push_back(m);
    ov_vm_micro end_marker = m;
    end_marker.op = OV_VM_MICRO_RETURN;
    end_marker.label = OV_VM_LABEL_END;
    extras.micro.push_back(end_marker);
    ov_vm_run run{};
    run.micro_count = 1;
    run.instruction_count = length;
    run.jump = OV_IR_NONE;
    extras.runs.push_back(run);
    extras.run_offsets_list.push_back(offsets);
    extras.run_function.push_back(&function);
    return length;
}

// The stores of `function` when it is a setter (see ov_vm_decoded_function::setter_stores),
// appended to `stores`; false (appending nothing) when it is not one.
bool find_setter(const ov_vm_decoded_function &function, std::vector<ov_vm_setter_store> &stores) {
    const ov_ir_function &routine = *function.function;
    if (function.loop_method == 0 ||
        (function.return_kind != OV_TYPE_VOID && function.return_kind > OV_TYPE_ANY)) {
        return false;
    }
    const ov_vm_decoded_block &block = function.blocks[routine.entry_block];
    // What each register holds: the slot it loaded, NULL, or nothing known.
    constexpr uint32_t kUnknown = UINT32_MAX;
    constexpr uint32_t kNull = UINT32_MAX - 1;
    std::vector<uint32_t> held(function.register_count, kUnknown);
    const size_t first = stores.size();
    for (uint32_t i = 0; i < block.count; ++i) {
        const ov_vm_insn &insn = block.first[i];
        const bool last = i + 1 == block.count;
        const uint32_t result = insn.result;
        bool ok = false;
        if (insn.base == OV_IR_LOAD_SLOT || insn.base == OV_IR_CONST_NULL) {
            ok = !last && result < function.register_count &&
                 (insn.base == OV_IR_CONST_NULL || insn.a < function.slot_count);
            if (ok) {
                held[result] = insn.base == OV_IR_CONST_NULL ? kNull : insn.a;
            }
        } else if (insn.base == OV_IR_MEMBER_SET) {
            const uint32_t target = insn.a < function.register_count ? held[insn.a] : kUnknown;
            const uint32_t source = insn.b < function.register_count ? held[insn.b] : kUnknown;
            uint32_t argument = UINT32_MAX;
            for (uint32_t p = 0; p < routine.parameter_count; ++p) {
                if (source != kUnknown && function.parameter_slots[p] == source) {
                    argument = p;
                }
            }
            ok = !last && result == OV_IR_NONE && insn.ir->text != nullptr &&
                 target == routine.receiver_slot && argument != UINT32_MAX &&
                 stores.size() - first < kSetterMaxStores;
            if (ok) {
                stores.push_back({&insn, argument});
            }
        } else if (insn.base == OV_IR_RETURN) {
            ok = last && insn.a < function.register_count && held[insn.a] == kNull;
        }
        if (!ok) {
            stores.resize(first);
            return false;
        }
    }
    return block.count != 0;
}

// Fills ov_vm_decoded_function::constant when `function` is a constant initializer.
void find_constant(ov_vm_decoded_function &function) {
    const ov_ir_function &routine = *function.function;
    if (routine.kind != OV_IR_PROPERTY_INITIALIZER || function.linear == 0 ||
        function.plain_slots == 0 || function.metadata_fault != OV_VM_METADATA_OK ||
        (routine.flags & OV_IR_FUNCTION_ASYNC) != 0 || routine.parameter_count != 0 ||
        routine.entry_block >= function.block_count || routine.receiver_slot >= function.slot_count ||
        (function.slots[routine.receiver_slot].declared_type != OV_TYPE_OBJECT &&
         function.slots[routine.receiver_slot].declared_type > OV_TYPE_ANY)) {
        return;
    }
    const ov_vm_decoded_block &block = function.blocks[routine.entry_block];
    if (block.count != 2) {
        return;
    }
    const ov_vm_insn &define = block.first[0];
    const ov_vm_insn &ret = block.first[1];
    if (ret.base != OV_IR_RETURN || define.result >= function.register_count ||
        ret.a != define.result) {
        return;
    }
    ov_value value{};
    switch (define.base) {
        case OV_IR_CONST_NULL:
            value.kind = OV_VALUE_NULL;
            break;
        case OV_IR_CONST_LOGICAL:
            value.kind = OV_VALUE_LOGICAL;
            value.as.logical = define.immediate.integer != 0 ? 1 : 0;
            break;
        case OV_IR_CONST_INTEGER:
            value.kind = OV_VALUE_INTEGER;
            value.as.integer = define.immediate.integer;
            break;
        case OV_IR_CONST_NUMBER:
            value.kind = OV_VALUE_NUMBER;
            value.as.number = define.immediate.number;
            break;
        default:
            return;
    }
    function.constant = value;
    function.constant_instructions = block.count;
}

// Where a frame's arrays lie after its registers, each 16-byte aligned; the release list has
// room for the registers one instruction can read.
void set_frame_layout(ov_vm_decoded_function &function) {
    auto align = [](uint64_t n) { return (n + 15u) & ~uint64_t{15}; };
    function.cells_offset = align(sizeof(ov_vm_register) * uint64_t{function.register_count});
    function.iterators_offset =
        function.cells_offset + align(sizeof(ov_runtime_cell *) * uint64_t{function.slot_count});
    function.release_offset = function.iterators_offset +
                              align(sizeof(ov_vm_iterator) * uint64_t{function.iterator_count});
    function.arrays_bytes =
        function.release_offset + sizeof(uint32_t) * (uint64_t{function.max_reads} + 1u);
    if (function.own_cells != 0) {
        function.own_cells_offset = align(function.arrays_bytes);
        function.arrays_bytes =
            function.own_cells_offset + sizeof(ov_runtime_cell) * uint64_t{function.slot_count};
    }
    function.frame_bytes = align(kFrameRecordBytes + function.arrays_bytes + 64);
}

// Whether the routine makes a closure (which may hold cells of its frames).
bool makes_closure(const ov_vm_decoded_function &function) {
    for (uint32_t b = 0; b < function.block_count; ++b) {
        const ov_vm_decoded_block &block = function.blocks[b];
        for (uint32_t i = 0; i < block.count; ++i) {
            if (block.first[i].base == OV_IR_MAKE_CLOSURE) {
                return true;
            }
        }
    }
    return false;
}

// 1 for each slot of the routine that a closure it makes captures: only those cells can be
// held, read and stored to by code outside the routine's own instructions, so only they lose
// what the analyses below know of a slot. The others keep every fast path.
std::vector<uint8_t> captured_slots(const ov_vm_decoded_function &function) {
    std::vector<uint8_t> captured(function.slot_count, 0);
    for (uint32_t b = 0; b < function.block_count; ++b) {
        const ov_vm_decoded_block &block = function.blocks[b];
        for (uint32_t i = 0; i < block.count; ++i) {
            const ov_vm_insn &insn = block.first[i];
            if (insn.base != OV_IR_MAKE_CLOSURE || insn.operands == nullptr) {
                continue;
            }
            for (uint32_t k = 0; k < insn.operand_count; ++k) {
                if (insn.operands[k] < function.slot_count) {
                    captured[insn.operands[k]] = 1;
                }
            }
        }
    }
    return captured;
}

// The likely kind of each slot of a linear routine (see "Likely kinds" in vm/interp_decode.h):
// a slot declared INTEGER or NUMBER is of its type; an untyped local or temporary that no closure
// captures takes the join of everything stored into it, found by going over the
// routine until nothing changes (a join only climbs, so a few rounds settle it); any other slot
// (a parameter, a captured, STATIC or PUBLIC one, a loop's or a CATCH's variable) is Other.
std::vector<uint8_t> slot_kind_hints(const ov_vm_decoded_function &function) {
    std::vector<uint8_t> hints(function.slot_count, kHintOther);
    if (function.slots == nullptr) {
        return hints;
    }
    const std::vector<uint8_t> captured = captured_slots(function);
    std::vector<uint8_t> inferred(function.slot_count, 0);
    for (uint32_t s = 0; s < function.slot_count; ++s) {
        const ov_vm_decoded_slot &slot = function.slots[s];
        if (slot.declared_type == OV_TYPE_INTEGER) {
            hints[s] = kHintInt;
        } else if (slot.declared_type == OV_TYPE_NUMBER) {
            hints[s] = kHintNum;
        } else if (slot.declared_type <= OV_TYPE_ANY && captured[s] == 0 &&
                   (slot.storage == OV_IR_STORAGE_LOCAL ||
                    slot.storage == OV_IR_STORAGE_TEMPORARY)) {
            hints[s] = kHintTop;
            inferred[s] = 1;
        }
    }
    std::vector<uint8_t> registers(function.register_count, kHintOther);
    const auto reg_hint = [&](uint32_t r) {
        return r < registers.size() ? registers[r] : kHintOther;
    };
    const auto widen = [&](uint32_t s, uint8_t hint, bool &changed) {
        if (s < function.slot_count && inferred[s] != 0) {
            const uint8_t joined = hint_join(hints[s], hint);
            changed |= joined != hints[s];
            hints[s] = joined;
        }
    };
    constexpr int kMostRounds = 16;
    bool changed = true;
    for (int round = 0; changed && round < kMostRounds; ++round) {
        changed = false;
        for (uint32_t b = 0; b < function.block_count; ++b) {
            const ov_vm_decoded_block &block = function.blocks[b];
            for (uint32_t i = 0; i < block.count; ++i) {
                const ov_vm_insn &in = block.first[i];
                uint8_t hint = kHintOther;
                switch (in.base) {
                    case OV_IR_CONST_INTEGER:
                        hint = kHintInt;
                        break;
                    case OV_IR_CONST_NUMBER:
                        hint = kHintNum;
                        break;
                    case OV_IR_LOAD_SLOT:
                        hint = in.a < function.slot_count ? hints[in.a] : kHintOther;
                        break;
                    case OV_IR_BINARY:
                        hint = arithmetic_hint(in.aux, reg_hint(in.a), reg_hint(in.b));
                        break;
                    case OV_IR_UNARY:
                        hint = in.aux == OV_VM_OPERATOR_NEGATE ? reg_hint(in.a) : kHintOther;
                        break;
                    case OV_IR_FOR_INCREMENT:
                        hint = kHintInt;
                        break;
                    case OV_IR_CALL_BUILTIN:
                        hint = builtin_hint(in.prepared != nullptr ? in.prepared->builtin_id : 0);
                        break;
                    case OV_IR_STORE_SLOT:
                        widen(in.a, reg_hint(in.b), changed);
                        break;
                    case OV_IR_ITER_NEXT:
                        widen(in.b, kHintOther, changed);
                        widen(in.c, kHintOther, changed);
                        break;
                    case OV_IR_CATCH_BIND:
                        widen(in.a, kHintOther, changed);
                        break;
                    default:
                        break;
                }
                if (in.result < registers.size()) {
                    registers[in.result] = hint;
                }
            }
        }
    }
    if (changed) {
        // Not settled: what is still climbing is taken to be anything.
        for (uint32_t s = 0; s < function.slot_count; ++s) {
            if (inferred[s] != 0) {
                hints[s] = kHintOther;
            }
        }
    }
    return hints;
}

// Marks the borrowed loads of a linear routine (see vm/interp_decode.h): their registers in
// extras.borrowed and their handler OV_VM_OP_LOAD_BORROWED (a borrowed value is never
// released, so drop_quiet_dies takes them out of the die lists).
void mark_borrowed_loads(ov_vm_decoded_function &function, ov_vm_insn *first_insn,
                         module_extras &extras) {
    extras.borrowed.assign(function.register_count, 0);
    if (function.slots == nullptr || function.metadata_fault != OV_VM_METADATA_OK) {
        return;
    }
    for (uint32_t s = 0; s < function.slot_count; ++s) {
        const uint32_t storage = function.slots[s].storage;
        if (storage == OV_IR_STORAGE_CAPTURE || storage == OV_IR_STORAGE_STATIC ||
            storage == OV_IR_STORAGE_PUBLIC) {
            return;
        }
    }
    // A closure may hold a captured cell and store to it from any call: those slots never lend.
    const std::vector<uint8_t> captured = captured_slots(function);
    // One pass forward for each register's last read, one backward for the next instruction that
    // may change each slot: linear in the routine's size, whatever its shape.
    std::vector<uint32_t> last_read(function.register_count, 0);
    std::vector<uint32_t> next_store(function.slot_count, UINT32_MAX);
    std::vector<uint32_t> stored;  // slots whose next_store is set in the current block
    for (uint32_t b = 0; b < function.block_count; ++b) {
        const ov_vm_decoded_block &block = function.blocks[b];
        ov_vm_insn *insns = first_insn + (block.first - function.blocks[0].first);
        for (uint32_t k = 0; k < block.count; ++k) {
            ov_vm_for_each_register_read(insns[k].ir, [&](uint32_t read) {
                if (read < function.register_count) {
                    last_read[read] = k;
                }
            });
        }
        uint32_t next_any = UINT32_MAX;  // the next iter.next or catch.bind (any slot)
        for (uint32_t j = block.count; j-- > 0;) {
            ov_vm_insn &insn = insns[j];
            const uint32_t r = insn.result;
            const uint32_t slot = insn.a;
            if (insn.base == OV_IR_LOAD_SLOT && r < function.register_count &&
                function.static_uses[r] != 0 && slot < function.slot_count && captured[slot] == 0 &&
                next_store[slot] > last_read[r] && next_any > last_read[r]) {
                extras.borrowed[r] = 1;
                insn.handler = OV_VM_OP_LOAD_BORROWED;
            }
            if (insn.base == OV_IR_STORE_SLOT && slot < function.slot_count) {
                if (next_store[slot] == UINT32_MAX) {
                    stored.push_back(slot);
                }
                next_store[slot] = j;
            } else if (insn.base == OV_IR_ITER_NEXT || insn.base == OV_IR_CATCH_BIND) {
                next_any = j;
            }
        }
        for (uint32_t slot : stored) {
            next_store[slot] = UINT32_MAX;
        }
        stored.clear();
    }
}

// Numbers the const.string instructions of `function` whose register is read only as the key of
// an index.get or index.set (ov_vm_insn::site): their text is made once per session and lent to
// every run (a lookup only compares it). Any other constant stays a fresh text at each run, which
// a sum such as `'key' + STR(i)` may grow in place.
void number_text_keys(const ov_vm_decoded_function &function, ov_vm_insn *first_insn,
                      uint32_t *text_count) {
    std::vector<uint32_t> reads(function.register_count, 0);
    std::vector<uint32_t> key_reads(function.register_count, 0);
    const auto each = [&](auto visit) {
        for (uint32_t b = 0; b < function.block_count; ++b) {
            const ov_vm_decoded_block &block = function.blocks[b];
            ov_vm_insn *insns = first_insn + (block.first - function.blocks[0].first);
            for (uint32_t k = 0; k < block.count; ++k) {
                visit(insns[k]);
            }
        }
    };
    each([&](const ov_vm_insn &insn) {
        ov_vm_for_each_register_read(insn.ir, [&](uint32_t r) {
            if (r < function.register_count) {
                ++reads[r];
            }
        });
        if ((insn.base == OV_IR_INDEX_GET || insn.base == OV_IR_INDEX_SET) &&
            insn.b < function.register_count) {
            ++key_reads[insn.b];
        }
    });
    each([&](ov_vm_insn &insn) {
        const uint32_t r = insn.result;
        if (insn.base == OV_IR_CONST_STRING && r < function.register_count && reads[r] != 0 &&
            reads[r] == key_reads[r]) {
            insn.site = (*text_count)++;
        }
    });
}

// Gives each EVAL of a linear routine the handler OV_VM_OP_EVAL_BLOCK, which enters the block's
// closure in the loop when it can and is the built-in call otherwise.
void mark_block_evaluations(const ov_vm_decoded_function &function, ov_vm_insn *first_insn) {
    for (uint32_t b = 0; b < function.block_count; ++b) {
        const ov_vm_decoded_block &block = function.blocks[b];
        ov_vm_insn *insns = first_insn + (block.first - function.blocks[0].first);
        for (uint32_t k = 0; k < block.count; ++k) {
            ov_vm_insn &insn = insns[k];
            if (insn.base == OV_IR_CALL_BUILTIN && insn.operand_count != 0 &&
                insn.prepared != nullptr && insn.prepared->builtin_id == OV_BUILTIN_ID_EVAL) {
                insn.handler = OV_VM_OP_EVAL_BLOCK;
            }
        }
    }
}

// Whether slot `s` of `function` never holds a heap value: a parameter or local that no closure
// captures (`captured`: from captured_slots, or empty for none), declared INTEGER, NUMBER or
// LOGICAL. Every store into a cell checks
// the cell's declared type, and these types take no heap kind (NULL, a cell's first value,
// is inline as well).
bool slot_holds_inline(const ov_vm_decoded_function &function, uint32_t s,
                       const std::vector<uint8_t> &captured) {
    if (function.slots == nullptr || s >= function.slot_count ||
        (s < captured.size() && captured[s] != 0)) {
        return false;
    }
    const ov_vm_decoded_slot &slot = function.slots[s];
    return (slot.storage == OV_IR_STORAGE_PARAMETER || slot.storage == OV_IR_STORAGE_LOCAL) &&
           (slot.declared_type == OV_TYPE_INTEGER || slot.declared_type == OV_TYPE_NUMBER ||
            slot.declared_type == OV_TYPE_LOGICAL);
}

// Whether a direct call's result is never a heap value: its routine declares an INTEGER,
// NUMBER or LOGICAL result, or none (NULL), and every return is checked against that. An
// ASYNC routine's call answers with its task instead.
bool returns_inline(const ov_vm_decoded_function *callee) {
    if (callee == nullptr || callee->function == nullptr ||
        (callee->function->flags & OV_IR_FUNCTION_ASYNC) != 0) {
        return false;
    }
    const uint32_t kind = callee->return_kind;
    return kind == OV_TYPE_VOID || kind == OV_TYPE_INTEGER || kind == OV_TYPE_NUMBER ||
           kind == OV_TYPE_LOGICAL;
}

// The registers of a linear routine whose value is never a heap value, whatever the program
// does (1 each): constants other than texts and DECIMALs; loads of slots that hold inline
// values; comparisons; arithmetic and signs of such registers (a DECIMAL or a text needs a
// heap operand); LOGICAL checks; direct calls whose routine returns inline values. Releasing
// them does nothing, so they need no place on a die list. A linear routine defines each
// register before the reads of its block, so one pass in order sees every operand first.
void mark_inline_registers(const ov_vm_decoded_function &function, std::vector<uint8_t> &out) {
    out.assign(function.register_count, 0);
    const std::vector<uint8_t> captured = captured_slots(function);
    const auto is_inline = [&](uint32_t r) { return r < out.size() && out[r] != 0; };
    for (uint32_t b = 0; b < function.block_count; ++b) {
        const ov_vm_decoded_block &block = function.blocks[b];
        for (uint32_t k = 0; k < block.count; ++k) {
            const ov_vm_insn &insn = block.first[k];
            if (insn.result >= function.register_count) {
                continue;
            }
            bool yes = false;
            switch (insn.base) {
                case OV_IR_CONST_NULL:
                case OV_IR_CONST_LOGICAL:
                case OV_IR_CONST_INTEGER:
                case OV_IR_CONST_NUMBER:
                case OV_IR_REQUIRE_LOGICAL:
                    yes = true;
                    break;
                case OV_IR_LOAD_SLOT:
                    yes = slot_holds_inline(function, insn.a, captured);
                    break;
                case OV_IR_UNARY:
                    yes = insn.aux == OV_VM_OPERATOR_NOT ||
                          ((insn.aux == OV_VM_OPERATOR_NEGATE || insn.aux == OV_VM_OPERATOR_PLUS) &&
                           is_inline(insn.a));
                    break;
                case OV_IR_BINARY:
                    if (insn.aux >= OV_VM_OPERATOR_EQUAL &&
                        insn.aux <= OV_VM_OPERATOR_GREATER_EQUAL) {
                        yes = true;
                    } else if (insn.aux >= OV_VM_OPERATOR_ADD &&
                               insn.aux <= OV_VM_OPERATOR_MODULO) {
                        yes = is_inline(insn.a) && is_inline(insn.b);
                    }
                    break;
                case OV_IR_CALL_DIRECT:
                    yes = returns_inline(insn.callee);
                    break;
                default:
                    break;
            }
            out[insn.result] = yes ? 1 : 0;
        }
    }
}

// Takes the registers that need no release out of a linear routine's die lists: those of
// borrowed loads and those that never hold a heap value (mark_inline_registers), whose
// definitions then need no release either (ov_vm_insn::plain_define, set once the lists and
// the discard flags are final).
void drop_quiet_dies(const ov_vm_decoded_function &function, const ov_vm_insn *first_insn,
                     size_t first_index, module_extras &extras,
                     std::vector<uint8_t> &inline_registers) {
    mark_inline_registers(function, inline_registers);
    const size_t end_index =
        static_cast<size_t>(function.blocks[function.block_count - 1].first +
                            function.blocks[function.block_count - 1].count + 1 - first_insn);
    for (size_t k = first_index; k < first_index + end_index; ++k) {
        auto &range = extras.die_ranges[k];
        uint32_t kept = 0;
        for (uint32_t d = 0; d < range.second; ++d) {
            const uint32_t r = extras.dies[range.first + d];
            if (extras.borrowed[r] == 0 && inline_registers[r] == 0) {
                extras.dies[range.first + kept++] = r;
            }
        }
        range.second = kept;
    }
}

// The run heading block `b` of `function`, or -1.
int64_t head_run(const ov_vm_decoded_function &function, const ov_vm_insn *store, uint32_t b,
                 const module_extras &extras) {
    if (b >= function.block_count) {
        return -1;
    }
    const uint32_t index = extras.run_of[static_cast<size_t>(function.blocks[b].first - store)];
    return index == 0 ? -1 : static_cast<int64_t>(index) - 1;
}

// A path whose last two operations are a loop's FOR step, stored back into the variable's
// slot, and the FOR test of that slot branching (the increment block jumping to the condition
// block) does both as one OV_VM_MICRO_FOR_LOOP. The fused operation falls back where the step
// would, and checks everything the test checks before it stores: a value the test would refuse
// then reaches the single instructions with the step not yet done, which they repeat as the step
// would have done it. Returns 1 when it fused (the test's operation is gone), else 0.
uint32_t fuse_for_loop(std::vector<ov_vm_micro> &micro, uint32_t first, uint32_t count) {
    if (count < 2) {
        return 0;
    }
    const ov_vm_micro &step = micro[first + count - 2];
    const ov_vm_micro &test = micro[first + count - 1];
    const auto slots = [](const ov_vm_micro &m, int operands) {
        for (int k = 0; k < operands; ++k) {
            if (m.source_kind[k] != OV_VM_SOURCE_SLOT) {
                return false;
            }
        }
        return true;
    };
    if (step.label != OV_VM_LABEL_FOR_STEP_SLOTS_STORE ||
        test.label != OV_VM_LABEL_FOR_TEST_SLOTS_BRANCH || !slots(step, 2) || !slots(test, 3)) {
        return 0;
    }
    const uint32_t variable = step.source[0];
    const uint32_t increment = step.source[1];
    const uint32_t limit = test.source[1];
    // The test reads the stored variable and the same step; the limit and the step are other
    // slots, so that reading them before the store reads what the test would read after it.
    if (step.store != variable || test.source[0] != variable || test.source[2] != increment ||
        limit == variable || increment == variable ||
        (step.flags & OV_VM_MICRO_INTEGER_SLOT) == 0) {
        return 0;
    }
    ov_vm_micro fused = step;
    fused.op = OV_VM_MICRO_FOR_LOOP;
    fused.flags = OV_VM_MICRO_THEN_STORE | OV_VM_MICRO_THEN_BRANCH | OV_VM_MICRO_INTEGER_SLOT;
    fused.source_kind[2] = OV_VM_SOURCE_SLOT;
    fused.source[2] = limit;
    fused.target = test.target;
    fused.other = test.other;
    fused.label = micro_label(fused);
    micro[first + count - 2] = fused;
    micro.erase(micro.begin() + first + count - 1);
    return 1;
}

constexpr uint32_t kPathMaxBlocks = 4;
constexpr uint32_t kPathMaxMicro = 48;

// Joins each block-heading run with the runs that follow it in its block, and a run that ends in
// a jump with the runs of the blocks it jumps to, while those head their block, no block repeats
// and the path stays short; where a path within one block stops short of the block's next run,
// another starts there. The head of each path's first part then runs the path (the other parts'
// runs stay for their other entries and their fallbacks). A run that heads its block releases
// nothing (a linear routine reads only registers of the block), and a run inside a block joins
// only when it and the run before it release nothing, so the parts need no release between them.
// The parts are always the blocks' own runs: a block's path takes its place as the block's head
// only once every path is built. A path taken as a part would carry the counts of its own parts
// as one, so that its last part's end and fallbacks would land past their instructions.
void build_paths(const ov_vm_decoded_function &function, const ov_vm_insn *store,
                 module_extras &extras) {
    std::vector<std::pair<size_t, uint32_t>> path_heads;  // instruction index, run number + 1
    // The run that starts right after run `r` in its block, when `r` stops before its block
    // does; -1 otherwise.
    const auto run_after = [&](uint32_t r) -> int64_t {
        const ov_vm_run &run = extras.runs[r];
        if (run.ends != 0 || run.jump != OV_IR_NONE) {
            return -1;
        }
        const ov_vm_micro &ending =
            extras.micro[extras.run_offsets_list[r].micro + run.micro_count];
        const uint32_t index =
            extras.run_of[static_cast<size_t>(ending.resume + ending.uncount + 1 - store)];
        return index == 0 ? -1 : static_cast<int64_t>(index) - 1;
    };
    for (uint32_t b = 0; b < function.block_count; ++b) {
        // The block's runs from its head on, each path as long as the bounds allow; where one
        // stops before its block does, the next path starts with the run after it.
        for (int64_t first_run = head_run(function, store, b, extras); first_run >= 0;) {
            std::vector<uint32_t> parts{static_cast<uint32_t>(first_run)};
            std::vector<uint32_t> blocks{b};
            uint32_t micro_total = extras.runs[first_run].micro_count;
            for (;;) {
                const ov_vm_run &last = extras.runs[parts.back()];
                const module_extras::run_offsets &offsets = extras.run_offsets_list[parts.back()];
                const ov_vm_micro &ending = extras.micro[offsets.micro + last.micro_count];
                const int64_t after = run_after(parts.back());
                if (after >= 0) {
                    // The next run of the same block, when this part reaches its ending (an
                    // effect leaves its run by itself) and neither releases anything.
                    if (ending.label != OV_VM_LABEL_END_FALL || offsets.die_count != 0 ||
                        extras.run_offsets_list[after].die_count != 0 ||
                        micro_total + extras.runs[after].micro_count > kPathMaxMicro) {
                        break;
                    }
                    parts.push_back(static_cast<uint32_t>(after));
                    micro_total += extras.runs[after].micro_count;
                    continue;
                }
                if (ending.label != OV_VM_LABEL_END_JUMP || offsets.die_count != 0) {
                    break;
                }
                const int64_t next = head_run(function, store, last.jump, extras);
                if (next < 0 || extras.run_offsets_list[next].die_count != 0 ||
                    blocks.size() == kPathMaxBlocks ||
                    std::find(blocks.begin(), blocks.end(), last.jump) != blocks.end() ||
                    micro_total + extras.runs[next].micro_count > kPathMaxMicro) {
                    break;
                }
                parts.push_back(static_cast<uint32_t>(next));
                blocks.push_back(last.jump);
                micro_total += extras.runs[next].micro_count;
            }
            const uint32_t head = parts.front();
            first_run = blocks.size() == 1 ? run_after(parts.back()) : -1;
            if (parts.size() < 2) {
                continue;
            }
            module_extras::run_offsets offsets{};
            offsets.micro = static_cast<uint32_t>(extras.micro.size());
            offsets.constants = static_cast<uint32_t>(extras.constants.size());
            offsets.dies = static_cast<uint32_t>(extras.dies.size());
            uint32_t total = 0;
            for (uint32_t part : parts) {
                total += extras.runs[part].instruction_count;
            }
            uint32_t before = 0;  // instructions of the parts before this one
            for (size_t k = 0; k < parts.size(); ++k) {
                const ov_vm_run part = extras.runs[parts[k]];
                const module_extras::run_offsets part_offsets = extras.run_offsets_list[parts[k]];
                const uint32_t constant_base =
                    static_cast<uint32_t>(extras.constants.size()) - offsets.constants;
                // The last part keeps its ending; the others continue into the next part.
                const uint32_t copied = part.micro_count + (k + 1 == parts.size() ? 1u : 0u);
                for (uint32_t j = 0; j < copied; ++j) {
                    ov_vm_micro m = extras.micro[part_offsets.micro + j];
                    for (int operand = 0; operand < 3; ++operand) {
                        if (m.source_kind[operand] == OV_VM_SOURCE_CONSTANT) {
                            m.source[operand] += constant_base;
                        }
                    }
                    m.uncount = total - 1 - before;
                    extras.micro.push_back(m);
                }
                for (uint32_t j = 0; j < part_offsets.die_count; ++j) {
                    const uint32_t r = extras.dies[part_offsets.dies + j];
                    extras.dies.push_back(r);
                }
                offsets.die_count += part_offsets.die_count;
                for (uint32_t j = 0; j < part_offsets.constant_count; ++j) {
                    const ov_value constant = extras.constants[part_offsets.constants + j];
                    extras.constants.push_back(constant);
                }
                offsets.constant_count += part_offsets.constant_count;
                before += part.instruction_count;
            }
            micro_total -= fuse_for_loop(extras.micro, offsets.micro, micro_total);
            const ov_vm_run &tail = extras.runs[parts.back()];
            ov_vm_run path{};
            path.micro_count = micro_total;
            path.instruction_count = total;
            path.ends = tail.ends;
            path.jump = tail.jump;
            extras.runs.push_back(path);
            extras.run_offsets_list.push_back(offsets);
            extras.run_function.push_back(&function);
            const ov_vm_insn *head_insn = extras.micro[extras.run_offsets_list[head].micro].resume;
            path_heads.emplace_back(static_cast<size_t>(head_insn - store),
                                    static_cast<uint32_t>(extras.runs.size()));
        }
    }
    for (const auto &[index, run] : path_heads) {
        extras.run_of[index] = run;
    }
}

// Whether `run` may cross a collection point (vm/interp_decode.h), appending to `released` the
// slots and registers its releases read when it may.
bool run_may_cross(const ov_vm_run &run, std::vector<uint32_t> &released) {
    const size_t begin = released.size();
    const auto release = [&](uint32_t index, uint32_t mark) {
        if (index >= OV_VM_RELEASED_REGISTER) {
            return false;
        }
        released.push_back(index | mark);
        return true;
    };
    bool crosses = true;
    for (uint32_t k = 0; k < run.micro_count && crosses; ++k) {
        const ov_vm_micro &m = run.micro[k];
        switch (m.op) {
            case OV_VM_MICRO_INDEX:
            case OV_VM_MICRO_MEMBER:
            case OV_VM_MICRO_MEMBER_SET:
            case OV_VM_MICRO_INDEX_SET:
            case OV_VM_MICRO_CALL:
            case OV_VM_MICRO_RETURN:
            case OV_VM_MICRO_APPEND_CONSTANT:
            case OV_VM_MICRO_APPEND_STR:
            case OV_VM_MICRO_BUILTIN:
                crosses = false;
                break;
            case OV_VM_MICRO_STORE:
                crosses = release(m.target, 0);
                break;
            case OV_VM_MICRO_EXPORT:
                // A borrowing register is overwritten, never released.
                if ((m.flags & OV_VM_MICRO_BORROWED) == 0) {
                    crosses = release(m.target, OV_VM_RELEASED_REGISTER);
                }
                break;
            case OV_VM_MICRO_FOR_LOOP:
                continue;  // stores only into a slot that holds an INTEGER
            case OV_VM_MICRO_ITER_NEXT:
                // Binds into its slots as a store does (the element only gains a reference).
                crosses = release(m.source[0], 0) &&
                          ((m.flags & OV_VM_MICRO_PAIRS) == 0 || release(m.source[1], 0));
                continue;
            default:
                break;
        }
        if (crosses && (m.flags & OV_VM_MICRO_THEN_STORE) != 0) {
            crosses = release(m.store, 0);
        }
        if (crosses && (m.flags & OV_VM_MICRO_THEN_EXPORT) != 0) {
            crosses = release(m.target, OV_VM_RELEASED_REGISTER);
        }
        if ((m.flags & OV_VM_MICRO_THEN_RETURN) != 0) {
            crosses = false;  // as a RETURN
        }
    }
    for (uint32_t k = 0; k < run.die_count && crosses; ++k) {
        crosses = release(run.dies[k], OV_VM_RELEASED_REGISTER);
    }
    if (!crosses) {
        released.resize(begin);
    }
    return crosses;
}

}  // namespace

namespace {

constexpr ov_vm_run no_run() {
    ov_vm_run run{};
    run.instruction_count = UINT32_MAX;
    return run;
}

}  // namespace

constinit const ov_vm_run ov_vm_no_run = no_run();

uint32_t normalized_declared_type(const char *type_name) {
    if (type_name == nullptr || type_name[0] == '\0') {
        return OV_TYPE_ANY;
    }
    const ov_type_kind kind = ov_type_from_name(type_name);
    if (kind == OV_TYPE_UNKNOWN) {
        return OV_TYPE_OBJECT;
    }
    if (kind == OV_TYPE_ERROR) {
        return OV_TYPE_ANY;
    }
    return kind;
}

ov_vm_decoded_module *ov_vm_decode_module(const ov_ir_module *ir,
                                          const ov_prepared_module *prepared) {
    auto *decoded = zeroed<ov_vm_decoded_module>(1);
    decoded->function_count = prepared->function_count;
    decoded->functions = zeroed<ov_vm_decoded_function>(prepared->function_count);

    size_t block_total = 0;
    size_t slot_total = 0;
    size_t register_total = 0;
    for (size_t f = 0; f < prepared->function_count; ++f) {
        const ov_ir_function &function = *prepared->functions[f].function;
        block_total += prepared->functions[f].block_count;
        slot_total += function.slots != nullptr ? function.slot_count : 0;
        register_total += function.register_count;
    }
    decoded->insn_store = zeroed<ov_vm_insn>(prepared->instruction_total + block_total);
    decoded->block_store = zeroed<ov_vm_decoded_block>(block_total);
    decoded->slot_store = zeroed<ov_vm_decoded_slot>(slot_total);
    decoded->use_store = zeroed<uint64_t>(register_total);
    decoded->global_count = static_cast<uint32_t>(ir->global_count);
    decoded->global_type_store = zeroed<uint32_t>(ir->global_count);
    for (size_t g = 0; g < ir->global_count; ++g) {
        decoded->global_type_store[g] = normalized_declared_type(ir->global_types[g]);
    }
    decoded->global_types = decoded->global_type_store;

    ov_vm_insn *next_insn = decoded->insn_store;
    ov_vm_decoded_block *next_block = decoded->block_store;
    ov_vm_decoded_slot *next_slot = decoded->slot_store;
    uint64_t *next_uses = decoded->use_store;
    uint32_t persistent = 0;
    for (size_t f = 0; f < prepared->function_count; ++f) {
        const ov_prepared_function &pf = prepared->functions[f];
        const ov_ir_function &function = *pf.function;
        ov_vm_decoded_function &out = decoded->functions[f];
        out.function = &function;
        out.prepared = &pf;
        out.display_name = function.display_name != nullptr ? function.display_name : "<routine>";
        out.block_count = static_cast<uint32_t>(pf.block_count);
        out.register_count = function.register_count;
        out.iterator_count = function.iterator_count;
        out.slot_count = static_cast<uint32_t>(function.slot_count);
        out.span = location_of(function.span);
        check_metadata(function, out);
        const bool returns_nothing =
            function.kind == OV_IR_PROCEDURE || ov_ascii_iequal(function.return_type, "VOID");
        out.return_kind =
            returns_nothing ? OV_TYPE_VOID : normalized_declared_type(function.return_type);
        out.return_kinds = ov_vm_quick_kinds(out.return_kind);
        out.first_parameter_kinds = ~uint64_t{0};

        if (function.slots != nullptr) {
            out.slots = next_slot;
            for (size_t s = 0; s < function.slot_count; ++s) {
                const ov_ir_slot &slot = function.slots[s];
                ov_vm_decoded_slot &ds = *next_slot++;
                ds.storage = slot.storage;
                // THIS is typed with its class's name, which may also be a type word (a class
                // called Json): the receiver is the class's OBJECT whatever the class is called.
                ds.declared_type = slot.storage == OV_IR_STORAGE_RECEIVER
                                       ? uint32_t{OV_TYPE_OBJECT}
                                       : normalized_declared_type(slot.type_name);
                ds.name = slot.name;
                ds.location = location_of(slot.span);
                ds.persistent = OV_IR_NONE;
                if (slot.storage == OV_IR_STORAGE_STATIC || slot.storage == OV_IR_STORAGE_PUBLIC) {
                    ds.persistent = persistent++;
                }
            }
        }

        uint64_t *uses = next_uses;
        next_uses += function.register_count;
        out.static_uses = uses;
        out.blocks = next_block;
        next_block += pf.block_count;
        for (size_t b = 0; b < pf.block_count; ++b) {
            const ov_prepared_block &pb = pf.blocks[b];
            ov_vm_decoded_block &db = out.blocks[b];
            db.first = next_insn;
            db.count = static_cast<uint32_t>(pb.instruction_count);
            for (size_t i = 0; i < pb.instruction_count; ++i) {
                decode_instruction(ir, decoded, pb.instructions[i], *next_insn++);
                uint32_t reads = 0;
                ov_vm_for_each_register_read(pb.instructions[i].instruction, [&](uint32_t r) {
                    ++reads;
                    if (r < function.register_count) {
                        ++uses[r];
                    }
                });
                if (reads > out.max_reads) {
                    out.max_reads = reads;
                }
            }
            ov_vm_insn &sentinel = *next_insn++;
            sentinel.handler = OV_VM_OP_FALLTHROUGH;
            sentinel.run = &ov_vm_no_run;
            sentinel.base = OV_VM_OP_FALLTHROUGH;
            sentinel.opcode = OV_VM_OP_FALLTHROUGH;
            sentinel.result = OV_IR_NONE;
            sentinel.a = sentinel.b = sentinel.c = sentinel.aux = sentinel.site = OV_IR_NONE;
            sentinel.location = out.span;
            mark_text_chains(next_insn - (db.count + 1), db.count);
        }
    }
    // The linear analysis and the runs read the finished static-use counts of each routine.
    const size_t insn_total = static_cast<size_t>(next_insn - decoded->insn_store);
    module_extras extras;
    std::vector<uint8_t> inline_registers;  // of the routine being built
    extras.die_ranges.assign(insn_total, {0, 0});
    extras.run_of.assign(insn_total, 0);
    const property_hints properties = property_kind_hints(ir);
    for (size_t f = 0; f < decoded->function_count; ++f) {
        ov_vm_decoded_function &function = decoded->functions[f];
        if (function.block_count == 0) {
            continue;
        }
        const size_t first_index =
            static_cast<size_t>(function.blocks[0].first - decoded->insn_store);
        number_text_keys(function, decoded->insn_store + first_index, &decoded->text_count);
        if (!analyze_linear(function, first_index, extras)) {
            continue;
        }
        function.linear = 1;
        mark_borrowed_loads(function, decoded->insn_store + first_index, extras);
        mark_block_evaluations(function, decoded->insn_store + first_index);
        drop_quiet_dies(function, decoded->insn_store + first_index, first_index, extras,
                        inline_registers);
        {
            const uint32_t begin = static_cast<uint32_t>(extras.borrowed_list.size());
            for (uint32_t r = 0; r < function.register_count; ++r) {
                if (extras.borrowed[r] != 0) {
                    extras.borrowed_list.push_back(r);
                }
            }
            extras.borrowed_ranges.resize(decoded->function_count, {0, 0});
            extras.borrowed_ranges[f] = {
                begin, static_cast<uint32_t>(extras.borrowed_list.size()) - begin};
        }
        const std::vector<uint8_t> slot_hints = slot_kind_hints(function);
        for (uint32_t b = 0; b < function.block_count; ++b) {
            const ov_vm_decoded_block &block = function.blocks[b];
            const size_t block_index = static_cast<size_t>(block.first - decoded->insn_store);
            for (uint32_t i = 0; i < block.count;) {
                uint32_t length = build_run(function, b, block.first, block.count, i, block_index,
                                            extras, slot_hints, properties);
                if (length == 0) {
                    length = build_effect_run(function, b, block.first, block.count, i, extras);
                }
                if (length == 0) {
                    ++i;
                    continue;
                }
                extras.run_of[block_index + i] = static_cast<uint32_t>(extras.runs.size());
                i += length;
            }
            for (uint32_t i = 0; i < block.count; ++i) {
                ov_vm_insn &insn = decoded->insn_store[block_index + i];
                insn.discard = insn.result >= function.register_count ||
                               function.static_uses[insn.result] == 0;
                insn.plain_define = insn.discard == 0 && inline_registers[insn.result] != 0 &&
                                    extras.die_ranges[block_index + i].second == 0;
            }
        }
        build_paths(function, decoded->insn_store, extras);
        extras.borrowed.clear();
    }
    decoded->borrowed_store = zeroed<uint32_t>(extras.borrowed_list.size());
    std::copy(extras.borrowed_list.begin(), extras.borrowed_list.end(), decoded->borrowed_store);
    for (size_t f = 0; f < extras.borrowed_ranges.size(); ++f) {
        decoded->functions[f].borrowed = decoded->borrowed_store + extras.borrowed_ranges[f].first;
        decoded->functions[f].borrowed_count = extras.borrowed_ranges[f].second;
    }
    // Plain slot lists: the call binds them without looking at each slot's storage. A closure's
    // captured slots take the block's cells, so it gets the lists too.
    decoded->parameter_store = zeroed<uint32_t>(slot_total);
    decoded->parameter_type_store = zeroed<uint32_t>(slot_total);
    uint32_t *next_parameter = decoded->parameter_store;
    uint32_t *next_parameter_type = decoded->parameter_type_store;
    for (size_t f = 0; f < decoded->function_count; ++f) {
        ov_vm_decoded_function &function = decoded->functions[f];
        if (function.slots == nullptr || function.metadata_fault != OV_VM_METADATA_OK) {
            continue;
        }
        const bool closure = function.function->kind == OV_IR_CLOSURE;
        bool plain = true;
        bool listed = true;
        uint32_t parameters = 0;
        for (uint32_t s = 0; s < function.slot_count; ++s) {
            const uint32_t storage = function.slots[s].storage;
            plain &= storage != OV_IR_STORAGE_CAPTURE && storage != OV_IR_STORAGE_STATIC &&
                     storage != OV_IR_STORAGE_PUBLIC;
            listed &= storage != OV_IR_STORAGE_STATIC && storage != OV_IR_STORAGE_PUBLIC &&
                      (closure || storage != OV_IR_STORAGE_CAPTURE);
            parameters += storage == OV_IR_STORAGE_PARAMETER;
        }
        if (!listed || parameters != function.function->parameter_count) {
            continue;
        }
        function.plain_slots = plain ? 1u : 0u;
        function.block_call = closure ? 1u : 0u;  // so far: its lists are set
        function.parameter_slots = next_parameter;
        function.parameter_types = next_parameter_type;
        function.parameters_lead = 1;
        function.receiver_leads = function.function->receiver_slot == 0 ? 1u : 0u;
        for (uint32_t s = 0; s < function.slot_count; ++s) {
            if (function.slots[s].storage == OV_IR_STORAGE_PARAMETER) {
                function.parameters_lead &= (next_parameter - function.parameter_slots) == s;
                function.receiver_leads &= (next_parameter - function.parameter_slots) + 1 == s;
                *next_parameter++ = s;
                if (next_parameter_type == function.parameter_types) {
                    function.first_parameter_kinds =
                        ov_vm_quick_kinds(function.slots[s].declared_type);
                }
                *next_parameter_type++ = function.slots[s].declared_type;
                function.parameter_check |= function.slots[s].declared_type > OV_TYPE_ANY;
            }
        }
    }
    decoded->die_store = zeroed<uint32_t>(extras.dies.size());
    std::copy(extras.dies.begin(), extras.dies.end(), decoded->die_store);
    decoded->micro_store = zeroed<ov_vm_micro>(extras.micro.size());
    std::copy(extras.micro.begin(), extras.micro.end(), decoded->micro_store);
    for (size_t k = 0; k < extras.micro.size(); ++k) {
        decoded->micro_store[k].enter[0] = &ov_vm_no_run;
        decoded->micro_store[k].enter[1] = &ov_vm_no_run;
    }
    decoded->constant_store = zeroed<ov_value>(extras.constants.size());
    std::copy(extras.constants.begin(), extras.constants.end(), decoded->constant_store);
    decoded->run_store = zeroed<ov_vm_run>(extras.runs.size());
    for (size_t r = 0; r < extras.runs.size(); ++r) {
        ov_vm_run &run = decoded->run_store[r];
        const module_extras::run_offsets &offsets = extras.run_offsets_list[r];
        run = extras.runs[r];
        run.micro = decoded->micro_store + offsets.micro;
        run.constants = decoded->constant_store + offsets.constants;
        run.dies = decoded->die_store + offsets.dies;
        run.die_count = offsets.die_count;
    }
    // Which runs may cross a collection point, and what each one's releases read.
    std::vector<uint32_t> released;
    std::vector<std::pair<size_t, size_t>> released_ranges(extras.runs.size(), {0, 0});
    for (size_t r = 0; r < extras.runs.size(); ++r) {
        const size_t begin = released.size();
        decoded->run_store[r].crosses = run_may_cross(decoded->run_store[r], released) ? 1u : 0u;
        released_ranges[r] = {begin, released.size() - begin};
    }
    decoded->released_store = zeroed<uint32_t>(released.size());
    std::copy(released.begin(), released.end(), decoded->released_store);
    for (size_t r = 0; r < extras.runs.size(); ++r) {
        decoded->run_store[r].released = decoded->released_store + released_ranges[r].first;
        decoded->run_store[r].released_count = static_cast<uint32_t>(released_ranges[r].second);
    }
    for (size_t k = 0; k < insn_total; ++k) {
        ov_vm_insn &insn = decoded->insn_store[k];
        const ov_vm_decoded_function *callee = insn.callee;
        insn.loop_call =
            insn.base == OV_IR_CALL_DIRECT && callee != nullptr && callee->linear != 0 &&
            callee->plain_slots != 0 && callee->metadata_fault == OV_VM_METADATA_OK &&
            (callee->function->kind == OV_IR_FUNCTION ||
             callee->function->kind == OV_IR_PROCEDURE) &&
            (callee->function->flags & OV_IR_FUNCTION_ASYNC) == 0 &&
            insn.operand_count == callee->function->parameter_count && insn.operand_count <= 8 &&
            callee->function->entry_block < callee->block_count;
        insn.dies = decoded->die_store + extras.die_ranges[k].first;
        insn.die_count = extras.die_ranges[k].second;
        insn.fallback =
            insn.handler == OV_VM_OP_LOAD_BORROWED || insn.handler == OV_VM_OP_EVAL_BLOCK
                ? insn.handler
                : insn.base;
        if (extras.run_of[k] != 0) {
            insn.run = &decoded->run_store[extras.run_of[k] - 1];
            insn.handler = OV_VM_OP_RUN;
        }
    }
    for (size_t f = 0; f < decoded->function_count; ++f) {
        ov_vm_decoded_function &function = decoded->functions[f];
        function.own_cells =
            function.slot_count != 0 && function.linear != 0 && function.plain_slots != 0 &&
            function.metadata_fault == OV_VM_METADATA_OK && !makes_closure(function);
        bool cells_inline = true;
        for (uint32_t s = 0; s < function.slot_count && cells_inline; ++s) {
            cells_inline = slot_holds_inline(function, s, {});
        }
        function.quick_end = function.iterator_count != 0 ? OV_VM_QUICK_END_NONE
                             : cells_inline               ? OV_VM_QUICK_END_INLINE
                                                          : OV_VM_QUICK_END_SCAN;
        set_frame_layout(function);
        const ov_ir_function &routine = *function.function;
        function.entry_first = routine.entry_block < function.block_count
                                   ? function.blocks[routine.entry_block].first
                                   : nullptr;
        function.entry_run =
            function.entry_first != nullptr ? function.entry_first->run : &ov_vm_no_run;
        function.block_call =
            function.block_call != 0 && function.linear != 0 &&
            function.metadata_fault == OV_VM_METADATA_OK &&
            (routine.flags & OV_IR_FUNCTION_ASYNC) == 0 && routine.parameter_count <= 8 &&
            routine.entry_block < function.block_count;
        const uint32_t receiver = routine.receiver_slot;
        function.loop_method =
            routine.kind == OV_IR_METHOD && function.linear != 0 && function.plain_slots != 0 &&
            function.metadata_fault == OV_VM_METADATA_OK &&
            (routine.flags & OV_IR_FUNCTION_ASYNC) == 0 && routine.parameter_count <= 8 &&
            routine.entry_block < function.block_count && receiver < function.slot_count &&
            (function.slots[receiver].declared_type == OV_TYPE_OBJECT ||
             function.slots[receiver].declared_type <= OV_TYPE_ANY);
    }
    for (size_t f = 0; f < decoded->function_count; ++f) {
        find_constant(decoded->functions[f]);
    }
    // Setters, and where each one's stores lie.
    std::vector<ov_vm_setter_store> setter_stores;
    std::vector<std::pair<size_t, size_t>> setter_ranges(decoded->function_count, {0, 0});
    for (size_t f = 0; f < decoded->function_count; ++f) {
        ov_vm_decoded_function &function = decoded->functions[f];
        const size_t begin = setter_stores.size();
        if (find_setter(function, setter_stores)) {
            setter_ranges[f] = {begin, setter_stores.size() - begin};
            function.setter_instructions = function.blocks[function.function->entry_block].count;
        }
    }
    decoded->setter_store = zeroed<ov_vm_setter_store>(setter_stores.size());
    std::copy(setter_stores.begin(), setter_stores.end(), decoded->setter_store);
    for (size_t f = 0; f < decoded->function_count; ++f) {
        decoded->functions[f].setter_stores = decoded->setter_store + setter_ranges[f].first;
        decoded->functions[f].setter_count = static_cast<uint32_t>(setter_ranges[f].second);
    }
    // A run that stops right before a call the loop enters goes into the call directly, and
    // counts the call with its own instructions: the one test of whether the run fits before
    // the next stop then covers the call's count too, and a fallback takes it back with the
    // rest.
    for (size_t r = 0; r < extras.runs.size(); ++r) {
        ov_vm_run &run = decoded->run_store[r];
        ov_vm_micro *micro = decoded->micro_store + extras.run_offsets_list[r].micro;
        ov_vm_micro &ending = micro[run.micro_count];
        if (ending.label == OV_VM_LABEL_END_FALL &&
            ending.resume[ending.uncount + 1].loop_call != 0) {
            ending.label = OV_VM_LABEL_END_CALL;
        }
        if (ending.label == OV_VM_LABEL_END_FALL || ending.label == OV_VM_LABEL_END_CALL) {
            ending.next[0] = ending.resume + ending.uncount + 1;
        }
        if (ending.label == OV_VM_LABEL_END_CALL) {
            run.instruction_count += 1;
            for (uint32_t k = 0; k <= run.micro_count; ++k) {
                micro[k].uncount += 1;
            }
        }
    }
    // Runs that leave for a block headed by another run enter it directly.
    for (size_t r = 0; r < extras.runs.size(); ++r) {
        ov_vm_run &run = decoded->run_store[r];
        const ov_vm_decoded_function &function = *extras.run_function[r];
        auto head_of = [&](uint32_t block) -> const ov_vm_insn * {
            if (block >= function.block_count) {
                return nullptr;
            }
            const ov_vm_insn *head = function.blocks[block].first;
            return head->handler == OV_VM_OP_RUN ? head : nullptr;
        };
        ov_vm_micro *micro = decoded->micro_store + extras.run_offsets_list[r].micro;
        for (uint32_t k = 0; k <= run.micro_count; ++k) {
            ov_vm_micro &m = micro[k];
            // A branch leaves only as the run's last operation.
            const bool leaves =
                m.label == OV_VM_LABEL_END_JUMP ||
                (k + 1 == run.micro_count &&
                 (m.op == OV_VM_MICRO_BRANCH || (m.flags & OV_VM_MICRO_THEN_BRANCH) != 0));
            if (leaves && run.die_count == 0) {
                const ov_vm_insn *taken = head_of(m.target);
                const ov_vm_insn *other =
                    m.label == OV_VM_LABEL_END_JUMP ? nullptr : head_of(m.other);
                m.enter[0] = taken != nullptr ? taken->run : &ov_vm_no_run;
                m.enter[1] = other != nullptr ? other->run : &ov_vm_no_run;
            }
        }
    }
    // Each micro-operation's code, now that every label is final.
    const void *const *addresses = ov_vm_micro_label_addresses();
    for (size_t k = 0; k < extras.micro.size(); ++k) {
        decoded->micro_store[k].address = addresses[decoded->micro_store[k].label];
    }
    for (size_t r = 0; r < extras.runs.size(); ++r) {
        decoded->run_store[r].entry = decoded->run_store[r].micro->address;
    }
    decoded->persistent_slot_count = persistent;
    return decoded;
}

void ov_vm_decoded_module_free(ov_vm_decoded_module *decoded) {
    if (decoded == nullptr) {
        return;
    }
    std::free(decoded->insn_store);
    std::free(decoded->block_store);
    std::free(decoded->slot_store);
    std::free(decoded->use_store);
    std::free(decoded->global_type_store);
    std::free(decoded->die_store);
    std::free(decoded->parameter_store);
    std::free(decoded->parameter_type_store);
    std::free(decoded->borrowed_store);
    std::free(decoded->run_store);
    std::free(decoded->released_store);
    std::free(decoded->micro_store);
    std::free(decoded->constant_store);
    std::free(decoded->setter_store);
    std::free(decoded->functions);
    std::free(decoded);
}

const ov_vm_decoded_module *ov_vm_decoded_module_of(const ov_prepared_module *prepared) {
    return prepared != nullptr ? prepared->decoded : nullptr;
}
