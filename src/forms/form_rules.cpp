/*
 * Checks the constraints that tie several properties of one control together, by picking the
 * relevant ones out of the control's property array and handing them to the Slider or DatePicker
 * validator. The answer is a bare bool with no error recorded, so wording the failure is left to
 * the caller.
 */
#include "forms/form_rules.h"

#include <cstring>

#include "forms/form_text.h"

namespace {

// Exact, case-sensitive match; the first property of that name wins, and the result points into
// the control's own array.
const ov_form_property *find_property(const ov_form_control *control, const char *name) {
    for (uint64_t i = 0; i < control->property_count; ++i) {
        if (std::strcmp(control->properties[i].name, name) == 0) {
            return &control->properties[i];
        }
    }
    return nullptr;
}

}  // namespace

const char *zarno_forms_property_text(const ov_form_control *control, const char *name) {
    const ov_form_property *property = find_property(control, name);
    // A property without a string value reads like an absent one, so callers can pass the result
    // straight to strlen.
    return property != nullptr && property->string_value != nullptr ? property->string_value : "";
}

bool zarno_forms_slider_valid(const ov_form_control *control) {
    zarno_slider_fields fields;
    // Defaults go in first and the loop overwrites the fields whose property is present: with just
    // "maximum" given, minimum, value and step keep their defaults.
    zarno_slider_fields_init(&fields);
    for (uint64_t i = 0; i < control->property_count; ++i) {
        const ov_form_property &p = control->properties[i];
        if (std::strcmp(p.name, "minimum") == 0) {
            fields.minimum = p.integer_value;
        } else if (std::strcmp(p.name, "maximum") == 0) {
            fields.maximum = p.integer_value;
        } else if (std::strcmp(p.name, "value") == 0) {
            fields.value = p.integer_value;
        } else if (std::strcmp(p.name, "stepSize") == 0) {
            fields.step = p.integer_value;
        } else if (std::strcmp(p.name, "orientation") == 0) {
            fields.orientation = p.string_value;
        }
    }
    return zarno_slider_fields_valid(&fields);
}

bool zarno_forms_date_picker_valid(const ov_form_control *control) {
    const char *value = zarno_forms_property_text(control, "value");
    const char *minimum = zarno_forms_property_text(control, "minDate");
    const char *maximum = zarno_forms_property_text(control, "maxDate");
    return zarno_date_picker_fields_valid(value, std::strlen(value), minimum, std::strlen(minimum),
                                          maximum, std::strlen(maximum));
}
