// Placeholder for the natural-language statements (FIND, REPLACE, SPLIT,
// VALIDATE, ITERATE). The statement dispatch already recognises them (a leading
// word followed by FROM) and calls these entry points; until their parsers
// exist, each statement is refused with one error and skipped to the end of its
// line, keeping the entry points' contract: never null, always progress.
//
// Replace this file with the real parsers; the signatures are fixed in
// parser_internal.h.
#include "compiler/parser_internal.h"

namespace ov_compiler {

namespace {

ov_ast_node *refuse_natural_statement(ov_parser_state *state, const char *word) {
    const ov_token *token = parser_advance(state);
    parser_error(state, token, "the %s statement is not supported yet", word);
    synchronize_to_eol(state);
    return node_at(OV_AST_EXPR_STMT, token, nullptr);
}

}  // namespace

ov_ast_node *parse_natural_replace_statement(ov_parser_state *state) {
    return refuse_natural_statement(state, "REPLACE");
}

ov_ast_node *parse_natural_split_statement(ov_parser_state *state) {
    return refuse_natural_statement(state, "SPLIT");
}

ov_ast_node *parse_natural_validate_statement(ov_parser_state *state) {
    return refuse_natural_statement(state, "VALIDATE");
}

ov_ast_node *parse_natural_iterate_statement(ov_parser_state *state) {
    return refuse_natural_statement(state, "ITERATE");
}

ov_ast_node *parse_find_statement(ov_parser_state *state) {
    return refuse_natural_statement(state, "FIND");
}

}  // namespace ov_compiler
