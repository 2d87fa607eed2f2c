// Stack room for the stages that recurse over a syntax tree.
//
// Analysis and lowering walk trees recursively, one or a few native frames per
// tree level. The parser bounds the depth of every tree it returns
// (OV_PARSER_MAX_TREE_DEPTH), but a tree that deep needs more stack than the
// calling thread may have (a task-pool or backend worker, a sanitizer build).
// A shallow tree runs on the calling thread; a deep one runs on a helper thread
// whose stack is sized for its depth, while the caller waits.
#ifndef ZARNO_COMPILER_DEEP_STACK_H
#define ZARNO_COMPILER_DEEP_STACK_H

#include <stdint.h>

#include "runtime/ast.h"

// Deepest path from `node` to a leaf, counted in nodes (0 for null). Walks with
// a heap stack, so any depth is measured safely.
uint64_t ov_compiler_tree_depth(const ov_ast_node *node);

// Runs work(user) to completion with stack room for `depth` tree levels. A
// helper thread that cannot be started is fatal, like running out of memory:
// it prints a "fatal: " line and ends the process with status 2.
void ov_compiler_run_with_depth(uint64_t depth, void (*work)(void *user), void *user);

#endif  // ZARNO_COMPILER_DEEP_STACK_H
