// Tokens: the lexer's output, read by the parser and by the form and database
// tooling that compile source.
//
// A token does not own its text: it points into the source text given to the
// lexer, which must outlive the token array. The kinds are numbered once here;
// their names (ov_token_type_name) are the words the parser's messages quote, so
// the order of this enum and of the name table in token.cpp must never differ.
#ifndef ZARNO_COMPILER_TOKEN_H
#define ZARNO_COMPILER_TOKEN_H

#include <stdint.h>
#include <stdio.h>

#include "runtime/diag.h"

enum ov_token_type : int32_t {
    OV_TOKEN_EOF = 0,
    OV_TOKEN_EOL,
    OV_TOKEN_IDENTIFIER,
    OV_TOKEN_NUMBER,
    OV_TOKEN_DECIMAL,
    OV_TOKEN_STRING,
    OV_TOKEN_BOOL_TRUE,
    OV_TOKEN_BOOL_FALSE,
    OV_TOKEN_NULL,
    // Keywords: OV_TOKEN_ASYNC to OV_TOKEN_NOT, each spelled as its name.
    OV_TOKEN_ASYNC,  // 9
    OV_TOKEN_AWAIT,
    OV_TOKEN_FUNCTION,
    OV_TOKEN_ENDFUNC,
    OV_TOKEN_PROCEDURE,
    OV_TOKEN_ENDPROC,
    OV_TOKEN_CLASS,
    OV_TOKEN_ENDCLASS,
    OV_TOKEN_PROPERTY,
    OV_TOKEN_METHOD,
    OV_TOKEN_ENDMETHOD,
    OV_TOKEN_NEW,
    OV_TOKEN_PARAMETERS,  // 21
    OV_TOKEN_LPARAMETERS,
    OV_TOKEN_LOCAL,
    OV_TOKEN_PRIVATE,
    OV_TOKEN_PUBLIC,
    OV_TOKEN_STATIC,
    OV_TOKEN_AS,
    OV_TOKEN_RETURN,
    OV_TOKEN_SHOW,  // 29
    OV_TOKEN_HIDE,
    OV_TOKEN_CLOSE,
    OV_TOKEN_DISPOSE,
    OV_TOKEN_MODULE,
    OV_TOKEN_VERSION,
    OV_TOKEN_IMPORT,
    OV_TOKEN_EXPORT,
    OV_TOKEN_FROM,
    OV_TOKEN_OPTIONAL,
    OV_TOKEN_IF,  // 39
    OV_TOKEN_ELSEIF,
    OV_TOKEN_ELSE,
    OV_TOKEN_ENDIF,
    OV_TOKEN_DO,
    OV_TOKEN_WHILE,
    OV_TOKEN_ENDDO,
    OV_TOKEN_CASE,
    OV_TOKEN_OTHERWISE,
    OV_TOKEN_ENDCASE,
    OV_TOKEN_FOR,  // 49
    OV_TOKEN_EACH,
    OV_TOKEN_IN,
    OV_TOKEN_TO,
    OV_TOKEN_STEP,
    OV_TOKEN_NEXT,
    OV_TOKEN_EXIT,
    OV_TOKEN_LOOP,
    OV_TOKEN_BREAK,
    OV_TOKEN_TRY,
    OV_TOKEN_CATCH,
    OV_TOKEN_FINALLY,
    OV_TOKEN_ENDTRY,
    OV_TOKEN_AND,  // 62
    OV_TOKEN_OR,
    OV_TOKEN_NOT,
    OV_TOKEN_QUESTION,  // 65
    OV_TOKEN_COMMA,
    OV_TOKEN_COLON,
    OV_TOKEN_DOT,
    OV_TOKEN_LPAREN,
    OV_TOKEN_RPAREN,
    OV_TOKEN_LBRACKET,
    OV_TOKEN_RBRACKET,
    OV_TOKEN_LBRACE,
    OV_TOKEN_RBRACE,
    OV_TOKEN_PIPE,
    OV_TOKEN_PLUS,  // 76
    OV_TOKEN_MINUS,
    OV_TOKEN_STAR,
    OV_TOKEN_SLASH,
    OV_TOKEN_PERCENT,
    OV_TOKEN_EQUAL,  // 81
    OV_TOKEN_EQUAL_EQUAL,
    OV_TOKEN_BANG_EQUAL,
    OV_TOKEN_LESS,
    OV_TOKEN_LESS_EQUAL,
    OV_TOKEN_GREATER,
    OV_TOKEN_GREATER_EQUAL,
    OV_TOKEN_NOT_EQUAL_ANGLE,
    OV_TOKEN_NOT_EQUAL_HASH,
    OV_TOKEN_UNKNOWN,  // 90
};

// Number of token kinds; kinds at or above it are named "<invalid-token>".
constexpr int32_t OV_TOKEN_TYPE_COUNT = 91;
constexpr int32_t OV_TOKEN_FIRST_KEYWORD = OV_TOKEN_ASYNC;
constexpr int32_t OV_TOKEN_LAST_KEYWORD = OV_TOKEN_NOT;

struct ov_token {
    int32_t kind;                 // an ov_token_type
    ov_source_location location;  // of the token's first byte; source name borrowed
    const char *text;             // borrowed: the token's bytes as written, in the source
    uint64_t length;              // bytes of text
};

// The lexer's output. Always ends with exactly one OV_TOKEN_EOF token.
struct ov_token_array {
    ov_token *items;  // owned
    uint64_t count;
    uint64_t capacity;
};

// The kind's name ("EOF", "IDENTIFIER", "ENDFUNC" ...); "<invalid-token>" for a
// number outside 0..90.
const char *ov_token_type_name(int32_t kind);

// Frees the items and zeroes the record. Null does nothing.
void ov_token_array_free(ov_token_array *array);

// Writes one line per token: "%4d:%-3d  %-20s  " with line, column and kind
// name, then "<eof>" for EOF, "\n" (backslash, n) for EOL, otherwise the text
// with tabs and newlines written as \t and \n. Nothing when either is null.
void ov_print_tokens(const ov_token_array *array, FILE *stream);

#endif  // ZARNO_COMPILER_TOKEN_H
