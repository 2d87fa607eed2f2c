// Runs the whole front end up to semantic analysis over a source text and
// returns the model dump and the diagnostics as text, so that tests compare
// them with golden files and tables.
#ifndef ZARNO_TESTS_COMPILER_SEMANTIC_RUN_H
#define ZARNO_TESTS_COMPILER_SEMANTIC_RUN_H

#include <string>

struct semantic_run_result {
    std::string dump;          // ov_semantic_model_print, host line replaced by "Host: <host>"
    std::string diagnostics;   // every diagnostic, one "t:line:col: severity CODE: text" line each
    std::string parse_errors;  // diagnostics of the lexer and parser; empty for a clean source
};

// Lexes and parses `source` (source name "t"); analyses it when the parse
// reported no error, as every caller of the front end does.
semantic_run_result analyze_text(const std::string &source);

#endif  // ZARNO_TESTS_COMPILER_SEMANTIC_RUN_H
