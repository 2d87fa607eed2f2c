// Text helpers of the database code. The appends are the runtime's (runtime/text_append.h)
// under the names the database code knows them by: unlike the core's text_buffer_append, they
// report exhausted memory by returning false and leave the buffer unchanged, so a caller can
// record its own error.
#pragma once

#include <cstdint>

#include "runtime/value.h"

// Appends exactly n bytes (n may be 0; a NULL source with n above 0 fails).
[[nodiscard]] bool zpg_buffer_append_n(ov_text_buffer *buffer, const char *bytes, uint64_t n);
// NULL appends nothing and succeeds.
[[nodiscard]] bool zpg_buffer_append(ov_text_buffer *buffer, const char *text);
[[nodiscard]] bool zdb_buffer_printf(ov_text_buffer *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The folder part of a path, as a new heap text: "." for NULL, "" or a bare name; "/" for
// "/x"; "C:\" for "C:\db". Separators are '/' and '\'.
char *zdb_path_directory(const char *path);
