// Building the prepared dispatch image and looking things up in it.
//
// The image is built once per module, by the loader, and never changes
// afterwards: see vm/bytecode_prepared.h for the invariants its readers rely
// on. Per-instruction resolution happens in prepare_instruction(); that is
// where any further pre-decoding of an instruction belongs.
#include <stdlib.h>
#include <string.h>

#include "runtime/platform/platform.h"
#include "vm/bytecode.h"
#include "vm/bytecode_format.h"
#include "vm/bytecode_prepared.h"
#include "vm/interp_decode.h"
#include "vm/opcodes.h"

namespace {

// Returns false so that callers can report and leave in one statement. The offset is 0 because
// these failures belong to the module as a whole, not to a place in the payload.
bool prepare_fail(ov_bytecode_error *error, const char *message) {
    bytecode_error_set(error, OV_BYTECODE_VERIFICATION_FAILED, 0, "OVB5301", "%s", message);
    return false;
}

// Relies on `out` being zeroed beforehand: only the field that suits the opcode is written, and
// the others must already read as null or 0.
void prepare_instruction(const ov_ir_module *ir, const ov_ir_instruction *instruction,
                         ov_prepared_instruction *out) {
    out->instruction = instruction;
    switch (instruction->opcode) {
        case OV_IR_CALL_DIRECT:
        case OV_IR_CALL_ASYNC_DIRECT:
        case OV_IR_MAKE_CLOSURE:
            // The operand is looked up by id without a range check here; the verifier may have
            // been switched off, so the interpreter has to test the result for null.
            out->function = ov_ir_function_by_id(ir, instruction->a);
            break;
        case OV_IR_NEW_OBJECT:
            out->klass = ov_ir_class_by_id(ir, instruction->a);
            break;
        case OV_IR_CALL_BUILTIN:
            out->builtin_id = ov_bytecode_builtin_id(instruction->text);
            break;
        default:
            break;
    }
}

// Counts every block and instruction of the module; false when the
// instruction table would not fit in memory's address range.
bool count_code(const ov_ir_module *ir, size_t *blocks_out, uint64_t *instructions_out) {
    size_t blocks = 0;
    uint64_t instructions = 0;
    for (size_t f = 0; f < ir->function_count; ++f) {
        const ov_ir_function &function = ir->functions[f];
        if (__builtin_add_overflow(blocks, function.block_count, &blocks)) {
            return false;
        }
        for (size_t b = 0; b < function.block_count; ++b) {
            if (__builtin_add_overflow(instructions, uint64_t{function.blocks[b].instruction_count},
                                       &instructions)) {
                return false;
            }
        }
    }
    // The instruction total is kept in 64 bits, and this test is what makes its later narrowing to
    // size_t lossless as well as the table size free of overflow. Dividing SIZE_MAX avoids a
    // multiplication that could itself wrap.
    if (instructions > SIZE_MAX / sizeof(ov_prepared_instruction) ||
        blocks > SIZE_MAX / sizeof(ov_prepared_block)) {
        return false;
    }
    *blocks_out = blocks;
    *instructions_out = instructions;
    return true;
}

// Asks for one element when the count is 0, so an empty table is still a real allocation. The zero
// fill matters: empty hash slots, running counts and unresolved pointers all start from it.
template <typename T>
T *table(size_t count) {
    return static_cast<T *>(ov_xcalloc(count == 0 ? 1 : count, sizeof(T)));
}

// Must agree with ov_ascii_iequal: two names that compare equal have to hash alike, or a probe
// would start elsewhere and miss the entry.
uint64_t folded_hash(const char *name, uint64_t seed) {
    return ov_ascii_folded_hash(name, strlen(name), seed);
}

// The hash of a method: its name's, mixed with the class it belongs to.
uint64_t method_hash(const ov_ir_class *klass, const char *name) {
    // The class's address acts as the seed, so methods of one name in different classes start
    // their probes at different places. The hash therefore holds only within this process and for
    // this IR.
    return folded_hash(name, reinterpret_cast<uintptr_t>(klass) * 0x9e3779b97f4a7c15ull);
}

// Slots for `entries` at most half full.
size_t slot_count_for(size_t entries) {
    // Doubling from 16 keeps the count a power of two, which probe() needs for its mask. 8 entries
    // fit in 16 slots; 9 entries need 18 and so get 32.
    size_t slots = 16;
    while (slots < entries * 2) {
        slots *= 2;
    }
    return slots;
}

// Probes from `hash` for the entry `same` accepts; returns its index + 1, or the empty slot's
// place as -(place + 1) when there is none.
template <typename Same>
int64_t probe(const uint32_t *slots, size_t slot_count, uint64_t hash, Same &&same) {
    // With a power of two the mask acts as a modulo: with 16 slots, place 15 is followed by place
    // 0. The loop has no other bound, so it ends only because the table is at most half full and
    // an empty slot is sure to come.
    const size_t mask = slot_count - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        if (slots[at] == 0) {
            // The extra 1 keeps place 0 apart from a hit: an empty slot at place 0 gives -1, at
            // place 5 gives -6. A hit is positive, since stored values start at 1, so the result
            // is never 0.
            return -static_cast<int64_t>(at) - 1;
        }
        if (same(slots[at] - 1)) {
            return slots[at];
        }
    }
}

// Expects a non-null name; the public lookups test theirs first, and the method search tests each
// base name.
const ov_ir_class *class_named(const ov_prepared_module *prepared, const char *name) {
    if (prepared->class_slots == nullptr) {
        return nullptr;
    }
    int64_t found = probe(prepared->class_slots, prepared->class_slot_count, folded_hash(name, 0),
                          [&](uint32_t index) {
                              return ov_ascii_iequal(prepared->classes[index]->name, name);
                          });
    // `found` is the index plus 1, so the entry for class 0 comes back as 1.
    return found > 0 ? prepared->classes[found - 1] : nullptr;
}

// Matches on the class pointer as well as the name, so two classes that share a name keep their
// methods apart. The result points into the image and lives as long as it does.
const ov_prepared_method *method_of(const ov_prepared_module *prepared, const ov_ir_class *klass,
                                    const char *name) {
    if (prepared->method_slots == nullptr) {
        return nullptr;
    }
    int64_t found = probe(prepared->method_slots, prepared->method_slot_count,
                          method_hash(klass, name), [&](uint32_t index) {
                              const ov_prepared_method &method = prepared->methods[index];
                              return method.klass == klass &&
                                     ov_ascii_iequal(method.method_name, name);
                          });
    return found > 0 ? &prepared->methods[found - 1] : nullptr;
}

// Enters every class and method, in table order, under its name; a later entry of a name
// already there is left out, so that a lookup finds the first as a scan would.
void index_names(ov_prepared_module *prepared) {
    // The class and method tables must be complete before this runs, because slot counts are sized
    // from their counts and the probes compare names through them.
    prepared->class_slot_count = slot_count_for(prepared->class_count);
    prepared->class_slots = table<uint32_t>(prepared->class_slot_count);
    for (size_t c = 0; c < prepared->class_count; ++c) {
        const char *name = prepared->classes[c]->name;
        // An unnamed class cannot be looked up, and leaving it out means the comparison in
        // class_named() never meets a null stored name.
        if (name == nullptr) {
            continue;
        }
        int64_t found = probe(prepared->class_slots, prepared->class_slot_count,
                              folded_hash(name, 0), [&](uint32_t index) {
                                  return ov_ascii_iequal(prepared->classes[index]->name, name);
                              });
        if (found < 0) {
            // Undoes the encoding of probe(): a result of -6 becomes place 5. The entry is stored
            // as c + 1 because 0 marks an empty slot.
            prepared->class_slots[-found - 1] = static_cast<uint32_t>(c + 1);
        }
    }
    prepared->method_slot_count = slot_count_for(prepared->method_count);
    prepared->method_slots = table<uint32_t>(prepared->method_slot_count);
    for (size_t m = 0; m < prepared->method_count; ++m) {
        const ov_prepared_method &method = prepared->methods[m];
        if (method.method_name == nullptr) {
            continue;
        }
        // Duplicates are judged within one class only. If a class lists a method twice under names
        // that differ just in ASCII case, the second stays in the table but gets no slot.
        int64_t found =
            probe(prepared->method_slots, prepared->method_slot_count,
                  method_hash(method.klass, method.method_name), [&](uint32_t index) {
                      const ov_prepared_method &other = prepared->methods[index];
                      return other.klass == method.klass &&
                             ov_ascii_iequal(other.method_name, method.method_name);
                  });
        if (found < 0) {
            prepared->method_slots[-found - 1] = static_cast<uint32_t>(m + 1);
        }
    }
}

// Works in two passes: it first counts blocks, instructions and methods, then allocates each table
// once at its full size. Nothing grows afterwards, so pointers into the stores stay valid. On
// failure it returns null with the error set and leaves no allocation behind.
ov_prepared_module *build(const ov_ir_module *ir, ov_bytecode_error *error) {
    size_t block_total = 0;
    uint64_t instruction_total = 0;
    if (!count_code(ir, &block_total, &instruction_total)) {
        prepare_fail(error, "prepared instruction count overflows size_t");
        return nullptr;
    }
    size_t method_total = 0;
    for (size_t c = 0; c < ir->class_count; ++c) {
        if (__builtin_add_overflow(method_total, ir->classes[c].method_count, &method_total)) {
            prepare_fail(error, "prepared method count overflows size_t");
            return nullptr;
        }
    }
    if (method_total > SIZE_MAX / sizeof(ov_prepared_method)) {
        prepare_fail(error, "prepared method table size overflows size_t");
        return nullptr;
    }

    auto *prepared = table<ov_prepared_module>(1);
    prepared->instruction_total = instruction_total;
    prepared->block_store = table<ov_prepared_block>(block_total);
    prepared->instruction_store = table<ov_prepared_instruction>(instruction_total);
    prepared->functions = table<ov_prepared_function>(ir->function_count);
    prepared->function_count = ir->function_count;
    // Sized for the case that every function is a routine; routine_count says how many places are
    // in use.
    prepared->routines = table<const ov_ir_function *>(ir->function_count);

    // Two cursors hand out consecutive pieces of the backing stores. If function 0 has two blocks
    // and function 1 has one, function 1's blocks start at block_store + 2. They must advance
    // exactly as count_code() counted, or they would run past the stores.
    ov_prepared_block *next_block = prepared->block_store;
    ov_prepared_instruction *next_instruction = prepared->instruction_store;
    for (size_t f = 0; f < ir->function_count; ++f) {
        const ov_ir_function &function = ir->functions[f];
        ov_prepared_function &out = prepared->functions[f];
        out.function = &function;
        out.blocks = next_block;
        out.block_count = function.block_count;
        // Methods, closures and initializers are left out here, which is why a search by routine
        // name cannot return them.
        if (function.kind == OV_IR_FUNCTION || function.kind == OV_IR_PROCEDURE) {
            prepared->routines[prepared->routine_count++] = &function;
        }
        for (size_t b = 0; b < function.block_count; ++b) {
            const ov_ir_block &block = function.blocks[b];
            ov_prepared_block &block_out = *next_block++;
            block_out.block = &block;
            block_out.instructions = next_instruction;
            block_out.instruction_count = block.instruction_count;
            for (size_t i = 0; i < block.instruction_count; ++i) {
                prepare_instruction(ir, &block.instructions[i], next_instruction++);
            }
        }
    }

    prepared->classes = table<const ov_ir_class *>(ir->class_count);
    prepared->class_count = ir->class_count;
    prepared->methods = table<ov_prepared_method>(method_total);
    for (size_t c = 0; c < ir->class_count; ++c) {
        const ov_ir_class &klass = ir->classes[c];
        prepared->classes[c] = &klass;
        for (size_t m = 0; m < klass.method_count; ++m) {
            const ov_ir_method &method = klass.methods[m];
            // Appends to one flat table: if class 0 has three methods, those of class 1 start at
            // entry 3. The names are borrowed from the IR, not copied.
            prepared->methods[prepared->method_count++] = {
                klass.name, method.name, &klass, ov_ir_function_by_id(ir, method.function_id)};
        }
    }
    // Slots hold the index plus 1 in 32 bits, with 0 meaning empty, so the counts have to stay
    // below UINT32_MAX. The check must come before index_names(), whose casts would otherwise cut
    // the value.
    if (prepared->class_count >= UINT32_MAX || prepared->method_count >= UINT32_MAX) {
        ov_bytecode_prepared_module_free(prepared);
        prepare_fail(error, "prepared class or method count overflows the name index");
        return nullptr;
    }
    index_names(prepared);
    // Comes last because ov_vm_decode_module is handed the image itself, which by now has all its
    // tables and its name index.
    prepared->decoded = ov_vm_decode_module(ir, prepared);
    return prepared;
}

}  // namespace

// The loader's own entry, meant for a module that has no image yet: it replaces module->prepared
// without looking at the old value. On failure the field is left as it was.
bool ov_bytecode_prepare(ov_bytecode_module *module, ov_bytecode_error *error) {
    if (module == nullptr || module->ir == nullptr) {
        return prepare_fail(error, "a decoded bytecode module is required");
    }
    ov_prepared_module *prepared = build(module->ir, error);
    if (prepared == nullptr) {
        return false;
    }
    module->prepared = prepared;
    return true;
}

// Puts a guard in front of ov_bytecode_prepare(), since replacing an image would leave running
// threads with pointers to the old one.
bool ov_bytecode_prepare_module(ov_bytecode_module *module, ov_bytecode_error *error) {
    if (module == nullptr || module->ir == nullptr) {
        return prepare_fail(error, "a decoded bytecode module is required");
    }
    if (module->prepared != nullptr) {
        // Other threads may be running the module through this very image.
        return prepare_fail(error, "bytecode module already has its prepared dispatch image");
    }
    return ov_bytecode_prepare(module, error);
}

// Frees only what build() allocated. The per-function block pointers and per-block instruction
// pointers lie inside the two stores and are not freed one by one, and the IR they refer to
// belongs to the module.
void ov_bytecode_prepared_module_free(ov_prepared_module *prepared) {
    if (prepared == nullptr) {
        return;
    }
    free(prepared->functions);
    free(prepared->routines);
    free(prepared->classes);
    free(prepared->methods);
    free(prepared->class_slots);
    free(prepared->method_slots);
    free(prepared->block_store);
    free(prepared->instruction_store);
    ov_vm_decoded_module_free(prepared->decoded);
    free(prepared);
}

const ov_prepared_module *ov_bytecode_prepared_module(const ov_bytecode_module *module) {
    return module != nullptr ? module->prepared : nullptr;
}

const ov_prepared_function *ov_bytecode_prepared_function(const ov_bytecode_module *module,
                                                          uint32_t index) {
    if (module == nullptr || module->prepared == nullptr ||
        index >= module->prepared->function_count) {
        return nullptr;
    }
    return &module->prepared->functions[index];
}

// Walks the routines in table order and returns the first match, so the cost grows with the number
// of routines and duplicates after the first are never reached.
const ov_ir_function *ov_bytecode_find_function(const ov_bytecode_module *module,
                                                const char *name) {
    if (module == nullptr || module->prepared == nullptr || name == nullptr) {
        return nullptr;
    }
    const ov_prepared_module *prepared = module->prepared;
    for (size_t i = 0; i < prepared->routine_count; ++i) {
        if (ov_ascii_iequal(prepared->routines[i]->name, name)) {
            return prepared->routines[i];
        }
    }
    return nullptr;
}

const ov_ir_class *ov_bytecode_find_class(const ov_bytecode_module *module, const char *name) {
    if (module == nullptr || module->prepared == nullptr || name == nullptr) {
        return nullptr;
    }
    return class_named(module->prepared, name);
}

const ov_ir_function *ov_bytecode_find_method(const ov_bytecode_module *module,
                                              const char *class_name, const char *method_name,
                                              const ov_ir_class **found_class_out) {
    // Cleared before the arguments are tested, so that a caller sees null here after every early
    // return too.
    if (found_class_out != nullptr) {
        *found_class_out = nullptr;
    }
    if (module == nullptr || module->prepared == nullptr || class_name == nullptr ||
        method_name == nullptr) {
        return nullptr;
    }
    const ov_prepared_module *prepared = module->prepared;
    const ov_ir_class *klass = class_named(prepared, class_name);
    // Base names come from the image and may form a cycle: visiting more
    // classes than the module has means the search is going round one.
    size_t visited = 0;
    // In a module of three classes whose bases form a ring, three classes are visited and the
    // fourth step ends the loop. A chain without a cycle can never need more steps than there are
    // classes.
    while (klass != nullptr && ++visited <= prepared->class_count) {
        // The search starts at the class asked for and moves towards its bases, so a method
        // declared in a derived class hides one of the same name further up.
        if (const ov_prepared_method *method = method_of(prepared, klass, method_name)) {
            if (found_class_out != nullptr) {
                *found_class_out = klass;
            }
            // This can be null although the method was found, when its function id is out of
            // range. In that case `found_class_out` is set, which tells it apart from a method
            // that does not exist.
            return method->function;
        }
        if (klass->base_name == nullptr || klass->base_name[0] == '\0') {
            return nullptr;
        }
        // A base is sought by name among this module's own classes. If none has that name, the
        // result is null and the loop ends as not found.
        klass = class_named(prepared, klass->base_name);
    }
    return nullptr;
}
