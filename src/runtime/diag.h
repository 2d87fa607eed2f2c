// Source locations and the caller-owned diagnostics list.
//
// Every compiler-style message (lexer, parser, semantic analysis, lowering, form
// and database tooling) is an entry of an ov_diag list; runtime errors are
// printed through the same printer. A list only grows: adding never fails
// visibly, running out of memory ends the process (status 2).
//
// Messages often quote outside text (identifiers, literals, user values). Such
// text must go through ov_diag_add_text, never in the format position of
// ov_diag_add / ov_diag_add_ex, where a '%' in the text would be read as a
// conversion.
#ifndef ZARNO_RUNTIME_DIAG_H
#define ZARNO_RUNTIME_DIAG_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

// A position in source text. Copied whole into tokens, syntax nodes,
// diagnostics, error values and error frames.
struct ov_source_location {
    const char *source_name;  // borrowed: the location never owns it; null means unnamed
    uint64_t offset;          // byte offset from the start of the source text
    int32_t line;             // from 1; 0 means unknown
    int32_t column;           // from 1, counted in bytes
};

enum ov_diag_severity : uint32_t {
    OV_DIAG_NOTE = 0,
    OV_DIAG_WARNING = 1,
    OV_DIAG_ERROR = 2,
};

// Longest code kept; longer codes are cut.
constexpr int OV_DIAG_CODE_MAX = 15;

struct ov_diag_entry {
    ov_source_location location;
    uint64_t length;                  // extent of the marked text in bytes, at least 1
    ov_diag_severity severity;        // any number; only 1 and 2 are counted
    char code[OV_DIAG_CODE_MAX + 1];  // NUL-terminated; "OV0000" when none was given
    char *message;                    // owned by the list (system allocator); may be null
};

// Caller-owned list. Zero it with ov_diag_init, release it with ov_diag_free.
struct ov_diag {
    ov_diag_entry *entries;
    uint64_t count;
    uint64_t capacity;
    uint64_t error_count;
    uint64_t warning_count;
};

// Empties the record without freeing anything (null ignored).
void ov_diag_init(ov_diag *list);

// Frees every message and the entry array, then empties the record (null ignored).
void ov_diag_free(ov_diag *list);

// Adds an error with code "OV0000" and length 1. `format` is a printf format
// written by the program; outside text goes through ov_diag_add_text.
// A null list is ignored; a null location records an unknown position.
void ov_diag_add(ov_diag *list, const ov_source_location *location, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Adds a diagnostic. `code` null or empty gives "OV0000"; longer than 15
// characters is cut. `length` 0 becomes 1.
void ov_diag_add_ex(ov_diag *list, ov_diag_severity severity, const char *code,
                    const ov_source_location *location, uint64_t length, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// ov_diag_add_ex for callers that wrap the formatter in their own variadic helper.
void ov_diag_add_exv(ov_diag *list, ov_diag_severity severity, const char *code,
                     const ov_source_location *location, uint64_t length, const char *format,
                     va_list args) __attribute__((format(printf, 6, 0)));

// Adds a diagnostic whose message is `text` copied byte for byte (never
// interpreted as a format). Null text stores no message.
void ov_diag_add_text(ov_diag *list, ov_diag_severity severity, const char *code,
                      const ov_source_location *location, uint64_t length, const char *text);

// True when the list holds an error (warning); false for null.
bool ov_diag_has_errors(const ov_diag *list);
bool ov_diag_has_warnings(const ov_diag *list);

// "note", "warning", "error"; "diagnostic" for any other number.
const char *ov_diag_severity_name(ov_diag_severity severity);

// Prints every entry in order, one line each:
//   "<source>:<line>:<column>: <severity> <code>: <message>\n"
// Nothing for a null list or stream; write errors are ignored. The output goes
// out in large writes, and its size stays linear in the list: after the first
// 100 entries of one source (consecutive entries with the same source name) the
// rest are counted and one closing line
//   "<source>: note: <n> more diagnostics were suppressed after the first 100\n"
// says how many.
void ov_diag_print(const ov_diag *list, FILE *stream);

// As ov_diag_print, and after each entry whose line exists in `source` (a
// NUL-terminated text) an excerpt of that line with a caret and tildes under the
// marked text. A null source prints the one-line form only. The lines are
// indexed once per call; a line longer than 512 bytes, or a column beyond that,
// shows 80 bytes on each side of the column with "..." where it was cut.
void ov_diag_print_source(const ov_diag *list, const char *source, FILE *stream);

#endif  // ZARNO_RUNTIME_DIAG_H
