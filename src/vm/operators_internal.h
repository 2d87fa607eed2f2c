// Private header of the operator files (operators*.cpp, declared_type.cpp).
#ifndef ZARNO_VM_OPERATORS_INTERNAL_H
#define ZARNO_VM_OPERATORS_INTERNAL_H

#include "runtime/value.h"
#include "vm/ir.h"
#include "vm/outcome.h"

// Runtime error codes of the operators.
inline constexpr const char *OV_VM_CODE_TYPE = "OVR3004";         // kinds that do not fit
inline constexpr const char *OV_VM_CODE_ZERO = "OVR3005";         // zero divisors and steps
inline constexpr const char *OV_VM_CODE_RANGE = "OVR3006";        // overflow, non-finite
inline constexpr const char *OV_VM_CODE_UNSUPPORTED = "OVR3009";  // unknown operator text

// Sets *outcome to {1, ERROR} with `code`, the printf-formatted message (the whole text,
// however long) and the span's location (line and column at least 1).
void ov_vm_operator_fail(ov_vm_outcome *outcome, const char *code, const ov_ir_span *span,
                         const char *format, ...) __attribute__((format(printf, 4, 5)));

// The kind name of a value for messages.
inline const char *ov_vm_kind_name(const ov_value *value) {
    return ov_value_kind_name(value->kind);
}

inline bool ov_vm_is_number_kind(uint32_t kind) {
    return kind == OV_VALUE_INTEGER || kind == OV_VALUE_NUMBER || kind == OV_VALUE_DECIMAL;
}

inline bool ov_vm_is_text_kind(uint32_t kind) {
    return kind == OV_VALUE_STRING || kind == OV_VALUE_DATE || kind == OV_VALUE_DATETIME;
}

#endif  // ZARNO_VM_OPERATORS_INTERNAL_H
