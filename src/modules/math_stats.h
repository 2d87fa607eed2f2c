// The math and statistics modules' entry points for the interpreter. Both take no execution
// context, share one error record and return a status (0 on success) instead of a flag.
#pragma once

#include <cstdint>

#include "runtime/value.h"

struct zarno_math_error {
    uint32_t size;  // set by the _init functions
    uint32_t status;
    char code[16];
    char *message;  // heap, owned by the record
};

zarno_math_error *zarno_math_error_init(zarno_math_error *error);
void zarno_math_error_free(zarno_math_error *error);
// "OK", "INVALID_ARGUMENT", "TYPE_ERROR", "DOMAIN_ERROR", "RANGE_ERROR", "OUT_OF_MEMORY";
// "UNKNOWN" beyond.
const char *zarno_math_status_name(uint32_t status);

// SIGN, ROUND, FLOOR, CEIL, CEILING, TRUNC, SQRT, POW, EXP, LOG, LOG10, MOD, CLAMP.
bool zarno_math_is_scalar_builtin(const char *name);
[[nodiscard]] uint32_t zarno_math_invoke_scalar(const char *name, const ov_value *arguments,
                                                uint64_t count, ov_value *out,
                                                zarno_math_error *error);

zarno_math_error *zarno_statistics_error_init(zarno_math_error *error);
void zarno_statistics_error_free(zarno_math_error *error);
const char *zarno_statistics_status_name(uint32_t status);

// SUM, MEAN, AVERAGE, MEDIAN, VARIANCE, STDDEV, PERCENTILE, COUNTNUM, RANGE.
bool zarno_statistics_is_builtin(const char *name);
[[nodiscard]] uint32_t zarno_statistics_invoke(const char *name, const ov_value *arguments,
                                               uint64_t count, ov_value *out,
                                               zarno_math_error *error);
