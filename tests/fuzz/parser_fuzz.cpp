// Fuzz target for the lexer and the parser together. Any byte sequence must end
// in a token array whose last token is EOF and a Program tree, never a hang, a
// crash or unbounded recursion; the tree must respect the parser's depth bound.
// The parser runs even after lexical errors, so its recovery also meets UNKNOWN
// tokens and unterminated strings.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "runtime/ast.h"
#include "runtime/diag.h"

namespace {

// Longest path of the tree in nodes, walked without recursion.
uint64_t tree_depth(const ov_ast_node *root) {
    std::vector<std::pair<const ov_ast_node *, uint64_t>> pending{{root, 1}};
    uint64_t deepest = 0;
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = depth > deepest ? depth : deepest;
        for (uint64_t i = 0; i < node->child_count; ++i) {
            pending.push_back({node->children[i], depth + 1});
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The lexer reads a NUL-terminated text; an embedded NUL simply ends it.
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
    if (tokens.count == 0 || tokens.items[tokens.count - 1].kind != OV_TOKEN_EOF) {
        abort();
    }
    ov_ast_node *program = ov_parse_program(&tokens, &diagnostics);
    if (program == nullptr || tree_depth(program) > OV_PARSER_MAX_TREE_DEPTH) {
        abort();
    }
    ov_ast_free(program);
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
    free(text);
    return 0;
}
