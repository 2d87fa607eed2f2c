// Runs the lexer and the parser over a source text and returns their printed
// forms, so that tests compare token listings, trees and diagnostics as text.
#ifndef ZARNO_TESTS_COMPILER_FRONT_END_H
#define ZARNO_TESTS_COMPILER_FRONT_END_H

#include <string>

struct front_end_result {
    std::string output;       // token listing or tree
    std::string diagnostics;  // one line per diagnostic, "<source>:line:col: error CODE: text"
};

// The token listing of `source` and the lexer's diagnostics.
front_end_result lex_text(const std::string &source);

// The tree of `source` and every diagnostic of the lexer and the parser. The
// parser runs even after lexical errors, which exercises its recovery on
// UNKNOWN tokens.
front_end_result parse_text(const std::string &source);

// The whole content of a file under tests/data; empty when it cannot be read.
std::string read_test_data(const std::string &relative_path);

#endif  // ZARNO_TESTS_COMPILER_FRONT_END_H
