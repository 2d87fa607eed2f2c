// Making SQLite DATABASE values, opening and closing their files, and the finalizer.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "database/core/connection.h"
#include "database/core/error_internal.h"
#include "database/core/server_provider.h"
#include "database/core/db_file.h"
#include "database/core/db_text.h"
#include "modules/task_identity/task_identity.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"

namespace {

void connection_finalizer(void *payload, void *);

// Initialisation scripts are read whole; this keeps a hostile path from exhausting memory.
constexpr uint64_t kMaxScriptBytes = 64ull * 1024 * 1024;

const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// An empty string counts as missing, so a caller may leave a setting either NULL or blank to get
// the fallback.
const char *or_default(const char *text, const char *fallback) {
    return text == nullptr || text[0] == '\0' ? fallback : text;
}

// The match is exact and case-sensitive; other spellings are handled as file paths.
bool is_memory(const zarno_database_connection *connection) {
    return std::strcmp(connection->settings.spec.file, ":memory:") == 0;
}

// A directory, or a path that stat cannot reach for whatever reason, counts as not existing.
bool regular_file_exists(const char *path) {
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

// Runs one PRAGMA built only from validated mode words.
bool run_pragma(zarno_database_connection *connection, const char *name, const char *value,
                zarno_database_error *error) {
    char statement[256];
    std::snprintf(statement, sizeof(statement), "PRAGMA %s=%s", name, value);
    return zdb_execute_sql(connection, statement, error);
}

// Runs on a handle that zdb_open_connection has just stored in the connection. On false the handle
// is left open here, and zdb_open_connection closes it.
bool configure_and_initialise(zarno_database_connection *connection, bool existed,
                              zarno_database_error *error) {
    const zarno_database_spec &spec = connection->settings.spec;
    // SQLite takes the timeout as an int, so the range is tested first and the cast is reached
    // only for values that fit.
    if (spec.busy_timeout_ms > 2147483647u ||
        sqlite3_busy_timeout(connection->sqlite, static_cast<int>(spec.busy_timeout_ms)) !=
            SQLITE_OK) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_PROVIDER_ERROR,
                                          sqlite3_errcode(connection->sqlite), "ZDB4104",
                                          "cannot set SQLite busy timeout for '%s'", spec.id);
        return false;
    }
    // A read-only handle cannot change the journal mode, and asking would fail the open.
    if (!ov_ascii_iequal(spec.open_mode, "readonly") && spec.journal_mode[0] != '\0' &&
        !run_pragma(connection, "journal_mode", spec.journal_mode, error)) {
        return false;
    }
    // SQLite keeps this setting per connection and not in the file, so it has to be applied on
    // every open.
    if (spec.synchronous[0] != '\0' &&
        !run_pragma(connection, "synchronous", spec.synchronous, error)) {
        return false;
    }
    // Also a per-connection setting. It is sent for both ON and OFF, so the result does not depend
    // on the default SQLite was built with. It must come before the script, whose statements then
    // run under the chosen rule.
    if (!run_pragma(connection, "foreign_keys", spec.foreign_keys ? "ON" : "OFF", error)) {
        return false;
    }
    // Only a file this open created is initialised: a script that failed once is not retried
    // on a file another process may be using by now.
    if (existed || spec.initialization_script[0] == '\0') {
        return true;
    }
    // The script ends at its first NUL byte, as SQLite reads it.
    size_t length = 0;
    // The buffer belongs to this function once returned and is freed right after the script has
    // run, whether it succeeded or not.
    char *script = zdb_read_file(spec.initialization_script, kMaxScriptBytes,
                                 "initialization script", &length, error);
    if (script == nullptr) {
        return false;
    }
    const bool ok = zdb_execute_sql(connection, script, error);
    std::free(script);
    return ok;
}

// The runtime calls this with the payload set in zdb_wrap_connection, which is the connection
// itself.
void connection_finalizer(void *payload, void *) {
    zdb_connection_free(static_cast<zarno_database_connection *>(payload));
}

}  // namespace

// Releases the connection with its handle, client and settings. It relies on unset pointers being
// NULL, so it also works for a connection that was never opened. The pointer must not be NULL and
// is invalid afterwards.
void zdb_connection_free(zarno_database_connection *connection) {
    if (connection->in_transaction && connection->sqlite != nullptr) {
        // The rollback has to precede the close: sqlite3_close_v2 keeps the database alive while
        // unfinalized statements remain, and an open transaction could then hold its locks.
        sqlite3_exec(connection->sqlite, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    connection->in_transaction = false;
    if (connection->sqlite != nullptr) {
        sqlite3_close_v2(connection->sqlite);
    }
    if (connection->server != nullptr) {
        connection->server->destroy(connection->client);
    }
    zdb_owned_spec_free(&connection->settings);
    std::free(connection);
}

// Takes ownership of the connection in every case: on success the runtime value's finalizer frees
// it, on failure it is freed here. Callers must not free it or use it after a null result.
ov_value zdb_wrap_connection(ov_execution_context *context, zarno_database_connection *connection,
                             zarno_database_error *error) {
    // Records which task execution made the connection; the affinity below ties the resource to
    // its owner thread as well.
    connection->owner_execution = zarno_task_current_execution_id();
    connection->in_transaction = false;
    ov_native_resource_info info = {};
    info.size = sizeof(info);
    info.type_name = ZDB_CONNECTION_TYPE;
    info.payload = connection;
    info.finalizer = connection_finalizer;
    info.affinity = OV_NATIVE_AFFINITY_OWNER_THREAD;
    ov_status status = OV_STATUS_OK;
    ov_value value = ov_native_resource_create(context, &info, &status);
    if (value.kind != OV_VALUE_NATIVE_RESOURCE) {
        zdb_connection_free(connection);
        zarno_database_error_set_internal(error, ZARNO_DATABASE_RUNTIME_ERROR,
                                          static_cast<int32_t>(status), "ZDB4008",
                                          "cannot create database runtime value: %s",
                                          ov_runtime_status_name(status));
        return ov_value_null();
    }
    return value;
}

// Opening an open SQLite connection does nothing and succeeds, so zdb_prepare can call this before
// each statement. A server connection is passed on to its client's open entry instead.
bool zdb_open_connection(zarno_database_connection *connection, zarno_database_error *error) {
    if (connection->server != nullptr) {
        return connection->server->open(connection->client, error);
    }
    if (connection->sqlite != nullptr) {
        return true;
    }
    const zarno_database_spec &spec = connection->settings.spec;
    const bool memory = is_memory(connection);
    // This must be looked up before sqlite3_open_v2, which may create the file and make it seem to
    // have existed. For ":memory:" it is false, so the initialization script runs on each open of
    // such a database.
    const bool existed = !memory && regular_file_exists(spec.file);
    if (spec.create_parent_directory && !memory) {
        char *folder = zdb_path_directory(spec.file);
        std::error_code failure;
        // The return value is ignored because it is also false when the directory already exists;
        // only the error code tells a failure.
        std::filesystem::create_directories(folder, failure);
        std::free(folder);
        if (failure) {
            zarno_database_error_set_internal(error, ZARNO_DATABASE_IO_ERROR, failure.value(),
                                              "ZDB4002", "cannot create database directory for '%s'",
                                              spec.file);
            return false;
        }
    }
    int flags = SQLITE_OPEN_FULLMUTEX;
    if (ov_ascii_iequal(spec.open_mode, "readonly")) {
        flags |= SQLITE_OPEN_READONLY;
    } else if (ov_ascii_iequal(spec.open_mode, "readwrite")) {
        // Without the CREATE flag, SQLite refuses to open a file that does not exist.
        flags |= SQLITE_OPEN_READWRITE;
    } else {
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    }
    // SQLite sets itself up on the first open with a check it makes outside its lock; workers
    // opening their first databases at once would race on it. Once, before any open, and every
    // later open starts after it.
    static std::once_flag initialized;
    std::call_once(initialized, [] { sqlite3_initialize(); });
    sqlite3 *handle = nullptr;
    const int rc = sqlite3_open_v2(spec.file, &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is used before the handle is closed. A NULL
        // handle means SQLite could not allocate one, and the text then comes from the result
        // code.
        const char *why = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        zarno_database_error_set_internal(error, ZARNO_DATABASE_PROVIDER_ERROR, rc, "ZDB4104",
                                          "cannot open SQLite database '%s' for '%s': %s",
                                          spec.file, spec.id, or_default(why, "open failed"));
        // A failed open can still return a handle that must be released; closing NULL does
        // nothing.
        sqlite3_close_v2(handle);
        return false;
    }
    // Stored before configuring because zdb_execute_sql reads the handle from the connection. If
    // configuring fails it is reset to NULL, so a later call opens the database afresh and does
    // not take the half-configured handle for an open one.
    connection->sqlite = handle;
    if (!configure_and_initialise(connection, existed, error)) {
        sqlite3_close_v2(connection->sqlite);
        connection->sqlite = nullptr;
        return false;
    }
    return true;
}

// Ends the session but keeps the connection record and its settings, so zdb_open_connection can
// open it again. Closing a SQLite connection that is not open succeeds.
bool zdb_close_connection(zarno_database_connection *connection, zarno_database_error *error) {
    if (connection->in_transaction && connection->sqlite != nullptr) {
        sqlite3_exec(connection->sqlite, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    connection->in_transaction = false;
    if (connection->server != nullptr) {
        connection->server->close(connection->client);
        return true;
    }
    if (connection->sqlite == nullptr) {
        return true;
    }
    const int rc = sqlite3_close_v2(connection->sqlite);
    if (rc != SQLITE_OK) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_PROVIDER_ERROR, rc, "ZDB4104",
                                          "cannot close SQLite database '%s': %s",
                                          connection->settings.spec.id, sqlite3_errstr(rc));
        return false;
    }
    connection->sqlite = nullptr;
    return true;
}

// Checks the settings, fills in default modes, builds the connection, opens it if asked, and wraps
// it as a runtime value. Each failure records an error and returns null.
ov_value zarno_database_create_sqlite(ov_execution_context *context,
                                      const zarno_database_spec *spec,
                                      zarno_database_error *error) {
    zdb_error_reset(error);
    const char *open_mode = spec != nullptr ? or_default(spec->open_mode, "readwrite-create") : "";
    const char *journal = spec != nullptr ? or_default(spec->journal_mode, "WAL") : "";
    const char *synchronous = spec != nullptr ? or_default(spec->synchronous, "NORMAL") : "";
    // The NULL tests come first because the later conditions read through spec. Modes are checked
    // after defaults are applied, so a blank open_mode passes as "readwrite-create" while an
    // unknown word is refused.
    if (context == nullptr || spec == nullptr || spec->size < sizeof(*spec) ||
        text_or_empty(spec->id)[0] == '\0' || text_or_empty(spec->file)[0] == '\0' ||
        !ov_ascii_iequal(text_or_empty(spec->provider), "sqlite") ||
        !zdb_mode_is_one_of(open_mode, ZDB_OPEN_MODES) ||
        !zdb_mode_is_one_of(journal, ZDB_JOURNAL_MODES) ||
        !zdb_mode_is_one_of(synchronous, ZDB_SYNCHRONOUS_MODES)) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
                                          "valid SQLite database specification is required");
        return ov_value_null();
    }
    // The zeroed memory matters: zdb_connection_free and zdb_open_connection treat NULL sqlite and
    // server pointers as not set.
    auto *connection =
        static_cast<zarno_database_connection *>(std::calloc(1, sizeof(zarno_database_connection)));
    if (connection == nullptr) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
                                          "cannot allocate SQLite connection '%s'", spec->id);
        return ov_value_null();
    }
    // Only the SQLite fields travel with this connection; the server fields stay empty.
    zarno_database_spec own = {};
    own.size = sizeof(own);
    own.id = spec->id;
    // The caller may have written the provider in another letter case; the connection holds this
    // one spelling.
    own.provider = "sqlite";
    own.module = spec->module;
    own.file = spec->file;
    own.open_mode = open_mode;
    own.journal_mode = journal;
    own.synchronous = synchronous;
    own.initialization_script = spec->initialization_script;
    own.auto_open = spec->auto_open;
    own.create_parent_directory = spec->create_parent_directory;
    own.foreign_keys = spec->foreign_keys;
    own.busy_timeout_ms = spec->busy_timeout_ms;
    zdb_owned_spec_copy(&connection->settings, &own);
    connection->provider_kind = ZDB_PROVIDER_SQLITE;
    // Without auto_open the file is left alone until the first statement, when zdb_prepare opens
    // it. Mistakes such as a missing file then show up there.
    if (spec->auto_open && !zdb_open_connection(connection, error)) {
        zdb_connection_free(connection);
        return ov_value_null();
    }
    // No cleanup is needed on failure, since the wrapper has already freed the connection.
    return zdb_wrap_connection(context, connection, error);
}
