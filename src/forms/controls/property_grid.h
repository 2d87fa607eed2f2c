// PropertyGrid controls: named properties grouped in categories, kept whole in the member
// "Properties" (JSON text normally; an ARRAY or MAP value is read too) and the name of the
// selected one in "SelectedProperty".
//
// The normal form of the state, written back as JSON after every change:
//   [ {"category": <name>, "expanded": true, "properties": [
//        {"name", "caption", "type", "value", "readOnly", "description", "options"}, ...]}, ...]
// Member names of categories and properties are found by exact key, else ignoring case. A MAP
// state is either {"categories": [...]} or a flat set of properties (key: value), which reads
// as one category "General". At most 10000 categories and 10000 properties in all.
//
// Nothing is kept between calls: each call decodes and checks the state, each change encodes
// it again. A state given as an ARRAY value is that very value, changed in place.
#pragma once

#include "forms/controls/form_control.h"

[[nodiscard]] int zarno_property_grid_get_member(const ov_value *map, const char *name,
                                                 ov_value *out, zarno_form_control_error *error);
[[nodiscard]] int zarno_property_grid_invoke(const ov_value *map, const char *name,
                                             const ov_value *arguments, uint64_t count,
                                             ov_value *out, zarno_form_control_error *error);
