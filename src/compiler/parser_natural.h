// Private interface of the natural-language statement parsers
// (parser_natural.cpp) and their condition parser (parser_condition.cpp).
//
// None of the words these statements use is a reserved word of the lexer
// except FROM, AS, TO, AND, OR, NOT and CASE, so words are matched by the
// token's text, ASCII case-insensitively, whatever the token's kind. Every
// diagnostic of these parsers that has no code of its own is ZRG1001; a
// required word that is missing is reported as "<message>; found <kind>" and
// nothing is consumed, so parsing goes on with the shape intact.
#ifndef ZARNO_COMPILER_PARSER_NATURAL_H
#define ZARNO_COMPILER_PARSER_NATURAL_H

#include <stdint.h>

#include "compiler/parser_internal.h"

namespace ov_compiler {

constexpr char kNaturalCode[] = "ZRG1001";

// ---------------------------------------------------------------------------
// Words (parser_natural.cpp).

// The token at `position` (the final EOF past the end) is spelled `word`.
bool find_peek_word(const ov_parser_state *state, uint64_t position, const char *word);
// The current token is spelled `word`.
bool find_current_is(const ov_parser_state *state, const char *word);
// Consumes the current token when it is spelled `word`.
bool find_match_word(ov_parser_state *state, const char *word);
// Consumes `word`, or reports ZRG1001 "<message>; found <kind>" at the current
// token and consumes nothing.
bool find_consume_word(ov_parser_state *state, const char *word, const char *message);
// The token at `position` is LINE, LINES, WORD, WORDS, MATCH, MATCHES or TEXT.
bool find_is_unit_token(const ov_parser_state *state, uint64_t position);

// ---------------------------------------------------------------------------
// Nodes the parser makes up (parser_natural.cpp). Lowering decodes their texts
// like those of source literals.

// A string Literal: `value` between double quotes with TAB, LF, CR, '"' and
// '\' escaped by a backslash; every other byte as it is.
ov_ast_node *find_string_node(const ov_source_location *location, const char *value);
// An integer Literal with the decimal text of `value` ("-1", "0", "1" ...).
ov_ast_node *find_integer_node(const ov_source_location *location, int64_t value);
// A logical Literal ".T." or ".F.".
ov_ast_node *find_logical_node(const ov_source_location *location, bool value);
// The Identifier "<error>" that stands for a missing variable.
ov_ast_node *find_error_identifier(const ov_source_location *location);

// ---------------------------------------------------------------------------
// Conditions (parser_condition.cpp).

// Zeroes the condition depth, the operator count and both reported-flags, so
// that each limit is reported at most once per statement.
void find_condition_reset(ov_parser_state *state);

// condition -> and-term {OR and-term}; and-term -> not-term {AND not-term};
// not-term -> {NOT} ("(" condition ")" | test | pattern).
//
// Parses a whole condition from the current token and returns its plan (a Map
// node, never null). `unit` is the statement's unit ("MATCHES", "TEXT" or
// FIND's unit word); only the NEWLINE atom reads it. The position is left after
// the condition: line ends after a final test are not consumed, line ends after
// a final pattern are. Parentheses are tracked on a heap stack, so the nesting
// limit costs no native stack.
ov_ast_node *parse_find_condition_or(ov_parser_state *state, const char *unit);

// Plan builders. find_map_put appends one MapEntry (key Literal, value) at
// `location`; a null value becomes the Literal "NULL".
void find_map_put(ov_ast_node *map, const ov_source_location *location, const char *key,
                  ov_ast_node *value);
ov_ast_node *find_plan_binary(const ov_source_location *location, const char *op, ov_ast_node *left,
                              ov_ast_node *right);
// {op, value}, or {op} alone when `value` is null.
ov_ast_node *find_plan_value(const ov_source_location *location, const char *op,
                             ov_ast_node *value);

}  // namespace ov_compiler

#endif  // ZARNO_COMPILER_PARSER_NATURAL_H
