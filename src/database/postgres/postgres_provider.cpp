// The PostgreSQL provider's entry points for the provider layer.
#include "database/core/connection.h"
#include "database/postgres/postgres.h"
#include "database/postgres/postgres_client.h"
#include "runtime/platform/platform.h"

namespace {

// Adapts the provider layer's untyped client handles to the typed PostgreSQL client functions. The
// provider layer reaches these functions through the table at the end: create yields the handle
// that the other entries cast back. The life-cycle entries, member and ping take that handle
// directly, while execute, query and transaction take a connection and read its client field.
// Errors pass through the caller's error object unchanged.
zarno_postgresql_client *as_client(void *client) {
    return static_cast<zarno_postgresql_client *>(client);
}

// Chosen by overload when the handle is const, so is_open and member can read the client without
// casting const away.
const zarno_postgresql_client *as_client(const void *client) {
    return static_cast<const zarno_postgresql_client *>(client);
}

// Copies only the pointers of the spec's texts, so they must stay valid until the client create
// call returns. Zero ports and time-outs go through as they are, since the client replaces them
// with its defaults.
void *create(const zarno_database_spec *spec, zarno_database_error *error) {
    zarno_postgresql_client_config config = {};
    config.host = spec->host;
    config.port = spec->port;
    config.database = spec->database;
    config.username = spec->username;
    config.password = spec->password;
    config.schema = spec->schema;
    config.sslmode = spec->sslmode;
    config.sslrootcert = spec->sslrootcert;
    config.sslcert = spec->sslcert;
    config.sslkey = spec->sslkey;
    config.application_name = spec->application_name;
    config.connect_timeout_ms = spec->connect_timeout_ms;
    config.query_timeout_ms = spec->query_timeout_ms;
    config.read_only = spec->read_only;
    return zarno_postgresql_client_create(&config, error);
}

void destroy(void *client) {
    zarno_postgresql_client_destroy(as_client(client));
}

bool open(void *client, zarno_database_error *error) {
    return zarno_postgresql_client_open(as_client(client), error);
}

bool close(void *client) {
    return zarno_postgresql_client_close(as_client(client));
}

bool is_open(const void *client) {
    return zarno_postgresql_client_is_open(as_client(client));
}

// Looks up a property by name, ignoring ASCII case: first in the table of text getters, then
// through the numeric and logical names. An unknown name returns false and leaves *out untouched,
// so the caller must check the result before using the value.
bool member(const void *handle, const char *name, ov_value *out) {
    const zarno_postgresql_client *client = as_client(handle);
    struct text_member {
        const char *name;
        const char *(*read)(const zarno_postgresql_client *);
    };
    static const text_member kTexts[] = {
        {"Host", zarno_postgresql_client_host},
        {"Database", zarno_postgresql_client_database},
        {"Schema", zarno_postgresql_client_schema},
        {"SSLMode", zarno_postgresql_client_sslmode},
        {"ApplicationName", zarno_postgresql_client_application_name},
    };
    for (const text_member &row : kTexts) {
        if (ov_ascii_iequal(name, row.name)) {
            *out = ov_value_string(row.read(client));
            return true;
        }
    }
    if (ov_ascii_iequal(name, "Port")) {
        *out = ov_value_integer(zarno_postgresql_client_port(client));
    } else if (ov_ascii_iequal(name, "ReadOnly")) {
        *out = ov_value_logical(zarno_postgresql_client_read_only(client) ? 1 : 0);
    } else if (ov_ascii_iequal(name, "ServerVersion")) {
        *out = ov_value_integer(zarno_postgresql_client_server_version(client));
    } else if (ov_ascii_iequal(name, "BackendPid")) {
        *out = ov_value_integer(zarno_postgresql_client_backend_pid(client));
    } else if (ov_ascii_iequal(name, "RequestCount")) {
        // A count of 2^63 or more does not fit a signed 64-bit integer, so it becomes a
        // floating-point number, which may be rounded. Smaller counts stay exact integers.
        const uint64_t count = zarno_postgresql_client_request_count(client);
        *out = count >= (uint64_t(1) << 63) ? ov_value_number(static_cast<double>(count))
                                            : ov_value_integer(static_cast<int64_t>(count));
    } else if (ov_ascii_iequal(name, "LastElapsedMs")) {
        *out = ov_value_number(zarno_postgresql_client_last_elapsed_ms(client));
    } else {
        return false;
    }
    return true;
}

bool execute(zarno_database_connection *connection, const char *sql, const ov_value *parameters,
             ov_value *out, zarno_database_error *error) {
    return zarno_postgresql_client_execute(as_client(connection->client), sql, parameters, out,
                                           error);
}

bool query(zarno_database_connection *connection, const char *sql, const ov_value *parameters,
           bool one, bool value, bool table, bool header, ov_value *out,
           zarno_database_error *error) {
    return zarno_postgresql_client_query(as_client(connection->client), sql, parameters, one, value,
                                         table, header, out, error);
}

// Runs the statement through the ordinary execute path without parameters, so a "?" placeholder in
// it would be rejected. Only success or failure is reported; the change count is dropped.
bool transaction(zarno_database_connection *connection, const char *statement,
                 zarno_database_error *error) {
    // Starting from null keeps the release below valid even when execute fails before storing a
    // result.
    ov_value result = ov_value_null();
    const bool ok = zarno_postgresql_client_execute(as_client(connection->client), statement,
                                                    nullptr, &result, error);
    ov_value_release(&result);
    return ok;
}

bool ping(void *client, ov_value *out, zarno_database_error *error) {
    return zarno_postgresql_client_ping(as_client(client), out, error);
}

}  // namespace

// The entries must keep the order of the struct's fields, as C++ requires for designated
// initialisers. The two null entries mark operations this provider does not supply.
const zdb_server_provider zarno_postgresql_provider = {
    .create = create,
    .destroy = destroy,
    .open = open,
    .close = close,
    .is_open = is_open,
    .member = member,
    .execute = execute,
    .query = query,
    .transaction = transaction,
    .ping = ping,
    .use_database = nullptr,
    .raw = nullptr,
};
