// The math module as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "modules/math/math.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"

const ov_vm_module zarno_math_module = {
    .name = "math",
    .default_code = "OVR3010",
    .claims_builtin = zarno_math_is_scalar_builtin,
    .invoke_builtin =
        zarno_adapt::status_builtin<zarno_math_error, zarno_math_error_init, zarno_math_error_free,
                                    zarno_math_status_name, zarno_math_invoke_scalar>,
};
