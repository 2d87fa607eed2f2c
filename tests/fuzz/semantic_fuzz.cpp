// Fuzz target for semantic analysis. Any byte sequence is lexed and parsed, and
// the Program tree is analysed even when the parse reported errors: such trees
// hold "<error>" nodes and missing parts, which the analysis must survive
// without a crash, a hang or unbounded recursion. The model is printed too.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "runtime/ast.h"
#include "runtime/diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(malloc(size + 1));
    if (text == nullptr) {
        return 0;
    }
    if (size != 0) {
        memcpy(text, data, size);
    }
    text[size] = '\0';

    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_token_array tokens = ov_lex_source("fuzz", text, &diagnostics);
    ov_ast_node *program = ov_parse_program(&tokens, &diagnostics);
    ov_semantic_model *model = ov_semantic_analyze(program, &diagnostics);
    if (model == nullptr) {
        abort();
    }
    FILE *sink = fopen("/dev/null", "w");
    if (sink != nullptr) {
        ov_semantic_model_print(model, sink);
        fclose(sink);
    }
    ov_semantic_model_free(model);
    ov_ast_free(program);
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
    free(text);
    return 0;
}
