// Lexer: token listings and diagnostics for small sources, one table row each.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "compiler/lexer.h"
#include "compiler/support/front_end.h"
#include "compiler/token.h"
#include "runtime/diag.h"
#include "runtime/platform/platform.h"

namespace {

// A row passes when lexing `source` yields both listings character for character, so a changed
// column width or message wording breaks the rows that show it. The table of rows feeds the
// parameterised test below, which runs as a separate test per row. A row with an empty
// `diagnostics` string also asserts that its source lexes without complaint.
struct lex_case {
    const char *name;
    // Read as a C string, so a row cannot hold an embedded NUL. Where a row is about an escape,
    // the backslash is doubled here: `\\0` reaches the lexer as two characters.
    const char *source;
    // Columns are 1-based and count bytes, so a tab or a byte above 127 advances by one: in
    // "x\r\n\ty" the `y` is at 2:2.
    const char *tokens;       // ov_print_tokens listing
    // Lines start with `t:`, the source name these rows expect from the helper that runs the
    // lexer.
    const char *diagnostics;  // ov_diag_print lines
};

// The first row fixes how a dot is read. It joins a number only between digits and only once:
// `1.5.2` gives NUMBER 1.5, DOT, NUMBER 2, while `3.x`, `1.` and `.5` keep the dot as a token of
// its own. The error rows matter as much for their tokens: a refused character still leaves an
// UNKNOWN token and an unterminated string still leaves a STRING, so lexing carries on to the EOF.
const lex_case kLexCases[] = {
    {"numbers_decimals_and_dots", "x = 1.5m 2M 3.x 1. 1.5.2 .5",
     "   1:1    IDENTIFIER            x\n"
     "   1:3    EQUAL                 =\n"
     "   1:5    DECIMAL               1.5m\n"
     "   1:10   DECIMAL               2M\n"
     "   1:13   NUMBER                3\n"
     "   1:14   DOT                   .\n"
     "   1:15   IDENTIFIER            x\n"
     "   1:17   NUMBER                1\n"
     "   1:18   DOT                   .\n"
     "   1:20   NUMBER                1.5\n"
     "   1:23   DOT                   .\n"
     "   1:24   NUMBER                2\n"
     "   1:26   DOT                   .\n"
     "   1:27   NUMBER                5\n"
     "   1:28   EOF                   <eof>\n",
     ""},
    {"dotted_words_any_case", "if .t. .AND. .Nil. .f. .or. .NOT. .null. .x. a.b a .. b",
     "   1:1    IF                    if\n"
     "   1:4    BOOL_TRUE             .t.\n"
     "   1:8    AND                   .AND.\n"
     "   1:14   NULL                  .Nil.\n"
     "   1:20   BOOL_FALSE            .f.\n"
     "   1:24   OR                    .or.\n"
     "   1:29   NOT                   .NOT.\n"
     "   1:35   NULL                  .null.\n"
     "   1:42   DOT                   .\n"
     "   1:43   IDENTIFIER            x\n"
     "   1:44   DOT                   .\n"
     "   1:46   IDENTIFIER            a\n"
     "   1:47   DOT                   .\n"
     "   1:48   IDENTIFIER            b\n"
     "   1:50   IDENTIFIER            a\n"
     "   1:52   DOT                   .\n"
     "   1:53   DOT                   .\n"
     "   1:55   IDENTIFIER            b\n"
     "   1:56   EOF                   <eof>\n",
     ""},
    {"keywords_and_word_literals", "ENDFUNC EndFunc endfunc ENDFUNCTION _x1 Nil true FALSE",
     "   1:1    ENDFUNC               ENDFUNC\n"
     "   1:9    ENDFUNC               EndFunc\n"
     "   1:17   ENDFUNC               endfunc\n"
     "   1:25   IDENTIFIER            ENDFUNCTION\n"
     "   1:37   IDENTIFIER            _x1\n"
     "   1:41   NULL                  Nil\n"
     "   1:45   BOOL_TRUE             true\n"
     "   1:50   BOOL_FALSE            FALSE\n"
     "   1:55   EOF                   <eof>\n",
     ""},
    // '*' and '#' open a comment only before the first token of a line.
    {"star_and_hash_comments_at_line_start", "  * star comment\nx * y\n\t# hash\nx # y\n",
     "   1:17   EOL                   \\n\n"
     "   2:1    IDENTIFIER            x\n"
     "   2:3    STAR                  *\n"
     "   2:5    IDENTIFIER            y\n"
     "   2:6    EOL                   \\n\n"
     "   3:8    EOL                   \\n\n"
     "   4:1    IDENTIFIER            x\n"
     "   4:3    NOT_EQUAL_HASH        #\n"
     "   4:5    IDENTIFIER            y\n"
     "   4:6    EOL                   \\n\n"
     "   5:1    EOF                   <eof>\n",
     ""},
    {"comments_anywhere", "a && one\nb // two\nc -- three\n",
     "   1:1    IDENTIFIER            a\n"
     "   1:9    EOL                   \\n\n"
     "   2:1    IDENTIFIER            b\n"
     "   2:9    EOL                   \\n\n"
     "   3:1    IDENTIFIER            c\n"
     "   3:11   EOL                   \\n\n"
     "   4:1    EOF                   <eof>\n",
     ""},
    {"comments_only", "* only\n// comments\n",
     "   1:7    EOL                   \\n\n"
     "   2:12   EOL                   \\n\n"
     "   3:1    EOF                   <eof>\n",
     ""},
    {"empty_source", "", "   1:1    EOF                   <eof>\n", ""},
    // After a continuation the next line starts afresh, so its '*' is a comment.
    {"continuation_joins_lines", "x = 1 ;  // joined\n* 2\ny ; && c\r\n+ 3 ;\n",
     "   1:1    IDENTIFIER            x\n"
     "   1:3    EQUAL                 =\n"
     "   1:5    NUMBER                1\n"
     "   2:4    EOL                   \\n\n"
     "   3:1    IDENTIFIER            y\n"
     "   4:1    PLUS                  +\n"
     "   4:3    NUMBER                3\n"
     "   5:1    EOF                   <eof>\n",
     ""},
    {"continuation_at_end_of_text", "a ;  ",
     "   1:1    IDENTIFIER            a\n"
     "   1:6    EOF                   <eof>\n",
     ""},
    {"continuation_followed_by_other_text", "x ; y\nz ; -- c\nw ;/ c\nv ;&c\n",
     "   1:1    IDENTIFIER            x\n"
     "   1:6    EOL                   \\n\n"
     "   2:1    IDENTIFIER            z\n"
     "   2:9    EOL                   \\n\n"
     "   3:1    IDENTIFIER            w\n"
     "   3:7    EOL                   \\n\n"
     "   4:1    IDENTIFIER            v\n"
     "   4:6    EOL                   \\n\n"
     "   5:1    EOF                   <eof>\n",
     "t:1:3: error OV1003: ';' is a line-continuation marker and must be followed only by "
     "whitespace or a comment\n"
     "t:2:3: error OV1003: ';' is a line-continuation marker and must be followed only by "
     "whitespace or a comment\n"
     "t:3:3: error OV1003: ';' is a line-continuation marker and must be followed only by "
     "whitespace or a comment\n"
     "t:4:3: error OV1003: ';' is a line-continuation marker and must be followed only by "
     "whitespace or a comment\n"},
    // Escapes stay as written (lowering decodes them); tabs print as \t.
    {"strings_keep_quotes_and_escapes", "'it''s' 'a\\'b' \"t\\tq\\0\" 'tab\there'",
     "   1:1    STRING                'it'\n"
     "   1:5    STRING                's'\n"
     "   1:9    STRING                'a\\'b'\n"
     "   1:16   STRING                \"t\\tq\\0\"\n"
     "   1:25   STRING                'tab\\there'\n"
     "   1:35   EOF                   <eof>\n",
     ""},
    {"unterminated_strings", "s = 'abc\nt = \"ab\\\n'open",
     "   1:1    IDENTIFIER            s\n"
     "   1:3    EQUAL                 =\n"
     "   1:5    STRING                'abc\n"
     "   1:9    EOL                   \\n\n"
     "   2:1    IDENTIFIER            t\n"
     "   2:3    EQUAL                 =\n"
     "   2:5    STRING                \"ab\\\n"
     "   2:9    EOL                   \\n\n"
     "   3:1    STRING                'open\n"
     "   3:6    EOF                   <eof>\n",
     "t:1:5: error OV1002: unterminated string literal\n"
     "t:2:5: error OV1002: unterminated string literal\n"
     "t:3:1: error OV1002: unterminated string literal\n"},
    {"every_operator", "a == != <> <= >= < > = + - * / % ? , : ( ) [ ] { } | #",
     "   1:1    IDENTIFIER            a\n"
     "   1:3    EQUAL_EQUAL           ==\n"
     "   1:6    BANG_EQUAL            !=\n"
     "   1:9    NOT_EQUAL_ANGLE       <>\n"
     "   1:12   LESS_EQUAL            <=\n"
     "   1:15   GREATER_EQUAL         >=\n"
     "   1:18   LESS                  <\n"
     "   1:20   GREATER               >\n"
     "   1:22   EQUAL                 =\n"
     "   1:24   PLUS                  +\n"
     "   1:26   MINUS                 -\n"
     "   1:28   STAR                  *\n"
     "   1:30   SLASH                 /\n"
     "   1:32   PERCENT               %\n"
     "   1:34   QUESTION              ?\n"
     "   1:36   COMMA                 ,\n"
     "   1:38   COLON                 :\n"
     "   1:40   LPAREN                (\n"
     "   1:42   RPAREN                )\n"
     "   1:44   LBRACKET              [\n"
     "   1:46   RBRACKET              ]\n"
     "   1:48   LBRACE                {\n"
     "   1:50   RBRACE                }\n"
     "   1:52   PIPE                  |\n"
     "   1:54   NOT_EQUAL_HASH        #\n"
     "   1:55   EOF                   <eof>\n",
     ""},
    {"bang_and_ampersand", "!= ! & && comment",
     "   1:1    BANG_EQUAL            !=\n"
     "   1:4    UNKNOWN               !\n"
     "   1:6    UNKNOWN               &\n"
     "   1:18   EOF                   <eof>\n",
     "t:1:4: error OV1001: unexpected character '!'; use NOT or !=\n"
     "t:1:6: error OV1001: unexpected character '&'; legacy macro substitution is not enabled\n"},
    // Letters are ASCII only; bytes that are not printable ASCII are shown
    // escaped in the message so that they never reach a terminal raw.
    {"unexpected_characters", "a $ ~ \\ ^ \v \xc3\xa9 \x1b",
     "   1:1    IDENTIFIER            a\n"
     "   1:3    UNKNOWN               $\n"
     "   1:5    UNKNOWN               ~\n"
     "   1:7    UNKNOWN               \\\n"
     "   1:9    UNKNOWN               ^\n"
     "   1:11   UNKNOWN               \v\n"
     "   1:13   UNKNOWN               \xc3\n"
     "   1:14   UNKNOWN               \xa9\n"
     "   1:16   UNKNOWN               \x1b\n"
     "   1:17   EOF                   <eof>\n",
     "t:1:3: error OV1001: unexpected character '$'\n"
     "t:1:5: error OV1001: unexpected character '~'\n"
     "t:1:7: error OV1001: unexpected character '\\'\n"
     "t:1:9: error OV1001: unexpected character '^'\n"
     "t:1:11: error OV1001: unexpected character '\\x0b'\n"
     "t:1:13: error OV1001: unexpected character '\\xc3'\n"
     "t:1:14: error OV1001: unexpected character '\\xa9'\n"
     "t:1:16: error OV1001: unexpected character '\\x1b'\n"},
    {"identifier_stops_at_non_ascii", "caf\xc3\xa9",
     "   1:1    IDENTIFIER            caf\n"
     "   1:4    UNKNOWN               \xc3\n"
     "   1:5    UNKNOWN               \xa9\n"
     "   1:6    EOF                   <eof>\n",
     "t:1:4: error OV1001: unexpected character '\\xc3'\n"
     "t:1:5: error OV1001: unexpected character '\\xa9'\n"},
    {"crlf_and_tab_columns", "x\r\n\ty",
     "   1:1    IDENTIFIER            x\n"
     "   1:3    EOL                   \\n\n"
     "   2:2    IDENTIFIER            y\n"
     "   2:3    EOF                   <eof>\n",
     ""},
};

// The fixture holds no state. It exists to carry the row as the test parameter, so rows cannot
// influence one another and can be filtered by name.
class LexCase : public testing::TestWithParam<lex_case> {};

// Comparing whole listings also catches surplus or missing tokens, not just wrong ones.
TEST_P(LexCase, ListsTokensAndDiagnostics) {
    const lex_case &c = GetParam();
    front_end_result result = lex_text(c.source);
    // Both checks are EXPECT, so a row that goes wrong shows its token and its diagnostic
    // differences in one run.
    EXPECT_EQ(result.output, c.tokens);
    EXPECT_EQ(result.diagnostics, c.diagnostics);
}

// The rows hold nothing but pointers to string literals, which live as long as the program, so
// copying a row into the generator is harmless.
INSTANTIATE_TEST_SUITE_P(Lexer, LexCase, testing::ValuesIn(kLexCases),
                         [](const testing::TestParamInfo<lex_case> &info) {
                             // The row name becomes part of the test name, so it must be unique
                             // within the table and made of letters, digits and underscores;
                             // googletest rejects duplicates and other characters.
                             return std::string(info.param.name);
                         });

// Tokens are views into the source, not copies, so the text has to outlive the array. The ten
// bytes of `abc = 'x'\n` give five tokens: identifier, equal sign, string, end of line and EOF.
TEST(Lexer, TokensPointIntoTheSourceAndEndWithOneEof) {
    const char *source = "abc = 'x'\n";
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_token_array tokens = ov_lex_source("name.zs", source, &diagnostics);
    // This has to be an ASSERT, because the checks below index the array up to item 4.
    ASSERT_EQ(tokens.count, 5u);
    // Comparing the pointers themselves proves that the token refers to the caller's buffer; a
    // string comparison would also accept a copy.
    EXPECT_EQ(tokens.items[0].text, source);
    EXPECT_EQ(tokens.items[0].length, 3u);
    // The opening quote is byte 6, after `abc`, a space, `=` and a space. The length of 3 counts
    // both quotes, since the token keeps the literal as written.
    EXPECT_EQ(tokens.items[2].text, source + 6);
    EXPECT_EQ(tokens.items[2].length, 3u);
    EXPECT_STREQ(tokens.items[2].location.source_name, "name.zs");
    // Offsets start at 0, while lines and columns start at 1.
    EXPECT_EQ(tokens.items[2].location.offset, 6u);
    // EOF: after the last byte, its text at the terminating NUL.
    const ov_token &eof = tokens.items[4];
    EXPECT_EQ(eof.kind, OV_TOKEN_EOF);
    EXPECT_EQ(eof.text, source + 10);
    EXPECT_EQ(eof.length, 0u);
    EXPECT_EQ(eof.location.offset, 10u);
    EXPECT_EQ(eof.location.line, 2);
    EXPECT_EQ(eof.location.column, 1);
    EXPECT_FALSE(ov_diag_has_errors(&diagnostics));
    ov_token_array_free(&tokens);
    // Freeing also resets the array, so the struct holds no dangling pointer afterwards.
    EXPECT_EQ(tokens.items, nullptr);
    EXPECT_EQ(tokens.count, 0u);
    // A null array is accepted and does nothing.
    ov_token_array_free(nullptr);
    ov_diag_free(&diagnostics);
}

// The three lines of the source hold one error apiece: an unterminated string, a `;` followed by
// other text, and a refused character. The length decides how much of the line a diagnostic marks,
// so it must cover the offending text and not the rest of the line.
TEST(Lexer, DiagnosticLengthsMarkTheRefusedText) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_token_array tokens = ov_lex_source("t", "x = 'abc\ny ; z\n$", &diagnostics);
    // Guards the indexing of entries 0 to 2 below.
    ASSERT_EQ(diagnostics.count, 3u);
    // Four bytes are the quote and `abc`; the newline that ends the scan is not counted.
    EXPECT_EQ(diagnostics.entries[0].length, 4u);  // the string scanned so far
    // The `z` after the marker is what makes it wrong, yet just the marker itself is measured.
    EXPECT_EQ(diagnostics.entries[1].length, 1u);  // the ';'
    EXPECT_EQ(diagnostics.entries[2].length, 1u);  // the refused byte
    // `count` covers the stored entries and `error_count` the errors. They agree here because the
    // three entries are errors and none was dropped.
    EXPECT_EQ(diagnostics.error_count, 3u);
    ov_token_array_free(&tokens);
    ov_diag_free(&diagnostics);
}

// A thousand one-letter identifiers plus the EOF make 1001 tokens. Looking at the last items shows
// that earlier growth kept contents and positions intact.
TEST(Lexer, ManyTokensGrowTheArray) {
    std::string source;
    for (int i = 0; i < 1000; ++i) {
        source += "a ";
    }
    // The diagnostics list may be null when the caller does not want messages.
    ov_token_array tokens = ov_lex_source("t", source.c_str(), nullptr);
    ASSERT_EQ(tokens.count, 1001u);
    EXPECT_GE(tokens.capacity, tokens.count);
    // A token and its space take two columns, so item i is at column 2 * i + 1; for i = 999 that
    // is 1999.
    EXPECT_EQ(tokens.items[999].location.column, 1999);
    EXPECT_EQ(tokens.items[1000].kind, OV_TOKEN_EOF);
    ov_token_array_free(&tokens);
}

// Sources that end right after a byte the lexer looks past (a ';', a '\\', a
// '.', a digit, an operator's first byte ...). Each is copied into a heap block
// of its exact size, so that the sanitizer sees any read beyond the NUL.
TEST(Lexer, NeverReadsPastTheTerminatingNul) {
    // Several of these tails are errors in themselves, such as an open string or a lone `!`. They
    // must still end in an EOF token at the right place, even with no list to report to.
    const char *tails[] = {";",   "a ;", "a ; ", "a ;\r", "'\\", "\"ab\\", ".",   ".t",
                           ".no", "1",   "1.",   "1.5",   "2m",  "<",      ">",   "=",
                           "!",   "&",   "/",    "-",     "*",   "#",      "x #", "a ; /"};
    for (const char *tail : tails) {
        size_t length = strlen(tail);
        // A std::string would not do here: it may keep short text in a buffer with spare bytes,
        // where a read beyond the NUL goes unnoticed.
        char *text = static_cast<char *>(malloc(length + 1));
        memcpy(text, tail, length + 1);
        ov_token_array tokens = ov_lex_source("t", text, nullptr);
        // `count` is unsigned, so without this check an empty array would make `count - 1` below
        // wrap around.
        ASSERT_GE(tokens.count, 1u) << tail;
        EXPECT_EQ(tokens.items[tokens.count - 1].kind, OV_TOKEN_EOF) << tail;
        // The EOF must point at the NUL itself, which shows that a lookahead did not move the
        // position beyond the end.
        EXPECT_EQ(tokens.items[tokens.count - 1].text, text + length) << tail;
        // The tokens point into `text`, so they are released before the block they refer to.
        ov_token_array_free(&tokens);
        free(text);
    }
}

// Name, text and list are null together. The result still holds its EOF token, so a caller can
// rely on a final EOF without testing for an empty array.
TEST(Lexer, NullTextLexesAsEmpty) {
    ov_token_array tokens = ov_lex_source(nullptr, nullptr, nullptr);
    ASSERT_EQ(tokens.count, 1u);
    EXPECT_EQ(tokens.items[0].kind, OV_TOKEN_EOF);
    ov_token_array_free(&tokens);
}

// The literal numbers pin the values of the enumeration, not just the names: a kind inserted in
// the middle would shift those after it and fail here. 90 is the last valid number, so 91 and -1
// check both ends of the range.
TEST(Tokens, KindNames) {
    EXPECT_STREQ(ov_token_type_name(OV_TOKEN_EOF), "EOF");
    EXPECT_STREQ(ov_token_type_name(OV_TOKEN_ASYNC), "ASYNC");
    EXPECT_STREQ(ov_token_type_name(9), "ASYNC");
    EXPECT_STREQ(ov_token_type_name(64), "NOT");
    EXPECT_STREQ(ov_token_type_name(65), "QUESTION");
    EXPECT_STREQ(ov_token_type_name(89), "NOT_EQUAL_HASH");
    EXPECT_STREQ(ov_token_type_name(90), "UNKNOWN");
    EXPECT_STREQ(ov_token_type_name(91), "<invalid-token>");
    EXPECT_STREQ(ov_token_type_name(-1), "<invalid-token>");
}

// There is no output to check; the test passes if both calls return without touching the missing
// argument.
TEST(Tokens, PrintIgnoresMissingArguments) {
    ov_token_array tokens = ov_lex_source("t", "x", nullptr);
    ov_print_tokens(nullptr, stdout);
    ov_print_tokens(&tokens, nullptr);
    ov_token_array_free(&tokens);
}

// The first operand is counted and the second ends at its NUL, which suits token text that has no
// terminator of its own.
TEST(Tokens, AsciiCaseInsensitiveCountedCompare) {
    struct row {
        const char *bytes;
        uint64_t length;
        const char *word;
        bool equal;
    };
    // The second row stops after 7 bytes, so `ENDFUNCTION` matches there, while the third shows
    // that the word must be used up as well. In the row with bytes above 127, 0xa9 and 0x89 differ
    // by 0x20, the same bit that separates ASCII cases; a comparison that masked this bit blindly
    // would call them equal.
    const row rows[] = {
        {"endFunc", 7, "ENDFUNC", true},
        {"ENDFUNCTION", 7, "ENDFUNC", true},
        {"ENDFUNC", 7, "ENDFUNCTION", false},
        {"ENDFUN", 6, "ENDFUNC", false},
        {"", 0, "", true},
        {"x", 0, "", true},
        {"\xc3\xa9", 2, "\xc3\x89", false},
        {"a", 1, "B", false},
    };
    for (const row &r : rows) {
        EXPECT_EQ(ov_ascii_iequal_text(r.bytes, r.length, r.word), r.equal)
            << r.bytes << " / " << r.word;
    }
}

}  // namespace
