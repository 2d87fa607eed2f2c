// Fuzz target for IR lowering. Any byte sequence goes through the front end;
// the tree is lowered whatever the earlier stages reported (trees with
// "<error>" nodes and missing parts must not crash lowering), with a list of
// its own so that lowering runs to the end. When analysis found nothing wrong,
// whatever module lowering returns must pass the IR verifier and encode as a
// bytecode image with the write options of the semantic model: a module that
// does not is a compiler fault, and the target aborts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "compiler/compile.h"
#include "compiler/lexer.h"
#include "compiler/lower.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "runtime/ast.h"
#include "runtime/diag.h"
#include "vm/bytecode.h"
#include "vm/ir_verify.h"

namespace {

void check_module(const ov_ir_module *module, const ov_semantic_model *model) {
    ov_diag findings;
    ov_diag_init(&findings);
    if (!ov_ir_verify(module, &findings)) {
        ov_diag_print(&findings, stderr);
        abort();
    }
    ov_diag_free(&findings);
    ov_compile_write_plan plan;
    ov_compile_write_plan_init(&plan, model);
    uint8_t *image = nullptr;
    uint64_t size = 0;
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    if (!encode_ir_image(module, &plan.options, &image, &size, &error)) {
        ov_bytecode_error_print(&error, stderr);
        abort();
    }
    free(image);
    ov_bytecode_error_free(&error);
    ov_compile_write_plan_free(&plan);
}

}  // namespace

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
    bool analysed_cleanly = !ov_diag_has_errors(&diagnostics);

    ov_diag lowering;
    ov_diag_init(&lowering);
    ov_ir_module *module = ov_ir_lower_program(program, model, &lowering);
    if ((module == nullptr) != ov_diag_has_errors(&lowering)) {
        abort();
    }
    if (module != nullptr && analysed_cleanly) {
        check_module(module, model);
    }
    ov_ir_module_free(module);
    ov_diag_free(&lowering);
    ov_semantic_model_free(model);
    ov_ast_free(program);
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
    free(text);
    return 0;
}
