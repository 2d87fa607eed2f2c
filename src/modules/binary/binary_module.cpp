// The binary-file module as the interpreter sees it: the module interface's hooks made from its
// entry points.
#include "modules/binary/binary.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"

const ov_vm_module zarno_binary_module = {
    .name = "binary",
    .default_code = "ZBY1000",
    .builtin_message = "Binary operation failed",
    .builtins = zarno_binary_builtins,
};
