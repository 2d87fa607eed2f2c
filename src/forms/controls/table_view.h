// TableView controls: column captions in "Columns", their ids in "__ZarnoTableColumnIds"
// (parallel to the captions; the captions serve as ids when the member is not a usable
// parallel list), the grid text in "Rows" (table_grid.h) and "SelectedRow".
//
// A column is named by its zero-based index or by a text equal to its caption or id ignoring
// letter case; the lowest matching index wins.
#pragma once

#include "forms/controls/form_control.h"

[[nodiscard]] int zarno_table_get_member(const ov_value *map, const char *name, ov_value *out,
                                         zarno_form_control_error *error);
[[nodiscard]] int zarno_table_invoke(const ov_value *map, const char *name,
                                     const ov_value *arguments, uint64_t count, ov_value *out,
                                     zarno_form_control_error *error);

// The check of "Columns" and of the ids: an ARRAY of at most 10000 STRINGs of at most 1 MiB.
// `name` names the member in the messages ("member" when absent); `error` may be NULL.
[[nodiscard]] bool zarno_table_string_array_valid(const ov_value *value, const char *name,
                                                  zarno_form_control_error *error);
