// The connection record behind a DATABASE value, private to the database subsystem.
//
// Invariants: `settings.spec` describes the connection completely (it is what a transfer
// snapshot copies); `sqlite` is non-NULL exactly while a SQLite connection is open;
// `client` is non-NULL for every OstraDB and PostgreSQL record from creation to finalization;
// `in_transaction` is set only by a successful Begin and cleared by Commit, Rollback and Close.
#pragma once

#include <cstdint>

#include "database/core/database.h"
#include "database/core/owned_spec.h"

struct sqlite3;
struct sqlite3_stmt;
struct zdb_server_provider;

enum zdb_provider_kind : uint32_t {
    ZDB_PROVIDER_SQLITE = 1,
    ZDB_PROVIDER_OSTRADB = 2,
    ZDB_PROVIDER_POSTGRESQL = 3,
};

struct zarno_database_connection {
    uint32_t provider_kind;
    zdb_owned_spec settings;
    sqlite3 *sqlite;
    // A server connection's client and its provider's entry points; both NULL for SQLite.
    void *client;
    const zdb_server_provider *server;
    int64_t last_insert_id;
    int32_t changes;
    uint64_t owner_execution;
    bool in_transaction;
};

inline constexpr const char *ZDB_CONNECTION_TYPE = "zarno.database.connection";
inline constexpr const char *ZDB_SQLITE_TYPE = "zarno.database.sqlite";
inline constexpr const char *ZDB_RESULT_TYPE = "zarno.database.result";

// The connection of a value that passes zarno_database_value_is; NULL otherwise.
zarno_database_connection *zdb_connection_of(const ov_value *value);

// Frees a record that no value holds yet (or whose value is finalized): rolls back a SQLite
// transaction, closes the handle, destroys a server client, wipes and frees the settings.
void zdb_connection_free(zarno_database_connection *connection);
// Wraps a finished record in a DATABASE value of the calling task; on failure the record is
// freed and the error recorded.
[[nodiscard]] ov_value zdb_wrap_connection(ov_execution_context *context,
                                           zarno_database_connection *connection,
                                           zarno_database_error *error);

[[nodiscard]] bool zdb_open_connection(zarno_database_connection *connection,
                                       zarno_database_error *error);
// Rolls back a transaction this value began, then closes; a failed close keeps the handle.
[[nodiscard]] bool zdb_close_connection(zarno_database_connection *connection,
                                        zarno_database_error *error);

// SQLite statements (sqlite_statement.cpp). Every SQL text is compiled as written and every
// script value reaches SQLite through sqlite3_bind_*, never through the text.
[[nodiscard]] bool zdb_execute_sql(zarno_database_connection *connection, const char *text,
                                   zarno_database_error *error);
[[nodiscard]] bool zdb_prepare(zarno_database_connection *connection, const char *sql,
                               const ov_value *parameters, sqlite3_stmt **out,
                               zarno_database_error *error);
[[nodiscard]] bool zdb_query_rows(zarno_database_connection *connection, const char *sql,
                                  const ov_value *parameters, bool table_mode, bool header,
                                  ov_value *out, zarno_database_error *error);
[[nodiscard]] bool zdb_query_one(zarno_database_connection *connection, const char *sql,
                                 const ov_value *parameters, bool value_mode, ov_value *out,
                                 zarno_database_error *error);
// One column of the current row; `ok` false when a BLOB's ARRAY could not grow.
ov_value zdb_column_value(sqlite3_stmt *statement, int column, bool *ok);
