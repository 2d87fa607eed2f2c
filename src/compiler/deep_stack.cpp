// Tree depth without recursion, and a helper thread with a stack sized for it.
#include "compiler/deep_stack.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace {

// Up to this depth the calling thread's own stack is used: a few hundred
// kilobytes at most, which every thread that compiles has.
constexpr uint64_t kInlineDepth = 128;

// Stack reserved per tree level on the helper thread. Analysis measured under
// the address sanitizer stays below 3 KiB a level; the margin covers slower
// build types and lowering. The reservation is address space: pages are only
// committed when touched. Depths above kMaxLevels (far beyond what the parser
// lets through) get the stack of kMaxLevels.
constexpr uint64_t kBytesPerLevel = 16 * 1024;
constexpr uint64_t kBaseStack = 1024 * 1024;
constexpr uint64_t kMaxLevels = 65536;

struct deep_call {
    void (*work)(void *);
    void *user;
};

void *deep_main(void *argument) {
    deep_call *call = static_cast<deep_call *>(argument);
    call->work(call->user);
    return nullptr;
}

[[noreturn]] void deep_fatal(const char *what) {
    fprintf(stderr, "fatal: cannot start the compiler's deep-tree thread (%s)\n", what);
    exit(2);
}

}  // namespace

uint64_t ov_compiler_tree_depth(const ov_ast_node *node) {
    if (node == nullptr) {
        return 0;
    }
    struct pending {
        const ov_ast_node *node;
        uint64_t depth;
    };
    std::vector<pending> stack;
    stack.push_back({node, 1});
    uint64_t deepest = 0;
    while (!stack.empty()) {
        pending item = stack.back();
        stack.pop_back();
        if (item.depth > deepest) {
            deepest = item.depth;
        }
        for (uint64_t i = 0; i < item.node->child_count; ++i) {
            if (item.node->children[i] != nullptr) {
                stack.push_back({item.node->children[i], item.depth + 1});
            }
        }
    }
    return deepest;
}

void ov_compiler_run_with_depth(uint64_t depth, void (*work)(void *user), void *user) {
    if (work == nullptr) {
        return;
    }
    if (depth <= kInlineDepth) {
        work(user);
        return;
    }
    uint64_t levels = depth > kMaxLevels ? kMaxLevels : depth;
    size_t size = static_cast<size_t>(kBaseStack + levels * kBytesPerLevel);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        deep_fatal("attributes");
    }
    if (pthread_attr_setstacksize(&attributes, size) != 0) {
        pthread_attr_destroy(&attributes);
        deep_fatal("stack size");
    }
    deep_call call = {work, user};
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, deep_main, &call);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        deep_fatal("create");
    }
    if (pthread_join(thread, nullptr) != 0) {
        deep_fatal("join");
    }
}
