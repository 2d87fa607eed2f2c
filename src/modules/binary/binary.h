// The binary-file module: BINOPEN ... BINREPLACE and the incremental SHA256BEGIN ...
// SHA256CLOSE built-ins.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

// Zeroed by the caller before each call; the texts are static.
struct zarno_binary_error {
    const char *code;     // NULL: the caller's default
    const char *message;  // NULL: the caller's default
    int32_t system_error;
};

bool zarno_binary_is_builtin(const char *name);
[[nodiscard]] bool zarno_binary_builtin_invoke(ov_execution_context *context, const char *name,
                                               const ov_value *arguments, uint64_t count,
                                               ov_value *out, zarno_binary_error *error);

// The module as the interpreter sees it (binary_module.cpp), and the entries of its built-ins
// (binary.cpp, from builtins.def).
extern const ov_vm_module zarno_binary_module;
extern const ov_vm_builtin_entry zarno_binary_builtins[];
