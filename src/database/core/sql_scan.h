// The placeholder scanner shared by the server providers: SQL is copied byte for byte and each
// "?" met outside strings, quoted identifiers, comments and dollar quotes is handed to the
// caller, who writes its replacement. The providers differ only in two lexer rules.
#pragma once

#include <cstddef>

#include "runtime/value.h"

struct zdb_sql_dialect {
    bool nested_comments;  // "/*" inside a block comment opens another level
    bool escape_strings;   // a backslash escapes the next byte inside E'...' strings
};

enum class zdb_sql_scan : unsigned char { ok, no_memory, stopped };

// Appends the replacement of one placeholder to `out`; false stops the scan.
using zdb_sql_placeholder = bool (*)(void *context, ov_text_buffer *out);

// Copies `length` bytes of `sql` into `out` (terminated on success). An unterminated string,
// identifier, comment or dollar quote at the end is copied as it is.
[[nodiscard]] zdb_sql_scan zdb_sql_scan_placeholders(const char *sql, size_t length,
                                                     const zdb_sql_dialect &dialect,
                                                     zdb_sql_placeholder on_placeholder,
                                                     void *context, ov_text_buffer *out);
