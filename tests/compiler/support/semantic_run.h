// Runs the whole front end up to semantic analysis over a source text and
// returns the model dump and the diagnostics as text, so that tests compare
// them with golden files and tables.
#ifndef ZARNO_TESTS_COMPILER_SEMANTIC_RUN_H
#define ZARNO_TESTS_COMPILER_SEMANTIC_RUN_H

#include <string>

#include "compiler/semantic.h"
#include "compiler/token.h"
#include "runtime/ast.h"
#include "runtime/diag.h"

struct semantic_run_result {
    std::string dump;          // ov_semantic_model_print, host line replaced by "Host: <host>"
    std::string diagnostics;   // every diagnostic, one "t:line:col: severity CODE: text" line each
    std::string parse_errors;  // diagnostics of the lexer and parser; empty for a clean source
};

// Lexes and parses `source` (source name "t"); analyses it when the parse
// reported no error, as every caller of the front end does.
semantic_run_result analyze_text(const std::string &source);

// One program and every diagnostic its analysis must produce, in order.
struct semantic_diagnostic_case {
    const char *name;
    const char *source;
    const char *expected;
};

// Checks each case: a clean parse, then exactly the expected diagnostics.
void expect_semantic_diagnostics(const semantic_diagnostic_case *cases, size_t count);

// A source lexed, parsed and analysed, kept alive for tests that read the
// model or the tree; everything is freed in the front end's order.
class analyzed_source {
public:
    explicit analyzed_source(const char *source);
    ~analyzed_source();
    analyzed_source(const analyzed_source &) = delete;
    analyzed_source &operator=(const analyzed_source &) = delete;

    ov_diag diagnostics;
    ov_token_array tokens{};
    ov_ast_node *program = nullptr;
    ov_semantic_model *model = nullptr;
};

#endif  // ZARNO_TESTS_COMPILER_SEMANTIC_RUN_H
