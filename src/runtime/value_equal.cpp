// Value equality and length.
//
// Numeric equality crosses kinds but is not transitive: DECIMAL 1 equals INTEGER 1, which
// equals NUMBER 1.0, yet DECIMAL 1 never equals NUMBER 1.0 (a binary double is not an exact
// decimal). The map index (map_index.cpp) hashes integral values of all three kinds alike for
// this reason and returns the first equal key in insertion order, as a linear scan would.
//
// Nesting is bounded: deeper than kMaxDepth levels two values are equal only when they have the
// same kind and the same payload word (identity for heap kinds), so self-containing containers
// end the recursion. Comparing the payload word alone would make INTEGER 0 equal NULL.
//
// A container or text compared with its own node is equal at once, as Python's containers
// compare their items: structure shared along a path (`a = [a, a]` built n times holds 2^n
// paths through n nodes) is then compared in time of the nodes, not of the paths, where a
// walk of every path would not end in any time a program can wait. It answers as the walk
// would, except that a container holding a NaN equals itself (the walk finds NaN unequal to
// NaN), as in Python.
#include <cmath>
#include <cstring>

#include "runtime/decimal.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

constexpr uint32_t kMaxDepth = 64;

bool is_numeric(uint32_t kind) {
    return kind == OV_VALUE_INTEGER || kind == OV_VALUE_NUMBER || kind == OV_VALUE_DECIMAL;
}

bool integer_equals_number(int64_t integer, double number) {
    if (std::isnan(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
        return false;
    }
    return static_cast<int64_t>(number) == integer && static_cast<double>(integer) == number;
}

bool numeric_equal(const ov_value *a, const ov_value *b) {
    const uint32_t ka = a->kind;
    const uint32_t kb = b->kind;
    if (ka == OV_VALUE_INTEGER && kb == OV_VALUE_INTEGER) {
        return a->as.integer == b->as.integer;
    }
    if (ka == OV_VALUE_NUMBER && kb == OV_VALUE_NUMBER) {
        return a->as.number == b->as.number;
    }
    if (ka == OV_VALUE_INTEGER && kb == OV_VALUE_NUMBER) {
        return integer_equals_number(a->as.integer, b->as.number);
    }
    if (ka == OV_VALUE_NUMBER && kb == OV_VALUE_INTEGER) {
        return integer_equals_number(b->as.integer, a->as.number);
    }
    if (ka == OV_VALUE_NUMBER || kb == OV_VALUE_NUMBER) {
        return false;  // DECIMAL against NUMBER
    }
    bool ok = false;
    const int order = ov_decimal_compare(a, b, &ok);
    return ok && order == 0;
}

struct text_view {
    const char *data;
    uint64_t length;
};

text_view text_of(const ov_value *value) {
    if (value->as.node == nullptr) {
        return {"", 0};
    }
    const auto *node = reinterpret_cast<const ov_string_node *>(value->as.node);
    return {node->data != nullptr ? node->data : "", node->data != nullptr ? node->length : 0};
}

bool texts_equal(const char *a, const char *b) {
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

bool errors_equal(const ov_value *a, const ov_value *b) {
    const auto *ea = reinterpret_cast<const ov_error_node *>(a->as.node);
    const auto *eb = reinterpret_cast<const ov_error_node *>(b->as.node);
    if (ea == nullptr || eb == nullptr) {
        return ea == eb;
    }
    return std::strcmp(ea->code, eb->code) == 0 && texts_equal(ea->message, eb->message);
}

bool arrays_equal(const ov_value *a, const ov_value *b, uint32_t depth) {
    const auto *na = reinterpret_cast<const ov_array_node *>(a->as.node);
    const auto *nb = reinterpret_cast<const ov_array_node *>(b->as.node);
    const uint64_t count = na != nullptr ? na->count : 0;
    if (count != (nb != nullptr ? nb->count : 0)) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (!value_equal_depth(&na->items[i], &nb->items[i], depth + 1)) {
            return false;
        }
    }
    return true;
}

bool maps_equal(const ov_value *a, const ov_value *b, uint32_t depth) {
    const auto *na = reinterpret_cast<const ov_map_node *>(a->as.node);
    const auto *nb = reinterpret_cast<const ov_map_node *>(b->as.node);
    const uint64_t count = na != nullptr ? na->count : 0;
    if (count != (nb != nullptr ? nb->count : 0)) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t position = ov_map_find_position(nb, &na->entries[i].key, depth + 1);
        if (position == UINT64_MAX ||
            !value_equal_depth(&na->entries[i].value, &nb->entries[position].value, depth + 1)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool value_equal_depth(const ov_value *a, const ov_value *b, uint32_t depth) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    if (depth > kMaxDepth) {
        return a->kind == b->kind && a->as.word == b->as.word;
    }
    if (is_numeric(a->kind) && is_numeric(b->kind)) {
        return numeric_equal(a, b);
    }
    if (a->kind != b->kind) {
        return false;
    }
    switch (a->kind) {
        case OV_VALUE_NULL:
            return true;
        case OV_VALUE_LOGICAL:
            return (a->as.logical & 0xFF) == (b->as.logical & 0xFF);
        case OV_VALUE_STRING:
        case OV_VALUE_DATE:
        case OV_VALUE_DATETIME: {
            const text_view ta = text_of(a);
            const text_view tb = text_of(b);
            return ta.length == tb.length && (ta.length == 0 || ta.data == tb.data ||
                                              std::memcmp(ta.data, tb.data, ta.length) == 0);
        }
        case OV_VALUE_ARRAY:
            return a->as.node == b->as.node || arrays_equal(a, b, depth);
        case OV_VALUE_MAP:
            return a->as.node == b->as.node || maps_equal(a, b, depth);
        case OV_VALUE_ERROR:
            return errors_equal(a, b);
        case OV_VALUE_CODEBLOCK:
        case OV_VALUE_OBJECT:
        case OV_VALUE_NATIVE_RESOURCE:
            return a->as.node == b->as.node;
        default:
            return false;
    }
}

bool ov_value_equal(const ov_value *a, const ov_value *b) {
    return value_equal_depth(a, b, 0);
}

uint64_t ov_value_length(const ov_value *value, bool *ok) {
    if (ok != nullptr) {
        *ok = false;
    }
    if (value == nullptr) {
        return 0;
    }
    switch (value->kind) {
        case OV_VALUE_STRING:
        case OV_VALUE_DATE:
        case OV_VALUE_DATETIME: {
            if (ok != nullptr) {
                *ok = true;
            }
            const text_view text = text_of(value);
            uint64_t points = 0;
            for (uint64_t i = 0; i < text.length; ++i) {
                const auto byte = static_cast<unsigned char>(text.data[i]);
                points += (byte < 0x80 || byte > 0xBF) ? 1 : 0;
            }
            return points;
        }
        case OV_VALUE_ARRAY:
            if (ok != nullptr) {
                *ok = true;
            }
            return value->as.node != nullptr
                       ? reinterpret_cast<const ov_array_node *>(value->as.node)->count
                       : 0;
        case OV_VALUE_MAP:
            if (ok != nullptr) {
                *ok = true;
            }
            return value->as.node != nullptr
                       ? reinterpret_cast<const ov_map_node *>(value->as.node)->count
                       : 0;
        default:
            return 0;
    }
}
