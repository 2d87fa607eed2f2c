// CreateTableFromJson. Everything about the source is checked before the database is touched,
// so a refused source leaves it unchanged; after "BEGIN" every failure rolls back and the
// caller sees the first error. Identifiers are always quoted and values always travel as
// parameters, so neither field names nor data can change the statements.
#include "database/core/table_from_json.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/core/db_text.h"
#include "database/core/server_provider.h"
#include "runtime/json.h"
#include "runtime/platform/platform.h"
#include "runtime/utf8.h"

namespace {

// A limit refuses only what is greater than it, so a source of exactly 16777216 bytes or 100000
// records still passes. kMaxNestedBytes is the one applied after "BEGIN": field_parameter tests it
// while rows are being inserted, so that refusal ends in a rollback.
constexpr size_t kMaxSourceBytes = 16777216;
constexpr size_t kMaxRecords = 100000;
constexpr size_t kMaxFields = 1024;
constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxNestedBytes = 1048576;

// A column's position in the plan is also its index in by_folded_name, in the `values` workspaces
// and, after rec_no, in the INSERT parameters. The vector must therefore not be reordered once
// plan_columns has filled it.
struct column {
    const char *name;  // borrowed from the first record, which the plan keeps alive
    size_t length;
    // Starts as ZDB_JSON_NULL, meaning that no value has shown a type yet; after validate_records
    // succeeds no column still has it.
    uint32_t type;
};

// Nothing here releases `source` by itself: zdb_create_table_from_json does it by hand, and only
// after the last use of `columns`, whose names point into that value.
struct table_plan {
    ov_value source = ov_value_null();  // the decoded or shared source, released at the end
    std::vector<column> columns;
    // Maps a folded name to its position in `columns`. Insertion and lookup both go through fold,
    // so a later record may write "ID" for a field the first record calls "Id".
    std::unordered_map<std::string, size_t> by_folded_name;
    std::string scratch;  // the folded form of the name being looked up
};

// Indexed by zdb_json_column_type, so the order of the entries must follow that enumeration. The
// columns of kSqlTypes follow the same order.
const char *const kTypeNames[] = {"NULL",   "LOGICAL", "INTEGER",  "NUMBER", "DECIMAL",
                                  "STRING", "DATE",    "DATETIME", "JSON"};

// Column type names by provider (SQLite, OstraDB, PostgreSQL), indexed by column type.
const char *const kSqlTypes[3][9] = {
    {"TEXT", "INTEGER", "INTEGER", "REAL", "NUMERIC", "TEXT", "TEXT", "TEXT", "TEXT"},
    {"STRING", "BOOLEAN", "INTEGER", "DOUBLE", "DECIMAL", "STRING", "DATE", "DATETIME", "JSON"},
    {"TEXT", "BOOLEAN", "BIGINT", "DOUBLE PRECISION", "NUMERIC", "TEXT", "DATE", "TIMESTAMP",
     "JSONB"},
};

// The row is found by subtraction, so the provider constants must be consecutive in the order of
// the rows, and the type must lie from 0 to 8. For example, ZDB_JSON_DECIMAL is 4 and gives
// "NUMERIC" for SQLite.
const char *sql_type(uint32_t provider, uint32_t type) {
    return kSqlTypes[provider - ZDB_PROVIDER_SQLITE][type];
}

// Returns false in every case, so a check can end in `return fail(...)`. Where the message comes
// from the heap, callers use zarno_database_error_set_internal directly, because they still have
// to free that text after it has been formatted.
bool fail(zarno_database_error *error, uint32_t status, const char *code, const char *format,
          auto... args) {
    zarno_database_error_set_internal(error, status, 0, code, format, args...);
    return false;
}

// The result is plan.scratch itself, overwritten by the next call, so a caller that keeps the name
// must copy it. Folding goes byte by byte and covers ASCII letters alone; names that differ in the
// case of an accented letter remain two columns.
const std::string &fold(table_plan &plan, const char *bytes, size_t length) {
    plan.scratch.assign(bytes, length);
    for (char &c : plan.scratch) {
        c = static_cast<char>(ov_ascii_to_lower(static_cast<unsigned char>(c)));
    }
    return plan.scratch;
}

// "REC_NO" and "Rec_No" are caught as well. SQLite matches column names without regard to ASCII
// case even when they are quoted, so such a field would collide with the key column.
bool is_rec_no(const char *bytes, size_t length) {
    return ov_ascii_iequal_text(bytes, length, "rec_no");
}

// Kinds from LOGICAL to DATETIME are returned unchanged as column types, so the two enumerations
// must keep the same numbers there. ZDB_JSON_NULL comes back for a null value and also for a kind
// that has no column type; a caller that must tell them apart tests for null first.
uint32_t type_of_kind(uint32_t kind) {
    if (kind >= OV_VALUE_LOGICAL && kind <= OV_VALUE_DATETIME) {
        return kind;
    }
    return kind == OV_VALUE_ARRAY || kind == OV_VALUE_MAP ? ZDB_JSON_JSON : ZDB_JSON_NULL;
}

// On success plan.source holds a value that has to be released later. The byte limit concerns JSON
// text in both branches: a STRING is measured as it stands, a MAP or ARRAY by the length of its
// encoding.
bool read_source(const ov_value *source, table_plan &plan, zarno_database_error *error) {
    if (source->kind == OV_VALUE_STRING) {
        const char *text = ov_value_string_data(source);
        const uint64_t length = ov_value_string_length(source);
        // The decoder receives a pointer without a length and stops at the first NUL byte. Without
        // this test, a complete JSON text followed by a NUL and more bytes would be accepted on
        // the strength of its first part.
        if (std::memchr(text, '\0', length) != nullptr) {
            return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4300",
                        "JSON source string contains an embedded NUL byte");
        }
        if (length > kMaxSourceBytes) {
            return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4300",
                        "JSON source exceeds the %u-byte limit", unsigned(kMaxSourceBytes));
        }
        char *message = nullptr;
        if (!ov_json_decode_value(text, &plan.source, &message)) {
            zarno_database_error_set_internal(error, ZARNO_DATABASE_TYPE_ERROR, 0, "ZDB4300",
                                              "cannot decode CREATE TABLE JSON source: %s",
                                              message != nullptr ? message : "invalid JSON");
            // Freed only after the error text has been formatted from it; free accepts the NULL
            // for which "invalid JSON" stood in.
            std::free(message);
            return false;
        }
        return true;
    }
    if (source->kind == OV_VALUE_MAP || source->kind == OV_VALUE_ARRAY) {
        char *text = nullptr;
        char *message = nullptr;
        // The encoding is a check and a measurement: it fails for a value that has no JSON form,
        // and its length is held to the limit. The text is then dropped and the value itself goes
        // into the plan, so the kinds of the original values decide the column types.
        if (!ov_json_encode_value(source, &text, &message)) {
            zarno_database_error_set_internal(
                error, ZARNO_DATABASE_TYPE_ERROR, 0, "ZDB4300",
                "cannot encode CREATE TABLE JSON source: %s",
                message != nullptr ? message : "unsupported or cyclic value");
            std::free(message);
            return false;
        }
        const size_t length = std::strlen(text);
        std::free(text);
        if (length > kMaxSourceBytes) {
            return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4300",
                        "JSON source exceeds the %u-byte limit", unsigned(kMaxSourceBytes));
        }
        plan.source = ov_value_copy(*source);
        return true;
    }
    return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4300",
                "CREATE TABLE JSON source must be a JSON string, MAP, or ARRAY of MAP records");
}

// The records: the ARRAY's elements or the one MAP. `count` receives their number.
bool find_records(const table_plan &plan, size_t *count, zarno_database_error *error) {
    // Elements are counted here but not looked at; whether they are MAPs is left to plan_columns
    // and validate_records. `count` is written only on success.
    if (plan.source.kind == OV_VALUE_ARRAY) {
        const uint64_t n = ov_array_count(&plan.source);
        if (n == 0) {
            return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4301",
                        "JSON record array must contain at least one object");
        }
        if (n > kMaxRecords) {
            return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4301",
                        "JSON source contains %zu records; the limit is %u", size_t(n),
                        unsigned(kMaxRecords));
        }
        *count = static_cast<size_t>(n);
        return true;
    }
    // A lone object is treated as one record: {"a":1} yields the same single row as [{"a":1}].
    if (plan.source.kind == OV_VALUE_MAP) {
        *count = 1;
        return true;
    }
    return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4301",
                "JSON source must contain one object or a nonempty array of objects");
}

// The pointer is borrowed from plan.source and ends with it. For a MAP the index is ignored, which
// is correct because find_records then reports a count of 1.
const ov_value *record_at(const table_plan &plan, size_t index) {
    return plan.source.kind == OV_VALUE_ARRAY ? ov_array_at(&plan.source, index) : &plan.source;
}

// The first record alone decides which columns exist, their order and their spelling. Later
// records may leave fields out but cannot add any, so nothing has to be merged.
bool plan_columns(table_plan &plan, zarno_database_error *error) {
    const ov_value *first = record_at(plan, 0);
    if (first == nullptr || first->kind != OV_VALUE_MAP || ov_map_count(first) == 0) {
        return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4301",
                    "the first JSON record must be a nonempty object");
    }
    const uint64_t fields = ov_map_count(first);
    if (fields > kMaxFields) {
        return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302",
                    "the first JSON record contains %zu fields; the limit is %u", size_t(fields),
                    unsigned(kMaxFields));
    }
    plan.columns.reserve(static_cast<size_t>(fields));
    for (uint64_t i = 0; i < fields; ++i) {
        const ov_value &key = ov_map_entry_item(first, i)->key;
        if (key.kind != OV_VALUE_STRING) {
            return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302",
                        "JSON object field names must be strings");
        }
        const char *name = ov_value_string_data(&key);
        const size_t length = static_cast<size_t>(ov_value_string_length(&key));
        if (!zdb_json_validate_name("JSON field", name, length, error)) {
            return false;
        }
        if (is_rec_no(name, length)) {
            return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302",
                        "JSON field '%.*s' conflicts with the automatically generated rec_no "
                        "primary key",
                        int(length), name);
        }
        // fold leaves the lowered name in plan.scratch, and the emplace below stores it from
        // there, so nothing may call fold in between. Example: "Id" is stored as "id" with
        // position 0; a later "ID" folds to "id", finds position 0 and is refused with both
        // spellings in the message.
        auto found = plan.by_folded_name.find(fold(plan, name, length));
        if (found != plan.by_folded_name.end()) {
            return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302",
                        "JSON fields '%s' and '%.*s' conflict case-insensitively",
                        plan.columns[found->second].name, int(length), name);
        }
        plan.by_folded_name.emplace(plan.scratch, plan.columns.size());
        plan.columns.push_back({name, length, ZDB_JSON_NULL});
    }
    return true;
}

// The column a member belongs to, or SIZE_MAX.
size_t column_of(table_plan &plan, const char *name, size_t length) {
    // The lookup overwrites plan.scratch, which is why the plan is not const here although its
    // columns stay as they are.
    auto found = plan.by_folded_name.find(fold(plan, name, length));
    return found == plan.by_folded_name.end() ? SIZE_MAX : found->second;
}

// Checks every record and infers the column types; `values` is a workspace of one slot per
// column.
bool validate_records(table_plan &plan, size_t count, zarno_database_error *error) {
    // A slot points at the value the current record gives for that column, or is null if the
    // record has none. Members can thus come in any order, and a second member for one column
    // shows up as an occupied slot.
    std::vector<const ov_value *> values(plan.columns.size());
    for (size_t r = 0; r < count; ++r) {
        // Messages count records from 1, the same number the record would receive as its rec_no.
        const size_t n = r + 1;
        const ov_value *record = record_at(plan, r);
        if (record == nullptr || record->kind != OV_VALUE_MAP) {
            return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4301",
                        "JSON record %zu is %s; every record must be an object", n,
                        record == nullptr ? "missing" : ov_value_kind_name(record->kind));
        }
        // Without this reset a field missing from this record would show the previous record's
        // value, and a field present in both would be reported as a duplicate.
        std::fill(values.begin(), values.end(), nullptr);
        const uint64_t members = ov_map_count(record);
        for (uint64_t m = 0; m < members; ++m) {
            const ov_map_entry *entry = ov_map_entry_item(record, m);
            if (entry->key.kind != OV_VALUE_STRING) {
                return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302",
                            "JSON record %zu contains a non-string field name", n);
            }
            const char *name = ov_value_string_data(&entry->key);
            const size_t length = static_cast<size_t>(ov_value_string_length(&entry->key));
            // For the first record the name checks repeat those of plan_columns; for later records
            // this is where their names are validated before being folded and looked up.
            if (!zdb_json_validate_name("JSON field", name, length, error)) {
                return false;
            }
            if (is_rec_no(name, length)) {
                return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302",
                            "JSON record %zu contains reserved field '%.*s'", n, int(length), name);
            }
            const size_t c = column_of(plan, name, length);
            if (c == SIZE_MAX) {
                return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4303",
                            "JSON record %zu introduces field '%.*s', which is absent from the "
                            "first record",
                            n, int(length), name);
            }
            // Reached when one record spells a column twice, such as "a" and "A": both fold to "a"
            // and the slot is already taken. insert_records relies on this refusal, since it fills
            // its slots without looking.
            if (values[c] != nullptr) {
                return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302",
                            "JSON record %zu contains case-conflicting duplicate field '%.*s'", n,
                            int(length), name);
            }
            values[c] = &entry->value;
        }
        for (size_t c = 0; c < plan.columns.size(); ++c) {
            const ov_value *value = values[c];
            // An absent field and an explicit null say nothing about the type, and field_parameter
            // later turns both into a NULL parameter.
            if (value == nullptr || value->kind == OV_VALUE_NULL) {
                continue;
            }
            column &col = plan.columns[c];
            const uint32_t type = type_of_kind(value->kind);
            // Nulls were skipped above, so ZDB_JSON_NULL can only mean a kind without a column
            // type here.
            if (type == ZDB_JSON_NULL) {
                return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4303",
                            "JSON record %zu field '%s' has unsupported Zarno type %s", n, col.name,
                            ov_value_kind_name(value->kind));
            }
            // The first value that is not null fixes the type, and it is not widened afterwards. A
            // NUMBER followed by an INTEGER passes, but an INTEGER followed by a NUMBER is
            // refused, so the order of the records matters.
            if (col.type == ZDB_JSON_NULL) {
                col.type = type;
            } else if (!zdb_json_type_compatible(col.type, value->kind)) {
                return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4303",
                            "JSON record %zu field '%s' has type %s but the inferred column type "
                            "is %s",
                            n, col.name, zdb_json_column_type_name(type),
                            zdb_json_column_type_name(col.type));
            }
        }
    }
    // A field that is null or absent in all records gives no evidence of its type and becomes
    // STRING, which is TEXT in SQLite.
    for (column &col : plan.columns) {
        if (col.type == ZDB_JSON_NULL) {
            col.type = ZDB_JSON_STRING;
        }
    }
    return true;
}

// Both statements grow in the same loop, so their columns come in the same order. For table t with
// id INTEGER and tag STRING on SQLite the results are CREATE TABLE "t" ("rec_no" INTEGER PRIMARY
// KEY, "id" INTEGER, "tag" TEXT) and INSERT INTO "t" ("rec_no", "id", "tag") VALUES (?, ?, ?).
bool build_statements(const table_plan &plan, const ov_value *table, uint32_t provider,
                      ov_text_buffer *create, ov_text_buffer *insert) {
    const char *name = ov_value_string_data(table);
    const size_t length = static_cast<size_t>(ov_value_string_length(table));
    // SQLite makes a column an alias of its rowid only when the type is spelled INTEGER, so BIGINT
    // is kept for PostgreSQL.
    const char *key =
        provider == ZDB_PROVIDER_POSTGRESQL ? " BIGINT PRIMARY KEY" : " INTEGER PRIMARY KEY";
    // The first failed append makes `ok` false and skips everything after it. The buffers may then
    // hold half a statement, which the caller frees without running.
    bool ok = zpg_buffer_append(create, "CREATE TABLE ") &&
              zdb_json_append_identifier(create, name, length) && zpg_buffer_append(create, " (") &&
              zdb_json_append_identifier(create, "rec_no", 6) && zpg_buffer_append(create, key) &&
              zpg_buffer_append(insert, "INSERT INTO ") &&
              zdb_json_append_identifier(insert, name, length) && zpg_buffer_append(insert, " (") &&
              zdb_json_append_identifier(insert, "rec_no", 6);
    for (size_t c = 0; ok && c < plan.columns.size(); ++c) {
        const column &col = plan.columns[c];
        ok = zpg_buffer_append(create, ", ") &&
             zdb_json_append_identifier(create, col.name, col.length) &&
             zpg_buffer_append(create, " ") &&
             zpg_buffer_append(create, sql_type(provider, col.type)) &&
             zpg_buffer_append(insert, ", ") &&
             zdb_json_append_identifier(insert, col.name, col.length);
    }
    // The first placeholder belongs to rec_no and the loop adds one for each column, so the total
    // is the number of columns plus one, exactly what insert_records puts into its array.
    ok = ok && zpg_buffer_append(create, ")") && zpg_buffer_append(insert, ") VALUES (?");
    for (size_t c = 0; ok && c < plan.columns.size(); ++c) {
        ok = zpg_buffer_append(insert, ", ?");
    }
    return ok && zpg_buffer_append(insert, ")");
}

// The parameter of one field: NULL, the value itself, or an ARRAY or MAP as its JSON text.
bool field_parameter(const ov_value *value, ov_value *out, zarno_database_error *error) {
    if (value == nullptr || value->kind == OV_VALUE_NULL) {
        *out = ov_value_null();
        return true;
    }
    if (value->kind != OV_VALUE_ARRAY && value->kind != OV_VALUE_MAP) {
        *out = ov_value_copy(*value);
        return true;
    }
    char *text = nullptr;
    char *message = nullptr;
    if (!ov_json_encode_value(value, &text, &message)) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_TYPE_ERROR, 0, "ZDB4303",
                                          "cannot encode nested JSON value: %s",
                                          message != nullptr ? message : "encoding failed");
        std::free(message);
        return false;
    }
    // An oversized nested value is noticed only now, when earlier rows may already be in the
    // table. Returning false stops insert_records, and create_and_fill then rolls those rows back.
    const size_t length = std::strlen(text);
    if (length > kMaxNestedBytes) {
        std::free(text);
        return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4303",
                    "nested JSON value exceeds the %u-byte limit", unsigned(kMaxNestedBytes));
    }
    *out = ov_value_string_n(text, length);
    std::free(text);
    return true;
}

// Depends on validate_records having accepted this plan: records are not tested for null, keys are
// taken to be strings, and column_of is taken to find a column. `insert` must come from
// build_statements for the same plan.
bool insert_records(zarno_database_connection *connection, table_plan &plan, size_t count,
                    const char *insert, zarno_database_error *error) {
    std::vector<const ov_value *> values(plan.columns.size());
    for (size_t r = 0; r < count; ++r) {
        const ov_value *record = record_at(plan, r);
        std::fill(values.begin(), values.end(), nullptr);
        const uint64_t members = ov_map_count(record);
        for (uint64_t m = 0; m < members; ++m) {
            const ov_map_entry *entry = ov_map_entry_item(record, m);
            // Validation left at most one member per column.
            const size_t c = column_of(plan, ov_value_string_data(&entry->key),
                                       static_cast<size_t>(ov_value_string_length(&entry->key)));
            values[c] = &entry->value;
        }
        // Built anew for each record in the order of the placeholders: rec_no first, then the
        // columns. A first record {"id":7,"tag":null} gives 1, 7, NULL.
        ov_value parameters = ov_value_array();
        if (!ov_array_append(&parameters, ov_value_integer(static_cast<int64_t>(r + 1)))) {
            ov_value_release(&parameters);
            return fail(error, ZARNO_DATABASE_OUT_OF_MEMORY, "ZDB4009",
                        "cannot allocate rec_no parameter");
        }
        // Walking the slots instead of the record's members yields column order and a NULL for
        // each field the record leaves out.
        for (const ov_value *value : values) {
            ov_value parameter;
            if (!field_parameter(value, &parameter, error)) {
                ov_value_release(&parameters);
                return false;
            }
            if (!ov_array_append(&parameters, parameter)) {
                ov_value_release(&parameters);
                return fail(error, ZARNO_DATABASE_OUT_OF_MEMORY, "ZDB4009",
                            "cannot allocate JSON row parameters");
            }
        }
        // The parameters are released before the outcome is looked at, so success and failure
        // share one release.
        const bool ran = zdb_json_execute_sql(connection, insert, &parameters, error);
        ov_value_release(&parameters);
        if (!ran) {
            return false;
        }
    }
    return true;
}

bool create_and_fill(zarno_database_connection *connection, const ov_value *table, table_plan &plan,
                     size_t count, bool schema_only, const char *create, const char *insert,
                     zarno_database_error *error) {
    // Until "BEGIN" has succeeded there is no transaction, so this return does not roll back; the
    // failures below do.
    if (!zdb_open_connection(connection, error) ||
        !zdb_json_execute_sql(connection, "BEGIN", nullptr, error)) {
        return false;
    }
    if (!zdb_json_execute_sql(connection, create, nullptr, error)) {
        // The case is recognised by the wording of the provider's message, which contains this
        // phrase in both SQLite and PostgreSQL. Other failures of CREATE TABLE keep the code and
        // text they came with.
        if (zdb_json_contains_ascii_ci(error->message)) {
            char *message = error->message;
            // Detaching the old text leaves it owned by this function, so it can be an argument of
            // the new message for the same error object and be freed afterwards.
            error->message = nullptr;
            zarno_database_error_set_internal(error, ZARNO_DATABASE_SQL_ERROR, error->native_code,
                                              "ZDB4305", "table '%.*s' already exists: %s",
                                              int(ov_value_string_length(table)),
                                              ov_value_string_data(table), message);
            std::free(message);
        }
        zdb_json_rollback_preserving_error(connection, error);
        return false;
    }
    // With schema_only the inserts are skipped and the empty table is still committed. A failed
    // "COMMIT" is rolled back too, because SQLite can refuse one and leave the transaction open.
    if ((!schema_only && !insert_records(connection, plan, count, insert, error)) ||
        !zdb_json_execute_sql(connection, "COMMIT", nullptr, error)) {
        zdb_json_rollback_preserving_error(connection, error);
        return false;
    }
    return true;
}

}  // namespace

bool zdb_json_validate_name(const char *what, const char *bytes, size_t length,
                            zarno_database_error *error) {
    const char *label = what != nullptr ? what : "database identifier";
    if (length == 0) {
        return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302", "%s name must not be empty",
                    label);
    }
    // The limit counts bytes, not characters: 512 two-byte characters fill it.
    if (length > kMaxNameBytes) {
        return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302",
                    "%s name exceeds the %u-byte limit", label, unsigned(kMaxNameBytes));
    }
    if (!ov_utf8_valid(bytes, length)) {
        return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302", "%s name is not valid UTF-8",
                    label);
    }
    // Bytes from 128 up belong to multi-byte characters and pass. NUL is below 32 and is refused,
    // so an accepted name can be printed with a plain %s, as plan_columns does.
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 32 || c == 127) {
            return fail(error, ZARNO_DATABASE_TYPE_ERROR, "ZDB4302",
                        "%s name contains a control character at byte %zu", label, i);
        }
    }
    return true;
}

// Copies runs that end in a quote and starts the next run at that same quote. For a"b the opening
// quote is followed by the run a", then by the run "b and the closing quote, giving "a""b". A
// failed append leaves the buffer incomplete.
bool zdb_json_append_identifier(ov_text_buffer *buffer, const char *bytes, size_t length) {
    if (!zpg_buffer_append(buffer, "\"")) {
        return false;
    }
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] == '"') {
            if (!zpg_buffer_append_n(buffer, bytes + start, i + 1 - start)) {
                return false;
            }
            start = i;  // the quote is written a second time with the next run
        }
    }
    return zpg_buffer_append_n(buffer, bytes + start, length - start) &&
           zpg_buffer_append(buffer, "\"");
}

bool zdb_json_execute_sql(zarno_database_connection *connection, const char *sql,
                          const ov_value *parameters, zarno_database_error *error) {
    // A server connection goes through its provider. The result starts as null so that it can be
    // released whether or not the execution got as far as filling it.
    if (connection->server != nullptr) {
        ov_value result = ov_value_null();
        const bool ok = zdb_open_connection(connection, error) &&
                        connection->server->execute(connection, sql, parameters, &result, error);
        ov_value_release(&result);
        return ok;
    }
    sqlite3_stmt *statement = nullptr;
    if (!zdb_prepare(connection, sql, parameters, &statement, error)) {
        return false;
    }
    int rc;
    // Rows are stepped over and dropped; the statement has finished its work only when
    // sqlite3_step reports something other than a row.
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    // sqlite3_errmsg describes the latest call on the connection, so it is read before
    // sqlite3_finalize. `rc` keeps the outcome for the return value.
    if (rc != SQLITE_DONE) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_SQL_ERROR, rc, "ZDB4306",
                                          "SQLite CREATE TABLE JSON operation failed for '%s': %s",
                                          connection->settings.spec.id,
                                          sqlite3_errmsg(connection->sqlite));
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

void zdb_json_rollback_preserving_error(zarno_database_connection *connection,
                                        zarno_database_error *error) {
    // Everything is copied first because the calls below write into the same error object that
    // these texts come from.
    const uint32_t status = error->status;
    const int32_t native = error->native_code;
    std::string code = error->code;
    std::string message =
        error->message != nullptr ? error->message : "CREATE TABLE JSON operation failed";
    zarno_database_error scratch;
    zarno_database_error_init(&scratch);
    // "ROLLBACK" reports into `scratch`, so it cannot displace the first error. If it fails, the
    // code becomes ZDB4307 with the rollback's native code and both messages are joined; otherwise
    // the first error is put back, with ZDB4306 if it had no code.
    if (!zdb_json_execute_sql(connection, "ROLLBACK", nullptr, &scratch)) {
        zarno_database_error_set_internal(
            error, ZARNO_DATABASE_SQL_ERROR, scratch.native_code, "ZDB4307",
            "%s; transaction rollback also failed: %s", message.c_str(),
            scratch.message != nullptr ? scratch.message : "unknown rollback error");
    } else {
        zarno_database_error_set_internal(
            error, status, native, code.empty() ? "ZDB4306" : code.c_str(), "%s", message.c_str());
    }
    zarno_database_error_free(&scratch);
}

// Takes a raw value kind, not a column type, so ARRAY and MAP values may mix in one JSON column.
// The sole widening is an INTEGER in a NUMBER or DECIMAL column.
bool zdb_json_type_compatible(uint32_t column_type, uint32_t value_kind) {
    const uint32_t type = type_of_kind(value_kind);
    return type == column_type ||
           (value_kind == OV_VALUE_INTEGER &&
            (column_type == ZDB_JSON_NUMBER || column_type == ZDB_JSON_DECIMAL));
}

// A number outside the table gives "UNKNOWN", so a message can be built from any value.
const char *zdb_json_column_type_name(uint32_t type) {
    return type < std::size(kTypeNames) ? kTypeNames[type] : "UNKNOWN";
}

bool zdb_json_contains_ascii_ci(const char *text) {
    static const char kNeedle[] = "already exists";
    if (text == nullptr) {
        return false;
    }
    for (const char *p = text; *p != '\0'; ++p) {
        size_t k = 0;
        // The comparison cannot run past the end of the text, since its NUL differs from every
        // character of the phrase and stops the loop. The phrase must stay in lower case because
        // only the text is folded. "Table T Already Exists" matches at offset 8.
        while (kNeedle[k] != '\0' &&
               ov_ascii_to_lower(static_cast<unsigned char>(p[k])) == kNeedle[k]) {
            ++k;
        }
        if (kNeedle[k] == '\0') {
            return true;
        }
    }
    return false;
}

bool zdb_create_table_from_json(zarno_database_connection *connection, const ov_value *table_name,
                                const ov_value *source, bool schema_only, ov_value *out,
                                zarno_database_error *error) {
    if (table_name == nullptr || table_name->kind != OV_VALUE_STRING || source == nullptr) {
        return fail(error, ZARNO_DATABASE_INVALID_ARGUMENT, "ZDB4300",
                    "CreateTableFromJson expects a table-name STRING and JSON source");
    }
    if (!zdb_json_validate_name("table", ov_value_string_data(table_name),
                                static_cast<size_t>(ov_value_string_length(table_name)), error)) {
        return false;
    }
    table_plan plan;
    size_t count = 0;
    ov_text_buffer create = {};
    ov_text_buffer insert = {};
    // The order is fixed: each step reads what the one before it put into the plan, and the first
    // failure skips the rest and leaves its error in place.
    bool ok = read_source(source, plan, error) && find_records(plan, &count, error) &&
              plan_columns(plan, error) && validate_records(plan, count, error);
    if (ok && !build_statements(plan, table_name, connection->provider_kind, &create, &insert)) {
        ok = fail(error, ZARNO_DATABASE_OUT_OF_MEMORY, "ZDB4009",
                  "cannot construct CREATE TABLE SQL");
    }
    ok = ok && create_and_fill(connection, table_name, plan, count, schema_only, create.data,
                               insert.data, error);
    // Success and failure both pass through these releases. The buffers start out zeroed, so
    // freeing them is valid even if no statement was built. The source goes last because the
    // plan's column names point into it until the inserts are done.
    std::free(create.data);
    std::free(insert.data);
    ov_value_release(&plan.source);
    if (!ok) {
        return false;
    }
    // rec_no runs from 1 to count, so the last key equals the number of rows: three records give 3
    // for both fields, and schema_only gives 0. On failure neither these fields nor *out are
    // written here.
    const size_t inserted = schema_only ? 0 : count;
    connection->changes = static_cast<int32_t>(inserted);
    connection->last_insert_id = static_cast<int64_t>(inserted);
    *out = ov_value_integer(static_cast<int64_t>(inserted));
    return true;
}
