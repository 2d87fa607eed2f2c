// Placeholder substitution and the shapes of OstraDB results.
#include "database/ostradb/ostradb_statements.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/core/db_text.h"
#include "database/core/sql_scan.h"
#include "runtime/decimal.h"
#include "runtime/json.h"
#include "runtime/platform/platform.h"

namespace {

// Turns SQL with placeholders and an ARRAY of parameters into one literal SQL text, runs it
// through the connection's client and reshapes the reply. Execute and query share send, which
// binds first, so a binding error surfaces before the client is called. Binding drives a scanner
// that calls substitute at a placeholder; a small context struct carries the parameter cursor and
// separates recorded errors from failed allocations. For queries the row list is located inside
// the reply and built into maps, one row, one value or a table. Those rows are borrowed from the
// reply, so shaping must finish before the reply is released.
bool fail(zarno_database_error *error, uint32_t status, const char *message) {
    zarno_database_error_set_internal(error, status, 0, "ZDB4207", "%s", message);
    return false;
}

// Keeps two kinds of failure apart: refused means the reason is already in the error record, while
// no_memory means nothing has been recorded yet and the caller must do it.
enum class appended : uint8_t { ok, refused, no_memory };

// For buffer appends, whose false is taken to mean that the buffer could not grow.
appended grown(bool ok) {
    return ok ? appended::ok : appended::no_memory;
}

// Records the type error here, so the outcome it returns must not be overwritten by a later
// out-of-memory report.
appended refuse(zarno_database_error *error, const char *message) {
    fail(error, ZARNO_DATABASE_TYPE_ERROR, message);
    return appended::refused;
}

// Appends one parameter as SQL text: numbers as numbers, texts and JSON as quoted literals.
appended append_parameter(ov_text_buffer *out, const ov_value *value, zarno_database_error *error) {
    // Large enough for both formats used below: a 64-bit integer needs at most 20 characters, and
    // a double at 17 significant digits about 24.
    char number[64];
    // A missing element is bound as SQL NULL, the same as an explicit null value.
    switch (value == nullptr ? OV_VALUE_NULL : value->kind) {
        case OV_VALUE_NULL:
            return grown(zpg_buffer_append(out, "NULL"));
        case OV_VALUE_LOGICAL:
            // Only the low byte of the field carries the truth value, so the higher bits are
            // masked off before the test.
            return grown(
                zpg_buffer_append(out, (value->as.logical & 0xff) != 0 ? "TRUE" : "FALSE"));
        case OV_VALUE_INTEGER:
            std::snprintf(number, sizeof(number), "%lld",
                          static_cast<long long>(value->as.integer));
            return grown(zpg_buffer_append(out, number));
        case OV_VALUE_NUMBER:
            // printf would write an infinity or NaN as a bare word such as inf or nan, which is
            // not a numeric literal, so these values stop the binding.
            if (!std::isfinite(value->as.number)) {
                return refuse(error, "cannot bind a non-finite NUMBER to OstraDB SQL");
            }
            // Seventeen significant digits are enough for any double to be read back as the same
            // value; 0.1 is written as 0.10000000000000001.
            std::snprintf(number, sizeof(number), "%.17g", value->as.number);
            return grown(zpg_buffer_append(out, number));
        case OV_VALUE_DECIMAL: {
            // The conversion returns a heap text that this case owns, so the append result is kept
            // aside until the text has been freed.
            char *text = ov_decimal_to_string(value);
            const bool ok = zpg_buffer_append(out, text);
            std::free(text);
            return grown(ok);
        }
        case OV_VALUE_STRING:
        case OV_VALUE_DATE:
        case OV_VALUE_DATETIME: {
            const char *text = ov_value_string_data(value);
            // A NUL would end the literal early and silently drop the rest of the value.
            if (std::memchr(text, '\0', ov_value_string_length(value)) != nullptr) {
                return refuse(error, "OstraDB text parameters must not contain embedded NUL bytes");
            }
            return grown(zdb_sql_append_quoted(out, text));
        }
        case OV_VALUE_ARRAY:
        case OV_VALUE_MAP: {
            char *text = nullptr;
            char *message = nullptr;
            // On success the encoder hands over a text to free, on failure possibly a message. The
            // message is freed only after the error has been formatted from it.
            if (!ov_json_encode_value(value, &text, &message)) {
                zarno_database_error_set_internal(error, ZARNO_DATABASE_TYPE_ERROR, 0, "ZDB4207",
                                                  "cannot encode %s OstraDB parameter as JSON: %s",
                                                  ov_value_kind_name(value->kind),
                                                  message != nullptr ? message : "encoding failed");
                std::free(message);
                return appended::refused;
            }
            const bool ok = zdb_sql_append_quoted(out, text);
            std::free(text);
            return grown(ok);
        }
        // Kinds with no SQL literal form end here, and the error names the kind so that the caller
        // can find the offending argument.
        default:
            zarno_database_error_set_internal(
                error, ZARNO_DATABASE_TYPE_ERROR, 0, "ZDB4207",
                "cannot bind Zarno %s value as a OstraDB SQL parameter",
                ov_value_kind_name(value->kind));
            return appended::refused;
    }
}

// Always returns false, so a failing path can record the error and leave in one statement.
bool out_of_memory(zarno_database_error *error, const char *what) {
    zarno_database_error_set_internal(error, ZARNO_DATABASE_OUT_OF_MEMORY, 0, "ZDB4009", "%s",
                                      what);
    return false;
}

// A MAP from each row; `row` may be NULL for a missing one.
bool row_as_map(const ov_value *row, const ov_value *columns, ov_value *out) {
    // A row that already has names is copied as it stands; the columns value is not consulted for
    // it.
    if (row != nullptr && row->kind == OV_VALUE_MAP) {
        *out = ov_value_copy(*row);
        return true;
    }
    *out = ov_value_map();
    // A missing row yields an empty MAP and still counts as success, so the result keeps one entry
    // per row.
    if (row == nullptr) {
        return true;
    }
    // A bare scalar row is stored under the key "value": the row 42 becomes {"value": 42}.
    if (row->kind != OV_VALUE_ARRAY) {
        return ov_map_set(out, ov_value_string("value"), ov_value_copy(*row));
    }
    const uint64_t count = ov_array_count(row);
    char name[128];
    for (uint64_t j = 0; j < count; ++j) {
        // Names are looked up by position. With no columns value, the row [7, 8] becomes
        // {"column1": 7, "column2": 8}.
        zdb_ostradb_column_name(columns, static_cast<size_t>(j), name);
        const ov_value *element = ov_array_at(row, j);
        if (!ov_map_set(out, ov_value_string(name),
                        element != nullptr ? ov_value_copy(*element) : ov_value_null())) {
            // The half-built map is released here, so after this failure the caller has nothing of
            // the row left to clean up.
            ov_value_release(out);
            return false;
        }
    }
    return true;
}

// Chooses the table's column names from the best source there is: the columns ARRAY, then the
// width of an array first row, then the keys of a map first row, and finally the single name
// "value". Only the first row is examined, so it decides the names for the whole table. A false
// return can leave names partly filled; shape_table releases it.
bool append_names(ov_value *names, const ov_value *columns, const ov_value *rows) {
    char name[128];
    if (columns != nullptr && columns->kind == OV_VALUE_ARRAY) {
        const uint64_t count = ov_array_count(columns);
        for (uint64_t j = 0; j < count; ++j) {
            zdb_ostradb_column_name(columns, static_cast<size_t>(j), name);
            if (!ov_array_append(names, ov_value_string(name))) {
                return false;
            }
        }
        return true;
    }
    // The caller has already returned for an empty row list, so a first position exists here,
    // though its element may still be missing or a scalar.
    const ov_value *first = ov_array_at(rows, 0);
    if (first != nullptr && first->kind == OV_VALUE_ARRAY) {
        const uint64_t count = ov_array_count(first);
        for (uint64_t j = 0; j < count; ++j) {
            // Numbering starts at 1, matching the fallback of zdb_ostradb_column_name, so an
            // unnamed column is called the same in tables and in maps.
            std::snprintf(name, sizeof(name), "column%zu", static_cast<size_t>(j + 1));
            if (!ov_array_append(names, ov_value_string(name))) {
                return false;
            }
        }
        return true;
    }
    if (first != nullptr && first->kind == OV_VALUE_MAP) {
        const uint64_t count = ov_map_count(first);
        for (uint64_t j = 0; j < count; ++j) {
            const ov_value &key = ov_map_entry_item(first, j)->key;
            if (!ov_array_append(names, key.kind == OV_VALUE_STRING ? ov_value_copy(key)
                                                                    : ov_value_string("column"))) {
                return false;
            }
        }
        return true;
    }
    return ov_array_append(names, ov_value_string("value"));
}

// Flattens one row to a list of cells. Array rows keep their own length, map rows follow the order
// of names, and a scalar becomes a single cell. On failure out may hold part of the row, and
// shape_table releases it.
bool row_as_array(const ov_value *row, const ov_value *names, ov_value *out) {
    *out = ov_value_array();
    // A missing row becomes a row with one NULL cell, so it still shows up in the table.
    if (row == nullptr) {
        return ov_array_append(out, ov_value_null());
    }
    if (row->kind == OV_VALUE_ARRAY) {
        const uint64_t count = ov_array_count(row);
        for (uint64_t j = 0; j < count; ++j) {
            const ov_value *element = ov_array_at(row, j);
            if (!ov_array_append(out,
                                 element != nullptr ? ov_value_copy(*element) : ov_value_null())) {
                return false;
            }
        }
        return true;
    }
    if (row->kind == OV_VALUE_MAP) {
        // Going through names rather than the row's own entries keeps cells aligned when keys
        // differ. With names [id, n], the row {"n": 5, "z": 9} gives [NULL, 5]: id is absent, and
        // z has no column.
        const uint64_t count = ov_array_count(names);
        for (uint64_t j = 0; j < count; ++j) {
            const ov_value *cell = ov_map_item(row, ov_array_at(names, j));
            if (!ov_array_append(out, cell != nullptr ? ov_value_copy(*cell) : ov_value_null())) {
                return false;
            }
        }
        return true;
    }
    return ov_array_append(out, ov_value_copy(*row));
}

// Builds an ARRAY of ARRAYs, with the names as its first element when a header is wanted. The
// names are worked out even without a header, because map rows need them to order their cells.
bool shape_table(const ov_value *rows, const ov_value *columns, bool header, ov_value *out,
                 zarno_database_error *error) {
    *out = ov_value_array();
    const uint64_t count = rows != nullptr ? ov_array_count(rows) : 0;
    // With no rows the table is empty and carries no header either, even when the reply lists
    // columns.
    if (count == 0) {
        return true;
    }
    ov_value names = ov_value_array();
    bool ok = append_names(&names, columns, rows);
    if (ok && header && ov_array_count(&names) > 0) {
        // A copy goes into the table because the loop below still reads names.
        ok = ov_array_append(out, ov_value_copy(names));
    }
    for (uint64_t r = 0; ok && r < count; ++r) {
        ov_value row;
        ok = row_as_array(ov_array_at(rows, r), &names, &row);
        // A row that failed to build is released and the comma expression yields false, which ends
        // the loop. A finished row is handed to the table.
        ok = ok ? ov_array_append(out, row) : (ov_value_release(&row), false);
    }
    ov_value_release(&names);
    // All failures above are allocation failures and meet here, after names has been released; the
    // partial table goes too.
    if (!ok) {
        ov_value_release(out);
        return out_of_memory(error, "cannot allocate OstraDB table result");
    }
    return true;
}

// Handles the shapes other than a table. With one, the result is the first row as a MAP; with
// value, the first entry of that row; otherwise an ARRAY of MAPs. If both flags are set, one wins.
bool shape_rows(const ov_value *rows, const ov_value *columns, bool one, bool value, ov_value *out,
                zarno_database_error *error) {
    const uint64_t count = rows != nullptr ? ov_array_count(rows) : 0;
    if (one || value) {
        *out = ov_value_null();
        // No rows is not an error: one and value both give NULL, while the plain form gives an
        // empty ARRAY.
        if (count == 0) {
            return true;
        }
        ov_value first;
        if (!row_as_map(ov_array_at(rows, 0), columns, &first)) {
            return out_of_memory(error, "cannot allocate OstraDB query result");
        }
        if (one) {
            *out = first;
        } else {
            // The value asked for is the first entry of the row's map; a row without entries
            // leaves the NULL set above. The entry is copied because the map holding it is
            // released next.
            if (ov_map_count(&first) > 0) {
                *out = ov_value_copy(ov_map_entry_item(&first, 0)->value);
            }
            ov_value_release(&first);
        }
        return true;
    }
    *out = ov_value_array();
    for (uint64_t r = 0; r < count; ++r) {
        ov_value row;
        // Rows are converted and appended one at a time, and a failure in either step discards
        // everything collected so far.
        if (!row_as_map(ov_array_at(rows, r), columns, &row) || !ov_array_append(out, row)) {
            ov_value_release(out);
            return out_of_memory(error, "cannot allocate OstraDB query result");
        }
    }
    return true;
}

// Comments do not nest and a backslash has no meaning in the server's lexer.
constexpr zdb_sql_dialect kOstra = {false, false};

// State shared between zdb_ostradb_bind_sql and the scanner's callback. used is the position of
// the next parameter and stays at or below supplied; after a complete scan the two must be equal.
struct substitution {
    const ov_value *parameters;
    size_t supplied;
    size_t used;
    bool recorded;  // the scan stopped on an error already recorded
    zarno_database_error *error;
};

// Called by the scanner for a placeholder; writes the next parameter in its place. Parameters are
// consumed strictly in order, one for each call, and returning false stops the scan.
bool substitute(void *context, ov_text_buffer *out) {
    auto *sub = static_cast<substitution *>(context);
    // Checked before the array is read. With two placeholders and one parameter, the second call
    // finds used at 1 and supplied at 1 and refuses.
    if (sub->used == sub->supplied) {
        sub->recorded = true;
        return fail(sub->error, ZARNO_DATABASE_SQL_ERROR,
                    "OstraDB SQL has more placeholders than supplied parameters");
    }
    const appended outcome =
        append_parameter(out, ov_array_at(sub->parameters, sub->used++), sub->error);
    // Only a refusal has filled in the error. A failed allocation leaves recorded false, which
    // tells the binder to report it.
    sub->recorded = outcome == appended::refused;
    return outcome == appended::ok;
}

// Binds the parameters and runs the text on the client. connection->client must point to an
// OstraDB client, since the cast cannot check it. The bound text is freed whether or not the call
// succeeds.
bool send(zarno_database_connection *connection, const char *sql, const ov_value *parameters,
          ov_value *response, zarno_database_error *error) {
    char *text = nullptr;
    if (!zdb_ostradb_bind_sql(sql, parameters, &text, error)) {
        return false;
    }
    auto *client = static_cast<zarno_ostradb_client *>(connection->client);
    const bool ok = zarno_ostradb_client_sql(client, text, response, error);
    std::free(text);
    return ok;
}

}  // namespace

// Looks up a text key and returns a pointer into the map, valid as long as the map's entry is.
// Anything other than a MAP gives NULL, so lookups can be chained without checking each step.
const ov_value *zdb_map_get_const(const ov_value *map, const char *key) {
    if (map == nullptr || map->kind != OV_VALUE_MAP || key == nullptr) {
        return nullptr;
    }
    ov_value name = ov_value_string(key);
    const ov_value *found = ov_map_item(map, &name);
    // The temporary key served only the lookup; found refers to the map's item and not to this
    // key.
    ov_value_release(&name);
    return found;
}

// Copies the text in runs instead of byte by byte. For it's, the loop appends the run it' and
// restarts at the same quote, and the last append adds 's, giving 'it''s' with the outer quotes.
// On failure the buffer may hold part of a literal.
bool zdb_sql_append_quoted(ov_text_buffer *buffer, const char *text) {
    if (!zpg_buffer_append(buffer, "'")) {
        return false;
    }
    const char *start = text;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\'') {
            if (!zpg_buffer_append_n(buffer, start, static_cast<uint64_t>(p + 1 - start))) {
                return false;
            }
            start = p;  // the quote starts the next run, so it is written twice
        }
    }
    return zpg_buffer_append(buffer, start) && zpg_buffer_append(buffer, "'");
}

bool zdb_ostradb_bind_sql(const char *sql, const ov_value *parameters, char **out,
                          zarno_database_error *error) {
    *out = nullptr;
    // Both a null pointer and a NULL value mean no parameters. A MAP is refused, because
    // placeholders are matched by position and not by name.
    if (parameters != nullptr && parameters->kind != OV_VALUE_NULL &&
        parameters->kind != OV_VALUE_ARRAY) {
        return fail(error, ZARNO_DATABASE_TYPE_ERROR,
                    "OstraDB parameters must be supplied as an ARRAY");
    }
    substitution sub = {parameters, 0, 0, false, error};
    sub.supplied = parameters != nullptr && parameters->kind == OV_VALUE_ARRAY
                       ? static_cast<size_t>(ov_array_count(parameters))
                       : 0;
    ov_text_buffer buffer = {};
    // The SQL is measured with strlen, so it must be a valid NUL-terminated text; this function
    // does not test it for null.
    const zdb_sql_scan outcome =
        zdb_sql_scan_placeholders(sql, std::strlen(sql), kOstra, substitute, &sub, &buffer);
    // Whatever was written before the scan stopped is discarded, and *out stays NULL on every
    // failing path.
    if (outcome != zdb_sql_scan::ok) {
        std::free(buffer.data);
        if (outcome == zdb_sql_scan::no_memory) {
            return out_of_memory(error, "cannot allocate OstraDB SQL text");
        }
        // The callback stopped the scan without recording anything, which happens when a parameter
        // could not be appended for lack of memory.
        if (!sub.recorded) {
            return out_of_memory(error, "cannot encode OstraDB SQL parameters");
        }
        return false;
    }
    // Too many placeholders were already refused during the scan, so a difference here means
    // parameters were left over, for example 1 placeholder but 2 parameters.
    if (sub.used != sub.supplied) {
        std::free(buffer.data);
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_SQL_ERROR, 0, "ZDB4207",
            "OstraDB SQL contains %zu placeholder%s but received %zu parameter%s", sub.used,
            sub.used == 1 ? "" : "s", sub.supplied, sub.supplied == 1 ? "" : "s");
        return false;
    }
    *out = buffer.data;
    return true;
}

// Tries the keys in the order given at one level, then goes down into "last_result" and repeats.
// An outer match therefore wins over an inner one, and a key whose value is not an INTEGER is
// passed over. {"last_result": {"changes": 3}} gives 3. The result 0 can mean either a real zero
// or that nothing was found.
int64_t zdb_ostradb_response_integer(const ov_value *response, const char *const *keys,
                                     size_t key_count) {
    // Nesting is bounded by the decoder's depth limit.
    while (response != nullptr && response->kind == OV_VALUE_MAP) {
        for (size_t k = 0; k < key_count; ++k) {
            const ov_value *v = zdb_map_get_const(response, keys[k]);
            if (v != nullptr && v->kind == OV_VALUE_INTEGER) {
                return v->as.integer;
            }
        }
        response = zdb_map_get_const(response, "last_result");
    }
    return 0;
}

// Searches in a fixed order: "rows" on this level, then "last_result", then the entries of
// "results". Both outputs stay NULL unless a row ARRAY is found, and an empty row ARRAY counts as
// found.
bool zdb_ostradb_find_rows_in_map(const ov_value *response, const ov_value **rows,
                                  const ov_value **columns) {
    *rows = nullptr;
    *columns = nullptr;
    if (response == nullptr || response->kind != OV_VALUE_MAP) {
        return false;
    }
    const ov_value *found = zdb_map_get_const(response, "rows");
    if (found != nullptr && found->kind == OV_VALUE_ARRAY) {
        *rows = found;
        *columns = zdb_map_get_const(response, "columns");
        return true;
    }
    const ov_value *last = zdb_map_get_const(response, "last_result");
    // Once "last_result" exists its answer is final; "results" is not tried even if no rows turn
    // up inside it.
    if (last != nullptr) {
        return zdb_ostradb_find_rows_in_map(last, rows, columns);
    }
    const ov_value *results = zdb_map_get_const(response, "results");
    if (results == nullptr || results->kind != OV_VALUE_ARRAY) {
        return false;
    }
    // Runs from the last entry to the first, so the latest statement that has rows supplies them.
    // The decrement happens in the test, so three entries are visited as 2, 1, 0 and the unsigned
    // index is safe for an empty list.
    for (uint64_t i = ov_array_count(results); i-- > 0;) {
        const ov_value *element = ov_array_at(results, i);
        if (element == nullptr || element->kind != OV_VALUE_MAP) {
            continue;
        }
        // An entry may wrap its reply in "result" or "response"; without either, the entry itself
        // is searched as a reply.
        const ov_value *inner = zdb_map_get_const(element, "result");
        if (inner == nullptr) {
            inner = zdb_map_get_const(element, "response");
        }
        if (zdb_ostradb_find_rows_in_map(inner != nullptr ? inner : element, rows, columns)) {
            return true;
        }
    }
    return false;
}

// Accepts a column given as a plain string or as a MAP with "name" or "column". The buffer must
// hold 128 bytes; longer names are cut to 127 bytes and a terminator.
void zdb_ostradb_column_name(const ov_value *columns, size_t index, char name[128]) {
    const ov_value *element = columns != nullptr && columns->kind == OV_VALUE_ARRAY
                                  ? ov_array_at(columns, index)
                                  : nullptr;
    const ov_value *text = nullptr;
    if (element != nullptr && element->kind == OV_VALUE_MAP) {
        text = zdb_map_get_const(element, "name");
        // "column" is tried only when "name" is absent. A "name" that is not a string leads to the
        // numbered name below.
        if (text == nullptr) {
            text = zdb_map_get_const(element, "column");
        }
    } else if (element != nullptr && element->kind == OV_VALUE_STRING) {
        text = element;
    }
    if (text != nullptr && text->kind == OV_VALUE_STRING) {
        std::snprintf(name, 128, "%s", ov_value_string_data(text));
    } else {
        // index counts from 0 and the name from 1, so index 0 gives column1.
        std::snprintf(name, 128, "column%zu", index + 1);
    }
}

bool zdb_ostradb_shape_response(const ov_value *response, bool one, bool value, bool table,
                                bool header, ov_value *out, zarno_database_error *error) {
    const ov_value *rows = nullptr;
    const ov_value *columns = nullptr;
    // The return value is not needed: without rows both pointers stay NULL, and the shaping
    // functions treat that as an empty result instead of an error.
    zdb_ostradb_find_rows_in_map(response, &rows, &columns);
    // table takes precedence over one and value, which are ignored in that case; header matters
    // only here.
    if (table) {
        return shape_table(rows, columns, header, out, error);
    }
    return shape_rows(rows, columns, one, value, out, error);
}

bool zdb_ostradb_execute(zarno_database_connection *connection, const char *sql,
                         const ov_value *parameters, ov_value *out, zarno_database_error *error) {
    // Alternative spellings in order of preference. The counts 4 and 3 passed below are the
    // lengths of these two lists and must change with them.
    static const char *const kChanges[] = {"affected_rows", "rows_affected", "changes",
                                           "row_count"};
    static const char *const kInsertId[] = {"last_insert_id", "insert_id", "last_id"};
    ov_value response = ov_value_null();
    // When sending fails, the connection keeps the change count and insert id of the previous
    // statement, and *out is not written.
    if (!send(connection, sql, parameters, &response, error)) {
        return false;
    }
    const int64_t changes = zdb_ostradb_response_integer(&response, kChanges, 4);
    // The connection's field has 32 bits, so the count is clamped to fit: 3000000000 is stored as
    // 2147483647, while *out still receives the full number.
    connection->changes = static_cast<int32_t>(changes > INT32_MAX   ? INT32_MAX
                                               : changes < INT32_MIN ? INT32_MIN
                                                                     : changes);
    connection->last_insert_id = zdb_ostradb_response_integer(&response, kInsertId, 3);
    ov_value_release(&response);
    *out = ov_value_integer(changes);
    return true;
}

bool zdb_ostradb_query(zarno_database_connection *connection, const char *sql,
                       const ov_value *parameters, bool one, bool value, bool table, bool header,
                       ov_value *out, zarno_database_error *error) {
    ov_value response = ov_value_null();
    if (!send(connection, sql, parameters, &response, error)) {
        return false;
    }
    // Cells are copied out of the response while it is still alive; the rows found in it would
    // dangle after the release below.
    const bool ok = zdb_ostradb_shape_response(&response, one, value, table, header, out, error);
    ov_value_release(&response);
    return ok;
}
