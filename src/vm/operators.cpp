// Unary and binary operators and the ordering of values.
//
// Numbers never change kind silently in a way that loses exactness against DECIMAL: a DECIMAL
// meets INTEGER exactly (the INTEGER becomes a DECIMAL) and never meets NUMBER, in arithmetic,
// equality or order, because a binary double is not an exact decimal. INTEGER against NUMBER
// orders exactly, without rounding the INTEGER to a double (2^53 + 1 is above 2^53).
#include "vm/operators.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/decimal.h"
#include "runtime/platform/platform.h"
#include "runtime/text_format.h"
#include "vm/operators_internal.h"

namespace {

// Several texts may share one code, so this maps spelling to code and cannot be turned round;
// kSpellings gives the one text per code used in messages.
struct operator_row {
    const char *text;
    ov_vm_operator code;
};

// Binary spellings, matched exactly.
constexpr operator_row kBinaryOperators[] = {
    {"=", OV_VM_OPERATOR_EQUAL},          {"==", OV_VM_OPERATOR_EQUAL},
    {"!=", OV_VM_OPERATOR_NOT_EQUAL},     {"#", OV_VM_OPERATOR_NOT_EQUAL},
    {"<>", OV_VM_OPERATOR_NOT_EQUAL},     {"<", OV_VM_OPERATOR_LESS},
    {"<=", OV_VM_OPERATOR_LESS_EQUAL},    {">", OV_VM_OPERATOR_GREATER},
    {">=", OV_VM_OPERATOR_GREATER_EQUAL}, {"+", OV_VM_OPERATOR_ADD},
    {"-", OV_VM_OPERATOR_SUBTRACT},       {"*", OV_VM_OPERATOR_MULTIPLY},
    {"/", OV_VM_OPERATOR_DIVIDE},         {"%", OV_VM_OPERATOR_MODULO},
};

// Indexed by operator code, so the rows of operators.def must stand in the order of the codes. Too
// many rows fail to compile, but too few would leave null pointers at the end.
constexpr const char *kSpellings[OV_VM_OPERATOR_COUNT] = {
#define OV_VM_OPERATOR(NAME, spelling) spelling,
#include "vm/operators.def"
};

// Keeps a null pointer out of %s, where it would be undefined behaviour.
const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

ov_source_location location_of(const ov_ir_span *span) {
    ov_source_location location{};
    if (span != nullptr) {
        location.source_name = span->source;
        location.offset = span->offset;
        location.line = span->line;
        location.column = span->column;
    }
    location.line = location.line < 1 ? 1 : location.line;
    location.column = location.column < 1 ? 1 : location.column;
    return location;
}

// The operator character DECIMAL arithmetic takes.
char decimal_operator_char(ov_vm_operator code) {
    // The default stands for modulo: arithmetic() is reached with the five arithmetic codes alone,
    // and the other four have their own cases.
    switch (code) {
        case OV_VM_OPERATOR_ADD:
            return '+';
        case OV_VM_OPERATOR_SUBTRACT:
            return '-';
        case OV_VM_OPERATOR_MULTIPLY:
            return '*';
        case OV_VM_OPERATOR_DIVIDE:
            return '/';
        default:
            return '%';
    }
}

// Negative zero counts too, since -0.0 == 0.0. A DECIMAL zero gives false here; that case is
// reported by ov_decimal_binary.
bool is_zero_divisor(const ov_value *value) {
    return (value->kind == OV_VALUE_INTEGER && value->as.integer == 0) ||
           (value->kind == OV_VALUE_NUMBER && value->as.number == 0.0);
}

// Callers must have ruled out every kind but INTEGER and NUMBER, because anything else is read as
// a double. An INTEGER beyond 2^53 in magnitude may be rounded.
double as_double(const ov_value *value) {
    return value->kind == OV_VALUE_INTEGER ? static_cast<double>(value->as.integer)
                                           : value->as.number;
}

// memcmp and the DECIMAL comparison promise only a sign, so their results are brought to -1, 0 or
// 1 here.
int sign_of(int difference) {
    return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

// The order of INTEGER i against NUMBER x, exact: x is never rounded toward i's precision and
// i is never converted to a double (which would make 2^53 + 1 equal 2^53).
int compare_integer_number(int64_t i, double x) {
    // 2^63 is a power of two and so an exact double, while INT64_MAX is not. The upper test is >=
    // because 2^63 itself does not fit int64_t; the lower one is strict because -2^63 does.
    // Without both, the cast below would be undefined for large or infinite x.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (x >= kTwo63) {
        return -1;
    }
    if (x < -kTwo63) {
        return 1;
    }
    // In range now (NaN fails both tests above and counts as 0 here).
    const int64_t t = std::isnan(x) ? 0 : static_cast<int64_t>(x);
    // The cast cuts toward zero, and when the whole parts differ the fraction cannot change the
    // order. For x = -2.5, t is -2: i = -3 is below both, i = -1 is above both.
    if (i != t) {
        return i < t ? -1 : 1;
    }
    // The whole parts are equal, so the fraction of x decides: 2 against 2.5 gives -1, and -2
    // against -2.5 gives 1. Converting t back is exact because t came from a double.
    const double whole = static_cast<double>(t);
    if (x > whole) {
        return -1;
    }
    if (x < whole) {
        return 1;
    }
    return 0;
}

// Order is by unsigned bytes, without locale or case folding, so "Z" (0x5A) sorts before "a"
// (0x61).
int compare_texts(const ov_value *left, const ov_value *right) {
    const char *a = ov_value_string_data(left);
    const char *b = ov_value_string_data(right);
    const uint64_t la = ov_value_string_length(left);
    const uint64_t lb = ov_value_string_length(right);
    const uint64_t common = la < lb ? la : lb;
    // memcmp must not receive a null pointer even for zero bytes, so an empty text skips the call.
    const int bytes = common == 0 ? 0 : std::memcmp(a, b, static_cast<size_t>(common));
    if (bytes != 0) {
        return sign_of(bytes);
    }
    // One text is a prefix of the other, or they are equal: the shorter comes first, so "ab" is
    // below "abc".
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

void concatenate(ov_vm_outcome *outcome, const ov_value *left, const ov_value *right,
                 const ov_ir_span *span) {
    // la is tested before it is subtracted from the limit, so the check cannot wrap; testing la +
    // lb directly could overflow and pass.
    const uint64_t la = ov_value_string_length(left);
    const uint64_t lb = ov_value_string_length(right);
    // The sum must also leave room for the terminator the text node adds.
    if (la >= SIZE_MAX - 1 || lb >= SIZE_MAX - 1 - la) {
        ov_vm_operator_fail(outcome, OV_VM_CODE_RANGE, span, "string concatenation is too large");
        return;
    }
    ov_value joined;
    if (!ov_value_string_concat(ov_value_string_data(left), la, ov_value_string_data(right), lb,
                                &joined) ||
        ov_runtime_memory_refused()) {
        // A refusal noted on the way (runtime/runtime.h) is answered here.
        ov_value_release(&joined);
        // The cast is needed for %llu, since uint64_t may be a different type of the same width.
        ov_vm_operator_fail(outcome, OV_VM_CODE_RANGE, span,
                            "string concatenation of %llu bytes does not fit in the memory left",
                            static_cast<unsigned long long>(la + lb));
        (void)ov_runtime_take_memory_refused();
        return;
    }
    ov_vm_outcome_value(outcome, joined);
}

// The DECIMAL an operator made, or OVR3006 when its digits or its node were refused memory
// (runtime/runtime.h).
void decimal_result(ov_vm_outcome *outcome, ov_value *result, const ov_ir_span *span) {
    // The refusal flag is looked at even though the operation reported success, since a refused
    // allocation is noted there and not in the return value. `result` is used up either way:
    // released here, or handed to the outcome below.
    if (ov_runtime_memory_refused()) [[unlikely]] {
        ov_value_release(result);
        ov_vm_operator_fail(outcome, OV_VM_CODE_RANGE, span,
                            "a DECIMAL result does not fit in the memory left");
        (void)ov_runtime_take_memory_refused();
        return;
    }
    ov_vm_outcome_value(outcome, *result);
}

// Expects at least one DECIMAL and no NUMBER, which arithmetic() has checked. A zero divisor is
// not tested beforehand; it comes back as a failure with a message.
void decimal_arithmetic(ov_vm_outcome *outcome, ov_vm_operator code, const ov_value *left,
                        const ov_value *right, const ov_ir_span *span) {
    ov_value result{};
    char *message = nullptr;
    if (ov_decimal_binary(left, right, decimal_operator_char(code), &result, &message)) {
        decimal_result(outcome, &result, span);
        return;
    }
    // The error code is chosen by looking for the word "zero" in the message, so rewording the
    // DECIMAL messages can change the code a script sees. The fallback text lacks the word and
    // gives OV_VM_CODE_RANGE.
    const char *text = message != nullptr ? message : "invalid DECIMAL arithmetic";
    ov_vm_operator_fail(outcome,
                        std::strstr(text, "zero") != nullptr ? OV_VM_CODE_ZERO : OV_VM_CODE_RANGE,
                        span, "%s", text);
    // Freed only now because `text` may point into it. When no message was given this is
    // free(NULL), which does nothing.
    std::free(message);
}

// The tests run from special to general: text, kinds, DECIMAL, zero divisor, INTEGER, then double.
// Each stage relies on the earlier ones having returned, so the order must stay.
void arithmetic(ov_vm_outcome *outcome, ov_vm_operator code, const ov_value *left,
                const ov_value *right, const ov_ir_span *span) {
    const char *spelling = ov_vm_operator_spelling(code);
    // Must come before the numeric check, which would reject two STRING values. Neither side is
    // converted: "a" + 1 falls through to the type error.
    if (code == OV_VM_OPERATOR_ADD && left->kind == OV_VALUE_STRING &&
        right->kind == OV_VALUE_STRING) {
        concatenate(outcome, left, right, span);
        return;
    }
    if (!ov_vm_is_number_kind(left->kind) || !ov_vm_is_number_kind(right->kind)) {
        ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span,
                            "operator %s requires numeric operands (or two STRING values for +); "
                            "received %s and %s",
                            spelling, ov_vm_kind_name(left), ov_vm_kind_name(right));
        return;
    }
    const bool left_decimal = left->kind == OV_VALUE_DECIMAL;
    const bool right_decimal = right->kind == OV_VALUE_DECIMAL;
    // DECIMAL leaves before the zero test because is_zero_divisor does not recognise a DECIMAL
    // zero, and before the double path because as_double cannot read one.
    if (left_decimal || right_decimal) {
        if (left->kind == OV_VALUE_NUMBER || right->kind == OV_VALUE_NUMBER) {
            ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span,
                                "DECIMAL and binary NUMBER values cannot be mixed; convert "
                                "explicitly");
            return;
        }
        decimal_arithmetic(outcome, code, left, right, span);
        return;
    }
    // An INTEGER remainder by zero is undefined in C++ and may end the process, so it is stopped
    // here. 5.0 / 0.0 is caught as well and reported as division by zero, not as a result out of
    // range.
    if ((code == OV_VM_OPERATOR_DIVIDE || code == OV_VM_OPERATOR_MODULO) &&
        is_zero_divisor(right)) {
        ov_vm_operator_fail(outcome, OV_VM_CODE_ZERO, span, "%s by zero",
                            code == OV_VM_OPERATOR_DIVIDE ? "division" : "modulo");
        return;
    }
    // Division is left out on purpose of this branch: two INTEGER values divide as doubles, so 7 /
    // 2 computes 3.5 and not 3.
    if (left->kind == OV_VALUE_INTEGER && right->kind == OV_VALUE_INTEGER &&
        code != OV_VM_OPERATOR_DIVIDE) {
        const int64_t a = left->as.integer;
        const int64_t b = right->as.integer;
        int64_t r = 0;
        bool overflow = false;
        switch (code) {
            case OV_VM_OPERATOR_ADD:
                // The built-in reports overflow where plain signed addition would be undefined:
                // INT64_MAX + 1 sets `overflow` and r is not used.
                overflow = __builtin_add_overflow(a, b, &r);
                break;
            case OV_VM_OPERATOR_SUBTRACT:
                overflow = __builtin_sub_overflow(a, b, &r);
                break;
            case OV_VM_OPERATOR_MULTIPLY:
                // integer_multiply returns true on success, the opposite sense of the two
                // built-ins above, hence the negation.
                overflow = !integer_multiply(a, b, &r);
                break;
            default:  // modulo: truncated, sign of the dividend; -1 never traps
                // INT64_MIN % -1 overflows in hardware division although the remainder is 0, so -1
                // is answered without dividing. Otherwise -7 % 3 is -1 and 7 % -3 is 1.
                r = b == -1 ? 0 : a % b;
                break;
        }
        if (overflow) {
            ov_vm_operator_fail(outcome, OV_VM_CODE_RANGE, span, "INTEGER overflow in operator %s",
                                spelling);
            return;
        }
        ov_vm_outcome_value(outcome, ov_vm_integer_value(r));
        return;
    }
    // Reached when at least one side is a NUMBER, or for the division of two INTEGER values. No
    // DECIMAL and no zero divisor gets this far.
    const double a = as_double(left);
    const double b = as_double(right);
    double r = 0.0;
    switch (code) {
        case OV_VM_OPERATOR_ADD:
            r = a + b;
            break;
        case OV_VM_OPERATOR_SUBTRACT:
            r = a - b;
            break;
        case OV_VM_OPERATOR_MULTIPLY:
            r = a * b;
            break;
        case OV_VM_OPERATOR_DIVIDE:
            r = a / b;
            break;
        default:
            // fmod keeps the sign of the dividend, like the INTEGER branch: -7.5 % 2 gives -1.5.
            r = std::fmod(a, b);
            break;
    }
    // On success the call has already stored the result in the outcome, so only the refusal is
    // left to handle.
    if (!ov_vm_finish_number(outcome, r)) {
        ov_vm_operator_fail(outcome, OV_VM_CODE_RANGE, span,
                            "numeric result of operator %s is outside the supported range",
                            spelling);
    }
}

// An INTEGER on either side gives false, since it can meet both of the other kinds.
bool decimal_meets_number(const ov_value *left, const ov_value *right) {
    return (left->kind == OV_VALUE_DECIMAL && right->kind == OV_VALUE_NUMBER) ||
           (left->kind == OV_VALUE_NUMBER && right->kind == OV_VALUE_DECIMAL);
}

}  // namespace

// The kinds are not checked here: both operands must be INTEGER or NUMBER. A false result is
// passed on without an error being raised, so the caller has to deal with it.
bool ov_vm_binary_mixed(ov_vm_outcome *outcome, ov_vm_operator code, const ov_value *left,
                        const ov_value *right) {
    return ov_vm_number_arithmetic(outcome, code, as_double(left), as_double(right));
}

// Every error of this file is raised here. The previous outcome->value is overwritten without
// being released, so callers must not have stored a result that owns memory.
void ov_vm_operator_fail(ov_vm_outcome *outcome, const char *code, const ov_ir_span *span,
                         const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    char *message = ov_text_vformat(nullptr, format, arguments);
    va_end(arguments);
    const ov_source_location location = location_of(span);
    outcome->threw = 1;
    outcome->value = ov_value_error(code, &location, message);  // NULL: "runtime error"
    std::free(message);
}

// The signs match exactly, the words without regard to ASCII case, so "not" and ".Not." are both
// accepted. Null and unknown texts give NONE, which evaluation turns into an "unsupported" error.
ov_vm_operator ov_vm_unary_operator_code(const char *text) {
    if (text == nullptr) {
        return OV_VM_OPERATOR_NONE;
    }
    if (std::strcmp(text, "-") == 0) {
        return OV_VM_OPERATOR_NEGATE;
    }
    if (std::strcmp(text, "+") == 0) {
        return OV_VM_OPERATOR_PLUS;
    }
    if (ov_ascii_iequal(text, "NOT") || ov_ascii_iequal(text, ".NOT.")) {
        return OV_VM_OPERATOR_NOT;
    }
    return OV_VM_OPERATOR_NONE;
}

// A linear search with exact matching: "<>" and "#" both give NOT_EQUAL, while " +" with a space
// gives NONE.
ov_vm_operator ov_vm_binary_operator_code(const char *text) {
    if (text == nullptr) {
        return OV_VM_OPERATOR_NONE;
    }
    for (const operator_row &row : kBinaryOperators) {
        if (std::strcmp(text, row.text) == 0) {
            return row.code;
        }
    }
    return OV_VM_OPERATOR_NONE;
}

// Only unary and binary instructions are decoded from their text. A loop increment is an addition
// whatever its text holds.
ov_vm_operator ov_vm_operator_for_instruction(const ov_ir_instruction *instruction) {
    if (instruction == nullptr) {
        return OV_VM_OPERATOR_NONE;
    }
    switch (instruction->opcode) {
        case OV_IR_UNARY:
            return ov_vm_unary_operator_code(instruction->text);
        case OV_IR_BINARY:
            return ov_vm_binary_operator_code(instruction->text);
        case OV_IR_FOR_INCREMENT:
            return OV_VM_OPERATOR_ADD;
        default:
            return OV_VM_OPERATOR_NONE;
    }
}

const char *ov_vm_operator_spelling(uint32_t code) {
    return code < OV_VM_OPERATOR_COUNT ? kSpellings[code] : "?";
}

// The outcome receives either a value or an error on each path. `operand` stays the caller's, and
// `text` is used only in messages.
void ov_evaluate_unary_value_general(ov_vm_outcome *outcome, ov_vm_operator code, const char *text,
                                     const ov_value *operand, const ov_ir_span *span) {
    switch (code) {
        case OV_VM_OPERATOR_NOT:
            if (operand->kind != OV_VALUE_LOGICAL) {
                ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span,
                                    "operator %s requires a LOGICAL operand, received %s",
                                    text_or_empty(text), ov_vm_kind_name(operand));
                return;
            }
            // Only the low byte holds the truth value, so the upper bits are masked off: 0x100
            // counts as false, and NOT gives true.
            ov_vm_outcome_value(outcome, ov_vm_logical_value((operand->as.logical & 0xFF) == 0));
            return;
        case OV_VM_OPERATOR_NEGATE:
            if (operand->kind == OV_VALUE_INTEGER) {
                // The one INTEGER without a negative: 2^63 is above INT64_MAX, and negating it
                // would be undefined behaviour.
                if (operand->as.integer == INT64_MIN) {
                    ov_vm_operator_fail(outcome, OV_VM_CODE_RANGE, span,
                                        "INTEGER overflow in unary -");
                    return;
                }
                ov_vm_outcome_value(outcome, ov_vm_integer_value(-operand->as.integer));
                return;
            }
            if (operand->kind == OV_VALUE_NUMBER) {
                if (!ov_vm_finish_number(outcome, -operand->as.number)) {
                    ov_vm_operator_fail(outcome, OV_VM_CODE_RANGE, span,
                                        "numeric result of unary - is outside the supported range");
                }
                return;
            }
            if (operand->kind == OV_VALUE_DECIMAL) {
                // Negation may need memory for the new value, so the result goes through
                // decimal_result like that of the binary operators.
                ov_value result{};
                if (!ov_decimal_negate(operand, &result)) {
                    ov_vm_operator_fail(outcome, OV_VM_CODE_RANGE, span,
                                        "invalid DECIMAL arithmetic");
                    return;
                }
                decimal_result(outcome, &result, span);
                return;
            }
            ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span,
                                "unary - requires a numeric operand, received %s",
                                ov_vm_kind_name(operand));
            return;
        case OV_VM_OPERATOR_PLUS:
            if (!ov_vm_is_number_kind(operand->kind)) {
                ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span,
                                    "unary + requires a numeric operand, received %s",
                                    ov_vm_kind_name(operand));
                return;
            }
            // The outcome gets a copy of its own because the caller keeps the operand; handing
            // over *operand itself would leave two owners of a DECIMAL.
            ov_vm_outcome_value(outcome, ov_value_copy(*operand));
            return;
        default:
            // The message quotes the source text, not the code, because unknown spellings all
            // share the code NONE.
            ov_vm_operator_fail(outcome, OV_VM_CODE_UNSUPPORTED, span,
                                "unsupported unary operator '%s'", text_or_empty(text));
            return;
    }
}

// Equality, ordering and arithmetic part here because they accept different kinds. As with the
// unary form, the operands are only read and each path fills the outcome once.
void ov_evaluate_binary_values_general(ov_vm_outcome *outcome, ov_vm_operator code,
                                       const char *text, const ov_value *left,
                                       const ov_value *right, const ov_ir_span *span) {
    switch (code) {
        case OV_VM_OPERATOR_EQUAL:
        case OV_VM_OPERATOR_NOT_EQUAL: {
            // Checked before ov_value_equal so that the pair is an error for != as well as for =,
            // instead of a quiet true or false.
            if (decimal_meets_number(left, right)) {
                ov_vm_operator_fail(outcome, OV_VM_CODE_TYPE, span,
                                    "DECIMAL and binary NUMBER values cannot be compared without "
                                    "explicit conversion");
                return;
            }
            // Other pairs of unlike kinds go to ov_value_equal and raise no type error here,
            // whereas the ordering operators below refuse kinds they cannot order.
            const bool equal = ov_value_equal(left, right);
            ov_vm_outcome_value(outcome,
                                ov_vm_logical_value(code == OV_VM_OPERATOR_EQUAL ? equal : !equal));
            return;
        }
        case OV_VM_OPERATOR_LESS:
        case OV_VM_OPERATOR_LESS_EQUAL:
        case OV_VM_OPERATOR_GREATER:
        case OV_VM_OPERATOR_GREATER_EQUAL: {
            int order = 0;
            if (!compare_values(left, right, &order)) {
                ov_vm_operator_fail(
                    outcome, OV_VM_CODE_TYPE, span, "operator %s cannot compare %s and %s",
                    ov_vm_operator_spelling(code), ov_vm_kind_name(left), ov_vm_kind_name(right));
                return;
            }
            bool truth = false;
            // One three-way result serves four operators: for 2 against 3 the order is -1, so <
            // and <= are true and > and >= false. The default is >=, the only code left.
            switch (code) {
                case OV_VM_OPERATOR_LESS:
                    truth = order < 0;
                    break;
                case OV_VM_OPERATOR_LESS_EQUAL:
                    truth = order <= 0;
                    break;
                case OV_VM_OPERATOR_GREATER:
                    truth = order > 0;
                    break;
                default:
                    truth = order >= 0;
                    break;
            }
            ov_vm_outcome_value(outcome, ov_vm_logical_value(truth));
            return;
        }
        case OV_VM_OPERATOR_ADD:
        case OV_VM_OPERATOR_SUBTRACT:
        case OV_VM_OPERATOR_MULTIPLY:
        case OV_VM_OPERATOR_DIVIDE:
        case OV_VM_OPERATOR_MODULO:
            arithmetic(outcome, code, left, right, span);
            return;
        default:
            ov_vm_operator_fail(outcome, OV_VM_CODE_UNSUPPORTED, span,
                                "unsupported binary operator '%s'", text_or_empty(text));
            return;
    }
}

// Returns false when the pair has no order, and `order` is then 0, which must not be read as
// equal. `order` itself must not be null; the operands may be.
bool compare_values(const ov_value *left, const ov_value *right, int *order) {
    *order = 0;
    if (left == nullptr || right == nullptr || decimal_meets_number(left, right)) {
        return false;
    }
    const uint32_t lk = left->kind;
    const uint32_t rk = right->kind;
    if (lk == OV_VALUE_DECIMAL || rk == OV_VALUE_DECIMAL) {
        // Only one side need be a DECIMAL here, so the other may be of a kind that cannot be
        // compared with it; `ok` tells that apart from a result of 0.
        bool ok = false;
        const int result = ov_decimal_compare(left, right, &ok);
        if (!ok) {
            return false;
        }
        *order = sign_of(result);
        return true;
    }
    if (lk == OV_VALUE_NUMBER && rk == OV_VALUE_NUMBER) {
        const double a = left->as.number;
        const double b = right->as.number;
        *order = a < b ? -1 : (a > b ? 1 : 0);
        return true;
    }
    if (lk == OV_VALUE_INTEGER && rk == OV_VALUE_INTEGER) {
        // Compared directly, not by the sign of a - b, which could overflow for values far apart.
        const int64_t a = left->as.integer;
        const int64_t b = right->as.integer;
        *order = a < b ? -1 : (a > b ? 1 : 0);
        return true;
    }
    if (lk == OV_VALUE_INTEGER && rk == OV_VALUE_NUMBER) {
        *order = compare_integer_number(left->as.integer, right->as.number);
        return true;
    }
    // The helper takes the INTEGER first, so the operands are swapped and the sign turned back:
    // 2.5 against 3 asks for 3 against 2.5, gets 1 and stores -1.
    if (lk == OV_VALUE_NUMBER && rk == OV_VALUE_INTEGER) {
        *order = -compare_integer_number(right->as.integer, left->as.number);
        return true;
    }
    // The two kinds need not be the same, only both text, and the bytes alone decide.
    if (ov_vm_is_text_kind(lk) && ov_vm_is_text_kind(rk)) {
        *order = compare_texts(left, right);
        return true;
    }
    // Pairs such as a number against a STRING end here; nothing is converted to make them
    // comparable, and the operator reports a type error naming both kinds.
    return false;
}
