// The numeric FOR loop: its continuation test and its increment.
//
// A loop is either DECIMAL (exact, never mixed with NUMBER) or binary (INTEGER and NUMBER).
// Two hazards are closed here rather than left to the program: a zero step would never end the
// loop (refused at the first test), and a NUMBER step too small to change the current value
// would not either (refused at the first increment that leaves the value unchanged).
#include <cmath>

#include "runtime/decimal.h"
#include "vm/operators.h"
#include "vm/operators_internal.h"

namespace {

bool present_number(const ov_value *value) {
    return value != nullptr && ov_vm_is_number_kind(value->kind);
}

bool integer_or_decimal(const ov_value *value) {
    return value->kind == OV_VALUE_INTEGER || value->kind == OV_VALUE_DECIMAL;
}

void decimal_loop_test(ov_vm_outcome *outcome, const ov_value *current, const ov_value *end,
                       const ov_value *step, const ov_ir_span *span) {
    if (!integer_or_decimal(end) || !integer_or_decimal(step)) {
        ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span,
                            "DECIMAL FOR loops cannot mix DECIMAL with binary NUMBER values");
        return;
    }
    const ov_value zero = ov_vm_integer_value(0);
    bool ok = false;
    const int step_sign = ov_decimal_compare(step, &zero, &ok);
    if (!ok || step_sign == 0) {
        ov_vm_operator_fail(outcome, OV_VM_CODE_ZERO, span, "FOR STEP cannot be zero");
        return;
    }
    const int order = ov_decimal_compare(current, end, &ok);
    if (!ok) {
        ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span, "invalid DECIMAL values in FOR loop");
        return;
    }
    ov_vm_outcome_value(outcome, ov_vm_logical_value(step_sign > 0 ? order <= 0 : order >= 0));
}

}  // namespace

void ov_for_test_value_general(ov_vm_outcome *outcome, const ov_value *current, const ov_value *end,
                               const ov_value *step, const ov_ir_span *span) {
    if (!present_number(current) || !present_number(end) || !present_number(step)) {
        ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span,
                            "FOR start, end, and step values must be numeric");
        return;
    }
    const bool decimal_bound = end->kind == OV_VALUE_DECIMAL || step->kind == OV_VALUE_DECIMAL;
    if (current->kind == OV_VALUE_DECIMAL || (current->kind == OV_VALUE_INTEGER && decimal_bound)) {
        decimal_loop_test(outcome, current, end, step, span);
        return;
    }
    if (decimal_bound) {  // a NUMBER current value
        ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span,
                            "DECIMAL FOR loops cannot mix DECIMAL with binary NUMBER values");
        return;
    }
    const double step_value =
        step->kind == OV_VALUE_INTEGER ? static_cast<double>(step->as.integer) : step->as.number;
    if (step_value == 0.0) {
        ov_vm_operator_fail(outcome, OV_VM_CODE_ZERO, span, "FOR STEP cannot be zero");
        return;
    }
    int order = 0;
    if (!compare_values(current, end, &order)) {
        ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span, "incompatible values in FOR loop");
        return;
    }
    // A NaN step is not above zero, so it counts as a negative step.
    ov_vm_outcome_value(outcome, ov_vm_logical_value(step_value > 0.0 ? order <= 0 : order >= 0));
}

void ov_for_increment_value_general(ov_vm_outcome *outcome, const ov_value *current,
                                    const ov_value *step, const ov_ir_span *span) {
    const ov_value null_value{};
    const ov_value *left = current != nullptr ? current : &null_value;
    const ov_value *right = step != nullptr ? step : &null_value;
    evaluate_binary_values(outcome, OV_VM_OPERATOR_ADD, "+", left, right, span);
    if (outcome->threw == 0 && left->kind == OV_VALUE_NUMBER &&
        outcome->value.kind == OV_VALUE_NUMBER && outcome->value.as.number == left->as.number) {
        ov_value_release(&outcome->value);
        ov_vm_operator_fail(outcome, OV_VM_CODE_RANGE, span,
                            "invalid NUMBER increment in FOR loop");
    }
}
