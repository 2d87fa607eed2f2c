// Running SQL on a SQLite connection and shaping its rows as runtime values.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "database/core/connection.h"
#include "runtime/decimal.h"

namespace {

// SQLite takes text lengths as int; 2^31 bytes or more cannot be bound.
constexpr uint64_t kMaxBoundText = 2147483647u;

// The format must hold two %s, first for the connection id and then for SQLite's message. Call it
// before finalizing the statement, because the message belongs to the connection and later SQLite
// calls may replace it.
void sql_error(zarno_database_error *error, int rc, const char *format,
               const zarno_database_connection *connection) {
    zarno_database_error_set_internal(error, ZARNO_DATABASE_SQL_ERROR, rc, "ZDB4106", format,
                                      connection->settings.spec.id,
                                      sqlite3_errmsg(connection->sqlite));
}

// SQLITE_TRANSIENT makes SQLite take its own copy during the call. Decimal parameters depend on
// this, as their text is freed straight after binding.
bool bind_text(sqlite3_stmt *statement, int index, const char *bytes, uint64_t length,
               zarno_database_error *error) {
    int rc = SQLITE_TOOBIG;
    // A length of 2147483648 would turn negative as an int, and SQLite reads a negative length as
    // "up to the first NUL". Such text keeps the SQLITE_TOOBIG result and is reported like a
    // failed bind.
    if (length <= kMaxBoundText) {
        rc = sqlite3_bind_text(statement, index, bytes, static_cast<int>(length), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_SQL_ERROR, rc, "ZDB4106",
                                          "SQLite parameter %d binding failed: %s", index,
                                          sqlite3_errstr(rc));
        return false;
    }
    return true;
}

// The index counts from 1, as SQLite numbers its parameters. A NULL element pointer is bound as
// SQL NULL.
bool bind_one(sqlite3_stmt *statement, int index, const ov_value *element,
              zarno_database_error *error) {
    int rc = SQLITE_OK;
    switch (element == nullptr ? OV_VALUE_NULL : element->kind) {
    case OV_VALUE_NULL:
        rc = sqlite3_bind_null(statement, index);
        break;
    case OV_VALUE_LOGICAL:
        // Only the low byte of the logical counts: 0x100 binds 0 and 0x01 binds 1.
        rc = sqlite3_bind_int(statement, index, (element->as.logical & 0xff) != 0 ? 1 : 0);
        break;
    case OV_VALUE_INTEGER:
        rc = sqlite3_bind_int64(statement, index, element->as.integer);
        break;
    case OV_VALUE_NUMBER:
        rc = sqlite3_bind_double(statement, index, element->as.number);
        break;
    case OV_VALUE_DECIMAL: {
        // Binding as text keeps the decimal digits from being rounded through a double. What is
        // stored then depends on the affinity of the column.
        char *text = ov_decimal_to_string(element);
        const bool ok = bind_text(statement, index, text, std::strlen(text), error);
        ov_value_string_free(text);
        return ok;
    }
    case OV_VALUE_STRING:
    case OV_VALUE_DATE:
    case OV_VALUE_DATETIME:
        return bind_text(statement, index, ov_value_string_data(element),
                         ov_value_string_length(element), error);
    // Kinds without a case above, arrays among them, are refused and not converted.
    default:
        zarno_database_error_set_internal(error, ZARNO_DATABASE_TYPE_ERROR, 0, "ZDB4107",
                                          "cannot bind Zarno %s value as SQLite parameter %d",
                                          ov_value_kind_name(element->kind), index);
        return false;
    }
    if (rc != SQLITE_OK) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_SQL_ERROR, rc, "ZDB4106",
                                          "SQLite parameter %d binding failed: %s", index,
                                          sqlite3_errstr(rc));
        return false;
    }
    return true;
}

// The number of values must match exactly. SQLite's count is the highest parameter number, so a
// statement using ?1 and ?3 expects three values, and one using ?1 twice expects one.
bool bind_all(sqlite3_stmt *statement, const ov_value *parameters, zarno_database_error *error) {
    const int expected = sqlite3_bind_parameter_count(statement);
    // Leaving the parameters out is fine only for a statement that has none; an empty ARRAY passes
    // the count test below in the same case.
    if (parameters == nullptr || parameters->kind == OV_VALUE_NULL) {
        if (expected != 0) {
            zarno_database_error_set_internal(error, ZARNO_DATABASE_SQL_ERROR, SQLITE_RANGE,
                                              "ZDB4106", "SQL statement expects %d parameter%s",
                                              expected, expected == 1 ? "" : "s");
            return false;
        }
        return true;
    }
    if (parameters->kind != OV_VALUE_ARRAY) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_TYPE_ERROR, 0, "ZDB4107",
                                          "database parameters must be supplied as an ARRAY");
        return false;
    }
    const uint64_t count = ov_array_count(parameters);
    if (count != static_cast<uint64_t>(expected)) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_SQL_ERROR, SQLITE_RANGE, "ZDB4106",
                                          "SQL statement expects %d parameter%s but received %zu",
                                          expected, expected == 1 ? "" : "s",
                                          static_cast<size_t>(count));
        return false;
    }
    // SQLite counts parameters from 1 and the array from 0. The first value that fails ends the
    // loop, and zdb_prepare then discards the statement.
    for (int i = 1; i <= expected; ++i) {
        if (!bind_one(statement, i, ov_array_at(parameters, static_cast<uint64_t>(i - 1)), error)) {
            return false;
        }
    }
    return true;
}

// The current row as an ARRAY of its columns, or as a MAP from column name to value where a
// later column of the same name replaces an earlier one's value.
bool build_row(sqlite3_stmt *statement, bool as_array, ov_value *out) {
    *out = as_array ? ov_value_array() : ov_value_map();
    // Releases the partly built row on failure, so the caller must not use or release *out after
    // false.
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
        bool ok = true;
        ov_value value = zdb_column_value(statement, c, &ok);
        bool stored = false;
        if (ok && as_array) {
            stored = ov_array_append(out, value);
        } else if (ok) {
            const char *name = sqlite3_column_name(statement, c);
            stored = ov_map_set(out, ov_value_string(name != nullptr ? name : ""), value);
        } else {
            // This is reached only when the column could not be read, so value was never handed to
            // the array or map.
            ov_value_release(&value);
        }
        if (!stored) {
            ov_value_release(out);
            return false;
        }
    }
    return true;
}

// Column names come from the prepared statement, so this works before the first step and gives a
// header even when the query returns no rows.
bool header_row(sqlite3_stmt *statement, ov_value *out) {
    *out = ov_value_array();
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
        // SQLite returns NULL here when it runs out of memory; an empty name is used then.
        const char *name = sqlite3_column_name(statement, c);
        if (!ov_array_append(out, ov_value_string(name != nullptr ? name : ""))) {
            ov_value_release(out);
            return false;
        }
    }
    return true;
}

void out_of_memory(zarno_database_error *error, const char *what) {
    zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009", "%s",
                                      what);
}

}  // namespace

// Runs every statement in the text in turn and stops at the first error. It takes no parameters,
// drops any rows, and needs the SQLite handle to be set already.
bool zdb_execute_sql(zarno_database_connection *connection, const char *text,
                     zarno_database_error *error) {
    char *message = nullptr;
    const int rc = sqlite3_exec(connection->sqlite, text, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        // The message is SQLite's own allocation, so it is freed with sqlite3_free, and only after
        // the error text has been formatted from it.
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_SQL_ERROR, rc, "ZDB4106", "SQLite error for '%s': %s",
            connection->settings.spec.id,
            message != nullptr ? message : sqlite3_errmsg(connection->sqlite));
        sqlite3_free(message);
        return false;
    }
    return true;
}

// The common start of zdb_query_rows and zdb_query_one: opens the connection if needed, compiles
// the SQL and binds the values. On success the caller owns *out and must finalize it; on failure
// it stays NULL and nothing is left to release.
bool zdb_prepare(zarno_database_connection *connection, const char *sql,
                 const ov_value *parameters, sqlite3_stmt **out, zarno_database_error *error) {
    *out = nullptr;
    if (sql == nullptr || sql[0] == '\0') {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
                                          "database SQL text is required");
        return false;
    }
    if (!zdb_open_connection(connection, error)) {
        return false;
    }
    sqlite3_stmt *statement = nullptr;
    // With no tail pointer, only the first statement is compiled: for "SELECT 1; SELECT 2" the
    // second one is ignored.
    const int rc = sqlite3_prepare_v2(connection->sqlite, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK) {
        sql_error(error, rc, "SQLite prepare failed for '%s': %s", connection);
        sqlite3_finalize(statement);
        return false;
    }
    if (!bind_all(statement, parameters, error)) {
        sqlite3_finalize(statement);
        return false;
    }
    *out = statement;
    return true;
}

// Reads one column of the current row by the type SQLite reports for that value, so one column may
// give different kinds in different rows. It writes *ok only on failure, so callers set it to true
// first.
ov_value zdb_column_value(sqlite3_stmt *statement, int column, bool *ok) {
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return ov_value_integer(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
        return ov_value_number(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
        // The size is asked for after the text, because fetching the text may convert the value
        // and change its byte count. Passing the length keeps any NUL bytes inside the text.
        const int length = sqlite3_column_bytes(statement, column);
        return ov_value_string_n(text != nullptr ? text : "", static_cast<uint64_t>(length));
    }
    case SQLITE_BLOB: {
        const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(statement, column));
        const int length = sqlite3_column_bytes(statement, column);
        // A blob becomes an array with one integer from 0 to 255 per byte: x'00FF' gives 0 and
        // 255. For an empty blob SQLite returns NULL, which the loop never reads.
        ov_value array = ov_value_array();
        for (int i = 0; i < length; ++i) {
            if (!ov_array_append(&array, ov_value_integer(bytes[i]))) {
                ov_value_release(&array);
                *ok = false;
                return ov_value_null();
            }
        }
        return array;
    }
    default:
        return ov_value_null();
    }
}

// Collects every row before returning, as arrays in table mode and as maps otherwise. The header
// is added only in table mode, as the first element. *out is written only on success.
bool zdb_query_rows(zarno_database_connection *connection, const char *sql,
                    const ov_value *parameters, bool table_mode, bool header, ov_value *out,
                    zarno_database_error *error) {
    sqlite3_stmt *statement = nullptr;
    if (!zdb_prepare(connection, sql, parameters, &statement, error)) {
        return false;
    }
    ov_value rows = ov_value_array();
    if (table_mode && header) {
        ov_value names;
        // If header_row fails it has already released names, and the append is not tried.
        if (!header_row(statement, &names) || !ov_array_append(&rows, names)) {
            sqlite3_finalize(statement);
            ov_value_release(&rows);
            out_of_memory(error, "cannot allocate query header");
            return false;
        }
    }
    int rc;
    // The loop ends on anything but a row. Only SQLITE_DONE means the result is complete; with any
    // other code the rows gathered so far are dropped.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        ov_value row;
        const bool built = build_row(statement, table_mode, &row);
        if (!built || !ov_array_append(&rows, row)) {
            sqlite3_finalize(statement);
            ov_value_release(&rows);
            out_of_memory(error, "cannot allocate query result");
            return false;
        }
    }
    if (rc != SQLITE_DONE) {
        sql_error(error, rc, "SQLite query failed for '%s': %s", connection);
        sqlite3_finalize(statement);
        ov_value_release(&rows);
        return false;
    }
    sqlite3_finalize(statement);
    *out = rows;
    return true;
}

// Gives the first row as a map, or just its first column in value mode. When the query yields no
// row it returns true without writing *out, so the caller must give *out a value beforehand.
bool zdb_query_one(zarno_database_connection *connection, const char *sql,
                   const ov_value *parameters, bool value_mode, ov_value *out,
                   zarno_database_error *error) {
    sqlite3_stmt *statement = nullptr;
    if (!zdb_prepare(connection, sql, parameters, &statement, error)) {
        return false;
    }
    // A single step is enough; further rows are never fetched.
    const int rc = sqlite3_step(statement);
    bool ok = true;
    if (rc == SQLITE_ROW) {
        if (value_mode) {
            bool grew = true;
            ov_value value = sqlite3_column_count(statement) > 0
                                 ? zdb_column_value(statement, 0, &grew)
                                 : ov_value_null();
            if (!grew) {
                out_of_memory(error, "cannot allocate query result");
                ok = false;
            } else {
                *out = value;
            }
        } else if (!build_row(statement, false, out)) {
            out_of_memory(error, "cannot allocate query row");
            ok = false;
        }
    } else if (rc != SQLITE_DONE) {
        sql_error(error, rc, "SQLite query failed for '%s': %s", connection);
        ok = false;
    }
    // Both outcomes meet here, so the statement is finalized once, after any error message has
    // been read.
    sqlite3_finalize(statement);
    return ok;
}
