// The prepared dispatch image: a parallel index over a loaded module's IR that
// the interpreter walks instead of resolving names while it runs.
//
// It mirrors the function, block and instruction tables and stores, per
// instruction, what its operand a or its text resolves to: the callee of
// call.direct, call.async.direct and make.closure, the class of new.object,
// the built-in id of call.builtin. It also lists the module's top-level
// routines, its classes and a flat method table for lookups by name.
//
// Invariants:
// - Built exactly once, by the loader, as the last step of a load; from then
//   on it is immutable and shared read-only by every thread that runs the
//   module (tasks, sessions, backend workers). Nothing ever rebuilds or frees
//   it while the module lives, so readers need no lock.
// - Every pointer into the IR points into the module's own IR; nothing is
//   copied. Out-of-range operands resolve to null (the verifier refuses them
//   when verification is on; the interpreter must still test for null).
// - All prepared instructions of a module lie in one array, function by
//   function and block by block, so a function's code is contiguous.
//
// This is the place for the interpreter's pre-decoded form: per-instruction
// operator codes, global indices and built-in routes, and per-function facts
// computed once from immutable IR, belong in these records (filled in
// bytecode_prepare.cpp), never in per-call state.
#ifndef ZARNO_VM_BYTECODE_PREPARED_H
#define ZARNO_VM_BYTECODE_PREPARED_H

#include <stddef.h>
#include <stdint.h>

#include "vm/bytecode.h"
#include "vm/ir.h"

struct ov_prepared_instruction {
    const ov_ir_instruction *instruction;
    // call.direct, call.async.direct, make.closure: the function at index a
    // when a is below the function count; otherwise null.
    const ov_ir_function *function;
    // new.object: the class at index a when a is below the class count; else null.
    const ov_ir_class *klass;
    // call.builtin: the id of its text in the built-in table (0 for a name
    // that is no built-in); 0 for every other opcode.
    uint32_t builtin_id;
};

struct ov_prepared_block {
    const ov_ir_block *block;
    ov_prepared_instruction *instructions;  // one per IR instruction, in order
    size_t instruction_count;
};

struct ov_prepared_function {
    const ov_ir_function *function;
    ov_prepared_block *blocks;  // one per IR block, in order
    size_t block_count;
};

struct ov_vm_decoded_module;

struct ov_prepared_method {
    const char *class_name;   // the class's name text (IR-owned)
    const char *method_name;  // the method's name text (IR-owned)
    const ov_ir_class *klass;
    const ov_ir_function *function;  // null when the method's function id is out of range
};

struct ov_prepared_module {
    ov_prepared_function *functions;  // one per IR function, in order
    size_t function_count;
    const ov_ir_function **routines;  // functions of kind function or procedure, in order
    size_t routine_count;
    const ov_ir_class **classes;  // every class, in order
    size_t class_count;
    ov_prepared_method *methods;  // every class's methods, class by class
    size_t method_count;
    // Classes and methods by ASCII-folded name (a method also by its class), so that walking a
    // chain of base classes costs one probe per class, not a scan of the module: open
    // addressing over entry index + 1 (0 is empty), at most half full, the first entry of each
    // name kept. A power of two of slots each.
    uint32_t *class_slots;
    size_t class_slot_count;
    uint32_t *method_slots;
    size_t method_slot_count;
    uint64_t instruction_total;  // instructions of all blocks of all functions
    // Backing stores of every function's blocks and every block's instructions.
    ov_prepared_block *block_store;
    ov_prepared_instruction *instruction_store;
    // The interpreter's pre-decoded form (vm/interp_decode.h), built with the image.
    ov_vm_decoded_module *decoded;
};

// The loader's step that builds the image. A module already carries its image
// from the load that created it, and that image may be in use on other
// threads: a call on such a module changes nothing and fails with OVB5301
// "bytecode module already has its prepared dispatch image". A null module or
// one without IR fails with OVB5301 "a decoded bytecode module is required".
[[nodiscard]] bool ov_bytecode_prepare_module(ov_bytecode_module *module, ov_bytecode_error *error);

// Frees an image and its arrays (null accepted). Only the module's owner calls
// it, when the module's last reference goes.
void ov_bytecode_prepared_module_free(ov_prepared_module *prepared);

// The module's image; null for a null module.
const ov_prepared_module *ov_bytecode_prepared_module(const ov_bytecode_module *module);

// The prepared function at `index`; null when the module or its image is
// missing or the index is not below the function count.
const ov_prepared_function *ov_bytecode_prepared_function(const ov_bytecode_module *module,
                                                          uint32_t index);

// Lookups by name, ASCII case-insensitively, first match in table order.
// Routines are found by a scan, meant for locating an entry routine once;
// classes and methods through the image's name index.
// The first routine (kind function or procedure) named `name`; methods,
// closures and initializers are not found.
const ov_ir_function *ov_bytecode_find_function(const ov_bytecode_module *module, const char *name);
const ov_ir_class *ov_bytecode_find_class(const ov_bytecode_module *module, const char *name);
// The method along the base-class chain of the first class named `class_name`
// (a cycle of base names ends the search); `found_class_out` (optional) is set
// to null first, then to the class that declares the method.
const ov_ir_function *ov_bytecode_find_method(const ov_bytecode_module *module,
                                              const char *class_name, const char *method_name,
                                              const ov_ir_class **found_class_out);

#endif  // ZARNO_VM_BYTECODE_PREPARED_H
