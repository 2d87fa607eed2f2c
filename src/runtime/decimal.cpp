// DECIMAL values: the interface of runtime/decimal.h over the digit-string layer of
// decimal_parts.h.
//
// Operands are read without copying: a DECIMAL operand's parts borrow the node's digits and an
// INTEGER operand's digits are printed into a stack buffer (`operand` below). Only results
// allocate, and a result's digit string moves into its node unchanged.
#include "runtime/decimal.h"

#include <cstdlib>
#include <cstring>

#include "runtime/decimal_parts.h"
#include "runtime/platform/platform.h"
#include "runtime/value.h"

using namespace ov_decimal_impl;

namespace {

// Messages of ov_decimal_binary, one per fault, written once.
const char *fault_message(decimal_fault fault) {
    switch (fault) {
        case decimal_fault::bad_operand:
            return "DECIMAL arithmetic accepts only DECIMAL and INTEGER operands";
        case decimal_fault::division_by_zero:
            return "division by zero";
        case decimal_fault::modulo_by_zero:
            return "modulo by zero";
        case decimal_fault::bad_operator:
            return "unsupported DECIMAL operation";
        case decimal_fault::digit_cap:
        case decimal_fault::none:
            break;
    }
    return "DECIMAL result exceeds the 4096-digit safety limit";
}

// A borrowed view of a numeric operand. `parts.digits` points into the node or into
// `integer_digits`, so an operand is neither copied nor freed.
struct operand {
    ov_decimal_parts parts;
    char integer_digits[OV_DECIMAL_INT64_BUFFER];
};

const ov_decimal_node *decimal_node_of(const ov_value *value) {
    if (value == nullptr || value->kind != OV_VALUE_DECIMAL || value->as.node == nullptr) {
        return nullptr;
    }
    const auto *node = reinterpret_cast<const ov_decimal_node *>(value->as.node);
    return node->digits != nullptr && node->digit_count > 0 ? node : nullptr;
}

// DECIMAL and INTEGER give their parts; everything else (a missing value included) fails.
[[nodiscard]] bool parts_from_value(const ov_value *value, operand *out) {
    if (value != nullptr && value->kind == OV_VALUE_INTEGER) {
        parts_view_int64(value->as.integer, out->integer_digits, &out->parts);
        return true;
    }
    const ov_decimal_node *node = decimal_node_of(value);
    if (node == nullptr) {
        return false;
    }
    out->parts = ov_decimal_parts{node->sign, node->digits, node->digit_count, node->scale};
    return true;
}

// A new DECIMAL value that takes over the digit string of `parts` (left empty).
ov_value value_from_parts(ov_decimal_parts *parts) {
    ov_value value = ov_value_object_allocate_internal(sizeof(ov_decimal_node), OV_VALUE_DECIMAL);
    if (value.as.node == nullptr) {
        // Refused (and noted): the kind alone, as every constructor answers.
        parts_free(parts);
        return value;
    }
    auto *node = reinterpret_cast<ov_decimal_node *>(value.as.node);
    node->sign = parts->sign;
    node->digits = parts->digits;
    node->digit_count = parts->digit_count;
    node->scale = parts->scale;
    *parts = ov_decimal_parts{};
    return value;
}

// Hands a finished result to the caller's slot, or drops it when there is no slot.
void deliver(ov_decimal_parts *parts, ov_value *result) {
    if (result != nullptr) {
        *result = value_from_parts(parts);
    } else {
        parts_free(parts);
    }
}

void clear_result(ov_value *result) {
    if (result != nullptr) {
        *result = ov_value_null();
    }
}

// Shared by the one-operand operations that build a result from the parts of their operand.
template <typename Step>
bool unary_operation(const ov_value *value, ov_value *result, Step step) {
    clear_result(result);
    operand in{};
    if (!parts_from_value(value, &in)) {
        return false;
    }
    ov_decimal_parts out{};
    if (!step(&in.parts, &out)) {
        parts_free(&out);
        return false;
    }
    deliver(&out, result);
    return true;
}

// Negation and absolute value keep the operand's (already normal) digits; zero has sign 0.
bool with_sign(const ov_value *value, ov_value *result, bool flip) {
    return unary_operation(value, result,
                           [flip](const ov_decimal_parts *in, ov_decimal_parts *out) {
                               uint8_t sign = flip ? static_cast<uint8_t>(in->sign ^ 1) : 0;
                               if (parts_is_zero(in)) {
                                   sign = 0;
                               }
                               parts_assign(out, sign, in->digits, in->digit_count, in->scale);
                               return true;
                           });
}

}  // namespace

ov_value ov_value_decimal_n(const char *text, uint64_t length, bool *ok) {
    ov_decimal_parts parts{};
    const bool parsed = decimal_parse_parts(text, length, &parts);
    if (ok != nullptr) {
        *ok = parsed;
    }
    return parsed ? value_from_parts(&parts) : ov_value_null();
}

ov_value ov_value_decimal(const char *text, bool *ok) {
    return ov_value_decimal_n(text, text == nullptr ? 0 : strlen(text), ok);
}

char *ov_decimal_to_string(const ov_value *value) {
    const ov_decimal_node *node = decimal_node_of(value);
    if (node == nullptr) {
        return ov_xstrdup("<invalid-decimal>");
    }
    const ov_decimal_parts view{node->sign, node->digits, node->digit_count, node->scale};
    return parts_to_text(&view);
}

bool ov_decimal_is_zero(const ov_value *value) {
    if (value != nullptr && value->kind == OV_VALUE_INTEGER) {
        return value->as.integer == 0;
    }
    const ov_decimal_node *node = decimal_node_of(value);
    return node != nullptr && node->digit_count == 1 && node->digits[0] == '0';
}

int ov_decimal_compare(const ov_value *lhs, const ov_value *rhs, bool *ok) {
    bool compared = false;
    int order = 0;
    operand a{};
    operand b{};
    if (parts_from_value(lhs, &a) && parts_from_value(rhs, &b)) {
        order = decimal_compare_parts(&a.parts, &b.parts, &compared);
    }
    if (ok != nullptr) {
        *ok = compared;
    }
    return compared ? order : 0;
}

bool ov_decimal_binary(const ov_value *lhs, const ov_value *rhs, char op, ov_value *result,
                       char **error) {
    clear_result(result);
    if (error != nullptr) {
        *error = nullptr;
    }
    operand a{};
    operand b{};
    ov_decimal_parts out{};
    decimal_fault fault = decimal_fault::bad_operand;
    if (parts_from_value(lhs, &a) && parts_from_value(rhs, &b)) {
        fault = decimal_binary_parts(&a.parts, &b.parts, op, &out);
    }
    if (fault != decimal_fault::none) {
        parts_free(&out);
        if (error != nullptr) {
            *error = ov_xstrdup(fault_message(fault));
        }
        return false;
    }
    deliver(&out, result);
    return true;
}

bool ov_decimal_negate(const ov_value *value, ov_value *result) {
    return with_sign(value, result, true);
}

bool ov_decimal_abs(const ov_value *value, ov_value *result) {
    return with_sign(value, result, false);
}

bool ov_decimal_truncate_to_integer(const ov_value *value, int64_t *out) {
    operand in{};
    if (out == nullptr || !parts_from_value(value, &in)) {
        return false;
    }
    return decimal_parts_to_int64(&in.parts, out);
}

bool ov_decimal_round_places(const ov_value *value, int32_t places, ov_value *result) {
    return unary_operation(value, result,
                           [places](const ov_decimal_parts *in, ov_decimal_parts *out) {
                               return decimal_quantize_places(in, places, true, out);
                           });
}

bool ov_decimal_truncate_places(const ov_value *value, int32_t places, ov_value *result) {
    return unary_operation(value, result,
                           [places](const ov_decimal_parts *in, ov_decimal_parts *out) {
                               return decimal_quantize_places(in, places, false, out);
                           });
}

bool ov_decimal_floor_value(const ov_value *value, ov_value *result) {
    return unary_operation(value, result, decimal_floor_parts);
}

bool ov_decimal_ceil_value(const ov_value *value, ov_value *result) {
    return unary_operation(value, result, decimal_ceil_parts);
}
