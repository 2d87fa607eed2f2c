// The URL module as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "vm/module_adapter.h"
#include "network/url/url.h"
#include "vm/module_api.h"

const ov_vm_module zarno_url_module = {
    .name = "url",
    .default_code = "ZUR1000",
    .claims_builtin = zarno_url_is_builtin,
    .invoke_builtin =
        zarno_adapt::record_builtin<zarno_url_error, zarno_url_error_init, zarno_url_error_free,
                                    zarno_url_status_name, zarno_url_builtin_invoke>,
};
