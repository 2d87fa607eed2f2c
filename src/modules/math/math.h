// The math module's entry points for the interpreter. They take no execution context and
// return a status (0 on success) instead of a flag; the statistics module shares the error
// record, its setter, its status names and the numeric helpers declared here.
//
// Results are never NaN or infinite, and a NUMBER result of zero is positive zero: scripts
// compare and print numbers, and a stray -0 or NaN there is a surprise, never an answer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/value.h"
#include "vm/module_api.h"

struct zarno_math_error {
    uint32_t size;  // set by the _init functions
    uint32_t status;
    char code[16];
    char *message;  // heap, owned by the record
};

enum zarno_math_status : uint32_t {
    ZARNO_MATH_OK = 0,
    ZARNO_MATH_INVALID_ARGUMENT = 1,  // "OVR3010"
    ZARNO_MATH_TYPE_ERROR = 2,        // "OVR3010"
    ZARNO_MATH_DOMAIN_ERROR = 3,      // "OVR3026"; "OVR3005" for MOD by zero
    ZARNO_MATH_RANGE_ERROR = 4,       // "OVR3006"
    ZARNO_MATH_OUT_OF_MEMORY = 5,     // "OVR3016"
};

zarno_math_error *zarno_math_error_init(zarno_math_error *error);
void zarno_math_error_free(zarno_math_error *error);
// "OK", "INVALID_ARGUMENT", "TYPE_ERROR", "DOMAIN_ERROR", "RANGE_ERROR", "OUT_OF_MEMORY";
// "UNKNOWN" beyond.
const char *zarno_math_status_name(uint32_t status);

// 0x00010000; compatible with exactly that version.
uint32_t zarno_math_abi_version(void);
bool zarno_math_abi_is_compatible(uint32_t version);

// Records an error of either module and answers the status to return. The old message is
// freed; `code` NULL means "OVR3010" (cut to 15 characters); the message is kept whole. When
// the message's memory cannot be had the record says OUT_OF_MEMORY, "OVR3016", no message,
// and that status is answered instead. Without a record the status is answered unchanged.
[[nodiscard]] uint32_t statistics_error_set(zarno_math_error *error, uint32_t status,
                                            const char *code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// SIGN, ROUND, FLOOR, CEIL, CEILING, TRUNC, SQRT, POW, EXP, LOG, LOG10, MOD, CLAMP (the rows of
// builtins.def), matched ASCII case-insensitively.
bool zarno_math_is_scalar_builtin(const char *name);
// The built-in `name` by its row: the call of the module's own entry with its count checked.
// `arguments` are borrowed; *out starts as NULL and receives one new value on success. On entry
// the record's message is freed and its status and code cleared.
[[nodiscard]] uint32_t zarno_math_invoke_scalar(const char *name, const ov_value *arguments,
                                                uint64_t count, ov_value *out,
                                                zarno_math_error *error);

// The checks every call of both modules begins with. zarno_math_call_begin clears the record
// (message, status, code) and *out, then refuses a call without out value or name, or with a
// count but no arguments (INVALID_ARGUMENT, "OVR3010", `invalid_message`).
[[nodiscard]] uint32_t zarno_math_call_begin(const char *name, const ov_value *arguments,
                                             uint64_t count, ov_value *out, zarno_math_error *error,
                                             const char *invalid_message);
// The argument count against the row of built-in `id` (`name` as the call spelled it): the
// check of the public entry points, which the interpreter makes itself before its calls.
[[nodiscard]] uint32_t zarno_math_check_row_count(const char *name, uint32_t id, uint64_t count,
                                                  zarno_math_error *error);

// Numeric helpers both modules use, so that the two agree on every conversion and order.
//
// An INTEGER, a finite NUMBER or a DECIMAL as a double. A DECIMAL converts from its text form,
// which must convert whole, without a range error (so a DECIMAL too large or too small for a
// double fails), to a finite value. False, *out untouched, for anything else.
[[nodiscard]] bool zarno_math_numeric_to_double(const ov_value *value, double *out);
// -1, 0 or 1 for an INTEGER against a finite NUMBER, exactly: the INTEGER never passes
// through a double, so 2^53 + 1 stays above 2^53.
int zarno_math_compare_integer_number(int64_t integer, double number);
// Positive zero for either zero; every other value unchanged.
inline double zarno_math_positive_zero(double value) {
    return value == 0.0 ? 0.0 : value;
}

// The module as the interpreter sees it (math_module.cpp), and the entries of its built-ins
// (math.cpp, from builtins.def).
extern const ov_vm_module zarno_math_module;
extern const ov_vm_builtin_entry zarno_math_builtins[];
