// Owned message texts for the linker, the link image builder and the sessions.
#include "vm/message_text.h"

#include "runtime/text_format.h"

char *vm_message_vformat(const char *fallback, const char *format, va_list args) {
    return ov_text_vformat(fallback, format, args);
}

char *vm_message_format(const char *fallback, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = vm_message_vformat(fallback, format, args);
    va_end(args);
    return text;
}
