// OstraDB statements and results. The server has no parameter channel, so parameters are
// written into the SQL text as literals: numbers as numbers, texts single-quoted with every
// quote doubled (the server's lexer gives a backslash no meaning, so it is kept as it is).
// Responses come in several shapes; the rows are looked for where each shape keeps them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/core/connection.h"
#include "database/ostradb/ostradb_client.h"

// The SQL with every placeholder replaced, as a new heap text the caller frees.
[[nodiscard]] bool zdb_ostradb_bind_sql(const char *sql, const ov_value *parameters, char **out,
                                        zarno_database_error *error);
// Runs a statement on the connection's client; *out receives the change count as an INTEGER.
[[nodiscard]] bool zdb_ostradb_execute(zarno_database_connection *connection, const char *sql,
                                       const ov_value *parameters, ov_value *out,
                                       zarno_database_error *error);
[[nodiscard]] bool zdb_ostradb_query(zarno_database_connection *connection, const char *sql,
                                     const ov_value *parameters, bool one, bool value, bool table,
                                     bool header, ov_value *out, zarno_database_error *error);
// The shaping of a response's rows, as zdb_ostradb_query does after the exchange.
[[nodiscard]] bool zdb_ostradb_shape_response(const ov_value *response, bool one, bool value,
                                              bool table, bool header, ov_value *out,
                                              zarno_database_error *error);
// Appends a single-quoted SQL literal of the text up to its first NUL, quotes doubled.
[[nodiscard]] bool zdb_sql_append_quoted(ov_text_buffer *buffer, const char *text);
int64_t zdb_ostradb_response_integer(const ov_value *response, const char *const *keys,
                                     size_t key_count);
// *rows receives the row ARRAY and *columns the columns value (both borrowed, NULL if none).
bool zdb_ostradb_find_rows_in_map(const ov_value *response, const ov_value **rows,
                                  const ov_value **columns);
void zdb_ostradb_column_name(const ov_value *columns, size_t index, char name[128]);
const ov_value *zdb_map_get_const(const ov_value *map, const char *key);
