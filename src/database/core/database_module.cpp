// DATABASE values as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "database/core/database.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"
#include "vm/types.h"

namespace {

uint32_t database_value_type(const ov_value *) {
    return OV_TYPE_DATABASE;
}

}  // namespace

const ov_vm_module zarno_database_module = {
    .name = "database",
    .default_code = "ZDB4100",
    .member_message = "database member access failed",
    .method_message = "database method invocation failed",
    .owns_value = zarno_database_value_is,
    .value_type = database_value_type,
    .get_member = zarno_adapt::record_member<zarno_database_error, zarno_database_error_init,
                                             zarno_database_error_free, zarno_database_get_member>,
    .invoke_method = zarno_adapt::record_method<zarno_database_error, zarno_database_error_init,
                                                zarno_database_error_free, zarno_database_invoke>,
};
