// Collecting database components from forms. Every setting a component lacks comes from the
// GUI schema's default for its control type, so a form saved before a property existed still
// yields a complete component.
#include "database/tooling/component_list.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "database/core/owned_spec.h"
#include "runtime/platform/platform.h"

namespace {

using text_field = char *zarno_database_component::*;

// Each owned text field must be listed here, because component_free walks this table to release a
// component. A new char * member left out of it would leak each time a list is freed.
constexpr text_field kTexts[] = {
    &zarno_database_component::id,
    &zarno_database_component::provider,
    &zarno_database_component::module,
    &zarno_database_component::file,
    &zarno_database_component::open_mode,
    &zarno_database_component::journal_mode,
    &zarno_database_component::synchronous,
    &zarno_database_component::initialization_script,
    &zarno_database_component::endpoint,
    &zarno_database_component::host,
    &zarno_database_component::database,
    &zarno_database_component::username,
    &zarno_database_component::password,
    &zarno_database_component::ca_file,
    &zarno_database_component::tls_server_name,
    &zarno_database_component::client_certificate,
    &zarno_database_component::client_key,
    &zarno_database_component::schema,
    &zarno_database_component::sslmode,
    &zarno_database_component::sslrootcert,
    &zarno_database_component::sslcert,
    &zarno_database_component::sslkey,
    &zarno_database_component::application_name,
};

// Works on a half-filled component as well: the caller zeroes the record before filling it, so
// fields not reached yet are null and free accepts them. Resetting the record at the end keeps a
// second call harmless.
void component_free(zarno_database_component *component) {
    // Has to run before the loop, which frees the password along with the other texts.
    zdb_wipe_text(component->password);
    for (text_field field : kTexts) {
        std::free(component->*field);
    }
    *component = zarno_database_component{};
}

// Reads one property of a control: the control's own value when it has the property with the
// expected type, else the schema's default of that type, else the fallback.
class control_reader {
public:
    // The control is held by reference and the form by pointer, so a reader must not outlive
    // either. zarno_database_collect_forms makes a new one for each control inside its loop.
    control_reader(const ov_form *form, const ov_form_control_info &control)
        : form_(form), control_(control) {}

    // Returns a borrowed pointer into the form, the schema or the fallback, so callers copy it
    // with keep() before storing it. A string property that is present but null counts as an empty
    // text and does not fall through to the default.
    const char *text(const char *name, const char *fallback) const {
        ov_form_property_info property;
        if (find(name, OV_FORM_PROPERTY_STRING, &property)) {
            return property.string_value != nullptr ? property.string_value : "";
        }
        ov_gui_property_info schema{};
        // The caller states the size of its record before the schema call fills it; integer() and
        // flag() do the same.
        schema.struct_size = sizeof schema;
        if (ov_gui_schema_property_by_name(control_.type, name, &schema) &&
            schema.type == OV_FORM_PROPERTY_STRING && schema.default_string != nullptr) {
            return schema.default_string;
        }
        return fallback;
    }

    // Gives the raw 64-bit value without a range check; the fill functions narrow it with
    // clamp_u32 or clamp_port.
    int64_t integer(const char *name, int64_t fallback) const {
        ov_form_property_info property;
        if (find(name, OV_FORM_PROPERTY_INTEGER, &property)) {
            return property.integer_value;
        }
        ov_gui_property_info schema{};
        schema.struct_size = sizeof schema;
        if (ov_gui_schema_property_by_name(control_.type, name, &schema) &&
            schema.type == OV_FORM_PROPERTY_INTEGER) {
            return schema.default_integer;
        }
        return fallback;
    }

    // Normalises the result to 0 or 1 from whichever source supplies it, matching the uint8_t
    // fields it is stored in.
    uint8_t flag(const char *name, bool fallback) const {
        ov_form_property_info property;
        if (find(name, OV_FORM_PROPERTY_BOOLEAN, &property)) {
            return property.boolean_value ? 1 : 0;
        }
        ov_gui_property_info schema{};
        schema.struct_size = sizeof schema;
        if (ov_gui_schema_property_by_name(control_.type, name, &schema) &&
            schema.type == OV_FORM_PROPERTY_BOOLEAN) {
            return schema.default_boolean != 0 ? 1 : 0;
        }
        return fallback ? 1 : 0;
    }

private:
    // Linear scan with a case-sensitive name match. *out is overwritten by each property visited,
    // so it holds the wanted one only when the result is true.
    bool find(const char *name, uint32_t type, ov_form_property_info *out) const {
        for (uint64_t i = 0; i < control_.property_count; ++i) {
            if (ov_form_property_at(form_, control_.index, i, out) && out->name != nullptr &&
                std::strcmp(out->name, name) == 0) {
                // The first property with the name decides. If its type differs, the answer is
                // false and the reader moves on to the schema default, without looking for a later
                // property of the same name.
                return out->type == type;
            }
        }
        return false;
    }

    const ov_form *form_;
    const ov_form_control_info &control_;
};

// Narrows to 32 bits by saturating instead of wrapping. With low and below_low both 1024, 500
// becomes 1024, while 5000000000 becomes 4294967295. The result for small values is a separate
// argument, so it need not equal low.
uint32_t clamp_u32(int64_t value, int64_t low, uint32_t below_low) {
    if (value < low) {
        return below_low;
    }
    return value > 4294967295LL ? 4294967295u : static_cast<uint32_t>(value);
}

// Values above 65535 saturate, so 70000 becomes 65535. Zero and negative values become below_one,
// which differs by provider: 0 for OstraDB and 5432 for PostgreSQL.
uint16_t clamp_port(int64_t value, uint16_t below_one) {
    if (value < 1) {
        return below_one;
    }
    return value > 65535 ? 65535 : static_cast<uint16_t>(value);
}

// Copies a text into a component field; false when memory runs out.
bool keep(char **field, const char *text) {
    *field = strdup(text != nullptr ? text : "");
    // An empty text is still a successful copy; only a failed allocation gives false. That lets
    // the fill functions chain calls with && and stop at the first failure.
    return *field != nullptr;
}

// Numbers and flags are stored first because they cannot fail. The texts follow in one && chain,
// and if it stops early the caller releases what was already copied.
bool fill_sqlite(zarno_database_component *c, const control_reader &r) {
    c->auto_open = r.flag("autoOpen", true);
    c->create_parent_directory = r.flag("createParentDirectory", true);
    // A negative timeout becomes 0, and 0 itself is accepted, unlike the network timeouts of the
    // other providers, which are at least 1.
    c->busy_timeout_ms = clamp_u32(r.integer("busyTimeout", 5000), 0, 0);
    c->foreign_keys = r.flag("foreignKeys", true);
    return keep(&c->file, r.text("databaseFile", "${USER_DATA_DIR}/application.sqlite3")) &&
           keep(&c->open_mode, r.text("openMode", "readwrite-create")) &&
           keep(&c->journal_mode, r.text("journalMode", "WAL")) &&
           keep(&c->synchronous, r.text("synchronous", "NORMAL")) &&
           keep(&c->initialization_script, r.text("initializationScript", ""));
}

// False means either that memory ran out or that the endpoint is not one of the two accepted
// words; the caller reports both with the same message.
bool fill_ostradb(zarno_database_component *c, const control_reader &r) {
    c->port = clamp_port(r.integer("port", 9192), 0);
    c->tls = r.flag("tls", true);
    c->verify_tls = r.flag("verifyTLS", true);
    c->auto_open = r.flag("autoOpen", true);
    c->connect_timeout_ms = clamp_u32(r.integer("connectTimeout", 10000), 1, 1);
    c->query_timeout_ms = clamp_u32(r.integer("queryTimeout", 30000), 1, 1);
    // Sizes below 1024 are raised to 1024, so even a negative setting yields a usable lower bound.
    c->max_message_bytes = clamp_u32(r.integer("maxMessageBytes", 8388608), 1024, 1024);
    const char *endpoint = r.text("endpoint", "server");
    // Checked before any text is copied. The comparison ignores ASCII case, but the text is stored
    // with the spelling the form used.
    if (!ov_ascii_iequal(endpoint, "server") && !ov_ascii_iequal(endpoint, "router")) {
        return false;
    }
    return keep(&c->endpoint, endpoint) && keep(&c->host, r.text("host", "127.0.0.1")) &&
           keep(&c->database, r.text("database", "default")) &&
           keep(&c->username, r.text("username", "appuser")) &&
           keep(&c->password, r.text("password", "${ENV:ZARNO_OSTRADB_PASSWORD}")) &&
           keep(&c->ca_file, r.text("caFile", "")) &&
           keep(&c->tls_server_name, r.text("tlsServerName", "")) &&
           keep(&c->client_certificate, r.text("clientCertificate", "")) &&
           keep(&c->client_key, r.text("clientKey", ""));
}

// Fills only the fields this provider uses. The rest, such as tls and file, keep the zero or null
// they got when the record was cleared.
bool fill_postgresql(zarno_database_component *c, const control_reader &r) {
    c->port = clamp_port(r.integer("port", 5432), 5432);
    c->auto_open = r.flag("autoOpen", true);
    c->read_only = r.flag("readOnly", false);
    c->connect_timeout_ms = clamp_u32(r.integer("connectTimeout", 10000), 1, 1);
    c->query_timeout_ms = clamp_u32(r.integer("queryTimeout", 30000), 1, 1);
    return keep(&c->host, r.text("host", "127.0.0.1")) &&
           keep(&c->database, r.text("database", "postgres")) &&
           keep(&c->username, r.text("username", "appuser")) &&
           keep(&c->password, r.text("password", "${ENV:ZARNO_DBPOSTGRES_PASSWORD}")) &&
           keep(&c->schema, r.text("schema", "public")) &&
           keep(&c->sslmode, r.text("sslMode", "prefer")) &&
           keep(&c->sslrootcert, r.text("sslRootCert", "")) &&
           keep(&c->sslcert, r.text("sslCert", "")) &&
           keep(&c->sslkey, r.text("sslKey", "")) &&
           keep(&c->application_name, r.text("applicationName", "Zarno"));
}

// Makes room for one more item and leaves count alone; the caller advances it. Growth may move the
// array, so a component pointer taken earlier is not valid after this call.
bool grow(zarno_database_component_list *list) {
    if (list->count < list->capacity) {
        return true;
    }
    // Capacities run 4, 8, 16 and so on, so the fifth component triggers the second allocation.
    const size_t capacity = list->capacity == 0 ? 4 : list->capacity * 2;
    auto *items = static_cast<zarno_database_component *>(
        std::realloc(list->items, capacity * sizeof(zarno_database_component)));
    // When realloc fails the old block is still alive and still owned by the list, so list->items
    // is replaced only after this test and the list can be freed normally.
    if (items == nullptr) {
        return false;
    }
    list->items = items;
    list->capacity = capacity;
    return true;
}

// Builds the key for the duplicate check with the same ASCII lowering that zdb_component_compare
// uses, so two ids share a key exactly when they compare equal.
std::string folded(const char *text) {
    std::string out(text != nullptr ? text : "");
    for (char &c : out) {
        c = static_cast<char>(ov_ascii_to_lower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

// Tries a stack buffer first and allocates the exact size only for long messages. The old text is
// freed before formatting, so the arguments must not point into it. If memory runs out, *slot ends
// up null.
void zdb_set_text_error(char **slot, const char *format, ...) {
    if (slot == nullptr) {
        return;
    }
    std::free(*slot);
    *slot = nullptr;
    if (format == nullptr) {
        *slot = strdup("database error");
        return;
    }
    char small[768];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length the message needs, without its terminator, even when the
    // buffer was too small. A negative result means formatting failed.
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        *slot = strdup("database error");
        return;
    }
    // Strictly less, because the terminator needs a byte too: a message of 767 characters fits in
    // the 768 bytes, one of 768 goes to the heap.
    if (static_cast<size_t>(needed) < sizeof small) {
        *slot = strdup(small);
        return;
    }
    char *exact = static_cast<char *>(std::malloc(static_cast<size_t>(needed) + 1));
    if (exact != nullptr) {
        // The first pass used up the argument list, so it has to be started again before
        // formatting a second time.
        va_start(args, format);
        std::vsnprintf(exact, static_cast<size_t>(needed) + 1, format, args);
        va_end(args);
    }
    *slot = exact;
}

void zarno_database_component_list_init(zarno_database_component_list *list) {
    if (list != nullptr) {
        *list = zarno_database_component_list{};
    }
}

// Leaves the list empty and ready for reuse, so it may be freed again or passed straight to a new
// collection.
void zarno_database_component_list_free(zarno_database_component_list *list) {
    if (list == nullptr) {
        return;
    }
    for (size_t i = 0; i < list->count; ++i) {
        component_free(&list->items[i]);
    }
    std::free(list->items);
    *list = zarno_database_component_list{};
}

// Returns negative, zero or positive like strcmp, and treats a null id as an empty one. Bytes are
// read as unsigned, so non-ASCII bytes sort after ASCII ones.
int zdb_component_compare(const zarno_database_component *left,
                          const zarno_database_component *right) {
    const auto *a = reinterpret_cast<const unsigned char *>(left->id != nullptr ? left->id : "");
    const auto *b = reinterpret_cast<const unsigned char *>(right->id != nullptr ? right->id : "");
    for (;; ++a, ++b) {
        const int x = ov_ascii_to_lower(*a);
        const int y = ov_ascii_to_lower(*b);
        // Stops at the first difference or when both texts end together. A shorter id meets its
        // terminator first: "DB" against "db1" gives 0 - 49, so "DB" sorts first.
        if (x != y || x == 0) {
            return x - y;
        }
    }
}

// The list must have been initialised beforehand, since its previous items are freed here.
// Likewise *error must be null or a heap text. On success *error stays null.
bool zarno_database_collect_forms(const ov_form *const *forms, size_t form_count,
                                  zarno_database_component_list *list, char **error) {
    if (error != nullptr) {
        std::free(*error);
        *error = nullptr;
    }
    if (list == nullptr || (forms == nullptr && form_count != 0)) {
        zdb_set_text_error(error, "invalid database component collection arguments");
        return false;
    }
    zarno_database_component_list_free(list);
    // Ids collide across all forms ignoring case: they become PUBLIC names of one program.
    std::unordered_set<std::string> seen;
    // Each failure after this point goes through here, so the caller gets an empty list and a
    // message. Freeing the list first does not harm id, which points to the control's text or a
    // literal and not to the list's copy.
    auto fail = [&](const char *format, const char *id) {
        zarno_database_component_list_free(list);
        zdb_set_text_error(error, format, id);
        return false;
    };
    for (size_t f = 0; f < form_count; ++f) {
        const ov_form *form = forms[f];
        if (form == nullptr) {
            continue;
        }
        const uint64_t controls = ov_form_control_count(form);
        for (uint64_t i = 0; i < controls; ++i) {
            ov_form_control_info control;
            if (!ov_form_control_at(form, i, &control)) {
                continue;
            }
            const char *provider;
            const char *kind;
            switch (control.type) {
                case OV_GUI_CONTROL_SQLITE:
                    provider = "sqlite";
                    kind = "SQLite";
                    break;
                case OV_GUI_CONTROL_OSTRADB:
                    provider = "ostradb";
                    kind = "OstraDB";
                    break;
                case OV_GUI_CONTROL_POSTGRESQL:
                    provider = "postgresql";
                    kind = "PostgreSQL";
                    break;
                default:
                    // Leaves the switch and continues the loop over controls, so other control
                    // types are skipped without an error.
                    continue;
            }
            const char *id = control.id != nullptr ? control.id : "";
            // The set spans all forms: "Main" on one form and "MAIN" on another collide. A null id
            // counts as empty, so a second control without an id is also a duplicate.
            if (!seen.insert(folded(id)).second) {
                return fail("database component ID '%s' is duplicated", id);
            }
            if (!grow(list)) {
                return fail("cannot allocate database component table", id);
            }
            // The item is counted before its texts are copied, so that fail() also frees a partly
            // filled one. It must be cleared at once, because realloc leaves new memory
            // uninitialised and component_free would otherwise free garbage pointers.
            zarno_database_component *c = &list->items[list->count++];
            *c = zarno_database_component{};
            if (!keep(&c->id, id) || !keep(&c->provider, provider) ||
                !keep(&c->module, ov_form_slots_module(form))) {
                return fail("cannot retain database component '%s'", id);
            }
            const control_reader reader(form, control);
            bool kept;
            if (control.type == OV_GUI_CONTROL_SQLITE) {
                kept = fill_sqlite(c, reader);
            } else if (control.type == OV_GUI_CONTROL_OSTRADB) {
                kept = fill_ostradb(c, reader);
            } else {
                kept = fill_postgresql(c, reader);
            }
            if (!kept) {
                char format[64];
                // The doubled %% leaves a literal %s in the result, so for SQLite the format
                // becomes "cannot retain SQLite component '%s'" and fail() puts the id in.
                std::snprintf(format, sizeof format, "cannot retain %s component '%%s'", kind);
                return fail(format, id);
            }
        }
    }
    // Sorting moves whole records, and the owned pointers travel with them. Ids are unique by now,
    // so no two items tie and the order does not depend on the order of forms or controls.
    std::sort(list->items, list->items + list->count,
              [](const zarno_database_component &a, const zarno_database_component &b) {
                  return zdb_component_compare(&a, &b) < 0;
              });
    return true;
}
