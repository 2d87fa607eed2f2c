// The factories: the one a zarno_database_spec's provider names, and the server factories,
// which check and complete the record, then hand it to the provider that the registry installed.
// Without one the factory answers that the provider is missing.
#include <cstdlib>

#include "database/core/connection.h"
#include "database/core/database.h"
#include "database/core/error_internal.h"
#include "database/core/server_provider.h"
#include "runtime/platform/platform.h"

namespace {

// Both pointers start NULL, which the factories turn into ZDB4004. The tables are borrowed:
// make_server_value stores the pointer in each connection, so an installed table has to outlive
// every connection made from it.
const zdb_server_provider *g_ostradb = nullptr;
const zdb_server_provider *g_postgresql = nullptr;

const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// NULL and "" both count as not set. The result is one of the two arguments, not a copy, so it
// lives only as long as they do.
const char *or_default(const char *text, const char *fallback) {
    return text == nullptr || text[0] == '\0' ? fallback : text;
}

// The size word is tested before the text fields because a record from a caller with a smaller
// struct may not contain them; a larger one passes. NULL and empty texts are refused alike.
// Password and port are not checked here, so an empty password or port 0 gets through.
bool spec_usable(ov_execution_context *context, const zarno_database_spec *spec) {
    return context != nullptr && spec != nullptr && spec->size >= sizeof(*spec) &&
           text_or_empty(spec->id)[0] != '\0' && text_or_empty(spec->host)[0] != '\0' &&
           text_or_empty(spec->database)[0] != '\0' && text_or_empty(spec->username)[0] != '\0';
}

// Allocates the record, keeps `own` as its settings and makes the provider's client.
ov_value make_server_value(ov_execution_context *context, const zdb_server_provider *provider,
                           uint32_t kind, const zarno_database_spec &own, const char *what,
                           zarno_database_error *error) {
    // Zeroed memory matters: `sqlite`, `client`, `server` and `in_transaction` are already in
    // their closed state when an early failure below hands the record to zdb_connection_free.
    auto *connection =
        static_cast<zarno_database_connection *>(std::calloc(1, sizeof(zarno_database_connection)));
    if (connection == nullptr) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
                                          "cannot allocate %s connection '%s'", what, own.id);
        return ov_value_null();
    }
    // Comes before create, because the client is built from the connection's own settings. `own`
    // lives on the factory's stack and its texts are borrowed from the caller's spec.
    zdb_owned_spec_copy(&connection->settings, &own);
    connection->provider_kind = kind;
    connection->client = provider->create(&connection->settings.spec, error);
    if (connection->client == nullptr) {
        zdb_connection_free(connection);
        return ov_value_null();
    }
    // Set only once a client exists, so the failure path above frees a record with both fields
    // NULL, and set before the open, so that the record is complete by then.
    connection->server = provider;
    // A failed automatic open fails the whole creation: the caller gets a NULL value, not a closed
    // connection. Without auto_open the value is returned unopened.
    if (own.auto_open && !zdb_open_connection(connection, error)) {
        zdb_connection_free(connection);
        return ov_value_null();
    }
    // The record passes to the wrapper, which frees it on failure; freeing it here as well would
    // be a double free.
    return zdb_wrap_connection(context, connection, error);
}

ov_value not_available(zarno_database_error *error, const char *what) {
    zarno_database_error_set_internal(error, ZARNO_DATABASE_PROVIDER_ERROR, 0, "ZDB4004",
                                      "the %s provider is not available in this build", what);
    return ov_value_null();
}

}  // namespace

// Any other kind, SQLite included, is ignored. A later call replaces the table for new connections
// only, since existing ones keep the pointer they were made with; NULL brings back the ZDB4004
// answer.
void zarno_database_install_server_provider(uint32_t kind, const zdb_server_provider *provider) {
    if (kind == ZDB_PROVIDER_OSTRADB) {
        g_ostradb = provider;
    } else if (kind == ZDB_PROVIDER_POSTGRESQL) {
        g_postgresql = provider;
    }
}

ov_value zarno_database_create_ostradb(ov_execution_context *context,
                                       const zarno_database_spec *spec,
                                       zarno_database_error *error) {
    zdb_error_reset(error);
    // The provider name is read only after spec_usable has accepted the record. This test also
    // precedes the one for an installed provider, so a bad specification gives ZDB4001 even where
    // the provider is missing.
    if (!spec_usable(context, spec) || !ov_ascii_iequal(text_or_empty(spec->provider), "ostradb")) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
                                          "valid OstraDB database specification is required");
        return ov_value_null();
    }
    if (g_ostradb == nullptr) {
        return not_available(error, "OstraDB");
    }
    // Only the server fields travel with this connection; the SQLite and PostgreSQL ones stay
    // empty.
    zarno_database_spec own = {};
    own.size = sizeof(own);
    own.id = spec->id;
    // The fixed spelling replaces the caller's, so "OstraDB" is kept as "ostradb".
    own.provider = "ostradb";
    own.module = spec->module;
    own.auto_open = spec->auto_open;
    own.endpoint = or_default(spec->endpoint, "server");
    own.host = spec->host;
    // Passed on unchanged, so 0 reaches the provider, which picks its own default; the PostgreSQL
    // factory fills the number in itself.
    own.port = spec->port;
    own.database = spec->database;
    own.username = spec->username;
    own.password = spec->password;
    own.tls = spec->tls;
    own.tls_client = spec->tls_client;
    own.connect_timeout_ms = spec->connect_timeout_ms;
    own.query_timeout_ms = spec->query_timeout_ms;
    own.max_message_bytes = spec->max_message_bytes;
    return make_server_value(context, g_ostradb, ZDB_PROVIDER_OSTRADB, own, "OstraDB", error);
}

ov_value zarno_database_create_postgresql(ov_execution_context *context,
                                          const zarno_database_spec *spec,
                                          zarno_database_error *error) {
    zdb_error_reset(error);
    if (!spec_usable(context, spec) || !zdb_is_postgresql_provider(spec->provider)) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
                                          "valid PostgreSQL database specification is required");
        return ov_value_null();
    }
    if (g_postgresql == nullptr) {
        return not_available(error, "PostgreSQL");
    }
    // Fields are copied one by one, so a setting added to zarno_database_spec is dropped silently
    // until it is listed here. The SQLite fields and `endpoint`, `tls`, `tls_client` and
    // `max_message_bytes` stay zero; TLS is described by the ssl texts instead.
    zarno_database_spec own = {};
    own.size = sizeof(own);
    own.id = spec->id;
    own.provider = "postgresql";
    own.module = spec->module;
    own.auto_open = spec->auto_open;
    own.host = spec->host;
    // Resolved here, so the stored settings hold the real port: 0 becomes 5432, while 6432 stays
    // 6432.
    own.port = spec->port == 0 ? 5432 : spec->port;
    own.database = spec->database;
    own.username = spec->username;
    own.password = spec->password;
    own.schema = or_default(spec->schema, "public");
    // A connection that names no TLS mode gets the one the configuration file would give it:
    // clear text only to this machine.
    own.sslmode = or_default(spec->sslmode, zdb_postgresql_default_sslmode(spec->host));
    own.sslrootcert = spec->sslrootcert;
    own.sslcert = spec->sslcert;
    own.sslkey = spec->sslkey;
    own.application_name = or_default(spec->application_name, "Zarno");
    own.connect_timeout_ms = spec->connect_timeout_ms;
    own.query_timeout_ms = spec->query_timeout_ms;
    own.read_only = spec->read_only;
    return make_server_value(context, g_postgresql, ZDB_PROVIDER_POSTGRESQL, own, "PostgreSQL",
                             error);
}

// Records no error of its own; the chosen factory resets and fills the record. A NULL spec, a NULL
// provider or an unknown name such as "mysql" matches neither test and goes to the SQLite factory.
ov_value zarno_database_create(ov_execution_context *context, const zarno_database_spec *spec,
                               zarno_database_error *error) {
    const char *provider = spec != nullptr ? spec->provider : nullptr;
    if (ov_ascii_iequal(text_or_empty(provider), "ostradb")) {
        return zarno_database_create_ostradb(context, spec, error);
    }
    if (zdb_is_postgresql_provider(provider)) {
        return zarno_database_create_postgresql(context, spec, error);
    }
    return zarno_database_create_sqlite(context, spec, error);
}
