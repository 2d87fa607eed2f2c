// The intermediate representation: the one code model of the system.
//
// Lowering builds it, the bytecode reader decodes every loaded module into it,
// the verifier checks it, the printer lists it, the writer encodes it field by
// field and the interpreter runs it. There is no second instruction form.
//
// Shape: a module holds functions, classes and globals; a function holds slots
// (named storage) and basic blocks; a block holds instructions and ends in
// exactly one terminator. Instructions compute into numbered registers in
// single-assignment form. Every table is indexed from 0 and every function,
// class, slot and block record carries its own index as its id. What each
// instruction field means per opcode is written once, in vm/opcodes.h.
//
// Ownership: every record is owned by its parent and every text field is a heap
// string (ov_xmalloc family) owned by the record that holds it. Nothing is
// shared between modules. Once built a module is read-only and may be read by
// several threads at once.
//
// Arrays are (pointer, count, capacity) triples grown by doubling. The append
// functions below return a pointer into such an array: it stays valid only
// until the next append to the same array.
#ifndef ZARNO_VM_IR_H
#define ZARNO_VM_IR_H

#include <stddef.h>
#include <stdint.h>

#include "vm/opcodes.h"

// A u32 operand, result, receiver slot, entry block or initializer of this
// value names nothing.
constexpr uint32_t OV_IR_NONE = 0xFFFFFFFFu;

constexpr uint32_t OV_IR_FORMAT_VERSION = 1;

// Bit 0 of ov_ir_function.flags; no other bit is defined.
constexpr uint32_t OV_IR_FUNCTION_ASYNC = 1u << 0;

enum ov_ir_function_kind : uint32_t {
    OV_IR_FUNCTION = 0,
    OV_IR_PROCEDURE = 1,
    OV_IR_METHOD = 2,
    OV_IR_CLOSURE = 3,
    OV_IR_PROPERTY_INITIALIZER = 4,
};

enum ov_ir_storage : uint32_t {
    OV_IR_STORAGE_PARAMETER = 0,
    OV_IR_STORAGE_LOCAL = 1,
    OV_IR_STORAGE_PRIVATE = 2,
    OV_IR_STORAGE_PUBLIC = 3,
    OV_IR_STORAGE_STATIC = 4,
    OV_IR_STORAGE_CATCH = 5,
    OV_IR_STORAGE_RECEIVER = 6,
    OV_IR_STORAGE_CAPTURE = 7,
    OV_IR_STORAGE_TEMPORARY = 8,
};

// Source position of a class, property, method, function, slot or instruction.
struct ov_ir_span {
    char *source;     // owned; "<source>" when lowering has none
    uint64_t offset;  // byte offset of the construct
    int32_t line;     // from 1
    int32_t column;   // from 1
    uint32_t length;  // bytes of the construct's token text, at least 1
};

struct ov_ir_slot {
    uint32_t id;       // index in the function's slot table
    char *name;        // unique in the function, ASCII case-insensitively
    char *type_name;   // "ANY" when none
    uint32_t storage;  // ov_ir_storage
    ov_ir_span span;
};

struct ov_ir_instruction {
    uint32_t opcode;  // ov_ir_opcode
    uint32_t flags;   // always ov_ir_opcode_flags(opcode)
    uint32_t result;  // register defined, OV_IR_NONE when the opcode defines none
    uint32_t a;       // operands; meaning per opcode (vm/opcodes.h), OV_IR_NONE unused
    uint32_t b;
    uint32_t c;
    int64_t integer;  // immediates
    double number;
    uint8_t logical;     // 0 or 1
    char *text;          // owned or null: names, operator spellings, literal texts
    char *text2;         // owned or null: a second name
    uint32_t *operands;  // registers (slots for make.closure): argument/element lists
    size_t operand_count;
    size_t operand_capacity;
    ov_ir_span span;
};

struct ov_ir_block {
    uint32_t id;  // index in the function's block table
    char *name;   // label "%s.%u" of a role word and a number; informative only
    ov_ir_instruction *instructions;
    size_t instruction_count;
    size_t instruction_capacity;
};

struct ov_ir_function {
    uint32_t id;         // index in the module's function table
    uint32_t kind;       // ov_ir_function_kind
    uint32_t flags;      // OV_IR_FUNCTION_ASYNC, allowed on kinds 0 to 2 only
    char *name;          // the name calls and exports use
    char *display_name;  // the name of listings, traces and messages
    char *owner_class;   // class of a method or property initializer, "" otherwise
    char *return_type;   // declared result type word, "ANY" when none
    ov_ir_span span;
    ov_ir_slot *slots;
    size_t slot_count;
    size_t slot_capacity;
    uint64_t parameter_count;  // slots of storage parameter
    uint64_t capture_count;    // slots of storage capture (closures only)
    uint32_t receiver_slot;    // the receiver slot of methods and initializers, else NONE
    ov_ir_block *blocks;
    size_t block_count;
    size_t block_capacity;
    uint32_t entry_block;     // where execution starts; NONE until a block exists
    uint32_t register_count;  // value registers
    uint32_t iterator_count;  // FOR EACH iterators
};

struct ov_ir_property {
    char *name;
    char *type_name;       // "ANY" when none
    uint32_t initializer;  // function id of the property initializer, or NONE
    ov_ir_span span;
};

struct ov_ir_method {
    char *name;
    uint32_t function_id;  // a function of kind method owned by this class
    ov_ir_span span;
};

struct ov_ir_class {
    uint32_t id;      // index in the module's class table
    char *name;       // non-empty
    char *base_name;  // class of the same module it extends, or ""
    ov_ir_span span;
    ov_ir_property *properties;
    size_t property_count;
    size_t property_capacity;
    ov_ir_method *methods;
    size_t method_count;
    size_t method_capacity;
};

struct ov_ir_module {
    uint32_t format_version;  // OV_IR_FORMAT_VERSION
    char *source_name;        // non-empty
    uint64_t import_count;    // imports live in the bytecode metadata; operands index them
    ov_ir_function *functions;
    size_t function_count;
    size_t function_capacity;
    ov_ir_class *classes;
    size_t class_count;
    size_t class_capacity;
    char **global_names;  // parallel to global_types; unique ASCII case-insensitively
    char **global_types;
    size_t global_count;
    size_t global_capacity;
};

// ---- names of the enumerations ----

// "function", "procedure", "method", "closure", "property-initializer";
// "<invalid-function-kind>" above 4.
const char *ov_ir_function_kind_name(uint32_t kind);

// "parameter" ... "temporary"; "<invalid-storage>" above 8.
const char *ov_ir_storage_name(uint32_t storage);

// ---- reading a module ----

uint32_t ov_ir_module_format_version(const ov_ir_module *module);  // 0 for null
size_t ov_ir_module_function_count(const ov_ir_module *module);    // 0 for null
size_t ov_ir_module_class_count(const ov_ir_module *module);       // 0 for null

// The source name; "<source>" for a null module or one without a name.
const char *ov_ir_module_source_name(const ov_ir_module *module);

// The record at index `id`; null for a null module or an id not below the count.
ov_ir_function *ov_ir_function_by_id(const ov_ir_module *module, uint32_t id);
ov_ir_class *ov_ir_class_by_id(const ov_ir_module *module, uint32_t id);

// First function of kind function or procedure named `name` (ASCII
// case-insensitively); methods, closures and initializers are never found.
// Null when none or either argument is null.
ov_ir_function *ov_ir_find_function(const ov_ir_module *module, const char *name);

// First class named `name` (ASCII case-insensitively); null when none.
ov_ir_class *ov_ir_find_class(const ov_ir_module *module, const char *name);

// The function of method `method_name` of class `class_name`, searched along
// the base-class chain (first class of each name only). `found_class_out`
// (optional) is set to null first, then to the class that declares the method.
// A cycle of base names ends the search with null.
ov_ir_function *ov_ir_find_method(const ov_ir_module *module, const char *class_name,
                                  const char *method_name, ov_ir_class **found_class_out);

// ---- building a module (lowering, the reader, tests) ----
// Texts given to these functions are copied; null texts stay null unless said.
// Running out of memory ends the process (ov_xmalloc family).

// A new empty module: format version 1, the given source name, no imports.
ov_ir_module *ov_ir_module_new(const char *source_name);

// Fills `span` with a copy of `source` ("<source>" for null) and the position.
void ov_ir_span_set(ov_ir_span *span, const char *source, uint64_t offset, int32_t line,
                    int32_t column, uint32_t length);

// Appends a function with id = its index, the given kind and name, display
// name = name, owner class "", return type "ANY", receiver slot and entry
// block NONE, and no slots, blocks, registers or iterators.
ov_ir_function *ov_ir_module_add_function(ov_ir_module *module, uint32_t kind, const char *name);

// Appends a class with id = its index, the name and base name ("" for null).
ov_ir_class *ov_ir_module_add_class(ov_ir_module *module, const char *name, const char *base_name);

// Appends a global; a null type name becomes "ANY".
void ov_ir_module_add_global(ov_ir_module *module, const char *name, const char *type_name);

// Appends a property (initializer NONE) or a method record to a class.
ov_ir_property *ov_ir_class_add_property(ov_ir_class *klass, const char *name,
                                         const char *type_name);
ov_ir_method *ov_ir_class_add_method(ov_ir_class *klass, const char *name, uint32_t function_id);

// Appends a slot with id = its index; a null type name becomes "ANY". Does not
// touch parameter_count, capture_count or receiver_slot.
ov_ir_slot *ov_ir_function_add_slot(ov_ir_function *function, const char *name,
                                    const char *type_name, uint32_t storage);

// Appends an empty block with id = its index; the first block added becomes the
// entry block when none is set.
ov_ir_block *ov_ir_function_add_block(ov_ir_function *function, const char *name);

// Appends an instruction with the opcode, its table flags, result and operands
// NONE, zero immediates and no texts.
ov_ir_instruction *ov_ir_block_add_instruction(ov_ir_block *block, uint32_t opcode);

// Appends one entry to an instruction's operand list.
void ov_ir_instruction_add_operand(ov_ir_instruction *instruction, uint32_t operand);

// Replaces a text field (`*field`, e.g. &instruction->text) with a copy of
// `text` (null allowed), freeing the old one.
void ov_ir_set_text(char **field, const char *text);

// Frees the module and everything it owns. Null is accepted.
void ov_ir_module_free(ov_ir_module *module);

#endif  // ZARNO_VM_IR_H
