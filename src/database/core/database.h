// The database subsystem's entry points for the rest of the system: DATABASE values for the
// interpreter, the providers for the command line, PostgreSQL connections for the first-run
// module, and a DATABASE value made from a configuration section, which the runner's bundle
// set-up publishes into a session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net_tls.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

// Major 1, minor 3.
inline constexpr uint32_t ZARNO_DATABASE_ABI_VERSION = 0x00010003u;
uint32_t zarno_database_abi_version(void);
// True for minor versions 0 to 3 of major 1.
bool zarno_database_abi_is_compatible(uint32_t version);

// Caller-filled size word; the rest is filled by zarno_database_provider_at.
struct zarno_database_provider_info {
    uint32_t size;
    const char *name;          // static
    const char *display_name;  // static
    uint32_t flags;
};

uint32_t zarno_database_provider_count(void);  // 3
// True for indexes 0 to 2 with a record whose size word covers the whole record.
bool zarno_database_provider_at(uint32_t index, zarno_database_provider_info *info);
// ASCII case-insensitive; "postgres" and "pgsql" find "postgresql". `info` receives the
// canonical name.
bool zarno_database_provider_find(const char *name, zarno_database_provider_info *info);
// "postgresql", "postgres" or "pgsql" in any case; NULL reads as the empty text.
bool zdb_is_postgresql_provider(const char *name);

enum zarno_database_status : uint32_t {
    ZARNO_DATABASE_OK = 0,
    ZARNO_DATABASE_INVALID_ARGUMENT = 1,
    ZARNO_DATABASE_IO_ERROR = 2,
    ZARNO_DATABASE_CONFIGURATION_ERROR = 3,
    ZARNO_DATABASE_PROVIDER_ERROR = 4,
    ZARNO_DATABASE_NOT_OPEN = 5,
    ZARNO_DATABASE_SQL_ERROR = 6,
    ZARNO_DATABASE_TYPE_ERROR = 7,
    ZARNO_DATABASE_NOT_FOUND = 8,
    ZARNO_DATABASE_OUT_OF_MEMORY = 9,
    ZARNO_DATABASE_RUNTIME_ERROR = 10,
};

struct zarno_database_error {
    uint32_t size;        // set by zarno_database_error_init
    uint32_t status;      // zarno_database_status
    int32_t native_code;  // the provider's own error number
    char code[16];        // at most 15 characters
    char *message;        // heap, owned by the record
};

zarno_database_error *zarno_database_error_init(zarno_database_error *error);  // NULL ignored
// Frees the message and clears the whole record, size word included.
void zarno_database_error_free(zarno_database_error *error);  // NULL ignored
// Replaces the record's contents: every database failure is recorded through here, so the
// latest failure wins. `code` is cut to 15 characters; a NULL format records "database error".
void zarno_database_error_set_internal(zarno_database_error *error, uint32_t status,
                                       int32_t native_code, const char *code, const char *format,
                                       ...) __attribute__((format(printf, 5, 6)));
// "ok" ... "runtime error"; "unknown database status" above 10.
const char *zarno_database_status_name(uint32_t status);

// One database's settings, as the configuration file spells them. Texts are borrowed; a NULL
// text reads as the empty text. Receivers refuse a record whose size word is below sizeof.
struct zarno_database_spec {
    uint32_t size;  // the full record
    const char *id;
    const char *provider;  // "sqlite", "ostradb", "postgresql" (also "postgres", "pgsql")
    const char *module;    // whose PUBLIC variable receives the value
    // SQLite
    const char *file;  // path or ":memory:"
    const char *open_mode;
    uint8_t auto_open;
    uint8_t create_parent_directory;
    uint32_t busy_timeout_ms;
    const char *journal_mode;
    uint8_t foreign_keys;
    const char *synchronous;
    const char *initialization_script;
    // OstraDB and PostgreSQL
    const char *endpoint;  // OstraDB: "server" or "router"
    const char *host;
    uint16_t port;  // 0: the provider's default
    const char *database;
    const char *username;
    const char *password;
    uint8_t tls;
    ov_net_tls_client_settings tls_client;
    uint32_t connect_timeout_ms;
    uint32_t query_timeout_ms;
    uint32_t max_message_bytes;  // OstraDB frame limit
    // PostgreSQL
    const char *schema;
    const char *sslmode;
    const char *sslrootcert;
    const char *sslcert;
    const char *sslkey;
    const char *application_name;
    uint8_t read_only;
};

// The default TLS mode of a PostgreSQL connection whose settings name none: "prefer" (which
// falls back to clear text) only for a loopback host or a socket folder, else "verify-full".
const char *zdb_postgresql_default_sslmode(const char *host);

// A loaded db_env.conf: its sections in file order, each a complete zarno_database_spec whose
// texts the configuration owns.
struct zarno_database_config;

// Reads and checks a configuration file. Folders NULL: "." and the application folder. NULL
// with the error record (reset on entry) holding the first failure.
[[nodiscard]] zarno_database_config *zarno_database_config_load(const char *path,
                                                                const char *application_folder,
                                                                const char *project_folder,
                                                                zarno_database_error *error);
void zarno_database_config_free(zarno_database_config *config);  // NULL ignored; wipes passwords
size_t zarno_database_config_count(const zarno_database_config *config);
// Copies section `index`'s complete zarno_database_spec; its texts stay the configuration's.
bool zarno_database_config_at(const zarno_database_config *config, size_t index,
                              zarno_database_spec *spec);
// The first section whose id equals `id` ignoring ASCII case; borrowed; NULL when none.
const zarno_database_spec *zarno_database_config_find(const zarno_database_config *config,
                                                      const char *id);

// A new DATABASE value in the context's runtime, or a NULL value with the record filled. The
// record is reset on entry. The value belongs to the calling task execution.
[[nodiscard]] ov_value zarno_database_create_sqlite(ov_execution_context *context,
                                                    const zarno_database_spec *spec,
                                                    zarno_database_error *error);
[[nodiscard]] ov_value zarno_database_create_ostradb(ov_execution_context *context,
                                                     const zarno_database_spec *spec,
                                                     zarno_database_error *error);
[[nodiscard]] ov_value zarno_database_create_postgresql(ov_execution_context *context,
                                                        const zarno_database_spec *spec,
                                                        zarno_database_error *error);
// The factory the section's provider names: "ostradb" (any case), a PostgreSQL spelling, or
// SQLite for anything else.
[[nodiscard]] ov_value zarno_database_create(ov_execution_context *context,
                                             const zarno_database_spec *spec,
                                             zarno_database_error *error);

// A live DATABASE value that belongs to the calling task.
bool zarno_database_value_is(const ov_value *value);
// A native resource of the result type (never created by this build).
bool zarno_database_value_is_result(const ov_value *value);
[[nodiscard]] bool zarno_database_get_member(const ov_value *database, const char *name,
                                             ov_value *out, zarno_database_error *error);
[[nodiscard]] bool zarno_database_invoke(ov_execution_context *context, const ov_value *database,
                                         const char *name, const ov_value *arguments,
                                         uint64_t count, ov_value *out,
                                         zarno_database_error *error);

// What another task needs to make an equivalent DATABASE value: the settings alone; the
// handle, the statistics and the transaction state do not travel. `spec` is complete and its
// texts point into `texts`.
struct zarno_database_transfer {
    zarno_database_spec spec;
    char *texts[23];
};
// Refuses a value of another task (ZDB4001) and one inside a transaction (ZDB4010).
[[nodiscard]] bool zarno_database_transfer_capture(const ov_value *database,
                                                   zarno_database_transfer **out,
                                                   zarno_database_error *error);
// A new DATABASE value of the calling task, opened when the snapshot says auto_open.
[[nodiscard]] ov_value zarno_database_transfer_materialize(ov_execution_context *context,
                                                           const zarno_database_transfer *snapshot,
                                                           zarno_database_error *error);
void zarno_database_transfer_free(zarno_database_transfer *snapshot);  // NULL ignored

// The module as the interpreter sees it (database_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_database_module;
