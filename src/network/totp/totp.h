// The one-time-password module: the single built-in TOTP. It has no is-builtin test; the
// interpreter matches the name itself.
#pragma once

#include <cstdint>

#include "modules/builtin_error.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

[[nodiscard]] bool zarno_totp_builtin_invoke(ov_execution_context *context, const char *name,
                                             const ov_value *arguments, uint64_t count,
                                             ov_value *out, zarno_builtin_error *error);

// The module as the interpreter sees it (totp_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_totp_module;
