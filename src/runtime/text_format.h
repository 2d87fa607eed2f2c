// Owned texts formatted with printf conventions, for error records and
// diagnostics.
//
// Messages quote paths and names that come from outside (files, images,
// modules, source text), so they are never cut: a text that does not fit the
// first stack buffer is formatted again into an allocation of its exact
// length. Memory for the text comes from ov_xmalloc, so running out of it ends
// the process like every other allocation of the core library.
#ifndef ZARNO_RUNTIME_TEXT_FORMAT_H
#define ZARNO_RUNTIME_TEXT_FORMAT_H

#include <stdarg.h>

// A new heap text (free()) holding the formatted text, or a copy of `fallback`
// when `format` is NULL or formatting fails (NULL when `fallback` is NULL too).
char *ov_text_vformat(const char *fallback, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
char *ov_text_format(const char *fallback, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // ZARNO_RUNTIME_TEXT_FORMAT_H
