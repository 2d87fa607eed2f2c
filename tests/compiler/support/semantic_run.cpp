/*
 * Turns a program text into comparable text by running the lexer, parser and semantic analyser in
 * turn over one shared diagnostics record. analyze_text skips the later stages once an error is
 * recorded, and which result field receives the messages shows how far the source got. The table
 * check is built on it, while analyzed_source runs the same stages but keeps their results
 * allocated until its destructor.
 */
#include "compiler/support/semantic_run.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "runtime/ast.h"
#include "runtime/diag.h"
#include "runtime/platform/platform.h"
#include "runtime/support/capture_stream.h"

namespace {

// The host line names the build's platform; golden dumps hold a placeholder.
std::string without_host(std::string dump) {
    std::string host = std::string("Host: ") + ov_platform_os_name() + " " +
                       ov_platform_arch_name() + " (" + ov_platform_compiler_name() + ")";
    // Only the first occurrence is replaced, and a dump without this exact text comes back
    // unchanged.
    size_t at = dump.find(host);
    if (at != std::string::npos) {
        dump.replace(at, host.size(), "Host: <host>");
    }
    return dump;
}

}  // namespace

semantic_run_result analyze_text(const std::string &source) {
    semantic_run_result result;
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_token_array tokens = ov_lex_source("t", source.c_str(), &diagnostics);
    ov_ast_node *program = nullptr;
    // After a lexical error program stays null, which leads to the parse_errors branch below.
    if (!ov_diag_has_errors(&diagnostics)) {
        program = ov_parse_program(&tokens, &diagnostics);
    }
    if (program == nullptr || ov_diag_has_errors(&diagnostics)) {
        result.parse_errors = capture_stream([&](FILE *s) { ov_diag_print(&diagnostics, s); });
    } else {
        ov_semantic_model *model = ov_semantic_analyze(program, &diagnostics);
        result.dump =
            without_host(capture_stream([&](FILE *s) { ov_semantic_model_print(model, s); }));
        result.diagnostics = capture_stream([&](FILE *s) { ov_diag_print(&diagnostics, s); });
        ov_semantic_model_free(model);
    }
    ov_ast_free(program);
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
    return result;
}

// A failing case does not stop the loop, so the case name is attached to both checks to tell the
// rows apart.
void expect_semantic_diagnostics(const semantic_diagnostic_case *cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        semantic_run_result result = analyze_text(cases[i].source);
        EXPECT_EQ(result.parse_errors, "") << cases[i].name;
        EXPECT_EQ(result.diagnostics, cases[i].expected) << cases[i].name;
    }
}

// Unlike analyze_text, no stage here depends on the diagnostics: the analyser receives whatever
// the parser returned.
analyzed_source::analyzed_source(const char *source) {
    ov_diag_init(&diagnostics);
    tokens = ov_lex_source("t", source, &diagnostics);
    program = ov_parse_program(&tokens, &diagnostics);
    model = ov_semantic_analyze(program, &diagnostics);
}

analyzed_source::~analyzed_source() {
    ov_semantic_model_free(model);
    ov_ast_free(program);
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
}
