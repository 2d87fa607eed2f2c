// Owned formatted texts: see text_format.h for why they are never cut.
#include "runtime/text_format.h"

#include <stdio.h>
#include <stdlib.h>

#include "runtime/platform/platform.h"

namespace {

// Most messages fit here, which spares them the second formatting pass.
constexpr size_t kFirstBuffer = 512;

}  // namespace

char *ov_text_vformat(const char *fallback, const char *format, va_list args) {
    if (format == nullptr) {
        return ov_xstrdup(fallback);
    }
    char first[kFirstBuffer];
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(first, sizeof first, format, args);
    char *text = nullptr;
    if (length < 0) {
        text = ov_xstrdup(fallback);
    } else if (static_cast<size_t>(length) < sizeof first) {
        text = ov_xstrndup(first, static_cast<size_t>(length));
    } else {
        text = static_cast<char *>(ov_xmalloc(static_cast<size_t>(length) + 1));
        if (vsnprintf(text, static_cast<size_t>(length) + 1, format, again) != length) {
            // The arguments changed between the passes (a text another thread
            // rewrote): keep no half-formatted message.
            free(text);
            text = ov_xstrdup(fallback);
        }
    }
    va_end(again);
    return text;
}

char *ov_text_format(const char *fallback, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = ov_text_vformat(fallback, format, args);
    va_end(args);
    return text;
}
