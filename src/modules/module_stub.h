// Shared by the entry points of modules whose subsystem is not built yet. Until a module is
// built it claims no built-in name and no value, so the interpreter's routing passes it by;
// an entry point called directly anyway fails with a message that names the missing module
// instead of returning a guessed result.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/value.h"

namespace zarno_stub {

// "<module> is not available in this build", in a fresh heap text.
inline char *unavailable_text(const char *module) {
    char buffer[160];
    std::snprintf(buffer, sizeof(buffer), "%s is not available in this build", module);
    return ov_xstrdup(buffer);
}

// Stores the text in a caller-owned message slot, freeing what the slot held.
inline void set_message_slot(char **slot, const char *module) {
    if (slot != nullptr) {
        std::free(*slot);
        *slot = unavailable_text(module);
    }
}

inline void set_out_null(ov_value *out) {
    if (out != nullptr) {
        out->kind = OV_VALUE_NULL;
        out->as.word = 0;
    }
}

// Fills an error record of the common layout {size, status, ..., code[16], heap message}.
template <typename Record>
void fill_record(Record *error, uint32_t status, const char *module) {
    if (error != nullptr) {
        error->status = status;
        std::free(error->message);
        error->message = unavailable_text(module);
    }
}

// Clears a record of the common layout and stamps its size word.
template <typename Record>
Record *init_record(Record *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = static_cast<uint32_t>(sizeof(*error));
    }
    return error;
}

// Frees the message and clears the record; a freed record is initialised again before reuse.
template <typename Record>
void free_record(Record *error) {
    if (error != nullptr) {
        std::free(error->message);
        std::memset(error, 0, sizeof(*error));
    }
}

template <size_t N>
const char *status_name(const char *const (&names)[N], uint32_t status, const char *unknown) {
    return status < N ? names[status] : unknown;
}

}  // namespace zarno_stub
