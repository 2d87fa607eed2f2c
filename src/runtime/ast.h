// The syntax tree: one generic node record for every construct.
//
// What each kind's text, type name and children mean is fixed by the parser;
// this file fixes the record, its operations and its printed form. A node owns
// its text, its type name and its children; the source name in its location is
// borrowed from the parse. Trees may be arbitrarily deep (the parser caps
// nesting, but a tree built by other code need not be): printing and freeing
// walk it with an explicit stack, never native recursion.
#ifndef ZARNO_RUNTIME_AST_H
#define ZARNO_RUNTIME_AST_H

#include <stdint.h>
#include <stdio.h>

#include "runtime/diag.h"

enum ov_ast_kind : uint32_t {
    OV_AST_PROGRAM = 0,
    OV_AST_BLOCK = 1,
    OV_AST_MODULE_DECL = 2,
    OV_AST_IMPORT_DECL = 3,
    OV_AST_EXPORT_DECL = 4,
    OV_AST_FUNCTION_DECL = 5,
    OV_AST_PROCEDURE_DECL = 6,
    OV_AST_CLASS_DECL = 7,
    OV_AST_PROPERTY_DECL = 8,
    OV_AST_METHOD_DECL = 9,
    OV_AST_PARAMETERS = 10,
    OV_AST_LOCAL = 11,
    OV_AST_PRIVATE = 12,
    OV_AST_PUBLIC = 13,
    OV_AST_STATIC = 14,
    OV_AST_VAR_DECL = 15,
    OV_AST_ASSIGN = 16,
    OV_AST_RETURN = 17,
    OV_AST_PRINT = 18,
    OV_AST_EXPR_STMT = 19,
    OV_AST_IF = 20,
    OV_AST_IF_BRANCH = 21,
    OV_AST_FOR = 22,
    OV_AST_FOR_EACH = 23,
    OV_AST_WHILE = 24,
    OV_AST_DO_CASE = 25,
    OV_AST_CASE_BRANCH = 26,
    OV_AST_TRY = 27,
    OV_AST_CATCH = 28,
    OV_AST_FINALLY = 29,
    OV_AST_EXIT = 30,
    OV_AST_LOOP = 31,
    OV_AST_BINARY = 32,
    OV_AST_UNARY = 33,
    OV_AST_AWAIT = 34,
    OV_AST_LITERAL = 35,
    OV_AST_IDENTIFIER = 36,
    OV_AST_CALL = 37,
    OV_AST_GROUPING = 38,
    OV_AST_ARRAY = 39,
    OV_AST_MAP = 40,
    OV_AST_MAP_ENTRY = 41,
    OV_AST_INDEX = 42,
    OV_AST_MEMBER = 43,
    OV_AST_NEW = 44,
    OV_AST_CODE_BLOCK = 45,
};

// Number of defined kinds; kinds at or above it print as "<invalid-ast>".
constexpr uint32_t OV_AST_KIND_COUNT = 46;

// Flag bit 0: the declaration was written with ASYNC. Set by the parser on
// FunctionDecl, ProcedureDecl and MethodDecl nodes only.
constexpr uint32_t OV_AST_FLAG_ASYNC = 1u << 0;

struct ov_ast_node {
    ov_ast_kind kind;
    uint32_t flags;
    ov_source_location location;  // copied at creation; source name borrowed
    char *text;                   // owned copy, or null
    char *type_name;              // owned copy (the text after AS ...), or null
    ov_ast_node **children;       // owned, in source order
    uint64_t child_count;
    uint64_t child_capacity;
};

// A new node with the kind, a copy of *location (null gives an unknown
// location) and a copy of `text` (or none). Never returns null: running out of
// memory ends the process.
ov_ast_node *ov_ast_new(ov_ast_kind kind, const ov_source_location *location, const char *text);

// Replaces the type name with a copy of `type_name` (null clears it) and returns
// the stored copy (borrowed from the node). A null node is ignored (returns null).
const char *ov_ast_set_type_name(ov_ast_node *node, const char *type_name);

// Appends `child` and takes ownership of it. A null node or child is ignored
// (a null node leaves the child with the caller).
void ov_ast_add_child(ov_ast_node *node, ov_ast_node *child);

// Frees the node, its whole subtree (each node exactly once), texts and arrays.
// Null ignored.
void ov_ast_free(ov_ast_node *node);

// The kind's name ("Program", "FunctionDecl" ...); "<invalid-ast>" above 45.
const char *ov_ast_type_name(ov_ast_kind kind);

// Prints the tree depth-first, one line per node:
//   <2 blanks per depth><kind>[ [async]][ <text>][ AS <type>]  @<line>:<column>
// A null node or stream prints nothing.
void ov_ast_print(const ov_ast_node *node, FILE *stream);

#endif  // ZARNO_RUNTIME_AST_H
