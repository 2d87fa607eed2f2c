// Hot paths of the runtime core: retain/release, ARRAY append, MAP set and get, and the cycle
// collection.
//
// The collection figures at 1,000 and 100,000 live arrays show whether a collection costs what
// changed since the last one (flat) or the whole live heap (growing with it).
//
// The MAP figures at 10, 1,000 and 100,000 entries show whether a lookup stays flat as the map
// grows (the hash index) rather than growing with it (a linear scan).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

// A runtime of its own, entered for one benchmark.
class EnteredRuntime {
public:
    EnteredRuntime() {
        runtime_ = ov_runtime_create(nullptr, nullptr);
        context_ = ov_execution_context_create(runtime_, nullptr);
        (void)ov_execution_context_enter(context_);
    }
    ~EnteredRuntime() {
        (void)ov_execution_context_leave(context_);
        ov_execution_context_destroy(context_);
        (void)ov_runtime_destroy(runtime_);
    }

private:
    ov_runtime *runtime_;
    ov_execution_context *context_;
};

std::vector<ov_value> string_keys(int64_t count) {
    std::vector<ov_value> keys;
    keys.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        keys.push_back(ov_value_string(("key-" + std::to_string(i * 7919)).c_str()));
    }
    return keys;
}

void release_all(std::vector<ov_value> &values) {
    for (ov_value &value : values) {
        ov_value_release(&value);
    }
}

void BM_RetainReleaseInteger(benchmark::State &state) {
    ov_value value = ov_value_integer(7);
    for (auto _ : state) {
        ov_value copy = ov_value_copy(value);
        benchmark::DoNotOptimize(copy);
        ov_value_release(&copy);
    }
}
BENCHMARK(BM_RetainReleaseInteger);

void BM_RetainReleaseString(benchmark::State &state) {
    EnteredRuntime runtime;
    ov_value value = ov_value_string("held");
    for (auto _ : state) {
        ov_value copy = ov_value_copy(value);
        benchmark::DoNotOptimize(copy);
        ov_value_release(&copy);
    }
    ov_value_release(&value);
}
BENCHMARK(BM_RetainReleaseString);

// A container released to a non-zero count becomes a collection candidate: the first release
// buffers it, later ones cost a flag test.
void BM_RetainReleaseArray(benchmark::State &state) {
    EnteredRuntime runtime;
    ov_value value = ov_value_array();
    for (auto _ : state) {
        ov_value copy = ov_value_copy(value);
        benchmark::DoNotOptimize(copy);
        ov_value_release(&copy);
    }
    ov_value_release(&value);
}
BENCHMARK(BM_RetainReleaseArray);

// One small garbage cycle made and collected beside a live heap of `range(0)` arrays that the
// program does not touch.
void BM_CollectBesideALiveHeap(benchmark::State &state) {
    ov_runtime *runtime = ov_runtime_create(nullptr, nullptr);
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    (void)ov_execution_context_enter(context);
    (void)ov_runtime_set_collection_threshold(runtime, 0);
    ov_value heap = ov_value_array();
    for (int64_t i = 0; i < state.range(0); ++i) {
        ov_value item = ov_value_array();
        (void)ov_array_append(&item, ov_value_integer(i));
        (void)ov_array_append(&heap, item);
    }
    (void)ov_runtime_collect_cycles(runtime, nullptr);
    for (auto _ : state) {
        ov_value cycle = ov_value_array();
        (void)ov_array_append(&cycle, ov_value_copy(cycle));
        ov_value_release(&cycle);
        uint64_t freed = 0;
        (void)ov_runtime_collect_cycles(runtime, &freed);
        benchmark::DoNotOptimize(freed);
    }
    ov_value_release(&heap);
    (void)ov_execution_context_leave(context);
    ov_execution_context_destroy(context);
    (void)ov_runtime_destroy(runtime);
}
BENCHMARK(BM_CollectBesideALiveHeap)->Arg(1000)->Arg(100000);

void BM_ArrayAppend(benchmark::State &state) {
    EnteredRuntime runtime;
    const int64_t count = state.range(0);
    for (auto _ : state) {
        ov_value array = ov_value_array();
        for (int64_t i = 0; i < count; ++i) {
            benchmark::DoNotOptimize(ov_array_append(&array, ov_value_integer(i)));
        }
        ov_value_release(&array);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ArrayAppend)->Arg(10)->Arg(1000)->Arg(100000);

void BM_MapSetStringKeys(benchmark::State &state) {
    EnteredRuntime runtime;
    const int64_t count = state.range(0);
    std::vector<ov_value> keys = string_keys(count);
    for (auto _ : state) {
        ov_value map = ov_value_map();
        for (int64_t i = 0; i < count; ++i) {
            benchmark::DoNotOptimize(
                ov_map_set(&map, ov_value_copy(keys[static_cast<size_t>(i)]), ov_value_integer(i)));
        }
        ov_value_release(&map);
    }
    state.SetItemsProcessed(state.iterations() * count);
    release_all(keys);
}
BENCHMARK(BM_MapSetStringKeys)->Arg(10)->Arg(1000)->Arg(100000);

void BM_MapGetStringKeys(benchmark::State &state) {
    EnteredRuntime runtime;
    const int64_t count = state.range(0);
    std::vector<ov_value> keys = string_keys(count);
    ov_value map = ov_value_map();
    for (int64_t i = 0; i < count; ++i) {
        (void)ov_map_set(&map, ov_value_copy(keys[static_cast<size_t>(i)]), ov_value_integer(i));
    }
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ov_map_get(&map, &keys[next]));
        next = next + 1 == keys.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    ov_value_release(&map);
    release_all(keys);
}
BENCHMARK(BM_MapGetStringKeys)->Arg(10)->Arg(1000)->Arg(100000);

void BM_MapGetIntegerKeys(benchmark::State &state) {
    EnteredRuntime runtime;
    const int64_t count = state.range(0);
    ov_value map = ov_value_map();
    for (int64_t i = 0; i < count; ++i) {
        (void)ov_map_set(&map, ov_value_integer(i * 31), ov_value_integer(i));
    }
    int64_t next = 0;
    for (auto _ : state) {
        ov_value key = ov_value_integer(next * 31);
        benchmark::DoNotOptimize(ov_map_get(&map, &key));
        next = next + 1 == count ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    ov_value_release(&map);
}
BENCHMARK(BM_MapGetIntegerKeys)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
