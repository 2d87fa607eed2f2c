/*
 * Checks the syntax tree's nodes: what a new node copies, how type names are replaced, how
 * children are attached, and how a tree is printed and freed. Adding a child hands it to its
 * parent, so each test frees the root and lets the rest go with it. The small helpers build nodes
 * at a given line and column and catch the printed form as a string. The last test builds very
 * deep chains and works on them in a thread with a small stack, counting the printed bytes instead
 * of keeping them.
 */
#include "runtime/ast.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "runtime/support/capture_stream.h"

namespace {

ov_source_location at(int32_t line, int32_t column) {
    return ov_source_location{"t.zs", 0, line, column};
}

// `where` ends with this call, so the node must hold its own copy of the location for later
// printing.
ov_ast_node *make(ov_ast_kind kind, const char *text, int32_t line, int32_t column) {
    ov_source_location where = at(line, column);
    return ov_ast_new(kind, &where, text);
}

std::string print_tree(const ov_ast_node *node) {
    return capture_stream([&](FILE *out) { ov_ast_print(node, out); });
}

TEST(AstNode, NewCopiesLocationAndText) {
    char text[] = "Main";
    ov_source_location where{"m.zs", 17, 3, 9};
    ov_ast_node *node = ov_ast_new(OV_AST_FUNCTION_DECL, &where, text);
    text[0] = 'X';  // the node keeps its own copy
    EXPECT_EQ(node->kind, OV_AST_FUNCTION_DECL);
    EXPECT_EQ(node->flags, 0u);
    EXPECT_STREQ(node->text, "Main");
    EXPECT_EQ(node->type_name, nullptr);
    EXPECT_EQ(node->child_count, 0u);
    EXPECT_STREQ(node->location.source_name, "m.zs");
    EXPECT_EQ(node->location.offset, 17u);
    EXPECT_EQ(node->location.line, 3);
    EXPECT_EQ(node->location.column, 9);
    ov_ast_free(node);

    // Without a location the node gets zeros and a null source name, not leftover memory.
    ov_ast_node *bare = ov_ast_new(OV_AST_BLOCK, nullptr, nullptr);
    EXPECT_EQ(bare->text, nullptr);
    EXPECT_EQ(bare->location.line, 0);
    EXPECT_EQ(bare->location.source_name, nullptr);
    ov_ast_free(bare);
}

TEST(AstNode, TypeNameIsReplacedAndCleared) {
    ov_ast_node *node = make(OV_AST_VAR_DECL, "x", 1, 1);
    // The returned pointer is the node's own stored copy, not the literal that was passed in.
    const char *stored = ov_ast_set_type_name(node, "INTEGER");
    EXPECT_EQ(stored, node->type_name);
    EXPECT_STREQ(stored, "INTEGER");
    // Setting a node's own name again must copy before the old one is freed.
    EXPECT_STREQ(ov_ast_set_type_name(node, node->type_name), "INTEGER");
    EXPECT_STREQ(ov_ast_set_type_name(node, "STRING"), "STRING");
    EXPECT_EQ(ov_ast_set_type_name(node, nullptr), nullptr);
    EXPECT_EQ(node->type_name, nullptr);
    EXPECT_EQ(ov_ast_set_type_name(nullptr, "X"), nullptr);
    ov_ast_free(node);
}

TEST(AstNode, ChildrenKeepOrderAndNullIsIgnored) {
    ov_ast_node *parent = make(OV_AST_ARRAY, nullptr, 1, 1);
    ov_ast_add_child(parent, nullptr);
    EXPECT_EQ(parent->child_count, 0u);
    for (int i = 0; i < 37; ++i) {
        // Each text is the child's index, so the loop below finds a child that was lost or moved
        // while the array grew.
        ov_ast_add_child(parent, make(OV_AST_LITERAL, std::to_string(i).c_str(), 1, i + 2));
    }
    ASSERT_EQ(parent->child_count, 37u);
    EXPECT_GE(parent->child_capacity, 37u);
    for (int i = 0; i < 37; ++i) {
        EXPECT_EQ(std::string(parent->children[i]->text), std::to_string(i));
    }
    // A null parent leaves the child with the caller.
    ov_ast_node *orphan = make(OV_AST_LITERAL, "1", 1, 1);
    // Nothing took the orphan over, so it needs its own free; freeing the parent would not reach
    // it.
    ov_ast_add_child(nullptr, orphan);
    ov_ast_free(orphan);
    ov_ast_free(parent);  // the leak checker verifies every child went exactly once
    ov_ast_free(nullptr);
}

// Kinds are given as plain numbers, which pins the values of the enumeration and lets the table
// ask for numbers outside it. 45 is the last valid kind, so 46 is the first to get the invalid
// name.
TEST(AstNode, KindNames) {
    const struct {
        uint32_t kind;
        const char *name;
    } cases[] = {
        {0, "Program"},     {1, "Block"},          {5, "FunctionDecl"},
        {10, "Parameters"}, {15, "VarDecl"},       {19, "ExprStmt"},
        {21, "IfBranch"},   {23, "ForEach"},       {25, "DoCase"},
        {26, "CaseBranch"}, {31, "Loop"},          {34, "Await"},
        {38, "Grouping"},   {41, "MapEntry"},      {44, "New"},
        {45, "CodeBlock"},  {46, "<invalid-ast>"}, {0xFFFFFFFFu, "<invalid-ast>"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(ov_ast_type_name(static_cast<ov_ast_kind>(c.kind)), c.name) << c.kind;
    }
}

TEST(AstPrint, PrintsOneLinePerNodeDepthFirst) {
    ov_ast_node *program = make(OV_AST_PROGRAM, nullptr, 1, 1);
    ov_ast_node *function = make(OV_AST_FUNCTION_DECL, "Main", 3, 1);
    function->flags |= OV_AST_FLAG_ASYNC;
    (void)ov_ast_set_type_name(function, "INTEGER");
    // An empty text prints like a null one: the line has no extra space before its position. The
    // empty type name of the parameter below likewise gives no "AS".
    ov_ast_node *params = make(OV_AST_PARAMETERS, "", 3, 14);
    ov_ast_node *param = make(OV_AST_VAR_DECL, "count", 3, 15);
    (void)ov_ast_set_type_name(param, "");
    ov_ast_add_child(params, param);
    ov_ast_node *block = make(OV_AST_BLOCK, nullptr, 4, 5);
    ov_ast_node *ret = make(OV_AST_RETURN, nullptr, 4, 5);
    ov_ast_node *sum = make(OV_AST_BINARY, "+", 4, 14);
    ov_ast_add_child(sum, make(OV_AST_IDENTIFIER, "count", 4, 12));
    // The percent sign would go wrong if the printer used node text as a format string.
    ov_ast_add_child(sum, make(OV_AST_LITERAL, "\"100%\"", 4, 20));
    ov_ast_add_child(ret, sum);
    ov_ast_add_child(block, ret);
    ov_ast_add_child(function, params);
    ov_ast_add_child(function, block);
    ov_ast_add_child(program, function);
    // An unknown kind is still printed with its text and position.
    ov_ast_add_child(program, make(static_cast<ov_ast_kind>(46), "odd", 9, 2));

    // The indent is two spaces per level, so the literal at depth 5 starts after ten.
    EXPECT_EQ(print_tree(program),
              "Program  @1:1\n"
              "  FunctionDecl [async] Main AS INTEGER  @3:1\n"
              "    Parameters  @3:14\n"
              "      VarDecl count  @3:15\n"
              "    Block  @4:5\n"
              "      Return  @4:5\n"
              "        Binary +  @4:14\n"
              "          Identifier count  @4:12\n"
              "          Literal \"100%\"  @4:20\n"
              "  <invalid-ast> odd  @9:2\n");
    EXPECT_EQ(print_tree(nullptr), "");
    // A null stream is accepted and the tree stays usable, so it can still be freed.
    ov_ast_print(program, nullptr);
    ov_ast_free(program);
}

// A chain of single children, as the parser makes for nested groupings or
// unary operators; `depth` nodes in all.
ov_ast_node *make_chain(int depth) {
    ov_ast_node *root = make(OV_AST_GROUPING, nullptr, 1, 1);
    ov_ast_node *tail = root;
    // Starts at 1 because the root counts: a depth of 5 is the root and four unary nodes. Keeping
    // the tail makes each step the same cost and needs no recursion.
    for (int i = 1; i < depth; ++i) {
        ov_ast_node *next = make(OV_AST_UNARY, "-", 1, 1);
        ov_ast_add_child(tail, next);
        tail = next;
    }
    return root;
}

// Passed to the thread as its argument. The byte count is written there and read after the join,
// so it needs no lock.
struct DeepWork {
    int print_depth;
    int free_depth;
    long printed_bytes;
};

void *print_and_free_deep_trees(void *argument) {
    DeepWork *work = static_cast<DeepWork *>(argument);
    ov_ast_node *tree = make_chain(work->print_depth);
    // A stream that only counts: the printed form of a deep chain is large.
    cookie_io_functions_t counter{};
    counter.write = [](void *cookie, const char *, size_t size) -> ssize_t {
        *static_cast<long *>(cookie) += static_cast<long>(size);
        // Reporting the full size tells the stream that everything was written; a smaller number
        // would count as a write error.
        return static_cast<ssize_t>(size);
    };
    FILE *sink = fopencookie(&work->printed_bytes, "w", counter);
    if (sink != nullptr) {
        ov_ast_print(tree, sink);
        // The stream buffers its output, so the last bytes reach the counter when it is closed.
        fclose(sink);
    }
    ov_ast_free(tree);
    // This chain is freed but not printed: with a million levels the indentation alone would be
    // about 10^12 bytes.
    ov_ast_free(make_chain(work->free_depth));
    return nullptr;
}

// Printing and freeing must not recurse on the native stack: run both on a
// thread whose stack is far too small for one frame per level.
TEST(AstPrint, DeepTreesNeedNoNativeStack) {
    DeepWork work{5000, 1000000, 0};
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // 256 KiB is about 52 bytes per level for the printed tree and about a quarter of a byte for
    // the freed one, so one frame per level would overflow it.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, print_and_free_deep_trees, &work), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);

    // Every line is its indentation, the kind name, "  @1:1" and a newline.
    long expected = 0;
    for (long depth = 0; depth < work.print_depth; ++depth) {
        // The root's "Grouping" has 8 characters and "Unary -" has 7; the final 7 is the
        // position's 6 and the newline. Depth 0 gives 15 bytes and depth 1 gives 16, and all 5000
        // lines come to 25065001.
        expected += 2 * depth + (depth == 0 ? 8 : 7) + 7;
    }
    EXPECT_EQ(work.printed_bytes, expected);
}

}  // namespace
