// Building the interpreter's pre-decoded form of a module (see vm/interp_decode.h).
//
// Runs once per module, on the loading thread, before anyone can run it; the result is
// immutable afterwards. Nothing here may depend on a session or a runtime.
#include "vm/interp_decode.h"

#include <cstdlib>
#include <cstring>

#include "runtime/platform.h"
#include "vm/bytecode_prepared.h"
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

void decode_instruction(const ov_ir_module *ir, ov_vm_decoded_module *decoded,
                        const ov_prepared_instruction &prepared, ov_vm_insn &out) {
    const ov_ir_instruction &instruction = *prepared.instruction;
    out.opcode = instruction.opcode;
    out.base = instruction.opcode < OV_IR_OPCODE_COUNT ? instruction.opcode : OV_VM_OP_UNKNOWN;
    out.handler = out.base;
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

bool is_comparison(uint32_t op) {
    return op >= OV_VM_OPERATOR_EQUAL && op <= OV_VM_OPERATOR_GREATER_EQUAL;
}

bool is_fast_arithmetic(uint32_t op) {
    return op == OV_VM_OPERATOR_ADD || op == OV_VM_OPERATOR_SUBTRACT ||
           op == OV_VM_OPERATOR_MULTIPLY || is_comparison(op);
}

// A register defined by one instruction and read exactly once in the routine.
bool single_use(const ov_vm_decoded_function &function, uint32_t r) {
    return r < function.register_count && function.static_uses[r] == 1;
}

// Marks the fused sequences of one block (see the header). Needs the static uses.
void fuse_block(const ov_vm_decoded_function &function, ov_vm_insn *first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        ov_vm_insn &head = first[i];
        if (i + 2 < count && head.base == OV_IR_LOAD_SLOT &&
            first[i + 1].base == OV_IR_CONST_INTEGER && first[i + 2].base == OV_IR_BINARY) {
            const ov_vm_insn &constant = first[i + 1];
            const ov_vm_insn &binary = first[i + 2];
            if (binary.a == head.result && binary.b == constant.result &&
                head.result != constant.result && single_use(function, head.result) &&
                single_use(function, constant.result) && is_fast_arithmetic(binary.aux)) {
                const bool branches = i + 3 < count && first[i + 3].base == OV_IR_BRANCH &&
                                      first[i + 3].a == binary.result &&
                                      single_use(function, binary.result) &&
                                      is_comparison(binary.aux);
                head.handler = branches ? OV_VM_OP_LOAD_CONST_BRANCH : OV_VM_OP_LOAD_CONST_BINARY;
                continue;
            }
        }
        if (i + 1 < count && head.base == OV_IR_BINARY && is_comparison(head.aux) &&
            first[i + 1].base == OV_IR_BRANCH && first[i + 1].a == head.result &&
            single_use(function, head.result) && head.a != head.result && head.b != head.result) {
            head.handler = OV_VM_OP_BINARY_BRANCH;
        }
    }
}

}  // namespace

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

        if (function.slots != nullptr) {
            out.slots = next_slot;
            for (size_t s = 0; s < function.slot_count; ++s) {
                const ov_ir_slot &slot = function.slots[s];
                ov_vm_decoded_slot &ds = *next_slot++;
                ds.storage = slot.storage;
                ds.declared_type = normalized_declared_type(slot.type_name);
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
            sentinel.base = OV_VM_OP_FALLTHROUGH;
            sentinel.opcode = OV_VM_OP_FALLTHROUGH;
            sentinel.result = OV_IR_NONE;
            sentinel.a = sentinel.b = sentinel.c = sentinel.aux = sentinel.site = OV_IR_NONE;
            sentinel.location = out.span;
        }
    }
    // Fusion reads the finished static-use counts of each routine.
    for (size_t f = 0; f < decoded->function_count; ++f) {
        ov_vm_decoded_function &function = decoded->functions[f];
        for (uint32_t b = 0; b < function.block_count; ++b) {
            fuse_block(function, const_cast<ov_vm_insn *>(function.blocks[b].first),
                       function.blocks[b].count);
        }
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
    std::free(decoded->functions);
    std::free(decoded);
}

const ov_vm_decoded_module *ov_vm_decoded_module_of(const ov_prepared_module *prepared) {
    return prepared != nullptr ? prepared->decoded : nullptr;
}
