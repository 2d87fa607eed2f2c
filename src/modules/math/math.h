// The math module's entry points for the interpreter. They take no execution context and
// return a status (0 on success) instead of a flag; the statistics module shares the error
// record and its status names.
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

// The module as the interpreter sees it (math_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_math_module;
