// The VornDB client as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "database/vorndb/vorndb.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"

const ov_vm_module zarno_vorndb_module = {
    .name = "vorndb",
    .default_code = "ZFD5000",
    .builtins = zarno_vorndb_builtins,
};
