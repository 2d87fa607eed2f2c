// Syntax-tree nodes: construction, ownership and the printed form.
//
// Invariant: a node owns exactly its children; a child is attached to at most
// one parent, so freeing a tree frees each node exactly once.
//
// A tree built from hostile source can be very deep (a long chain of unary
// operators or nested groupings). Printing and freeing therefore keep their
// pending nodes in a heap stack instead of recursing on the native stack.
#include "runtime/ast.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/platform/platform.h"

namespace {

const char *const kKindNames[OV_AST_KIND_COUNT] = {
    "Program",       "Block",     "ModuleDecl",   "ImportDecl", "ExportDecl", "FunctionDecl",
    "ProcedureDecl", "ClassDecl", "PropertyDecl", "MethodDecl", "Parameters", "Local",
    "Private",       "Public",    "Static",       "VarDecl",    "Assign",     "Return",
    "Print",         "ExprStmt",  "If",           "IfBranch",   "For",        "ForEach",
    "While",         "DoCase",    "CaseBranch",   "Try",        "Catch",      "Finally",
    "Exit",          "Loop",      "Binary",       "Unary",      "Await",      "Literal",
    "Identifier",    "Call",      "Grouping",     "Array",      "Map",        "MapEntry",
    "Index",         "Member",    "New",          "CodeBlock",
};

// A pending node and its depth in the tree being walked.
struct ast_walk_item {
    const ov_ast_node *node;
    uint64_t depth;
};

// Growable stack of pending nodes (exiting allocation, like the nodes themselves).
struct ast_walk_stack {
    ast_walk_item *items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    ast_walk_stack() = default;
    ast_walk_stack(const ast_walk_stack &) = delete;
    ast_walk_stack &operator=(const ast_walk_stack &) = delete;
    ~ast_walk_stack() { free(items); }

    void push(const ov_ast_node *node, uint64_t depth) {
        if (count == capacity) {
            capacity = capacity == 0 ? 64 : capacity * 2;
            items = static_cast<ast_walk_item *>(ov_xrealloc(items, capacity * sizeof *items));
        }
        items[count++] = {node, depth};
    }

    // Pushes the children last to first, so that they come off in source order.
    void push_children(const ov_ast_node *node, uint64_t depth) {
        for (uint64_t i = node->child_count; i > 0; --i) {
            if (node->children[i - 1] != nullptr) {
                push(node->children[i - 1], depth);
            }
        }
    }

    ast_walk_item pop() { return items[--count]; }
};

void ast_print_line(const ov_ast_node *node, uint64_t depth, FILE *stream) {
    // Deep trees indent by many blanks; write them in blocks, not byte by byte.
    static const char kBlanks[] =
        "                                                                ";
    for (uint64_t left = depth * 2; left != 0;) {
        size_t chunk = left < sizeof kBlanks - 1 ? static_cast<size_t>(left) : sizeof kBlanks - 1;
        fwrite(kBlanks, 1, chunk, stream);
        left -= chunk;
    }
    fputs(ov_ast_type_name(node->kind), stream);
    if ((node->flags & OV_AST_FLAG_ASYNC) != 0) {
        fputs(" [async]", stream);
    }
    if (node->text != nullptr && node->text[0] != '\0') {
        fputc(' ', stream);
        fputs(node->text, stream);
    }
    if (node->type_name != nullptr && node->type_name[0] != '\0') {
        fputs(" AS ", stream);
        fputs(node->type_name, stream);
    }
    fprintf(stream, "  @%d:%d\n", node->location.line, node->location.column);
}

}  // namespace

ov_ast_node *ov_ast_new(ov_ast_kind kind, const ov_source_location *location, const char *text) {
    ov_ast_node *node = static_cast<ov_ast_node *>(ov_xcalloc(1, sizeof(ov_ast_node)));
    node->kind = kind;
    if (location != nullptr) {
        node->location = *location;
    }
    node->text = ov_xstrdup(text);
    return node;
}

const char *ov_ast_set_type_name(ov_ast_node *node, const char *type_name) {
    if (node == nullptr) {
        return nullptr;
    }
    // Copy before freeing: the new name may point into the old one.
    char *copy = ov_xstrdup(type_name);
    free(node->type_name);
    node->type_name = copy;
    return copy;
}

void ov_ast_add_child(ov_ast_node *node, ov_ast_node *child) {
    if (node == nullptr || child == nullptr) {
        return;
    }
    if (node->child_count == node->child_capacity) {
        uint64_t capacity = node->child_capacity == 0 ? 4 : node->child_capacity * 2;
        node->children = static_cast<ov_ast_node **>(
            ov_xrealloc(node->children, static_cast<size_t>(capacity) * sizeof(ov_ast_node *)));
        node->child_capacity = capacity;
    }
    node->children[node->child_count++] = child;
}

void ov_ast_free(ov_ast_node *node) {
    if (node == nullptr) {
        return;
    }
    ast_walk_stack pending;
    pending.push(node, 0);
    while (pending.count != 0) {
        ov_ast_node *current = const_cast<ov_ast_node *>(pending.pop().node);
        pending.push_children(current, 0);
        free(current->children);
        free(current->type_name);
        free(current->text);
        free(current);
    }
}

const char *ov_ast_type_name(ov_ast_kind kind) {
    return kind < OV_AST_KIND_COUNT ? kKindNames[kind] : "<invalid-ast>";
}

void ov_ast_print(const ov_ast_node *node, FILE *stream) {
    if (node == nullptr || stream == nullptr) {
        return;
    }
    ast_walk_stack pending;
    pending.push(node, 0);
    while (pending.count != 0) {
        ast_walk_item item = pending.pop();
        ast_print_line(item.node, item.depth, stream);
        pending.push_children(item.node, item.depth + 1);
    }
}
