// The placeholder rewriter. Its scanner follows PostgreSQL 15's lexer with
// standard_conforming_strings on: a backslash escapes only inside E'...' strings and block
// comments nest.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/core/db_text.h"
#include "database/core/sql_scan.h"
#include "database/postgres/postgres_client.h"

namespace {

// Turns "?" placeholders into $1, $2 and so on in one pass. The shared scanner walks the SQL and
// calls number_placeholder for each placeholder, with a numbering record carrying the running
// count between calls. The entry point then reads that record and the scan outcome to tell a count
// mismatch from a failed build.
constexpr size_t kMaxSql = 16777216;
constexpr size_t kMaxParameters = 65535;
constexpr zdb_sql_dialect kPostgres = {true, true};

struct numbering {
    size_t written;
    size_t count;
};

bool number_placeholder(void *context, ov_text_buffer *out) {
    auto *n = static_cast<numbering *>(context);
    // With count 2, the third "?" arrives with written at 2 and stops the scan. SIZE_MAX cannot be
    // a real tally because count is capped at 65535.
    if (n->written == n->count) {
        n->written = SIZE_MAX;  // one too many
        return false;
    }
    char number[16];
    std::snprintf(number, sizeof(number), "$%zu", ++n->written);
    return zpg_buffer_append(out, number);
}

}  // namespace

bool zarno_postgresql_rewrite_placeholders(const char *sql, size_t count, char **out,
                                           zarno_database_error *error) {
    if (out != nullptr) {
        *out = nullptr;
    }
    // The scan for the terminator stops one byte past the limit, enough to detect an oversized
    // text.
    const size_t length = sql != nullptr ? strnlen(sql, kMaxSql + 1) : 0;
    if (sql == nullptr || out == nullptr || count > kMaxParameters || length > kMaxSql) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4407",
                                          "invalid PostgreSQL SQL or parameter count");
        return false;
    }
    ov_text_buffer buffer = {};
    numbering n = {0, count};
    const zdb_sql_scan outcome =
        zdb_sql_scan_placeholders(sql, length, kPostgres, number_placeholder, &n, &buffer);
    if (outcome == zdb_sql_scan::stopped && n.written == SIZE_MAX) {
        std::free(buffer.data);
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_SQL_ERROR, 0, "ZDB4407",
            "PostgreSQL SQL has more placeholders than supplied parameters");
        return false;
    }
    // A stop without the SIZE_MAX mark, such as a failed append, is reported as out of memory.
    if (outcome != zdb_sql_scan::ok) {
        std::free(buffer.data);
        zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
                                          "cannot rewrite PostgreSQL SQL parameters");
        return false;
    }
    // Too few placeholders also fail: one "?" with count 3 leaves written at 1.
    if (n.written != count) {
        std::free(buffer.data);
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_SQL_ERROR, 0, "ZDB4407",
            "PostgreSQL SQL has %zu placeholder%s but %zu parameter%s were supplied", n.written,
            n.written == 1 ? "" : "s", count, count == 1 ? "" : "s");
        return false;
    }
    *out = buffer.data;
    return true;
}
