// Messages of the library modules' error records. Module code calls the system allocator and
// reports exhausted memory as a status of its own instead of ending the process, so the text is
// formatted here without the core library's fatal allocator: NULL tells the caller to store
// its fixed fallback text.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace zarno_module_text {

// A new heap text (free()) of the formatted message, whole; NULL when memory runs out.
inline char *vformat(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    char *text = nullptr;
    if (length >= 0) {
        text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
        if (text != nullptr) {
            std::vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
        }
    }
    va_end(again);
    return text;
}

}  // namespace zarno_module_text
