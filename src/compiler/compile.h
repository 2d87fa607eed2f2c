// The front end as one call, for tools and tests: source text to a verified
// IR module, and the bytecode write options that belong to it.
//
// The stages run in the one order every caller must keep: lex; parse only when
// lexing reported no error; analyse only when parsing reported none; lower
// only when analysis reported none; verify what lowering made. Every finding
// of every stage goes to the caller's diagnostics list, so a tool prints them
// all with ov_diag_print_source.
//
// Write options come from the semantic model, never from a second reading of
// the source: the module name and version of MODULE, the imports in the
// model's order (call.import operands are indexes into that order, and the
// writer refuses an import count that differs from the IR's) and the exports.
#ifndef ZARNO_COMPILER_COMPILE_H
#define ZARNO_COMPILER_COMPILE_H

#include <stddef.h>

#include "compiler/semantic.h"
#include "compiler/token.h"
#include "runtime/ast.h"
#include "runtime/diag.h"
#include "vm/bytecode.h"
#include "vm/ir.h"

// Everything one compilation made. The tokens point into the source text and
// the model into the tree, so the text must outlive the unit, and the unit is
// released as a whole with ov_compile_unit_free.
struct ov_compile_unit {
    ov_token_array tokens;
    ov_ast_node *program;      // null when lexing failed
    ov_semantic_model *model;  // null when an earlier stage failed
    ov_ir_module *module;      // null unless every stage passed
};

// Compiles the NUL-terminated `text` (borrowed; must outlive the unit) named
// `source_name` (borrowed; null gives "<source>"). Returns true when `unit`
// holds a verified module; false when `diagnostics` holds an error, with the
// stages that ran kept in `unit`. A null unit or list gives false.
[[nodiscard]] bool ov_compile_unit_build(ov_compile_unit *unit, const char *source_name,
                                         const char *text, ov_diag *diagnostics);

// The checking stages only: lex, parse and analyse, each while no error is reported, leaving
// `module` null. True when `unit` holds a model and `diagnostics` no error; the same record and
// rules as ov_compile_unit_build, for callers that only ask whether a text compiles or read its
// declarations.
[[nodiscard]] bool ov_compile_unit_analyze(ov_compile_unit *unit, const char *source_name,
                                           const char *text, ov_diag *diagnostics);

// Frees the module, the model, the tree and the tokens, in that order, and
// empties the record. Null ignored.
void ov_compile_unit_free(ov_compile_unit *unit);

// Write options filled from a semantic model. `options` points into the two
// arrays, whose texts are borrowed from the model: the plan is valid while
// the model lives.
struct ov_compile_write_plan {
    ov_bytecode_write_options options;
    ov_bytecode_import_spec *imports;  // owned; one per model import, in its order
    ov_bytecode_export_spec *exports;  // owned; one per model export
};

// Fills `plan` from `model` (null: the writer's defaults, no imports). With no
// EXPORT declaration the writer's default applies: every function, procedure
// and class is exported. Null plan ignored.
void ov_compile_write_plan_init(ov_compile_write_plan *plan, const ov_semantic_model *model);

// Frees the arrays and empties the plan. Null ignored.
void ov_compile_write_plan_free(ov_compile_write_plan *plan);

#endif  // ZARNO_COMPILER_COMPILE_H
