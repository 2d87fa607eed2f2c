// The rules that a control's properties must keep together, beyond each value on its own. The
// description loader and the resource reader share them, so that a form one accepts is never
// refused by the other.
#pragma once

#include "forms/form.h"

// The STRING property's text, "" when the control lacks it.
const char *zarno_forms_property_text(const ov_form_control *control, const char *name);
// The Slider rule over the control's properties, the absent ones taking their defaults.
bool zarno_forms_slider_valid(const ov_form_control *control);
// The DatePicker rule over `value`, `minDate` and `maxDate`, the absent ones empty.
bool zarno_forms_date_picker_valid(const ov_form_control *control);
