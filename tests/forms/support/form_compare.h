// Comparing two form models field by field: the first difference as a readable text, empty
// when they are equal. Header-only, so that the fuzz targets can use it without the test
// support library. Origins are not compared: a model read back from a resource carries the
// resource's origin, not the form description's.
#ifndef ZARNO_TESTS_FORMS_SUPPORT_FORM_COMPARE_H
#define ZARNO_TESTS_FORMS_SUPPORT_FORM_COMPARE_H

#include <stdint.h>
#include <string.h>

#include <string>

#include "forms/form.h"

namespace form_test {

inline bool same_text(const char *a, const char *b) {
    return (a == nullptr || b == nullptr) ? a == b : strcmp(a, b) == 0;
}

inline bool same_property(const ov_form_property &a, const ov_form_property &b) {
    return same_text(a.name, b.name) && a.type == b.type &&
           same_text(a.string_value, b.string_value) && a.integer_value == b.integer_value &&
           memcmp(&a.number_value, &b.number_value, sizeof a.number_value) == 0 &&
           a.boolean_value == b.boolean_value && a.line == b.line && a.column == b.column;
}

inline bool same_event(const ov_form_event &a, const ov_form_event &b) {
    return same_text(a.name, b.name) && a.event_type == b.event_type &&
           same_text(a.module, b.module) && same_text(a.slot, b.slot) && a.optional == b.optional &&
           a.bound == b.bound && a.routine_kind == b.routine_kind &&
           a.parameter_count == b.parameter_count && a.line == b.line && a.column == b.column;
}

// `drop_database_properties`: the properties of SQLite, OstraDB and PostgreSQL controls of
// `expected` are not looked at and `actual` must have none, as a written resource holds them.
inline std::string form_difference(const ov_form *expected, const ov_form *actual,
                                   bool drop_database_properties = false) {
    if (expected == nullptr || actual == nullptr) {
        return expected == actual ? "" : "one form is missing";
    }
    if (!same_text(expected->name, actual->name) ||
        !same_text(expected->slots_module, actual->slots_module)) {
        return "form name or slots module";
    }
    if (expected->slots_bound != actual->slots_bound) {
        return "slots_bound";
    }
    if (expected->control_count != actual->control_count) {
        return "control count";
    }
    for (uint64_t i = 0; i < expected->control_count; ++i) {
        const ov_form_control &a = expected->controls[i];
        const ov_form_control &b = actual->controls[i];
        const std::string where = "control " + std::to_string(i) + ": ";
        if (a.index != b.index || a.parent != b.parent || !same_text(a.id, b.id) ||
            a.type != b.type || a.child_count != b.child_count || a.line != b.line ||
            a.column != b.column) {
            return where + "fields";
        }
        const bool database = drop_database_properties && (a.type == OV_GUI_CONTROL_SQLITE ||
                                                           a.type == OV_GUI_CONTROL_OSTRADB ||
                                                           a.type == OV_GUI_CONTROL_POSTGRESQL);
        const uint64_t properties = database ? 0 : a.property_count;
        if (properties != b.property_count) {
            return where + "property count";
        }
        for (uint64_t k = 0; k < properties; ++k) {
            if (!same_property(a.properties[k], b.properties[k])) {
                return where + "property " + std::to_string(k);
            }
        }
        if (a.event_count != b.event_count) {
            return where + "event count";
        }
        for (uint64_t k = 0; k < a.event_count; ++k) {
            if (!same_event(a.events[k], b.events[k])) {
                return where + "event " + std::to_string(k);
            }
        }
    }
    return "";
}

}  // namespace form_test

#endif  // ZARNO_TESTS_FORMS_SUPPORT_FORM_COMPARE_H
