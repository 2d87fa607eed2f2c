// Graph controls hand every member read and method call to the graph module.
#include "forms/controls/graph_control.h"

#include "forms/controls/control_support.h"
#include "modules/graph/graph.h"

namespace {

// The GRAPH the control shows (lent), or NULL with the record filled.
const ov_value *bound_graph(const ov_value *map, zarno_form_control_error *error) {
    const ov_value *graph = zarno_form_control_map_get(map, "__ZarnoGraphValue");
    if (graph == nullptr || !zarno_graph_value_is(graph)) {
        zarno_form_control_error_set(error, "ZGR5006",
                                     "Graph control is not bound to its runtime controller");
        return nullptr;
    }
    return graph;
}

int graph_failed(zarno_graph_error *graph_error, const char *default_message,
                 zarno_form_control_error *error) {
    zarno_form_control_error_set(
        error, graph_error->code[0] != '\0' ? graph_error->code : "ZGR5006", "%s",
        graph_error->message != nullptr ? graph_error->message : default_message);
    zarno_graph_error_free(graph_error);
    return ZARNO_FORM_CONTROL_FAILED;
}

}  // namespace

int zarno_graph_control_get_member(const ov_value *map, const char *name, ov_value *out,
                                   zarno_form_control_error *error) {
    const ov_value *graph = bound_graph(map, error);
    if (graph == nullptr) {
        return ZARNO_FORM_CONTROL_FAILED;
    }
    zarno_graph_error graph_error;
    zarno_graph_error_init(&graph_error);
    if (!zarno_graph_get_member(graph, name, out, &graph_error)) {
        ov_value_release(out);
        return graph_failed(&graph_error, "graph member access failed", error);
    }
    zarno_graph_error_free(&graph_error);
    return ZARNO_FORM_CONTROL_DONE;
}

int zarno_graph_control_invoke(const ov_value *map, const char *name, const ov_value *arguments,
                               uint64_t count, ov_value *out, zarno_form_control_error *error) {
    const ov_value *bound = bound_graph(map, error);
    if (bound == nullptr) {
        return ZARNO_FORM_CONTROL_FAILED;
    }
    // The method may replace the control's members, and with them the MAP's reference to the
    // graph: the call holds one of its own.
    ov_value graph = ov_value_copy(*bound);
    zarno_graph_error graph_error;
    zarno_graph_error_init(&graph_error);
    const bool ok = zarno_graph_invoke(ov_execution_context_current(), &graph, name, arguments,
                                       count, out, &graph_error);
    ov_value_release(&graph);
    if (!ok) {
        ov_value_release(out);
        return graph_failed(&graph_error, "graph method invocation failed", error);
    }
    zarno_graph_error_free(&graph_error);
    return ZARNO_FORM_CONTROL_DONE;
}
