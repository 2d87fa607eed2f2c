// Private interface of the parser's files (parser*.cpp).
//
// Conventions every parse function keeps:
// - The first argument is the run's ov_parser_state; tokens are read by index,
//   and no function advances past the final EOF token, so a look-ahead of one
//   or two tokens always stays inside the array.
// - Every syntax error is one diagnostic of severity error with code "OV1101"
//   unless a rule names another. A message that names an unexpected token names
//   its kind ("EOL", "IDENTIFIER" ...), never its text.
// - Synchronisation never passes a block keyword, so an error inside a block
//   cannot swallow the keyword that ends an enclosing block.
// - Nodes carry the location of one token; texts are owned copies. A function
//   that builds a node and then discards it frees it itself.
// - Every construct that recurses on nesting opens a level with
//   parser_enter_nesting; chains that grow the tree without recursion go
//   through chain_link while they are built, and the exact tree depth is
//   checked after each top-level item (parser.cpp).
#ifndef ZARNO_COMPILER_PARSER_INTERNAL_H
#define ZARNO_COMPILER_PARSER_INTERNAL_H

#include <stdint.h>

#include "compiler/parser.h"
#include "compiler/token.h"
#include "runtime/ast.h"

namespace ov_compiler {

// ---------------------------------------------------------------------------
// Token access (parser.cpp).

const ov_token *parser_current(const ov_parser_state *state);
// The token `ahead` places after the current one; the final EOF past the end.
const ov_token *parser_peek(const ov_parser_state *state, uint64_t ahead);
bool parser_check(const ov_parser_state *state, int32_t kind);
// Consumes the current token (never the final EOF) and returns it.
const ov_token *parser_advance(ov_parser_state *state);
// Consumes the current token when it has `kind`.
bool parser_match(ov_parser_state *state, int32_t kind);
void parser_skip_eols(ov_parser_state *state);

// EOF, ENDFUNC, ENDPROC, ENDCLASS, ENDMETHOD, ELSEIF, ELSE, ENDIF, ENDDO, CASE,
// OTHERWISE, ENDCASE, NEXT, CATCH, FINALLY and ENDTRY.
bool is_recovery_token(int32_t kind);
// The recovery set without EOF.
bool is_block_keyword(int32_t kind);
// EOF, EOL or a block keyword: where a statement's optional tail ends.
bool is_statement_boundary(int32_t kind);
// A member name after '.': an IDENTIFIER, or AWAIT, SHOW, HIDE, CLOSE or DISPOSE
// (so that form methods such as Show can be named).
bool is_member_name_token(int32_t kind);

// ---------------------------------------------------------------------------
// Errors and recovery (parser.cpp).

// Formats into 1024 bytes (longer messages keep 1023 characters) and adds one
// error at `token` with code "OV1101" (parser_error) or `code` (null: "OV1101"),
// with the token's length, at least 1, as the diagnostic's length.
void parser_error(ov_parser_state *state, const ov_token *token, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void parser_error_at(ov_parser_state *state, const ov_token *token, const char *code,
                     const char *format, ...) __attribute__((format(printf, 4, 5)));
// "<message>; found <kind of the current token>" at the current token.
void parser_error_found(ov_parser_state *state, const char *message);

// Skips to the next recovery-set token (staying there) or past the next run of
// EOL tokens.
void synchronize_to_eol(ov_parser_state *state);
// The statement end check: a recovery-set token is accepted and left, an EOL
// run is skipped, anything else reports "expected end of line after <what>"
// and synchronizes.
void require_statement_end(ov_parser_state *state, const char *what);
// Consumes a token of `kind` (handed back through `out` when given) or reports
// "<message>; found <kind>" and consumes nothing.
bool consume(ov_parser_state *state, int32_t kind, const char *message, const ov_token **out);

// Opens one level of recursive nesting. At OV_PARSER_MAX_NESTING it reports
// the excess (once per top-level item), skips to the end of the line and
// returns false; the caller then returns without recursing and without calling
// parser_leave_nesting.
[[nodiscard]] bool parser_enter_nesting(ov_parser_state *state);
void parser_leave_nesting(ov_parser_state *state);
// After parser_enter_nesting refused a statement that starts with `first_kind`
// (its line already skipped): a statement that opens a block (IF, DO, FOR,
// TRY) is skipped up to and including the keyword that closes it, counting the
// blocks opened inside, so that its body and its closers are not reported line
// by line. Stops before a routine or class end keyword or EOF.
void skip_unopened_statement(ov_parser_state *state, int32_t first_kind);

// Growth bound of a left-associative chain (one binary level, a postfix chain,
// an assignment target), which deepens the tree by one level per link without
// recursion. `wrapper` was just built around `inner`; `links` counts the links
// of this chain kept so far. Below OV_PARSER_MAX_TREE_DEPTH links the wrapper
// is kept and returned. A chain that long already puts its first operand
// deeper than the tree may be, so the item will be refused: the wrapper then
// lets go of `inner`, is freed, and `inner` is returned. Later links are still
// parsed, for their diagnostics, but a refused chain costs a tree of bounded
// depth whatever its length; the depth check after the item reports it.
ov_ast_node *chain_link(uint32_t *links, ov_ast_node *wrapper, ov_ast_node *inner);

// ---------------------------------------------------------------------------
// Node helpers (parser.cpp).

// A node of `kind` at `token`'s location with a copy of `text` (or none).
ov_ast_node *node_at(ov_ast_kind kind, const ov_token *token, const char *text);
// A node at `token` whose text is the token's source text.
ov_ast_node *node_with_token_text(ov_ast_kind kind, const ov_token *token);
// An owned NUL-terminated copy of the token's bytes.
char *token_text_dup(const ov_token *token);
// An owned copy of a STRING token's text without its first and last character
// (unchanged when shorter than two characters).
char *token_unquoted_dup(const ov_token *token);
// A Literal at `at` naming `name`: a STRING keeps its text with its quotes, an
// identifier is put between double-quote characters.
ov_ast_node *name_literal(const ov_token *at, const ov_token *name);

// Postfix wrappers shared by expressions and assignment targets, called with
// the DOT or "[" token consumed. A Member takes the member name (or "<error>"
// after reporting the token that is no name, which is left); an Index parses
// its expression and reports "<message>; found <kind>" when "]" is missing.
ov_ast_node *parse_member_after_dot(ov_parser_state *state, const ov_token *dot,
                                    ov_ast_node *object);
ov_ast_node *parse_index_after_bracket(ov_parser_state *state, const ov_token *bracket,
                                       ov_ast_node *object, const char *message);

// ---------------------------------------------------------------------------
// Declarations and blocks (parser.cpp).

// Owned dotted name (a.b.c, or a STRING's text without quotes), or null after
// reporting "<message>; found <kind>". The first token's location goes to
// `out_location` when a name is read.
char *parse_qualified_name(ov_parser_state *state, const char *message,
                           ov_source_location *out_location);
// "FUNCTION", "PROCEDURE", "CLASS", "GLOBAL", "NATIVE" or "BUILTIN" for the
// current token (consumed, handed back through `out_token` when given), or null.
const char *module_kind_name_from_token(ov_parser_state *state, const ov_token **out_token);
// name [AS type]: a VarDecl, or null (nothing consumed) after reporting
// "<message>; found <kind>".
ov_ast_node *parse_variable_declaration(ov_parser_state *state, const char *message);
// keyword decl {"," decl} statement-end; never null.
ov_ast_node *parse_storage_statement(ov_parser_state *state, ov_ast_kind kind, const char *what);
// FUNCTION, PROCEDURE and METHOD declarations; null when the name is missing.
ov_ast_node *parse_function_like(ov_parser_state *state, int32_t begin_keyword, int32_t end_keyword,
                                 ov_ast_kind kind, bool is_async);
// A Block of statements up to one of `terminators` (one to three kinds) or any
// block keyword; the caller checks which keyword ended it.
ov_ast_node *parse_block_until(ov_parser_state *state, const int32_t *terminators,
                               uint32_t terminator_count);

// ---------------------------------------------------------------------------
// Statements (parser_stmt.cpp).

// One statement, or null when the current token (after EOLs) ends the
// enclosing block, or after an error that left nothing to build.
ov_ast_node *parse_statement(ov_parser_state *state);
ov_ast_node *parse_control_transfer_statement(ov_parser_state *state, ov_ast_kind kind,
                                              const char *word);
ov_ast_node *parse_while_after_do(ov_parser_state *state, const ov_token *do_token);
ov_ast_node *parse_do_case_after_do(ov_parser_state *state, const ov_token *do_token);
ov_ast_node *parse_for_each_statement(ov_parser_state *state, const ov_token *for_token);
// True when an EQUAL lies outside all brackets between the current token and
// the end of the line.
bool has_top_level_assignment(const ov_parser_state *state);
ov_ast_node *parse_assignment_statement(ov_parser_state *state);
// Identifier wrapped by Member and Index nodes; never null.
ov_ast_node *parse_assignment_target(ov_parser_state *state);
ov_ast_node *parse_expression_statement(ov_parser_state *state);

// ---------------------------------------------------------------------------
// Expressions (parser_expr.cpp). Each never returns null: a missing operand is
// a Literal "<error>".

ov_ast_node *parse_expression(ov_parser_state *state);  // OR
ov_ast_node *parse_and(ov_parser_state *state);
ov_ast_node *parse_equality(ov_parser_state *state);  // with comparisons inside
ov_ast_node *parse_term(ov_parser_state *state);      // + -
ov_ast_node *parse_factor(ov_parser_state *state);    // * / %
ov_ast_node *parse_unary(ov_parser_state *state);     // prefix, primary, postfix

// ---------------------------------------------------------------------------
// ZCONNECT and CREATE TABLE (parser_db.cpp).

bool is_zconnect_statement(const ov_token_array *tokens, uint64_t index);
ov_ast_node *parse_zconnect_statement(ov_parser_state *state);
bool is_create_table_statement(const ov_token_array *tokens, uint64_t index);
ov_ast_node *parse_create_table_from_json_statement(ov_parser_state *state);

// ---------------------------------------------------------------------------
// Natural-language statements. Recognition lives with the statement dispatch
// (parser_stmt.cpp); the statement parsers (parser_natural.cpp) take the state
// at the statement word, consume the statement and never return null.

// The token at `position` is an IDENTIFIER spelled `word` and the next token
// that is not an EOL is the FROM keyword; false at the end of the array.
bool is_contextual_from_statement(const ov_token_array *tokens, uint64_t position,
                                  const char *word);
bool is_find_statement(const ov_token_array *tokens, uint64_t position);

ov_ast_node *parse_natural_replace_statement(ov_parser_state *state);
ov_ast_node *parse_natural_split_statement(ov_parser_state *state);
ov_ast_node *parse_natural_validate_statement(ov_parser_state *state);
ov_ast_node *parse_natural_iterate_statement(ov_parser_state *state);
ov_ast_node *parse_find_statement(ov_parser_state *state);

}  // namespace ov_compiler

#endif  // ZARNO_COMPILER_PARSER_INTERNAL_H
