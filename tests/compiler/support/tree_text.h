// Compact text of syntax subtrees, and a parsed source kept alive for
// inspection, so that tests can state expected shapes as one-line tables
// instead of whole tree dumps.
#ifndef ZARNO_TESTS_COMPILER_TREE_TEXT_H
#define ZARNO_TESTS_COMPILER_TREE_TEXT_H

#include <stdint.h>

#include <string>

#include "compiler/token.h"
#include "runtime/ast.h"
#include "runtime/diag.h"

// One line for a subtree: Literal and Identifier as their text, Map as
// {key: value, ...} with the quotes of string keys dropped, Array as [a, b],
// Call as name(a, b), Binary as (a op b), Unary as (op a), Member as a.b,
// Index as a[b], any other node as Kind(children). Recursive: meant for the
// small trees of test tables.
std::string tree_text(const ov_ast_node *node);

// The printed form of a subtree (ov_ast_print), one line per node.
std::string tree_dump(const ov_ast_node *node);

// Lexes and parses a source and keeps the tokens, the tree and the diagnostics
// until it is destroyed.
class parsed_source {
public:
    explicit parsed_source(const std::string &source);
    ~parsed_source();
    parsed_source(const parsed_source &) = delete;
    parsed_source &operator=(const parsed_source &) = delete;

    const ov_ast_node *program() const { return program_; }
    // Statement `index` of the first routine's block; null when there is none.
    const ov_ast_node *statement(uint64_t index) const;
    // One line per diagnostic, "<source>:line:col: error CODE: text".
    std::string diagnostics() const;
    uint64_t error_count() const { return diagnostics_.error_count; }

private:
    std::string source_;
    ov_diag diagnostics_;
    ov_token_array tokens_;
    ov_ast_node *program_;
};

#endif  // ZARNO_TESTS_COMPILER_TREE_TEXT_H
