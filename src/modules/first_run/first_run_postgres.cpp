// POSTGRESOPEN: a DATABASE value for a PostgreSQL server, from an options map.
//
// Every key is allowlisted and typed, so a script cannot pass a connection parameter that the
// host does not know how to bound. The defaults connect to the local server with certificate
// and host-name verification on ("verify-full"): a weaker mode has to be asked for by name.
#include <cstring>

#include "database/core/database.h"
#include "modules/first_run/first_run_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Checked before an entry is looked at. The table below has 14 rows, so a map of 15 distinct keys
// passes this bound and is then refused by apply_option for the key that matches no row.
constexpr uint64_t kMaxOptions = 15;

// The rows of the option table: the key, its kind and bounds, and the field it sets.
enum class field_kind { text, integer, logical };

// Exactly one of the four member pointers is set in a row, and it must suit the kind: apply_option
// follows `text` and `flag` without a null check, and for integers takes `u16` when it is set and
// `u32` otherwise.
struct option_row {
    const char *key;
    field_kind kind;
    uint64_t max;  // bytes for texts, the value for integers
    uint64_t min;  // integers only
    const char *zarno_database_spec::*text;
    uint32_t zarno_database_spec::*u32;
    uint16_t zarno_database_spec::*u16;
    uint8_t zarno_database_spec::*flag;
};

// The initialisers are positional: key, kind, max, min, then the text, u32, u16 and flag pointers.
// A new row also needs a sensible starting value in init_spec, because an option left out of the
// map keeps that value.
constexpr option_row kOptions[] = {
    {"Host", field_kind::text, 1024, 0, &zarno_database_spec::host, nullptr, nullptr, nullptr},
    {"Port", field_kind::integer, 65535, 1, nullptr, nullptr, &zarno_database_spec::port, nullptr},
    {"Database", field_kind::text, 63, 0, &zarno_database_spec::database, nullptr, nullptr,
     nullptr},
    {"Username", field_kind::text, 63, 0, &zarno_database_spec::username, nullptr, nullptr,
     nullptr},
    {"Password", field_kind::text, 1024, 0, &zarno_database_spec::password, nullptr, nullptr,
     nullptr},
    {"Schema", field_kind::text, 63, 0, &zarno_database_spec::schema, nullptr, nullptr, nullptr},
    {"SSLMode", field_kind::text, 16, 0, &zarno_database_spec::sslmode, nullptr, nullptr, nullptr},
    {"SSLRootCert", field_kind::text, 4096, 0, &zarno_database_spec::sslrootcert, nullptr,
     nullptr, nullptr},
    {"SSLCert", field_kind::text, 4096, 0, &zarno_database_spec::sslcert, nullptr, nullptr,
     nullptr},
    {"SSLKey", field_kind::text, 4096, 0, &zarno_database_spec::sslkey, nullptr, nullptr, nullptr},
    {"ApplicationName", field_kind::text, 63, 0, &zarno_database_spec::application_name, nullptr,
     nullptr, nullptr},
    {"ConnectTimeoutMs", field_kind::integer, 600000, 1, nullptr,
     &zarno_database_spec::connect_timeout_ms, nullptr, nullptr},
    {"QueryTimeoutMs", field_kind::integer, 600000, 1, nullptr,
     &zarno_database_spec::query_timeout_ms, nullptr, nullptr},
    {"ReadOnly", field_kind::logical, 0, 0, nullptr, nullptr, nullptr,
     &zarno_database_spec::read_only},
};

// Compared byte for byte, unlike the option keys: "sslmode" is accepted as a key, but
// "Verify-Full" is refused as a value.
constexpr const char *kSslModes[] = {"verify-full", "verify-ca", "require",
                                     "prefer",      "allow",     "disable"};

// Text options start as empty strings rather than null, since postgres_open reads the first byte
// of several of them. Database and Username start empty and are refused when still empty, which
// makes them the two options a script must supply.
void init_spec(zarno_database_spec *spec) {
    std::memset(spec, 0, sizeof(*spec));
    spec->size = sizeof(*spec);
    spec->id = "script.postgresql";
    spec->provider = "postgresql";
    spec->module = "";
    spec->auto_open = 1;
    spec->host = "127.0.0.1";
    spec->port = 5432;
    spec->database = "";
    spec->username = "";
    spec->password = "";
    spec->schema = "public";
    spec->sslmode = "verify-full";
    spec->sslrootcert = "";
    spec->sslcert = "";
    spec->sslkey = "";
    spec->application_name = "Zarno";
    spec->connect_timeout_ms = 5000;
    spec->query_timeout_ms = 30000;
    spec->read_only = 0;
}

// Sets the field of one option; false for an unknown key, a wrong kind or a value out of bounds.
// The texts are borrowed from the map for the duration of the call.
bool apply_option(const char *key, const ov_value &value, zarno_database_spec *spec) {
    for (const option_row &row : kOptions) {
        if (!ov_ascii_iequal(key, row.key)) {
            continue;
        }
        switch (row.kind) {
            case field_kind::text:
                // The minimum is 0, so an empty text passes here; postgres_open decides afterwards
                // which fields may stay empty. Refusing NUL bytes matters because the field keeps
                // only a pointer, without a length.
                if (!zarno_first_run::is_bounded_text(&value, 0, row.max)) {
                    return false;
                }
                spec->*row.text = ov_value_string_data(&value);
                return true;
            case field_kind::integer:
                // Both bounds are inclusive: for Port, 1 and 65535 pass while 0 and 65536 are
                // refused.
                if (value.kind != OV_VALUE_INTEGER || value.as.integer < 0 ||
                    static_cast<uint64_t>(value.as.integer) < row.min ||
                    static_cast<uint64_t>(value.as.integer) > row.max) {
                    return false;
                }
                if (row.u16 != nullptr) {
                    // The cast loses nothing because the row's max, 65535, fits in 16 bits. The
                    // max of a new row must likewise fit the field it sets.
                    spec->*row.u16 = static_cast<uint16_t>(value.as.integer);
                } else {
                    spec->*row.u32 = static_cast<uint32_t>(value.as.integer);
                }
                return true;
            case field_kind::logical:
                if (value.kind != OV_VALUE_LOGICAL) {
                    return false;
                }
                // Only the low byte of the logical counts, and any nonzero value in it is stored
                // as 1.
                spec->*row.flag = (value.as.logical & 0xffu) != 0 ? 1 : 0;
                return true;
        }
    }
    return false;
}

bool supported_ssl_mode(const char *mode) {
    for (const char *known : kSslModes) {
        if (std::strcmp(mode, known) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace zarno_first_run {

bool postgres_open(ov_execution_context *context, const ov_value *options, ov_value *out,
                   zarno_builtin_error *error) {
    // Must come first: it ensures that the keys are NUL-free strings, which apply_option compares
    // as C strings, and that "Host" and "host" cannot both appear, so the order of the entries has
    // no effect on the result.
    if (!option_keys(options, kMaxOptions)) {
        return fail(error, "ZFR1003",
                    "POSTGRESOPEN requires an allowlisted, correctly typed options MAP.");
    }
    zarno_database_spec spec;
    init_spec(&spec);
    const uint64_t count = ov_map_count(options);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(options, i);
        if (!apply_option(ov_value_string_data(&entry->key), entry->value, &spec)) {
            return fail(error, "ZFR1003",
                        "POSTGRESOPEN contains an unknown, duplicate or incorrectly typed option.");
        }
    }
    if (spec.host[0] == '\0' || spec.database[0] == '\0' || spec.username[0] == '\0' ||
        spec.schema[0] == '\0' || !supported_ssl_mode(spec.sslmode)) {
        return fail(error, "ZFR1003",
                    "POSTGRESOPEN requires nonempty connection identifiers and a supported "
                    "SSLMode.");
    }
    if (context == nullptr) {
        context = ov_execution_context_current();
    }
    if (context == nullptr) {
        return fail(error, "ZFR1004", "POSTGRESOPEN requires an entered execution context.");
    }
    zarno_database_error database_error;
    zarno_database_error_init(&database_error);
    // The spec still points into the options map here, so the map must stay alive and unchanged
    // until this call returns.
    ov_value database = zarno_database_create_postgresql(context, &spec, &database_error);
    // Freed on success and failure alike. Its details are not passed on; the caller gets the fixed
    // ZFR1020 text instead.
    zarno_database_error_free(&database_error);
    // The kind of the returned value decides success, not the error structure. Whatever else came
    // back is released, and *out is left untouched.
    if (!zarno_database_value_is(&database)) {
        ov_value_release(&database);
        return fail(error, "ZFR1020",
                    "PostgreSQL connection failed; check address, credentials, TLS settings and "
                    "provider availability.");
    }
    *out = database;
    return true;
}

}  // namespace zarno_first_run
