// DECIMAL digit strings: the scratch record, normal form, the text reader and writer,
// alignment and comparison. The arithmetic is in decimal_arith.cpp.
//
// Literal grammar read by `decimal_parse_parts` (white space is ASCII only: the process locale
// never changes what a number means):
//   literal -> ws* [ '+' | '-' ] number [ ws* ( 'm' | 'M' ) ] ws*
//   number  -> digit+ [ '.' digit* ] | '.' digit+
// with at most OV_DECIMAL_MAX_DIGITS digits in all, leading zeros counted.
#include <cstdlib>
#include <cstring>

#include "runtime/decimal_parts.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime.h"

namespace ov_decimal_impl {

namespace {

bool is_ascii_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

void parts_free(ov_decimal_parts *parts) {
    if (parts == nullptr) {
        return;
    }
    free(parts->digits);
    *parts = ov_decimal_parts{};
}

namespace {

// A request the system refused, made again from the reserve once the refusal is noted. Only
// when even that fails is the process ended: an operation's scratch is a few kilobytes at most
// (the digit cap), far below the reserve.
[[gnu::cold, gnu::noinline]] char *allocate_refused(uint64_t bytes) {
    ov_runtime_note_memory_refused();
    (void)ov_memory_reserve_spend();
    void *block = std::malloc(static_cast<size_t>(bytes));
    return static_cast<char *>(block != nullptr ? block : ov_xmalloc(static_cast<size_t>(bytes)));
}

}  // namespace

char *parts_allocate(uint64_t bytes) {
    void *block = std::malloc(static_cast<size_t>(bytes));
    return block != nullptr ? static_cast<char *>(block) : allocate_refused(bytes);
}

void parts_assign(ov_decimal_parts *out, uint8_t sign, const char *digits, uint64_t count,
                  uint64_t scale) {
    out->sign = sign;
    char *copy = parts_allocate(count + 1);
    std::memcpy(copy, digits, static_cast<size_t>(count));
    copy[count] = '\0';
    out->digits = copy;
    out->digit_count = count;
    out->scale = scale;
}

void parts_move(ov_decimal_parts *to, ov_decimal_parts *from) {
    if (to == from) {
        return;
    }
    parts_free(to);
    *to = *from;
    *from = ov_decimal_parts{};
}

void parts_view_int64(int64_t value, char (&buffer)[OV_DECIMAL_INT64_BUFFER],
                      ov_decimal_parts *view) {
    // Negating in unsigned arithmetic keeps INT64_MIN exact.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    size_t at = OV_DECIMAL_INT64_BUFFER - 1;
    buffer[at] = '\0';
    do {
        buffer[--at] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    *view = ov_decimal_parts{static_cast<uint8_t>(value < 0 ? 1 : 0), buffer + at,
                             OV_DECIMAL_INT64_BUFFER - 1 - at, 0};
}

void parts_from_int64(ov_decimal_parts *out, int64_t value) {
    char buffer[OV_DECIMAL_INT64_BUFFER];
    ov_decimal_parts view{};
    parts_view_int64(value, buffer, &view);
    parts_assign(out, view.sign, view.digits, view.digit_count, 0);
}

void parts_normalize(ov_decimal_parts *parts) {
    char *digits = parts->digits;
    uint64_t count = parts->digit_count;
    uint64_t lead = 0;
    while (lead + 1 < count && digits[lead] == '0') {
        ++lead;
    }
    if (lead > 0) {
        memmove(digits, digits + lead, count - lead);
        count -= lead;
    }
    while (parts->scale > 0 && count >= 2 && digits[count - 1] == '0') {
        --count;
        --parts->scale;
    }
    digits[count] = '\0';
    parts->digit_count = count;
    // Leading zeros are gone, so the value is zero exactly when the first digit is.
    if (digits[0] == '0') {
        digits[1] = '\0';
        parts->digit_count = 1;
        parts->scale = 0;
        parts->sign = 0;
    }
}

bool parts_is_zero(const ov_decimal_parts *parts) {
    for (uint64_t i = 0; i < parts->digit_count; ++i) {
        if (parts->digits[i] != '0') {
            return false;
        }
    }
    return true;
}

bool decimal_parse_parts(const char *text, uint64_t length, ov_decimal_parts *out) {
    *out = ov_decimal_parts{};
    if (text == nullptr || length == 0) {
        return false;
    }
    const auto *begin = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = begin + length;
    while (begin < end && is_ascii_space(*begin)) {
        ++begin;
    }
    while (end > begin && is_ascii_space(end[-1])) {
        --end;
    }
    if (begin < end && (end[-1] == 'm' || end[-1] == 'M')) {
        --end;
        while (end > begin && is_ascii_space(end[-1])) {
            --end;
        }
    }
    uint8_t sign = 0;
    if (begin < end && (*begin == '+' || *begin == '-')) {
        sign = *begin == '-' ? 1 : 0;
        ++begin;
    }
    if (begin == end) {
        return false;
    }
    // A point must have a digit on at least one side: ".5" and "5." are numbers, "." is not.
    if (*begin == '.' ? (end - begin < 2 || !is_ascii_digit(begin[1])) : !is_ascii_digit(*begin)) {
        return false;
    }
    uint64_t digit_count = 0;
    uint64_t scale = 0;
    bool seen_point = false;
    for (const unsigned char *p = begin; p < end; ++p) {
        if (*p == '.') {
            if (seen_point) {
                return false;
            }
            seen_point = true;
        } else if (is_ascii_digit(*p)) {
            ++digit_count;
            scale += seen_point ? 1 : 0;
        } else {
            return false;
        }
    }
    if (digit_count > OV_DECIMAL_MAX_DIGITS) {
        return false;
    }
    char *digits = parts_allocate(digit_count + 1);
    uint64_t at = 0;
    for (const unsigned char *p = begin; p < end; ++p) {
        if (*p != '.') {
            digits[at++] = static_cast<char>(*p);
        }
    }
    digits[at] = '\0';
    *out = ov_decimal_parts{sign, digits, digit_count, scale};
    parts_normalize(out);
    return true;
}

char *parts_to_text(const ov_decimal_parts *parts) {
    const uint64_t n = parts->digit_count;
    const uint64_t s = parts->scale;
    // Sign, "0." and the zeros before the digits in the worst case.
    const uint64_t size = 1 + (s >= n ? 2 + (s - n) : 1) + n + 1;
    char *text = parts_allocate(size);
    char *out = text;
    if (parts->sign == 1) {
        *out++ = '-';
    }
    if (s == 0) {
        memcpy(out, parts->digits, n);
        out += n;
    } else if (s < n) {
        memcpy(out, parts->digits, n - s);
        out += n - s;
        *out++ = '.';
        memcpy(out, parts->digits + (n - s), s);
        out += s;
    } else {
        *out++ = '0';
        *out++ = '.';
        memset(out, '0', s - n);
        out += s - n;
        memcpy(out, parts->digits, n);
        out += n;
    }
    *out = '\0';
    return text;
}

namespace {

// Drops leading zeros but keeps the last digit, so that zero stays "0".
void skip_leading_zeros(const char **digits, uint64_t *count) {
    while (*count > 1 && **digits == '0') {
        ++*digits;
        --*count;
    }
}

}  // namespace

int compare_digit_magnitudes(const char *a, uint64_t a_count, const char *b, uint64_t b_count) {
    skip_leading_zeros(&a, &a_count);
    skip_leading_zeros(&b, &b_count);
    if (a_count != b_count) {
        return a_count < b_count ? -1 : 1;
    }
    const int order = memcmp(a, b, a_count);
    return (order > 0) - (order < 0);
}

bool align_parts(ov_decimal_parts *a, ov_decimal_parts *b) {
    ov_decimal_parts *shorter = a->scale < b->scale ? a : b;
    const ov_decimal_parts *longer = shorter == a ? b : a;
    const uint64_t extra = longer->scale - shorter->scale;
    if (extra == 0) {
        return true;
    }
    if (shorter->digit_count > OV_DECIMAL_MAX_DIGITS ||
        extra > OV_DECIMAL_MAX_DIGITS - shorter->digit_count) {
        return false;
    }
    const uint64_t count = shorter->digit_count + extra;
    char *digits = parts_allocate(count + 1);
    memcpy(digits, shorter->digits, shorter->digit_count);
    memset(digits + shorter->digit_count, '0', extra);
    digits[count] = '\0';
    free(shorter->digits);
    shorter->digits = digits;
    shorter->digit_count = count;
    shorter->scale = longer->scale;
    return true;
}

namespace {

// Compares a x 10^a_zeros with b x 10^b_zeros as if the zeros were appended, without forming
// the strings: equality and map lookups compare DECIMALs and must not allocate.
int compare_shifted_magnitudes(const char *a, uint64_t a_count, uint64_t a_zeros, const char *b,
                               uint64_t b_count, uint64_t b_zeros) {
    skip_leading_zeros(&a, &a_count);
    skip_leading_zeros(&b, &b_count);
    // Zero stays a single digit whatever is appended.
    a_zeros = *a == '0' ? 0 : a_zeros;
    b_zeros = *b == '0' ? 0 : b_zeros;
    const uint64_t a_length = a_count + a_zeros;
    const uint64_t b_length = b_count + b_zeros;
    if (a_length != b_length) {
        return a_length < b_length ? -1 : 1;
    }
    const uint64_t digits = a_count > b_count ? a_count : b_count;
    for (uint64_t i = 0; i < digits; ++i) {
        const char da = i < a_count ? a[i] : '0';
        const char db = i < b_count ? b[i] : '0';
        if (da != db) {
            return da < db ? -1 : 1;
        }
    }
    return 0;
}

}  // namespace

int decimal_compare_parts(const ov_decimal_parts *lhs, const ov_decimal_parts *rhs, bool *ok) {
    *ok = false;
    if (lhs->sign != rhs->sign) {
        *ok = true;
        return lhs->sign == 1 ? -1 : 1;
    }
    // Line both up on the larger scale; each lined-up string is held to the digit cap, as in
    // arithmetic, so the answer does not depend on which operation asks.
    const uint64_t scale = lhs->scale > rhs->scale ? lhs->scale : rhs->scale;
    const uint64_t lhs_zeros = scale - lhs->scale;
    const uint64_t rhs_zeros = scale - rhs->scale;
    if (lhs->digit_count > OV_DECIMAL_MAX_DIGITS ||
        lhs_zeros > OV_DECIMAL_MAX_DIGITS - lhs->digit_count ||
        rhs->digit_count > OV_DECIMAL_MAX_DIGITS ||
        rhs_zeros > OV_DECIMAL_MAX_DIGITS - rhs->digit_count) {
        return 0;
    }
    const int order = compare_shifted_magnitudes(lhs->digits, lhs->digit_count, lhs_zeros,
                                                 rhs->digits, rhs->digit_count, rhs_zeros);
    *ok = true;
    return lhs->sign == 1 ? -order : order;
}

}  // namespace ov_decimal_impl
