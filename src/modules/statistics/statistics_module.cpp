// The statistics module as the interpreter sees it: its built-ins, served by the entries
// statistics.cpp makes from builtins.def.
#include "modules/statistics/statistics.h"
#include "vm/module_api.h"

const ov_vm_module zarno_statistics_module = {
    .name = "statistics",
    .default_code = "OVR3010",
    .builtins = zarno_statistics_builtins,
};
