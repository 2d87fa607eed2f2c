// The seam between the provider layer and the server providers. The OstraDB and PostgreSQL
// clients live in their own libraries above this one (they report through its error record),
// so the layer reaches them through a table of entry points that the module registry installs
// once at start-up. A build or a test that installs none keeps the "not available" answer.
#pragma once

#include <cstdint>

#include "database/core/database.h"

struct zarno_database_connection;

struct zdb_server_provider {
    // A new closed client from the connection's settings (defaults applied), or NULL with the
    // error recorded.
    void *(*create)(const zarno_database_spec *spec, zarno_database_error *error);
    void (*destroy)(void *client);  // NULL ignored
    bool (*open)(void *client, zarno_database_error *error);
    bool (*close)(void *client);
    bool (*is_open)(const void *client);
    // The provider's own members (Host, Port, ...); false when it offers no such member.
    bool (*member)(const void *client, const char *name, ov_value *out);
    // A statement through the provider's execute path; *out receives the change count.
    bool (*execute)(zarno_database_connection *connection, const char *sql,
                    const ov_value *parameters, ov_value *out, zarno_database_error *error);
    bool (*query)(zarno_database_connection *connection, const char *sql,
                  const ov_value *parameters, bool one, bool value, bool table, bool header,
                  ov_value *out, zarno_database_error *error);
    // BEGIN, COMMIT or ROLLBACK; the statement's own result is discarded.
    bool (*transaction)(zarno_database_connection *connection, const char *statement,
                        zarno_database_error *error);
    bool (*ping)(void *client, ov_value *out, zarno_database_error *error);
    // OstraDB only; NULL elsewhere.
    bool (*use_database)(void *client, const char *name, ov_value *out,
                         zarno_database_error *error);
    bool (*raw)(void *client, const char *text, ov_value *out, zarno_database_error *error);
};

// Installs the entry points of one provider kind (ZDB_PROVIDER_OSTRADB or
// ZDB_PROVIDER_POSTGRESQL); the table is static. Installing again replaces it.
void zarno_database_install_server_provider(uint32_t kind, const zdb_server_provider *provider);
