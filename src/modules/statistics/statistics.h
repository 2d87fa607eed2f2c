// The statistics module's entry points for the interpreter: the math module's error record,
// its setter, status names and return convention.
//
// Every built-in takes one ARRAY whose elements are NULL (skipped), INTEGER, finite NUMBER or
// DECIMAL, never DECIMAL and NUMBER in one call. Answers stay exact where the operation allows:
// INTEGER sums and ranges stay INTEGER; DECIMAL sums, means, medians and ranges stay DECIMAL.
#pragma once

#include <cstdint>

#include "modules/math/math.h"
#include "runtime/value.h"

zarno_math_error *zarno_statistics_error_init(zarno_math_error *error);
void zarno_statistics_error_free(zarno_math_error *error);
const char *zarno_statistics_status_name(uint32_t status);

// 0x00010000; compatible with exactly that version.
uint32_t zarno_statistics_abi_version(void);
bool zarno_statistics_abi_is_compatible(uint32_t version);

// SUM, MEAN, AVERAGE, MEDIAN, VARIANCE, STDDEV, PERCENTILE, COUNTNUM, RANGE (the rows of
// builtins.def), matched ASCII case-insensitively.
bool zarno_statistics_is_builtin(const char *name);
// The built-in `name` by its row: the call of the module's own entry with its count checked.
// `arguments` are borrowed; *out starts as NULL and receives one new value on success. On entry
// the record's message is freed and its status and code cleared.
[[nodiscard]] uint32_t zarno_statistics_invoke(const char *name, const ov_value *arguments,
                                               uint64_t count, ov_value *out,
                                               zarno_math_error *error);

// The module as the interpreter sees it (statistics_module.cpp), and the entries of its
// built-ins (statistics.cpp, from builtins.def).
extern const ov_vm_module zarno_statistics_module;
extern const ov_vm_builtin_entry zarno_statistics_builtins[];
