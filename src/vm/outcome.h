// The interpreter's outcome record: what every interpreter operation, every frame and every
// routine call hands back.
//
// Ownership: the receiver of an outcome owns its value, whether it is a result or a thrown
// value. An operation that produces no result hands back {0, NULL}.
#pragma once

#include <cstdint>

#include "runtime/value.h"

struct ov_vm_outcome {
    uint32_t threw;  // 0: the operation produced a value (a frame: it returned); 1: it threw
    ov_value value;  // the result, NULL for operations without one, or the thrown value
};

inline ov_vm_outcome ov_vm_outcome_value(ov_value value) {
    return ov_vm_outcome{0, value};
}

inline ov_vm_outcome ov_vm_outcome_throw(ov_value value) {
    return ov_vm_outcome{1, value};
}
