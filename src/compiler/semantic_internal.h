// Private records and functions of semantic analysis.
//
// Invariants:
// - Every scope, symbol, routine and class record is allocated on its own and
//   kept by pointer, so a pointer handed out stays valid while arrays grow.
// - Scope parents form chains that end at the global scope: inheritance cycles
//   are broken before anything walks a class chain, and every walk over a
//   chain is bounded by the number of scopes anyway.
// - Strings of the model are owned by it; tree nodes are borrowed.
#ifndef ZARNO_COMPILER_SEMANTIC_INTERNAL_H
#define ZARNO_COMPILER_SEMANTIC_INTERNAL_H

#include <stdarg.h>
#include <stdint.h>

#include <vector>

#include "compiler/name_resolve.h"
#include "compiler/semantic.h"
#include "runtime/ast.h"
#include "runtime/diag.h"

enum sem_scope_kind : uint32_t {
    SEM_SCOPE_GLOBAL = 0,
    SEM_SCOPE_CLASS = 1,
    SEM_SCOPE_ROUTINE = 2,  // FUNCTION, PROCEDURE and METHOD bodies
    SEM_SCOPE_CATCH = 3,
    SEM_SCOPE_CODEBLOCK = 4,
};

// Where a callable came from; scope symbols keep SEM_ORIGIN_SCOPE.
enum sem_origin : uint8_t {
    SEM_ORIGIN_SCOPE = 0,
    SEM_ORIGIN_BUILTIN = 1,
    SEM_ORIGIN_IMPORT = 2,
    SEM_ORIGIN_ROUTINE = 3,
};
constexpr uint32_t SEM_ORIGIN_COUNT = 4;

struct sem_symbol {
    char *name;        // as declared
    char *upper_name;  // upper-case copy
    uint32_t kind;     // ov_symbol_kind
    uint32_t type;     // ov_type_kind
    ov_source_location location;
    uint64_t min_args;  // callables only
    uint64_t max_args;  // callables only; OV_BUILTIN_UNBOUNDED: no upper limit
    uint8_t used;
    uint8_t assigned;
    uint8_t async;
    uint8_t origin;  // sem_origin
};

// Names to the first record of each name, ASCII case folded: open addressing
// over an array of record numbers, whose names the owner supplies. A record
// is entered only when no earlier one has its name, so a lookup finds what a
// scan in declaration order would, at a cost independent of the count. Most
// scopes hold a handful of names, and for those a scan of the records costs
// less than building a table: the table is built only once there are more
// than SEM_NAME_TABLE_SCAN records.
struct sem_name_table {
    uint64_t *slots;    // record index + 1; 0 is an empty slot
    uint64_t capacity;  // a power of two, or 0 while the records are scanned
    uint64_t count;
    uint64_t records;  // records offered so far: indexes 0 to records - 1
};
constexpr uint64_t SEM_NAME_TABLE_SCAN = 8;

// The name of record `index`, supplied by the table's owner; a record without
// a name (null) is never entered.
using sem_name_of = const char *(*)(const void *owner, uint64_t index);

// The first record named `name` (ASCII case-insensitively), or -1.
int64_t ov_sem_name_table_find(const sem_name_table *table, const char *name, const void *owner,
                               sem_name_of name_of);
// Enters record `index` under its name unless a record of that name is there.
// Records are offered once each, in index order; a table that holds only some
// of its owner's records is given a `name_of` that has no name for the others.
void ov_sem_name_table_add(sem_name_table *table, uint64_t index, const void *owner,
                           sem_name_of name_of);
// Makes room for `records` records without growing again; a table that
// would still be scanned is left as it is.
void ov_sem_name_table_reserve(sem_name_table *table, uint64_t records, const void *owner,
                               sem_name_of name_of);
void ov_sem_name_table_free(sem_name_table *table);

struct sem_scope {
    char *name;
    sem_scope *parent;  // null only for the global scope
    sem_symbol **symbols;
    uint64_t count;
    uint64_t capacity;
    sem_scope_kind kind;
    sem_name_table names;  // the symbols by name
};

struct sem_routine {
    const ov_ast_node *declaration;
    const ov_ast_node *body;                  // last Block child, or null
    const ov_ast_node *header_parameters;     // Parameters child "HEADER", or null
    const ov_ast_node *statement_parameters;  // PARAMETERS/LPARAMETERS in effect, or null
    const ov_ast_node *class_node;            // methods only
    sem_scope *scope;
    int64_t callable;  // index in the callables, -1 for methods and unregistered routines
    uint32_t result_type;
    uint64_t parameter_count;
    uint8_t function;  // FUNCTION, or METHOD declared with AS
    uint8_t method;
    uint8_t async;
};

struct sem_class {
    const ov_ast_node *node;
    const ov_ast_node *base;  // the base's ClassDecl once resolved, else null
    sem_scope *scope;
    uint64_t index;  // place in the model's class list
    uint32_t visit;  // 0 not visited, 1 in progress, 2 done (cycle check)
};

struct ov_semantic_model {
    sem_scope *global;
    char *module_name;
    char *module_version;
    ov_semantic_import *imports;  // strings owned by the model
    uint64_t import_count;
    uint64_t import_capacity;
    ov_semantic_export *exports;  // strings owned by the model
    uint64_t export_count;
    uint64_t export_capacity;
    sem_scope **scopes;  // every scope, the global one first, in creation order
    uint64_t scope_count;
    uint64_t scope_capacity;
    sem_symbol **callables;
    uint64_t callable_count;
    uint64_t callable_capacity;
    sem_routine **routines;
    uint64_t routine_count;
    uint64_t routine_capacity;
    sem_class **classes;
    uint64_t class_count;
    uint64_t class_capacity;
    // The callables by name: any origin, and one table per origin.
    sem_name_table callable_names;
    sem_name_table callable_names_by_origin[SEM_ORIGIN_COUNT];
    sem_name_table class_names;
    // Every name declared in some class scope (THIS included), so that a
    // lookup of any other name passes a chain of base classes in one step
    // instead of probing each of them: a long inheritance chain would make
    // every such lookup cost its length.
    const char **class_member_names;  // borrowed from the symbols
    uint64_t class_member_count;
    uint64_t class_member_capacity;
    sem_name_table class_member_table;
    // Set once inheritance cycles are broken: from then on every class chain
    // ends at the global scope.
    bool class_chains_end;
    sem_name_table import_names;  // by local name
    uint64_t suggestion_searches;  // did-you-mean searches made so far
    // Scopes entered by the walks along scope chains (lookups of a name from
    // an inner scope outward), counted so that tests can check the work of a
    // source grows with its size; nothing else reads it.
    mutable uint64_t scope_steps;
};

// Did-you-mean searches made for one model. Each search scans every name in
// reach, so an unbounded number would make a source full of unknown names cost
// the square of its size; each search comes with an error of its own, and a
// listing shows only the first 100 diagnostics of a source, so a suggestion
// past this many would not be printed anyway.
constexpr uint64_t SEM_SUGGESTION_SEARCHES = 100;

// The state while one body or one property initializer is analysed.
struct sem_context {
    ov_semantic_model *model;
    ov_diag *diagnostics;
    sem_routine *routine;
    const ov_ast_node *class_node;  // methods and property initializers
    sem_scope *scope;               // current scope
    int32_t loop_depth;
};

// A constant known at compile time.
enum sem_constant_kind : uint32_t {
    SEM_CONST_NONE = 0,
    SEM_CONST_LOGICAL = 1,
    SEM_CONST_NUMERIC = 2,
    SEM_CONST_NULL = 3,
};

struct sem_value {
    uint32_t type;  // ov_type_kind
    sem_constant_kind constant;
    bool logical;
    double number;
};

struct sem_flow {
    bool completes;       // control can reach the end
    bool always_returns;  // every path ends in RETURN
};

// ---------------------------------------------------------------------------
// Model records (semantic_model.cpp)

ov_semantic_model *ov_sem_model_new(void);
sem_scope *ov_sem_scope_new(ov_semantic_model *model, const char *name, sem_scope *parent,
                            sem_scope_kind kind);
sem_symbol *ov_sem_scope_add_symbol(sem_scope *scope, const char *name, uint32_t kind,
                                    uint32_t type, const ov_source_location *location);
sem_symbol *ov_sem_scope_find_own(const sem_scope *scope, const char *name);
// The first symbol of the name along the chain from `scope` to the global scope.
sem_symbol *ov_sem_scope_lookup(const ov_semantic_model *model, const sem_scope *scope,
                                const char *name);
sem_symbol *ov_sem_callable_find(const ov_semantic_model *model, const char *name);
// The index of the first callable of `origin` named `name`, or -1.
int64_t ov_sem_callable_find_origin(const ov_semantic_model *model, const char *name,
                                    sem_origin origin);
// Makes room for `more` callables of `origin` beyond those there are.
void ov_sem_callables_reserve(ov_semantic_model *model, uint64_t more, sem_origin origin);
sem_symbol *ov_sem_callable_add(ov_semantic_model *model, const char *name, uint32_t kind,
                                uint32_t type, const ov_source_location *location,
                                uint64_t min_args, uint64_t max_args, sem_origin origin);
sem_routine *ov_sem_routine_add(ov_semantic_model *model);
sem_class *ov_sem_class_add(ov_semantic_model *model, const ov_ast_node *node, sem_scope *scope);
sem_class *ov_sem_class_find(const ov_semantic_model *model, const char *name);
// Adds a symbol of a class scope to the names declared in class scopes.
void ov_sem_class_member_note(ov_semantic_model *model, const sem_symbol *symbol);
// True when some class scope declares `name` (ASCII case folded).
bool ov_sem_class_member_known(const ov_semantic_model *model, const char *name);
// Did-you-mean candidates: along the scope chain, or over the callables.
const char *ov_sem_best_scope_suggestion(ov_semantic_model *model, const sem_scope *scope,
                                         const char *name);
const char *ov_sem_best_callable_suggestion(ov_semantic_model *model, const char *name);
// Upper bound of links on any scope chain: walks stop after it.
uint64_t ov_sem_chain_limit(const ov_semantic_model *model);
// Appends a record with copies of its strings; removes one record.
void ov_sem_import_add(ov_semantic_model *model, const ov_semantic_import *record);
void ov_sem_export_add(ov_semantic_model *model, const ov_semantic_export *record);
// Drops every export whose `keep` entry is 0, in one pass, keeping the order.
void ov_sem_exports_keep(ov_semantic_model *model, const std::vector<uint8_t> &keep);

// ---------------------------------------------------------------------------
// Diagnostics (semantic_model.cpp)

// The node's text, or "" for a node without one.
const char *ov_sem_text(const ov_ast_node *node);
// Source name of a location, "<source>" when it has none.
const char *ov_sem_source_name(const ov_source_location *location);
// Reports at the node with the length of its text (1 without text).
void ov_sem_report(ov_diag *diagnostics, ov_diag_severity severity, const char *code,
                   const ov_ast_node *node, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Reports an error at the node (length of its text) into the context's list.
void ov_sem_error(sem_context *context, const char *code, const ov_ast_node *node,
                  const char *format, ...) __attribute__((format(printf, 4, 5)));
void ov_sem_report_length(ov_diag *diagnostics, ov_diag_severity severity, const char *code,
                          const ov_ast_node *node, uint64_t length, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// ---------------------------------------------------------------------------
// Declarations (semantic_decl.cpp)

void ov_sem_declare_storage_variables(sem_context *context, const ov_ast_node *node, uint32_t kind);
// Whether the routine's body declares `name` PUBLIC itself (the variable then
// has storage in the routine).
bool ov_sem_routine_declares_public(const sem_routine *routine, const char *name);

// ---------------------------------------------------------------------------
// Bodies (semantic_stmt.cpp, semantic_expr.cpp, semantic_operators.cpp)

sem_flow ov_sem_analyze_block(sem_context *context, const ov_ast_node *block);
sem_value ov_sem_analyze_expression(sem_context *context, const ov_ast_node *node);
sem_value ov_sem_analyze_call(sem_context *context, const ov_ast_node *call, bool value_used);
sem_value ov_sem_analyze_unary(sem_context *context, const ov_ast_node *node);
sem_value ov_sem_analyze_binary(sem_context *context, const ov_ast_node *node);

// The name environment of the shared resolver over the context's scopes.
void ov_sem_name_environment(sem_context *context, ov_name_environment *environment);
// Reports a class member reached without THIS (OV2034) at `node`.
void ov_sem_report_bare_member(sem_context *context, const ov_ast_node *node, const char *name,
                               const sem_symbol *member);

sem_value ov_sem_value_of(uint32_t type);
sem_value ov_sem_error_value(void);
// Error type, UNKNOWN or ANY: accepted by every check.
bool ov_sem_type_is_open(uint32_t type);
bool ov_sem_type_is_numeric(uint32_t type);

#endif  // ZARNO_COMPILER_SEMANTIC_INTERNAL_H
