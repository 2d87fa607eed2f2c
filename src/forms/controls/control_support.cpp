// Kind recognition, member access and name matching shared by the control kinds.
#include "forms/controls/control_support.h"

#include <cstring>

#include "runtime/platform/platform.h"

namespace {

// The members a control's kind may stand in: the web form runtime writes the first, forms
// built by hand and older runtimes the others.
constexpr const char *kKindMembers[] = {"__ZarnoControlKind", "Type", "type", "ControlType"};

// `bit` is one ZARNO_CONTROL_ flag, so several matches can be combined in one number.
struct kind_name {
    const char *name;
    uint32_t bit;
};

constexpr kind_name kKinds[] = {
    {"ComboBox", ZARNO_CONTROL_COMBOBOX},
    {"DatePicker", ZARNO_CONTROL_DATEPICKER},
    {"Graph", ZARNO_CONTROL_GRAPH},
    {"TableView", ZARNO_CONTROL_TABLEVIEW},
    {"PropertyGrid", ZARNO_CONTROL_PROPERTYGRID},
};

// The value's stored length is used rather than a terminator, so the whole STRING has to match and
// a longer text that merely starts with the name does not.
bool string_iequals_text(const ov_value *value, const char *text) {
    if (!zarno_form_control_is_string(value)) {
        return false;
    }
    return ov_ascii_iequal_bytes(ov_value_string_data(value), ov_value_string_length(value), text,
                                 std::strlen(text));
}

}  // namespace

// Collects matches from all kind members instead of stopping at the first. A MAP with "Type" =
// "ComboBox" and "ControlType" = "Graph" yields 1 | 4 = 5, and both kinds then test as present.
uint32_t zarno_form_control_kinds(const ov_value *map) {
    if (map == nullptr || map->kind != OV_VALUE_MAP) {
        return 0;
    }
    uint32_t kinds = 0;
    for (const char *member : kKindMembers) {
        const ov_value *value = ov_map_item_text(map, member);
        // A member that is absent or no STRING adds nothing, and the remaining ones are still
        // looked at.
        if (!zarno_form_control_is_string(value)) {
            continue;
        }
        for (const kind_name &kind : kKinds) {
            if (string_iequals_text(value, kind.name)) {
                kinds |= kind.bit;
            }
        }
    }
    return kinds;
}

// A NULL `kind` is ruled out before the lookup, because its length is taken further down. A
// missing member gives false.
bool zarno_form_control_string_member_equals(const ov_value *map, const char *member,
                                             const char *kind) {
    return kind != nullptr && string_iequals_text(zarno_form_control_map_get(map, member), kind);
}

bool zarno_form_control_is_combobox(const ov_value *map) {
    return (zarno_form_control_kinds(map) & ZARNO_CONTROL_COMBOBOX) != 0;
}

bool zarno_form_control_is_tableview(const ov_value *map) {
    return (zarno_form_control_kinds(map) & ZARNO_CONTROL_TABLEVIEW) != 0;
}

ov_value *zarno_form_control_map_get(const ov_value *map, const char *key) {
    return ov_map_get_text(map, key);
}

bool zarno_form_control_map_set(const ov_value *map, const char *key, ov_value value) {
    // The reference is released on this path too, which keeps the rule that callers give up
    // `value` whatever the result.
    if (map == nullptr) {
        ov_value_release(&value);
        return false;
    }
    ov_value target = *map;  // the same node: the MAP changes, the lent value does not
    return ov_map_set_text(&target, key, value);
}

// An exact key wins even when a differently cased one stands earlier in the MAP. The scan over all
// entries runs only after that lookup has failed.
ov_value *zarno_table_map_get_case_insensitive(const ov_value *map, const char *name) {
    ov_value *exact = ov_map_get_text(map, name);
    // Also returns for a NULL name, which must not reach strlen below.
    if (exact != nullptr || name == nullptr) {
        return exact;
    }
    const uint64_t length = std::strlen(name);
    const uint64_t count = ov_map_count(map);
    for (uint64_t i = 0; i < count; ++i) {
        ov_map_entry *entry = ov_map_entry_at(map, i);
        // Keys of other kinds are skipped, since their data cannot be read as text.
        if (entry->key.kind == OV_VALUE_STRING &&
            ov_ascii_iequal_bytes(ov_value_string_data(&entry->key),
                                  ov_value_string_length(&entry->key), name, length)) {
            return &entry->value;
        }
    }
    return nullptr;
}

// Tests kind and length together, so a STRING above the limit is refused with the same message as
// a value of another kind. `position` is the one-based number shown to the script.
bool zarno_form_control_expect_string(const ov_value *value, const char *method, uint64_t position,
                                      zarno_form_control_error *error) {
    if (zarno_form_control_is_string(value) &&
        ov_value_string_length(value) <= ZARNO_FORM_CONTROL_MAX_TEXT) {
        return true;
    }
    zarno_form_control_error_set(error, "ZFC5101", "%s() argument %zu must be STRING",
                                 method != nullptr ? method : "", static_cast<size_t>(position));
    return false;
}
