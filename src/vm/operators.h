// Operators, comparisons, FOR loop steps and declared-type checks: the value semantics of the
// interpreter's unary, binary, for.test and for.increment instructions and of every store
// into a typed variable, property or routine result.
//
// Operator text is turned into an ov_vm_operator once, when a routine is prepared
// (ov_vm_operator_for_instruction); the dispatch loop passes the code and never compares text.
// The instruction's text still travels along, borrowed, because a few messages quote the
// operator as it was written ("not", ".NOT.", an unsupported spelling).
//
// Results and errors travel in an ov_vm_outcome that the caller owns afterwards:
// - {0, result}: a new value (one reference);
// - {1, error}: a new ERROR value with the code and message of the failure and the location
//   of the given span (line and column raised to at least 1, "<source>" without a source
//   name). It carries no call-stack frames yet: the interpreter appends the session's call
//   stack, exactly as for its own runtime errors, before it throws the value.
// Operand pointers are borrowed and never null. New heap results (DECIMAL, STRING, ERROR)
// live in the current context's runtime (ov_runtime_resolve(NULL)).
//
// Speed: INTEGER with INTEGER and NUMBER with NUMBER are decided inline below, without a
// call, an allocation or a text comparison; every other case, and every failure, goes to the
// out-of-line general functions (which also handle the inline cases, identically).
#ifndef ZARNO_VM_OPERATORS_H
#define ZARNO_VM_OPERATORS_H

#include <stdint.h>

#include <cmath>

#include "runtime/value.h"
#include "vm/ir.h"
#include "vm/outcome.h"

// ---------------------------------------------------------------------------
// Operator codes.

// The codes of vm/operators.def, in its order.
enum ov_vm_operator : uint32_t {
#define OV_VM_OPERATOR(NAME, spelling) OV_VM_OPERATOR_##NAME,
#include "vm/operators.def"
};
// One per row.
constexpr uint32_t OV_VM_OPERATOR_COUNT = 0
#define OV_VM_OPERATOR(NAME, spelling) +1
#include "vm/operators.def"
    ;
static_assert(OV_VM_OPERATOR_GREATER_EQUAL - OV_VM_OPERATOR_EQUAL == 5,
              "the six comparisons are consecutive codes");

// The code of a unary / binary operator text; OV_VM_OPERATOR_NONE for NULL or any other text
// (a binary spelling is no unary operator and the reverse).
ov_vm_operator ov_vm_unary_operator_code(const char *text);
ov_vm_operator ov_vm_binary_operator_code(const char *text);

// The code an instruction's text gives: unary for `unary`, binary for `binary`,
// OV_VM_OPERATOR_ADD for `for.increment` (its step is a "+"), NONE for every other opcode and
// for NULL. Meant for the prepare step, once per instruction.
ov_vm_operator ov_vm_operator_for_instruction(const ov_ir_instruction *instruction);

// The canonical spelling of a code ("=", "<", "+", "NOT" ...); "?" for NONE and unknown codes.
const char *ov_vm_operator_spelling(uint32_t code);

// ---------------------------------------------------------------------------
// Evaluation. `text` is the instruction's operator text as written (borrowed, read only for
// messages; NULL reads as ""). `span` is the instruction's span (NULL: an unknown position).

// The unary operator `code` applied to `operand`.
void evaluate_unary_value(ov_vm_outcome *outcome, ov_vm_operator code, const char *text,
                          const ov_value *operand, const ov_ir_span *span);
// The binary operator `code` applied to `left` and `right`.
void evaluate_binary_values(ov_vm_outcome *outcome, ov_vm_operator code, const char *text,
                            const ov_value *left, const ov_value *right, const ov_ir_span *span);

// The general paths behind the two above (every kind, every failure).
void ov_evaluate_unary_value_general(ov_vm_outcome *outcome, ov_vm_operator code, const char *text,
                                     const ov_value *operand, const ov_ir_span *span);
void ov_evaluate_binary_values_general(ov_vm_outcome *outcome, ov_vm_operator code,
                                       const char *text, const ov_value *left,
                                       const ov_value *right, const ov_ir_span *span);

// True with *order -1, 0 or 1 when the two values are ordered-comparable: numbers (INTEGER
// against NUMBER exactly, DECIMAL never against NUMBER) and any two of STRING, DATE, DATETIME
// by their bytes. False (*order 0) otherwise. A NaN NUMBER orders as equal to every NUMBER
// and as 0 against an INTEGER.
[[nodiscard]] bool compare_values(const ov_value *left, const ov_value *right, int *order);

// True with the exact 64-bit product; false (*product untouched) on overflow.
[[nodiscard]] inline bool integer_multiply(int64_t a, int64_t b, int64_t *product) {
    int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) {
        return false;
    }
    *product = result;
    return true;
}

// FOR loop test: LOGICAL true while the loop continues (current <= end for a positive step,
// current >= end otherwise). Each pointer may be NULL (a missing value).
void for_test_value(ov_vm_outcome *outcome, const ov_value *current, const ov_value *end,
                    const ov_value *step, const ov_ir_span *span);
void ov_for_test_value_general(ov_vm_outcome *outcome, const ov_value *current, const ov_value *end,
                               const ov_value *step, const ov_ir_span *span);

// FOR loop increment: current "+" step as the binary operator computes it, refusing a NUMBER
// step that vanishes in rounding (the loop could never end).
void for_increment_value(ov_vm_outcome *outcome, const ov_value *current, const ov_value *step,
                         const ov_ir_span *span);
void ov_for_increment_value_general(ov_vm_outcome *outcome, const ov_value *current,
                                    const ov_value *step, const ov_ir_span *span);

// ---------------------------------------------------------------------------
// Declared types.

// The static type kind of a run-time value (NULL pointer: no value, which is NULL): the kind of
// the same name; OBJECT for OBJECT and ERROR; for a native resource the first module type that
// claims it (DATABASE, GRAPH, IMAGE, WEBSOCKET, MUTEX, ATOMICINTEGER, CHANNEL, TASK, FILE,
// REGEX), else ANY.
uint32_t ov_runtime_value_type_kind(const ov_value *value);

// True when `value` (NULL pointer: no value) may be stored under the declared ov_type_kind
// `declared`: the error kind, UNKNOWN and ANY take everything; JSON takes NULL, LOGICAL, the
// numbers, STRING, ARRAY and MAP; DECIMAL takes INTEGER and DECIMAL only; every other kind
// follows ov_type_is_assignable.
bool runtime_type_assignable(uint32_t declared, const ov_value *value);

// ---------------------------------------------------------------------------
// Inline fast paths. Each handles only cases that cannot fail and falls back to the general
// function for everything else, so both give the same result by construction.

inline ov_value ov_vm_logical_value(bool truth) {
    ov_value value;
    value.kind = OV_VALUE_LOGICAL;
    value.as.word = truth ? 1 : 0;
    return value;
}

inline ov_value ov_vm_integer_value(int64_t number) {
    ov_value value;
    value.kind = OV_VALUE_INTEGER;
    value.as.integer = number;
    return value;
}

inline ov_value ov_vm_number_value(double number) {
    ov_value value;
    value.kind = OV_VALUE_NUMBER;
    value.as.number = number;
    return value;
}

inline void ov_vm_outcome_value(ov_vm_outcome *outcome, ov_value value) {
    outcome->threw = 0;
    outcome->value = value;
}

// A double result of an arithmetic operator: false for infinity and NaN (the caller reports
// the range error); a zero is stored as positive zero.
inline bool ov_vm_finish_number(ov_vm_outcome *outcome, double result) {
    if (!std::isfinite(result)) {
        return false;
    }
    ov_vm_outcome_value(outcome, ov_vm_number_value(result == 0.0 ? 0.0 : result));
    return true;
}

// Arithmetic of two doubles: false for an operator that is none, a zero divisor or a result
// that is not finite (the general path reports those).
inline bool ov_vm_number_arithmetic(ov_vm_outcome *outcome, ov_vm_operator code, double a,
                                    double b) {
    switch (code) {
        case OV_VM_OPERATOR_ADD:
            return ov_vm_finish_number(outcome, a + b);
        case OV_VM_OPERATOR_SUBTRACT:
            return ov_vm_finish_number(outcome, a - b);
        case OV_VM_OPERATOR_MULTIPLY:
            return ov_vm_finish_number(outcome, a * b);
        case OV_VM_OPERATOR_DIVIDE:
            return b != 0.0 && ov_vm_finish_number(outcome, a / b);
        case OV_VM_OPERATOR_MODULO:
            return b != 0.0 && ov_vm_finish_number(outcome, std::fmod(a, b));
        default:
            return false;
    }
}

// Arithmetic of an INTEGER with a NUMBER, the INTEGER as the nearest double, as the general path
// converts it; comparisons of the two, which the general path makes exactly, are left to it.
// True when handled (ov_vm_binary_fast's convention).
bool ov_vm_binary_mixed(ov_vm_outcome *outcome, ov_vm_operator code, const ov_value *left,
                        const ov_value *right);

// True when handled: the operands are INTEGER or NUMBER (of one kind, or mixed in arithmetic)
// and nothing failed.
inline bool ov_vm_binary_fast(ov_vm_outcome *outcome, ov_vm_operator code, const ov_value *left,
                              const ov_value *right) {
    if (left->kind == OV_VALUE_INTEGER && right->kind == OV_VALUE_INTEGER) {
        const int64_t a = left->as.integer;
        const int64_t b = right->as.integer;
        int64_t r = 0;
        switch (code) {
            case OV_VM_OPERATOR_EQUAL:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(a == b));
                return true;
            case OV_VM_OPERATOR_NOT_EQUAL:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(a != b));
                return true;
            case OV_VM_OPERATOR_LESS:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(a < b));
                return true;
            case OV_VM_OPERATOR_LESS_EQUAL:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(a <= b));
                return true;
            case OV_VM_OPERATOR_GREATER:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(a > b));
                return true;
            case OV_VM_OPERATOR_GREATER_EQUAL:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(a >= b));
                return true;
            case OV_VM_OPERATOR_ADD:
                if (__builtin_add_overflow(a, b, &r)) {
                    return false;
                }
                ov_vm_outcome_value(outcome, ov_vm_integer_value(r));
                return true;
            case OV_VM_OPERATOR_SUBTRACT:
                if (__builtin_sub_overflow(a, b, &r)) {
                    return false;
                }
                ov_vm_outcome_value(outcome, ov_vm_integer_value(r));
                return true;
            case OV_VM_OPERATOR_MULTIPLY:
                if (!integer_multiply(a, b, &r)) {
                    return false;
                }
                ov_vm_outcome_value(outcome, ov_vm_integer_value(r));
                return true;
            case OV_VM_OPERATOR_DIVIDE:
                // Not integer division: the language's "/" always gives a NUMBER.
                return b != 0 && ov_vm_finish_number(
                                     outcome, static_cast<double>(a) / static_cast<double>(b));
            case OV_VM_OPERATOR_MODULO:
                if (b == 0) {
                    return false;
                }
                // x % -1 is 0 for every x; INT64_MIN % -1 would trap in hardware.
                ov_vm_outcome_value(outcome, ov_vm_integer_value(b == -1 ? 0 : a % b));
                return true;
            default:
                return false;
        }
    }
    if (left->kind == OV_VALUE_NUMBER && right->kind == OV_VALUE_NUMBER) {
        const double a = left->as.number;
        const double b = right->as.number;
        switch (code) {
            case OV_VM_OPERATOR_EQUAL:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(a == b));
                return true;
            case OV_VM_OPERATOR_NOT_EQUAL:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(!(a == b)));
                return true;
            // Ordering goes through an order of -1, 0, 1 in which NaN is 0 ("equal"), so
            // "<=" is "not greater" rather than the IEEE "<=".
            case OV_VM_OPERATOR_LESS:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(a < b));
                return true;
            case OV_VM_OPERATOR_LESS_EQUAL:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(!(a > b)));
                return true;
            case OV_VM_OPERATOR_GREATER:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(a > b));
                return true;
            case OV_VM_OPERATOR_GREATER_EQUAL:
                ov_vm_outcome_value(outcome, ov_vm_logical_value(!(a < b)));
                return true;
            default:
                return ov_vm_number_arithmetic(outcome, code, a, b);
        }
    }
    if ((left->kind == OV_VALUE_NUMBER && right->kind == OV_VALUE_INTEGER) ||
        (left->kind == OV_VALUE_INTEGER && right->kind == OV_VALUE_NUMBER)) {
        return ov_vm_binary_mixed(outcome, code, left, right);
    }
    return false;
}

inline void evaluate_binary_values(ov_vm_outcome *outcome, ov_vm_operator code, const char *text,
                                   const ov_value *left, const ov_value *right,
                                   const ov_ir_span *span) {
    if (!ov_vm_binary_fast(outcome, code, left, right)) {
        ov_evaluate_binary_values_general(outcome, code, text, left, right, span);
    }
}

inline void evaluate_unary_value(ov_vm_outcome *outcome, ov_vm_operator code, const char *text,
                                 const ov_value *operand, const ov_ir_span *span) {
    if (code == OV_VM_OPERATOR_NEGATE) {
        if (operand->kind == OV_VALUE_INTEGER && operand->as.integer != INT64_MIN) {
            ov_vm_outcome_value(outcome, ov_vm_integer_value(-operand->as.integer));
            return;
        }
        if (operand->kind == OV_VALUE_NUMBER && ov_vm_finish_number(outcome, -operand->as.number)) {
            return;
        }
    } else if (code == OV_VM_OPERATOR_NOT && operand->kind == OV_VALUE_LOGICAL) {
        // LOGICAL payloads are compared by their low byte.
        ov_vm_outcome_value(outcome, ov_vm_logical_value((operand->as.logical & 0xFF) == 0));
        return;
    }
    ov_evaluate_unary_value_general(outcome, code, text, operand, span);
}

inline void for_test_value(ov_vm_outcome *outcome, const ov_value *current, const ov_value *end,
                           const ov_value *step, const ov_ir_span *span) {
    if (current != nullptr && end != nullptr && step != nullptr &&
        current->kind == OV_VALUE_INTEGER && end->kind == OV_VALUE_INTEGER &&
        step->kind == OV_VALUE_INTEGER && step->as.integer != 0) {
        const bool going_on = step->as.integer > 0 ? current->as.integer <= end->as.integer
                                                   : current->as.integer >= end->as.integer;
        ov_vm_outcome_value(outcome, ov_vm_logical_value(going_on));
        return;
    }
    ov_for_test_value_general(outcome, current, end, step, span);
}

inline void for_increment_value(ov_vm_outcome *outcome, const ov_value *current,
                                const ov_value *step, const ov_ir_span *span) {
    int64_t next = 0;
    if (current != nullptr && step != nullptr && current->kind == OV_VALUE_INTEGER &&
        step->kind == OV_VALUE_INTEGER &&
        !__builtin_add_overflow(current->as.integer, step->as.integer, &next)) {
        ov_vm_outcome_value(outcome, ov_vm_integer_value(next));
        return;
    }
    ov_for_increment_value_general(outcome, current, step, span);
}

#endif  // ZARNO_VM_OPERATORS_H
