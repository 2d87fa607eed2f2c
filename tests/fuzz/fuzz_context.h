// An execution context entered on the fuzzing thread for the whole run, for targets whose
// readers create native resources (which need one). It lives until the process ends.
#pragma once

#include <stdlib.h>

#include "runtime/runtime.h"

inline ov_execution_context *fuzz_entered_context() {
    static ov_execution_context *context = [] {
        ov_status status = OV_STATUS_OK;
        ov_runtime *runtime = ov_runtime_create(nullptr, &status);
        ov_execution_context *made = ov_execution_context_create(runtime, &status);
        if (made == nullptr || ov_execution_context_enter(made) != OV_STATUS_OK) {
            abort();
        }
        return made;
    }();
    return context;
}
