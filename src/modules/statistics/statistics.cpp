// The array statistics built-ins.
//
// A call first walks the whole array once: NULL elements are skipped, every other element must
// be an INTEGER, a finite NUMBER or a DECIMAL, and the kinds found fix the mode (INTEGER only,
// NUMBER with or without INTEGER, DECIMAL with or without INTEGER). Every built-in refuses an
// array that fails the walk, COUNTNUM included, so a count never vouches for data a sum would
// refuse. Floating work is in double; exact work stays in INTEGER or DECIMAL.
//
// MEDIAN and PERCENTILE select their order statistics in a workspace of pointers to the kept
// elements; the array itself is never reordered.
#include "modules/statistics/statistics.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/decimal.h"
#include "vm/module_adapter.h"

namespace {

constexpr uint32_t kAbiVersion = 0x00010000;
constexpr uint32_t kOk = ZARNO_MATH_OK;

constexpr const char *kInvalidCall = "OVR3010";
constexpr const char *kDomain = "OVR3026";
constexpr const char *kRange = "OVR3006";
constexpr const char *kOutOfMemory = "OVR3016";

// Beyond this a workspace of pointers could not be sized without overflow.
constexpr uint64_t kMaxElements = uint64_t{1} << 61;

// Rounding leaves a variance of equal values a few ulps below zero; a larger negative value
// is a fault, not rounding.
constexpr double kNegativeVarianceTolerance = 0x1p-48;

enum class stats_op : uint8_t { sum, mean, median, variance, stddev, percentile, countnum, range };

enum class stats_mode : uint8_t { empty, integer, number, decimal };

// One call after the walk.
struct stats_call {
    const char *name;  // as the call spelled it
    const ov_value *arguments;
    uint64_t count;
    ov_value *out;
    zarno_math_error *error;
    const ov_value *items;  // the array's elements, lent
    uint64_t item_count;
    uint64_t kept;  // elements that are not NULL
    stats_mode mode;
};

uint32_t answer(const stats_call &call, ov_value value) {
    *call.out = value;
    return ZARNO_MATH_OK;
}

// A floating result, refused when it is not finite and given as positive zero when zero.
uint32_t answer_finite(const stats_call &call, double value) {
    if (!std::isfinite(value)) {
        return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "%s() result is outside finite NUMBER range", call.name);
    }
    *call.out = ov_value_number(zarno_math_positive_zero(value));
    return ZARNO_MATH_OK;
}

// a `op` b into *result (NULL on failure). A failure records `format` with the call's name and
// the decimal layer's message, or `fallback` when it gave none.
uint32_t decimal_step(const stats_call &call, const ov_value &a, const ov_value &b, char op,
                      ov_value *result, const char *format, const char *fallback) {
    char *message = nullptr;
    if (ov_decimal_binary(&a, &b, op, result, &message)) {
        return kOk;
    }
    const uint32_t status =
        statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange, format, call.name,
                             message != nullptr ? message : fallback);
    std::free(message);
    return status;
}

// Kept elements in array order with their 1-based positions; `visit` answers a status and a
// failure ends the walk.
template <typename Visit>
uint32_t for_each_kept(const stats_call &call, Visit visit) {
    for (uint64_t i = 0; i < call.item_count; ++i) {
        if (call.items[i].kind != OV_VALUE_NULL) {
            if (const uint32_t status = visit(call.items[i], i + 1); status != ZARNO_MATH_OK) {
                return status;
            }
        }
    }
    return ZARNO_MATH_OK;
}

// Neumaier's compensated summation: the compensation collects what each addition rounded
// away, whichever operand was larger, so SUM([0.1, 0.2, 0.3]) is 0.6.
struct compensated_sum {
    double sum = 0;
    double compensation = 0;

    void add(double x) {
        const double t = sum + x;
        if (std::fabs(sum) >= std::fabs(x)) {
            compensation += (sum - t) + x;
        } else {
            compensation += (x - t) + sum;
        }
        sum = t;
    }

    double total() const { return sum + compensation; }
};

// The sign (-1, 0, 1) and the power of ten of the leading digit of an INTEGER or DECIMAL.
struct magnitude {
    int sign = 0;
    int64_t exponent = 0;
};

magnitude magnitude_of(const ov_value &value) {
    magnitude m;
    if (value.kind == OV_VALUE_INTEGER) {
        const int64_t x = value.as.integer;
        m.sign = (x > 0) - (x < 0);
        for (uint64_t rest = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
             rest != 0; rest /= 10) {
            ++m.exponent;
        }
        return m;
    }
    const auto *node = reinterpret_cast<const ov_decimal_node *>(value.as.node);
    if (node == nullptr || node->digits == nullptr) {
        return m;
    }
    uint64_t zeros = 0;
    while (zeros < node->digit_count && node->digits[zeros] == '0') {
        ++zeros;
    }
    if (zeros == node->digit_count) {
        return m;
    }
    m.sign = node->sign == 1 ? -1 : 1;
    m.exponent =
        static_cast<int64_t>(node->digit_count - zeros) - static_cast<int64_t>(node->scale);
    return m;
}

// The DECIMAL comparison refuses operands whose scales cannot be lined up within the digit cap
// (a 4096-digit integer against 4096 fraction digits). Such operands differ in their order of
// magnitude, which then decides, so the order stays total and consistent and a selection or a
// RANGE never sees two different values as equal.
int compare_by_magnitude(const ov_value &a, const ov_value &b) {
    const magnitude x = magnitude_of(a);
    const magnitude y = magnitude_of(b);
    if (x.sign != y.sign) {
        return x.sign < y.sign ? -1 : 1;
    }
    const int order = (x.exponent > y.exponent) - (x.exponent < y.exponent);
    return x.sign < 0 ? -order : order;
}

// Numeric order of two kept elements; the walk has refused a DECIMAL beside a NUMBER, and
// NaN and the infinities.
int statistics_compare_values(const ov_value &a, const ov_value &b) {
    if (a.kind == OV_VALUE_DECIMAL || b.kind == OV_VALUE_DECIMAL) {
        bool ok = false;
        const int order = ov_decimal_compare(&a, &b, &ok);
        return ok ? order : compare_by_magnitude(a, b);
    }
    if (a.kind == OV_VALUE_INTEGER && b.kind == OV_VALUE_INTEGER) {
        return (a.as.integer > b.as.integer) - (a.as.integer < b.as.integer);
    }
    if (a.kind == OV_VALUE_NUMBER && b.kind == OV_VALUE_NUMBER) {
        return (a.as.number > b.as.number) - (a.as.number < b.as.number);
    }
    if (a.kind == OV_VALUE_INTEGER) {
        return zarno_math_compare_integer_number(a.as.integer, b.as.number);
    }
    return -zarno_math_compare_integer_number(b.as.integer, a.as.number);
}

// Equal values keep their array order (the workspace points into the array), so which of two
// equal elements a MEDIAN answers does not depend on the selection algorithm.
bool statistics_pointer_compare(const ov_value *a, const ov_value *b) {
    const int order = statistics_compare_values(*a, *b);
    return order != 0 ? order < 0 : a < b;
}

// Pointers to the kept elements, in array order; freed by its owner.
struct workspace {
    const ov_value **slots = nullptr;
    uint64_t count = 0;

    workspace() = default;
    workspace(const workspace &) = delete;
    workspace &operator=(const workspace &) = delete;
    ~workspace() { std::free(slots); }

    // The element that would stand at `position` (0-based) if the workspace were sorted.
    // Afterwards every slot before `position` holds an element ordered before it.
    const ov_value *select(uint64_t position) {
        std::nth_element(slots, slots + position, slots + count, statistics_pointer_compare);
        return slots[position];
    }

    // After select(position) with position > 0: the element sorted just before it.
    const ov_value *predecessor(uint64_t position) const {
        return *std::max_element(slots, slots + position, statistics_pointer_compare);
    }
};

uint32_t fill_workspace(const stats_call &call, workspace *ws) {
    ws->slots = static_cast<const ov_value **>(std::malloc(call.kept * sizeof(ov_value *)));
    if (ws->slots == nullptr) {
        return statistics_error_set(call.error, ZARNO_MATH_OUT_OF_MEMORY, kOutOfMemory,
                                    "%s() could not allocate its numeric workspace", call.name);
    }
    return for_each_kept(call, [&](const ov_value &value, uint64_t) {
        ws->slots[ws->count++] = &value;
        return kOk;
    });
}

// The exact DECIMAL sum of every kept element, INTEGERs included, into *sum (one reference).
uint32_t decimal_sum(const stats_call &call, ov_value *sum) {
    bool ok = false;
    *sum = ov_value_decimal("0", &ok);
    if (!ok) {
        return statistics_error_set(call.error, ZARNO_MATH_OUT_OF_MEMORY, kOutOfMemory,
                                    "%s() could not allocate a DECIMAL accumulator", call.name);
    }
    return for_each_kept(call, [&](const ov_value &value, uint64_t) {
        ov_value next = ov_value_null();
        const uint32_t status =
            decimal_step(call, *sum, value, '+', &next, "%s() DECIMAL sum failed: %s",
                         "result exceeds the decimal safety limit");
        ov_value_release(sum);
        *sum = next;
        return status;
    });
}

double double_sum(const stats_call &call) {
    compensated_sum sum;
    for_each_kept(call, [&](const ov_value &value, uint64_t) {
        double x = 0;
        // The walk admitted only INTEGERs and finite NUMBERs in these modes.
        (void)zarno_math_numeric_to_double(&value, &x);
        sum.add(x);
        return kOk;
    });
    return sum.total();
}

uint32_t statistics_sum_value(const stats_call &call) {
    switch (call.mode) {
        case stats_mode::empty:
            return answer(call, ov_value_integer(0));
        case stats_mode::integer: {
            int64_t total = 0;
            const uint32_t status = for_each_kept(call, [&](const ov_value &value, uint64_t) {
                if (__builtin_add_overflow(total, value.as.integer, &total)) {
                    return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                                "%s() INTEGER sum is outside signed 64-bit range",
                                                call.name);
                }
                return kOk;
            });
            return status != ZARNO_MATH_OK ? status : answer(call, ov_value_integer(total));
        }
        case stats_mode::number:
            return answer_finite(call, double_sum(call));
        case stats_mode::decimal:
            break;
    }
    ov_value sum = ov_value_null();
    const uint32_t status = decimal_sum(call, &sum);
    if (status != ZARNO_MATH_OK) {
        ov_value_release(&sum);
        return status;
    }
    return answer(call, sum);
}

uint32_t statistics_mean_value(const stats_call &call) {
    if (call.mode == stats_mode::empty) {
        return ZARNO_MATH_OK;
    }
    if (call.mode != stats_mode::decimal) {
        return answer_finite(call, double_sum(call) / static_cast<double>(call.kept));
    }
    ov_value sum = ov_value_null();
    uint32_t status = decimal_sum(call, &sum);
    if (status == ZARNO_MATH_OK) {
        // kept < 2^61, so the count is an INTEGER.
        const ov_value count = ov_value_integer(static_cast<int64_t>(call.kept));
        status = decimal_step(call, sum, count, '/', call.out, "%s() DECIMAL division failed: %s",
                              "result exceeds the decimal safety limit");
    }
    ov_value_release(&sum);
    return status;
}

// An INTEGER as a DECIMAL of the same digits.
uint32_t integer_as_decimal(const stats_call &call, int64_t integer) {
    char digits[24];
    std::snprintf(digits, sizeof(digits), "%" PRId64, integer);
    bool ok = false;
    *call.out = ov_value_decimal(digits, &ok);
    if (!ok) {
        return statistics_error_set(call.error, ZARNO_MATH_OUT_OF_MEMORY, kOutOfMemory,
                                    "%s() could not allocate its DECIMAL result", call.name);
    }
    return ZARNO_MATH_OK;
}

uint32_t statistics_median_value(const stats_call &call) {
    if (call.mode == stats_mode::empty) {
        return ZARNO_MATH_OK;
    }
    workspace ws;
    if (const uint32_t status = fill_workspace(call, &ws); status != ZARNO_MATH_OK) {
        return status;
    }
    const uint64_t middle = ws.count / 2;
    const ov_value &upper = *ws.select(middle);
    if (ws.count % 2 == 1) {
        if (upper.kind == OV_VALUE_INTEGER && call.mode == stats_mode::number) {
            return answer(call, ov_value_number(static_cast<double>(upper.as.integer)));
        }
        if (upper.kind == OV_VALUE_INTEGER && call.mode == stats_mode::decimal) {
            return integer_as_decimal(call, upper.as.integer);
        }
        if (upper.kind == OV_VALUE_NUMBER) {
            return answer_finite(call, upper.as.number);
        }
        return answer(call, ov_value_copy(upper));
    }
    const ov_value &lower = *ws.predecessor(middle);
    if (call.mode == stats_mode::decimal) {
        ov_value sum = ov_value_null();
        uint32_t status =
            decimal_step(call, lower, upper, '+', &sum, "%s() DECIMAL midpoint sum failed: %s",
                         "decimal safety limit exceeded");
        if (status == kOk) {
            status = decimal_step(call, sum, ov_value_integer(2), '/', call.out,
                                  "%s() DECIMAL midpoint division failed: %s",
                                  "decimal safety limit exceeded");
        }
        ov_value_release(&sum);
        return status;
    }
    double a = 0;
    double b = 0;
    if (!zarno_math_numeric_to_double(&lower, &a) || !zarno_math_numeric_to_double(&upper, &b)) {
        return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "%s() could not convert its midpoint values", call.name);
    }
    // Halving before adding keeps two values near the largest double from overflowing.
    return answer_finite(call, a * 0.5 + b * 0.5);
}

uint32_t statistics_variance_value(const stats_call &call, bool root) {
    bool sample = false;
    if (call.count > 1) {
        const ov_value &given = call.arguments[1];
        if (given.kind == OV_VALUE_LOGICAL) {
            sample = (given.as.logical & 0xFF) != 0;
        } else if (given.kind == OV_VALUE_INTEGER &&
                   (given.as.integer == 0 || given.as.integer == 1)) {
            sample = given.as.integer == 1;
        } else {
            return statistics_error_set(call.error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
                                        "%s() sample argument must be LOGICAL or INTEGER 0/1",
                                        call.name);
        }
    }
    if (call.kept == 0 || (call.kept == 1 && sample)) {
        return ZARNO_MATH_OK;
    }
    // Welford's method: one pass, and no sum of squares to cancel catastrophically.
    double mean = 0;
    double m2 = 0;
    double n = 0;
    const uint32_t status = for_each_kept(call, [&](const ov_value &value, uint64_t position) {
        double x = 0;
        if (!zarno_math_numeric_to_double(&value, &x)) {
            return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                        "%s() could not convert element %zu to a finite NUMBER",
                                        call.name, static_cast<size_t>(position));
        }
        n += 1;
        const double d = x - mean;
        mean += d / n;
        m2 = std::fma(d, x - mean, m2);
        if (!std::isfinite(mean) || !std::isfinite(m2)) {
            return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                        "%s() intermediate result is outside finite NUMBER range",
                                        call.name);
        }
        return kOk;
    });
    if (status != ZARNO_MATH_OK) {
        return status;
    }
    double variance = m2 / (sample ? n - 1 : n);
    if (variance < 0) {
        if (-variance > kNegativeVarianceTolerance) {
            return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                        "%s() produced an invalid negative variance", call.name);
        }
        variance = 0;
    }
    return answer_finite(call, root ? std::sqrt(variance) : variance);
}

uint32_t statistics_percentile_value(const stats_call &call) {
    const ov_value &given = call.arguments[1];
    if (given.kind != OV_VALUE_INTEGER && given.kind != OV_VALUE_NUMBER &&
        given.kind != OV_VALUE_DECIMAL) {
        return statistics_error_set(call.error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
                                    "%s() percentile must be numeric, received %s", call.name,
                                    ov_value_kind_name(given.kind));
    }
    double p = 0;
    if (!zarno_math_numeric_to_double(&given, &p) || !(p >= 0 && p <= 100)) {
        return statistics_error_set(call.error, ZARNO_MATH_DOMAIN_ERROR, kDomain,
                                    "%s() percentile must be a finite value from 0 through 100",
                                    call.name);
    }
    if (call.mode == stats_mode::empty) {
        return ZARNO_MATH_OK;
    }
    workspace ws;
    if (const uint32_t status = fill_workspace(call, &ws); status != ZARNO_MATH_OK) {
        return status;
    }
    const double last = static_cast<double>(ws.count - 1);
    const double rank = (p / 100) * last;
    const double floor_rank = std::floor(rank);
    // A count beyond 2^53 is not exact in a double; the ranks must still name elements.
    const uint64_t upper_index = std::min(static_cast<uint64_t>(std::ceil(rank)), ws.count - 1);
    const uint64_t lower_index = std::min(static_cast<uint64_t>(floor_rank), upper_index);
    const ov_value &upper = *ws.select(upper_index);
    const ov_value &lower = lower_index == upper_index ? upper : *ws.predecessor(upper_index);
    double low = 0;
    double high = 0;
    if (!zarno_math_numeric_to_double(&lower, &low) ||
        !zarno_math_numeric_to_double(&upper, &high)) {
        return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "%s() could not convert percentile values to NUMBER",
                                    call.name);
    }
    return answer_finite(call, std::fma(high - low, rank - floor_rank, low));
}

uint32_t statistics_range_value(const stats_call &call) {
    if (call.mode == stats_mode::empty) {
        return ZARNO_MATH_OK;
    }
    const ov_value *minimum = nullptr;
    const ov_value *maximum = nullptr;
    for_each_kept(call, [&](const ov_value &value, uint64_t) {
        // Only a strictly smaller or larger element replaces a bound: the first one stays.
        if (minimum == nullptr || statistics_compare_values(value, *minimum) < 0) {
            minimum = &value;
        }
        if (maximum == nullptr || statistics_compare_values(value, *maximum) > 0) {
            maximum = &value;
        }
        return kOk;
    });
    if (call.mode == stats_mode::integer) {
        int64_t difference = 0;
        if (__builtin_sub_overflow(maximum->as.integer, minimum->as.integer, &difference)) {
            return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                        "%s() INTEGER result is outside signed 64-bit range",
                                        call.name);
        }
        return answer(call, ov_value_integer(difference));
    }
    if (call.mode == stats_mode::number) {
        double low = 0;
        double high = 0;
        if (!zarno_math_numeric_to_double(minimum, &low) ||
            !zarno_math_numeric_to_double(maximum, &high)) {
            return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                        "%s() could not convert its bounds to NUMBER", call.name);
        }
        return answer_finite(call, high - low);
    }
    return decimal_step(call, *maximum, *minimum, '-', call.out, "%s() DECIMAL result failed: %s",
                        "decimal safety limit exceeded");
}

uint32_t statistics_dispatch(const stats_call &call, stats_op op) {
    switch (op) {
        case stats_op::sum:
            return statistics_sum_value(call);
        case stats_op::mean:
            return statistics_mean_value(call);
        case stats_op::median:
            return statistics_median_value(call);
        case stats_op::variance:
            return statistics_variance_value(call, false);
        case stats_op::stddev:
            return statistics_variance_value(call, true);
        case stats_op::percentile:
            return statistics_percentile_value(call);
        case stats_op::countnum:
            return answer(call, ov_value_integer(static_cast<int64_t>(call.kept)));
        case stats_op::range:
            return statistics_range_value(call);
    }
    return ZARNO_MATH_OK;
}

// The walk every built-in makes before it computes: fixes kept and mode, or records why the
// array is refused.
uint32_t walk_elements(stats_call *call) {
    bool has_number = false;
    bool has_decimal = false;
    for (uint64_t i = 0; i < call->item_count; ++i) {
        const ov_value &value = call->items[i];
        switch (value.kind) {
            case OV_VALUE_NULL:
                continue;
            case OV_VALUE_INTEGER:
                break;
            case OV_VALUE_NUMBER:
                if (!std::isfinite(value.as.number)) {
                    return statistics_error_set(
                        call->error, ZARNO_MATH_DOMAIN_ERROR, kDomain,
                        "%s() requires finite NUMBER values; element %zu is non-finite", call->name,
                        static_cast<size_t>(i + 1));
                }
                has_number = true;
                break;
            case OV_VALUE_DECIMAL:
                has_decimal = true;
                break;
            default:
                return statistics_error_set(
                    call->error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
                    "%s() expects numeric or NULL array elements; element %zu is %s", call->name,
                    static_cast<size_t>(i + 1), ov_value_kind_name(value.kind));
        }
        ++call->kept;
    }
    if (has_decimal && has_number) {
        return statistics_error_set(
            call->error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
            "%s() does not implicitly mix exact DECIMAL and binary NUMBER values", call->name);
    }
    call->mode = call->kept == 0 ? stats_mode::empty
                 : has_decimal   ? stats_mode::decimal
                 : has_number    ? stats_mode::number
                                 : stats_mode::integer;
    return ZARNO_MATH_OK;
}

}  // namespace

zarno_math_error *zarno_statistics_error_init(zarno_math_error *error) {
    return zarno_math_error_init(error);
}

void zarno_statistics_error_free(zarno_math_error *error) {
    zarno_math_error_free(error);
}

const char *zarno_statistics_status_name(uint32_t status) {
    return zarno_math_status_name(status);
}

uint32_t zarno_statistics_abi_version(void) {
    return kAbiVersion;
}

bool zarno_statistics_abi_is_compatible(uint32_t version) {
    return version == kAbiVersion;
}

namespace {

// The function of the built-ins of `Op`, whose argument count the caller has checked against
// the row.
template <stats_op Op>
uint32_t statistics_builtin(const char *name, const ov_value *arguments, uint64_t count,
                            ov_value *out, zarno_math_error *error) {
    const ov_value &array = arguments[0];
    if (array.kind != OV_VALUE_ARRAY) {
        return statistics_error_set(error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
                                    "%s() expects an ARRAY, received %s", name,
                                    ov_value_kind_name(array.kind));
    }
    stats_call call{name, arguments, count, out, error, nullptr, 0, 0, stats_mode::empty};
    call.item_count = ov_array_count(&array);
    if (call.item_count >= kMaxElements) {
        return statistics_error_set(error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "%s() input is too large", name);
    }
    call.items = call.item_count > 0 ? ov_array_at(&array, 0) : nullptr;
    if (const uint32_t status = walk_elements(&call); status != ZARNO_MATH_OK) {
        return status;
    }
    return statistics_dispatch(call, Op);
}

using statistics_function = uint32_t (*)(const char *, const ov_value *, uint64_t, ov_value *,
                                         zarno_math_error *);

constexpr zarno_adapt::builtin_row<statistics_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) {id, function},
#include "modules/statistics/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

const ov_vm_builtin_entry zarno_statistics_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function)                 \
    {id,                                                                                    \
     zarno_adapt::status_builtin<zarno_math_error, zarno_statistics_error_init,             \
                                 zarno_statistics_error_free, zarno_statistics_status_name, \
                                 function>,                                                 \
     OV_VM_BUILTIN_PURE},
#include "modules/statistics/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_statistics_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

uint32_t zarno_statistics_invoke(const char *name, const ov_value *arguments, uint64_t count,
                                 ov_value *out, zarno_math_error *error) {
    if (const uint32_t status = zarno_math_call_begin(name, arguments, count, out, error,
                                                      "a valid array-statistics call is required");
        status != kOk) {
        return status;
    }
    const zarno_adapt::builtin_row<statistics_function> *row =
        zarno_adapt::row_for_name(kRows, name);
    if (row == nullptr) {
        return statistics_error_set(error, ZARNO_MATH_INVALID_ARGUMENT, kInvalidCall,
                                    "unknown array-statistics built-in '%s'", name);
    }
    if (const uint32_t status = zarno_math_check_row_count(name, row->id, count, error);
        status != kOk) {
        return status;
    }
    return row->function(name, arguments, count, out, error);
}
