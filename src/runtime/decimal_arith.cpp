// DECIMAL arithmetic on digit strings: addition, multiplication, long division, remainder,
// rounding at a place, floor, ceiling and conversion to a 64-bit integer.
//
// Invariant kept by every function here: no digit string, final or intermediate, passes
// OV_DECIMAL_MAX_DIGITS; a step that would fails with decimal_fault::digit_cap (or false) and
// frees what it allocated. All exact except division, which keeps
// OV_DECIMAL_DIVISION_SCALE fraction digits rounded half away from zero.
#include <cstdlib>
#include <cstring>

#include "runtime/decimal_parts.h"
#include "runtime/platform/platform.h"

namespace ov_decimal_impl {

namespace {

constexpr uint64_t kCap = OV_DECIMAL_MAX_DIGITS;

// A fresh heap string: `count` digits copied, then `zeros` '0' digits, then NUL.
char *digits_with_zeros(const char *digits, uint64_t count, uint64_t zeros) {
    char *out = parts_allocate(count + zeros + 1);
    memcpy(out, digits, count);
    memset(out + count, '0', zeros);
    out[count + zeros] = '\0';
    return out;
}

// Skips leading zeros, keeping one digit at least.
void skip_leading_zeros(const char **digits, uint64_t *count) {
    while (*count > 1 && **digits == '0') {
        ++*digits;
        --*count;
    }
}

// out[0 .. max(a,b)] = a + b; `out` holds max(a,b) + 1 digits and a NUL.
void add_magnitudes(const char *a, uint64_t a_count, const char *b, uint64_t b_count, char *out) {
    uint64_t at = (a_count > b_count ? a_count : b_count) + 1;
    out[at] = '\0';
    int carry = 0;
    while (at > 0) {
        --at;
        const int da = a_count > 0 ? a[--a_count] - '0' : 0;
        const int db = b_count > 0 ? b[--b_count] - '0' : 0;
        const int sum = da + db + carry;
        out[at] = static_cast<char>('0' + sum % 10);
        carry = sum / 10;
    }
}

// In place: big[0 .. big_count) -= small, where small <= big. Leading zeros may remain.
void subtract_magnitude_in_place(char *big, uint64_t big_count, const char *small,
                                 uint64_t small_count) {
    int borrow = 0;
    while (big_count > 0) {
        --big_count;
        int d = big[big_count] - '0' - borrow - (small_count > 0 ? small[--small_count] - '0' : 0);
        borrow = d < 0 ? 1 : 0;
        big[big_count] = static_cast<char>('0' + d + 10 * borrow);
        if (borrow == 0 && small_count == 0) {
            break;
        }
    }
}

// Adds one to a digit string in place; true when a carry leaves the most significant digit
// (the string was all nines and is now all zeros).
bool increment_in_place(char *digits, uint64_t count) {
    while (count > 0) {
        --count;
        if (digits[count] != '9') {
            ++digits[count];
            return false;
        }
        digits[count] = '0';
    }
    return true;
}

// Increments a heap digit string, growing it by a leading '1' on carry. False (string
// untouched in value) when the carry would pass the cap.
[[nodiscard]] bool increment_digits(char **digits, uint64_t *count) {
    if (!increment_in_place(*digits, *count)) {
        return true;
    }
    if (*count >= kCap) {
        return false;
    }
    char *grown = parts_allocate(*count + 2);
    grown[0] = '1';
    memcpy(grown + 1, *digits, *count + 1);
    free(*digits);
    *digits = grown;
    ++*count;
    return true;
}

// Signed sum of lhs and rhs, rhs taken with sign `rhs_sign`.
decimal_fault add_signed(const ov_decimal_parts *lhs, const ov_decimal_parts *rhs, uint8_t rhs_sign,
                         ov_decimal_parts *out) {
    ov_decimal_parts a{};
    ov_decimal_parts b{};
    parts_assign(&a, lhs->sign, lhs->digits, lhs->digit_count, lhs->scale);
    parts_assign(&b, rhs_sign, rhs->digits, rhs->digit_count, rhs->scale);
    decimal_fault fault = decimal_fault::none;
    if (!align_parts(&a, &b)) {
        fault = decimal_fault::digit_cap;
    } else if (a.sign == b.sign) {
        // The buffer keeps room for a carry whether or not one occurs, and that buffer is
        // what the cap limits.
        const uint64_t longer = a.digit_count > b.digit_count ? a.digit_count : b.digit_count;
        if (longer + 1 > kCap) {
            fault = decimal_fault::digit_cap;
        } else {
            char *sum = parts_allocate(longer + 2);
            add_magnitudes(a.digits, a.digit_count, b.digits, b.digit_count, sum);
            *out = ov_decimal_parts{a.sign, sum, longer + 1, a.scale};
        }
    } else {
        const int order =
            compare_digit_magnitudes(a.digits, a.digit_count, b.digits, b.digit_count);
        // On equal magnitudes the difference is zero and normalisation clears the sign.
        ov_decimal_parts *big = order >= 0 ? &a : &b;
        const ov_decimal_parts *small = order >= 0 ? &b : &a;
        subtract_magnitude_in_place(big->digits, big->digit_count, small->digits,
                                    small->digit_count);
        parts_move(out, big);
    }
    parts_free(&a);
    parts_free(&b);
    if (fault == decimal_fault::none) {
        parts_normalize(out);
    }
    return fault;
}

// Writes divisor x d (d in 1..9) into out[0 .. count], count + 1 digits with a possible
// leading zero, and returns the start of its significant digits with their number.
const char *multiply_by_digit(const char *divisor, uint64_t count, int d, char *out,
                              uint64_t *out_count) {
    int carry = 0;
    for (uint64_t i = count; i > 0; --i) {
        const int product = (divisor[i - 1] - '0') * d + carry;
        out[i] = static_cast<char>('0' + product % 10);
        carry = product / 10;
    }
    out[0] = static_cast<char>('0' + carry);
    *out_count = count + 1;
    const char *start = out;
    skip_leading_zeros(&start, out_count);
    return start;
}

}  // namespace

decimal_fault decimal_add_parts(const ov_decimal_parts *lhs, const ov_decimal_parts *rhs,
                                ov_decimal_parts *out) {
    return add_signed(lhs, rhs, rhs->sign, out);
}

decimal_fault decimal_multiply_parts(const ov_decimal_parts *lhs, const ov_decimal_parts *rhs,
                                     ov_decimal_parts *out) {
    if (parts_is_zero(lhs) || parts_is_zero(rhs)) {
        parts_assign(out, 0, "0", 1, 0);
        return decimal_fault::none;
    }
    const uint64_t n = lhs->digit_count;
    const uint64_t m = rhs->digit_count;
    if (n > kCap || m > kCap - n || lhs->scale > kCap || rhs->scale > kCap - lhs->scale) {
        return decimal_fault::digit_cap;
    }
    // One accumulator per result position; with at most 4096 digits a position collects at
    // most 4096 x 81 plus carries, far below 2^31.
    auto *acc = reinterpret_cast<uint32_t *>(parts_allocate((n + m) * sizeof(uint32_t)));
    std::memset(acc, 0, static_cast<size_t>(n + m) * sizeof(uint32_t));
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t da = static_cast<uint32_t>(lhs->digits[i] - '0');
        if (da == 0) {
            continue;
        }
        for (uint64_t j = 0; j < m; ++j) {
            acc[i + j + 1] += da * static_cast<uint32_t>(rhs->digits[j] - '0');
        }
    }
    uint32_t carry = 0;
    for (uint64_t k = n + m; k > 0; --k) {
        const uint32_t v = acc[k - 1] + carry;
        acc[k - 1] = v % 10;
        carry = v / 10;
    }
    uint64_t first = 0;
    while (first + 1 < n + m && acc[first] == 0) {
        ++first;
    }
    const uint64_t count = n + m - first;
    char *digits = parts_allocate(count + 1);
    for (uint64_t k = 0; k < count; ++k) {
        digits[k] = static_cast<char>('0' + acc[first + k]);
    }
    digits[count] = '\0';
    free(acc);
    *out = ov_decimal_parts{static_cast<uint8_t>(lhs->sign != rhs->sign ? 1 : 0), digits, count,
                            lhs->scale + rhs->scale};
    parts_normalize(out);
    return decimal_fault::none;
}

bool unsigned_divmod(const char *dividend, uint64_t dividend_count, const char *divisor,
                     uint64_t divisor_count, char **quotient, uint64_t *quotient_count,
                     char **remainder, uint64_t *remainder_count) {
    skip_leading_zeros(&divisor, &divisor_count);
    if (divisor_count == 0 || (divisor_count == 1 && divisor[0] == '0')) {
        return false;
    }
    // Working buffers sized once: the running remainder never exceeds the cap (checked before
    // each append). The trial products divisor x 1..9 (at most one digit longer than the
    // divisor) are formed once, so each quotient digit costs a few comparisons, which mostly
    // stop at the first digits, and one subtraction.
    char *rem = parts_allocate(kCap + 1);
    const uint64_t stride = divisor_count + 1;
    char *products = parts_allocate(10 * stride);
    const char *product_at[10] = {};
    uint64_t product_count[10] = {};
    for (int d = 1; d <= 9; ++d) {
        product_at[d] =
            multiply_by_digit(divisor, divisor_count, d, products + d * stride, &product_count[d]);
    }
    char *q = parts_allocate(dividend_count + 1);
    uint64_t rem_count = 1;
    rem[0] = '0';
    bool ok = true;
    for (uint64_t i = 0; i < dividend_count; ++i) {
        if (rem_count == 1 && rem[0] == '0') {
            rem[0] = dividend[i];
        } else if (rem_count >= kCap) {
            ok = false;
            break;
        } else {
            rem[rem_count++] = dividend[i];
        }
        if (compare_digit_magnitudes(rem, rem_count, divisor, divisor_count) < 0) {
            q[i] = '0';
            continue;
        }
        // Largest d with divisor x d <= remainder, by binary search over 1..9.
        int low = 1;
        int high = 9;
        int best = 1;
        while (low <= high) {
            const int middle = (low + high) / 2;
            if (compare_digit_magnitudes(product_at[middle], product_count[middle], rem,
                                         rem_count) <= 0) {
                best = middle;
                low = middle + 1;
            } else {
                high = middle - 1;
            }
        }
        subtract_magnitude_in_place(rem, rem_count, product_at[best], product_count[best]);
        const char *start = rem;
        uint64_t count = rem_count;
        skip_leading_zeros(&start, &count);
        memmove(rem, start, count);
        rem_count = count;
        q[i] = static_cast<char>('0' + best);
    }
    free(products);
    if (!ok) {
        free(rem);
        free(q);
        return false;
    }
    const char *q_start = q;
    uint64_t q_count = dividend_count;
    if (q_count == 0) {
        q[0] = '0';
        q_count = 1;
    }
    skip_leading_zeros(&q_start, &q_count);
    *quotient = digits_with_zeros(q_start, q_count, 0);
    *quotient_count = q_count;
    free(q);
    rem[rem_count] = '\0';
    *remainder = rem;
    *remainder_count = rem_count;
    return true;
}

decimal_fault decimal_divide_parts(const ov_decimal_parts *lhs, const ov_decimal_parts *rhs,
                                   ov_decimal_parts *out) {
    if (parts_is_zero(rhs)) {
        return decimal_fault::division_by_zero;
    }
    // lhs / rhs = (a / b) x 10^(rhs.scale - lhs.scale); shifting a by
    // e = rhs.scale - lhs.scale + 18 places makes the integer quotient carry 18 fraction digits.
    // A negative e shifts the divisor instead.
    uint64_t dividend_zeros = 0;
    uint64_t divisor_zeros = 0;
    if (rhs->scale + OV_DECIMAL_DIVISION_SCALE >= lhs->scale) {
        dividend_zeros = rhs->scale + OV_DECIMAL_DIVISION_SCALE - lhs->scale;
    } else {
        divisor_zeros = lhs->scale - rhs->scale - OV_DECIMAL_DIVISION_SCALE;
    }
    if (lhs->digit_count > kCap || dividend_zeros > kCap - lhs->digit_count ||
        rhs->digit_count > kCap || divisor_zeros > kCap - rhs->digit_count) {
        return decimal_fault::digit_cap;
    }
    char *dividend = digits_with_zeros(lhs->digits, lhs->digit_count, dividend_zeros);
    char *divisor = digits_with_zeros(rhs->digits, rhs->digit_count, divisor_zeros);
    const uint64_t divisor_count = rhs->digit_count + divisor_zeros;
    char *q = nullptr;
    char *r = nullptr;
    uint64_t q_count = 0;
    uint64_t r_count = 0;
    decimal_fault fault = decimal_fault::none;
    if (!unsigned_divmod(dividend, lhs->digit_count + dividend_zeros, divisor, divisor_count, &q,
                         &q_count, &r, &r_count)) {
        fault = decimal_fault::digit_cap;
    } else {
        // Round half away from zero: up when 2R >= D. Comparing R with D - R decides the same
        // without forming 2R, which for a 4096-digit divisor could need a 4097th digit.
        subtract_magnitude_in_place(divisor, divisor_count, r, r_count);
        const bool round_up = compare_digit_magnitudes(r, r_count, divisor, divisor_count) >= 0;
        if (round_up && !increment_digits(&q, &q_count)) {
            fault = decimal_fault::digit_cap;
        }
    }
    free(dividend);
    free(divisor);
    free(r);
    if (fault != decimal_fault::none) {
        free(q);
        return fault;
    }
    *out = ov_decimal_parts{static_cast<uint8_t>(lhs->sign != rhs->sign ? 1 : 0), q, q_count,
                            OV_DECIMAL_DIVISION_SCALE};
    parts_normalize(out);
    return decimal_fault::none;
}

decimal_fault decimal_remainder_parts(const ov_decimal_parts *lhs, const ov_decimal_parts *rhs,
                                      ov_decimal_parts *out) {
    if (parts_is_zero(rhs)) {
        return decimal_fault::modulo_by_zero;
    }
    ov_decimal_parts a{};
    ov_decimal_parts b{};
    parts_assign(&a, lhs->sign, lhs->digits, lhs->digit_count, lhs->scale);
    parts_assign(&b, rhs->sign, rhs->digits, rhs->digit_count, rhs->scale);
    decimal_fault fault = decimal_fault::digit_cap;
    char *q = nullptr;
    char *r = nullptr;
    uint64_t q_count = 0;
    uint64_t r_count = 0;
    if (align_parts(&a, &b) && unsigned_divmod(a.digits, a.digit_count, b.digits, b.digit_count, &q,
                                               &q_count, &r, &r_count)) {
        // Truncating division: the remainder takes the dividend's sign.
        free(q);
        *out = ov_decimal_parts{a.sign, r, r_count, a.scale};
        parts_normalize(out);
        fault = decimal_fault::none;
    }
    parts_free(&a);
    parts_free(&b);
    return fault;
}

decimal_fault decimal_binary_parts(const ov_decimal_parts *lhs, const ov_decimal_parts *rhs,
                                   char op, ov_decimal_parts *out) {
    switch (op) {
        case '+':
            return add_signed(lhs, rhs, rhs->sign, out);
        case '-':
            return add_signed(lhs, rhs, parts_is_zero(rhs) ? 0 : (rhs->sign ^ 1), out);
        case '*':
            return decimal_multiply_parts(lhs, rhs, out);
        case '/':
            return decimal_divide_parts(lhs, rhs, out);
        case '%':
            return decimal_remainder_parts(lhs, rhs, out);
        default:
            return decimal_fault::bad_operator;
    }
}

bool decimal_quantize_places(const ov_decimal_parts *value, int32_t places, bool round,
                             ov_decimal_parts *out) {
    const uint64_t n = value->digit_count;
    const uint64_t s = value->scale;
    uint64_t dropped = 0;  // b: digits cut from the right
    uint64_t zeros = 0;    // k: zeros put back for a negative place
    uint64_t new_scale = 0;
    if (places >= 0) {
        const auto p = static_cast<uint64_t>(places);
        if (p >= s) {
            parts_assign(out, value->sign, value->digits, n, s);
            return true;
        }
        dropped = s - p;
        new_scale = p;
    } else {
        // Negated in 64 bits: INT32_MIN has no 32-bit negation.
        zeros = static_cast<uint64_t>(-static_cast<int64_t>(places));
        if (zeros > kCap || s > kCap - zeros) {
            return false;
        }
        dropped = s + zeros;
    }
    const uint64_t kept_count = dropped >= n ? 1 : n - dropped;
    // The digit right of the place; when every digit is dropped and more, it is an implied
    // leading zero (0.05 rounds to 0 at 0 places).
    const char first_dropped = dropped <= n ? value->digits[n - dropped] : '0';
    char *kept = dropped >= n ? digits_with_zeros("0", 1, 0)
                              : digits_with_zeros(value->digits, kept_count, 0);
    uint64_t count = kept_count;
    if (round && first_dropped >= '5' && !increment_digits(&kept, &count)) {
        free(kept);
        return false;
    }
    if (zeros > 0) {
        if (zeros > kCap - count) {
            free(kept);
            return false;
        }
        char *grown = digits_with_zeros(kept, count, zeros);
        free(kept);
        kept = grown;
        count += zeros;
    }
    *out = ov_decimal_parts{value->sign, kept, count, new_scale};
    parts_normalize(out);
    return true;
}

namespace {

// Floor and ceiling share this: truncate, then step by one away from the truncation when a
// fraction was cut on the side that needs it.
bool truncate_then_step(const ov_decimal_parts *value, uint8_t step_when_sign,
                        ov_decimal_parts *out) {
    ov_decimal_parts truncated{};
    if (!decimal_quantize_places(value, 0, false, &truncated)) {
        return false;
    }
    if (value->scale == 0 || value->sign != step_when_sign) {
        parts_move(out, &truncated);
        return true;
    }
    ov_decimal_parts one{};
    parts_from_int64(&one, 1);
    // Floor of a negative value subtracts one; ceiling of a positive one adds one.
    const decimal_fault fault = add_signed(&truncated, &one, step_when_sign, out);
    parts_free(&one);
    parts_free(&truncated);
    return fault == decimal_fault::none;
}

}  // namespace

bool decimal_floor_parts(const ov_decimal_parts *value, ov_decimal_parts *out) {
    return truncate_then_step(value, 1, out);
}

bool decimal_ceil_parts(const ov_decimal_parts *value, ov_decimal_parts *out) {
    return truncate_then_step(value, 0, out);
}

bool decimal_parts_to_int64(const ov_decimal_parts *value, int64_t *out) {
    const uint64_t integer_digits =
        value->scale >= value->digit_count ? 0 : value->digit_count - value->scale;
    uint64_t magnitude = 0;
    for (uint64_t i = 0; i < integer_digits; ++i) {
        const auto digit = static_cast<uint64_t>(value->digits[i] - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);
    if (value->sign == 1) {
        if (magnitude > kInt64Max + 1) {
            return false;
        }
        *out = static_cast<int64_t>(0 - magnitude);
        return true;
    }
    if (magnitude > kInt64Max) {
        return false;
    }
    *out = static_cast<int64_t>(magnitude);
    return true;
}

}  // namespace ov_decimal_impl
