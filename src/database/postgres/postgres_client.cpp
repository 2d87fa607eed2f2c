// The PostgreSQL client over libpq. Invariants: `connection` is NULL or a libpq connection this
// client made; a failed open leaves it NULL with the settings intact; the password copy is
// wiped before it is freed.
#include "database/postgres/postgres_client.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "database/postgres/libpq_loader.h"
#include "runtime/decimal.h"
#include "runtime/json.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"

// Holds connection settings and at most one libpq connection, opened when first needed. Create
// checks and copies the settings without touching the network; open loads libpq, connects and
// prepares the session. Execute and query both go through exec_params, which reopens a broken
// connection, converts the parameters, rewrites the placeholders and records timing. They then
// read the result by its status and clear it. The connection, the request count and the last
// elapsed time are shared by all calls on a client and are not locked here.
struct zarno_postgresql_client {
    char *host;
    char *database;
    char *username;
    char *password;
    char *schema;
    // Kept as given so that the accessor can show it; the lower-case form libpq expects is worked
    // out at each open.
    char *sslmode;  // the caller's spelling
    char *sslrootcert;
    char *sslcert;
    char *sslkey;
    char *application_name;
    uint16_t port;
    // In milliseconds, like the query timeout. libpq takes whole seconds here, so open rounds it
    // up.
    uint32_t connect_timeout_ms;
    uint32_t query_timeout_ms;
    uint8_t read_only;
    PGconn *connection;
    // NULL until the first open. It is set before connection is, so it can be used whenever
    // connection is not NULL.
    const zarno_libpq *pq;
    // Counts statements handed to libpq by exec_params, including those the server rejects.
    uint64_t request_count;
    double last_elapsed_ms;
};

namespace {

// The wire protocol counts a statement's parameters in 16 bits, which makes this the largest
// number it can carry.
constexpr size_t kMaxParameters = 65535;
// The largest 32-bit signed int; libpq takes parameter lengths as int, so a longer one could not
// be passed on.
constexpr uint64_t kMaxParameterBytes = 2147483647u;
const char *const kSslModes[] = {"disable", "allow",     "prefer",
                                 "require", "verify-ca", "verify-full"};

// Lets the checks in create look at the first character of a setting without testing for null each
// time.
const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// A setting left out or empty takes its default.
const char *setting_or(const char *text, const char *fallback) {
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// Accepts NULL, which a partly built client can contain. The length is not stored, so wiping runs
// up to the terminator.
void wipe_and_free(char *text) {
    if (text != nullptr) {
        // Writing through a volatile pointer keeps the compiler from dropping the stores as
        // useless just before the free.
        volatile char *p = text;
        while (*p != '\0') {
            *p++ = '\0';
        }
        std::free(text);
    }
}

// Maps any letter case to libpq's own spelling, so "Require" becomes "require". An unknown mode
// gives NULL, which create uses to reject the configuration.
const char *canonical_sslmode(const char *mode) {
    for (const char *known : kSslModes) {
        if (ov_ascii_iequal(mode, known)) {
            return known;
        }
    }
    return nullptr;
}

// Setting the pointer to NULL makes a second call harmless and tells open that it has to connect
// again.
void finish(zarno_postgresql_client *client) {
    if (client->connection != nullptr) {
        client->pq->finish(client->connection);
        client->connection = nullptr;
    }
}

// The text belongs to the connection, so it must be used before finish is called. Without a
// connection or a message a fixed text is returned.
const char *libpq_message(const zarno_postgresql_client *client) {
    const char *message =
        client->connection != nullptr ? client->pq->error_message(client->connection) : nullptr;
    return message != nullptr && message[0] != '\0' ? message : "unknown libpq error";
}

// For failures that come without a result object. Where the server did answer, result_error gives
// more detail.
void step_failed(zarno_database_error *error, uint32_t status, const char *code, const char *step,
                 const char *message) {
    zarno_database_error_set_internal(error, status, 0, code, "PostgreSQL %s failed: %s", step,
                                      message);
}

// Builds one message from the fields of a failed result, for example "PostgreSQL execute failed
// [SQLSTATE 23505] ERROR: ..." followed by a detail. The field texts belong to the result, so this
// has to run before the result is cleared.
void result_error(const zarno_postgresql_client *client, const PGresult *result,
                  const char *operation, zarno_database_error *error) {
    const zarno_libpq &pq = *client->pq;
    const char *state = pq.result_error_field(result, PG_DIAG_SQLSTATE);
    const char *severity = pq.result_error_field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char *primary = pq.result_error_field(result, PG_DIAG_MESSAGE_PRIMARY);
    const char *detail = pq.result_error_field(result, PG_DIAG_MESSAGE_DETAIL);
    const char *hint = pq.result_error_field(result, PG_DIAG_MESSAGE_HINT);
    // At most one addition is shown, and the detail is preferred to the hint.
    const char *tail_label = detail != nullptr ? " Detail: " : hint != nullptr ? " Hint: " : "";
    const char *tail = detail != nullptr ? detail : hint != nullptr ? hint : "";
    // Each optional part has its own %s and passes an empty string when absent, so the number of
    // arguments stays the same and no null reaches the format.
    zarno_database_error_set_internal(
        error, ZARNO_DATABASE_SQL_ERROR, 0, "ZDB4406", "PostgreSQL %s failed%s%s%s%s%s%s%s%s%s",
        operation != nullptr ? operation : "SQL operation", state != nullptr ? " [SQLSTATE " : "",
        state != nullptr ? state : "", state != nullptr ? "]" : "", severity != nullptr ? " " : "",
        severity != nullptr ? severity : "", ": ",
        primary != nullptr ? primary : "unknown PostgreSQL error", tail_label, tail);
}

// A set-up statement of the open: not counted, not timed.
bool exec_command(zarno_postgresql_client *client, const char *statement, const char *step,
                  zarno_database_error *error) {
    // This uses the plain exec call and not exec_params, which would first call open and so
    // re-enter the set-up that is still running.
    PGresult *result = client->pq->exec(client->connection, statement);
    if (result == nullptr) {
        step_failed(error, ZARNO_DATABASE_SQL_ERROR, "ZDB4406", step, libpq_message(client));
        return false;
    }
    const ExecStatusType status = client->pq->result_status(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
        // The error is read from the result before the clear below frees it.
        result_error(client, result, step, error);
    }
    client->pq->clear(result);
    return ok;
}

// Brings a new connection into a known state: encoding, schema, timeout, then read-only mode. The
// first failure stops the sequence, and open then drops the connection, so no half-prepared
// session is kept.
bool set_up_session(zarno_postgresql_client *client, zarno_database_error *error) {
    // Comes first because libpq escapes the schema name according to the client encoding, and
    // texts are exchanged as UTF-8 from here on.
    if (client->pq->set_client_encoding(client->connection, "UTF8") != 0) {
        step_failed(error, ZARNO_DATABASE_PROVIDER_ERROR, "ZDB4404", "client-encoding setup",
                    libpq_message(client));
        return false;
    }
    if (client->schema[0] != '\0') {
        // The escaped form includes the surrounding double quotes, so the setting is one name: a
        // schema given as a,b selects a single schema called "a,b" and not two.
        char *escaped = client->pq->escape_identifier(client->connection, client->schema,
                                                      std::strlen(client->schema));
        if (escaped == nullptr) {
            step_failed(error, ZARNO_DATABASE_SQL_ERROR, "ZDB4406", "schema selection",
                        libpq_message(client));
            return false;
        }
        ov_text_buffer statement = {};
        ov_text_buffer_append(&statement, "SET search_path TO ");
        ov_text_buffer_append(&statement, escaped);
        // Memory allocated by libpq goes back through its own free function. The text has already
        // been copied into the statement.
        client->pq->freemem(escaped);
        const bool ok = exec_command(client, statement.data, "schema selection", error);
        ov_text_buffer_free(&statement);
        if (!ok) {
            return false;
        }
    }
    char statement[64];
    // A bare number is read by PostgreSQL as milliseconds, so the default of 30000 allows 30
    // seconds for a statement.
    std::snprintf(statement, sizeof(statement), "SET statement_timeout = %u",
                  client->query_timeout_ms);
    // Read-only mode is written out in both cases, so that a default set for the server, database
    // or role does not decide it.
    return exec_command(client, statement, "query-timeout setup", error) &&
           exec_command(client,
                        client->read_only ? "SET default_transaction_read_only = on"
                                          : "SET default_transaction_read_only = off",
                        "read-only setup", error);
}

// The parameters as libpq text values. `texts` owns what had to be formatted.
bool convert_parameters(const ov_value *parameters, std::vector<const char *> &values,
                        std::vector<int> &lengths, std::vector<char *> &texts,
                        zarno_database_error *error) {
    // Records the type error and returns false, so a refusal can be returned directly.
    auto refuse = [error](const char *format, auto... args) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_TYPE_ERROR, 0, "ZDB4407", format,
                                          args...);
        return false;
    };
    // Without parameters the vectors stay empty, and the statement is sent with a count of 0.
    if (parameters == nullptr || parameters->kind == OV_VALUE_NULL) {
        return true;
    }
    if (parameters->kind != OV_VALUE_ARRAY) {
        return refuse("PostgreSQL parameters must be supplied as an ARRAY");
    }
    const uint64_t count = ov_array_count(parameters);
    if (count > kMaxParameters) {
        return refuse("PostgreSQL parameter count exceeds %u", unsigned(kMaxParameters));
    }
    values.reserve(count);
    lengths.reserve(count);
    // Each round adds exactly one entry to values and one to lengths, so both stay aligned with
    // the parameter positions.
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *element = ov_array_at(parameters, i);
        char *owned = nullptr;
        const char *text = nullptr;
        uint64_t length = 0;
        char number[64];
        // A missing array element is sent as NULL.
        switch (element == nullptr ? OV_VALUE_NULL : element->kind) {
            case OV_VALUE_NULL:
                // text stays a null pointer, which is how libpq is told that a parameter is SQL
                // NULL.
                break;
            case OV_VALUE_LOGICAL:
                // The length stays 0 here; libpq ignores lengths for parameters in text format and
                // reads up to the terminator.
                text = (element->as.logical & 0xff) != 0 ? "true" : "false";
                break;
            case OV_VALUE_INTEGER:
                std::snprintf(number, sizeof(number), "%lld",
                              static_cast<long long>(element->as.integer));
                // number is local to this round of the loop, while the value must last until the
                // statement has run, so the digits are copied.
                owned = strdup(number);
                break;
            case OV_VALUE_NUMBER:
                // A NUMBER that is infinite or NaN is refused, and the parameters converted so far
                // remain for the caller to free.
                if (!std::isfinite(element->as.number)) {
                    return refuse("cannot bind a non-finite NUMBER to PostgreSQL");
                }
                std::snprintf(number, sizeof(number), "%.17g", element->as.number);
                owned = strdup(number);
                break;
            case OV_VALUE_DECIMAL:
                owned = ov_decimal_to_string(element);
                break;
            case OV_VALUE_STRING:
            case OV_VALUE_DATE:
            case OV_VALUE_DATETIME:
                // Borrowed from the parameter itself, without a copy, so the parameters must stay
                // alive and unchanged until the statement has been sent.
                text = ov_value_string_data(element);
                length = ov_value_string_length(element);
                // libpq reads a text parameter up to its first NUL, so anything after an embedded
                // one would be lost.
                if (std::memchr(text, '\0', length) != nullptr) {
                    return refuse("PostgreSQL text parameters must not contain embedded NUL bytes");
                }
                break;
            case OV_VALUE_ARRAY:
            case OV_VALUE_MAP: {
                char *message = nullptr;
                if (!ov_json_encode_value(element, &owned, &message)) {
                    // The message is formatted into the error before it is freed, so the direct
                    // return used by the other refusals does not fit here.
                    refuse("cannot encode PostgreSQL JSON parameter: %s",
                           message != nullptr ? message : "encoding failed");
                    std::free(message);
                    return false;
                }
                break;
            }
            default:
                return refuse("cannot bind Zarno %s as a PostgreSQL parameter",
                              ov_value_kind_name(element->kind));
        }
        // Ownership moves to texts before the size check below, so the text is freed by the caller
        // even when that check refuses it.
        if (owned != nullptr) {
            texts.push_back(owned);
            text = owned;
            length = std::strlen(owned);
        }
        if (length > kMaxParameterBytes) {
            // Positions in messages count from 1, as in PostgreSQL's own $1, $2.
            return refuse("PostgreSQL parameter %zu is too large", static_cast<size_t>(i + 1));
        }
        values.push_back(text);
        lengths.push_back(static_cast<int>(length));
    }
    return true;
}

// Runs one parameterised statement; *out receives the result object.
bool exec_params(zarno_postgresql_client *client, const char *sql, const ov_value *parameters,
                 const char *operation, PGresult **out, zarno_database_error *error) {
    *out = nullptr;
    // Opens on demand, so callers need not call open first. It comes before the conversion, so an
    // unreachable server is reported ahead of a bad parameter.
    if (!zarno_postgresql_client_open(client, error)) {
        return false;
    }
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<char *> texts;
    char *rewritten = nullptr;
    // The rewrite runs only after a successful conversion and is told how many values there are.
    bool ok = convert_parameters(parameters, values, lengths, texts, error) &&
              zarno_postgresql_rewrite_placeholders(sql, values.size(), &rewritten, error);
    if (ok) {
        // A format of 0 means text, for each parameter here and for the result in the last
        // argument below. zarno_postgresql_cell_value relies on getting text cells.
        std::vector<int> formats(values.size(), 0);
        const uint64_t start = ov_platform_monotonic_time_ns();
        PGresult *result =
            client->pq->exec_params(client->connection, rewritten, static_cast<int>(values.size()),
                                    nullptr, values.data(), lengths.data(), formats.data(), 0);
        const uint64_t now = ov_platform_monotonic_time_ns();
        // Nanoseconds become milliseconds: 2500000 gives 2.5. The comparison keeps the unsigned
        // subtraction from wrapping.
        client->last_elapsed_ms = now >= start ? double(now - start) / 1000000.0 : 0.0;
        client->request_count += 1;
        // libpq gives no result object when it could not send the statement or ran out of memory.
        // An SQL error does produce one, so true from this function does not mean that the
        // statement succeeded; callers check the status and clear the result.
        if (result == nullptr) {
            step_failed(error, ZARNO_DATABASE_SQL_ERROR, "ZDB4406", operation,
                        libpq_message(client));
            ok = false;
        }
        *out = result;
    }
    std::free(rewritten);
    // Freed only now because values points into these texts while the statement is being sent.
    for (char *text : texts) {
        std::free(text);
    }
    return ok;
}

bool out_of_memory(zarno_database_error *error, const char *what) {
    zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009", "%s",
                                      what);
    return false;
}

ov_value cell(const zarno_libpq &pq, const PGresult *result, int row, int column) {
    // Asked first because libpq returns an empty string for a NULL cell, which would look the same
    // as an empty text.
    if (pq.getisnull(result, row, column)) {
        return ov_value_null();
    }
    return zarno_postgresql_cell_value(pq.ftype(result, column), pq.getvalue(result, row, column),
                                       pq.getlength(result, row, column));
}

// Builds a MAP from column names to cells. On failure the partial map is released and false
// returned, and the caller records the error.
bool row_map(const zarno_libpq &pq, const PGresult *result, int row, ov_value *out) {
    *out = ov_value_map();
    const int columns = pq.nfields(result);
    for (int c = 0; c < columns; ++c) {
        const char *name = pq.fname(result, c);
        if (!ov_map_set(out, ov_value_string(name != nullptr ? name : ""),
                        cell(pq, result, row, c))) {
            ov_value_release(out);
            return false;
        }
    }
    return true;
}

// Turns a result into the requested form. The flags are tested in the order value, one, table, so
// an earlier one hides the later ones; with none set, the result is an ARRAY of MAPs.
bool shape(const zarno_libpq &pq, const PGresult *result, bool one, bool value, bool table,
           bool header, ov_value *out, zarno_database_error *error) {
    const int rows = pq.ntuples(result);
    const int columns = pq.nfields(result);
    if (value) {
        *out = rows > 0 && columns > 0 ? cell(pq, result, 0, 0) : ov_value_null();
        return true;
    }
    if (one) {
        // With no rows out is not touched, so it keeps the NULL that the query function stored
        // before calling.
        if (rows > 0 && !row_map(pq, result, 0, out)) {
            return out_of_memory(error, "cannot allocate PostgreSQL row");
        }
        return true;
    }
    *out = ov_value_array();
    // The header comes from the result's description and not from a row, so it is present even
    // when there are no rows.
    if (table && header) {
        ov_value names = ov_value_array();
        bool ok = true;
        for (int c = 0; ok && c < columns; ++c) {
            const char *name = pq.fname(result, c);
            ok = ov_array_append(&names, ov_value_string(name != nullptr ? name : ""));
        }
        if (!ok || !ov_array_append(out, names)) {
            // names is released here only if building it failed; once it has been handed to the
            // append, it is no longer released in this function.
            if (!ok) {
                ov_value_release(&names);
            }
            ov_value_release(out);
            return out_of_memory(error, "cannot allocate PostgreSQL table header");
        }
    }
    for (int r = 0; r < rows; ++r) {
        ov_value row = ov_value_null();
        bool ok = true;
        if (table) {
            row = ov_value_array();
            for (int c = 0; ok && c < columns; ++c) {
                // Every table row has one cell per column, in result order, so columns with the
                // same name all keep their place.
                ok = ov_array_append(&row, cell(pq, result, r, c));
            }
        } else {
            ok = row_map(pq, result, r, &row);
        }
        if (!ok) {
            ov_value_release(&row);
            ov_value_release(out);
            return out_of_memory(error, "cannot allocate PostgreSQL row");
        }
        if (!ov_array_append(out, row)) {
            ov_value_release(out);
            return out_of_memory(error, "cannot allocate PostgreSQL result");
        }
    }
    return true;
}

}  // namespace

// Checks the configuration and copies it, so the caller's texts need not outlive the call. It
// neither loads libpq nor connects; a wrong host or password shows up at open. Returns NULL with
// the error recorded.
zarno_postgresql_client *zarno_postgresql_client_create(
    const zarno_postgresql_client_config *config, zarno_database_error *error) {
    const char *mode = config != nullptr ? text_or_empty(config->sslmode) : "";
    if (config != nullptr && mode[0] == '\0') {
        // Without a chosen mode, the default depends on the host.
        mode = zdb_postgresql_default_sslmode(config->host);
    }
    // The null test on config comes first, and the short circuit protects the reads after it.
    if (config == nullptr || text_or_empty(config->host)[0] == '\0' ||
        text_or_empty(config->database)[0] == '\0' || text_or_empty(config->username)[0] == '\0' ||
        canonical_sslmode(mode) == nullptr) {
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4401",
            "valid PostgreSQL host, database, username, and sslmode are required");
        return nullptr;
    }
    // Compares whether each is empty: both set or both empty passes, exactly one set is refused.
    if ((text_or_empty(config->sslcert)[0] == '\0') != (text_or_empty(config->sslkey)[0] == '\0')) {
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_INVALID_ARGUMENT, 0, "ZDB4401",
            "PostgreSQL client certificate and key must be configured together");
        return nullptr;
    }
    auto *client =
        static_cast<zarno_postgresql_client *>(std::calloc(1, sizeof(zarno_postgresql_client)));
    if (client == nullptr) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
                                          "cannot allocate PostgreSQL client");
        return nullptr;
    }
    client->host = ov_try_strdup(setting_or(config->host, ""));
    client->database = ov_try_strdup(setting_or(config->database, ""));
    client->username = ov_try_strdup(setting_or(config->username, ""));
    client->password = ov_try_strdup(setting_or(config->password, ""));
    // The fallback means that schema is not empty after create, so each open sets the search path,
    // by default to public.
    client->schema = ov_try_strdup(setting_or(config->schema, "public"));
    client->sslmode = ov_try_strdup(setting_or(mode, ""));
    client->sslrootcert = ov_try_strdup(setting_or(config->sslrootcert, ""));
    client->sslcert = ov_try_strdup(setting_or(config->sslcert, ""));
    client->sslkey = ov_try_strdup(setting_or(config->sslkey, ""));
    client->application_name = ov_try_strdup(setting_or(config->application_name, "Zarno"));
    // Zero stands for "not given" in the port and both timeouts, so a caller cannot use 0 to turn
    // a timeout off.
    client->port = config->port != 0 ? config->port : 5432;
    client->connect_timeout_ms =
        config->connect_timeout_ms != 0 ? config->connect_timeout_ms : 10000;
    client->query_timeout_ms = config->query_timeout_ms != 0 ? config->query_timeout_ms : 30000;
    client->read_only = config->read_only != 0;
    // The copies are checked together, after all of them have been tried; destroy accepts the ones
    // that are NULL.
    for (char *text : {client->host, client->database, client->username, client->password,
                       client->schema, client->sslmode, client->sslrootcert, client->sslcert,
                       client->sslkey, client->application_name}) {
        if (text == nullptr) {
            zarno_postgresql_client_destroy(client);
            zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009",
                                              "cannot retain PostgreSQL configuration");
            return nullptr;
        }
    }
    return client;
}

// Closes the connection before freeing the client that holds it. Accepts NULL and partly built
// clients; afterwards the pointer must not be used.
void zarno_postgresql_client_destroy(zarno_postgresql_client *client) {
    if (client == nullptr) {
        return;
    }
    finish(client);
    wipe_and_free(client->password);
    for (char *text :
         {client->host, client->database, client->username, client->schema, client->sslmode,
          client->sslrootcert, client->sslcert, client->sslkey, client->application_name}) {
        std::free(text);
    }
    std::free(client);
}

// Does nothing if the connection is in order, and otherwise connects anew from the stored
// settings, so it also serves as reconnect. A null client returns false without an error being
// recorded.
bool zarno_postgresql_client_open(zarno_postgresql_client *client, zarno_database_error *error) {
    if (client == nullptr) {
        return false;
    }
    if (client->connection != nullptr) {
        // This is the state libpq last saw and not a probe of the network, so a link lost while
        // idle is noticed only once a statement has failed on it.
        if (client->pq->status(client->connection) == CONNECTION_OK) {
            return true;
        }
        // A new connection starts a new session: temporary tables, open transactions and session
        // settings of the old one are gone.
        finish(client);
    }
    const char *why = nullptr;
    client->pq = zarno_libpq_load(&why);
    if (client->pq == nullptr) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_PROVIDER_ERROR, 0, "ZDB4404",
                                          "PostgreSQL connection failed: cannot load libpq: %s",
                                          why);
        return false;
    }
    char port[8];
    std::snprintf(port, sizeof(port), "%u", unsigned(client->port));
    char timeout[16];
    // Rounds up to whole seconds, so 1500 becomes 2 and 1 becomes 1. The 64-bit sum cannot
    // overflow, and the result is at least 1, because libpq takes 0 as waiting without limit.
    std::snprintf(
        timeout, sizeof(timeout), "%u",
        std::max(1u, static_cast<unsigned>((uint64_t(client->connect_timeout_ms) + 999) / 1000)));
    // Room for the eleven settings below and the closing null entry; another setting needs larger
    // arrays.
    const char *keywords[12];
    const char *values[12];
    size_t n = 0;
    auto add = [&](const char *keyword, const char *value, bool always) {
        // Empty settings are left out, so that libpq applies its own default or environment
        // variable for them.
        if (always || value[0] != '\0') {
            keywords[n] = keyword;
            values[n++] = value;
        }
    };
    add("host", client->host, false);
    add("port", port, true);
    add("dbname", client->database, false);
    add("user", client->username, false);
    add("password", client->password, false);
    add("connect_timeout", timeout, true);
    add("application_name", client->application_name, false);
    // create has already accepted this mode, so the lookup finds it. libpq compares modes by exact
    // case, hence the canonical spelling.
    add("sslmode", canonical_sslmode(client->sslmode), false);
    add("sslrootcert", client->sslrootcert, false);
    add("sslcert", client->sslcert, false);
    add("sslkey", client->sslkey, false);
    keywords[n] = nullptr;
    values[n] = nullptr;
    // The final 0 turns off the expansion of dbname, so a database name containing an equals sign
    // is taken as a name and not as a connection string. The call blocks until it succeeds, fails
    // or times out.
    client->connection = client->pq->connectdb_params(keywords, values, 0);
    // libpq normally returns an object even for a failed connection, and the reason is stored in
    // it. It is therefore read first and finished after.
    if (client->connection == nullptr || client->pq->status(client->connection) != CONNECTION_OK) {
        step_failed(error, ZARNO_DATABASE_PROVIDER_ERROR, "ZDB4404", "connection",
                    libpq_message(client));
        finish(client);
        return false;
    }
    if (!set_up_session(client, error)) {
        finish(client);
        return false;
    }
    return true;
}

// Ends the session but keeps the settings, so the next statement or open connects again. Closing a
// client that is not open also returns true.
bool zarno_postgresql_client_close(zarno_postgresql_client *client) {
    if (client == nullptr) {
        return false;
    }
    finish(client);
    return true;
}

// Reports the last known state without contacting the server or reopening anything.
bool zarno_postgresql_client_is_open(const zarno_postgresql_client *client) {
    return client != nullptr && client->connection != nullptr &&
           client->pq->status(client->connection) == CONNECTION_OK;
}

// Runs a statement for its effect and returns the affected row count as an INTEGER. On failure
// *result is NULL; null arguments return false without an error being recorded.
bool zarno_postgresql_client_execute(zarno_postgresql_client *client, const char *sql,
                                     const ov_value *parameters, ov_value *result,
                                     zarno_database_error *error) {
    if (result == nullptr) {
        return false;
    }
    *result = ov_value_null();
    if (client == nullptr || sql == nullptr) {
        return false;
    }
    PGresult *outcome = nullptr;
    if (!exec_params(client, sql, parameters, "execute", &outcome, error)) {
        return false;
    }
    const ExecStatusType status = client->pq->result_status(outcome);
    // A statement that returns rows is accepted as well; its rows are dropped and just the count
    // is kept.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        result_error(client, outcome, "execute", error);
        client->pq->clear(outcome);
        return false;
    }
    // The count arrives as text owned by the result, so it is parsed before the clear. It is empty
    // for statements such as CREATE TABLE, which then report 0.
    const char *tag = client->pq->cmd_tuples(outcome);
    int64_t count = 0;
    if (tag != nullptr && tag[0] != '\0') {
        char *end = nullptr;
        const long long parsed = std::strtoll(tag, &end, 10);
        // Accepts digits only from start to end: "3" gives 3. The test of the first character
        // excludes the leading blanks and signs that strtoll would allow.
        if (*end == '\0' && parsed >= 0 && ov_ascii_is_digit(static_cast<unsigned char>(tag[0]))) {
            count = parsed;
        }
    }
    client->pq->clear(outcome);
    *result = ov_value_integer(count);
    return true;
}

// Runs a statement for its rows and shapes them by the flags. *result is set to NULL first, and
// shaping for one relies on that when no row comes back.
bool zarno_postgresql_client_query(zarno_postgresql_client *client, const char *sql,
                                   const ov_value *parameters, bool one, bool value, bool table,
                                   bool header, ov_value *result, zarno_database_error *error) {
    if (result == nullptr) {
        return false;
    }
    *result = ov_value_null();
    if (client == nullptr || sql == nullptr) {
        return false;
    }
    PGresult *outcome = nullptr;
    if (!exec_params(client, sql, parameters, "query", &outcome, error)) {
        return false;
    }
    // Only a result that carries rows passes, unlike in execute, where a plain completed command
    // is accepted too.
    bool ok = client->pq->result_status(outcome) == PGRES_TUPLES_OK;
    if (!ok) {
        result_error(client, outcome, "query", error);
    } else {
        ok = shape(*client->pq, outcome, one, value, table, header, result, error);
    }
    // Reached on both paths, after the error text or the cells have been taken from the result.
    client->pq->clear(outcome);
    return ok;
}

bool zarno_postgresql_client_ping(zarno_postgresql_client *client, ov_value *result,
                                  zarno_database_error *error) {
    // With one set, the answer is the row as a MAP, {"ok": 1}. Since it goes through the ordinary
    // query, it opens a closed connection and adds to the request count.
    return zarno_postgresql_client_query(client, "SELECT 1 AS ok", nullptr, true, false, false,
                                         false, result, error);
}

uint64_t zarno_postgresql_client_request_count(const zarno_postgresql_client *client) {
    return client != nullptr ? client->request_count : 0;
}

// Covers the libpq call alone, without connecting, converting parameters or shaping. It keeps its
// value until the next statement and is 0 before the first.
double zarno_postgresql_client_last_elapsed_ms(const zarno_postgresql_client *client) {
    return client != nullptr ? client->last_elapsed_ms : 0.0;
}

// Gives the effective port, so 5432 when the configuration left it at 0. A null client gives 0.
uint16_t zarno_postgresql_client_port(const zarno_postgresql_client *client) {
    return client != nullptr ? client->port : 0;
}

// The text belongs to the client and is valid until destroy; a null client gives an empty string.
// The same holds for the other text accessors.
const char *zarno_postgresql_client_host(const zarno_postgresql_client *client) {
    return client != nullptr ? client->host : "";
}

const char *zarno_postgresql_client_database(const zarno_postgresql_client *client) {
    return client != nullptr ? client->database : "";
}

const char *zarno_postgresql_client_schema(const zarno_postgresql_client *client) {
    return client != nullptr ? client->schema : "";
}

// Returns the mode as the caller spelled it, or the host-based default, and not the lower-case
// form sent to libpq.
const char *zarno_postgresql_client_sslmode(const zarno_postgresql_client *client) {
    return client != nullptr ? client->sslmode : "";
}

const char *zarno_postgresql_client_application_name(const zarno_postgresql_client *client) {
    return client != nullptr ? client->application_name : "";
}

// Reflects the configuration; a statement can still change the mode within the running session.
bool zarno_postgresql_client_read_only(const zarno_postgresql_client *client) {
    return client != nullptr && client->read_only;
}

// libpq encodes the version as one number, so 16.2 is 160002. Without a connection the result is
// 0.
int32_t zarno_postgresql_client_server_version(const zarno_postgresql_client *client) {
    return client != nullptr && client->connection != nullptr
               ? client->pq->server_version(client->connection)
               : 0;
}

// The process id of the server side of this session, which changes with each reconnect; 0 without
// a connection.
int32_t zarno_postgresql_client_backend_pid(const zarno_postgresql_client *client) {
    return client != nullptr && client->connection != nullptr
               ? client->pq->backend_pid(client->connection)
               : 0;
}
