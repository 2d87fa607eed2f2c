// Token kinds' names, the token listing and the token array's release.
#include "compiler/token.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/platform/platform.h"

namespace {

// Indexed by ov_token_type; the keywords' names are also their spellings, which
// the lexer's keyword lookup reads from this table.
const char *const kTokenNames[OV_TOKEN_TYPE_COUNT] = {
    "EOF",
    "EOL",
    "IDENTIFIER",
    "NUMBER",
    "DECIMAL",
    "STRING",
    "BOOL_TRUE",
    "BOOL_FALSE",
    "NULL",
    "ASYNC",
    "AWAIT",
    "FUNCTION",
    "ENDFUNC",
    "PROCEDURE",
    "ENDPROC",
    "CLASS",
    "ENDCLASS",
    "PROPERTY",
    "METHOD",
    "ENDMETHOD",
    "NEW",
    "PARAMETERS",
    "LPARAMETERS",
    "LOCAL",
    "PRIVATE",
    "PUBLIC",
    "STATIC",
    "AS",
    "RETURN",
    "SHOW",
    "HIDE",
    "CLOSE",
    "DISPOSE",
    "MODULE",
    "VERSION",
    "IMPORT",
    "EXPORT",
    "FROM",
    "OPTIONAL",
    "IF",
    "ELSEIF",
    "ELSE",
    "ENDIF",
    "DO",
    "WHILE",
    "ENDDO",
    "CASE",
    "OTHERWISE",
    "ENDCASE",
    "FOR",
    "EACH",
    "IN",
    "TO",
    "STEP",
    "NEXT",
    "EXIT",
    "LOOP",
    "BREAK",
    "TRY",
    "CATCH",
    "FINALLY",
    "ENDTRY",
    "AND",
    "OR",
    "NOT",
    "QUESTION",
    "COMMA",
    "COLON",
    "DOT",
    "LPAREN",
    "RPAREN",
    "LBRACKET",
    "RBRACKET",
    "LBRACE",
    "RBRACE",
    "PIPE",
    "PLUS",
    "MINUS",
    "STAR",
    "SLASH",
    "PERCENT",
    "EQUAL",
    "EQUAL_EQUAL",
    "BANG_EQUAL",
    "LESS",
    "LESS_EQUAL",
    "GREATER",
    "GREATER_EQUAL",
    "NOT_EQUAL_ANGLE",
    "NOT_EQUAL_HASH",
    "UNKNOWN",
};

}  // namespace

// Takes a plain number rather than the enum, so a token with an out-of-range kind can still be
// named. Kind 90 gives "UNKNOWN", while 91 and -1 stop at the bounds test, which keeps the index
// inside the table. The result is a string literal that callers must not free.
const char *ov_token_type_name(int32_t kind) {
    if (kind < 0 || kind >= OV_TOKEN_TYPE_COUNT) {
        return "<invalid-token>";
    }
    return kTokenNames[kind];
}

// Only the items belong to the array: each token's text points into the source, which stays
// untouched. Clearing the fields makes a second call harmless, since free then gets null.
void ov_token_array_free(ov_token_array *array) {
    if (array == nullptr) {
        return;
    }
    free(array->items);
    array->items = nullptr;
    array->count = 0;
    array->capacity = 0;
}

void ov_print_tokens(const ov_token_array *array, FILE *stream) {
    if (array == nullptr || stream == nullptr) {
        return;
    }
    // The count, not the EOF token, ends the loop, so an array released by ov_token_array_free
    // prints nothing.
    for (uint64_t i = 0; i < array->count; ++i) {
        const ov_token &token = array->items[i];
        fprintf(stream, "%4d:%-3d  %-20s  ", token.location.line, token.location.column,
                ov_token_type_name(token.kind));
        if (token.kind == OV_TOKEN_EOF) {
            fputs("<eof>", stream);
        } else if (token.kind == OV_TOKEN_EOL) {
            fputs("\\n", stream);
        } else {
            // The text has no terminating NUL of its own, because it points into the source, so
            // length bounds the loop. Bytes other than tab and newline go out unchanged, one at a
            // time, which leaves multi-byte characters whole.
            for (uint64_t j = 0; j < token.length; ++j) {
                char c = token.text[j];
                if (c == '\t') {
                    fputs("\\t", stream);
                } else if (c == '\n') {
                    fputs("\\n", stream);
                } else {
                    fputc(c, stream);
                }
            }
        }
        fputc('\n', stream);
    }
}
