// The script resource factories: SQLITEOPEN and WSCLIENT, which make DATABASE and WEBSOCKET
// values from a script's arguments.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

// Zeroed by the caller before each call.
struct zarno_script_io_error {
    char code[16];      // empty: "ZSI1000"
    char message[192];  // empty: the caller's default
};

bool zarno_script_io_is_builtin(const char *name);
[[nodiscard]] bool zarno_script_io_builtin_invoke(ov_execution_context *context, const char *name,
                                                  const ov_value *arguments, uint64_t count,
                                                  ov_value *out, zarno_script_io_error *error);

// The module as the interpreter sees it (script_io_module.cpp), and the entries of its built-ins
// (script_io.cpp, from builtins.def).
extern const ov_vm_module zarno_script_io_module;
extern const ov_vm_builtin_entry zarno_script_io_builtins[];
