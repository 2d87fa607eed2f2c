// DATABASE values as scripts see them: the value test, members, methods and the snapshot that
// carries a connection's settings to another task.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>

#include "database/core/connection.h"
#include "database/core/error_internal.h"
#include "database/core/server_provider.h"
#include "database/core/table_from_json.h"
#include "modules/task_identity/task_identity.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"

namespace {

// Providers that offer a member or method, as bits of 1 << provider kind.
constexpr uint32_t kSqlite = 1u << ZDB_PROVIDER_SQLITE;
constexpr uint32_t kOstra = 1u << ZDB_PROVIDER_OSTRADB;
constexpr uint32_t kPostgres = 1u << ZDB_PROVIDER_POSTGRESQL;
constexpr uint32_t kAll = kSqlite | kOstra | kPostgres;

// One row of the member table. zarno_database_get_member finds the row by name, tests the provider
// bits, then calls `read` or passes the row's name to the server client.
struct member_row {
    const char *name;
    uint32_t providers;
    ov_value (*read)(const zarno_database_connection &c);  // NULL: a server client answers
};

// A server connection asks its client, while a SQLite connection counts as open exactly while it
// holds a handle. Reading this member does not open a closed connection.
ov_value read_is_open(const zarno_database_connection &c) {
    if (c.server != nullptr) {
        return ov_value_logical(c.server->is_open(c.client) ? 1 : 0);
    }
    return ov_value_logical(c.sqlite != nullptr ? 1 : 0);
}
// Answers from the connection's own copy of the settings, so it works whether or not the
// connection is open.
ov_value read_provider(const zarno_database_connection &c) {
    return ov_value_string(c.settings.spec.provider);
}
ov_value read_id(const zarno_database_connection &c) {
    return ov_value_string(c.settings.spec.id);
}
ov_value read_file(const zarno_database_connection &c) {
    return ov_value_string(c.settings.spec.file);
}
// Returns the value kept on the connection, without asking the database. For SQLite, `execute`
// refreshes it after each statement that runs to completion, and a failed one leaves the earlier
// value.
ov_value read_last_insert_id(const zarno_database_connection &c) {
    return ov_value_integer(c.last_insert_id);
}
// Kept on the connection like the last insert id. SQLite and PostgreSQL executes store it in this
// file.
ov_value read_changes(const zarno_database_connection &c) {
    return ov_value_integer(c.changes);
}

// The rows without a reader are answered by the server provider's client.
constexpr member_row kMembers[] = {
    {"IsOpen", kAll, read_is_open},
    {"Provider", kAll, read_provider},
    {"Id", kAll, read_id},
    {"File", kSqlite, read_file},
    {"Host", kOstra | kPostgres, nullptr},
    {"Port", kOstra | kPostgres, nullptr},
    {"Database", kOstra | kPostgres, nullptr},
    {"Endpoint", kOstra, nullptr},
    {"TLS", kOstra, nullptr},
    {"Schema", kPostgres, nullptr},
    {"SSLMode", kPostgres, nullptr},
    {"ApplicationName", kPostgres, nullptr},
    {"ReadOnly", kPostgres, nullptr},
    {"ServerVersion", kPostgres, nullptr},
    {"BackendPid", kPostgres, nullptr},
    {"RequestCount", kOstra | kPostgres, nullptr},
    {"LastElapsedMs", kOstra | kPostgres, nullptr},
    {"LastInsertId", kAll, read_last_insert_id},
    {"Changes", kAll, read_changes},
};

// Identifies a method once its name has been looked up, so the argument checks and the dispatch in
// invoke_method switch on a value instead of comparing names again.
enum class method : uint8_t {
    open, close, begin, commit, rollback, ping, use_database, raw, create_table_from_json,
    execute, query, query_one, query_value, query_table,
};

struct method_row {
    const char *name;
    method id;
};

// Searched from top to bottom, ignoring ASCII case. A new method needs a row here, an enumerator,
// and a case in both the checking and the dispatching switch of invoke_method.
constexpr method_row kMethods[] = {
    {"Open", method::open},
    {"Close", method::close},
    {"Begin", method::begin},
    {"Commit", method::commit},
    {"Rollback", method::rollback},
    {"Ping", method::ping},
    {"UseDatabase", method::use_database},
    {"Raw", method::raw},
    {"CreateTableFromJson", method::create_table_from_json},
    {"Execute", method::execute},
    {"Query", method::query},
    {"QueryOne", method::query_one},
    {"QueryValue", method::query_value},
    {"QueryTable", method::query_table},
};

// Returns false, as `incompatible` does, so that a caller can record the error and fail in a
// single return statement.
bool wrong_number(zarno_database_error *error, const char *name) {
    zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
                                      "DATABASE method '%s' received the wrong number of arguments",
                                      name);
    return false;
}

// Covers wrong kinds, but also wrong counts for the methods that take arguments and methods the
// provider does not offer. Scripts see ZDB4107 here and ZDB4001 from wrong_number.
bool incompatible(zarno_database_error *error, const char *name) {
    zarno_database_error_set_internal(error, ZARNO_DATABASE_TYPE_ERROR, 0, "ZDB4107",
                                      "DATABASE method '%s' received incompatible arguments", name);
    return false;
}

// SQLite reads a C text up to its first NUL: a STRING holding one would run a shorter
// statement than the script wrote, so it is refused.
bool is_sql_text(const ov_value &value) {
    // The kind is tested first because the string accessors apply only to a STRING. The search
    // covers the stored length rather than stopping at a terminator: in "DELETE FROM t", NUL, "
    // WHERE id = 1" it finds the NUL, where a C reader would see a DELETE without its condition.
    // An empty STRING passes.
    return value.kind == OV_VALUE_STRING &&
           std::memchr(ov_value_string_data(&value), '\0', ov_value_string_length(&value)) ==
               nullptr;
}

// Shared by Begin, Commit and Rollback. `begins` is the state the connection is in once the
// statement has succeeded: true for BEGIN, false for the other two. The connection is opened first
// if needed, and the script's result stays null because nothing is written to it.
bool run_transaction_statement(zarno_database_connection *c, const char *statement, bool begins,
                               zarno_database_error *error) {
    if (!zdb_open_connection(c, error)) {
        return false;
    }
    const bool ran = c->server != nullptr ? c->server->transaction(c, statement, error)
                                          : zdb_execute_sql(c, statement, error);
    if (!ran) {
        return false;
    }
    // Changed only after the statement succeeded. A COMMIT that fails leaves the flag set, so
    // zarno_database_transfer_capture keeps refusing the connection.
    c->in_transaction = begins;
    return true;
}

// Opens the connection on demand, so a script may call Execute without calling Open first. `out`
// receives whatever the provider's execute reports.
bool server_execute(zarno_database_connection *c, const char *sql, const ov_value *parameters,
                    ov_value *out, zarno_database_error *error) {
    if (!zdb_open_connection(c, error) || !c->server->execute(c, sql, parameters, out, error)) {
        return false;
    }
    // OstraDB's execute path keeps the counts itself; PostgreSQL reports only the change count.
    if (c->provider_kind == ZDB_PROVIDER_POSTGRESQL && out->kind == OV_VALUE_INTEGER) {
        // The result is a wider integer than the stored count, so large values are capped:
        // 3000000000 changed rows are kept as 2147483647, while `out` still gives the script the
        // full number.
        c->changes = static_cast<int32_t>(out->as.integer > 2147483647 ? 2147483647
                                                                       : out->as.integer);
    }
    return true;
}

// Turns the method id into the three flags of the provider's single query entry: one row, one
// value, or a table. Plain Query sets none of them. `header` has meaning for QueryTable; the other
// methods arrive with it true, since their third argument has been refused.
bool server_query(zarno_database_connection *c, method id, const char *sql,
                  const ov_value *parameters, bool header, ov_value *out,
                  zarno_database_error *error) {
    return zdb_open_connection(c, error) &&
           c->server->query(c, sql, parameters, id == method::query_one,
                            id == method::query_value, id == method::query_table, header, out,
                            error);
}

// JSON may come as text still to be parsed or as an ARRAY or MAP value.
bool is_json_source(const ov_value &value) {
    return value.kind == OV_VALUE_STRING || value.kind == OV_VALUE_ARRAY ||
           value.kind == OV_VALUE_MAP;
}

// Runs one statement to its end and gives the script the change count. Server connections leave at
// the first test; the rest is SQLite only. Once prepared, the statement is finalized on both the
// failing and the succeeding path, and a new early return must do the same.
bool execute(zarno_database_connection *c, const char *sql, const ov_value *parameters,
             ov_value *out, zarno_database_error *error) {
    if (c->server != nullptr) {
        return server_execute(c, sql, parameters, out, error);
    }
    sqlite3_stmt *statement = nullptr;
    if (!zdb_prepare(c, sql, parameters, &statement, error)) {
        return false;
    }
    int rc;
    // Rows are stepped over and dropped. A statement that returns rows, such as an INSERT with a
    // RETURNING clause, must still be stepped until SQLITE_DONE to complete.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        // The message text belongs to the SQLite connection and later calls on it may replace it,
        // so the error is recorded before the statement is finalized.
        zarno_database_error_set_internal(error, ZARNO_DATABASE_SQL_ERROR, rc, "ZDB4106",
                                          "SQLite execute failed for '%s': %s",
                                          c->settings.spec.id, sqlite3_errmsg(c->sqlite));
        sqlite3_finalize(statement);
        return false;
    }
    sqlite3_finalize(statement);
    // Both counters describe the connection, not the statement, so they are read before anything
    // else can run on it.
    c->changes = sqlite3_changes(c->sqlite);
    c->last_insert_id = sqlite3_last_insert_rowid(c->sqlite);
    *out = ov_value_integer(c->changes);
    return true;
}

// Works in two stages. The first switch checks argument counts and kinds for the method and
// whether the provider offers it, before the connection is touched. The second relies on those
// checks and reads arguments and calls provider functions without testing them again. `out` has
// been set to null by zarno_database_invoke, so a method that writes no result returns null.
bool invoke_method(zarno_database_connection *c, method id, const char *name,
                   const ov_value *arguments, uint64_t count, ov_value *out,
                   zarno_database_error *error) {
    switch (id) {
    case method::open:
    case method::close:
    case method::begin:
    case method::commit:
    case method::rollback:
    case method::ping:
        // Ping must be stopped here for SQLite, because the dispatch below calls through `server`
        // without testing it.
        if (count != 0 || (id == method::ping && c->server == nullptr)) {  // SQLite: no ping
            return wrong_number(error, name);
        }
        break;
    case method::use_database:
    case method::raw: {
        // A provider may leave `raw` or `use_database` null in its function table. This test is
        // what allows the dispatch to call them directly, and it also turns away SQLite, which has
        // no table at all.
        const bool offered = c->server != nullptr && (id == method::raw ? c->server->raw != nullptr
                                                                       : c->server->use_database != nullptr);
        if (!offered || count != 1 || !is_sql_text(arguments[0])) {
            return incompatible(error, name);
        }
        break;
    }
    case method::create_table_from_json:
        // The count comes first so that the later tests read only arguments that exist. The third
        // argument is optional, but must be a LOGICAL when given.
        if (count < 2 || count > 3 || arguments[0].kind != OV_VALUE_STRING ||
            !is_json_source(arguments[1]) ||
            (count == 3 && arguments[2].kind != OV_VALUE_LOGICAL)) {
            return incompatible(error, name);
        }
        break;
    case method::execute:
        if (count < 1 || count > 2 || !is_sql_text(arguments[0])) {
            return incompatible(error, name);
        }
        break;
    case method::query:
    case method::query_one:
    case method::query_value:
        if (count < 1 || count > 3 || !is_sql_text(arguments[0])) {
            return incompatible(error, name);
        }
        // Three arguments get their own error: Query with a SQL text, parameters and TRUE fails
        // with ZDB4001, while four arguments, or a first argument that is not a SQL text, have
        // already failed with ZDB4107. Only QueryTable takes a third argument.
        if (count == 3) {
            return wrong_number(error, name);
        }
        break;
    case method::query_table:
        if (count < 1 || count > 3 || !is_sql_text(arguments[0]) ||
            (count == 3 && arguments[2].kind != OV_VALUE_LOGICAL)) {
            return incompatible(error, name);
        }
        break;
    }
    // Points into the caller's argument, so it is valid only as long as that value is. The checks
    // above ensure that a first argument, where present, is a STRING.
    const char *sql = count > 0 ? ov_value_string_data(&arguments[0]) : nullptr;
    // Null when the script passed no parameters. For Execute and the query methods its kind is not
    // checked here; the value is handed on as it is.
    const ov_value *parameters = count > 1 ? &arguments[1] : nullptr;
    switch (id) {
    case method::open:
        if (!zdb_open_connection(c, error)) {
            return false;
        }
        *out = ov_value_logical(1);
        return true;
    case method::close:
        // Nothing is written to `out`, so a successful Close returns null to the script, unlike
        // Open, which returns TRUE.
        return zdb_close_connection(c, error);
    case method::ping:
        return zdb_open_connection(c, error) && c->server->ping(c->client, out, error);
    case method::use_database:
        return c->server->use_database(c->client, sql, out, error);
    case method::raw:
        return c->server->raw(c->client, sql, out, error);
    case method::create_table_from_json:
        // The flag is false when left out, the opposite of QueryTable's header flag. Only the low
        // byte of the LOGICAL decides.
        return zdb_create_table_from_json(c, &arguments[0], &arguments[1],
                                          count == 3 && (arguments[2].as.logical & 0xff) != 0,
                                          out, error);
    case method::begin:
        return run_transaction_statement(c, "BEGIN", true, error);
    case method::commit:
        return run_transaction_statement(c, "COMMIT", false, error);
    case method::rollback:
        return run_transaction_statement(c, "ROLLBACK", false, error);
    case method::execute:
        return execute(c, sql, parameters, out, error);
    case method::query:
    case method::query_one:
    case method::query_value:
    case method::query_table:
        if (c->server != nullptr) {
            // The header flag defaults to true: with one or two arguments `count < 3` settles it,
            // and with three the LOGICAL does, so QueryTable(sql, parameters, FALSE) leaves the
            // header off.
            return server_query(c, id, sql, parameters,
                                count < 3 || (arguments[2].as.logical & 0xff) != 0, out, error);
        }
        break;
    default:
        return false;
    }
    // Only the four query methods on a SQLite connection get this far. Query and QueryTable share
    // zdb_query_rows, QueryOne and QueryValue share zdb_query_one, and a flag separates each pair.
    switch (id) {
    case method::query:
        return zdb_query_rows(c, sql, parameters, false, false, out, error);
    case method::query_table:
        return zdb_query_rows(c, sql, parameters, true,
                              count < 3 || (arguments[2].as.logical & 0xff) != 0, out, error);
    case method::query_one:
        return zdb_query_one(c, sql, parameters, false, out, error);
    case method::query_value:
        return zdb_query_one(c, sql, parameters, true, out, error);
    default:
        return false;
    }
}

}  // namespace

// The gate every script-facing call on a connection passes through. It returns null unless the
// value is a native resource of one of the two connection types, still has its payload, and
// belongs to the running task.
zarno_database_connection *zdb_connection_of(const ov_value *value) {
    if (value == nullptr || value->kind != OV_VALUE_NATIVE_RESOURCE) {
        return nullptr;
    }
    const char *type = ov_native_resource_type_name(value);
    // The type name has to be checked before the payload is cast, since other native resources,
    // such as database results, carry payloads of a different type.
    if (type == nullptr ||
        (std::strcmp(type, ZDB_CONNECTION_TYPE) != 0 && std::strcmp(type, ZDB_SQLITE_TYPE) != 0)) {
        return nullptr;
    }
    auto *connection = static_cast<zarno_database_connection *>(ov_native_resource_payload(value));
    // A connection is usable only in the execution that owns it. Another task holding the same
    // value gets null here and needs a transfer snapshot to build its own connection.
    if (connection == nullptr ||
        connection->owner_execution != zarno_task_current_execution_id()) {
        return nullptr;
    }
    return connection;
}

// False as well for a connection owned by another task, so this tests usability from here and not
// just the kind of value.
bool zarno_database_value_is(const ov_value *value) {
    return zdb_connection_of(value) != nullptr;
}

// Looks at the type name alone; unlike the connection test, it compares no owning task.
bool zarno_database_value_is_result(const ov_value *value) {
    const char *type = value != nullptr && value->kind == OV_VALUE_NATIVE_RESOURCE
                           ? ov_native_resource_type_name(value)
                           : nullptr;
    return type != nullptr && std::strcmp(type, ZDB_RESULT_TYPE) == 0;
}

bool zarno_database_get_member(const ov_value *database, const char *name, ov_value *out,
                               zarno_database_error *error) {
    // Cleared before any check, so a caller that ignores the return value finds null and not an
    // old value.
    if (out != nullptr) {
        *out = ov_value_null();
    }
    zarno_database_connection *c = zdb_connection_of(database);
    if (out == nullptr || name == nullptr || c == nullptr) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
                                          "database and member name are required");
        return false;
    }
    for (const member_row &row : kMembers) {
        if (ov_ascii_iequal(name, row.name)) {
            // A member the provider lacks ends the search and gives the same error as an unknown
            // name: File on a PostgreSQL connection reports ZDB4008.
            if ((row.providers & (1u << c->provider_kind)) == 0) {
                break;
            }
            if (row.read != nullptr) {
                *out = row.read(*c);
                return true;
            }
            // The client is given the table's spelling, not the script's, so it can compare names
            // exactly: "sslmode" from a script arrives as "SSLMode".
            if (c->server != nullptr && c->server->member(c->client, row.name, out)) {
                return true;
            }
            break;
        }
    }
    zarno_database_error_set_internal(error, ZARNO_DATABASE_NOT_FOUND, 0, "ZDB4008",
                                      "DATABASE has no property '%s'", name);
    return false;
}

bool zarno_database_invoke(ov_execution_context *, const ov_value *database, const char *name,
                           const ov_value *arguments, uint64_t count, ov_value *out,
                           zarno_database_error *error) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    zarno_database_connection *c = zdb_connection_of(database);
    // Refusing a null argument array with a count above zero lets invoke_method index any argument
    // below `count`.
    if (out == nullptr || name == nullptr || c == nullptr || (count > 0 && arguments == nullptr)) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
                                          "database method invocation is invalid");
        return false;
    }
    for (const method_row &row : kMethods) {
        if (ov_ascii_iequal(name, row.name)) {
            // Passes the name as the script wrote it, so error messages show the script's own
            // spelling.
            return invoke_method(c, row.id, name, arguments, count, out, error);
        }
    }
    zarno_database_error_set_internal(error, ZARNO_DATABASE_NOT_FOUND, 0, "ZDB4008",
                                      "DATABASE has no method '%s'", name);
    return false;
}

// Copies the settings, not the live connection, so the receiving task starts with a connection of
// its own. On success the caller owns the snapshot and releases it with
// zarno_database_transfer_free.
bool zarno_database_transfer_capture(const ov_value *database, zarno_database_transfer **out,
                                     zarno_database_error *error) {
    zarno_database_connection *c = zdb_connection_of(database);
    if (out == nullptr || c == nullptr) {
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
            "a DATABASE value owned by the current task is required for async transfer");
        return false;
    }
    *out = nullptr;
    // A transaction lives in the open connection, which the snapshot does not carry; the new
    // connection would work outside it.
    if (c->in_transaction) {
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_RUNTIME_ERROR, 0, "ZDB4010",
            "an active DATABASE transaction cannot cross a Zarno task boundary");
        return false;
    }
    auto *snapshot =
        static_cast<zarno_database_transfer *>(std::calloc(1, sizeof(zarno_database_transfer)));
    // Only this allocation reports ZDB4009. Running out of memory while the texts are copied below
    // is fatal instead.
    if (snapshot == nullptr) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
                                          "cannot allocate database transfer snapshot");
        return false;
    }
    zdb_owned_spec_copy(snapshot, &c->settings.spec);
    *out = snapshot;
    return true;
}

// Run in the receiving task. It creates a new DATABASE value from the settings and leaves the
// snapshot as it is, so the snapshot must still be freed afterwards.
ov_value zarno_database_transfer_materialize(ov_execution_context *context,
                                             const zarno_database_transfer *snapshot,
                                             zarno_database_error *error) {
    if (context == nullptr || snapshot == nullptr) {
        zdb_error_reset(error);
        zarno_database_error_set_internal(error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4001",
                                          "database transfer context and specification are "
                                          "required");
        return ov_value_null();
    }
    return zarno_database_create(context, &snapshot->spec, error);
}

void zarno_database_transfer_free(zarno_database_transfer *snapshot) {
    if (snapshot != nullptr) {
        // The texts are separate allocations, so they are released, with the password wiped,
        // before the record that points to them.
        zdb_owned_spec_free(snapshot);
        std::free(snapshot);
    }
}
