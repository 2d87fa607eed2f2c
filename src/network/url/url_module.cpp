// The URL module as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "vm/module_adapter.h"
#include "network/url/url.h"
#include "vm/module_api.h"

const ov_vm_module zarno_url_module = {
    .name = "url",
    .default_code = "ZUR1000",
    .builtins = zarno_url_builtins,
};
