// Owned message texts formatted with printf conventions, for the error records of the linker,
// the link image builder and the persistent sessions.
//
// Messages quote names that come from loaded modules, so they are never cut: a text that does
// not fit the first stack buffer is formatted again into an allocation of its exact length.
#pragma once

#include <cstdarg>

// A new heap text (free()) holding the formatted message, or a copy of `fallback` when the
// format is NULL or formatting fails. Running out of memory ends the process (ov_xmalloc).
char *vm_message_vformat(const char *fallback, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
char *vm_message_format(const char *fallback, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
