// Shared state of the IR verifier's two halves: the structural checks
// (ir_verify.cpp) and the definite-definition analysis (ir_verify_flow.cpp).
#ifndef ZARNO_VM_IR_VERIFY_INTERNAL_H
#define ZARNO_VM_IR_VERIFY_INTERNAL_H

#include <stdint.h>

#include "runtime/diag.h"
#include "vm/ir.h"

struct ov_ir_verifier {
    const ov_ir_module *module;
    ov_diag *diag;
    uint64_t max_findings;  // findings recorded at most
    uint64_t found;         // findings seen so far

    // Once a finding exists and the bound is reached nothing can change the
    // outcome any more: every loop checks this and returns.
    bool stopped() const { return found > 0 && found >= max_findings; }
};

// Records one finding: severity error, `code`, the location and length of
// `span` (no span: no location, length 1) and the message formatted into 768
// bytes. Does nothing once the verifier has stopped.
void verify_error(ov_ir_verifier &verifier, const char *code, const ov_ir_span *span,
                  const char *format, ...) __attribute__((format(printf, 4, 5)));

// The function's name in messages: its display name when set, else its name.
const char *ov_verify_function_name(const ov_ir_function &function);

// Steps "definite definition" and "check" for one function whose register
// count, block count and entry block are valid.
void ov_verify_definite_definition(ov_ir_verifier &verifier, const ov_ir_function &function);

#endif  // ZARNO_VM_IR_VERIFY_INTERNAL_H
