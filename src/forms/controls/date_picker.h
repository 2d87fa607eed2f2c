// DatePicker controls: the selected date in "Value" as YYYY-MM-DD (empty for none), and
// GetDate, which writes it through a format mask.
//
// The mask, at most 64 bytes, is read in runs: a run of Y (2 or 4 long), of M (2) or of D (2),
// letters of either case, each field exactly once; every other byte is a separator and must be
// printable ASCII that is neither a letter nor a digit. Fields are replaced by their digits
// (YY by the last two year digits), separators copied, so the result is never longer than the
// mask.
#pragma once

#include "forms/controls/form_control.h"

[[nodiscard]] int zarno_date_picker_invoke(const ov_value *map, const char *name,
                                           const ov_value *arguments, uint64_t count, ov_value *out,
                                           zarno_form_control_error *error);
