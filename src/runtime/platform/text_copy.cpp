// Copies that hand exhausted memory back to the caller: the layers above the core turn it
// into a status of their own.
#include "runtime/platform/text_copy.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

char *ov_try_strdup(const char *text, const char *if_null) {
    if (text == nullptr) {
        text = if_null;
    }
    return text != nullptr ? ov_try_strndup(text, std::strlen(text)) : nullptr;
}

char *ov_try_strndup(const char *bytes, size_t length) {
    if ((bytes == nullptr && length != 0) || length == SIZE_MAX) {
        return nullptr;
    }
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy != nullptr) {
        if (length != 0) {
            std::memcpy(copy, bytes, length);
        }
        copy[length] = '\0';
    }
    return copy;
}
