// IR records: lookups, construction and release.
#include "vm/ir.h"

#include <stdlib.h>

#include "runtime/platform/platform.h"

namespace {

// Builds, searches and frees the tree of records that makes up a module. Building runs top down,
// from the module to its functions and classes and on to slots, blocks and instructions; a record
// append takes an element from grow_one, zeroes it, then fills in copied texts and defaults.
// Lookups by id are bounds-checked indexing, while lookups by name scan a table and return the
// first match. Freeing walks the same tree, with clear helpers that release what a record owns but
// not the record itself, which lives inside its parent's array.
const char *const kFunctionKindNames[] = {
    "function", "procedure", "method", "closure", "property-initializer",
};

// Indexed by ov_ir_storage value, so the order must follow the enum: entry 7 is "capture" because
// OV_IR_STORAGE_CAPTURE is 7. A new enumerator needs an entry here and a new bound in
// ov_ir_storage_name. The table of function kinds above is tied to its enum in the same way.
const char *const kStorageNames[] = {
    "parameter", "local",    "private", "public",    "static",
    "catch",     "receiver", "capture", "temporary",
};

// Makes room for one more element of an IR array, doubling its capacity.
template <typename T>
T *grow_one(T *&items, size_t &count, size_t &capacity) {
    if (count == capacity) {
        // Capacities run 4, 8, 16 and so on. With count and capacity both 4, the array grows to 8,
        // element 4 is returned and count becomes 5.
        size_t next = capacity == 0 ? 4 : capacity * 2;
        // The first test catches the doubling itself wrapping around, the second the byte size
        // below, which would otherwise wrap to a block too small for the elements.
        if (next < capacity || next > SIZE_MAX / sizeof(T)) {
            // Unreachable in practice: the address space runs out first.
            abort();
        }
        // Elements are moved as raw bytes, so the record types must stay plain data. The arrays
        // and texts they point to are separate heap blocks and do not move with them.
        items = static_cast<T *>(ov_xrealloc(items, next * sizeof(T)));
        capacity = next;
    }
    // The returned element is uninitialized memory already included in count. The caller must
    // assign the whole element at once, because the clear helpers free whatever its pointers hold.
    return &items[count++];
}

// Leaves the pointer dangling, as the other clear helpers do, so they suit only records whose
// array is about to be freed.
void span_clear(ov_ir_span *span) {
    free(span->source);
}

void instruction_clear(ov_ir_instruction *instruction) {
    free(instruction->text);
    free(instruction->text2);
    free(instruction->operands);
    span_clear(&instruction->span);
}

void function_clear(ov_ir_function *function) {
    free(function->name);
    free(function->display_name);
    free(function->owner_class);
    free(function->return_type);
    span_clear(&function->span);
    for (size_t i = 0; i < function->slot_count; ++i) {
        ov_ir_slot *slot = &function->slots[i];
        free(slot->name);
        free(slot->type_name);
        span_clear(&slot->span);
    }
    free(function->slots);
    for (size_t i = 0; i < function->block_count; ++i) {
        ov_ir_block *block = &function->blocks[i];
        // Instruction contents go first, since their pointers can only be reached through the
        // array freed afterwards.
        for (size_t j = 0; j < block->instruction_count; ++j) {
            instruction_clear(&block->instructions[j]);
        }
        free(block->instructions);
        free(block->name);
    }
    free(function->blocks);
}

void class_clear(ov_ir_class *klass) {
    free(klass->name);
    free(klass->base_name);
    span_clear(&klass->span);
    for (size_t i = 0; i < klass->property_count; ++i) {
        free(klass->properties[i].name);
        free(klass->properties[i].type_name);
        span_clear(&klass->properties[i].span);
    }
    free(klass->properties);
    // A method record holds just the id of its function; the function itself is released through
    // the module's function table.
    for (size_t i = 0; i < klass->method_count; ++i) {
        free(klass->methods[i].name);
        span_clear(&klass->methods[i].span);
    }
    free(klass->methods);
}

bool is_top_level(uint32_t kind) {
    return kind == OV_IR_FUNCTION || kind == OV_IR_PROCEDURE;
}

}  // namespace

const char *ov_ir_function_kind_name(uint32_t kind) {
    // The last enumerator is the bound, so the table needs an entry for each value up to it. The
    // kind is unsigned, so one comparison is enough.
    return kind <= OV_IR_PROPERTY_INITIALIZER ? kFunctionKindNames[kind]
                                              : "<invalid-function-kind>";
}

const char *ov_ir_storage_name(uint32_t storage) {
    return storage <= OV_IR_STORAGE_TEMPORARY ? kStorageNames[storage] : "<invalid-storage>";
}

uint32_t ov_ir_module_format_version(const ov_ir_module *module) {
    return module != nullptr ? module->format_version : 0;
}

size_t ov_ir_module_function_count(const ov_ir_module *module) {
    return module != nullptr ? module->function_count : 0;
}

size_t ov_ir_module_class_count(const ov_ir_module *module) {
    return module != nullptr ? module->class_count : 0;
}

const char *ov_ir_module_source_name(const ov_ir_module *module) {
    if (module == nullptr || module->source_name == nullptr) {
        return "<source>";
    }
    return module->source_name;
}

ov_ir_function *ov_ir_function_by_id(const ov_ir_module *module, uint32_t id) {
    // OV_IR_NONE is the largest uint32_t, so this same test turns an unset id into null for any
    // table of ordinary size.
    if (module == nullptr || id >= module->function_count) {
        return nullptr;
    }
    // Points into the module's array, so adding a function can invalidate it. The const of the
    // module does not carry over to the record.
    return &module->functions[id];
}

ov_ir_class *ov_ir_class_by_id(const ov_ir_module *module, uint32_t id) {
    if (module == nullptr || id >= module->class_count) {
        return nullptr;
    }
    return &module->classes[id];
}

ov_ir_function *ov_ir_find_function(const ov_ir_module *module, const char *name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < module->function_count; ++i) {
        ov_ir_function *function = &module->functions[i];
        if (is_top_level(function->kind) && ov_ascii_iequal(function->name, name)) {
            return function;
        }
    }
    return nullptr;
}

ov_ir_class *ov_ir_find_class(const ov_ir_module *module, const char *name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < module->class_count; ++i) {
        if (ov_ascii_iequal(module->classes[i].name, name)) {
            return &module->classes[i];
        }
    }
    return nullptr;
}

ov_ir_function *ov_ir_find_method(const ov_ir_module *module, const char *class_name,
                                  const char *method_name, ov_ir_class **found_class_out) {
    // Cleared before the argument checks, so an early return cannot leave a stale class with the
    // caller.
    if (found_class_out != nullptr) {
        *found_class_out = nullptr;
    }
    if (module == nullptr || class_name == nullptr) {
        return nullptr;
    }
    ov_ir_class *klass = ov_ir_find_class(module, class_name);
    // Base names come from outside input and may form a cycle: visiting more
    // classes than the module has means we are going round one.
    size_t visited = 0;
    while (klass != nullptr) {
        // A chain without repeats visits at most class_count classes. If A extends B and B extends
        // A in a module of two, the visits are A, B, A, and the third exceeds 2 and ends the
        // search.
        if (++visited > module->class_count) {
            return nullptr;
        }
        // A class's own methods are tried before its base's, so an override hides the inherited
        // method.
        for (size_t i = 0; i < klass->method_count; ++i) {
            const ov_ir_method *method = &klass->methods[i];
            if (ov_ascii_iequal(method->name, method_name)) {
                if (found_class_out != nullptr) {
                    *found_class_out = klass;
                }
                // An id outside the function table gives null here although found_class_out has
                // already been set.
                return ov_ir_function_by_id(module, method->function_id);
            }
        }
        if (klass->base_name == nullptr || klass->base_name[0] == '\0') {
            return nullptr;
        }
        // A base name that matches no class yields null, which ends the loop as if the method were
        // not found.
        klass = ov_ir_find_class(module, klass->base_name);
    }
    return nullptr;
}

ov_ir_module *ov_ir_module_new(const char *source_name) {
    // Zeroed memory gives null arrays with zero counts and capacities, the state from which the
    // append functions start growing.
    auto *module = static_cast<ov_ir_module *>(ov_xcalloc(1, sizeof(ov_ir_module)));
    module->format_version = OV_IR_FORMAT_VERSION;
    module->source_name = ov_xstrdup(source_name);
    return module;
}

void ov_ir_span_set(ov_ir_span *span, const char *source, uint64_t offset, int32_t line,
                    int32_t column, uint32_t length) {
    // The old source is freed, so the span must be zeroed or already set, not uninitialized.
    ov_ir_set_text(&span->source, source != nullptr ? source : "<source>");
    span->offset = offset;
    span->line = line;
    span->column = column;
    span->length = length;
}

ov_ir_function *ov_ir_module_add_function(ov_ir_module *module, uint32_t kind, const char *name) {
    // Taken before grow_one raises the count, so the first function gets id 0.
    size_t index = module->function_count;
    ov_ir_function *function =
        grow_one(module->functions, module->function_count, module->function_capacity);
    *function = ov_ir_function{};
    function->id = static_cast<uint32_t>(index);
    function->kind = kind;
    function->name = ov_xstrdup(name);
    function->display_name = ov_xstrdup(name);
    // Defaults are heap copies rather than literals, because function_clear and ov_ir_set_text
    // free these fields.
    function->owner_class = ov_xstrdup("");
    function->return_type = ov_xstrdup("ANY");
    // Zero is a valid index, so the zeroed record must be marked explicitly as having no receiver
    // or entry block.
    function->receiver_slot = OV_IR_NONE;
    function->entry_block = OV_IR_NONE;
    return function;
}

ov_ir_class *ov_ir_module_add_class(ov_ir_module *module, const char *name, const char *base_name) {
    size_t index = module->class_count;
    ov_ir_class *klass = grow_one(module->classes, module->class_count, module->class_capacity);
    *klass = ov_ir_class{};
    klass->id = static_cast<uint32_t>(index);
    klass->name = ov_xstrdup(name);
    // The empty string marks a class without a base and stops the walk in ov_ir_find_method.
    klass->base_name = ov_xstrdup(base_name != nullptr ? base_name : "");
    return klass;
}

void ov_ir_module_add_global(ov_ir_module *module, const char *name, const char *type_name) {
    // The two parallel arrays share one count and one capacity.
    if (module->global_count == module->global_capacity) {
        size_t next = module->global_capacity == 0 ? 4 : module->global_capacity * 2;
        module->global_names =
            static_cast<char **>(ov_xrealloc(module->global_names, next * sizeof(char *)));
        module->global_types =
            static_cast<char **>(ov_xrealloc(module->global_types, next * sizeof(char *)));
        // Recorded once both arrays have been enlarged, so the shared capacity holds for each of
        // them.
        module->global_capacity = next;
    }
    module->global_names[module->global_count] = ov_xstrdup(name);
    module->global_types[module->global_count] =
        ov_xstrdup(type_name != nullptr ? type_name : "ANY");
    ++module->global_count;
}

ov_ir_property *ov_ir_class_add_property(ov_ir_class *klass, const char *name,
                                         const char *type_name) {
    ov_ir_property *property =
        grow_one(klass->properties, klass->property_count, klass->property_capacity);
    *property = ov_ir_property{};
    property->name = ov_xstrdup(name);
    property->type_name = ov_xstrdup(type_name != nullptr ? type_name : "ANY");
    // Function id 0 is valid, so a property without an initializer needs the explicit marker.
    property->initializer = OV_IR_NONE;
    return property;
}

ov_ir_method *ov_ir_class_add_method(ov_ir_class *klass, const char *name, uint32_t function_id) {
    ov_ir_method *method = grow_one(klass->methods, klass->method_count, klass->method_capacity);
    *method = ov_ir_method{};
    method->name = ov_xstrdup(name);
    // Storing an index instead of a pointer keeps the link valid when the function table is
    // reallocated.
    method->function_id = function_id;
    return method;
}

ov_ir_slot *ov_ir_function_add_slot(ov_ir_function *function, const char *name,
                                    const char *type_name, uint32_t storage) {
    size_t index = function->slot_count;
    ov_ir_slot *slot = grow_one(function->slots, function->slot_count, function->slot_capacity);
    *slot = ov_ir_slot{};
    slot->id = static_cast<uint32_t>(index);
    slot->name = ov_xstrdup(name);
    slot->type_name = ov_xstrdup(type_name != nullptr ? type_name : "ANY");
    slot->storage = storage;
    return slot;
}

ov_ir_block *ov_ir_function_add_block(ov_ir_function *function, const char *name) {
    size_t index = function->block_count;
    ov_ir_block *block =
        grow_one(function->blocks, function->block_count, function->block_capacity);
    *block = ov_ir_block{};
    block->id = static_cast<uint32_t>(index);
    block->name = ov_xstrdup(name);
    // Later blocks leave the entry alone, as does the first one if the caller has already chosen
    // an entry.
    if (function->entry_block == OV_IR_NONE) {
        function->entry_block = static_cast<uint32_t>(index);
    }
    return block;
}

ov_ir_instruction *ov_ir_block_add_instruction(ov_ir_block *block, uint32_t opcode) {
    ov_ir_instruction *instruction =
        grow_one(block->instructions, block->instruction_count, block->instruction_capacity);
    *instruction = ov_ir_instruction{};
    instruction->opcode = opcode;
    // Derived from the opcode only at this point, so code that changes the opcode later must set
    // the flags again to keep the two in step.
    instruction->flags = ov_ir_opcode_flags(opcode);
    // Register 0 is a real register, so unused fields cannot stay at zero.
    instruction->result = OV_IR_NONE;
    instruction->a = OV_IR_NONE;
    instruction->b = OV_IR_NONE;
    instruction->c = OV_IR_NONE;
    return instruction;
}

void ov_ir_instruction_add_operand(ov_ir_instruction *instruction, uint32_t operand) {
    *grow_one(instruction->operands, instruction->operand_count, instruction->operand_capacity) =
        operand;
}

void ov_ir_set_text(char **field, const char *text) {
    // Copying before freeing lets the caller pass the field's own current text, or a part of it.
    char *copy = ov_xstrdup(text);
    free(*field);
    *field = copy;
}

void ov_ir_module_free(ov_ir_module *module) {
    if (module == nullptr) {
        return;
    }
    for (size_t i = 0; i < module->function_count; ++i) {
        function_clear(&module->functions[i]);
    }
    free(module->functions);
    for (size_t i = 0; i < module->class_count; ++i) {
        class_clear(&module->classes[i]);
    }
    free(module->classes);
    // One count covers both arrays, since each global adds a name and a type at the same index.
    for (size_t i = 0; i < module->global_count; ++i) {
        free(module->global_names[i]);
        free(module->global_types[i]);
    }
    free(module->global_names);
    free(module->global_types);
    free(module->source_name);
    free(module);
}
