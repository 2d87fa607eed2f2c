// The form control built-ins as the interpreter sees it: the module interface's hooks made from its
// entry points.
#include "forms/controls/form_control.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"

const ov_vm_module zarno_form_control_module = {
    .name = "form_controls",
    .default_code = "ZFC5100",
    .member_message = "ComboBox member access failed",
    .method_message = "form control method invocation failed",
    .map_member =
        zarno_adapt::buffer_map_member<zarno_form_control_error, zarno_form_control_get_member>,
    .map_method =
        zarno_adapt::buffer_map_method<zarno_form_control_error, zarno_form_control_invoke>,
};
