// The script resource factories as the interpreter sees it: the module interface's hooks made from
// its entry points.
#include "vm/module_adapter.h"
#include "modules/script_io/script_io.h"
#include "vm/module_api.h"

const ov_vm_module zarno_script_io_module = {
    .name = "script_io",
    .default_code = "ZSI1000",
    .builtin_message = "Native resource creation failed",
    .builtins = zarno_script_io_builtins,
};
