// The IR verifier: decides whether an ov_ir_module is canonical and internally
// consistent. Every table is densely numbered, every reference from an
// instruction lies in range, every block ends in exactly one terminator, every
// value is defined exactly once, and every value an instruction reads is
// definitely defined on every path that reaches it.
//
// Every loaded module goes through it, so it reads hostile input: it never
// changes the module, never trusts a count to size memory, and its work stays
// near-linear in the size of the module.
//
// Each finding is one error diagnostic (codes OVI4100 to OVI4126) whose
// location borrows the source name of the span it names: keep the module alive
// while reading the locations of those diagnostics.
#ifndef ZARNO_VM_IR_VERIFY_H
#define ZARNO_VM_IR_VERIFY_H

#include <stdint.h>

#include "runtime/diag.h"
#include "vm/ir.h"

// Records at most `max_findings` findings, in their fixed order, to `diag` and
// returns true exactly when the module has no finding at all. It stops working
// as soon as the answer and the recorded findings are settled, so a caller that
// needs only the first finding passes 1 (0 records nothing and only decides).
// A null `diag` gives false and records nothing; a null module is the finding
// OVI4100. Errors already in the list do not make it fail.
[[nodiscard]] bool ov_ir_verify_limited(const ov_ir_module *module, ov_diag *diag,
                                        uint64_t max_findings);

// ov_ir_verify_limited without a bound: every finding is recorded. A crafted
// module can have very many findings (one per pair of equal global names), so
// code that loads outside input should bound them.
[[nodiscard]] bool ov_ir_verify(const ov_ir_module *module, ov_diag *diag);

#endif  // ZARNO_VM_IR_VERIFY_H
