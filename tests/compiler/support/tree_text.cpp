/*
 * Renders syntax trees as short strings and keeps a parsed source alive for inspection. tree_text
 * picks a notation by node kind and calls itself for the children through small helpers that place
 * separators and stand in for missing operands. parsed_source owns the text, tokens, tree and
 * diagnostics together, and its statement lookup yields nodes that can be passed to tree_text
 * while the object lives.
 */
#include "compiler/support/tree_text.h"

#include <stdio.h>
#include <stdlib.h>

#include <functional>

#include "compiler/lexer.h"
#include "compiler/parser.h"
#include "runtime/support/capture_stream.h"

namespace {

std::string children_text(const ov_ast_node *node, uint64_t from) {
    std::string text;
    for (uint64_t i = from; i < node->child_count; ++i) {
        text += (i == from ? "" : ", ") + tree_text(node->children[i]);
    }
    return text;
}

// The "?" lets a node with too few children still print, so a test sees the gap instead of reading
// past the child array.
std::string child_text(const ov_ast_node *node, uint64_t index) {
    return index < node->child_count ? tree_text(node->children[index]) : "?";
}

// A map key: a string Literal without its quotes.
std::string key_text(const ov_ast_node *key) {
    std::string text = tree_text(key);
    // The length check keeps a lone quote from counting as both the opening and the closing one. A
    // quoted ab has 4 characters, and substr(1, 2) leaves ab.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

}  // namespace

std::string tree_text(const ov_ast_node *node) {
    if (node == nullptr) {
        return "<null>";
    }
    // Building a std::string from a null pointer is undefined, so a node without text is read as
    // empty.
    std::string text = node->text != nullptr ? node->text : "";
    switch (node->kind) {
        case OV_AST_LITERAL:
        case OV_AST_IDENTIFIER:
            return text;
        case OV_AST_MAP: {
            std::string out = "{";
            for (uint64_t i = 0; i < node->child_count; ++i) {
                const ov_ast_node *entry = node->children[i];
                out += i == 0 ? "" : ", ";
                // An entry of another kind or without exactly two children is printed as an
                // ordinary node, which also keeps children[1] within bounds.
                if (entry->kind != OV_AST_MAP_ENTRY || entry->child_count != 2) {
                    out += tree_text(entry);
                    continue;
                }
                out += key_text(entry->children[0]) + ": " + tree_text(entry->children[1]);
            }
            return out + "}";
        }
        case OV_AST_ARRAY:
            return "[" + children_text(node, 0) + "]";
        case OV_AST_CALL:
            return text + "(" + children_text(node, 0) + ")";
        case OV_AST_BINARY:
            // Each operation gets its own parentheses, so grouping is visible: a plus node over a
            // and a product of b and c prints as (a + (b * c)).
            return "(" + child_text(node, 0) + " " + text + " " + child_text(node, 1) + ")";
        case OV_AST_UNARY:
            return "(" + text + " " + child_text(node, 0) + ")";
        case OV_AST_MEMBER:
            return child_text(node, 0) + "." + text;
        case OV_AST_INDEX:
            return child_text(node, 0) + "[" + child_text(node, 1) + "]";
        default:
            return std::string(ov_ast_type_name(node->kind)) + "(" + children_text(node, 0) + ")";
    }
}

std::string tree_dump(const ov_ast_node *node) {
    return capture_stream([node](FILE *stream) { ov_ast_print(node, stream); });
}

// The member copy is lexed, not the argument, so the text lasts as long as the tokens and the
// tree.
parsed_source::parsed_source(const std::string &source) : source_(source) {
    ov_diag_init(&diagnostics_);
    tokens_ = ov_lex_source("t", source_.c_str(), &diagnostics_);
    program_ = ov_parse_program(&tokens_, &diagnostics_);
}

parsed_source::~parsed_source() {
    ov_ast_free(program_);
    ov_token_array_free(&tokens_);
    ov_diag_free(&diagnostics_);
}

const ov_ast_node *parsed_source::statement(uint64_t index) const {
    if (program_ == nullptr || program_->child_count == 0) {
        return nullptr;
    }
    // The first child of the program is taken as the routine without checking its kind, and the
    // first block among its children decides the answer, even when index lies beyond its end.
    const ov_ast_node *routine = program_->children[0];
    for (uint64_t i = 0; i < routine->child_count; ++i) {
        const ov_ast_node *block = routine->children[i];
        if (block->kind == OV_AST_BLOCK) {
            return index < block->child_count ? block->children[index] : nullptr;
        }
    }
    return nullptr;
}

std::string parsed_source::diagnostics() const {
    return capture_stream([this](FILE *stream) { ov_diag_print(&diagnostics_, stream); });
}
