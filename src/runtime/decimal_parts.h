// Private header of the DECIMAL implementation: the digit-string scratch record and the
// arithmetic on it. Only decimal*.cpp and their tests include this file; everything else uses
// runtime/decimal.h.
//
// Representation: a DECIMAL is (-1)^sign x digits x 10^-scale, the digits being ASCII '0'-'9',
// most significant first, NUL-terminated. The scale may exceed the digit count (digits "5",
// scale 3 is 0.005).
//
// Normal form (every result of these functions has it, unless noted):
//   1. no leading zeros, except that zero is the single digit '0';
//   2. with a scale above 0 the last digit is not '0';
//   3. zero has digit '0', scale 0 and sign 0: there is no negative zero.
//
// Cap: no operand and no intermediate digit string holds more than OV_DECIMAL_MAX_DIGITS digits.
// The cap bounds time and memory of every operation (multiplication is quadratic, long division
// is quadratic in the divisor length), so an operation that would pass it fails instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ov_decimal_impl {

inline constexpr uint64_t OV_DECIMAL_MAX_DIGITS = 4096;

// Fraction digits of a quotient; the last one is rounded half away from zero.
inline constexpr uint64_t OV_DECIMAL_DIVISION_SCALE = 18;

// Scratch record. Owns `digits` (system heap, freed with `parts_free`). A zeroed record is empty
// and may be passed to `parts_free`.
struct ov_decimal_parts {
    uint8_t sign;          // 0 non-negative, 1 negative
    char *digits;          // owned, NUL-terminated
    uint64_t digit_count;  // at least 1 in a filled record
    uint64_t scale;        // digits after the decimal point
};

// Why an arithmetic step failed. Each fault maps to one message of `ov_decimal_binary`.
enum class decimal_fault : uint32_t {
    none = 0,
    bad_operand,       // an operand is neither DECIMAL nor INTEGER
    division_by_zero,  // '/' with a zero divisor
    modulo_by_zero,    // '%' with a zero divisor
    bad_operator,      // not one of + - * / %
    digit_cap,         // some digit string would pass OV_DECIMAL_MAX_DIGITS
};

void parts_free(ov_decimal_parts *parts);

// `bytes` of the system heap for a digit string or a step's scratch (free() them). A request the
// system refuses is noted as refused memory and served from the reserve (runtime/runtime.h): the
// operation finishes and is failed by whoever hands its result on, with OVR3006 for a program.
char *parts_allocate(uint64_t bytes);

// Fills `out` (which must be empty or freed) with a copy of `count` digits. No normalisation.
void parts_assign(ov_decimal_parts *out, uint8_t sign, const char *digits, uint64_t count,
                  uint64_t scale);

// Moves `from` into `to` (freeing what `to` held); `from` is left empty.
void parts_move(ov_decimal_parts *to, ov_decimal_parts *from);

// The parts of an INTEGER: the magnitude printed unsigned, so INT64_MIN has digits
// "9223372036854775808".
void parts_from_int64(ov_decimal_parts *out, int64_t value);

// As parts_from_int64, but the digits are written into `buffer` and `view` borrows them: the
// view is never freed and lives as long as the buffer. Saves an allocation per INTEGER operand.
inline constexpr size_t OV_DECIMAL_INT64_BUFFER = 21;  // 20 digits and a NUL
void parts_view_int64(int64_t value, char (&buffer)[OV_DECIMAL_INT64_BUFFER],
                      ov_decimal_parts *view);

// Brings a record to normal form in place.
void parts_normalize(ov_decimal_parts *parts);

bool parts_is_zero(const ov_decimal_parts *parts);

// Parses exactly `length` bytes of `text` as a DECIMAL literal (optional 'm'/'M' suffix,
// optional sign, ASCII white space around it) into `out`, in normal form. On failure `out` is
// left empty.
[[nodiscard]] bool decimal_parse_parts(const char *text, uint64_t length, ov_decimal_parts *out);

// The text form: optional "-", digits with a point where the scale says; never an exponent.
// Returns a NUL-terminated string from the system heap.
char *parts_to_text(const ov_decimal_parts *parts);

// Compares two magnitudes given as digit strings, ignoring leading zeros: -1, 0 or 1.
int compare_digit_magnitudes(const char *a, uint64_t a_count, const char *b, uint64_t b_count);

// Extends the digits of both records with trailing zeros to the larger of the two scales.
// Fails (leaving both untouched) when an extended string would pass the cap.
[[nodiscard]] bool align_parts(ov_decimal_parts *a, ov_decimal_parts *b);

// -1, 0 or 1; `*ok` false (and 0) when alignment passes the cap.
int decimal_compare_parts(const ov_decimal_parts *lhs, const ov_decimal_parts *rhs, bool *ok);

// Signed addition; `out` must be empty. Results are normal.
[[nodiscard]] decimal_fault decimal_add_parts(const ov_decimal_parts *lhs,
                                              const ov_decimal_parts *rhs, ov_decimal_parts *out);
[[nodiscard]] decimal_fault decimal_multiply_parts(const ov_decimal_parts *lhs,
                                                   const ov_decimal_parts *rhs,
                                                   ov_decimal_parts *out);
[[nodiscard]] decimal_fault decimal_divide_parts(const ov_decimal_parts *lhs,
                                                 const ov_decimal_parts *rhs,
                                                 ov_decimal_parts *out);
[[nodiscard]] decimal_fault decimal_remainder_parts(const ov_decimal_parts *lhs,
                                                    const ov_decimal_parts *rhs,
                                                    ov_decimal_parts *out);

// Dispatches on an operator character '+', '-', '*', '/', '%'.
[[nodiscard]] decimal_fault decimal_binary_parts(const ov_decimal_parts *lhs,
                                                 const ov_decimal_parts *rhs, char op,
                                                 ov_decimal_parts *out);

// Long division of magnitudes. On success `*quotient` and `*remainder` are new heap digit
// strings (no leading zeros, at least one digit) with their lengths. Fails on a zero divisor
// or when the running remainder would pass the cap; nothing is allocated then.
[[nodiscard]] bool unsigned_divmod(const char *dividend, uint64_t dividend_count,
                                   const char *divisor, uint64_t divisor_count, char **quotient,
                                   uint64_t *quotient_count, char **remainder,
                                   uint64_t *remainder_count);

// Rounds (`round` true, half away from zero) or truncates toward zero at `places` fraction
// digits; negative places work on the integer digits (1234.5 at -2 is 1200).
[[nodiscard]] bool decimal_quantize_places(const ov_decimal_parts *value, int32_t places,
                                           bool round, ov_decimal_parts *out);

// Largest integral value not above (floor) / smallest not below (ceiling).
[[nodiscard]] bool decimal_floor_parts(const ov_decimal_parts *value, ov_decimal_parts *out);
[[nodiscard]] bool decimal_ceil_parts(const ov_decimal_parts *value, ov_decimal_parts *out);

// The value truncated toward zero, when it fits in a signed 64-bit integer.
[[nodiscard]] bool decimal_parts_to_int64(const ov_decimal_parts *value, int64_t *out);

}  // namespace ov_decimal_impl
