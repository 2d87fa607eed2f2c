// The first-run module as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "modules/first_run/first_run.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"

const ov_vm_module zarno_first_run_module = {
    .name = "first_run",
    .default_code = "ZFR1000",
    .builtin_message = "Application setup operation failed",
    .builtins = zarno_first_run_builtins,
};
