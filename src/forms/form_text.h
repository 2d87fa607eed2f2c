// The text and value rules that both form descriptions and compiled resources obey: strict
// UTF-8, identifiers, DatePicker dates and the Slider's integer range.
//
// Identifiers are ASCII only. A locale-dependent letter class would make one resource valid on
// one machine and refused on another, and the language's lexer takes ASCII identifiers only, so
// an id with other bytes could never name its slot routine or widget variable.
#pragma once

#include <cstddef>
#include <cstdint>

// Strict UTF-8 (no overlong form, surrogate or code point above U+10FFFF) without NUL. On
// success *out_length receives `length`; on failure the offset of the first offending byte.
[[nodiscard]] bool ov_form_utf8_validate(const uint8_t *data, uint64_t length,
                                         uint64_t *out_length);
// "_" or a letter, then "_", letters and digits; NULL and "" fail.
bool ov_form_identifier_valid(const char *text);
// Identifiers joined by single dots.
bool ov_form_qualified_identifier_valid(const char *text);

// Empty, or exactly "YYYY-MM-DD" naming a day of the Gregorian calendar from year 0001 to 9999.
bool zarno_date_picker_valid(const char *text, size_t length);
// All three valid; minimum <= value <= maximum where the bounds are not empty.
bool zarno_date_picker_fields_valid(const char *value, size_t value_length, const char *minimum,
                                    size_t minimum_length, const char *maximum,
                                    size_t maximum_length);
// "horizontal" or "vertical", exactly.
bool zarno_slider_orientation_valid(const char *text);

// A Slider's properties after its defaults (minimum 0, maximum 100, value 0, step 1,
// "horizontal") are applied for the absent ones.
struct zarno_slider_fields {
    int64_t minimum;
    int64_t maximum;
    int64_t value;
    int64_t step;
    const char *orientation;
};

void zarno_slider_fields_init(zarno_slider_fields *fields);
// Signed 32-bit bounds with minimum <= value <= maximum, a step from 1 to 2^31-1, a value a
// whole number of steps above the minimum, and a valid orientation. Safe for any 64-bit input.
bool zarno_slider_fields_valid(const zarno_slider_fields *fields);
