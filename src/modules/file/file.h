// The file module's entry points for the interpreter: OPEN, READ, READLINE, WRITE, APPEND and
// CLOSEFILE, and the value test of FILE values.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"

// Caller-owned; initialise before and free after every call.
struct zarno_file_error {
    uint32_t size;  // set by zarno_file_error_init
    uint32_t status;
    int32_t system_error;  // errno of the failing system call, 0 when none
    char code[16];         // at most 15 characters; empty: the caller's default
    char *message;         // heap, owned by the record
};

zarno_file_error *zarno_file_error_init(zarno_file_error *error);  // NULL ignored
void zarno_file_error_free(zarno_file_error *error);               // NULL ignored
// "OK", "INVALID_ARGUMENT", ...; "UNKNOWN" for a number the module does not define.
const char *zarno_file_status_name(uint32_t status);

bool zarno_file_value_is(const ov_value *value);
bool zarno_file_is_builtin(const char *name);
[[nodiscard]] bool zarno_file_builtin_invoke(ov_execution_context *context, const char *name,
                                             const ov_value *arguments, uint64_t count,
                                             ov_value *out, zarno_file_error *error);

// The module as the interpreter sees it (file_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_file_module;
