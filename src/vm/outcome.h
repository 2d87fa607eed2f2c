// The interpreter's outcome record: what every interpreter operation, every frame and every
// routine call hands back.
//
// Ownership: the receiver of an outcome owns its value (a result or a thrown value) and must
// release it or pass it on exactly once.
#ifndef ZARNO_VM_OUTCOME_H
#define ZARNO_VM_OUTCOME_H

#include <stdint.h>

#include "runtime/value.h"

struct ov_vm_outcome {
    // 0: the operation produced a value (a frame: it returned);
    // 1: it raised an error (a frame: it ended with an uncaught throw).
    uint32_t threw;
    // The result (NULL for operations without one) or the thrown value; owned by the receiver.
    ov_value value;
};

#endif  // ZARNO_VM_OUTCOME_H
