// The database subsystem's entry points for the rest of the system: DATABASE values for the
// interpreter, the providers for the command line, PostgreSQL connections for the first-run
// module, and the set-up that publishes a bundle's declared databases into a session.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"

struct ov_bundle;
struct ov_vm_session;

// Major 1, minor 3.
inline constexpr uint32_t ZARNO_DATABASE_ABI_VERSION = 0x00010003u;
uint32_t zarno_database_abi_version(void);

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
void zarno_database_error_free(zarno_database_error *error);                   // NULL ignored
// "ok" ... "runtime error"; "unknown database status" above 10.
const char *zarno_database_status_name(uint32_t status);

// One database's settings; texts are borrowed and unset texts are empty strings.
struct zarno_database_spec {
    uint32_t size;  // the full record
    const char *id;
    const char *provider;
    const char *module;
    uint8_t auto_open;
    const char *host;
    uint16_t port;
    const char *database;
    const char *username;
    const char *password;
    uint32_t connect_timeout_ms;
    uint32_t query_timeout_ms;
    const char *schema;
    const char *ssl_mode;
    const char *ssl_root_cert;
    const char *ssl_cert;
    const char *ssl_key;
    const char *application_name;
    uint8_t read_only;
};

// A new DATABASE value in the context's runtime, or a NULL value with the record filled.
[[nodiscard]] ov_value zarno_database_create_postgresql(ov_execution_context *context,
                                                        const zarno_database_spec *spec,
                                                        zarno_database_error *error);

// A live DATABASE value that belongs to the calling task.
bool zarno_database_value_is(const ov_value *value);
[[nodiscard]] bool zarno_database_get_member(const ov_value *database, const char *name,
                                             ov_value *out, zarno_database_error *error);
[[nodiscard]] bool zarno_database_invoke(ov_execution_context *context, const ov_value *database,
                                         const char *name, const ov_value *arguments,
                                         uint64_t count, ov_value *out,
                                         zarno_database_error *error);

// Publishes the bundle's declared databases as public DATABASE variables of the session.
// `config_path` NULL: ZARNO_DB_ENV, else "db_env.conf" beside the bundle. `config_path_used`
// (optional) receives the path read, as a heap text the caller frees.
[[nodiscard]] bool zarno_database_initialize_bundle_session(const ov_bundle *bundle,
                                                            ov_vm_session *session,
                                                            const char *config_path,
                                                            char **config_path_used,
                                                            zarno_database_error *error);

// The module as the interpreter sees it (database_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_database_module;
