// The frame of the form control built-ins: which control a MAP is, and which kind's members
// and methods answer. Graph controls come first in a member read because a Graph control
// answers every name through the graph module; DatePicker comes first in a method call.
#include "forms/controls/form_control.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "forms/controls/combo_box.h"
#include "forms/controls/control_support.h"
#include "forms/controls/date_picker.h"
#include "forms/controls/graph_control.h"
#include "forms/controls/property_grid.h"
#include "forms/controls/table_view.h"

namespace {

// The slot's old contents are overwritten, not released, so a caller must not pass one that still
// owns a reference.
void start(ov_value *out, zarno_form_control_error *error) {
    if (out != nullptr) {
        out->kind = OV_VALUE_NULL;
        out->as.word = 0;
    }
    if (error != nullptr) {
        // Zeroing makes both the code and the message empty strings, which the caller reads as
        // "use the defaults".
        std::memset(error, 0, sizeof(*error));
    }
}

}  // namespace

void zarno_form_control_error_set(zarno_form_control_error *error, const char *code,
                                  const char *format, ...) {
    if (error == nullptr) {
        return;
    }
    // The code goes through "%s", so a percent sign in it is printed as it stands. At most 15
    // bytes fit before the terminator.
    std::snprintf(error->code, sizeof(error->code), "%s", code != nullptr ? code : "ZFC5100");
    if (format == nullptr) {
        std::snprintf(error->message, sizeof(error->message), "%s", "ComboBox operation failed");
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(error->message, sizeof(error->message), format, arguments);
    va_end(arguments);
}

int zarno_form_control_get_member(const ov_value *map, const char *name, ov_value *out,
                                  zarno_form_control_error *error) {
    start(out, error);
    if (out == nullptr) {
        return ZARNO_FORM_CONTROL_NOT_MINE;
    }
    // The kinds are bits, so one MAP may match several tests below. The first match decides alone:
    // its answer is returned as it is, even "not mine", and no later kind is asked.
    const uint32_t kinds = zarno_form_control_kinds(map);
    if ((kinds & ZARNO_CONTROL_GRAPH) != 0) {
        return zarno_graph_control_get_member(map, name, out, error);
    }
    if ((kinds & ZARNO_CONTROL_PROPERTYGRID) != 0) {
        return zarno_property_grid_get_member(map, name, out, error);
    }
    if ((kinds & ZARNO_CONTROL_TABLEVIEW) != 0) {
        return zarno_table_get_member(map, name, out, error);
    }
    if ((kinds & ZARNO_CONTROL_COMBOBOX) != 0) {
        return zarno_combobox_get_member(map, name, out, error);
    }
    // A MAP that is only a DatePicker ends here too, because that kind has no computed members.
    // Its "Value" is then read as an ordinary key of the MAP.
    return ZARNO_FORM_CONTROL_NOT_MINE;
}

int zarno_form_control_invoke(const ov_value *map, const char *name, const ov_value *arguments,
                              uint64_t count, ov_value *out, zarno_form_control_error *error) {
    start(out, error);
    // A missing argument array is accepted only with a count of 0, so the kinds' methods may index
    // the arguments once they have checked the count.
    if (out == nullptr || (arguments == nullptr && count != 0)) {
        return ZARNO_FORM_CONTROL_NOT_MINE;
    }
    const uint32_t kinds = zarno_form_control_kinds(map);
    if ((kinds & ZARNO_CONTROL_DATEPICKER) != 0) {
        return zarno_date_picker_invoke(map, name, arguments, count, out, error);
    }
    if ((kinds & ZARNO_CONTROL_GRAPH) != 0) {
        return zarno_graph_control_invoke(map, name, arguments, count, out, error);
    }
    if ((kinds & ZARNO_CONTROL_PROPERTYGRID) != 0) {
        return zarno_property_grid_invoke(map, name, arguments, count, out, error);
    }
    if ((kinds & ZARNO_CONTROL_TABLEVIEW) != 0) {
        return zarno_table_invoke(map, name, arguments, count, out, error);
    }
    if ((kinds & ZARNO_CONTROL_COMBOBOX) != 0) {
        return zarno_combobox_invoke(map, name, arguments, count, out, error);
    }
    return ZARNO_FORM_CONTROL_NOT_MINE;
}
