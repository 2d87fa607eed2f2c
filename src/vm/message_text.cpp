// Owned message texts for the linker, the link image builder and the sessions.
#include "vm/message_text.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/platform.h"

char *vm_message_vformat(const char *fallback, const char *format, va_list args) {
    if (format == nullptr) {
        return ov_xstrdup(fallback);
    }
    char first[512];
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(first, sizeof first, format, args);
    if (length < 0) {
        va_end(again);
        return ov_xstrdup(fallback);
    }
    if (static_cast<size_t>(length) < sizeof first) {
        va_end(again);
        return ov_xstrndup(first, static_cast<size_t>(length));
    }
    char *text = static_cast<char *>(ov_xmalloc(static_cast<size_t>(length) + 1));
    std::vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
    va_end(again);
    return text;
}

char *vm_message_format(const char *fallback, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = vm_message_vformat(fallback, format, args);
    va_end(args);
    return text;
}
