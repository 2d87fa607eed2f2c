/*
 * Runs source text through the lexer, or the lexer and parser, and captures the printed result and
 * the diagnostics as two strings. Both are captured before the tokens, tree and diagnostics are
 * freed, so callers own plain text.
 */
#include "compiler/support/front_end.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "runtime/ast.h"
#include "runtime/diag.h"
#include "runtime/support/capture_stream.h"

namespace {

}  // namespace

front_end_result lex_text(const std::string &source) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_token_array tokens = ov_lex_source("t", source.c_str(), &diagnostics);
    front_end_result result;
    result.output = capture_stream([&](FILE *stream) { ov_print_tokens(&tokens, stream); });
    result.diagnostics = capture_stream([&](FILE *stream) { ov_diag_print(&diagnostics, stream); });
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
    return result;
}

front_end_result parse_text(const std::string &source) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_token_array tokens = ov_lex_source("t", source.c_str(), &diagnostics);
    // The parser runs even when the lexer has reported errors, and both add to the same list, so
    // the result can hold diagnostics from either.
    ov_ast_node *program = ov_parse_program(&tokens, &diagnostics);
    front_end_result result;
    result.output = capture_stream([&](FILE *stream) { ov_ast_print(program, stream); });
    result.diagnostics = capture_stream([&](FILE *stream) { ov_diag_print(&diagnostics, stream); });
    ov_ast_free(program);
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
    return result;
}

// A file that cannot be opened gives an empty string, not an error, so callers have to check for
// that. Binary mode keeps line endings as stored.
std::string read_test_data(const std::string &relative_path) {
    std::ifstream in(std::string(ZARNO_TEST_DATA) + "/" + relative_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
