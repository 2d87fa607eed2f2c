// Loading a form description. The JSON tree is the loader's own from parse to free, so the
// strings the model keeps (ids, names, slots, values) are taken over from the tree instead of
// copied. Keys and identifiers are judged by their decoded length: a \u0000 escape leaves a NUL
// inside a decoded string, and a C-string comparison would see only the text before it.
//
// The control tree is walked with a stack of its own, since max_depth is the caller's and may be
// 2^32-1; duplicate ids are found through a hash of case-folded ids, reporting the first
// duplicate in document order, so loading stays linear in the input.
#include "forms/form_load.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "forms/form_json.h"
#include "forms/form_rules.h"
#include "forms/form_text.h"
#include "runtime/platform/platform.h"

namespace {

// Codes shared by several checks are named here, while a code used at a single place, such as
// OVF7005 for a duplicate id, is written there.
constexpr char kMemoryCode[] = "OVF7002";
constexpr char kStructureCode[] = "OVF7004";
constexpr char kPropertyCode[] = "OVF7007";
constexpr char kEventCode[] = "OVF7008";
constexpr char kHierarchyCode[] = "OVF7009";
constexpr char kLimitCode[] = "OVF7010";

// Where an error is reported: a value's or a key's position in the text.
struct position {
    // A failure with no place in the text, such as an oversized input or a NULL buffer, carries 0
    // in all three fields.
    uint64_t offset;
    uint32_t line;
    uint32_t column;
};

// Reads only the numbers, so it still works on a value whose string has been taken over. The node
// itself lives until load_text frees the tree.
position at(const ovf_json_value *value) {
    return {value->offset, value->line, value->column};
}

position at(const ovf_json_member *member) {
    return {member->offset, member->line, member->column};
}

// The attribute counts parameters from 1: the format is the fifth and its first argument the
// sixth, so the compiler can check each message against its arguments.
bool fail(ov_form_error *error, uint32_t status, const char *code, position where,
          const char *format, ...) __attribute__((format(printf, 5, 6)));

// Records the error and returns false, so a check can end in one return statement; callers that
// return a pointer ignore the result and return NULL themselves. A tree string passed as an
// argument must not have been taken yet, since it would be NULL.
bool fail(ov_form_error *error, uint32_t status, const char *code, position where,
          const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ov_form_set_error_v(error, status, code, where.offset, where.line, where.column, format,
                        arguments);
    va_end(arguments);
    return false;
}

bool key_is(const ovf_json_member &member, const char *key) {
    const size_t length = std::strlen(key);
    return member.key_length == length && std::memcmp(member.key, key, length) == 0;
}

// The key as a C string, or NULL when it holds a NUL and so can name nothing.
const char *plain_key(const ovf_json_member &member) {
    return std::strlen(member.key) == member.key_length ? member.key : nullptr;
}

// The decoded string when it holds no NUL, else NULL.
const char *plain_string(const ovf_json_value *value) {
    return std::strlen(value->string_value) == value->string_length ? value->string_value : nullptr;
}

bool is_identifier(const ovf_json_value *value) {
    // The kind is tested first, so a number or an object never reaches plain_string.
    return value->kind == OVF_JSON_STRING && ov_form_identifier_valid(plain_string(value));
}

bool is_qualified_identifier(const ovf_json_value *value) {
    return value->kind == OVF_JSON_STRING &&
           ov_form_qualified_identifier_valid(plain_string(value));
}

// Takes the heap string over from the tree, which then frees nothing for it.
char *take(ovf_json_value *value) {
    // Once taken, the value must not be read as text again, because plain_string would run strlen
    // on NULL. Each check or message that needs the text therefore comes before the take.
    char *text = value->string_value;
    value->string_value = nullptr;
    return text;
}

char *take(ovf_json_member *member) {
    char *text = member->key;
    member->key = nullptr;
    return text;
}

// Makes room for one more entry of a table that starts at 8 and doubles.
template <typename T>
bool reserve_one(T **table, uint64_t count, uint64_t *capacity) {
    // The capacity counts entries, not bytes. The caller raises its own count after filling the
    // new entry or claiming it.
    if (count < *capacity) {
        return true;
    }
    const uint64_t grown = *capacity == 0 ? 8 : *capacity * 2;
    // Dividing SIZE_MAX instead of multiplying the count keeps the test itself from overflowing.
    if (grown > SIZE_MAX / sizeof(T)) {
        return false;
    }
    // The result goes to a separate pointer: if realloc fails, the old table is still valid, still
    // the caller's to free, and the capacity is unchanged. On success the entries may have moved,
    // so earlier pointers into the table are stale. T must be a plain record that can be moved
    // byte by byte.
    T *bigger = static_cast<T *>(std::realloc(*table, static_cast<size_t>(grown) * sizeof(T)));
    if (bigger == nullptr) {
        return false;
    }
    *table = bigger;
    *capacity = grown;
    return true;
}

// The members a control object may hold; the form keys only on the root.
struct control_members {
    // NULL means the key was absent. The pointers lead into the object's own member array and own
    // nothing.
    ovf_json_member *id = nullptr;
    ovf_json_member *type = nullptr;
    ovf_json_member *properties = nullptr;
    ovf_json_member *events = nullptr;
    ovf_json_member *children = nullptr;
    ovf_json_member *format_version = nullptr;
    ovf_json_member *name = nullptr;
    ovf_json_member *slots_module = nullptr;
};

// Files each member under its key; the first member the object may not hold is returned.
ovf_json_member *file_members(ovf_json_value *object, bool root, control_members *out) {
    for (uint64_t i = 0; i < object->member_count; ++i) {
        ovf_json_member *member = &object->members[i];
        ovf_json_member **slot = nullptr;
        if (key_is(*member, "id")) {
            slot = &out->id;
        } else if (key_is(*member, "type")) {
            slot = &out->type;
        } else if (key_is(*member, "properties")) {
            slot = &out->properties;
        } else if (key_is(*member, "events")) {
            slot = &out->events;
        } else if (key_is(*member, "children")) {
            slot = &out->children;
        } else if (root && key_is(*member, "formatVersion")) {
            // Below the root, a form key such as "name" falls through to the last branch and is
            // reported as unknown.
            slot = &out->format_version;
        } else if (root && key_is(*member, "name")) {
            slot = &out->name;
        } else if (root && key_is(*member, "slotsModule")) {
            slot = &out->slots_module;
        } else {
            return member;
        }
        *slot = member;
    }
    return nullptr;
}

// Open addressing over case-folded ids; a slot holds a control index + 1, 0 when empty. Kept at
// most half full.
struct id_index {
    // Control indexes are stored rather than pointers, so the index stays valid when the control
    // table grows and moves.
    uint32_t *slots = nullptr;
    // 0 or a power of two, starting at 16 and doubling; find depends on this for its mask.
    uint64_t capacity = 0;

    // The loader is a local of build_form, so the slots go on each way out of that function,
    // success or failure.
    ~id_index() { std::free(slots); }

    // The slot that holds an id equal to `id` ignoring ASCII case, or the empty one where it
    // belongs.
    uint32_t *find(const ov_form_control *controls, const char *id) const {
        // The capacity must not be 0 here, so reserve has to succeed before the first find. With
        // 16 slots the mask is 15: a hash of 37 starts at slot 5, goes on to 6 if another id sits
        // there, and wraps from 15 to 0.
        const uint64_t mask = capacity - 1;
        for (uint64_t at = ov_ascii_folded_hash(id, std::strlen(id)) & mask;; at = (at + 1) & mask) {
            // The empty test comes first because a 0 would otherwise index control -1. The probing
            // ends since half the slots or more are empty.
            if (slots[at] == 0 || ov_ascii_iequal(controls[slots[at] - 1].id, id)) {
                return &slots[at];
            }
        }
    }

    // Room for the id of control number `count` (0-based).
    bool reserve(const ov_form_control *controls, uint64_t count) {
        // With 16 slots, the control numbered 7 still fits (8 * 2 = 16), and number 8 makes the
        // table grow to 32. One doubling is enough because controls are added one at a time.
        if (capacity != 0 && (count + 1) * 2 <= capacity) {
            return true;
        }
        const uint64_t grown = capacity == 0 ? 16 : capacity * 2;
        if (grown > SIZE_MAX / sizeof(uint32_t)) {
            return false;
        }
        // calloc's zeros are what marks each slot empty. The old slots are kept until this
        // succeeds.
        auto *bigger = static_cast<uint32_t *>(std::calloc(grown, sizeof(uint32_t)));
        if (bigger == nullptr) {
            return false;
        }
        // Old slots can't be copied across, because an id's place depends on the mask. Each id is
        // hashed again from the control table, so all controls below count must already have their
        // ids.
        std::free(slots);
        slots = bigger;
        capacity = grown;
        for (uint64_t i = 0; i < count; ++i) {
            *find(controls, controls[i].id) = static_cast<uint32_t>(i + 1);
        }
        return true;
    }
};

// What one load passes between its functions. It owns only the id index: build_form frees the form
// if a step fails. The limits must already be the effective ones, as nothing here tests them for
// NULL.
struct loader {
    const OVFormLimits *limits;
    ov_form_error *error;
    ov_form *form;
    id_index ids;
};

// An integer is accepted where a number is wanted, but not the other way round. A type outside the
// first three counts as boolean; the switch in parse_properties makes the same choice, and the two
// must agree so that the field stored is the one checked.
bool kind_fits(uint32_t property_type, const ovf_json_value *value) {
    switch (property_type) {
        case OV_FORM_PROPERTY_STRING:
            return value->kind == OVF_JSON_STRING;
        case OV_FORM_PROPERTY_INTEGER:
            return value->kind == OVF_JSON_INTEGER;
        case OV_FORM_PROPERTY_NUMBER:
            return value->kind == OVF_JSON_INTEGER || value->kind == OVF_JSON_NUMBER;
        default:
            return value->kind == OVF_JSON_BOOLEAN;
    }
}

// Whole-text, case-sensitive comparison with each "|"-separated allowed value.
bool allowed_value(const char *allowed, const char *text, uint64_t length) {
    // With "left|center|right" and the text "center", the first part has size 4 and is passed
    // over, and the second has size 6 and matches. An empty part, as in "|left", accepts an empty
    // text.
    const char *part = allowed;
    for (;;) {
        const char *bar = std::strchr(part, '|');
        const size_t size = bar != nullptr ? static_cast<size_t>(bar - part) : std::strlen(part);
        // Equal size is required first, so "cent" does not match "center" and memcmp never reads
        // beyond the text.
        if (size == length && std::memcmp(part, text, size) == 0) {
            return true;
        }
        if (bar == nullptr) {
            return false;
        }
        part = bar + 1;
    }
}

bool one_of(const char *name, const char *const *names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (std::strcmp(name, names[i]) == 0) {
            return true;
        }
    }
    return false;
}

// property_value_valid applies this list to integer properties only, whatever the control type, so
// adding the name of a property of another type has no effect.
const char *const kNonNegative[] = {"width",    "height",    "minWidth", "minHeight",
                                    "maxWidth", "maxHeight", "interval", "maxLength"};
const char *const kViewport[] = {"viewportWidth", "viewportHeight"};
const char *const kDateFields[] = {"value", "minDate", "maxDate"};

// The checks one value must pass on its own, in the order their failures are reported.
bool property_value_valid(loader &l, const ov_form_control *control, const char *name,
                          const ov_gui_property_info &schema, const ovf_json_value *value) {
    // This has to come first: the checks below read the string, integer or number field according
    // to the schema type and rely on the kind matching it.
    if (!kind_fits(schema.type, value)) {
        return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, at(value),
                    "property '%s' of %s requires %s", name, control->id,
                    ov_form_property_type_name(schema.type));
    }
    if (value->kind == OVF_JSON_STRING) {
        const char *text = plain_string(value);
        // The model takes the text without its length, so a NUL inside would silently cut it
        // short. The comparisons below also need a plain C string.
        if (text == nullptr) {
            return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, at(value),
                        "property '%s' of %s contains a NUL character", name, control->id);
        }
        // The list is enforced only when the schema both marks the property as enumerated and
        // supplies the values.
        if ((schema.flags & OV_GUI_PROPERTY_ENUMERATED) != 0 && schema.allowed_values != nullptr &&
            !allowed_value(schema.allowed_values, text, value->string_length)) {
            return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, at(value),
                        "value '%s' is not valid for property '%s'", text, name);
        }
        // An empty text passes here. Whether it may stay empty depends on formKind, which may come
        // later in the text, so presentation_valid decides that after the walk.
        if (std::strcmp(name, "hostControl") == 0 && text[0] != '\0' &&
            !ov_form_identifier_valid(text)) {
            return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, at(value),
                        "property 'hostControl' requires a valid control identifier");
        }
        // This judges each date on its own; how the three relate is checked in parse_properties
        // once all of them are stored.
        if (control->type == OV_GUI_CONTROL_DATE_PICKER &&
            one_of(name, kDateFields, std::size(kDateFields)) &&
            !zarno_date_picker_valid(text, value->string_length)) {
            return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, at(value),
                        "DatePicker '%s' contains an invalid date field", control->id);
        }
    }
    if (schema.type == OV_FORM_PROPERTY_NUMBER && one_of(name, kViewport, std::size(kViewport))) {
        const double number = value->kind == OVF_JSON_INTEGER
                                  ? static_cast<double>(value->integer_value)
                                  : value->number_value;
        // Both ends are allowed, so an integer 20 passes as 20.0 and 19.9 is refused. Written as a
        // negated range, the test refuses NaN too.
        if (!(number >= 20.0 && number <= 100.0)) {
            return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, at(value),
                        "property '%s' must be between 20 and 100 percent", name);
        }
    }
    // kind_fits has already ensured an integer value. A width of 0 passes and -1 does not.
    if (schema.type == OV_FORM_PROPERTY_INTEGER && value->integer_value < 0 &&
        one_of(name, kNonNegative, std::size(kNonNegative))) {
        return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, at(value),
                    "property '%s' cannot be negative", name);
    }
    return true;
}

// Checks each member while its strings are still in the tree, then moves them into the control's
// table, and finally sorts the table and checks rules that span several properties. On failure the
// entries stored so far stay with the control and go with the form.
bool parse_properties(loader &l, ov_form_control *control, ovf_json_value *object) {
    if (object->kind != OVF_JSON_OBJECT) {
        return fail(l.error, OV_FORM_SCHEMA_ERROR, kStructureCode, at(object),
                    "control properties must be a JSON object");
    }
    // Tested before any entry is stored; with a limit of 256, exactly 256 properties pass and 257
    // are refused.
    if (object->member_count > l.limits->max_properties) {
        return fail(l.error, OV_FORM_LIMIT_EXCEEDED, kLimitCode, at(object),
                    "control property count exceeds configured limit");
    }
    for (uint64_t i = 0; i < object->member_count; ++i) {
        ovf_json_member *member = &object->members[i];
        ovf_json_value *value = member->value;
        const char *name = plain_key(*member);
        ov_gui_property_info schema{};
        // The record carries its own size, which is set before the lookup is asked to fill in the
        // rest.
        schema.struct_size = sizeof schema;
        // A key with a NUL inside gives a NULL name and is refused before the lookup. The message
        // prints the key only up to that NUL.
        if (name == nullptr || !ov_gui_schema_property_by_name(control->type, name, &schema)) {
            return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, at(member),
                        "property '%s' is not valid for %s", member->key,
                        ov_form_control_type_name(control->type));
        }
        if (!property_value_valid(l, control, name, schema, value)) {
            return false;
        }
        if (!reserve_one(&control->properties, control->property_count,
                         &control->property_capacity)) {
            return fail(l.error, OV_FORM_IO_ERROR, kMemoryCode, at(member),
                        "out of memory expanding property table");
        }
        // Nothing from here to the end of the pass can fail, so each counted entry is complete
        // when a later member is refused.
        ov_form_property *property = &control->properties[control->property_count++];
        *property = ov_form_property{};
        // member->key is NULL from here on, so messages that print it have to come earlier. The
        // line and column are kept because sorting loses the document order.
        property->name = take(member);
        property->type = schema.type;
        property->line = member->line;
        property->column = member->column;
        switch (schema.type) {
            case OV_FORM_PROPERTY_STRING:
                property->string_value = take(value);
                break;
            case OV_FORM_PROPERTY_INTEGER:
                property->integer_value = value->integer_value;
                break;
            case OV_FORM_PROPERTY_NUMBER:
                // The same widening that kind_fits allows: an integer 50 is stored as 50.0.
                property->number_value = value->kind == OVF_JSON_INTEGER
                                             ? static_cast<double>(value->integer_value)
                                             : value->number_value;
                break;
            default:
                property->boolean_value = value->boolean_value;
                break;
        }
    }
    // Sorting moves whole records, so no pointer to an entry may be kept across it. For an empty
    // object the table may still be NULL, and the range is simply empty.
    std::sort(control->properties, control->properties + control->property_count,
              [](const ov_form_property &a, const ov_form_property &b) {
                  return std::strcmp(a.name, b.name) < 0;
              });
    // Runs after the loop because the properties may appear in any order. Under the rule in the
    // message, minimum 0, step 5 and value 10 agree with N = 2, while value 12 fits no N.
    if (control->type == OV_GUI_CONTROL_SLIDER && !zarno_forms_slider_valid(control)) {
        return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, at(object),
                    "Slider '%s' requires signed 32-bit minimum <= value <= maximum, a positive "
                    "step, and value = minimum + N * step",
                    control->id);
    }
    if (control->type == OV_GUI_CONTROL_DATE_PICKER && !zarno_forms_date_picker_valid(control)) {
        return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, at(object),
                    "DatePicker '%s' requires empty or YYYY-MM-DD dates (0001..9999), minDate <= "
                    "value <= maxDate",
                    control->id);
    }
    return true;
}

// One event binding, as the value of the event's key.
struct binding {
    ovf_json_value *module = nullptr;  // NULL: the form's slots module
    ovf_json_value *slot = nullptr;
    bool optional = false;
};

// Accepts a plain string, which is the slot itself, or an object with slot, module and optional.
// It only points *out at tree values; the strings stay in the tree until parse_events takes them,
// after both names have passed.
bool read_binding(loader &l, const char *event_name, ovf_json_value *value, binding *out) {
    if (value->kind == OVF_JSON_STRING) {
        out->slot = value;
    } else if (value->kind == OVF_JSON_OBJECT) {
        const ovf_json_value *optional = nullptr;
        for (uint64_t i = 0; i < value->member_count; ++i) {
            ovf_json_member *member = &value->members[i];
            if (key_is(*member, "module")) {
                out->module = member->value;
            } else if (key_is(*member, "slot")) {
                out->slot = member->value;
            } else if (key_is(*member, "optional")) {
                optional = member->value;
            } else {
                return fail(l.error, OV_FORM_SCHEMA_ERROR, kStructureCode, at(member),
                            "unknown form key '%s'", member->key);
            }
        }
        // A missing slot is reported at the whole binding, since there is no value of its own to
        // point at.
        if (out->slot == nullptr || out->slot->kind != OVF_JSON_STRING) {
            return fail(l.error, OV_FORM_INVALID_EVENT, kEventCode,
                        at(out->slot != nullptr ? out->slot : value),
                        "extended event binding '%s' requires a string 'slot'", event_name);
        }
        if (out->module != nullptr && out->module->kind != OVF_JSON_STRING) {
            return fail(l.error, OV_FORM_INVALID_EVENT, kEventCode, at(out->module),
                        "event binding module must be a string");
        }
        if (optional != nullptr && optional->kind != OVF_JSON_BOOLEAN) {
            return fail(l.error, OV_FORM_INVALID_EVENT, kEventCode, at(optional),
                        "event binding optional flag must be boolean");
        }
        // Without the key the binding is not optional.
        out->optional = optional != nullptr && optional->boolean_value;
    } else {
        return fail(l.error, OV_FORM_INVALID_EVENT, kEventCode, at(value),
                    "event binding '%s' must be a slot name string or object", event_name);
    }
    // Shared by both forms, though the short form never sets a module. The position given is that
    // of the whole binding, not of the module string.
    if (out->module != nullptr && !is_qualified_identifier(out->module)) {
        return fail(l.error, OV_FORM_INVALID_EVENT, kEventCode, at(value),
                    "event binding module '%s' is not a valid Zarno module name",
                    out->module->string_value);
    }
    if (!is_identifier(out->slot)) {
        return fail(l.error, OV_FORM_INVALID_EVENT, kEventCode, at(value),
                    "event slot '%s' is not a valid Zarno identifier", out->slot->string_value);
    }
    return true;
}

bool parse_events(loader &l, ov_form_control *control, ovf_json_value *object) {
    if (object->kind != OVF_JSON_OBJECT) {
        return fail(l.error, OV_FORM_SCHEMA_ERROR, kStructureCode, at(object),
                    "control events must be a JSON object");
    }
    if (object->member_count > l.limits->max_events) {
        return fail(l.error, OV_FORM_LIMIT_EXCEEDED, kLimitCode, at(object),
                    "control event count exceeds configured limit");
    }
    for (uint64_t i = 0; i < object->member_count; ++i) {
        ovf_json_member *member = &object->members[i];
        const char *name = plain_key(*member);
        const uint32_t event_type = ov_form_event_type_from_name(name);
        // Type 0 stands for an unknown name, so it is refused before the control type is
        // considered.
        if (event_type == 0 || !ov_form_event_allowed(control->type, event_type)) {
            return fail(l.error, OV_FORM_INVALID_EVENT, kEventCode, at(member),
                        "event '%s' is not valid for %s", member->key,
                        ov_form_control_type_name(control->type));
        }
        binding bound;
        if (!read_binding(l, name, member->value, &bound)) {
            return false;
        }
        if (!reserve_one(&control->events, control->event_count, &control->event_capacity)) {
            return fail(l.error, OV_FORM_IO_ERROR, kMemoryCode, at(member),
                        "out of memory expanding event table");
        }
        // The entry is filled before it is counted. If the copy of the module name fails, the
        // count still leaves it out, and it owns nothing yet.
        ov_form_event *event = &control->events[control->event_count];
        *event = ov_form_event{};
        // Each event owns its module name, so the form's default is copied for each binding that
        // names none. This needs form->slots_module to be set, which build_form does before the
        // walk.
        event->module = bound.module != nullptr ? take(bound.module) : strdup(l.form->slots_module);
        if (event->module == nullptr) {
            return fail(l.error, OV_FORM_IO_ERROR, kMemoryCode, at(member->value),
                        "out of memory copying event binding");
        }
        ++control->event_count;
        // Only the module name can fail to be had, so it comes first; the takes below just move
        // pointers.
        event->name = take(member);
        event->event_type = event_type;
        event->slot = take(bound.slot);
        event->optional = bound.optional;
        event->line = member->line;
        event->column = member->column;
    }
    // As with properties, the order is by name, and line and column still tell where the event
    // stood in the text.
    std::sort(control->events, control->events + control->event_count,
              [](const ov_form_event &a, const ov_form_event &b) {
                  return std::strcmp(a.name, b.name) < 0;
              });
    return true;
}

// Checks one control and appends it to the table with its properties and events; its children
// are left to the caller's walk and handed back through *children (NULL when it has none).
bool parse_control(loader &l, ovf_json_value *value, uint64_t level, int32_t parent,
                   ovf_json_value **children) {
    *children = nullptr;
    // The steps below have a fixed order: all checks on the id and type come before the control is
    // added, since adding it takes the id's text, and the properties and events come after, since
    // their tables belong to the new entry.
    ov_form *form = l.form;
    if (value->kind != OVF_JSON_OBJECT) {
        return fail(l.error, OV_FORM_SCHEMA_ERROR, kStructureCode, at(value),
                    "control must be a JSON object");
    }
    // The root is level 1, so a limit of 128 accepts a control at level 128 and refuses one at
    // 129.
    if (level > l.limits->max_depth) {
        return fail(l.error, OV_FORM_LIMIT_EXCEEDED, kLimitCode, at(value),
                    "control hierarchy exceeds configured depth limit");
    }
    // Besides bounding the table, this keeps index + 1 within 32 bits: the limit is at most
    // 2^32-1, so the highest index is 2^32-2 and the id index never stores a wrapped 0.
    if (form->control_count >= l.limits->max_controls) {
        return fail(l.error, OV_FORM_LIMIT_EXCEEDED, kLimitCode, at(value),
                    "control count exceeds configured limit");
    }
    control_members members;
    // A parent below 0 marks the root. There the form keys are accepted and passed over, as
    // build_form has dealt with them.
    if (const ovf_json_member *unknown = file_members(value, parent < 0, &members)) {
        return fail(l.error, OV_FORM_SCHEMA_ERROR, kStructureCode, at(unknown),
                    "unknown form key '%s'", unknown->key);
    }
    if (members.id == nullptr || !is_identifier(members.id->value)) {
        return fail(l.error, OV_FORM_SCHEMA_ERROR, kStructureCode,
                    members.id != nullptr ? at(members.id->value) : at(value),
                    "control requires a valid string 'id'");
    }
    ovf_json_value *id = members.id->value;
    if (members.type == nullptr || members.type->value->kind != OVF_JSON_STRING) {
        return fail(l.error, OV_FORM_SCHEMA_ERROR, kStructureCode,
                    members.type != nullptr ? at(members.type->value) : at(value),
                    "control requires a string 'type'");
    }
    const ovf_json_value *type_value = members.type->value;
    const char *type_name = plain_string(type_value);
    const uint32_t type = type_name != nullptr ? ov_form_control_type_from_name(type_name) : 0;
    if (type == 0) {
        return fail(l.error, OV_FORM_UNKNOWN_CONTROL, "OVF7006", at(type_value),
                    "unknown control type '%s'", type_value->string_value);
    }
    // Has to precede find, which needs a non-zero capacity and whose result would be stale after a
    // rehash. Nothing grows the index between here and the store into *id_slot.
    if (!l.ids.reserve(form->controls, form->control_count)) {
        return fail(l.error, OV_FORM_IO_ERROR, kMemoryCode, at(id),
                    "out of memory expanding form control table");
    }
    uint32_t *id_slot = l.ids.find(form->controls, id->string_value);
    // The comparison ignores ASCII case, so "okButton" and "OKBUTTON" collide.
    if (*id_slot != 0) {
        return fail(l.error, OV_FORM_DUPLICATE_ID, "OVF7005", at(id),
                    "duplicate control id '%s' (IDs are case-insensitive)", id->string_value);
    }
    if (parent < 0 && type != OV_GUI_CONTROL_WINDOW) {
        return fail(l.error, OV_FORM_INVALID_HIERARCHY, kHierarchyCode, at(type_value),
                    "root control must be Window, not %s", ov_form_control_type_name(type));
    }
    // A parent is appended before its children are read, so its index is already valid.
    if (parent >= 0 && !ov_form_child_type_allowed(form->controls[parent].type, type)) {
        return fail(l.error, OV_FORM_INVALID_HIERARCHY, kHierarchyCode, at(type_value),
                    "%s cannot contain child control %s",
                    ov_form_control_type_name(form->controls[parent].type),
                    ov_form_control_type_name(type));
    }
    // Growing may move the whole table, which is why parents are held by index. id_slot points
    // into the id index and is not affected.
    if (!reserve_one(&form->controls, form->control_count, &form->control_capacity)) {
        return fail(l.error, OV_FORM_IO_ERROR, kMemoryCode, at(value),
                    "out of memory expanding form control table");
    }
    const auto index = static_cast<uint32_t>(form->control_count++);
    ov_form_control *control = &form->controls[index];
    *control = ov_form_control{};
    control->index = index;
    control->parent = parent;
    // Only the text moves out, so the node's line and column can still be read below. The id has
    // to be in the table before another find, which compares through controls[].id.
    control->id = take(id);
    control->type = type;
    control->line = id->line;
    control->column = id->column;
    *id_slot = index + 1;
    if (parent >= 0) {
        ++form->controls[parent].child_count;
    }
    // The control pointer stays good through both calls, since they grow only this control's own
    // tables. If one fails, the control is already counted and is freed with the form.
    if (members.properties != nullptr && !parse_properties(l, control, members.properties->value)) {
        return false;
    }
    if (members.events != nullptr && !parse_events(l, control, members.events->value)) {
        return false;
    }
    if (members.children == nullptr) {
        return true;
    }
    ovf_json_value *list = members.children->value;
    if (list->kind != OVF_JSON_ARRAY) {
        return fail(l.error, OV_FORM_SCHEMA_ERROR, kStructureCode, at(list),
                    "control children must be a JSON array");
    }
    // Refuses a hopeless list before any child is read. Lists that pass can still exceed the
    // total, which is checked as each control is added.
    if (list->item_count > l.limits->max_controls) {
        return fail(l.error, OV_FORM_LIMIT_EXCEEDED, kLimitCode, at(list),
                    "child count exceeds configured control limit");
    }
    *children = list;
    return true;
}

// A control whose children are still being read.
struct open_control {
    // Borrowed from the tree, which load_text keeps until the form is built.
    ovf_json_value *children;
    // The item to read next; the control is finished when this reaches the item count.
    uint64_t next;
    // The level of the control itself; its children are one deeper.
    uint64_t level;
    // Its place in the control table, passed to its children as their parent.
    int32_t index;
};

// Reads the control tree depth first, so the table lists controls in document order.
bool parse_tree(loader &l, ovf_json_value *root) {
    open_control *stack = nullptr;
    uint64_t depth = 0;
    uint64_t capacity = 0;
    ovf_json_value *child = root;
    // The root goes through the same loop as the rest, at level 1 with parent -1.
    uint64_t level = 1;
    int32_t parent = -1;
    bool ok = true;
    // Each pass reads one control and then picks the next. For a root holding A and C, with B
    // inside A, the passes read root, A, B, C as indexes 0 to 3 at levels 1, 2, 3, 2.
    for (;;) {
        ovf_json_value *children = nullptr;
        ok = parse_control(l, child, level, parent, &children);
        if (!ok) {
            break;
        }
        // A control without a children member is never stacked. An empty array is stacked and
        // dropped again just below.
        if (children != nullptr) {
            if (!reserve_one(&stack, depth, &capacity)) {
                ok = fail(l.error, OV_FORM_IO_ERROR, kMemoryCode, at(children),
                          "out of memory expanding form control table");
                break;
            }
            // parse_control appends exactly one control when it succeeds, so the last entry is the
            // one whose children these are.
            stack[depth++] = {children, 0, level, static_cast<int32_t>(l.form->control_count - 1)};
        }
        // A loop rather than a single test, because the last child of one control may also end its
        // parent. The root's own entry goes last, and an empty stack ends the walk.
        while (depth > 0 && stack[depth - 1].next == stack[depth - 1].children->item_count) {
            --depth;
        }
        if (depth == 0) {
            break;
        }
        // The reference is used only within this pass: the next push may move the stack, so what
        // the next control needs is copied out.
        open_control &top = stack[depth - 1];
        child = top.children->items[top.next++];
        level = top.level + 1;
        parent = top.index;
    }
    // All breaks lead here, so the stack is freed on failure as well.
    std::free(stack);
    return ok;
}

// A subform is shown inside a host control of another form and must name it; a window has no
// host.
bool presentation_valid(loader &l, const ovf_json_value *root_id) {
    // Control 0 is the root. It exists because build_form calls this only after parse_tree has
    // succeeded.
    const ov_form_control *root = &l.form->controls[0];
    const char *kind = zarno_forms_property_text(root, "formKind");
    const char *host = zarno_forms_property_text(root, "hostControl");
    // The line and column come from the control, but the offset was not stored there and is read
    // from the id's tree node.
    const position where{root_id->offset, root->line, root->column};
    if (std::strcmp(kind, "subform") == 0) {
        if (host[0] == '\0') {
            return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, where,
                        "subform '%s' requires a non-empty hostControl property", l.form->name);
        }
    } else if (host[0] != '\0') {
        return fail(l.error, OV_FORM_INVALID_PROPERTY, kPropertyCode, where,
                    "ordinary window form '%s' cannot declare hostControl '%s'", l.form->name,
                    host);
    }
    return true;
}

// The form keys of the root, checked before any control.
bool form_keys_valid(ov_form_error *error, ovf_json_value *root, const control_members &keys) {
    // A missing key is reported at the root object, a wrong value at the value. The string "1" is
    // refused, as the kind must be integer.
    const ovf_json_value *version =
        keys.format_version != nullptr ? keys.format_version->value : nullptr;
    if (version == nullptr || version->kind != OVF_JSON_INTEGER || version->integer_value != 1) {
        return fail(error, OV_FORM_SCHEMA_ERROR, kStructureCode,
                    version != nullptr ? at(version) : at(root), "formatVersion must be integer 1");
    }
    if (keys.name == nullptr || !is_identifier(keys.name->value)) {
        return fail(error, OV_FORM_SCHEMA_ERROR, kStructureCode,
                    keys.name != nullptr ? at(keys.name->value) : at(root),
                    "form requires a valid string 'name'");
    }
    if (keys.slots_module == nullptr || !is_qualified_identifier(keys.slots_module->value)) {
        return fail(error, OV_FORM_SCHEMA_ERROR, kStructureCode,
                    keys.slots_module != nullptr ? at(keys.slots_module->value) : at(root),
                    "form requires a valid string 'slotsModule'");
    }
    return true;
}

// Turns the parsed tree into a form or returns NULL with the error recorded. The root's keys are
// checked before anything is allocated; after that, each failure frees the partly built form.
ov_form *build_form(const char *origin, ovf_json_value *root, const OVFormLimits *limits,
                    ov_form_error *error) {
    if (root->kind != OVF_JSON_OBJECT) {
        fail(error, OV_FORM_SCHEMA_ERROR, kStructureCode, at(root),
             "form root must be a JSON object");
        return nullptr;
    }
    control_members keys;
    if (const ovf_json_member *unknown = file_members(root, true, &keys)) {
        fail(error, OV_FORM_SCHEMA_ERROR, kStructureCode, at(unknown), "unknown form key '%s'",
             unknown->key);
        return nullptr;
    }
    if (!form_keys_valid(error, root, keys)) {
        return nullptr;
    }
    // Zeroed memory leaves tables NULL and counts 0, so ov_form_free can be given the form at any
    // later stage.
    auto *form = static_cast<ov_form *>(std::calloc(1, sizeof(ov_form)));
    if (form == nullptr) {
        fail(error, OV_FORM_IO_ERROR, kMemoryCode, at(root), "out of memory creating form");
        return nullptr;
    }
    form->origin = strdup(origin != nullptr ? origin : "<memory>");
    if (form->origin == nullptr) {
        fail(error, OV_FORM_IO_ERROR, kMemoryCode, at(root),
             "out of memory creating form metadata");
        ov_form_free(form);
        return nullptr;
    }
    // Both were checked as strings without a NUL by form_keys_valid. They are taken before the
    // walk because event bindings copy slots_module and presentation_valid prints the name.
    form->name = take(keys.name->value);
    form->slots_module = take(keys.slots_module->value);
    loader l{limits, error, form, {}};
    // The root id's position is kept before the walk takes its text over.
    const ovf_json_value *root_id = keys.id != nullptr ? keys.id->value : root;
    if (!parse_tree(l, root) || !presentation_valid(l, root_id)) {
        ov_form_free(form);
        return nullptr;
    }
    return form;
}

ov_form *load_text(const char *origin, const uint8_t *data, uint64_t length,
                   const OVFormLimits *limits, ov_form_error *error) {
    // An input of exactly the limit is accepted. This stops an oversized buffer from memory before
    // the parser sees it.
    if (length > limits->max_input_bytes) {
        fail(error, OV_FORM_LIMIT_EXCEEDED, kLimitCode, {0, 0, 0},
             "form input exceeds configured size limit");
        return nullptr;
    }
    ovf_json_value *root = ovf_json_parse(origin, data, length, limits, error);
    if (root == nullptr) {
        return nullptr;
    }
    ov_form *form = build_form(origin, root, limits, error);
    // Done on success and failure alike. Strings the form took are NULL in the tree and so outlive
    // it; the rest go here.
    ovf_json_free(root);
    return form;
}

}  // namespace

ov_form *ov_form_load_memory(const char *origin, const uint8_t *data, uint64_t length,
                             const OVFormLimits *limits, ov_form_error *error) {
    // Clears the record itself, because ov_form_normalize_limits does not.
    ov_form_error_free(error);
    // NULL with length 0 counts as empty text and goes on to the parser.
    if (data == nullptr && length != 0) {
        fail(error, OV_FORM_INVALID_ARGUMENT, "OVF7001", {0, 0, 0}, "form data is NULL");
        return nullptr;
    }
    OVFormLimits effective;
    if (!ov_form_normalize_limits(limits, &effective, error)) {
        return nullptr;
    }
    return load_text(origin, data, length, &effective, error);
}

ov_form *ov_form_load_file(const char *path, const OVFormLimits *limits, ov_form_error *error) {
    OVFormLimits effective;
    uint64_t length = 0;
    // This also clears the error record and makes the limits effective, so neither is done here.
    // The length leaves out the added NUL.
    char *data = zarno_forms_read_input(path, limits, &effective, &length, error);
    if (data == nullptr) {
        return nullptr;
    }
    ov_form *form =
        load_text(path, reinterpret_cast<const uint8_t *>(data), length, &effective, error);
    // Safe to free only now that load_text has finished with both text and tree. The form keeps
    // its own copy of the path as its origin.
    std::free(data);
    return form;
}
