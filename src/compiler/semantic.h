// Semantic analysis: checks a Program tree and builds the semantic model.
//
// The model holds the module's name and version, its IMPORT and EXPORT
// records, the callables (built-ins, imported routines and the module's own
// FUNCTIONs and PROCEDUREs), the classes and a tree of scopes with every
// declared name, its kind and its static type. Every problem becomes a
// diagnostic (errors OV2000 to OV2049, warnings OVW2101 to OVW2104) in the
// caller's list; the analysis never stops early and always returns a model.
//
// Callers run the analysis only when lexing and parsing reported no error and
// use the model only when the analysis reported none either. The model points
// into the analysed tree (routine and class records keep node pointers), so the
// caller frees the model first, then the tree, then the token array.
#ifndef ZARNO_COMPILER_SEMANTIC_H
#define ZARNO_COMPILER_SEMANTIC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/ast.h"
#include "runtime/diag.h"

// Opaque: read through the accessors below.
struct ov_semantic_model;

// One IMPORT declaration. Copies handed out by the accessors borrow their
// strings from the model and become invalid when it is freed.
struct ov_semantic_import {
    const char *module_name;         // dotted module name
    const char *version_constraint;  // "" when the IMPORT names none
    const char *symbol_name;         // name exported by the other module
    const char *local_name;          // name the importing source uses
    int32_t kind;                    // ov_module_symbol_kind
    uint8_t optional;                // IMPORT OPTIONAL
    ov_source_location location;     // of the IMPORT declaration
};

// One EXPORT declaration; strings borrowed from the model as above.
struct ov_semantic_export {
    const char *exported_name;
    const char *local_name;
    int32_t kind;  // ov_module_symbol_kind
    ov_source_location location;
};

// Analyses `program` (borrowed; it must outlive the model) and reports into
// `diagnostics` (borrowed; may be null, then nothing is reported). Never returns
// null; the caller frees the model with ov_semantic_model_free.
ov_semantic_model *ov_semantic_analyze(const ov_ast_node *program, ov_diag *diagnostics);

// Frees the model and everything it owns; never touches the tree. Null ignored.
void ov_semantic_model_free(ov_semantic_model *model);

// Writes the text dump of the model. Nothing when either argument is null.
void ov_semantic_model_print(const ov_semantic_model *model, FILE *stream);

// The MODULE declaration's name and version (borrowed from the model); null for
// a null model or a source without MODULE.
const char *ov_semantic_module_name(const ov_semantic_model *model);
const char *ov_semantic_module_version(const ov_semantic_model *model);

// Number of import and export records; 0 for a null model.
size_t ov_semantic_import_count(const ov_semantic_model *model);
size_t ov_semantic_export_count(const ov_semantic_model *model);

// Copies the record at `index` into *out and returns true; false for a null
// model, a null out or an index not below the count.
bool ov_semantic_import_at(const ov_semantic_model *model, size_t index, ov_semantic_import *out);
bool ov_semantic_export_at(const ov_semantic_model *model, size_t index, ov_semantic_export *out);

// The first import whose local name equals `local_name` ASCII
// case-insensitively: copies it into *out and its index into *index_out
// (either may be null) and returns true. False for a null model or name, or no
// match.
bool ov_semantic_find_import(const ov_semantic_model *model, const char *local_name,
                             ov_semantic_import *out, size_t *index_out);

#endif  // ZARNO_COMPILER_SEMANTIC_H
