// The runtime a fuzz target's values live in: made and entered once per process, and its count
// of live values, which must come back to where it was after each input.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "runtime/runtime.h"

inline ov_runtime *zarno_fuzz_runtime() {
    static ov_runtime *runtime = [] {
        ov_status status = OV_STATUS_OK;
        ov_runtime *created = ov_runtime_create(nullptr, &status);
        ov_execution_context *context = ov_execution_context_create(created, &status);
        if (created == nullptr || context == nullptr ||
            ov_execution_context_enter(context) != OV_STATUS_OK) {
            abort();
        }
        return created;
    }();
    return runtime;
}

inline uint64_t zarno_fuzz_live_values(ov_runtime *runtime) {
    ov_runtime_stats stats{};
    stats.size = sizeof stats;
    if (ov_runtime_get_stats(runtime, &stats) != OV_STATUS_OK) {
        abort();
    }
    return stats.live_values;
}
