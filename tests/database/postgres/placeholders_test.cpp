// The "?" to $n rewriter, on its own: what it leaves alone and how it counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "database/postgres/postgres_client.h"

namespace {

// Quoted strings, quoted identifiers, comments and dollar-quoted bodies keep their question marks.
// In the first case only the outer two are rewritten, as $1 and $2, because the block comment
// nests and ends at its second closing mark.
TEST(PostgresPlaceholders, RewritesOnlyPlainPlaceholders) {
    struct rewrite_case {
        const char *sql;
        // Parameters supplied by the caller, which must equal the placeholders found: one
        // placeholder with 2 parameters is an error.
        size_t count;
        const char *expected;  // the rewritten text, or the error message
    };
    // Numbering starts at $1 even when the text already holds a $1, and an unterminated string
    // runs to the end of the SQL.
    const rewrite_case cases[] = {
        {"SELECT ?, '?', \"a?\"\"?\", x -- ?\n, /* ? /* ? */ ? */ ?", 2,
         "SELECT $1, '?', \"a?\"\"?\", x -- ?\n, /* ? /* ? */ ? */ $2"},
        {"SELECT $$?$$, $tag_1$ ? $x$ ? $tag_1$, $1, ?", 1,
         "SELECT $$?$$, $tag_1$ ? $x$ ? $tag_1$, $1, $1"},
        {"SELECT 'it''s ?', ?", 1, "SELECT 'it''s ?', $1"},
        // Outside E'...' a backslash is an ordinary character of the string.
        {"INSERT INTO t VALUES ('C:\\', ?)", 1, "INSERT INTO t VALUES ('C:\\', $1)"},
        {"SELECT E'\\' ?', ?", 1, "SELECT E'\\' ?', $1"},
        {"SELECT e'\\\\', ?", 1, "SELECT e'\\\\', $1"},
        {"SELECT TYPE'\\', ?", 1, "SELECT TYPE'\\', $1"},
        {"", 0, ""},
        {"SELECT 'open ?", 0, "SELECT 'open ?"},
        {"SELECT ?, ?", 1, "PostgreSQL SQL has more placeholders than supplied parameters"},
        {"SELECT ?", 2, "PostgreSQL SQL has 1 placeholder but 2 parameters were supplied"},
        {"SELECT 1", 65536, "invalid PostgreSQL SQL or parameter count"},
    };
    for (const rewrite_case &c : cases) {
        zarno_database_error error;
        zarno_database_error_init(&error);
        char *out = nullptr;
        const bool ok = zarno_postgresql_rewrite_placeholders(c.sql, c.count, &out, &error);
        // The output is read only on success; after a failure the message is compared instead.
        EXPECT_EQ(ok ? std::string(out) : std::string(error.message), c.expected) << c.sql;
        if (!ok) {
            EXPECT_STREQ(error.code, "ZDB4407");
        }
        // It starts as null, and free accepts null.
        std::free(out);
        zarno_database_error_free(&error);
    }
}

}  // namespace
