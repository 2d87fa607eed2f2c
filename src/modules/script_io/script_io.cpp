// SQLITEOPEN and WSCLIENT: a path or URL and an option MAP become the record the owning
// component opens from (zarno_database_spec, zarno_websocket_spec). This module checks shapes
// and ranges only; what the values mean is checked by their owners.
#include "modules/script_io/script_io.h"

#include <cstdio>
#include <cstring>

#include "database/core/database.h"
#include "network/websocket/websocket.h"
#include "runtime/platform/platform.h"
#include "vm/module_adapter.h"

namespace {

// Upper bound for the target, for keys and for text option values; is_text compares it with the
// string's length, so 4096 passes and 4097 is refused.
constexpr uint64_t kMaxText = 4096;
constexpr uint64_t kMaxKeyCharacters = 64;
// Must stay at least as large as the longer option table. The WebSocket table has 11 rows, so a
// table that grows past 12 needs a higher limit here. The cap also bounds the pairwise duplicate
// search in apply_options.
constexpr uint64_t kMaxOptions = 12;

constexpr const char *kBadOption =
    "Unknown, duplicate or incorrectly typed resource option; see SCRIPT_IO.md.";

// Returns false in each case, so a caller can record the error and leave in one statement. A null
// `error` drops the details but still reports failure. Longer texts are cut to the record's
// arrays: 15 characters of code and 191 of message, each with its terminator.
bool fail(zarno_script_io_error *error, const char *code, const char *message) {
    if (error != nullptr) {
        std::snprintf(error->code, sizeof(error->code), "%s", code);
        std::snprintf(error->message, sizeof(error->message), "%s", message);
    }
    return false;
}

bool is_text(const ov_value &value, bool non_empty) {
    if (value.kind != OV_VALUE_STRING) {
        return false;
    }
    const uint64_t length = ov_value_string_length(&value);
    const char *data = ov_value_string_data(&value);
    // The length test comes first, so the scan covers at most 4096 bytes. An embedded NUL is
    // refused because the text is passed on as a plain C string: "a.db", NUL, "x" would otherwise
    // be read as just "a.db".
    return length <= kMaxText && std::memchr(data, '\0', length) == nullptr &&
           (!non_empty || length > 0);
}

enum class kind : uint8_t { text, integer, logical };

// One option: its key, its kind, its range and the field it sets in one of the two records
// (for WSCLIENT's TLS options, in zarno_websocket_spec's `tls_client`).
struct option_row {
    const char *key;
    // Must agree with the field pointer set below: apply produces a text pointer for text rows
    // alone, so a text field under another kind would receive null.
    kind type;
    // Both bounds are inclusive and are read for integer rows alone; text and logical rows leave
    // them at 0. They must stay within 0 to 4294967295, because apply narrows the value to
    // uint32_t without another check.
    int64_t min;
    int64_t max;
    // Each row sets one of these member pointers and leaves the rest null; apply writes through
    // those that are not null. A row for SQLite may use the db_ pointers and a row for WebSocket
    // the ws_ and tls_ ones, since the other record is thrown away.
    const char *zarno_database_spec::*db_text;
    uint32_t zarno_database_spec::*db_u32;
    uint8_t zarno_database_spec::*db_flag;
    const char *zarno_websocket_spec::*ws_text;
    uint32_t zarno_websocket_spec::*ws_u32;
    uint8_t zarno_websocket_spec::*ws_flag;
    // These two have defaults, so rows that set no TLS field can end after ws_flag.
    const char *ov_net_tls_client_settings::*tls_text = nullptr;
    uint8_t ov_net_tls_client_settings::*tls_flag = nullptr;
};

constexpr option_row kSqliteOptions[] = {
    {"OpenMode", kind::text, 0, 0, &zarno_database_spec::open_mode, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {"BusyTimeout", kind::integer, 0, 600000, nullptr, &zarno_database_spec::busy_timeout_ms,
     nullptr, nullptr, nullptr, nullptr},
    {"JournalMode", kind::text, 0, 0, &zarno_database_spec::journal_mode, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {"Synchronous", kind::text, 0, 0, &zarno_database_spec::synchronous, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {"ForeignKeys", kind::logical, 0, 0, nullptr, nullptr, &zarno_database_spec::foreign_keys,
     nullptr, nullptr, nullptr},
    {"CreateParentDirectory", kind::logical, 0, 0, nullptr, nullptr,
     &zarno_database_spec::create_parent_directory, nullptr, nullptr, nullptr},
};

// The lower bounds differ on purpose of range checking: ConnectTimeout, MaxMessageBytes and
// QueueLimit refuse 0, while IOTimeout and PingInterval accept it and pass it to the owner.
constexpr option_row kWebSocketOptions[] = {
    {"VerifyTLS", kind::logical, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, &ov_net_tls_client_settings::verify_tls},
    {"CAFile", kind::text, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     &ov_net_tls_client_settings::ca_file, nullptr},
    {"TLSServerName", kind::text, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     &ov_net_tls_client_settings::tls_server_name, nullptr},
    {"ClientCertificate", kind::text, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     &ov_net_tls_client_settings::client_certificate, nullptr},
    {"ClientKey", kind::text, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     &ov_net_tls_client_settings::client_key, nullptr},
    {"Subprotocols", kind::text, 0, 0, nullptr, nullptr, nullptr,
     &zarno_websocket_spec::subprotocols, nullptr, nullptr},
    {"ConnectTimeout", kind::integer, 1, 600000, nullptr, nullptr, nullptr, nullptr,
     &zarno_websocket_spec::connect_timeout_ms, nullptr},
    {"IOTimeout", kind::integer, 0, 600000, nullptr, nullptr, nullptr, nullptr,
     &zarno_websocket_spec::io_timeout_ms, nullptr},
    {"PingInterval", kind::integer, 0, 600000, nullptr, nullptr, nullptr, nullptr,
     &zarno_websocket_spec::ping_interval_ms, nullptr},
    {"MaxMessageBytes", kind::integer, 1, 67108864, nullptr, nullptr, nullptr, nullptr,
     &zarno_websocket_spec::max_message_bytes, nullptr},
    {"QueueLimit", kind::integer, 1, 65536, nullptr, nullptr, nullptr, nullptr,
     &zarno_websocket_spec::queue_limit, nullptr},
};

// The table's size is deduced, so a new row is searched without updating a count. The result
// points into the static table, or is null for an unknown key.
template <size_t N>
const option_row *find_option(const option_row (&rows)[N], const char *key) {
    for (const option_row &row : rows) {
        // ASCII case is ignored, so "busytimeout" finds the BusyTimeout row.
        if (ov_ascii_iequal(key, row.key)) {
            return &row;
        }
    }
    return nullptr;
}

bool value_fits(const option_row &row, const ov_value &value) {
    switch (row.type) {
    case kind::text:
        // An empty text passes here, unlike the path or URL; the record's owner decides what it
        // means.
        return is_text(value, false);
    case kind::integer:
        // No conversion takes place: for BusyTimeout an INTEGER 600000 fits, 600001 does not, and
        // a NUMBER 5000.0 is refused for its kind.
        return value.kind == OV_VALUE_INTEGER && value.as.integer >= row.min &&
               value.as.integer <= row.max;
    case kind::logical:
        return value.kind == OV_VALUE_LOGICAL;
    }
    return false;
}

// Expects a value that value_fits has accepted for this row. The integer and logical forms are
// computed whatever the kind, but each is stored only where the row names a field for it.
void apply(const option_row &row, const ov_value &value, zarno_database_spec *db,
           zarno_websocket_spec *ws) {
    const char *text = row.type == kind::text ? ov_value_string_data(&value) : nullptr;
    const auto number = static_cast<uint32_t>(value.as.integer);
    // Only the low byte of the logical decides, and the result is normalised to exactly 0 or 1.
    const auto flag = static_cast<uint8_t>((value.as.logical & 0xff) != 0 ? 1 : 0);
    if (row.db_text != nullptr) db->*row.db_text = text;
    if (row.db_u32 != nullptr) db->*row.db_u32 = number;
    if (row.db_flag != nullptr) db->*row.db_flag = flag;
    if (row.ws_text != nullptr) ws->*row.ws_text = text;
    if (row.ws_u32 != nullptr) ws->*row.ws_u32 = number;
    if (row.ws_flag != nullptr) ws->*row.ws_flag = flag;
    if (row.tls_text != nullptr) ws->tls_client.*row.tls_text = text;
    if (row.tls_flag != nullptr) ws->tls_client.*row.tls_flag = flag;
}

// Keys are checked in the MAP's order; the texts stay borrowed from the MAP for the call.
bool apply_options(const ov_value &options, bool sqlite, zarno_database_spec *db,
                   zarno_websocket_spec *ws) {
    // A failure part-way leaves the earlier options already written into the records, so the
    // caller must discard both when this returns false.
    const uint64_t count = ov_map_count(&options);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(&options, i);
        // The kind is tested before the key's bytes are read as text. An empty key gets past this
        // test and is then refused because no row matches it.
        if (!is_text(entry->key, false) || ov_value_string_length(&entry->key) > kMaxKeyCharacters) {
            return false;
        }
        const char *key = ov_value_string_data(&entry->key);
        // Duplicates are compared without regard to case, as in the table lookup; otherwise
        // "OpenMode" and "openmode" would both apply and the later one would win silently. Earlier
        // keys have already passed the text check, and 12 entries need at most 66 comparisons.
        for (uint64_t j = 0; j < i; ++j) {
            const ov_map_entry *earlier = ov_map_entry_item(&options, j);
            if (ov_ascii_iequal(key, ov_value_string_data(&earlier->key))) {
                return false;
            }
        }
        const option_row *row =
            sqlite ? find_option(kSqliteOptions, key) : find_option(kWebSocketOptions, key);
        if (row == nullptr || !value_fits(*row, entry->value)) {
            return false;
        }
        apply(*row, entry->value, db, ws);
    }
    return true;
}

// Resets the whole record, then fills in the values that hold when the script gives no option.
// `path` is stored as a pointer, so the argument string must outlive the record's use. Fields
// without a row in kSqliteOptions, such as provider and auto_open, cannot be changed by a script.
void sqlite_defaults(zarno_database_spec *spec, const char *path) {
    *spec = {};
    spec->size = sizeof(*spec);
    spec->id = "script.sqlite";
    spec->provider = "sqlite";
    spec->module = "";
    spec->file = path;
    spec->open_mode = "readwrite-create";
    spec->auto_open = 1;
    spec->busy_timeout_ms = 5000;
    spec->journal_mode = "WAL";
    spec->foreign_keys = 1;
    spec->synchronous = "FULL";
    spec->initialization_script = "";
}

void websocket_defaults(zarno_websocket_spec *spec, const char *url) {
    // Must run before the assignments below, so that they prevail over whatever it sets.
    zarno_websocket_spec_init(spec);
    spec->id = "script.websocket";
    spec->url = url;
    // Neither this nor `reconnect` has an option row, so both stay 0 for each client made here.
    spec->auto_connect = 0;
    spec->tls_client.verify_tls = 1;
    spec->max_message_bytes = 1048576;
    spec->queue_limit = 8192;
    spec->reconnect = 0;
}

bool open_sqlite(ov_execution_context *context, const zarno_database_spec &spec, ov_value *out,
                 zarno_script_io_error *error) {
    zarno_database_error db_error;
    zarno_database_error_init(&db_error);
    ov_value value = zarno_database_create_sqlite(context, &spec, &db_error);
    // Success is judged by the kind of the returned value, not by the error record. The value then
    // passes to the caller through `out` without a release here.
    if (zarno_database_value_is(&value)) {
        zarno_database_error_free(&db_error);
        *out = value;
        return true;
    }
    ov_value_release(&value);
    // Copies the code out of db_error, so it has to come before the free below. The provider's own
    // code is kept when there is one, with ZSI2001 as the fallback; its message is replaced by the
    // fixed text.
    fail(error, db_error.code[0] != '\0' ? db_error.code : "ZSI2001",
         "SQLite creation/open failed; check path, permissions, file format and locking.");
    zarno_database_error_free(&db_error);
    return false;
}

// Follows the same steps as open_sqlite: test the value's kind, hand it over or release it, and
// free the error record on both paths. ZSI2002 stands in when the component gives no code.
bool open_websocket(ov_execution_context *context, const zarno_websocket_spec &spec,
                    ov_value *out, zarno_script_io_error *error) {
    zarno_websocket_error ws_error;
    zarno_websocket_error_init(&ws_error);
    ov_value value = zarno_websocket_create(context, &spec, &ws_error);
    if (zarno_websocket_value_is(&value)) {
        zarno_websocket_error_free(&ws_error);
        *out = value;
        return true;
    }
    ov_value_release(&value);
    fail(error, ws_error.code[0] != '\0' ? ws_error.code : "ZSI2002",
         "WebSocket client creation failed; check the URL and options.");
    zarno_websocket_error_free(&ws_error);
    return false;
}

}  // namespace

namespace {

// SQLITEOPEN (`Sqlite` true) and WSCLIENT: the shared checks, then the option map applied to
// the owner's record.
template <bool Sqlite>
bool script_io_factory(ov_execution_context *context, const char *, const ov_value *arguments,
                       uint64_t count, ov_value *out, zarno_script_io_error *error) {
    // Checked first because the slot is set to null right after; from then on a failed call leaves
    // a null value in `out`, not stale contents.
    if (out == nullptr) {
        return fail(error, "ZSI1000", "Output slot required.");
    }
    *out = ov_value_null();
    if (count < 1 || count > 2 || arguments == nullptr) {
        return fail(error, "ZSI1001", "Resource factory expects a string and an optional MAP.");
    }
    if (!is_text(arguments[0], true)) {
        return fail(error, "ZSI1002",
                    "Resource path or URL must be a nonempty NUL-free STRING (maximum 4096 "
                    "bytes).");
    }
    // The kind is tested before the entries are counted. An explicit second argument that is not a
    // MAP is refused, even a null value; to use the defaults the argument must be left out.
    if (count == 2 &&
        (arguments[1].kind != OV_VALUE_MAP || ov_map_count(&arguments[1]) > kMaxOptions)) {
        return fail(error, "ZSI1003", kBadOption);
    }
    // A caller may pass no context and rely on the one currently entered; the call fails only when
    // there is neither.
    if (context == nullptr) {
        context = ov_execution_context_current();
    }
    if (context == nullptr) {
        return fail(error, "ZSI1004", "An entered execution context is required.");
    }
    const char *target = ov_value_string_data(&arguments[0]);
    // Both records are prepared in either instantiation because apply_options takes both, but only
    // the one that matches `Sqlite` is opened.
    zarno_database_spec db;
    zarno_websocket_spec ws;
    sqlite_defaults(&db, target);
    websocket_defaults(&ws, target);
    // Runs after the defaults so that options override them: {"BusyTimeout": 100} replaces 5000
    // and leaves the journal mode at "WAL".
    if (count == 2 && !apply_options(arguments[1], Sqlite, &db, &ws)) {
        return fail(error, "ZSI1003", kBadOption);
    }
    return Sqlite ? open_sqlite(context, db, out, error) : open_websocket(context, ws, out, error);
}

using script_io_function = bool (*)(ov_execution_context *, const char *, const ov_value *,
                                    uint64_t, ov_value *, zarno_script_io_error *);

// Pairs each id with the bare factory for calls by name. The table below expands the same
// builtins.def with the adapter around each function, so a row added there reaches both.
constexpr zarno_adapt::builtin_row<script_io_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) {id, function},
#include "modules/script_io/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

const ov_vm_builtin_entry zarno_script_io_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, zarno_adapt::buffer_builtin<zarno_script_io_error, function>},
#include "modules/script_io/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_script_io_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

bool zarno_script_io_builtin_invoke(ov_execution_context *context, const char *name,
                                    const ov_value *arguments, uint64_t count, ov_value *out,
                                    zarno_script_io_error *error) {
    // The argument count is not checked here, since the factory does that itself.
    if (const auto *row = zarno_adapt::row_for_name(kRows, name)) {
        return row->function(context, name, arguments, count, out, error);
    }
    // An unknown name is treated like a bad call: the slot is still required and set to null, and
    // the error is the same ZSI1001 the factory gives for a wrong argument count.
    if (out == nullptr) {
        return fail(error, "ZSI1000", "Output slot required.");
    }
    *out = ov_value_null();
    return fail(error, "ZSI1001", "Resource factory expects a string and an optional MAP.");
}
