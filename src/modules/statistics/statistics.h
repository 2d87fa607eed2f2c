// The statistics module's entry points for the interpreter: the math module's error record,
// status names and return convention.
#pragma once

#include <cstdint>

#include "modules/math/math.h"
#include "runtime/value.h"

zarno_math_error *zarno_statistics_error_init(zarno_math_error *error);
void zarno_statistics_error_free(zarno_math_error *error);
const char *zarno_statistics_status_name(uint32_t status);

// SUM, MEAN, AVERAGE, MEDIAN, VARIANCE, STDDEV, PERCENTILE, COUNTNUM, RANGE.
bool zarno_statistics_is_builtin(const char *name);
[[nodiscard]] uint32_t zarno_statistics_invoke(const char *name, const ov_value *arguments,
                                               uint64_t count, ov_value *out,
                                               zarno_math_error *error);

// The module as the interpreter sees it (statistics_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_statistics_module;
