// Allocation helpers for memory that no runtime owns. Running out of memory here
// is not recoverable for the core library (compiler, code model, packaging), so
// the helpers end the process with status 2 rather than hand NULL to callers
// that were written on the promise that they never see it.
#include "runtime/platform/platform.h"

#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void out_of_memory(const char *verb, size_t size) {
    std::fprintf(stderr, "fatal: out of memory %s %zu bytes\n", verb, size);
    std::exit(2);
}

// Zero-byte requests would let malloc return NULL legitimately, which the
// callers could not tell from a failure; one byte keeps the promise simple.
size_t at_least_one(size_t size) {
    return size < 2 ? 1 : size;
}

}  // namespace

void *ov_xmalloc(size_t size) {
    size = at_least_one(size);
    void *block = std::malloc(size);
    if (block == nullptr) {
        out_of_memory("allocating", size);
    }
    return block;
}

void *ov_xcalloc(size_t count, size_t size) {
    count = at_least_one(count);
    size = at_least_one(size);
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        std::fprintf(stderr, "fatal: allocation size overflow\n");
        std::exit(2);
    }
    void *block = std::calloc(count, size);
    if (block == nullptr) {
        out_of_memory("allocating", total);
    }
    return block;
}

void *ov_xrealloc(void *block, size_t size) {
    size = at_least_one(size);
    void *grown = std::realloc(block, size);
    if (grown == nullptr) {
        out_of_memory("reallocating", size);
    }
    return grown;
}

char *ov_xstrdup(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    return ov_xstrndup(text, std::strlen(text));
}

char *ov_xstrndup(const char *bytes, size_t length) {
    if (length == SIZE_MAX) {
        out_of_memory("allocating", length);
    }
    char *copy = static_cast<char *>(ov_xmalloc(length + 1));
    if (length > 0) {
        std::memcpy(copy, bytes, length);
    }
    copy[length] = '\0';
    return copy;
}
