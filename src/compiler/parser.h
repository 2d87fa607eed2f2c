// The parser: a token array to a Program syntax tree.
//
// A hand-written recursive-descent parser with one token of look-ahead. It never
// stops at the first error: each syntax error becomes one diagnostic and parsing
// resumes at the next end of line or block keyword, so the caller always gets a
// Program tree (holding every node that was built) and decides by
// ov_diag_has_errors whether to go on.
//
// Front-end order for every caller: ov_lex_source; ov_parse_program only when
// the diagnostics hold no error; semantic analysis only when they still hold
// none. Free the semantic model, then the tree (ov_ast_free), then the tokens.
//
// Depth guarantee for the stages after the parser: hostile source must not
// overflow the native stack anywhere. The parser recurses at most
// OV_PARSER_MAX_NESTING levels of nested expressions and statements, and no
// path from the Program node to a leaf of the tree it returns holds more than
// OV_PARSER_MAX_TREE_DEPTH nodes, including the depth that left-associative
// chains (a+b+c..., a.b.c..., f()()...) and condition chains build without
// parser recursion. Analysis and lowering may rely on that bound.
#ifndef ZARNO_COMPILER_PARSER_H
#define ZARNO_COMPILER_PARSER_H

#include <stdint.h>

#include "compiler/token.h"
#include "runtime/ast.h"
#include "runtime/diag.h"

// Nested expressions and statements open at the same time. Each level costs a
// handful of native frames; 256 levels stay far below the smallest thread stack
// the system runs the compiler on, and far above what written code needs.
constexpr uint32_t OV_PARSER_MAX_NESTING = 256;

// Nodes on one path of the tree. A natural-language condition may hold 2,048
// left-associative operators of two levels each (4,096 levels) inside a few
// statement levels; the bound leaves room above that so those conditions reach
// their own limits' diagnostics first.
constexpr uint32_t OV_PARSER_MAX_TREE_DEPTH = 5120;

// One parse run; lives on the stack of ov_parse_program and is the first
// argument of every parse function.
struct ov_parser_state {
    const ov_token_array *tokens;  // borrowed; ends with one EOF token
    uint64_t position;             // index of the current token
    ov_diag *diagnostics;          // borrowed; receives every error
    // Natural-language condition limits, reset before each condition.
    uint64_t condition_depth;
    uint64_t condition_operators;
    uint8_t nesting_reported;
    uint8_t complexity_reported;
    // Nesting guard: parse levels open now, whether an excess was reported for
    // the current top-level item, and the token at which an excess stopped the
    // parse (the unwinding levels' own complaints about that token would only
    // repeat the excess, so they are dropped; UINT64_MAX when none).
    uint32_t nesting;
    uint8_t depth_reported;
    uint64_t quiet_position;
};

// Parses the whole token array. Never returns null; the tree belongs to the
// caller. `tokens` must end with an EOF token (a null or empty array gives an
// empty Program at line 1, column 1 of "<source>"); every syntax error goes to
// `diagnostics`.
ov_ast_node *ov_parse_program(const ov_token_array *tokens, ov_diag *diagnostics);

#endif  // ZARNO_COMPILER_PARSER_H
