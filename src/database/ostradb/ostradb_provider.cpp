// The OstraDB provider's entry points for the provider layer: the client made from a
// connection's settings, its members, and statements through the substitution path.
#include <cstring>

#include "database/ostradb/ostradb.h"
#include "database/ostradb/ostradb_statements.h"
#include "runtime/platform/platform.h"

namespace {

// The provider layer carries the client as an untyped pointer, the one create returned, so each
// entry point that needs the client casts it back here before calling it. The cast checks nothing:
// a pointer to another provider's client would compile just as well.
zarno_ostradb_client *as_client(void *client) {
    return static_cast<zarno_ostradb_client *>(client);
}

const zarno_ostradb_client *as_client(const void *client) {
    return static_cast<const zarno_ostradb_client *>(client);
}

// Copies the settings across unchanged. Zeros and empty texts pass through as they are, because
// the client picks the defaults: port 0, for example, becomes the endpoint's default there. The
// texts are only borrowed, so the spec has to outlive this call but not the client.
void *create(const zarno_database_spec *spec, zarno_database_error *error) {
    zarno_ostradb_client_config config = {};
    config.host = spec->host;
    config.port = spec->port;
    config.endpoint = spec->endpoint;
    config.database = spec->database;
    config.username = spec->username;
    config.password = spec->password;
    config.tls = spec->tls;
    config.tls_client = spec->tls_client;
    config.connect_timeout_ms = spec->connect_timeout_ms;
    config.query_timeout_ms = spec->query_timeout_ms;
    config.max_message_bytes = spec->max_message_bytes;
    return zarno_ostradb_client_create(&config, error);
}

void destroy(void *client) {
    zarno_ostradb_client_destroy(as_client(client));
}

bool open(void *client, zarno_database_error *error) {
    return zarno_ostradb_client_open(as_client(client), error);
}

bool close(void *client) {
    return zarno_ostradb_client_close(as_client(client));
}

bool is_open(const void *client) {
    return zarno_ostradb_client_is_open(as_client(client));
}

// Script integers are signed 64-bit, so a count from 2^63 up becomes a double instead of wrapping
// negative. 9223372036854775807 is still an exact integer; one more turns into a number, where
// neighbouring values are 2048 apart.
ov_value count_value(uint64_t count) {
    return count >= (uint64_t(1) << 63) ? ov_value_number(static_cast<double>(count))
                                        : ov_value_integer(static_cast<int64_t>(count));
}

// Names match without regard to ASCII case, so "port" and "PORT" both find Port.
bool member(const void *handle, const char *name, ov_value *out) {
    const zarno_ostradb_client *client = as_client(handle);
    if (ov_ascii_iequal(name, "Host")) {
        *out = ov_value_string(zarno_ostradb_client_host(client));
    } else if (ov_ascii_iequal(name, "Port")) {
        *out = ov_value_integer(zarno_ostradb_client_port(client));
    } else if (ov_ascii_iequal(name, "Database")) {
        *out = ov_value_string(zarno_ostradb_client_database(client));
    } else if (ov_ascii_iequal(name, "Endpoint")) {
        *out = ov_value_string(zarno_ostradb_client_endpoint(client));
    } else if (ov_ascii_iequal(name, "TLS")) {
        *out = ov_value_logical(zarno_ostradb_client_tls(client) ? 1 : 0);
    } else if (ov_ascii_iequal(name, "RequestCount")) {
        *out = count_value(zarno_ostradb_client_request_count(client));
    } else if (ov_ascii_iequal(name, "LastElapsedMs")) {
        *out = ov_value_number(zarno_ostradb_client_last_elapsed_ms(client));
    } else {
        // No name matched, and *out has not been written.
        return false;
    }
    return true;
}

// Takes the connection rather than the bare client, and sends the statement as ordinary SQL; only
// success or failure is reported.
bool transaction(zarno_database_connection *connection, const char *statement,
                 zarno_database_error *error) {
    // Must start as NULL, as the client's sql call requires of its result.
    ov_value response = ov_value_null();
    const bool ok =
        zarno_ostradb_client_sql(as_client(connection->client), statement, &response, error);
    // On success this drops the one reference to the response MAP, which would otherwise leak; on
    // failure the value is still NULL.
    ov_value_release(&response);
    return ok;
}

// As in use_database and raw below, out must hold NULL on entry, and on success the caller owns
// the response MAP placed in it.
bool ping(void *client, ov_value *out, zarno_database_error *error) {
    return zarno_ostradb_client_ping(as_client(client), out, error);
}

bool use_database(void *client, const char *name, ov_value *out, zarno_database_error *error) {
    return zarno_ostradb_client_use_database(as_client(client), name, out, error);
}

bool raw(void *client, const char *text, ov_value *out, zarno_database_error *error) {
    return zarno_ostradb_client_request(as_client(client), text, out, error);
}

}  // namespace

// C++ requires designated initializers to follow the order of the struct's fields, so a new entry
// has to go in its declared place.
const zdb_server_provider zarno_ostradb_provider = {
    .create = create,
    .destroy = destroy,
    .open = open,
    .close = close,
    .is_open = is_open,
    .member = member,
    .execute = zdb_ostradb_execute,
    .query = zdb_ostradb_query,
    .transaction = transaction,
    .ping = ping,
    .use_database = use_database,
    .raw = raw,
};
