// The lexer: source text to a flat token array.
//
// Source is line-oriented: an end of line is a token (EOL), a ';' at the end of
// a line continues the statement on the next line, and "&&", "//" and "--"
// open comments anywhere, '*' and '#' only where nothing but blanks or comments
// came before on the line. Keywords and the dotted words (.T., .AND. ...) are
// matched ASCII case-insensitively; letters are A-Z and a-z only, never what the
// process locale calls a letter, so a source lexes the same for every user.
//
// The lexer never stops at an error: it adds a diagnostic (OV1001 unexpected
// character, OV1002 unterminated string, OV1003 misused ';'), emits an UNKNOWN
// token where it refused a character, and goes on.
#ifndef ZARNO_COMPILER_LEXER_H
#define ZARNO_COMPILER_LEXER_H

#include "compiler/token.h"
#include "runtime/diag.h"

// Lexes the NUL-terminated `text` and returns the tokens by value; the caller
// frees them with ov_token_array_free. `source_name` (borrowed, may be null) goes
// into every location; the tokens point into `text`, which must outlive them.
// Lexical errors go to `diagnostics` (null: not reported). A null text lexes as
// an empty one. Running out of memory ends the process.
ov_token_array ov_lex_source(const char *source_name, const char *text, ov_diag *diagnostics);

#endif  // ZARNO_COMPILER_LEXER_H
