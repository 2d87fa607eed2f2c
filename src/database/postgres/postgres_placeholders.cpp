// The placeholder rewriter. Its scanner follows PostgreSQL 15's lexer with
// standard_conforming_strings on: a backslash escapes only inside E'...' strings, block
// comments nest, and a dollar-quote tag is ASCII letters, digits and "_" between two "$".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/core/db_text.h"
#include "database/postgres/postgres_client.h"
#include "runtime/platform/platform.h"

namespace {

constexpr size_t kMaxSql = 16777216;
constexpr size_t kMaxParameters = 65535;

enum class scan : uint8_t { normal, string, identifier, dollar, line_comment, block_comment };

bool is_word_byte(char c) {
    return ov_ascii_is_alnum(static_cast<unsigned char>(c)) || c == '_';
}

size_t dollar_tag(const char *sql, size_t i, size_t length) {
    size_t j = i + 1;
    while (j < length && is_word_byte(sql[j])) {
        ++j;
    }
    return j < length && sql[j] == '$' ? j + 1 - i : 0;
}

// Does the quote at sql[i] open an escape string (E'...'), the E standing alone as a word?
bool opens_escape_string(const char *sql, size_t i) {
    return i >= 1 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i == 1 || !is_word_byte(sql[i - 2]));
}

}  // namespace

bool zarno_postgresql_rewrite_placeholders(const char *sql, size_t count, char **out,
                                           zarno_database_error *error) {
    if (out != nullptr) {
        *out = nullptr;
    }
    const size_t length = sql != nullptr ? strnlen(sql, kMaxSql + 1) : 0;
    if (sql == nullptr || out == nullptr || count > kMaxParameters || length > kMaxSql) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4407",
                                          "invalid PostgreSQL SQL or parameter count");
        return false;
    }
    ov_text_buffer buffer = {};
    size_t written = 0;
    scan state = scan::normal;
    bool escapes = false;  // the current string is an E'...' string
    const char *tag = nullptr;
    size_t tag_length = 0;
    unsigned depth = 0;
    bool grew = true;
    size_t i = 0;
    while (grew && i < length) {
        const char c = sql[i];
        size_t take = 1;
        switch (state) {
        case scan::normal:
            if (c == '?') {
                if (written == count) {
                    std::free(buffer.data);
                    zarno_database_error_set_internal(
                        error, ZARNO_DATABASE_SQL_ERROR, 0, "ZDB4407",
                        "PostgreSQL SQL has more placeholders than supplied parameters");
                    return false;
                }
                char number[16];
                std::snprintf(number, sizeof(number), "$%zu", ++written);
                grew = zpg_buffer_append(&buffer, number);
                take = 0;
                ++i;
            } else if (c == '\'') {
                state = scan::string;
                escapes = opens_escape_string(sql, i);
            } else if (c == '"') {
                state = scan::identifier;
            } else if (c == '-' && i + 1 < length && sql[i + 1] == '-') {
                state = scan::line_comment;
                take = 2;
            } else if (c == '/' && i + 1 < length && sql[i + 1] == '*') {
                state = scan::block_comment;
                depth = 1;
                take = 2;
            } else if (c == '$') {
                const size_t n = dollar_tag(sql, i, length);
                if (n > 0) {
                    state = scan::dollar;
                    tag = sql + i;
                    tag_length = n;
                    take = n;
                }
            }
            break;
        case scan::string:
            if (c == '\\' && escapes) {
                take = i + 1 < length ? 2 : 1;
            } else if (c == '\'') {
                if (i + 1 < length && sql[i + 1] == '\'') {
                    take = 2;
                } else {
                    state = scan::normal;
                }
            }
            break;
        case scan::identifier:
            if (c == '"') {
                if (i + 1 < length && sql[i + 1] == '"') {
                    take = 2;
                } else {
                    state = scan::normal;
                }
            }
            break;
        case scan::dollar:
            if (c == '$' && length - i >= tag_length && std::memcmp(sql + i, tag, tag_length) == 0) {
                state = scan::normal;
                take = tag_length;
            }
            break;
        case scan::line_comment:
            if (c == '\n') {
                state = scan::normal;
            }
            break;
        case scan::block_comment:
            if (c == '/' && i + 1 < length && sql[i + 1] == '*') {
                ++depth;
                take = 2;
            } else if (c == '*' && i + 1 < length && sql[i + 1] == '/') {
                take = 2;
                if (--depth == 0) {
                    state = scan::normal;
                }
            }
            break;
        }
        if (take > 0) {
            grew = zpg_buffer_append_n(&buffer, sql + i, take);
            i += take;
        }
    }
    if (!grew || !zpg_buffer_append_n(&buffer, "", 0)) {
        std::free(buffer.data);
        zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
                                          "cannot rewrite PostgreSQL SQL parameters");
        return false;
    }
    if (written != count) {
        std::free(buffer.data);
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_SQL_ERROR, 0, "ZDB4407",
            "PostgreSQL SQL has %zu placeholder%s but %zu parameter%s were supplied", written,
            written == 1 ? "" : "s", count, count == 1 ? "" : "s");
        return false;
    }
    *out = buffer.data;
    return true;
}
