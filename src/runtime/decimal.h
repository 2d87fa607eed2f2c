// DECIMAL: the language's exact base-10 number, a sign, a string of decimal digits and a scale
// (the number of digits after the point).
//
// All arithmetic is exact except division, which keeps 18 fraction digits rounded half away
// from zero. Every operand and every intermediate digit string is capped at 4096 digits: an
// operation that would pass the cap fails instead of growing, which bounds its time and memory.
//
// Conventions of this interface:
// - Operands are borrowed pointers to values. DECIMAL and INTEGER operands are accepted alike;
//   an INTEGER operand gives a DECIMAL result.
// - `result` pointers are optional. When given, the slot is set to NULL first, so a failed
//   operation leaves the NULL value there; on success it receives a new reference owned by the
//   caller. When missing, the result is computed and dropped and success is still reported.
// - `ok` flags are optional; when given they are set on every path.
// - Texts returned here come from the system heap; the caller frees them with free().
// - New DECIMAL values are allocated in the runtime ov_runtime_resolve(NULL) gives.
#pragma once

#include <cstdint>

struct ov_value;

// Parses exactly `length` bytes: ASCII white space around the number, an optional 'm' or 'M'
// suffix (white space allowed before it), one optional sign, then digits with at most one
// point (".5" and "5." are numbers, "." is not), 4096 digits at most, leading zeros counted. No
// exponent, no separators. A NULL value with *ok false when the text is not a DECIMAL.
ov_value ov_value_decimal_n(const char *text, uint64_t length, bool *ok);
// As ov_value_decimal_n over a NUL-terminated text; NULL counts as the empty text.
ov_value ov_value_decimal(const char *text, bool *ok);

// The text form: "-" for negatives, the digits with a point where the scale puts one, "0."
// and zeros before a number below one; never an exponent. "<invalid-decimal>" (also a heap
// copy) when the value is not a DECIMAL.
char *ov_decimal_to_string(const ov_value *value);

// True for a DECIMAL zero or an INTEGER 0; false for anything else, NULL included.
bool ov_decimal_is_zero(const ov_value *value);

// -1, 0 or 1 by numeric value. 0 with *ok false when an operand is neither DECIMAL nor INTEGER,
// or when lining up the two scales would pass the digit cap.
int ov_decimal_compare(const ov_value *lhs, const ov_value *rhs, bool *ok);

// lhs `op` rhs for op '+', '-', '*', '/' (18 fraction digits) or '%' (the remainder of
// truncating division, with the dividend's sign). On failure, *error (when given) receives a
// heap message: "DECIMAL arithmetic accepts only DECIMAL and INTEGER operands", "division by
// zero", "modulo by zero", "unsupported DECIMAL operation" or "DECIMAL result exceeds the
// 4096-digit safety limit". *error is set to NULL first.
[[nodiscard]] bool ov_decimal_binary(const ov_value *lhs, const ov_value *rhs, char op,
                                     ov_value *result, char **error);

// The value with its sign flipped (zero stays zero) / cleared. False for a non-numeric operand.
[[nodiscard]] bool ov_decimal_negate(const ov_value *value, ov_value *result);
[[nodiscard]] bool ov_decimal_abs(const ov_value *value, ov_value *result);

// The value truncated toward zero into *out. False, *out untouched, when out is NULL, the
// operand is not DECIMAL or INTEGER, or the integer part lies outside the int64 range.
[[nodiscard]] bool ov_decimal_truncate_to_integer(const ov_value *value, int64_t *out);

// Rounds half away from zero / cuts toward zero at `places` fraction digits; negative places
// work left of the point (1234.5 rounded at -2 is 1200). False on a non-numeric operand or
// the digit cap.
[[nodiscard]] bool ov_decimal_round_places(const ov_value *value, int32_t places, ov_value *result);
[[nodiscard]] bool ov_decimal_truncate_places(const ov_value *value, int32_t places,
                                              ov_value *result);

// The largest integral DECIMAL not above / the smallest not below the value.
[[nodiscard]] bool ov_decimal_floor_value(const ov_value *value, ov_value *result);
[[nodiscard]] bool ov_decimal_ceil_value(const ov_value *value, ov_value *result);
