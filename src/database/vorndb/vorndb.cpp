// ZCONNECT, ZCONNECTED, ZEXECUTE, ZQUERY and ZDISCONNECT on the running thread's one VornDB
// connection, and the module's error record.
#include "database/vorndb/vorndb.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/vorndb/vorndb_internal.h"
#include "runtime/platform/platform.h"
#include "vm/module_adapter.h"

namespace {

// Keeps one session per thread and runs the built-ins on it. A call arrives by name through
// zarno_vorndb_builtin_invoke_at or through the interpreter's entry table, and both lead to
// vorndb_builtin, which settles the execution context before the built-in's own work starts.
// ZCONNECT puts a session in t_connection, the SQL built-ins use it, and ZDISCONNECT, a change of
// context or a broken exchange closes it. Failures are written into the caller's error record by
// zfd_error_set, which needs a record prepared by zarno_vorndb_error_init.
constexpr const char *kStatusNames[] = {
    "OK",           "INVALID_ARGUMENT", "CONFIG_ERROR",  "IO_ERROR",      "NOT_CONNECTED",
    "REMOTE_ERROR", "PROTOCOL_ERROR",   "RUNTIME_ERROR", "OUT_OF_MEMORY",
};

constexpr uint32_t kAbiVersion = 0x00010000;
constexpr size_t kMaxConfigPathBytes = 1023;

// A connection serves only the execution context it was made in; the id tells which. A thread
// that ends while connected closes its connection and wipes its keys: task workers and service
// threads would otherwise keep sockets and keys for the life of the process.
struct zfd_thread_connection {
    // Written by vorndb_builtin when a call comes from another context than the last one on this
    // thread.
    uint64_t context_id = 0;
    zfd_session *session = nullptr;

    ~zfd_thread_connection() {
        if (session != nullptr) {
            zfd_client_connection_close(session);
        }
    }
};

// Each thread has its own, so the code here reads and writes it without a lock.
thread_local zfd_thread_connection t_connection;

// Does nothing without a session. The pointer is cleared after closing, or the thread's destructor
// would close the same session again.
void drop_connection() {
    if (t_connection.session != nullptr) {
        zfd_client_connection_close(t_connection.session);
        t_connection.session = nullptr;
    }
}

// Refuses text with an embedded NUL, which a reader of C strings would cut short without notice.
// An empty string passes: ZCONNECT refuses it by its own length check, the SQL built-ins do not.
bool string_without_nul(const ov_value &value, const char **bytes, size_t *length) {
    if (value.kind != OV_VALUE_STRING) {
        return false;
    }
    *bytes = ov_value_string_data(&value);
    *length = ov_value_string_length(&value);
    return *bytes != nullptr && std::memchr(*bytes, '\0', *length) == nullptr;
}

// Returns false so that a caller can report and leave in one statement.
bool invalid(zarno_vorndb_error *error, const char *message) {
    zfd_error_set(error, ZARNO_VORNDB_INVALID_ARGUMENT, 0, "ZFD5001", "%s", message);
    return false;
}

bool connect_builtin(const ov_value *arguments, uint64_t count, const char *base_path,
                     ov_value *out, zarno_vorndb_error *error) {
    const char *path = nullptr;
    size_t length = 0;
    // The count is tested first because arguments may be null when it is 0.
    if (count != 1 || !string_without_nul(arguments[0], &path, &length) || length == 0 ||
        length > kMaxConfigPathBytes) {
        return invalid(error, "ZCONNECT() expects one configuration-file path");
    }
    zfd_client_config config{};
    if (!zfd_client_config_load(path, base_path, &config, error)) {
        return false;
    }
    unsigned char *key = nullptr;
    size_t key_length = 0;
    if (!zfd_read_key(config.key_file, &key, &key_length, error)) {
        zfd_client_config_free(&config);
        return false;
    }
    zfd_session *session = zfd_client_connect(&config, key, key_length);
    // Freeing alone would leave the key's bytes in the heap, so they are overwritten first. The
    // session must not depend on this buffer after zfd_client_connect returns.
    zfd_secure_zero(key, key_length);
    std::free(key);
    zfd_client_config_free(&config);
    // The old session goes only now: a bad configuration or key file returns earlier and leaves it
    // connected. A connection attempt that fails does replace it, with none.
    drop_connection();
    t_connection.session = session;
    *out = ov_value_logical(session != nullptr ? 1 : 0);
    // A server that could not be reached is not an error of the call: it succeeds with a false
    // result, and the script has to test that.
    return true;
}

// Shared by ZEXECUTE and ZQUERY; the name serves only the error text.
bool sql_builtin(const char *name, uint8_t operation, const ov_value *arguments, uint64_t count,
                 ov_value *out, zarno_vorndb_error *error) {
    const char *sql = nullptr;
    size_t length = 0;
    if (count != 1 || !string_without_nul(arguments[0], &sql, &length)) {
        zfd_error_set(error, ZARNO_VORNDB_INVALID_ARGUMENT, 0, "ZFD5001", "%s() expects one SQL string",
                      name);
        return false;
    }
    if (t_connection.session == nullptr) {
        zfd_error_set(error, ZARNO_VORNDB_NOT_CONNECTED, 0, "ZFD5005", "Remote VornDB is not connected");
        return false;
    }
    if (zfd_exchange_sql(t_connection.session, operation, sql, length, out, error)) {
        return true;
    }
    // After an I/O or protocol failure the session is given up, and later SQL calls report ZFD5005
    // until ZCONNECT succeeds again. Other failures, such as an SQL error reported by the server,
    // keep it.
    if (error != nullptr &&
        (error->status == ZARNO_VORNDB_IO_ERROR || error->status == ZARNO_VORNDB_PROTOCOL_ERROR)) {
        drop_connection();
    }
    return false;
}

}  // namespace

void zfd_error_set(zarno_vorndb_error *error, uint32_t status, int32_t native_code,
                   const char *code, const char *format, ...) {
    // A record whose size is too small, such as one already freed, is left untouched.
    if (error == nullptr || error->size < sizeof(zarno_vorndb_error)) {
        return;
    }
    if (format == nullptr) {
        format = "Remote VornDB failure";
    }
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the writing pass needs its own copy, taken beforehand.
    va_list again;
    va_copy(again, args);
    // Yields the length without the final NUL: "abc" gives 3, and 4 bytes are allocated. A
    // negative result leads to the fixed text below.
    const int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    char *message = needed >= 0 ? static_cast<char *>(std::malloc(static_cast<size_t>(needed) + 1))
                                : nullptr;
    if (message != nullptr) {
        std::vsnprintf(message, static_cast<size_t>(needed) + 1, format, again);
    } else {
        message = ov_xstrdup("Remote VornDB failure");
    }
    va_end(again);
    // The old message is freed only after the new one is formatted, so the arguments may point
    // into it.
    std::free(error->message);
    error->message = message;
    error->status = status;
    error->native_code = native_code;
    // Cut to 15 characters and a NUL if longer; a null or empty code becomes ZFD5000.
    std::snprintf(error->code, sizeof(error->code), "%s",
                  code != nullptr && code[0] != '\0' ? code : "ZFD5000");
}

// Overwrites the record without freeing a message, so a used record must go through
// zarno_vorndb_error_free first.
zarno_vorndb_error *zarno_vorndb_error_init(zarno_vorndb_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = sizeof(*error);
    }
    return error;
}

// Setting size to 0 also closes the record: zfd_error_set ignores it until it is initialised
// again. A second free is harmless.
void zarno_vorndb_error_free(zarno_vorndb_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        error->message = nullptr;
        error->size = 0;
        error->status = 0;
        error->native_code = 0;
        error->code[0] = '\0';
    }
}

// The status is the index, so the order of kStatusNames must follow the values of the status
// constants.
const char *zarno_vorndb_status_name(uint32_t status) {
    return status < sizeof(kStatusNames) / sizeof(kStatusNames[0]) ? kStatusNames[status]
                                                                    : "UNKNOWN";
}

uint32_t zarno_vorndb_abi_version(void) {
    return kAbiVersion;
}

bool zarno_vorndb_abi_is_compatible(uint32_t version) {
    return version == kAbiVersion;
}

namespace {

using vorndb_function = bool (*)(const char *name, const ov_value *arguments, uint64_t count,
                                 const char *base_path, ov_value *out, zarno_vorndb_error *error);

// The function a row names: the call's checks and the thread's connection made the context's,
// then the built-in's own work.
template <vorndb_function Work>
bool vorndb_builtin(ov_execution_context *context, const char *name, const ov_value *arguments,
                    uint64_t count, const char *base_path, ov_value *out,
                    zarno_vorndb_error *error) {
    // Set before the checks, so that a refused call leaves null and not an old value.
    if (out != nullptr) {
        *out = ov_value_null();
    }
    if (context == nullptr) {
        context = ov_execution_context_current();
    }
    if (out == nullptr || name == nullptr || context == nullptr ||
        (count > 0 && arguments == nullptr)) {
        return invalid(error, "Remote VornDB built-in requires an active execution context");
    }
    const uint64_t context_id = ov_execution_context_id(context);
    // With calls from context 7, then 9, then 7 again, both switches close the session, so context
    // 7 has to connect anew.
    if (context_id != t_connection.context_id) {
        drop_connection();
        t_connection.context_id = context_id;
    }
    return Work(name, arguments, count, base_path, out, error);
}

// Looks only at the local session and asks nothing of the server, so a link that broke since the
// last exchange still counts as connected.
bool vorndb_zconnected(const char *, const ov_value *, uint64_t count, const char *,
                       ov_value *out, zarno_vorndb_error *error) {
    if (count != 0) {
        return invalid(error, "ZCONNECTED() expects no arguments");
    }
    *out = ov_value_logical(t_connection.session != nullptr ? 1 : 0);
    return true;
}

bool vorndb_zdisconnect(const char *, const ov_value *, uint64_t count, const char *,
                        ov_value *out, zarno_vorndb_error *error) {
    if (count != 0) {
        return invalid(error, "ZDISCONNECT() expects no arguments");
    }
    // Read before the drop, so the result tells whether there was something to close.
    // Disconnecting twice is no error; the second call just gives false.
    const bool had = t_connection.session != nullptr;
    drop_connection();
    *out = ov_value_logical(had ? 1 : 0);
    return true;
}

// The one built-in here that uses base_path, to find a relative configuration file.
bool vorndb_zconnect(const char *, const ov_value *arguments, uint64_t count,
                     const char *base_path, ov_value *out, zarno_vorndb_error *error) {
    return connect_builtin(arguments, count, base_path, out, error);
}

bool vorndb_zexecute(const char *name, const ov_value *arguments, uint64_t count, const char *,
                     ov_value *out, zarno_vorndb_error *error) {
    return sql_builtin(name, ZFD_OP_EXECUTE, arguments, count, out, error);
}

// Differs from vorndb_zexecute only in the operation code sent with the SQL.
bool vorndb_zquery(const char *name, const ov_value *arguments, uint64_t count, const char *,
                   ov_value *out, zarno_vorndb_error *error) {
    return sql_builtin(name, ZFD_OP_QUERY, arguments, count, out, error);
}

using vorndb_row_function = bool (*)(ov_execution_context *, const char *, const ov_value *,
                                     uint64_t, const char *, ov_value *, zarno_vorndb_error *);

constexpr zarno_adapt::builtin_row<vorndb_row_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, vorndb_builtin<function>},
#include "database/vorndb/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

// Here each function is wrapped in record_builtin_at, which gets the means to prepare, free and
// name the status of an error record. The table carries no length; OV_VM_BUILTINS_END marks its
// end and has to stay last.
const ov_vm_builtin_entry zarno_vorndb_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function)                      \
    {id, zarno_adapt::record_builtin_at<zarno_vorndb_error, zarno_vorndb_error_init,            \
                                        zarno_vorndb_error_free, zarno_vorndb_status_name,      \
                                        vorndb_builtin<function>>},
#include "database/vorndb/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

// Uses the same rows as zarno_vorndb_builtin_invoke_at, so a name accepted here is also found
// there.
bool zarno_vorndb_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

bool zarno_vorndb_builtin_invoke_at(ov_execution_context *context, const char *name,
                                    const ov_value *arguments, uint64_t count,
                                    const char *base_path, ov_value *out,
                                    zarno_vorndb_error *error) {
    if (const auto *row = zarno_adapt::row_for_name(kRows, name)) {
        return row->function(context, name, arguments, count, base_path, out, error);
    }
    // An unknown name reaches no vorndb_builtin, so the result is set to null here as well.
    if (out != nullptr) {
        *out = ov_value_null();
    }
    return invalid(error, "Remote VornDB built-in requires an active execution context");
}

bool zarno_vorndb_builtin_invoke(ov_execution_context *context, const char *name,
                                 const ov_value *arguments, uint64_t count, ov_value *out,
                                 zarno_vorndb_error *error) {
    return zarno_vorndb_builtin_invoke_at(context, name, arguments, count, nullptr, out, error);
}
