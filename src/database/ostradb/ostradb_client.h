// The OstraDB client: one connection to an OstraDB server or router, optionally in TLS, logged
// in, with a database selected, exchanging JSON objects in length-prefixed frames. It knows
// nothing of statements or result shapes (ostradb_statements.h does).
//
// Frame, in both directions:
//   offset 0, 4 bytes: body length, unsigned big-endian, 1 to max_message_bytes
//   offset 4, length bytes: JSON text (UTF-8, no terminator); a response must be an object
// One request, then its response; nothing is pipelined and the server sends nothing unasked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/core/database.h"

// Borrowed texts for the duration of zarno_ostradb_client_create.
struct zarno_ostradb_client_config {
    const char *host;
    uint16_t port;         // 0: the endpoint's default
    const char *endpoint;  // "server" or "router"; NULL or empty: "server"
    const char *database;  // NULL or empty: "default"
    const char *username;  // empty: no login request
    const char *password;
    uint8_t tls;
    ov_net_tls_client_settings tls_client;
    uint32_t connect_timeout_ms;  // 0: 10000
    uint32_t query_timeout_ms;    // 0: 30000
    uint32_t max_message_bytes;   // 0: 8388608; 1024 to 268435456
};

struct zarno_ostradb_client;

[[nodiscard]] zarno_ostradb_client *zarno_ostradb_client_create(
    const zarno_ostradb_client_config *config, zarno_database_error *error);
void zarno_ostradb_client_destroy(zarno_ostradb_client *client);  // NULL ignored
[[nodiscard]] bool zarno_ostradb_client_open(zarno_ostradb_client *client,
                                             zarno_database_error *error);
bool zarno_ostradb_client_close(zarno_ostradb_client *client);
bool zarno_ostradb_client_is_open(const zarno_ostradb_client *client);

// The exchanging calls: *result must hold NULL; it receives the response MAP (one reference)
// on success and stays NULL on failure. A closed client is opened first.
[[nodiscard]] bool zarno_ostradb_client_sql(zarno_ostradb_client *client, const char *sql,
                                            ov_value *result, zarno_database_error *error);
[[nodiscard]] bool zarno_ostradb_client_use_database(zarno_ostradb_client *client, const char *name,
                                                     ov_value *result, zarno_database_error *error);
// Sends the caller's text unchanged.
[[nodiscard]] bool zarno_ostradb_client_request(zarno_ostradb_client *client, const char *text,
                                                ov_value *result, zarno_database_error *error);
[[nodiscard]] bool zarno_ostradb_client_ping(zarno_ostradb_client *client, ov_value *result,
                                             zarno_database_error *error);

uint64_t zarno_ostradb_client_request_count(const zarno_ostradb_client *client);
double zarno_ostradb_client_last_elapsed_ms(const zarno_ostradb_client *client);
uint16_t zarno_ostradb_client_port(const zarno_ostradb_client *client);
const char *zarno_ostradb_client_host(const zarno_ostradb_client *client);      // "" for NULL
const char *zarno_ostradb_client_database(const zarno_ostradb_client *client);  // current
const char *zarno_ostradb_client_endpoint(const zarno_ostradb_client *client);
bool zarno_ostradb_client_tls(const zarno_ostradb_client *client);

// The judgement of one response body: decoded, it must be a JSON object; an object whose "ok"
// is false or 0 is the server's error. On success *result receives the MAP. `answered` (when
// given) tells whether the body was an object at all, which is what counts as an answered
// request.
[[nodiscard]] bool zarno_ostradb_judge_response(const char *body, size_t length, ov_value *result,
                                                bool *answered, zarno_database_error *error);
