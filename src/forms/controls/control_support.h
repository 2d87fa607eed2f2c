// What the control kinds of this folder share: recognising a control MAP by its kind, reading
// and writing its members by exact key, name matching and the text limits.
//
// Every comparison that ignores letter case folds A-Z only: the process takes its locale from
// the environment, and which names match must not depend on the machine it runs on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "forms/controls/form_control.h"
#include "runtime/platform/platform.h"
#include "runtime/value.h"

// Every list a control keeps (items, columns, rows, properties) holds at most this many
// entries, and every text in it at most kMaxText bytes: the browser mirrors the whole state on
// each change, so the bounds keep one hostile message from growing it without end.
inline constexpr uint64_t ZARNO_FORM_CONTROL_MAX_ENTRIES = 10000;
inline constexpr uint64_t ZARNO_FORM_CONTROL_MAX_TEXT = 1048576;

// The control kinds this folder answers, as bits: a MAP may name different kinds in its four
// kind members, and the entry points then pick by their own order.
enum : uint32_t {
    ZARNO_CONTROL_COMBOBOX = 1,
    ZARNO_CONTROL_DATEPICKER = 2,
    ZARNO_CONTROL_GRAPH = 4,
    ZARNO_CONTROL_TABLEVIEW = 8,
    ZARNO_CONTROL_PROPERTYGRID = 16,
};

// The kinds named by any of the four kind members; 0 for a value that is no MAP.
uint32_t zarno_form_control_kinds(const ov_value *map);
// Whether one member (exact key) holds a STRING equal to `kind` ignoring letter case.
bool zarno_form_control_string_member_equals(const ov_value *map, const char *member,
                                             const char *kind);
bool zarno_form_control_is_combobox(const ov_value *map);
bool zarno_form_control_is_tableview(const ov_value *map);

// Lent member by exact key; NULL when `map` is no MAP or the key is absent.
ov_value *zarno_form_control_map_get(const ov_value *map, const char *key);
// Puts `value` under `key`, taking over its reference (released when the key cannot be made).
// The MAP node is changed through its lent value.
[[nodiscard]] bool zarno_form_control_map_set(const ov_value *map, const char *key, ov_value value);

// Lent member by exact key, else by the first STRING key equal to `name` ignoring letter case.
ov_value *zarno_table_map_get_case_insensitive(const ov_value *map, const char *name);

// A STRING of at most ZARNO_FORM_CONTROL_MAX_TEXT bytes; else "ZFC5101", "<method>() argument
// <position> must be STRING".
[[nodiscard]] bool zarno_form_control_expect_string(const ov_value *value, const char *method,
                                                    uint64_t position,
                                                    zarno_form_control_error *error);

inline bool zarno_form_control_is_string(const ov_value *value) {
    return value != nullptr && value->kind == OV_VALUE_STRING;
}

// One row of a kind's method table: the name as documented and the kind's own id for it.
template <typename Id>
struct zarno_form_control_method {
    const char *name;
    Id id;
};

// The id of the method `name` names ignoring letter case; `none` for an absent or unknown name.
template <typename Id, size_t N>
Id zarno_form_control_method_of(const char *name, const zarno_form_control_method<Id> (&table)[N],
                                Id none) {
    if (name != nullptr) {
        for (const auto &entry : table) {
            if (ov_ascii_iequal(name, entry.name)) {
                return entry.id;
            }
        }
    }
    return none;
}

// The two answers every kind gives after its checks.
inline int zarno_form_control_done(ov_value *out, ov_value value) {
    *out = value;
    return ZARNO_FORM_CONTROL_DONE;
}

inline int zarno_form_control_failed() {
    return ZARNO_FORM_CONTROL_FAILED;
}
