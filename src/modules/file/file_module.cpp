// The file module as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "modules/file/file.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"
#include "vm/types.h"

namespace {

uint32_t file_value_type(const ov_value *) {
    return OV_TYPE_FILE;
}

}  // namespace

const ov_vm_module zarno_file_module = {
    .name = "file",
    .default_code = "ZFI6000",
    .flags = OV_VM_MODULE_VALUES_STAY,
    .builtins = zarno_file_builtins,
    .owns_value = zarno_file_value_is,
    .value_type = file_value_type,
};
