// The statistics module as the interpreter sees it: the module interface's hooks made from its
// entry points.
#include "vm/module_adapter.h"
#include "modules/statistics/statistics.h"
#include "vm/module_api.h"

const ov_vm_module zarno_statistics_module = {
    .name = "statistics",
    .default_code = "OVR3010",
    .claims_builtin = zarno_statistics_is_builtin,
    .invoke_builtin =
        zarno_adapt::status_builtin<zarno_math_error, zarno_statistics_error_init,
                                    zarno_statistics_error_free, zarno_statistics_status_name,
                                    zarno_statistics_invoke>,
};
