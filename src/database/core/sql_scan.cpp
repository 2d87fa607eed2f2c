/*
 * Copies SQL text through a small lexer and swaps each question mark found in plain SQL for
 * whatever the callback writes. One loop walks the bytes, and its state says whether the position
 * is in plain SQL, a string, a quoted identifier, a comment or a dollar quote. Each state decides
 * how many bytes to copy and when to return to plain SQL. The scan state lives in the function's
 * locals, so separate calls share nothing.
 */
#include "database/core/sql_scan.h"

#include <cstring>

#include "database/core/db_text.h"
#include "runtime/platform/platform.h"

namespace {

enum class state : unsigned char {
    normal,
    string,
    identifier,
    dollar,
    line_comment,
    block_comment
};

bool is_word_byte(char c) {
    return ov_ascii_is_alnum(static_cast<unsigned char>(c)) || c == '_';
}

// The length of a dollar-quote tag ("$$", "$name$") starting at sql[i], or 0.
size_t dollar_tag(const char *sql, size_t i, size_t length) {
    // For "$fn$" at i = 0, j stops on the second dollar at 3 and the result is 4, both dollars
    // included. "$1 " gives 0, so its dollar is copied as an ordinary byte.
    size_t j = i + 1;
    while (j < length && is_word_byte(sql[j])) {
        ++j;
    }
    return j < length && sql[j] == '$' ? j + 1 - i : 0;
}

// Does the quote at sql[i] open an E'...' string, the E standing alone as a word?
bool opens_escape_string(const char *sql, size_t i) {
    // E'a' qualifies, but in typE'a' the E belongs to a longer word. The i == 1 test keeps the
    // read of sql[i - 2] inside the text.
    return i >= 1 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
           (i == 1 || !is_word_byte(sql[i - 2]));
}

bool doubled(const char *sql, size_t i, size_t length, char quote) {
    return i + 1 < length && sql[i + 1] == quote;
}

}  // namespace

zdb_sql_scan zdb_sql_scan_placeholders(const char *sql, size_t length,
                                       const zdb_sql_dialect &dialect,
                                       zdb_sql_placeholder on_placeholder, void *context,
                                       ov_text_buffer *out) {
    state s = state::normal;
    bool escapes = false;
    const char *tag = nullptr;
    size_t tag_length = 0;
    unsigned depth = 0;
    size_t i = 0;
    while (i < length) {
        const char c = sql[i];
        size_t take = 1;  // bytes copied unchanged from sql[i]
        switch (s) {
            case state::normal:
                if (c == '?') {
                    if (!on_placeholder(context, out)) {
                        return zdb_sql_scan::stopped;
                    }
                    // The callback has already written the replacement, so the question mark
                    // itself is stepped over, not copied.
                    take = 0;
                    ++i;
                } else if (c == '\'') {
                    s = state::string;
                    escapes = dialect.escape_strings && opens_escape_string(sql, i);
                } else if (c == '"') {
                    s = state::identifier;
                } else if (c == '-' && doubled(sql, i, length, '-')) {
                    s = state::line_comment;
                    take = 2;
                } else if (c == '/' && i + 1 < length && sql[i + 1] == '*') {
                    s = state::block_comment;
                    depth = 1;
                    take = 2;
                } else if (c == '$' && (tag_length = dollar_tag(sql, i, length)) > 0) {
                    s = state::dollar;
                    tag = sql + i;
                    take = tag_length;
                }
                break;
            case state::string:
                if (c == '\\' && escapes) {
                    // A backslash that is the last byte has no partner, so just one byte is taken.
                    take = i + 1 < length ? 2 : 1;
                } else if (c == '\'') {
                    // In 'it''s' the two middle quotes are taken as a pair, so the scan stays
                    // inside the string.
                    take = doubled(sql, i, length, '\'') ? 2 : 1;
                    s = take == 2 ? state::string : state::normal;
                }
                break;
            case state::identifier:
                if (c == '"') {
                    take = doubled(sql, i, length, '"') ? 2 : 1;
                    s = take == 2 ? state::identifier : state::normal;
                }
                break;
            case state::dollar:
                // The tag points into sql itself, and the length test keeps the comparison within
                // the text.
                if (c == '$' && length - i >= tag_length &&
                    std::memcmp(sql + i, tag, tag_length) == 0) {
                    s = state::normal;
                    take = tag_length;
                }
                break;
            case state::line_comment:
                s = c == '\n' ? state::normal : s;
                break;
            case state::block_comment:
                if (c == '/' && i + 1 < length && sql[i + 1] == '*' && dialect.nested_comments) {
                    ++depth;
                    take = 2;
                } else if (c == '*' && i + 1 < length && sql[i + 1] == '/') {
                    take = 2;
                    // Without nested comments depth stays 1, so the first closing mark ends the
                    // comment; with them, two openings need two closings.
                    s = --depth == 0 ? state::normal : s;
                }
                break;
        }
        if (take > 0) {
            if (!zpg_buffer_append_n(out, sql + i, take)) {
                return zdb_sql_scan::no_memory;
            }
            i += take;
        }
    }
    // Adds no bytes; it leaves the buffer terminated even when nothing was copied after the last
    // replacement.
    return zpg_buffer_append_n(out, "", 0) ? zdb_sql_scan::ok : zdb_sql_scan::no_memory;
}
