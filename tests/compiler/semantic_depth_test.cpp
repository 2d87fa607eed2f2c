// Analysis of trees as deep as the parser allows, on a thread whose own stack
// is far too small for them: the analysis must find its own stack room.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "compiler/deep_stack.h"
#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "compiler/semantic.h"
#include "runtime/ast.h"
#include "runtime/diag.h"

namespace {

struct analysis_job {
    const ov_ast_node *program;
    ov_diag *diagnostics;
    ov_semantic_model *model;
};

void *analyze_job(void *argument) {
    analysis_job *job = static_cast<analysis_job *>(argument);
    job->model = ov_semantic_analyze(job->program, job->diagnostics);
    return nullptr;
}

// Parses on this thread, then analyses on a thread with a 256 KiB stack, and
// returns the analysis diagnostics as "CODE message" lines.
std::string analyze_on_small_stack(const std::string &source, uint64_t *depth_out) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_token_array tokens = ov_lex_source("t", source.c_str(), &diagnostics);
    ov_ast_node *program = ov_parse_program(&tokens, &diagnostics);
    EXPECT_FALSE(ov_diag_has_errors(&diagnostics));
    *depth_out = ov_compiler_tree_depth(program);
    uint64_t before = diagnostics.count;

    analysis_job job{program, &diagnostics, nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attributes, analyze_job, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);

    std::string found;
    for (uint64_t i = before; i < diagnostics.count; ++i) {
        found +=
            std::string(diagnostics.entries[i].code) + " " + diagnostics.entries[i].message + "\n";
    }
    ov_semantic_model_free(job.model);
    ov_ast_free(program);
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
    return found;
}

std::string repeat(const std::string &text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

TEST(SemanticDepth, DeepTreesAnalyseOnASmallCallerStack) {
    struct depth_case {
        const char *name;
        std::string source;
        uint64_t minimum_depth;
        const char *expected;
    } cases[] = {
        // A left-associative chain deepens the tree without parser recursion.
        {"operator chain",
         "FUNCTION Main\n  LOCAL a\n  a = 1" + repeat(" + a", 5000) + "\n  RETURN a\nENDFUNC\n",
         5000, ""},
        {"member and call chain",
         "PROCEDURE Main(o)\n  ? o" + repeat(".link", 2500) + repeat("()", 2000) + "\nENDPROC\n",
         4500, ""},
        {"nested parentheses and code blocks",
         "PROCEDURE Main\n  ? " + repeat("{|x| (", 120) + "x" + repeat(")}", 120) + "\nENDPROC\n",
         240, ""},
        // The innermost error is still found and reported once.
        {"nested statements",
         "FUNCTION Main(c)\n" + repeat("IF c\n", 200) + "RETURN nope\n" + repeat("ENDIF\n", 200) +
             "ENDFUNC\n",
         200,
         "OV2003 undefined variable 'nope'\n"
         "OV2019 not all control-flow paths in FUNCTION 'Main' return a value\n"},
    };
    for (const depth_case &c : cases) {
        uint64_t depth = 0;
        EXPECT_EQ(analyze_on_small_stack(c.source, &depth), c.expected) << c.name;
        EXPECT_GE(depth, c.minimum_depth) << c.name;
    }
}

TEST(SemanticDepth, TreeDepthCountsNodesOnTheLongestPath) {
    EXPECT_EQ(ov_compiler_tree_depth(nullptr), 0u);
    ov_ast_node *root = ov_ast_new(OV_AST_BLOCK, nullptr, nullptr);
    ov_ast_node *at = root;
    for (int i = 0; i < 100000; ++i) {  // far deeper than any parse
        ov_ast_node *child = ov_ast_new(OV_AST_BLOCK, nullptr, nullptr);
        ov_ast_add_child(at, child);
        at = child;
    }
    ov_ast_add_child(root, ov_ast_new(OV_AST_LITERAL, nullptr, "1"));
    EXPECT_EQ(ov_compiler_tree_depth(root), 100001u);
    ov_ast_free(root);
}

}  // namespace
