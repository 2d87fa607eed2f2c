// Caller-owned message slots of the task pool, the value transfer, the tasks and the
// synchronization objects: a heap text the callee replaces (freeing the old one) and the caller
// frees. A slot given as NULL is not written. Texts are formatted to any length.
#pragma once

#include <cstdarg>
#include <cstdlib>

#include "runtime/text_format.h"

namespace zarno_slot {

inline void set(char **slot, const char *text) {
    if (slot != nullptr) {
        char *copy = ov_text_format(nullptr, "%s", text != nullptr ? text : "");
        std::free(*slot);
        *slot = copy;
    }
}

__attribute__((format(printf, 2, 3))) inline void setf(char **slot, const char *format, ...) {
    if (slot == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    char *text = ov_text_vformat("", format, args);
    va_end(args);
    std::free(*slot);
    *slot = text;
}

// True when a slot holds a non-empty text.
inline bool filled(char *const *slot) {
    return slot != nullptr && *slot != nullptr && (*slot)[0] != '\0';
}

}  // namespace zarno_slot
