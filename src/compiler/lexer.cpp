// The lexer: one pass over the source text, tokens pointing into it.
//
// Invariants:
// - Every emitted token, EOL included, carries the location of its first byte.
// - The line flag is true when a token other than EOL was emitted since the
//   last end of line; it decides whether '*' and '#' open a comment (flag
//   false) or are operators (flag true).
// - The array ends with exactly one EOF token, whose text points at the text's
//   terminating NUL, so the parser's look-ahead never leaves the array.
// - Lines and columns saturate instead of wrapping: a hostile source of more
//   than 2^31 bytes on one line must not turn a column negative.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "compiler/lexer.h"
#include "runtime/platform/platform.h"

namespace {

constexpr uint64_t kInitialTokenCapacity = 128;

struct lexer {
    const char *source_name;
    const char *text;
    uint64_t offset;
    int32_t line;
    int32_t column;
    bool line_has_token;
    ov_token_array tokens;
    ov_diag *diagnostics;
};

unsigned char lex_byte_at(const lexer &lx, uint64_t offset) {
    return static_cast<unsigned char>(lx.text[offset]);
}

bool lex_is_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool lex_ends_line(unsigned char c) {
    return c == '\0' || c == '\n' || c == '\r';
}

bool lex_is_identifier_start(unsigned char c) {
    return ov_ascii_is_alpha(c) || c == '_';
}

bool lex_is_identifier_part(unsigned char c) {
    return ov_ascii_is_alnum(c) || c == '_';
}

ov_source_location lex_location(const lexer &lx) {
    return ov_source_location{lx.source_name, lx.offset, lx.line, lx.column};
}

// Consumes `count` bytes, keeping line and column.
void lex_advance(lexer &lx, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        if (lex_byte_at(lx, lx.offset) == '\n') {
            if (lx.line < INT32_MAX) {
                ++lx.line;
            }
            lx.column = 1;
        } else if (lx.column < INT32_MAX) {
            ++lx.column;
        }
        ++lx.offset;
    }
}

// Adds a token of `length` bytes starting at the cursor and consumes them.
void lex_emit(lexer &lx, ov_token_type kind, uint64_t length) {
    ov_token_array &tokens = lx.tokens;
    if (tokens.count == tokens.capacity) {
        tokens.capacity = tokens.capacity == 0 ? kInitialTokenCapacity : tokens.capacity * 2;
        tokens.items = static_cast<ov_token *>(
            ov_xrealloc(tokens.items, static_cast<size_t>(tokens.capacity) * sizeof(ov_token)));
    }
    tokens.items[tokens.count++] = ov_token{kind, lex_location(lx), lx.text + lx.offset, length};
    lex_advance(lx, length);
    lx.line_has_token = kind != OV_TOKEN_EOL;
}

void lex_error(lexer &lx, const char *code, uint64_t length, const char *message) {
    ov_source_location location = lex_location(lx);
    ov_diag_add_text(lx.diagnostics, OV_DIAG_ERROR, code, &location, length, message);
}

// Skips to (not past) the next NUL, newline or carriage return.
void lex_skip_to_line_end(lexer &lx) {
    while (!lex_ends_line(lex_byte_at(lx, lx.offset))) {
        lex_advance(lx, 1);
    }
}

// True when the bytes at `offset` begin with `word` (ASCII case-insensitive).
// The source's NUL differs from every byte of the word, so the comparison
// never reads past the end of the text.
bool lex_has_prefix(const lexer &lx, uint64_t offset, const char *word) {
    for (uint64_t i = 0; word[i] != '\0'; ++i) {
        if (ov_ascii_to_upper(lex_byte_at(lx, offset + i)) != static_cast<unsigned char>(word[i])) {
            return false;
        }
    }
    return true;
}

ov_token_type lex_word_kind(const char *bytes, uint64_t length) {
    for (int32_t kind = OV_TOKEN_FIRST_KEYWORD; kind <= OV_TOKEN_LAST_KEYWORD; ++kind) {
        if (ov_ascii_iequal_text(bytes, length, ov_token_type_name(kind))) {
            return static_cast<ov_token_type>(kind);
        }
    }
    if (ov_ascii_iequal_text(bytes, length, "NULL") || ov_ascii_iequal_text(bytes, length, "NIL")) {
        return OV_TOKEN_NULL;
    }
    if (ov_ascii_iequal_text(bytes, length, "TRUE")) {
        return OV_TOKEN_BOOL_TRUE;
    }
    if (ov_ascii_iequal_text(bytes, length, "FALSE")) {
        return OV_TOKEN_BOOL_FALSE;
    }
    return OV_TOKEN_IDENTIFIER;
}

void lex_identifier(lexer &lx) {
    uint64_t end = lx.offset + 1;
    while (lex_is_identifier_part(lex_byte_at(lx, end))) {
        ++end;
    }
    uint64_t length = end - lx.offset;
    lex_emit(lx, lex_word_kind(lx.text + lx.offset, length), length);
}

// Digits, a fraction only when the '.' is followed by a digit (so "1." is a
// NUMBER and a DOT), and an optional m or M suffix that makes a DECIMAL.
void lex_number(lexer &lx) {
    uint64_t end = lx.offset;
    while (ov_ascii_is_digit(lex_byte_at(lx, end))) {
        ++end;
    }
    if (lex_byte_at(lx, end) == '.' && ov_ascii_is_digit(lex_byte_at(lx, end + 1))) {
        end += 1;
        while (ov_ascii_is_digit(lex_byte_at(lx, end))) {
            ++end;
        }
    }
    ov_token_type kind = OV_TOKEN_NUMBER;
    unsigned char suffix = lex_byte_at(lx, end);
    if (suffix == 'm' || suffix == 'M') {
        ++end;
        kind = OV_TOKEN_DECIMAL;
    }
    lex_emit(lx, kind, end - lx.offset);
}

// A string ends at the same quote it began with. A backslash keeps the next
// byte in the string (escapes stay as written; lowering decodes them) unless
// that byte ends the line. A string cut by the end of a line or of the text is
// reported at its opening quote and becomes a STRING of the bytes scanned.
void lex_string(lexer &lx) {
    unsigned char quote = lex_byte_at(lx, lx.offset);
    uint64_t end = lx.offset + 1;
    for (;;) {
        unsigned char c = lex_byte_at(lx, end);
        if (c == quote) {
            lex_emit(lx, OV_TOKEN_STRING, end + 1 - lx.offset);
            return;
        }
        if (c == '\\' && !lex_ends_line(lex_byte_at(lx, end + 1))) {
            end += 2;
            continue;
        }
        if (c == '\\') {
            ++end;
            continue;
        }
        if (lex_ends_line(c)) {
            uint64_t length = end - lx.offset;
            lex_error(lx, "OV1002", length, "unterminated string literal");
            lex_emit(lx, OV_TOKEN_STRING, length);
            return;
        }
        ++end;
    }
}

// '.' starts a dotted word (.T. .F. .NULL. .NIL. .AND. .OR. .NOT.) or is a DOT.
void lex_dot(lexer &lx) {
    struct dotted_word {
        const char *rest;  // upper case, after the first dot, with the closing dot
        ov_token_type kind;
    };
    static const dotted_word kWords[] = {
        {"T.", OV_TOKEN_BOOL_TRUE}, {"F.", OV_TOKEN_BOOL_FALSE}, {"NULL.", OV_TOKEN_NULL},
        {"NIL.", OV_TOKEN_NULL},    {"AND.", OV_TOKEN_AND},      {"OR.", OV_TOKEN_OR},
        {"NOT.", OV_TOKEN_NOT},
    };
    for (const dotted_word &word : kWords) {
        if (lex_has_prefix(lx, lx.offset + 1, word.rest)) {
            lex_emit(lx, word.kind, 1 + strlen(word.rest));
            return;
        }
    }
    lex_emit(lx, OV_TOKEN_DOT, 1);
}

// ';' continues the statement on the next line. Only blanks, then at most one
// "&&" or "//" comment, then the newline (or the end of the text) may follow.
void lex_continuation(lexer &lx) {
    uint64_t at = lx.offset + 1;
    while (lex_is_blank(lex_byte_at(lx, at))) {
        ++at;
    }
    unsigned char c = lex_byte_at(lx, at);
    // The byte after `c` exists only when `c` is not the terminating NUL.
    unsigned char next = c != '\0' ? lex_byte_at(lx, at + 1) : '\0';
    if ((c == '&' && next == '&') || (c == '/' && next == '/')) {
        while (!lex_ends_line(lex_byte_at(lx, at))) {
            ++at;
        }
        while (lex_byte_at(lx, at) == '\r') {
            ++at;
        }
        c = lex_byte_at(lx, at);
    }
    if (c == '\n' || c == '\0') {
        // The newline is consumed without an EOL token: the statement goes on.
        lex_advance(lx, at - lx.offset + (c == '\n' ? 1 : 0));
        lx.line_has_token = false;
        return;
    }
    lex_error(lx, "OV1003", 1,
              "';' is a line-continuation marker and must be followed only by whitespace or a "
              "comment");
    lex_skip_to_line_end(lx);
}

// Refuses one byte: a diagnostic and an UNKNOWN token, then lexing goes on.
void lex_unexpected(lexer &lx, unsigned char c) {
    char message[48];
    const char *text = message;
    if (c == '!') {
        text = "unexpected character '!'; use NOT or !=";
    } else if (c == '&') {
        text = "unexpected character '&'; legacy macro substitution is not enabled";
    } else if (c > ' ' && c < 0x7f) {
        snprintf(message, sizeof message, "unexpected character '%c'", c);
    } else {
        // Control bytes and bytes above 127 are shown escaped: written raw they
        // would reach the user's terminal as control sequences or broken UTF-8.
        snprintf(message, sizeof message, "unexpected character '\\x%02x'", c);
    }
    lex_error(lx, "OV1001", 1, text);
    lex_emit(lx, OV_TOKEN_UNKNOWN, 1);
}

// Operators and punctuation, longest match first. False when `c` starts none.
bool lex_operator(lexer &lx, unsigned char c) {
    unsigned char next = lex_byte_at(lx, lx.offset + 1);
    ov_token_type kind;
    uint64_t length = 1;
    switch (c) {
        case '?':
            kind = OV_TOKEN_QUESTION;
            break;
        case ',':
            kind = OV_TOKEN_COMMA;
            break;
        case ':':
            kind = OV_TOKEN_COLON;
            break;
        case '(':
            kind = OV_TOKEN_LPAREN;
            break;
        case ')':
            kind = OV_TOKEN_RPAREN;
            break;
        case '[':
            kind = OV_TOKEN_LBRACKET;
            break;
        case ']':
            kind = OV_TOKEN_RBRACKET;
            break;
        case '{':
            kind = OV_TOKEN_LBRACE;
            break;
        case '}':
            kind = OV_TOKEN_RBRACE;
            break;
        case '|':
            kind = OV_TOKEN_PIPE;
            break;
        case '+':
            kind = OV_TOKEN_PLUS;
            break;
        case '-':
            kind = OV_TOKEN_MINUS;
            break;
        case '*':
            kind = OV_TOKEN_STAR;
            break;
        case '/':
            kind = OV_TOKEN_SLASH;
            break;
        case '%':
            kind = OV_TOKEN_PERCENT;
            break;
        case '#':
            kind = OV_TOKEN_NOT_EQUAL_HASH;
            break;
        case '=':
            kind = next == '=' ? OV_TOKEN_EQUAL_EQUAL : OV_TOKEN_EQUAL;
            length = next == '=' ? 2 : 1;
            break;
        case '!':
            if (next != '=') {
                return false;
            }
            kind = OV_TOKEN_BANG_EQUAL;
            length = 2;
            break;
        case '<':
            if (next == '=') {
                kind = OV_TOKEN_LESS_EQUAL;
                length = 2;
            } else if (next == '>') {
                kind = OV_TOKEN_NOT_EQUAL_ANGLE;
                length = 2;
            } else {
                kind = OV_TOKEN_LESS;
            }
            break;
        case '>':
            kind = next == '=' ? OV_TOKEN_GREATER_EQUAL : OV_TOKEN_GREATER;
            length = next == '=' ? 2 : 1;
            break;
        default:
            return false;
    }
    lex_emit(lx, kind, length);
    return true;
}

bool lex_starts_comment(const lexer &lx, unsigned char c) {
    unsigned char next = lex_byte_at(lx, lx.offset + 1);
    if ((c == '&' && next == '&') || (c == '/' && next == '/') || (c == '-' && next == '-')) {
        return true;
    }
    return (c == '*' || c == '#') && !lx.line_has_token;
}

}  // namespace

ov_token_array ov_lex_source(const char *source_name, const char *text, ov_diag *diagnostics) {
    lexer lx{source_name, text != nullptr ? text : "", 0, 1, 1, false, {}, diagnostics};
    for (;;) {
        unsigned char c = lex_byte_at(lx, lx.offset);
        if (c == '\0') {
            break;
        }
        if (lex_is_blank(c)) {
            lex_advance(lx, 1);
        } else if (c == '\n') {
            lex_emit(lx, OV_TOKEN_EOL, 1);
        } else if (lex_is_identifier_start(c)) {
            lex_identifier(lx);
        } else if (ov_ascii_is_digit(c)) {
            lex_number(lx);
        } else if (c == '\'' || c == '"') {
            lex_string(lx);
        } else if (c == '.') {
            lex_dot(lx);
        } else if (lex_starts_comment(lx, c)) {
            lex_skip_to_line_end(lx);
        } else if (c == ';') {
            lex_continuation(lx);
        } else if (!lex_operator(lx, c)) {
            lex_unexpected(lx, c);
        }
    }
    lex_emit(lx, OV_TOKEN_EOF, 0);
    return lx.tokens;
}
