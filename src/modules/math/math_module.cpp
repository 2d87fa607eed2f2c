// The math module as the interpreter sees it: its built-ins, served by the entries math.cpp makes
// from builtins.def.
#include "modules/math/math.h"
#include "vm/module_api.h"

const ov_vm_module zarno_math_module = {
    .name = "math",
    .default_code = "OVR3010",
    .builtins = zarno_math_builtins,
};
