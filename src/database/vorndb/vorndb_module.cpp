// The VornDB client as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "database/vorndb/vorndb.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"

const ov_vm_module zarno_vorndb_module = {
    .name = "vorndb",
    .default_code = "ZFD5000",
    .claims_builtin = zarno_vorndb_is_builtin,
    .invoke_builtin =
        zarno_adapt::record_builtin_at<zarno_vorndb_error, zarno_vorndb_error_init,
                                       zarno_vorndb_error_free, zarno_vorndb_status_name,
                                       zarno_vorndb_builtin_invoke_at>,
};
