// Entry points of the graph module; not built yet, so it claims no value.
#include "modules/graph/graph.h"

#include "modules/module_stub.h"

namespace {
constexpr uint32_t kRuntimeError = 1;
constexpr const char *kModule = "the graph module";
}  // namespace

zarno_graph_error *zarno_graph_error_init(zarno_graph_error *error) {
    return zarno_stub::init_record(error);
}

void zarno_graph_error_free(zarno_graph_error *error) {
    zarno_stub::free_record(error);
}

bool zarno_graph_value_is(const ov_value *) {
    return false;
}

bool zarno_graph_get_member(const ov_value *, const char *, ov_value *out,
                            zarno_graph_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kRuntimeError, kModule);
    return false;
}

bool zarno_graph_invoke(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                        uint64_t, ov_value *out, zarno_graph_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kRuntimeError, kModule);
    return false;
}
