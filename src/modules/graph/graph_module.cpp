// The graph module as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "modules/graph/graph.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"
#include "vm/types.h"

namespace {

uint32_t graph_value_type(const ov_value *) {
    return OV_TYPE_GRAPH;
}

}  // namespace

const ov_vm_module zarno_graph_module = {
    .name = "graph",
    .default_code = "ZGR5006",
    .member_message = "graph member access failed",
    .method_message = "graph method invocation failed",
    .flags = OV_VM_MODULE_VALUES_STAY,
    .owns_value = zarno_graph_value_is,
    .value_type = graph_value_type,
    .get_member = zarno_adapt::record_member<zarno_graph_error, zarno_graph_error_init,
                                             zarno_graph_error_free, zarno_graph_get_member>,
    .invoke_method = zarno_adapt::record_method<zarno_graph_error, zarno_graph_error_init,
                                                zarno_graph_error_free, zarno_graph_invoke>,
};
