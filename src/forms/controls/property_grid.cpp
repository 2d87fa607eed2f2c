// PropertyGrid members and methods.
#include "forms/controls/property_grid.h"

#include <cstdlib>
#include <cstring>

#include "forms/controls/control_support.h"
#include "runtime/json.h"
#include "runtime/platform/platform.h"

namespace {

// One limit serves two checks: the number of categories, and the number of properties summed over
// all categories.
constexpr uint64_t kMax = ZARNO_FORM_CONTROL_MAX_ENTRIES;

// A value reference that releases itself.
struct held {
    // Value-initialised, so that the destructor has something defined to release when a function
    // returns before filling it. Use this type only as a local: a copy would duplicate the value
    // without taking a second reference, and both destructors would release it.
    ov_value value{};
    ~held() { ov_value_release(&value); }
};

// The result is lent, so callers never release it. Changes made through it are meant for the MAP
// it was found in.
ov_value *member(const ov_value *map, const char *name) {
    return zarno_table_map_get_case_insensitive(map, name);
}

// NULL covers a category that is no MAP, one without the member, and one whose member is no ARRAY.
// validate_state turns each of these into an error, which is why find_property and property_count
// use the result on a checked state without testing it.
ov_value *properties_of(const ov_value *category) {
    if (category == nullptr || category->kind != OV_VALUE_MAP) {
        return nullptr;
    }
    ov_value *properties = member(category, "properties");
    return properties != nullptr && properties->kind == OV_VALUE_ARRAY ? properties : nullptr;
}

// Supplies the type when none was given. Kinds without a case, such as NULL, ARRAY and MAP, count
// as "string".
const char *derived_type(const ov_value &value) {
    switch (value.kind) {
        case OV_VALUE_LOGICAL:
            return "logical";
        case OV_VALUE_INTEGER:
            return "integer";
        case OV_VALUE_NUMBER:
        case OV_VALUE_DECIMAL:
            return "number";
        case OV_VALUE_DATE:
            return "date";
        default:
            return "string";
    }
}

bool put(ov_value *map, const char *key, ov_value value) {
    return ov_map_set_text(map, key, value);
}

// A property MAP in the order the browser lists its members. `value` is taken over.
bool make_property(const ov_value &name, const ov_value *caption, ov_value value,
                   const ov_value *type, bool read_only, ov_value *property) {
    *property = ov_value_map();
    // An empty caption or type counts as absent. For example, the name "Width" with caption "",
    // type "" and the INTEGER 12 gives the caption "Width" and the type "integer".
    const bool has_caption = caption != nullptr && ov_value_string_length(caption) > 0;
    const bool has_type = type != nullptr && ov_value_string_length(type) > 0;
    // The type must be derived before `value` is handed to put() below, which takes it over and
    // may release it.
    ov_value type_value = has_type ? ov_value_copy(*type) : ov_value_string(derived_type(value));
    // Every setter runs, so that each takes over (and on failure releases) its value.
    bool ok = put(property, "name", ov_value_copy(name));
    // The call stands to the left of `&& ok` on purpose. The other way round, an earlier failure
    // would skip the call, and the value already created for it would never be released.
    ok = put(property, "caption", ov_value_copy(has_caption ? *caption : name)) && ok;
    ok = put(property, "type", type_value) && ok;
    ok = put(property, "value", value) && ok;
    ok = put(property, "readOnly", ov_value_logical(read_only ? 1 : 0)) && ok;
    ok = put(property, "description", ov_value_string("")) && ok;
    ok = put(property, "options", ov_value_array()) && ok;
    // The half-built MAP is released here, so after a failure the caller has no property to
    // release.
    if (!ok) {
        ov_value_release(property);
    }
    return ok;
}

// Appends {"category", "expanded", "properties"}, taking over `properties`.
bool append_category(ov_value *categories, const char *name, uint64_t name_length,
                     ov_value properties, zarno_form_control_error *error) {
    ov_value category = ov_value_map();
    if (name_length == 0) {
        name = "General";
        name_length = std::strlen(name);
    }
    if (!put(&category, "category", ov_value_string_n(name, name_length)) ||
        !put(&category, "expanded", ov_value_logical(1)) ||
        !put(&category, "properties", properties)) {
        ov_value_release(&category);
        zarno_form_control_error_set(error, "ZFC5303", "cannot initialize PropertyGrid category");
        return false;
    }
    // The append takes over the category even when it fails, so there is no release on this path.
    if (!ov_array_append(categories, category)) {
        zarno_form_control_error_set(error, "ZFC5303", "cannot append PropertyGrid category");
        return false;
    }
    return true;
}

// "category" wins over "name" whenever it is present, even if its value is not a string. Such a
// category then matches no wanted name.
const ov_value *category_name(const ov_value *category) {
    const ov_value *name = member(category, "category");
    return name != nullptr ? name : member(category, "name");
}

// A missing or non-string value equals nothing, so callers can pass the result of a lookup
// directly.
bool string_iequals(const ov_value *value, const char *data, uint64_t length) {
    return zarno_form_control_is_string(value) &&
           ov_ascii_iequal_bytes(ov_value_string_data(value), ov_value_string_length(value), data,
                                 length);
}

// Puts a properties array back under the exact key "properties" of its category: a category
// that spelled the member otherwise gets the exact one beside it.
bool put_back(ov_value *category, const ov_value *properties, const char *message,
              zarno_form_control_error *error) {
    // `properties` may be the very member being replaced. The copy holds its own reference before
    // the old one goes, which keeps the array alive. Callers should not use their `properties`
    // pointer after this call.
    if (!put(category, "properties", ov_value_copy(*properties))) {
        zarno_form_control_error_set(error, "ZFC5303", "%s", message);
        return false;
    }
    return true;
}

// Adds a property (taken over) to the category of that name (ignoring case; "General" when
// empty), or to a new category at the end.
bool append_property(ov_value *state, const ov_value &category_wanted, ov_value property,
                     zarno_form_control_error *error) {
    const char *wanted = ov_value_string_data(&category_wanted);
    uint64_t wanted_length = ov_value_string_length(&category_wanted);
    // The default is filled in before the search, so an empty name also finds an existing category
    // spelled "general" instead of adding a second one.
    if (wanted_length == 0) {
        wanted = "General";
        wanted_length = std::strlen(wanted);
    }
    const uint64_t count = ov_array_count(state);
    for (uint64_t i = 0; i < count; ++i) {
        ov_value *category = ov_array_at(state, i);
        if (!string_iequals(category_name(category), wanted, wanted_length)) {
            continue;
        }
        ov_value *properties = properties_of(category);
        if (properties == nullptr) {
            // The property belongs to this function and has not been handed on yet, so it has to
            // be released here. After the ov_array_append calls below that is no longer so,
            // because the append takes it over whether it succeeds or not.
            ov_value_release(&property);
            zarno_form_control_error_set(error, "ZFC5303", "cannot copy PropertyGrid properties");
            return false;
        }
        if (!ov_array_append(properties, property)) {
            zarno_form_control_error_set(error, "ZFC5303", "cannot append PropertyGrid property");
            return false;
        }
        // The first matching category receives the property. Later categories of the same name are
        // not looked at.
        return put_back(category, properties, "cannot update PropertyGrid category", error);
    }
    ov_value properties = ov_value_array();
    if (!ov_array_append(&properties, property)) {
        // Only the new array is released, since the failed append has already dealt with the
        // property.
        ov_value_release(&properties);
        zarno_form_control_error_set(error, "ZFC5303", "cannot append PropertyGrid property");
        return false;
    }
    return append_category(state, wanted, wanted_length, properties, error);
}

// Runs both after reading and before writing, so a state that parse_state would refuse is not
// stored. The helpers that walk categories and properties rely on it having passed.
bool validate_state(const ov_value *state, zarno_form_control_error *error) {
    if (state->kind != OV_VALUE_ARRAY) {
        zarno_form_control_error_set(error, "ZFC5301",
                                     "PropertyGrid Properties must contain a JSON ARRAY or OBJECT");
        return false;
    }
    const uint64_t categories = ov_array_count(state);
    if (categories > kMax) {
        zarno_form_control_error_set(error, "ZFC5302", "PropertyGrid category limit exceeded");
        return false;
    }
    uint64_t total = 0;
    for (uint64_t c = 0; c < categories; ++c) {
        const ov_value *properties = properties_of(ov_array_at(state, c));
        if (properties == nullptr) {
            // Positions in the messages count from 1: index 0 is reported as category 1.
            zarno_form_control_error_set(error, "ZFC5301", "PropertyGrid category %zu is invalid",
                                         static_cast<size_t>(c + 1));
            return false;
        }
        const uint64_t count = ov_array_count(properties);
        // `total` never exceeds kMax, so the subtraction cannot wrap, whereas adding `count` first
        // might. With `total` at kMax - 2, a category of 2 properties still passes and one of 3 is
        // refused.
        if (count > kMax - total) {
            zarno_form_control_error_set(error, "ZFC5302", "PropertyGrid property limit exceeded");
            return false;
        }
        total += count;
        for (uint64_t p = 0; p < count; ++p) {
            const ov_value *property = ov_array_at(properties, p);
            // An entry that is no MAP gets a NULL name, which the string test below rejects
            // together with missing and non-string names.
            const ov_value *name =
                property->kind == OV_VALUE_MAP ? member(property, "name") : nullptr;
            // The name is the one member checked. "value", "type" and the others may be missing,
            // and repeated names pass, so readers must cope with both.
            if (!zarno_form_control_is_string(name) || ov_value_string_length(name) == 0 ||
                ov_value_string_length(name) > ZARNO_FORM_CONTROL_MAX_TEXT) {
                zarno_form_control_error_set(
                    error, "ZFC5301", "PropertyGrid property %zu in category %zu is invalid",
                    static_cast<size_t>(p + 1), static_cast<size_t>(c + 1));
                return false;
            }
        }
    }
    return true;
}

// A flat MAP of properties in normal form: one category "General". Building stops one past the
// limit, which the check then reports, so a huge object costs no more than that.
bool normalize_flat(const ov_value *flat, ov_value *state, zarno_form_control_error *error) {
    ov_value properties = ov_value_array();
    const uint64_t count = ov_map_count(flat);
    for (uint64_t i = 0; i < count && ov_array_count(&properties) <= kMax; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(flat, i);
        // Entries whose key is not a string are skipped without an error, since the key becomes
        // the property's name.
        if (entry->key.kind != OV_VALUE_STRING) {
            continue;
        }
        ov_value property;
        // With no caption and no type passed, the key serves as the caption and the type follows
        // from the value. The entry "Width" holding the INTEGER 12 becomes a writable property of
        // type "integer".
        if (!make_property(entry->key, nullptr, ov_value_copy(entry->value), nullptr, false,
                           &property)) {
            ov_value_release(&properties);
            zarno_form_control_error_set(error, "ZFC5303",
                                         "out of memory creating PropertyGrid property");
            return false;
        }
        if (!ov_array_append(&properties, property)) {
            ov_value_release(&properties);
            zarno_form_control_error_set(error, "ZFC5303",
                                         "out of memory normalizing PropertyGrid state");
            return false;
        }
    }
    *state = ov_value_array();
    // This runs for an empty MAP as well, which therefore yields one "General" category without
    // properties, while an empty text yields no category at all. The 7 is the length of "General".
    if (!append_category(state, "General", 7, properties, error)) {
        ov_value_release(state);
        return false;
    }
    return true;
}

// The state in normal form, checked; *state receives one reference.
bool parse_state(const ov_value *map, ov_value *state, zarno_form_control_error *error) {
    *state = ov_value_null();
    // Accepted forms are JSON text, an ARRAY of categories, a MAP with a "categories" ARRAY, and a
    // flat MAP of names and values. An absent, NULL or empty member means a grid without
    // categories.
    const ov_value *stored = zarno_form_control_map_get(map, "Properties");
    if (stored == nullptr || stored->kind == OV_VALUE_NULL ||
        (stored->kind == OV_VALUE_STRING && ov_value_string_length(stored) == 0)) {
        *state = ov_value_array();
        return true;
    }
    held value;
    if (stored->kind == OV_VALUE_STRING) {
        char *message = nullptr;
        // On failure the decoder may leave an allocated message, which is freed once it has been
        // formatted into the record.
        if (!ov_json_decode_value(ov_value_string_data(stored), &value.value, &message)) {
            zarno_form_control_error_set(error, "ZFC5301",
                                         "PropertyGrid Properties JSON is invalid: %s",
                                         message != nullptr ? message : "decode failed");
            std::free(message);
            return false;
        }
    } else {
        value.value = ov_value_copy(*stored);
    }
    if (value.value.kind == OV_VALUE_MAP) {
        const ov_value *categories = member(&value.value, "categories");
        // If "categories" exists but is no ARRAY, the MAP is treated as flat, and "categories"
        // becomes an ordinary property in "General".
        if (categories != nullptr && categories->kind == OV_VALUE_ARRAY) {
            *state = ov_value_copy(*categories);
        } else if (!normalize_flat(&value.value, state, error)) {
            return false;
        }
    } else {
        *state = ov_value_copy(value.value);
    }
    // The copy or normalised form is checked whatever its source, so a decoded number or string is
    // refused here for not being an ARRAY.
    if (!validate_state(state, error)) {
        ov_value_release(state);
        return false;
    }
    return true;
}

// Writes the state back as JSON text whatever form it was read from. After the first change, a
// flat MAP or an ARRAY in "Properties" has become the text of a category list.
bool store_state(const ov_value *map, const ov_value *state, zarno_form_control_error *error) {
    if (!validate_state(state, error)) {
        return false;
    }
    char *text = nullptr;
    char *message = nullptr;
    if (!ov_json_encode_value(state, &text, &message)) {
        // A code already in the record is kept, so an earlier and more specific reason is not
        // overwritten by this general one.
        if (error == nullptr || error->code[0] == '\0') {
            zarno_form_control_error_set(error, "ZFC5303", "cannot encode PropertyGrid state: %s",
                                         message != nullptr ? message : "encoding failed");
        }
        std::free(message);
        return false;
    }
    const bool ok = zarno_form_control_map_set(map, "Properties",
                                               ov_value_string(text != nullptr ? text : "[]"));
    std::free(text);
    if (!ok) {
        zarno_form_control_error_set(error, "ZFC5303", "cannot update PropertyGrid Properties");
    }
    return ok;
}

// Expects a checked state. The sum then stays within kMax, so it cannot overflow, and the cast to
// int64_t for PropertyCount is exact as long as that limit fits.
uint64_t property_count(const ov_value *state) {
    uint64_t total = 0;
    const uint64_t categories = ov_array_count(state);
    for (uint64_t c = 0; c < categories; ++c) {
        total += ov_array_count(properties_of(ov_array_at(state, c)));
    }
    return total;
}

// The first property of that name ignoring case, in category order, then property order.
bool find_property(const ov_value *state, const ov_value &name, uint64_t *category_index,
                   uint64_t *property_index) {
    // The two indexes are written only on a match, so callers may use them only after a true
    // result.
    const char *data = ov_value_string_data(&name);
    const uint64_t length = ov_value_string_length(&name);
    const uint64_t categories = ov_array_count(state);
    for (uint64_t c = 0; c < categories; ++c) {
        const ov_value *properties = properties_of(ov_array_at(state, c));
        const uint64_t count = ov_array_count(properties);
        for (uint64_t p = 0; p < count; ++p) {
            if (string_iequals(member(ov_array_at(properties, p), "name"), data, length)) {
                *category_index = c;
                *property_index = p;
                return true;
            }
        }
    }
    return false;
}

// `none` is the lookup's answer for a name missing from the table, and leads to "not mine" instead
// of an error.
enum class method { none, add, set_value, get_value, remove, clear };

constexpr zarno_form_control_method<method> kMethods[] = {
    {"AddProperty", method::add},    {"SetValue", method::set_value},
    {"GetValue", method::get_value}, {"RemoveProperty", method::remove},
    {"Clear", method::clear},
};

// Clear is handled before this call, so the default case stands for RemoveProperty alone. A new
// method needs its own case, or it would be held to that method's count and usage text.
bool arguments_valid(method which, const char *name, const ov_value *arguments, uint64_t count,
                     zarno_form_control_error *error) {
    const char *usage = nullptr;
    switch (which) {
        case method::add:
            if (count < 4 || count > 6) {
                usage =
                    "AddProperty() expects category, name, caption, value [, type [, readOnly]]";
            }
            break;
        case method::set_value:
            if (count != 2) {
                usage = "SetValue() expects name AS STRING, value";
            }
            break;
        case method::get_value:
            if (count != 1) {
                usage = "GetValue() expects name AS STRING";
            }
            break;
        default:
            if (count != 1) {
                usage = "RemoveProperty() expects name AS STRING";
            }
            break;
    }
    if (usage != nullptr) {
        zarno_form_control_error_set(error, "ZFC5301", "%s", usage);
        return false;
    }
    // The count checks above have to come first: they guarantee that arguments[0] exists here, and
    // the first four for AddProperty.
    bool kinds_ok = arguments[0].kind == OV_VALUE_STRING;
    if (which == method::add) {
        // arguments[3], the value, is left out because it may be of any kind. The optional type
        // and read-only flag are looked at only when the count includes them.
        kinds_ok = kinds_ok && arguments[1].kind == OV_VALUE_STRING &&
                   arguments[2].kind == OV_VALUE_STRING &&
                   (count < 5 || arguments[4].kind == OV_VALUE_STRING) &&
                   (count < 6 || arguments[5].kind == OV_VALUE_LOGICAL);
    }
    if (!kinds_ok) {
        zarno_form_control_error_set(error, "ZFC5301", "%s() received an invalid argument type",
                                     name);
        return false;
    }
    return true;
}

constexpr auto failed = zarno_form_control_failed;
constexpr auto done = zarno_form_control_done;

}  // namespace

int zarno_property_grid_get_member(const ov_value *map, const char *name, ov_value *out,
                                   zarno_form_control_error *error) {
    // Other names are left to the MAP's own keys, so "Properties" itself is read as stored.
    if (name == nullptr || !ov_ascii_iequal(name, "PropertyCount")) {
        return ZARNO_FORM_CONTROL_NOT_MINE;
    }
    held state;
    // The count is worked out from the stored state on each read. A state that cannot be parsed
    // makes the read fail instead of giving 0.
    if (!parse_state(map, &state.value, error)) {
        return failed();
    }
    return done(out, ov_value_integer(static_cast<int64_t>(property_count(&state.value))));
}

int zarno_property_grid_invoke(const ov_value *map, const char *name, const ov_value *arguments,
                               uint64_t count, ov_value *out, zarno_form_control_error *error) {
    const method which = zarno_form_control_method_of(name, kMethods, method::none);
    if (which == method::none) {
        return ZARNO_FORM_CONTROL_NOT_MINE;
    }
    // Clear comes before parse_state, so it also works on a grid whose stored "Properties" can no
    // longer be parsed.
    if (which == method::clear) {
        if (count != 0) {
            zarno_form_control_error_set(error, "ZFC5301",
                                         "PropertyGrid.Clear() expects no arguments");
            return failed();
        }
        held empty;
        empty.value = ov_value_array();
        if (!store_state(map, &empty.value, error)) {
            return failed();
        }
        // The selection is reset after the properties are stored. If this step fails, the call
        // reports failure although the grid is already empty.
        if (!zarno_form_control_map_set(map, "SelectedProperty", ov_value_string(""))) {
            zarno_form_control_error_set(error, "ZFC5303", "cannot clear PropertyGrid selection");
            return failed();
        }
        return done(out, ov_value_logical(1));
    }
    if (!arguments_valid(which, name, arguments, count, error)) {
        return failed();
    }
    held state;
    if (!parse_state(map, &state.value, error)) {
        return failed();
    }
    if (which == method::add) {
        const ov_value &property_name = arguments[1];
        if (ov_value_string_length(&property_name) == 0) {
            zarno_form_control_error_set(error, "ZFC5301", "AddProperty() name must not be empty");
            return failed();
        }
        // The limit is tested before the search for duplicates, so a full grid reports ZFC5302
        // even for a name it already holds.
        if (property_count(&state.value) >= kMax) {
            zarno_form_control_error_set(error, "ZFC5302", "PropertyGrid property limit reached");
            return failed();
        }
        uint64_t c = 0;
        uint64_t p = 0;
        // The search covers all categories, so names added here are unique across the grid,
        // ignoring case. With "Width" in "General", adding "width" to "Layout" returns FALSE and
        // stores nothing.
        if (find_property(&state.value, property_name, &c, &p)) {
            return done(out, ov_value_logical(0));
        }
        ov_value property;
        // Arguments 1 to 3 are name, caption and value. The fifth and sixth are read only if
        // passed, and of the read-only flag only the low byte counts.
        if (!make_property(property_name, &arguments[2], ov_value_copy(arguments[3]),
                           count >= 5 ? &arguments[4] : nullptr,
                           count >= 6 && (arguments[5].as.logical & 0xFF) != 0, &property)) {
            zarno_form_control_error_set(error, "ZFC5303",
                                         "out of memory creating PropertyGrid property");
            return failed();
        }
        // append_property takes over `property` in any case, so it is not released here. A name
        // longer than the text limit gets this far and is refused by the check in store_state.
        if (!append_property(&state.value, arguments[0], property, error) ||
            !store_state(map, &state.value, error)) {
            return failed();
        }
        return done(out, ov_value_logical(1));
    }

    uint64_t c = 0;
    uint64_t p = 0;
    if (!find_property(&state.value, arguments[0], &c, &p)) {
        // An unknown name is not an error. GetValue answers NULL, which a caller cannot tell from
        // a stored NULL, and the other two methods answer FALSE.
        return done(out, which == method::get_value ? ov_value_null() : ov_value_logical(0));
    }
    // These pointers lead into the local `state` and need no NULL tests, because the state was
    // checked and find_property has just returned both indexes.
    ov_value *category = ov_array_at(&state.value, c);
    ov_value *properties = properties_of(category);
    ov_value *property = ov_array_at(properties, p);
    if (which == method::get_value) {
        // The check on the state does not require a "value" member, so a property without one
        // reads as NULL.
        const ov_value *value = member(property, "value");
        return done(out, value != nullptr ? ov_value_copy(*value) : ov_value_null());
    }
    const char *property_name = ov_value_string_data(&arguments[0]);
    if (which == method::set_value) {
        // Only the value is replaced. The recorded "type" stays, so an "integer" property given a
        // STRING is still listed as "integer".
        if (!put(property, "value", ov_value_copy(arguments[1]))) {
            zarno_form_control_error_set(error, "ZFC5303",
                                         "cannot update PropertyGrid property '%s'", property_name);
            return failed();
        }
    } else if (!ov_array_remove(properties, p, nullptr)) {
        zarno_form_control_error_set(error, "ZFC5303", "cannot remove PropertyGrid property '%s'",
                                     property_name);
        return failed();
    }
    // The array has to be back in its category before store_state encodes the state. A category
    // whose last property was removed stays in the list with an empty array.
    if (!put_back(category, properties, "cannot copy PropertyGrid state", error) ||
        !store_state(map, &state.value, error)) {
        return failed();
    }
    return done(out, ov_value_logical(1));
}
