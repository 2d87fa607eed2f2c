// The binary-file module as the interpreter sees it: the module interface's hooks made from its
// entry points.
#include "modules/binary/binary.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"

const ov_vm_module zarno_binary_module = {
    .name = "binary",
    .default_code = "ZBY1000",
    .builtin_message = "Binary operation failed",
    .claims_builtin = zarno_binary_is_builtin,
    .invoke_builtin = zarno_adapt::pair_builtin<zarno_binary_error, zarno_binary_builtin_invoke>,
};
