// CreateTableFromJson: a table whose columns are inferred from JSON records, created and filled
// in one transaction on any provider. Every table gets a first column "rec_no", the 1-based
// record number, as its primary key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/core/connection.h"

// Column types: the value kinds LOGICAL to DATETIME, and JSON for ARRAY and MAP values.
enum zdb_json_column_type : uint32_t {
    ZDB_JSON_NULL = 0,
    ZDB_JSON_LOGICAL,
    ZDB_JSON_INTEGER,
    ZDB_JSON_NUMBER,
    ZDB_JSON_DECIMAL,
    ZDB_JSON_STRING,
    ZDB_JSON_DATE,
    ZDB_JSON_DATETIME,
    ZDB_JSON_JSON,
};

// Creates the table and, unless `schema_only`, inserts every record; *out receives the
// INTEGER count of records inserted.
[[nodiscard]] bool zdb_create_table_from_json(zarno_database_connection *connection,
                                              const ov_value *table_name, const ov_value *source,
                                              bool schema_only, ov_value *out,
                                              zarno_database_error *error);
// Names of tables and fields: 1 to 1024 bytes of well-formed UTF-8 without control characters.
// `what` is "table" or "JSON field" (NULL: "database identifier").
[[nodiscard]] bool zdb_json_validate_name(const char *what, const char *bytes, size_t length,
                                          zarno_database_error *error);
// A double-quoted identifier with every double quote doubled.
[[nodiscard]] bool zdb_json_append_identifier(ov_text_buffer *buffer, const char *bytes,
                                              size_t length);
// One statement with optional ARRAY parameters on the connection's provider; its result is
// discarded.
[[nodiscard]] bool zdb_json_execute_sql(zarno_database_connection *connection, const char *sql,
                                        const ov_value *parameters, zarno_database_error *error);
// Rolls back and keeps the first error, unless the rollback fails too.
void zdb_json_rollback_preserving_error(zarno_database_connection *connection,
                                        zarno_database_error *error);
bool zdb_json_type_compatible(uint32_t column_type, uint32_t value_kind);
const char *zdb_json_column_type_name(uint32_t type);
// Does the text contain "already exists", ignoring ASCII case?
bool zdb_json_contains_ascii_ci(const char *text);
