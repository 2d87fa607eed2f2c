// Private records and functions of IR lowering (lower_*.cpp).
//
// Invariants:
// - IR records are reached by id, never by a pointer kept across an append:
//   adding a closure function moves the module's function table, and adding
//   an instruction moves its block's instruction array. A pointer returned by
//   an emit function is filled at once and then dropped.
// - Name indexes hold views of texts owned by IR records (slot, global,
//   function and class names are heap strings that never move), keyed ASCII
//   case-insensitively; the first record of a name is the one kept.
// - The pending queue only grows and is processed strictly in order, so a
//   function's body is lowered exactly once.
#ifndef ZARNO_COMPILER_LOWER_INTERNAL_H
#define ZARNO_COMPILER_LOWER_INTERNAL_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compiler/lower.h"
#include "compiler/name_resolve.h"
#include "runtime/ast.h"
#include "runtime/diag.h"
#include "vm/ir.h"

// ---------------------------------------------------------------------------
// Case-insensitive name index

struct ov_lower_name_hash {
    size_t operator()(std::string_view name) const noexcept;
};

struct ov_lower_name_equal {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// Name -> id of the first record of that name.
using lower_name_index =
    std::unordered_map<std::string_view, uint32_t, ov_lower_name_hash, ov_lower_name_equal>;

// The id of `name`, or OV_IR_NONE.
uint32_t ov_lower_index_find(const lower_name_index &index, const char *name);

// ---------------------------------------------------------------------------
// Working records

enum lower_pending_kind : uint32_t {
    LOWER_PENDING_ROUTINE = 0,  // FUNCTION, PROCEDURE or METHOD
    LOWER_PENDING_PROPERTY = 1,
    LOWER_PENDING_CLOSURE = 2,
};

struct ov_ir_pending_function {
    lower_pending_kind kind;
    const ov_ast_node *declaration;           // the routine, PropertyDecl or CodeBlock node
    const ov_ast_node *expression;            // initializer or closure body; null for routines
    uint32_t function;                        // IR function id
    std::vector<uint32_t> captured_slots;     // slot indexes in the enclosing function
    std::vector<std::string> captured_names;  // parallel to captured_slots
    bool slots_prepared;
};

struct ov_ir_lowering_state {
    ov_ir_module *module;            // owned until returned
    const ov_semantic_model *model;  // borrowed; may be null
    ov_diag *diagnostics;            // borrowed
    std::vector<ov_ir_pending_function> pending;
    uint64_t closure_counter;
    uint64_t temporary_counter;
    lower_name_index routines;  // functions of kind function or procedure
    lower_name_index globals;   // index into the module's global arrays
    lower_name_index classes;
    std::vector<lower_name_index> slots;  // per function id
};

struct ov_ir_loop_target {
    uint32_t exit_block;
    uint32_t continue_block;
    uint64_t handler_depth;
};

struct ov_ir_function_lowering {
    ov_ir_lowering_state *state;
    uint32_t function;       // id of the function being lowered
    uint32_t current_block;  // OV_IR_NONE: none
    std::vector<ov_ir_loop_target> loops;
    uint64_t handler_depth;
};

// ---------------------------------------------------------------------------
// Module level (lower_program.cpp)

ov_ir_function *ov_lower_function(const ov_ir_function_lowering *context);
// Fills a span from a node ("<source>", offset 0, line 1, column 1, length 1
// without one).
void ov_lower_span_from_node(ov_ir_span *span, const ov_ast_node *node);
// Adds a slot (or returns the existing one of that name) to function `id`.
uint32_t ov_lower_function_add_slot(ov_ir_lowering_state *state, uint32_t function_id,
                                    const char *name, const char *type_name, uint32_t storage,
                                    const ov_ast_node *node);
// The slot of `name` in function `id`, or OV_IR_NONE.
uint32_t ov_lower_function_find_slot(const ov_ir_lowering_state *state, uint32_t function_id,
                                     const char *name);
// The resolver's environment over the IR records of the function being lowered.
void ov_lower_name_environment(ov_ir_function_lowering *context, ov_name_environment *environment);
// Creates the closure function of a CodeBlock met in the function being
// lowered, with its pending entry, and returns the entry's index.
uint32_t ov_lower_add_closure(ov_ir_function_lowering *context, const ov_ast_node *code_block);

// Adds an error diagnostic at the node (its text's length, 1 without text).
void lower_error(ov_ir_lowering_state *state, const char *code, const ov_ast_node *node,
                 const char *format, ...) __attribute__((format(printf, 4, 5)));

// The node's text, or null for a missing node.
const char *ov_lower_text(const ov_ast_node *node);
bool ov_lower_has_text(const ov_ast_node *node);

// ---------------------------------------------------------------------------
// Bodies (lower_stmt.cpp, lower_expr.cpp)

// Appends a block named "<role>.<id>" to the function; returns its id.
uint32_t ov_lower_new_block(ov_ir_function_lowering *context, const char *role);
// Whether the current block is absent or ends in a terminator.
bool ov_lower_block_terminated(const ov_ir_function_lowering *context);
// Appends an instruction to the current block (OVI4002 when there is none or
// it is terminated). The pointer is valid until the next append.
ov_ir_instruction *ov_lower_emit(ov_ir_function_lowering *context, uint32_t opcode,
                                 const ov_ast_node *node);
// `jump` to `target` when the current block is not terminated.
void ov_lower_jump_if_open(ov_ir_function_lowering *context, uint32_t target,
                           const ov_ast_node *node);
// A new temporary slot "$tmp<n>" of the function.
uint32_t ov_lower_temporary(ov_ir_function_lowering *context, const char *type_name,
                            const ov_ast_node *node);
// Emits `store.slot` of `value` into `slot`.
void ov_lower_store_slot(ov_ir_function_lowering *context, uint32_t slot, uint32_t value,
                         const ov_ast_node *node);
// Emits `load.slot` and returns its register.
uint32_t ov_lower_load_slot(ov_ir_function_lowering *context, uint32_t slot,
                            const ov_ast_node *node);

void lower_block(ov_ir_function_lowering *context, const ov_ast_node *block);
// The register holding the value, or OV_IR_NONE.
uint32_t lower_expression(ov_ir_function_lowering *context, const ov_ast_node *node);

#endif  // ZARNO_COMPILER_LOWER_INTERNAL_H
