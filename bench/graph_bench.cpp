// GRAPH data at their limits: AddPoint with a new label on a graph full at 100,000 points (one
// label and one value leave at the front on every call), and SetLabels of a million labels at
// 1,000 points. Both trim the surplus in one move; a step that removed one element at a time
// would show here as time growing with the square of the data.
#include <benchmark/benchmark.h>

#include "modules/graph/graph.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

// A runtime of its own with an entered context, and one graph in it.
class GraphFixture {
public:
    explicit GraphFixture(uint32_t max_points) {
        runtime_ = ov_runtime_create(nullptr, nullptr);
        context_ = ov_execution_context_create(runtime_, nullptr);
        (void)ov_execution_context_enter(context_);
        zarno_graph_spec spec;
        zarno_graph_spec_init(&spec);
        spec.id = "bench";
        spec.max_points = max_points;
        zarno_graph_error_init(&error_);
        graph_ = zarno_graph_create(context_, &spec, &error_);
    }
    ~GraphFixture() {
        ov_value_release(&graph_);
        zarno_graph_error_free(&error_);
        (void)ov_execution_context_leave(context_);
        ov_execution_context_destroy(context_);
        (void)ov_runtime_destroy(runtime_);
    }

    bool invoke(const char *method, ov_value *arguments, uint64_t count) {
        ov_value out;
        const bool ok =
            zarno_graph_invoke(context_, &graph_, method, arguments, count, &out, &error_);
        ov_value_release(&out);
        return ok;
    }

private:
    ov_runtime *runtime_;
    ov_execution_context *context_;
    ov_value graph_;
    zarno_graph_error error_;
};

void BM_GraphAddPointAtMaxPoints100000(benchmark::State &state) {
    GraphFixture graph(100000);
    ov_value arguments[3] = {ov_value_string("Sales"), ov_value_integer(0), ov_value_integer(1)};
    int64_t label = 0;
    for (; label < 100000; ++label) {  // fill the graph first
        arguments[1].as.integer = label;
        (void)graph.invoke("AddPoint", arguments, 3);
    }
    for (auto _ : state) {
        arguments[1].as.integer = label++;
        if (!graph.invoke("AddPoint", arguments, 3)) {
            state.SkipWithError("AddPoint failed");
            break;
        }
    }
    ov_value_release(&arguments[0]);
}
BENCHMARK(BM_GraphAddPointAtMaxPoints100000)->Unit(benchmark::kMicrosecond);

void BM_GraphSetLabelsMillionAtMaxPoints1000(benchmark::State &state) {
    GraphFixture graph(1000);
    ov_value labels = ov_value_array();
    for (int64_t i = 0; i < 1000000; ++i) {
        (void)ov_array_append(&labels, ov_value_string("label"));
    }
    for (auto _ : state) {
        if (!graph.invoke("SetLabels", &labels, 1)) {
            state.SkipWithError("SetLabels failed");
            break;
        }
    }
    ov_value_release(&labels);
}
BENCHMARK(BM_GraphSetLabelsMillionAtMaxPoints1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
