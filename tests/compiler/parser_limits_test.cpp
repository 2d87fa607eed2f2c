// Parser limits: hostile nesting must end in a diagnostic, never in a native
// stack overflow, and no tree the parser returns may be deeper than
// OV_PARSER_MAX_TREE_DEPTH, whatever mix of recursion and chains built it.
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "runtime/ast.h"
#include "runtime/diag.h"

namespace {

const char kNestingMessage[] = "nesting too deep: more than 256 nested expressions or statements";
const char kTreeMessage[] = "nesting too deep: the syntax tree would exceed 5120 levels";

struct parsed {
    uint64_t depth = 0;            // nodes on the longest path
    uint64_t top_level_items = 0;  // children of the Program
    std::vector<std::string> messages;
};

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

parsed parse(const std::string &source) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_token_array tokens = ov_lex_source("t", source.c_str(), &diagnostics);
    ov_ast_node *program = ov_parse_program(&tokens, &diagnostics);
    parsed result;
    result.depth = tree_depth(program);
    result.top_level_items = program->child_count;
    for (uint64_t i = 0; i < diagnostics.count; ++i) {
        result.messages.push_back(diagnostics.entries[i].message);
    }
    ov_ast_free(program);
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
    return result;
}

std::string repeat(const std::string &text, int count) {
    std::string out;
    out.reserve(text.size() * static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// A body line inside a function, followed by a second function that must
// still be parsed after the limit was hit.
std::string in_function(const std::string &line) {
    return "FUNCTION f\n" + line + "\nENDFUNC\nFUNCTION g\n  RETURN 1\nENDFUNC\n";
}

TEST(ParserLimits, NestingWithinTheLimitIsAccepted) {
    parsed result = parse(in_function("x = " + repeat("(", 200) + "1" + repeat(")", 200)));
    EXPECT_TRUE(result.messages.empty());
    EXPECT_EQ(result.top_level_items, 2u);
}

// Each row recurses past the nesting limit in a different construct. The
// excess is reported once and the levels that unwind from it add nothing.
TEST(ParserLimits, DeepRecursionIsReportedOnce) {
    const std::string rows[] = {
        "x = " + repeat("(", 300) + "1" + repeat(")", 300),
        "x = " + repeat("[", 300) + repeat("]", 300),
        "x = " + repeat("{1: ", 300) + "2" + repeat("}", 300),
        "x = " + repeat("f(", 300) + repeat(")", 300),
        "x = " + repeat("{|| ", 300) + "1" + repeat("}", 300),
        "x = " + repeat("- ", 100000) + "1",
        "x = " + repeat("NOT AWAIT ", 50000) + "1",
        repeat("IF a\n", 300) + repeat("ENDIF\n", 300),
    };
    for (const std::string &row : rows) {
        parsed result = parse(in_function(row));
        ASSERT_FALSE(result.messages.empty()) << row.substr(0, 40);
        EXPECT_EQ(result.messages[0], kNestingMessage) << row.substr(0, 40);
        int nesting_reports = 0;
        for (const std::string &message : result.messages) {
            nesting_reports += message == kNestingMessage ? 1 : 0;
        }
        EXPECT_EQ(nesting_reports, 1) << row.substr(0, 40);
        EXPECT_LE(result.depth, OV_PARSER_MAX_TREE_DEPTH);
    }
    // An expression that recursed too deeply costs one diagnostic, not one
    // per unwinding level, and the next line is parsed normally.
    parsed result =
        parse(in_function("x = " + repeat("(", 300) + "1" + repeat(")", 300) + "\ny = 1 +"));
    ASSERT_EQ(result.messages.size(), 2u);
    EXPECT_EQ(result.messages[1], "expected expression; found EOL");
    EXPECT_EQ(result.top_level_items, 2u);
}

// A block statement refused for its nesting is skipped up to its own closing
// keyword, with the blocks opened inside it: its body and the closers that
// follow are not reported line by line, and the enclosing blocks close
// normally. When it never closes, the enclosing blocks end with it silently.
TEST(ParserLimits, ARefusedBlockCostsOneDiagnostic) {
    const std::pair<std::string, std::string> blocks[] = {
        {"IF a", "ENDIF"},
        {"DO WHILE a", "ENDDO"},
        {"DO CASE\nCASE a", "ENDCASE"},
        {"FOR i = 1 TO 2", "NEXT"},
        {"FOR EACH v IN a", "NEXT"},
        {"TRY", "ENDTRY"},
    };
    for (const auto &[open, close] : blocks) {
        for (int depth : {300, 5000}) {
            std::string body = repeat(open + "\n  x = 1\n", depth) + repeat(close + "\n", depth);
            parsed result = parse(in_function(body));
            ASSERT_EQ(result.messages.size(), 1u) << open << " x" << depth;
            EXPECT_EQ(result.messages[0], kNestingMessage) << open;
            EXPECT_EQ(result.top_level_items, 2u) << open;
        }
        parsed unclosed = parse(in_function(repeat(open + "\n", 5000)));
        ASSERT_EQ(unclosed.messages.size(), 1u) << open << " never closed";
        EXPECT_EQ(unclosed.top_level_items, 2u) << open << " never closed";
    }
    // Mixed blocks nested inside the refused one are counted too.
    std::string mixed = repeat("IF a\n", 256) + "DO WHILE b\nFOR i = 1 TO 2\nNEXT\nENDDO\n" +
                        repeat("ENDIF\n", 256) + "y =\n";
    parsed result = parse(in_function(mixed));
    ASSERT_EQ(result.messages.size(), 2u);
    EXPECT_EQ(result.messages[0], kNestingMessage);
    EXPECT_EQ(result.messages[1], "expected expression; found EOL")
        << "the line after the refused block is parsed again";
}

// Chains build depth without recursion: "x = a+a+...+a" with k operators puts
// its first operand at level 5 + k (Program, FunctionDecl, Block, Assign, then
// one Binary per operator), so 5115 operators reach exactly the bound.
TEST(ParserLimits, ChainDepthIsBoundedExactly) {
    parsed at_bound = parse(in_function("x = a" + repeat("+a", 5115)));
    EXPECT_TRUE(at_bound.messages.empty());
    EXPECT_EQ(at_bound.depth, OV_PARSER_MAX_TREE_DEPTH);

    parsed beyond = parse(in_function("x = a" + repeat("+a", 5116)));
    ASSERT_EQ(beyond.messages.size(), 1u);
    EXPECT_EQ(beyond.messages[0], kTreeMessage);
    EXPECT_EQ(beyond.depth, OV_PARSER_MAX_TREE_DEPTH);
    EXPECT_EQ(beyond.top_level_items, 2u);
}

TEST(ParserLimits, EveryKindOfChainIsCut) {
    const std::string rows[] = {
        "x = a" + repeat(" - a", 8000),
        "x = a" + repeat(".b", 8000),
        "x = f" + repeat("()", 8000),
        "x = a" + repeat("[1]", 8000),
        "x = a" + repeat(" .AND. b", 8000),
        "a" + repeat(".b", 8000) + " = 1",
        // Chains nested in groupings that are themselves chained: each level
        // is shallow for the recursion guard but the tree multiplies them.
        "x = " + repeat("(", 100) + "a" + repeat("+a", 100) + repeat(")" + repeat("+a", 100), 100),
    };
    for (const std::string &row : rows) {
        parsed result = parse(in_function(row));
        ASSERT_FALSE(result.messages.empty()) << row.substr(0, 40);
        EXPECT_EQ(result.messages.back(), kTreeMessage) << row.substr(0, 40);
        EXPECT_LE(result.depth, OV_PARSER_MAX_TREE_DEPTH) << row.substr(0, 40);
        EXPECT_EQ(result.top_level_items, 2u) << row.substr(0, 40);
    }
}

// Random token soup: whatever the order of tokens, the parser returns a
// Program within the depth bound. Deterministic, so a failure reproduces.
TEST(ParserLimits, RandomTokenSequencesEndInABoundedTree) {
    const char *vocabulary[] = {
        "FUNCTION f",
        "PROCEDURE p",
        "CLASS C",
        "METHOD m",
        "PROPERTY p",
        "ENDFUNC",
        "ENDPROC",
        "ENDCLASS",
        "ENDMETHOD",
        "IF",
        "ELSEIF",
        "ELSE",
        "ENDIF",
        "DO WHILE",
        "DO CASE",
        "CASE",
        "OTHERWISE",
        "ENDCASE",
        "ENDDO",
        "FOR",
        "FOR EACH",
        "IN",
        "TO",
        "NEXT",
        "TRY",
        "CATCH",
        "FINALLY",
        "ENDTRY",
        "RETURN",
        "LOCAL",
        "x",
        "=",
        "+",
        "(",
        ")",
        "[",
        "]",
        "{",
        "}",
        "{|",
        "|",
        ",",
        ":",
        ".",
        "1",
        "'s'",
        "NEW",
        "AWAIT",
        "NOT",
        "?",
        "SHOW",
        "ZCONNECT USING",
        "CREATE TABLE",
        "ON DATA",
        "FROM",
        "SCHEMA ONLY",
        "MODULE",
        "IMPORT",
        "EXPORT",
        "ASYNC",
        "\n",
        "\n",
        "\n",
    };
    std::mt19937 random(12345);
    std::uniform_int_distribution<size_t> pick(0, sizeof vocabulary / sizeof vocabulary[0] - 1);
    for (int program = 0; program < 150; ++program) {
        std::string source;
        for (int i = 0; i < 300; ++i) {
            source += vocabulary[pick(random)];
            source += ' ';
        }
        parsed result = parse(source);
        EXPECT_LE(result.depth, OV_PARSER_MAX_TREE_DEPTH);
    }
}

}  // namespace
