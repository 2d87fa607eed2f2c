// The regular expression module as the interpreter sees it: the module interface's hooks made from
// its entry points.
#include "vm/module_adapter.h"
#include "modules/regex/regex.h"
#include "vm/module_api.h"
#include "vm/types.h"

namespace {

uint32_t regex_value_type(const ov_value *) {
    return OV_TYPE_REGEX;
}

}  // namespace

const ov_vm_module zarno_regex_module = {
    .name = "regex",
    .default_code = "ZRG1000",
    .method_message = "compiled REGEX method invocation failed",
    .builtins = zarno_regex_builtins,
    .owns_value = zarno_regex_value_is,
    .value_type = regex_value_type,
    .invoke_method = zarno_adapt::record_method<zarno_regex_error, zarno_regex_error_init,
                                                zarno_regex_error_free, zarno_regex_invoke>,
};
