// ComboBox controls: the item list "Items" (ARRAY of STRING), and a selection kept in two
// members, "SelectedIndex" (zero-based, -1 for none) and "SelectedValue" (its text).
//
// Invariant kept by every method that changes the items: the selection follows its text first,
// its index second. Items are never changed in place: each change builds a new ARRAY, so an
// ARRAY a script took from "Items" earlier keeps what it held.
#pragma once

#include "forms/controls/form_control.h"

[[nodiscard]] int zarno_combobox_get_member(const ov_value *map, const char *name, ov_value *out,
                                            zarno_form_control_error *error);
[[nodiscard]] int zarno_combobox_invoke(const ov_value *map, const char *name,
                                        const ov_value *arguments, uint64_t count, ov_value *out,
                                        zarno_form_control_error *error);

// Checks an item list: an ARRAY of at most 10000 STRINGs of at most 1 MiB each.
[[nodiscard]] bool zarno_form_control_string_array_valid(const ov_value *items,
                                                         zarno_form_control_error *error);
