// The front-end pipeline and the write options derived from the semantic
// model (see compile.h).
#include "compiler/compile.h"

#include <stdlib.h>

#include "compiler/lexer.h"
#include "compiler/lower.h"
#include "compiler/parser.h"
#include "runtime/platform/platform.h"
#include "vm/ir_verify.h"

// Drives the compiler stages over one unit and turns the resulting model into bytecode write
// options. ov_compile_unit_build runs ov_compile_unit_analyze first, then lowers and verifies;
// each stage stores its result in the unit, so a failure leaves the earlier results there for
// ov_compile_unit_free. Analysis overwrites the unit without freeing it, so a used unit must be
// freed before it is used again. The write plan is a separate record that borrows its texts from
// the model and must be dropped before it.
bool ov_compile_unit_analyze(ov_compile_unit *unit, const char *source_name, const char *text,
                             ov_diag *diagnostics) {
    if (unit == nullptr || diagnostics == nullptr) {
        return false;
    }
    *unit = ov_compile_unit{};
    const char *name = source_name != nullptr && source_name[0] != '\0' ? source_name : "<source>";
    unit->tokens = ov_lex_source(name, text, diagnostics);
    // The test covers the caller's whole list, so an error already there before the call also
    // stops the work after lexing.
    if (ov_diag_has_errors(diagnostics)) {
        return false;
    }
    unit->program = ov_parse_program(&unit->tokens, diagnostics);
    // A tree returned along with errors stays in the unit and is freed with it.
    if (unit->program == nullptr || ov_diag_has_errors(diagnostics)) {
        return false;
    }
    unit->model = ov_semantic_analyze(unit->program, diagnostics);
    return unit->model != nullptr && !ov_diag_has_errors(diagnostics);
}

bool ov_compile_unit_build(ov_compile_unit *unit, const char *source_name, const char *text,
                           ov_diag *diagnostics) {
    if (!ov_compile_unit_analyze(unit, source_name, text, diagnostics)) {
        return false;
    }
    unit->module = ov_ir_lower_program(unit->program, unit->model, diagnostics);
    if (unit->module == nullptr) {
        return false;
    }
    // Lowering of an analysed tree should always verify; a finding here is a
    // compiler fault, reported like any other rather than written to a file.
    if (!ov_ir_verify(unit->module, diagnostics)) {
        // Freed and cleared together, so the module is either verified or null and
        // ov_compile_unit_free cannot free it twice. Tokens, tree and model stay.
        ov_ir_module_free(unit->module);
        unit->module = nullptr;
        return false;
    }
    return true;
}

void ov_compile_unit_free(ov_compile_unit *unit) {
    if (unit == nullptr) {
        return;
    }
    // Runs against the order of creation because later results point into earlier ones, as the
    // model does into the tree. After a failed stage some of these pointers are null.
    ov_ir_module_free(unit->module);
    ov_semantic_model_free(unit->model);
    ov_ast_free(unit->program);
    ov_token_array_free(&unit->tokens);
    *unit = ov_compile_unit{};
}

void ov_compile_write_plan_init(ov_compile_write_plan *plan, const ov_semantic_model *model) {
    if (plan == nullptr) {
        return;
    }
    *plan = ov_compile_write_plan{};
    ov_bytecode_write_options_init(&plan->options);
    if (model == nullptr) {
        return;
    }
    plan->options.module_name = ov_semantic_module_name(model);
    const char *version = ov_semantic_module_version(model);
    // A model without a version keeps the default set by the init call above.
    if (version != nullptr) {
        plan->options.module_version = version;
    }

    size_t import_count = ov_semantic_import_count(model);
    // With no imports the array stays null and the count 0, so the loop does not run.
    if (import_count > 0) {
        plan->imports = static_cast<ov_bytecode_import_spec *>(
            ov_xcalloc(import_count, sizeof(ov_bytecode_import_spec)));
    }
    for (size_t i = 0; i < import_count; ++i) {
        ov_semantic_import import{};
        // Every index below the count exists; the row is filled in any case so
        // that the counts of the IR and the options always agree.
        (void)ov_semantic_import_at(model, i, &import);
        ov_bytecode_import_spec *spec = ov_bytecode_import_spec_init(&plan->imports[i]);
        spec->module = import.module_name;
        spec->constraint = import.version_constraint;
        spec->symbol = import.symbol_name;
        spec->local_name = import.local_name;
        spec->kind = static_cast<uint32_t>(import.kind);
        // Reduces any non-zero flag to exactly 1.
        spec->optional = import.optional != 0 ? 1 : 0;
    }
    // The options only point at the array; the plan's own pointer is the one that gets freed.
    plan->options.imports = plan->imports;
    plan->options.import_count = import_count;

    size_t export_count = ov_semantic_export_count(model);
    if (export_count > 0) {
        plan->exports = static_cast<ov_bytecode_export_spec *>(
            ov_xcalloc(export_count, sizeof(ov_bytecode_export_spec)));
    }
    for (size_t i = 0; i < export_count; ++i) {
        ov_semantic_export record{};
        (void)ov_semantic_export_at(model, i, &record);
        ov_bytecode_export_spec *spec = ov_bytecode_export_spec_init(&plan->exports[i]);
        // The outside name goes into symbol and the name inside the module into target.
        spec->symbol = record.exported_name;
        spec->target = record.local_name;
        spec->kind = static_cast<uint32_t>(record.kind);
    }
    plan->options.exports = plan->exports;
    plan->options.export_count = export_count;
}

void ov_compile_write_plan_free(ov_compile_write_plan *plan) {
    if (plan == nullptr) {
        return;
    }
    // Only the arrays are freed, since their texts belong to the model. A plan without imports or
    // exports holds null here, which free ignores.
    free(plan->imports);
    free(plan->exports);
    *plan = ov_compile_write_plan{};
}
