// The scalar mathematical built-ins over INTEGER, NUMBER and DECIMAL.
//
// Exactness is kept where the operation allows it: an INTEGER stays an INTEGER and a DECIMAL a
// DECIMAL through SIGN, ROUND, TRUNC, FLOOR, CEIL, MOD and CLAMP; only the transcendental
// functions answer a NUMBER. DECIMAL and NUMBER never meet in one operation, because any rule
// for mixing them would silently drop the exactness the script asked for by writing a DECIMAL.
#include "modules/math/math.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/decimal.h"
#include "runtime/platform/platform.h"
#include "vm/builtins.h"
#include "vm/module_adapter.h"

namespace {

// Compatibility is tested by equality, so changing this value makes zarno_math_abi_is_compatible
// refuse a caller that still passes the old one.
constexpr uint32_t kAbiVersion = 0x00010000;

// Indexed by the zarno_math_status value, so the order must follow the enum: entry 3 is the name
// of ZARNO_MATH_DOMAIN_ERROR. A status added to the enum alone would be named "UNKNOWN".
constexpr const char *kStatusNames[] = {
    "OK", "INVALID_ARGUMENT", "TYPE_ERROR", "DOMAIN_ERROR", "RANGE_ERROR", "OUT_OF_MEMORY",
};

// These codes are copied into the 16-byte code field of the error record, so they must stay within
// 15 characters. For kOutOfMemory that is a hard rule, because it is copied without a length test.
constexpr const char *kInvalidCall = "OVR3010";
constexpr const char *kDomain = "OVR3026";
constexpr const char *kRange = "OVR3006";
constexpr const char *kDivisionByZero = "OVR3005";
constexpr const char *kOutOfMemory = "OVR3016";

// Serves as the template argument that fixes the operation of each math_builtin at compile time.
// math_dispatch sends an enumerator without a case of its own to math_unary_function, whose switch
// in turn ends in log10, so a new operation needs its own case in both places or in the first.
enum class math_op : uint8_t {
    sign,
    round,
    trunc,
    floor,
    ceil,
    sqrt,
    exp,
    log,
    log10,
    pow,
    mod,
    clamp
};

// Places of ROUND and TRUNC: 10^18 is the largest power of ten that an INTEGER holds, and
// every power up to it is exact in a double as well.
constexpr int32_t kMaxPlaces = 18;

// Entry i is 10^i, from 1 up to 10^18, computed at compile time. Readers index it with the
// absolute value of a places argument, which math_get_places has already confined to -18 through
// 18; no later step tests the index again.
constexpr std::array<uint64_t, kMaxPlaces + 1> kPowersOfTen = [] {
    std::array<uint64_t, kMaxPlaces + 1> powers{};
    powers[0] = 1;
    for (size_t i = 1; i < powers.size(); ++i) {
        powers[i] = powers[i - 1] * 10;
    }
    return powers;
}();

// One call, as every operation below sees it.
struct math_call {
    const char *name;  // as the call spelled it
    // Borrowed from the caller. Apart from math_get_places, the operations read their arguments by
    // fixed index without looking at count, so the count must have been checked before a math_call
    // is built.
    const ov_value *arguments;
    uint64_t count;
    ov_value *out;
    // May be null: statistics_error_set then records nothing and the returned status alone tells
    // of the failure.
    zarno_math_error *error;
};

bool is_numeric(const ov_value *value) {
    return value != nullptr && (value->kind == OV_VALUE_INTEGER || value->kind == OV_VALUE_NUMBER ||
                                value->kind == OV_VALUE_DECIMAL);
}

const char *kind_name_or_missing(const ov_value *value) {
    return value != nullptr ? ov_value_kind_name(value->kind) : "no value";
}

// Overwrites *out without releasing what it held, so *out must not own anything when an operation
// starts. Returning the OK status lets an operation end with a single return statement.
uint32_t answer(const math_call &call, ov_value value) {
    *call.out = value;
    return ZARNO_MATH_OK;
}

// For results already known to be finite, since nothing is tested here. The zero is normalised
// because rounding makes negative ones: std::round(-0.4) is -0.0, and the script gets 0.
uint32_t answer_number(const math_call &call, double value) {
    return answer(call, ov_value_number(zarno_math_positive_zero(value)));
}

// Tests one argument and names its kind in the message. The operations behind it rely on this
// check: several treat whatever is neither INTEGER nor NUMBER as a DECIMAL.
uint32_t math_require_numeric(const math_call &call, const ov_value *value) {
    if (is_numeric(value)) {
        return ZARNO_MATH_OK;
    }
    return statistics_error_set(call.error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
                                "%s() expects numeric arguments, received %s", call.name,
                                kind_name_or_missing(value));
}

// A three-way order of two numerics, or false when they are not comparable: a DECIMAL never
// meets a NUMBER, and a NaN or infinity orders nothing.
bool math_compare_numeric(const ov_value &a, const ov_value &b, int *order) {
    // This must come before the DECIMAL branch below, whose "either one" test would otherwise hand
    // a NUMBER to ov_decimal_compare. When the function answers false, *order must not be used.
    if ((a.kind == OV_VALUE_DECIMAL && b.kind == OV_VALUE_NUMBER) ||
        (a.kind == OV_VALUE_NUMBER && b.kind == OV_VALUE_DECIMAL)) {
        return false;
    }
    // With the mixed pairs gone, the other operand is a DECIMAL or an INTEGER, which
    // ov_decimal_compare takes as it stands, without a detour through double.
    if (a.kind == OV_VALUE_DECIMAL || b.kind == OV_VALUE_DECIMAL) {
        bool ok = false;
        *order = ov_decimal_compare(&a, &b, &ok);
        return ok;
    }
    // Two comparisons are subtracted, not the INTEGERs themselves, whose difference could
    // overflow. For 3 against 7 this is 0 - 1 = -1.
    if (a.kind == OV_VALUE_INTEGER && b.kind == OV_VALUE_INTEGER) {
        *order = (a.as.integer > b.as.integer) - (a.as.integer < b.as.integer);
        return true;
    }
    if (a.kind == OV_VALUE_NUMBER && b.kind == OV_VALUE_NUMBER) {
        if (!std::isfinite(a.as.number) || !std::isfinite(b.as.number)) {
            return false;
        }
        *order = (a.as.number > b.as.number) - (a.as.number < b.as.number);
        return true;
    }
    if (a.kind == OV_VALUE_INTEGER && b.kind == OV_VALUE_NUMBER) {
        if (!std::isfinite(b.as.number)) {
            return false;
        }
        *order = zarno_math_compare_integer_number(a.as.integer, b.as.number);
        return true;
    }
    // The helper wants the INTEGER first, so the operands are swapped and the sign turned back.
    // For 2.5 against 2 it compares 2 with 2.5, gives -1, and the order becomes 1.
    if (a.kind == OV_VALUE_NUMBER && b.kind == OV_VALUE_INTEGER) {
        if (!std::isfinite(a.as.number)) {
            return false;
        }
        *order = -zarno_math_compare_integer_number(b.as.integer, a.as.number);
        return true;
    }
    return false;
}

// The answer is an INTEGER whatever numeric kind comes in, so SIGN(-2.5) is the INTEGER -1 and not
// a NUMBER.
uint32_t math_sign(const math_call &call) {
    const ov_value &x = call.arguments[0];
    if (x.kind == OV_VALUE_NUMBER) {
        // NaN compares false both ways and would slip through the subtraction below as a sign of
        // 0, so it has to be refused first.
        if (!std::isfinite(x.as.number)) {
            return statistics_error_set(call.error, ZARNO_MATH_DOMAIN_ERROR, kDomain,
                                        "SIGN() requires a finite NUMBER");
        }
        return answer(call, ov_value_integer((x.as.number > 0) - (x.as.number < 0)));
    }
    if (x.kind == OV_VALUE_INTEGER) {
        return answer(call, ov_value_integer((x.as.integer > 0) - (x.as.integer < 0)));
    }
    // A DECIMAL has its sign read from its order against an INTEGER zero, which keeps the value
    // out of double.
    const ov_value zero = ov_value_integer(0);
    bool ok = false;
    const int order = ov_decimal_compare(&x, &zero, &ok);
    if (!ok) {
        return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "SIGN() could not compare the DECIMAL value");
    }
    return answer(call, ov_value_integer(order));
}

// Leaves 0 when the call has no second argument. On success *places lies within -18 and 18, which
// is what keeps the later lookups in kPowersOfTen inside the table. Negative places count to the
// left of the decimal point: -2 means hundreds.
uint32_t math_get_places(const math_call &call, int32_t *places) {
    *places = 0;
    if (call.count < 2) {
        return ZARNO_MATH_OK;
    }
    const ov_value &given = call.arguments[1];
    // The range is tested on the 64-bit value before it is narrowed to int32_t; narrowing first
    // could turn a huge INTEGER into a small, valid-looking one.
    if (given.kind == OV_VALUE_INTEGER && given.as.integer >= -kMaxPlaces &&
        given.as.integer <= kMaxPlaces) {
        *places = static_cast<int32_t>(given.as.integer);
        return ZARNO_MATH_OK;
    }
    // The range test comes first, so the conversion below only sees small whole numbers.
    if (given.kind == OV_VALUE_NUMBER && given.as.number >= -kMaxPlaces &&
        given.as.number <= kMaxPlaces && std::trunc(given.as.number) == given.as.number) {
        *places = static_cast<int32_t>(given.as.number);
        return ZARNO_MATH_OK;
    }
    // Reached by other kinds, a DECIMAL included even when it is whole, by fractions such as 2.5,
    // by NaN, which fails the range comparisons, and by whole numbers beyond the limit such as 19.
    // They share the type error status.
    return statistics_error_set(call.error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
                                "%s() places must be an INTEGER from -%d to %d", call.name,
                                kMaxPlaces, kMaxPlaces);
}

// Rounds or truncates in binary: x times 10^places is rounded and divided back, so ROUND(1.005,
// 2) is 1, as the double nearest 1.005 lies below it. A product too large to be finite already
// has no digits at those places, so x comes back unchanged.
double math_number_quantize(double x, int32_t places, bool rounding) {
    // The power is looked up by magnitude, and the sign of places then decides whether to multiply
    // or divide. A negative power of ten is never formed, as 0.01 and its like have no exact
    // double.
    const double power = static_cast<double>(kPowersOfTen[places < 0 ? -places : places]);
    if (places >= 0) {
        // For x = 2.75 and places = 1, scaled is 27.5; rounding gives 28 and then 2.8, truncating
        // gives 27 and then 2.7. std::round takes halves away from zero, so -2.75 becomes -2.8.
        const double scaled = x * power;
        if (!std::isfinite(scaled)) {
            return x;
        }
        return (rounding ? std::round(scaled) : std::trunc(scaled)) / power;
    }
    // For x = 1250 and places = -2, scaled is 12.5, so rounding gives 1300 and truncating 1200.
    // Multiplying back is not guarded here; math_round_or_trunc tests the result for finiteness.
    const double scaled = x / power;
    return (rounding ? std::round(scaled) : std::trunc(scaled)) * power;
}

// Works on the magnitude as an unsigned number, so the smallest INTEGER, whose magnitude no
// INTEGER holds, rounds like any other.
uint32_t math_integer_quantize(const math_call &call, int64_t x, int32_t places, bool rounding) {
    // An INTEGER has no digits after the point, so it is already exact at zero or more places.
    // Past this return, places is negative and -places is a valid table index of at least 1.
    if (places >= 0) {
        return answer(call, ov_value_integer(x));
    }
    // For x = -1250 and places = -2, the magnitude 1250 gives quotient 12 and remainder 50.
    // Rounding raises the quotient to 13 and the answer is -1300; truncating keeps 12 and answers
    // -1200.
    const uint64_t power = kPowersOfTen[-places];
    const uint64_t magnitude = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    uint64_t quotient = magnitude / power;
    // The power is at least 10 here, so half of it is exact. A remainder of exactly half counts
    // up, and since this works on the magnitude, halves go away from zero, as they do for a
    // NUMBER.
    if (rounding && magnitude % power >= power / 2) {
        ++quotient;
    }
    uint64_t result = 0;
    // The negative side reaches one further than the positive: 2^63 against 2^63 - 1. Rounding up
    // can pass the limit: 9223372036854775807 at -1 place becomes 9223372036854775810, a range
    // error. Truncating cannot, as it never enlarges the magnitude.
    const uint64_t limit = x < 0 ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    if (__builtin_mul_overflow(quotient, power, &result) || result > limit) {
        return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "%s() result is outside INTEGER range", call.name);
    }
    // The sign is put back in unsigned arithmetic, where wrapping is defined, and the cast then
    // yields the negative INTEGER.
    return answer(call, ov_value_integer(x < 0 ? static_cast<int64_t>(0 - result)
                                               : static_cast<int64_t>(result)));
}

// Places are checked before the value, so a call with both wrong reports the places. The kind of
// the first argument then picks the method; the last branch is for DECIMAL, since math_builtin has
// already refused whatever is not numeric.
uint32_t math_round_or_trunc(const math_call &call, bool rounding) {
    int32_t places = 0;
    if (const uint32_t status = math_get_places(call, &places); status != ZARNO_MATH_OK) {
        return status;
    }
    const ov_value &x = call.arguments[0];
    if (x.kind == OV_VALUE_INTEGER) {
        return math_integer_quantize(call, x.as.integer, places, rounding);
    }
    if (x.kind == OV_VALUE_NUMBER) {
        if (!std::isfinite(x.as.number)) {
            return statistics_error_set(call.error, ZARNO_MATH_DOMAIN_ERROR, kDomain,
                                        "%s() requires a finite NUMBER", call.name);
        }
        const double result = math_number_quantize(x.as.number, places, rounding);
        if (!std::isfinite(result)) {
            return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                        "%s() produced a non-finite NUMBER result", call.name);
        }
        return answer_number(call, result);
    }
    // The DECIMAL functions write their result straight into *out, so this path ends without going
    // through answer.
    const bool done = rounding ? ov_decimal_round_places(&x, places, call.out)
                               : ov_decimal_truncate_places(&x, places, call.out);
    if (!done) {
        return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "%s() DECIMAL result exceeds the safety limit", call.name);
    }
    return ZARNO_MATH_OK;
}

uint32_t math_floor_or_ceil(const math_call &call, bool ceiling) {
    const ov_value &x = call.arguments[0];
    if (x.kind == OV_VALUE_INTEGER) {
        return answer(call, x);
    }
    if (x.kind == OV_VALUE_NUMBER) {
        if (!std::isfinite(x.as.number)) {
            return statistics_error_set(call.error, ZARNO_MATH_DOMAIN_ERROR, kDomain,
                                        "%s() requires a finite NUMBER", call.name);
        }
        // No range test is needed: floor and ceil of a finite double are finite. CEIL(-0.5) comes
        // out of the library as -0.0, which answer_number turns into 0.
        return answer_number(call, ceiling ? std::ceil(x.as.number) : std::floor(x.as.number));
    }
    const bool done =
        ceiling ? ov_decimal_ceil_value(&x, call.out) : ov_decimal_floor_value(&x, call.out);
    if (!done) {
        return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "%s() DECIMAL result exceeds the safety limit", call.name);
    }
    return ZARNO_MATH_OK;
}

// The library's verdict on one result. errno reports EDOM for a domain error; ERANGE it also
// reports for an underflow (EXP(-1000), POW(10, -400)), whose result is finite and therefore
// an answer, so only a result that is not finite is a range error.
uint32_t math_library_result(const math_call &call, const char *name, double result) {
    // Reads errno, so the caller must set it to 0 just before the library call; otherwise an EDOM
    // left by unrelated code would reject a good result. The NaN test covers libraries that report
    // a domain error through the result alone.
    if (errno == EDOM || std::isnan(result)) {
        return statistics_error_set(call.error, ZARNO_MATH_DOMAIN_ERROR, kDomain,
                                    "%s() mathematical domain error", name);
    }
    // EXP(1000) ends here, as its result is infinite.
    if (!std::isfinite(result)) {
        return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "%s() result is outside finite NUMBER range", name);
    }
    return answer_number(call, result);
}

// The full path behind math_unary_quick: it handles a DECIMAL argument and gives failing calls
// their messages.
uint32_t math_unary_function(const math_call &call, math_op op) {
    double x = 0;
    // An infinite or NaN NUMBER also fails this conversion, so here it is a range error, whereas
    // SIGN, ROUND and FLOOR call the same input a domain error.
    if (!zarno_math_numeric_to_double(&call.arguments[0], &x)) {
        return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "%s() input is outside finite NUMBER range", call.name);
    }
    if (op == math_op::sqrt && x < 0) {
        return statistics_error_set(call.error, ZARNO_MATH_DOMAIN_ERROR, kDomain,
                                    "SQRT() domain requires a value greater than or equal to zero");
    }
    // Zero is refused before the library sees it: the logarithm of 0 is minus infinity, which
    // math_library_result would report as a range error instead of a domain error.
    if ((op == math_op::log || op == math_op::log10) && x <= 0) {
        return statistics_error_set(call.error, ZARNO_MATH_DOMAIN_ERROR, kDomain,
                                    "%s() domain requires a value greater than zero", call.name);
    }
    // math_library_result judges by errno, which library functions set on failure but do not clear
    // on success.
    errno = 0;
    double result = 0;
    switch (op) {
        case math_op::sqrt:
            result = std::sqrt(x);
            break;
        case math_op::exp:
            result = std::exp(x);
            break;
        case math_op::log:
            result = std::log(x);
            break;
        // Stands for log10, the one operation left of the four that math_dispatch sends here.
        default:
            result = std::log10(x);
            break;
    }
    return math_library_result(call, call.name, result);
}

// Both arguments become doubles, even two INTEGERs, so POW(2, 3) is the NUMBER 8 and an INTEGER
// beyond 2^53 may be rounded first. Each is converted by itself, so a DECIMAL with a NUMBER is
// accepted here, unlike in MOD.
uint32_t math_pow(const math_call &call) {
    double x = 0;
    double y = 0;
    if (!zarno_math_numeric_to_double(&call.arguments[0], &x) ||
        !zarno_math_numeric_to_double(&call.arguments[1], &y)) {
        return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                    "POW() arguments must fit finite NUMBER range");
    }
    errno = 0;
    const double result = std::pow(x, y);
    return math_library_result(call, "POW", result);
}

// Expects a numeric value, because the default branch takes what is left for a DECIMAL. Negative
// zero counts as zero too, since -0.0 == 0.0.
bool is_zero_divisor(const ov_value &y) {
    switch (y.kind) {
        case OV_VALUE_INTEGER:
            return y.as.integer == 0;
        case OV_VALUE_NUMBER:
            return y.as.number == 0.0;
        default:
            return ov_decimal_is_zero(&y);
    }
}

// Two INTEGERs give an INTEGER, a NUMBER on either side gives a NUMBER, and the remaining pairs
// are worked out as DECIMAL. For INTEGER and NUMBER the remainder takes the sign of the dividend:
// MOD(-7, 3) is -1 and MOD(-7.5, 2) is -1.5.
uint32_t math_mod(const math_call &call) {
    const ov_value &x = call.arguments[0];
    const ov_value &y = call.arguments[1];
    if ((x.kind == OV_VALUE_NUMBER && y.kind == OV_VALUE_DECIMAL) ||
        (x.kind == OV_VALUE_DECIMAL && y.kind == OV_VALUE_NUMBER)) {
        return statistics_error_set(call.error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
                                    "MOD() cannot mix DECIMAL and binary NUMBER values");
    }
    // Must precede the INTEGER branch, where a remainder by 0 is undefined behaviour in C++. It
    // also gives division by zero its own code for the three kinds alike.
    if (is_zero_divisor(y)) {
        return statistics_error_set(call.error, ZARNO_MATH_DOMAIN_ERROR, kDivisionByZero,
                                    "MOD() divisor cannot be zero");
    }
    if (x.kind == OV_VALUE_INTEGER && y.kind == OV_VALUE_INTEGER) {
        // The smallest INTEGER divided by -1 overflows; its remainder is 0 all the same.
        return answer(call, ov_value_integer(y.as.integer == -1 ? 0 : x.as.integer % y.as.integer));
    }
    // An INTEGER paired with a NUMBER is converted to double, so beyond 2^53 it may be rounded
    // before the remainder is taken. An infinite or NaN argument fails the conversion.
    if (x.kind == OV_VALUE_NUMBER || y.kind == OV_VALUE_NUMBER) {
        double a = 0;
        double b = 0;
        if (!zarno_math_numeric_to_double(&x, &a) || !zarno_math_numeric_to_double(&y, &b)) {
            return statistics_error_set(call.error, ZARNO_MATH_DOMAIN_ERROR, kDomain,
                                        "MOD() requires finite NUMBER arguments");
        }
        const double result = std::fmod(a, b);
        if (!std::isfinite(result)) {
            return statistics_error_set(call.error, ZARNO_MATH_RANGE_ERROR, kRange,
                                        "MOD() produced a non-finite NUMBER result");
        }
        return answer_number(call, result);
    }
    char *message = nullptr;
    if (ov_decimal_binary(&x, &y, '%', call.out, &message)) {
        return ZARNO_MATH_OK;
    }
    // The record formats its own copy of the text, so message may be freed only after this call.
    // It may still be null, in which case the fallback text is used and the free does nothing.
    const uint32_t status = statistics_error_set(
        call.error, ZARNO_MATH_RANGE_ERROR, kRange, "MOD() failed: %s",
        message != nullptr ? message : "DECIMAL result exceeds the safety limit");
    std::free(message);
    return status;
}

uint32_t math_clamp(const math_call &call) {
    const ov_value &x = call.arguments[0];
    const ov_value &minimum = call.arguments[1];
    const ov_value &maximum = call.arguments[2];
    bool has_decimal = false;
    bool has_number = false;
    // The comparisons below would refuse a mixed pair as well; looking at the three arguments
    // first gives the script a message that names the actual cause.
    for (uint64_t i = 0; i < 3; ++i) {
        has_decimal = has_decimal || call.arguments[i].kind == OV_VALUE_DECIMAL;
        has_number = has_number || call.arguments[i].kind == OV_VALUE_NUMBER;
    }
    if (has_decimal && has_number) {
        return statistics_error_set(call.error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
                                    "CLAMP() cannot mix DECIMAL and binary NUMBER values");
    }
    int bounds = 0;
    int below = 0;
    int above = 0;
    // The bounds are compared with each other before x is looked at, so wrong bounds are reported
    // whatever x is. An infinite bound is refused here too, as math_compare_numeric does not order
    // it.
    if (!math_compare_numeric(minimum, maximum, &bounds)) {
        return statistics_error_set(call.error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
                                    "CLAMP() arguments are not mutually comparable");
    }
    if (bounds > 0) {
        return statistics_error_set(call.error, ZARNO_MATH_DOMAIN_ERROR, kDomain,
                                    "CLAMP() minimum cannot be greater than maximum");
    }
    if (!math_compare_numeric(x, minimum, &below) || !math_compare_numeric(x, maximum, &above)) {
        return statistics_error_set(call.error, ZARNO_MATH_TYPE_ERROR, kInvalidCall,
                                    "CLAMP() arguments are not mutually comparable");
    }
    // The chosen argument keeps its own kind. CLAMP(5, 1.5, 3.5) has below = 1 and above = 1 and
    // answers the NUMBER 3.5; CLAMP(2, 1.5, 3.5) answers the INTEGER 2. An x equal to a bound is
    // answered as x itself.
    const ov_value &chosen = below < 0 ? minimum : (above <= 0 ? x : maximum);
    // A NUMBER takes this way so that a -0.0 given as an argument leaves as 0.
    if (chosen.kind == OV_VALUE_NUMBER) {
        return answer_number(call, chosen.as.number);
    }
    // The arguments are only borrowed, so the result has to be a copy that the caller can own.
    return answer(call, ov_value_copy(chosen));
}

// Op is a constant at the call in math_builtin. The default covers sqrt, exp, log and log10, which
// share one function.
uint32_t math_dispatch(const math_call &call, math_op op) {
    switch (op) {
        case math_op::sign:
            return math_sign(call);
        case math_op::round:
            return math_round_or_trunc(call, true);
        case math_op::trunc:
            return math_round_or_trunc(call, false);
        case math_op::floor:
            return math_floor_or_ceil(call, false);
        case math_op::ceil:
            return math_floor_or_ceil(call, true);
        case math_op::pow:
            return math_pow(call);
        case math_op::mod:
            return math_mod(call);
        case math_op::clamp:
            return math_clamp(call);
        default:
            return math_unary_function(call, op);
    }
}

// The function of the built-ins of `Op`, whose argument count the caller has checked against
// the row.
// The transcendental functions of an INTEGER or a finite NUMBER inside their domain whose result
// is finite: what nearly every call is, answered without the checks of math_unary_function
// (which gives the same answer). False for anything else, which takes that way.
template <math_op Op>
bool math_unary_quick(const ov_value &argument, ov_value *out) {
    double x = 0;
    if (argument.kind == OV_VALUE_INTEGER) {
        x = static_cast<double>(argument.as.integer);
    } else if (argument.kind == OV_VALUE_NUMBER && std::isfinite(argument.as.number)) {
        x = argument.as.number;
    } else {
        // A DECIMAL, a NaN or infinity and a value that is not numeric leave here. *out is still
        // untouched, so the full path starts as if this attempt had not been made.
        return false;
    }
    double result = 0;
    if constexpr (Op == math_op::sqrt) {
        if (!(x >= 0)) {
            return false;
        }
        result = std::sqrt(x);
    } else if constexpr (Op == math_op::exp) {
        // EXP(-1000) underflows to 0 and is answered directly. errno is neither cleared nor read
        // on this path, because a finite result counts as an answer either way.
        result = std::exp(x);
    } else if constexpr (Op == math_op::log) {
        if (!(x > 0)) {
            return false;
        }
        result = std::log(x);
    } else {
        // Without this, an instantiation for some other operation would compile and silently
        // compute log10.
        static_assert(Op == math_op::log10, "a transcendental function");
        if (!(x > 0)) {
            return false;
        }
        result = std::log10(x);
    }
    // An overflow such as EXP(1000) is handed back, and math_unary_function computes it again to
    // build the error.
    if (!std::isfinite(result)) {
        return false;
    }
    *out = ov_value_number(zarno_math_positive_zero(result));
    return true;
}

// Each instantiation is a plain function that fits the table below. It tries the quick way where
// there is one, then checks the argument kinds from left to right and dispatches. The first
// argument is read without a look at count, so calling it with none would read past the array.
template <math_op Op>
uint32_t math_builtin(const char *name, const ov_value *arguments, uint64_t count, ov_value *out,
                      zarno_math_error *error) {
    if constexpr (Op == math_op::sqrt || Op == math_op::exp || Op == math_op::log ||
                  Op == math_op::log10) {
        if (math_unary_quick<Op>(arguments[0], out)) [[likely]] {
            return ZARNO_MATH_OK;
        }
    }
    const math_call call{name, arguments, count, out, error};
    // ROUND and TRUNC check their places argument themselves, with a message of their own.
    const uint64_t numeric = Op == math_op::round || Op == math_op::trunc ? 1 : count;
    // The first argument that is not numeric ends the call, so its kind is the one the message
    // names.
    for (uint64_t i = 0; i < numeric; ++i) {
        if (const uint32_t status = math_require_numeric(call, &arguments[i]);
            status != ZARNO_MATH_OK) [[unlikely]] {
            return status;
        }
    }
    return math_dispatch(call, Op);
}

using math_function = uint32_t (*)(const char *, const ov_value *, uint64_t, ov_value *,
                                   zarno_math_error *);

// Pairs each built-in's id with its function for the lookups by name. This table and
// zarno_math_builtins expand the same builtins.def, so a row added there appears in both.
constexpr zarno_adapt::builtin_row<math_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) {id, function},
#include "modules/math/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

// The interpreter's entries: status_builtin wraps each function together with the handling of the
// error record. SQRT is the one row that also carries OV_VM_BUILTIN_NUMBER. The header declares
// the array without a size, so OV_VM_BUILTINS_END has to stay last.
const ov_vm_builtin_entry zarno_math_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function)                     \
    {id,                                                                                        \
     zarno_adapt::status_builtin<zarno_math_error, zarno_math_error_init, zarno_math_error_free, \
                                 zarno_math_status_name, function>,                            \
     id == OV_BUILTIN_ID_SQRT ? OV_VM_BUILTIN_PURE | OV_VM_BUILTIN_NUMBER : OV_VM_BUILTIN_PURE},
#include "modules/math/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

// Must run before a record is first used, since later calls free its message pointer and need it
// to be null or owned. It does not free an old message, so a record in use goes through
// zarno_math_error_free first. Null is passed back as null.
zarno_math_error *zarno_math_error_init(zarno_math_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = static_cast<uint32_t>(sizeof(*error));
    }
    return error;
}

// Frees the message, not the record itself. Clearing the pointer lets a second call do nothing;
// size is cleared as well, until the record is initialised again.
void zarno_math_error_free(zarno_math_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        std::memset(error, 0, sizeof(*error));
    }
}

const char *zarno_math_status_name(uint32_t status) {
    return status < sizeof(kStatusNames) / sizeof(kStatusNames[0]) ? kStatusNames[status]
                                                                   : "UNKNOWN";
}

uint32_t zarno_math_abi_version(void) {
    return kAbiVersion;
}

bool zarno_math_abi_is_compatible(uint32_t version) {
    return version == kAbiVersion;
}

uint32_t statistics_error_set(zarno_math_error *error, uint32_t status, const char *code,
                              const char *format, ...) {
    if (error == nullptr) {
        return status;
    }
    // The old message goes before the new one is formatted, so no format argument may point into
    // it.
    std::free(error->message);
    error->message = nullptr;
    error->status = status;
    const char *given = code != nullptr ? code : kInvalidCall;
    // At most 15 characters are taken, which leaves room for the terminator in the 16-byte field
    // even when the code is longer.
    const size_t length = strnlen(given, sizeof(error->code) - 1);
    std::memcpy(error->code, given, length);
    error->code[length] = '\0';
    // Without a format the record keeps status and code and has no message.
    if (format == nullptr) {
        return status;
    }
    // Messages quote names the script chose, so they are measured and kept whole.
    va_list args;
    // The arguments are walked twice, once to measure and once to write. vsnprintf uses up its
    // va_list, so the copy must be taken before the first pass.
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative length means the formatting itself failed; it leaves text null and is reported as
    // out of memory, like a failed allocation.
    char *text =
        needed >= 0 ? static_cast<char *>(std::malloc(static_cast<size_t>(needed) + 1)) : nullptr;
    if (text != nullptr) {
        std::vsnprintf(text, static_cast<size_t>(needed) + 1, format, again);
    }
    va_end(again);
    // Replaces the status and code stored above, so the record and the returned status agree.
    if (text == nullptr) {
        error->status = ZARNO_MATH_OUT_OF_MEMORY;
        std::memcpy(error->code, kOutOfMemory, std::strlen(kOutOfMemory) + 1);
        return ZARNO_MATH_OUT_OF_MEMORY;
    }
    error->message = text;
    return status;
}

bool zarno_math_numeric_to_double(const ov_value *value, double *out) {
    if (value == nullptr || out == nullptr) {
        return false;
    }
    // Converts to the nearest double, so beyond 2^53 neighbours can merge: 9007199254740993
    // becomes 9007199254740992. Where order matters, zarno_math_compare_integer_number avoids this
    // step.
    if (value->kind == OV_VALUE_INTEGER) {
        *out = static_cast<double>(value->as.integer);
        return true;
    }
    if (value->kind == OV_VALUE_NUMBER) {
        if (!std::isfinite(value->as.number)) {
            return false;
        }
        *out = value->as.number;
        return true;
    }
    if (value->kind != OV_VALUE_DECIMAL) {
        return false;
    }
    // from_chars reads the C number syntax whatever locale the process set, and reports both
    // overflow and underflow to zero as out of range.
    char *text = ov_decimal_to_string(value);
    const char *end = text + std::strlen(text);
    double converted = 0;
    const std::from_chars_result parsed = std::from_chars(text, end, converted);
    // from_chars stops at the first character it cannot use and still reports success, hence the
    // test that it reached the end. It also accepts the words for infinity and NaN, hence the test
    // for a finite value. parsed.ptr points into text, so this comes before the free.
    const bool ok = parsed.ec == std::errc() && parsed.ptr == end && std::isfinite(converted);
    std::free(text);
    if (ok) {
        *out = converted;
    }
    return ok;
}

int zarno_math_compare_integer_number(int64_t integer, double number) {
    // The two limits differ on purpose: 2^63 is already above the largest INTEGER, while -2^63 is
    // the smallest one and must go on to the exact comparison. They also keep the cast below in
    // range. NaN would pass both tests, so the caller has to exclude it.
    if (number >= 0x1p63) {
        return -1;
    }
    if (number < -0x1p63) {
        return 1;
    }
    // Within [-2^63, 2^63) the integral part converts exactly; the fractional part, also
    // exact, decides between an INTEGER and a NUMBER of the same integral part.
    const double whole = std::trunc(number);
    const int64_t integral = static_cast<int64_t>(whole);
    // When the whole parts differ they settle the order: 3 against 2.9 compares 3 with 2 and gives
    // 1.
    if (integer != integral) {
        return integer < integral ? -1 : 1;
    }
    // trunc cuts toward zero, so the fraction has the sign of number. For -2 against -2.5 the
    // whole parts match, the fraction is -0.5 and the result is 1, as -2 is the larger.
    const double fraction = number - whole;
    return (fraction < 0) - (fraction > 0);
}

// Looks in the same table as zarno_math_invoke_scalar, so the two agree on which names exist.
bool zarno_math_is_scalar_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

// Clearing comes before checking, so a refused call still leaves *out as NULL when there is one.
// The record must have been initialised, as its message is freed here, and *out is overwritten
// without being released.
uint32_t zarno_math_call_begin(const char *name, const ov_value *arguments, uint64_t count,
                               ov_value *out, zarno_math_error *error,
                               const char *invalid_message) {
    if (error != nullptr) {
        std::free(error->message);
        error->message = nullptr;
        error->status = ZARNO_MATH_OK;
        error->code[0] = '\0';
    }
    if (out != nullptr) {
        *out = ov_value_null();
    }
    if (out == nullptr || name == nullptr || (count > 0 && arguments == nullptr)) {
        // invalid_message is passed as an argument and not as the format, so a percent sign in it
        // is printed as it stands.
        return statistics_error_set(error, ZARNO_MATH_INVALID_ARGUMENT, kInvalidCall, "%s",
                                    invalid_message);
    }
    return ZARNO_MATH_OK;
}

// The row is used without a null test, so id must be one that ov_builtin_definition_for_id knows,
// such as an id from kRows.
uint32_t zarno_math_check_row_count(const char *name, uint32_t id, uint64_t count,
                                    zarno_math_error *error) {
    const ov_builtin_definition *row = ov_builtin_definition_for_id(id);
    const uint64_t min_arguments = row->min_args;
    const uint64_t max_arguments = row->max_args;
    if (count >= min_arguments && count <= max_arguments) {
        return ZARNO_MATH_OK;
    }
    // A fixed count gets the "exactly" wording, with the plural s dropped for 1; a row that allows
    // 1 to 2 says "expects 1 to 2 arguments".
    if (min_arguments == max_arguments) {
        return statistics_error_set(
            error, ZARNO_MATH_INVALID_ARGUMENT, kInvalidCall, "%s() expects exactly %zu argument%s",
            name, static_cast<size_t>(min_arguments), min_arguments == 1 ? "" : "s");
    }
    return statistics_error_set(
        error, ZARNO_MATH_INVALID_ARGUMENT, kInvalidCall, "%s() expects %zu to %zu arguments", name,
        static_cast<size_t>(min_arguments), static_cast<size_t>(max_arguments));
}

// The order of the steps matters: the name must be known to be present before it is looked up, the
// row gives the id for the count check, and the count must hold before the function reads its
// arguments by index.
uint32_t zarno_math_invoke_scalar(const char *name, const ov_value *arguments, uint64_t count,
                                  ov_value *out, zarno_math_error *error) {
    if (const uint32_t status = zarno_math_call_begin(
            name, arguments, count, out, error, "a valid scalar mathematical call is required");
        status != ZARNO_MATH_OK) {
        return status;
    }
    const zarno_adapt::builtin_row<math_function> *row = zarno_adapt::row_for_name(kRows, name);
    if (row == nullptr) {
        return statistics_error_set(error, ZARNO_MATH_INVALID_ARGUMENT, kInvalidCall,
                                    "unknown scalar mathematical built-in '%s'", name);
    }
    if (const uint32_t status = zarno_math_check_row_count(name, row->id, count, error);
        status != ZARNO_MATH_OK) {
        return status;
    }
    return row->function(name, arguments, count, out, error);
}
