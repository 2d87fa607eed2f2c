// The PostgreSQL client: one libpq connection with its session set-up (client encoding, search
// path, statement time-out, read-only default). Statements are always parameterised: the
// language's "?" placeholders become $n and every value travels as a text parameter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/core/database.h"

// Borrowed texts for the duration of zarno_postgresql_client_create.
struct zarno_postgresql_client_config {
    const char *host;
    uint16_t port;  // 0: 5432
    const char *database;
    const char *username;
    const char *password;  // empty: none sent
    const char *schema;    // NULL or empty: "public"
    const char *sslmode;   // the six libpq modes in any case; NULL or empty: by host
    const char *sslrootcert;
    const char *sslcert;
    const char *sslkey;
    const char *application_name;  // NULL or empty: "Zarno"
    uint32_t connect_timeout_ms;   // 0: 10000
    uint32_t query_timeout_ms;     // 0: 30000
    uint8_t read_only;
};

struct zarno_postgresql_client;

[[nodiscard]] zarno_postgresql_client *zarno_postgresql_client_create(
    const zarno_postgresql_client_config *config, zarno_database_error *error);
void zarno_postgresql_client_destroy(zarno_postgresql_client *client);  // NULL ignored
[[nodiscard]] bool zarno_postgresql_client_open(zarno_postgresql_client *client,
                                                zarno_database_error *error);
bool zarno_postgresql_client_close(zarno_postgresql_client *client);
bool zarno_postgresql_client_is_open(const zarno_postgresql_client *client);
// *result: the change count as an INTEGER.
[[nodiscard]] bool zarno_postgresql_client_execute(zarno_postgresql_client *client, const char *sql,
                                                   const ov_value *parameters, ov_value *result,
                                                   zarno_database_error *error);
// Shapes, by precedence: value, one row as a MAP, else every row (ARRAYs with `table`).
[[nodiscard]] bool zarno_postgresql_client_query(zarno_postgresql_client *client, const char *sql,
                                                 const ov_value *parameters, bool one, bool value,
                                                 bool table, bool header, ov_value *result,
                                                 zarno_database_error *error);
[[nodiscard]] bool zarno_postgresql_client_ping(zarno_postgresql_client *client, ov_value *result,
                                                zarno_database_error *error);

uint64_t zarno_postgresql_client_request_count(const zarno_postgresql_client *client);
double zarno_postgresql_client_last_elapsed_ms(const zarno_postgresql_client *client);
uint16_t zarno_postgresql_client_port(const zarno_postgresql_client *client);
const char *zarno_postgresql_client_host(const zarno_postgresql_client *client);  // "" for NULL
const char *zarno_postgresql_client_database(const zarno_postgresql_client *client);
const char *zarno_postgresql_client_schema(const zarno_postgresql_client *client);
const char *zarno_postgresql_client_sslmode(const zarno_postgresql_client *client);
const char *zarno_postgresql_client_application_name(const zarno_postgresql_client *client);
bool zarno_postgresql_client_read_only(const zarno_postgresql_client *client);
int32_t zarno_postgresql_client_server_version(const zarno_postgresql_client *client);
int32_t zarno_postgresql_client_backend_pid(const zarno_postgresql_client *client);

// "?" outside strings, identifiers, comments and dollar quotes becomes $1, $2, ...; exactly
// `count` of them must be found. *out receives a new heap text.
[[nodiscard]] bool zarno_postgresql_rewrite_placeholders(const char *sql, size_t count, char **out,
                                                         zarno_database_error *error);

// One result cell as a value by its column type OID; `text` is NULL for an SQL NULL.
ov_value zarno_postgresql_cell_value(uint32_t type_oid, const char *text, int length);
