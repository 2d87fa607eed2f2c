// IR lowering: an analysed Program tree becomes an IR module (vm/ir.h).
//
// Lowering is the last stage of the front end. It assumes a tree that parsed
// and analysed without error and reports only what it cannot express in the
// IR (codes OVI4002 to OVI4014 and OVI4018); it performs no type checks and
// no constant folding. Names are resolved through the resolver that semantic
// analysis uses (compiler/name_resolve.h), so a call or identifier denotes in
// the compiled code what analysis checked.
//
// The module keeps no link to the tree: every text is copied and every record
// carries a source span of its own. Calls through an import refer to the
// import by its index in the semantic model's import list, which is therefore
// the order the bytecode import table must have (see compiler/compile.h).
#ifndef ZARNO_COMPILER_LOWER_H
#define ZARNO_COMPILER_LOWER_H

#include "compiler/semantic.h"
#include "runtime/ast.h"
#include "runtime/diag.h"
#include "vm/ir.h"

// Lowers `program` (borrowed; a Program node) with the imports of `model`
// (borrowed; null means a module without imports) and reports into
// `diagnostics` (borrowed). Returns a new module owned by the caller (freed
// with ov_ir_module_free), or null: without any diagnostic when `program` or
// `diagnostics` is null or `program` is no Program node; and whenever the
// list holds an error after lowering, errors from before the call included.
// Deep trees (up to the parser's tree-depth bound) are lowered on a stack
// sized for them.
[[nodiscard]] ov_ir_module *ov_ir_lower_program(const ov_ast_node *program,
                                                const ov_semantic_model *model,
                                                ov_diag *diagnostics);

#endif  // ZARNO_COMPILER_LOWER_H
