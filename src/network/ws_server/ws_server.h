// The loopback WebSocket server's entry points for the interpreter: WSSERVER ... WSFLOWCONTROL.
#pragma once

#include <cstdint>

#include "vm/builtin_error.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

bool zarno_ws_server_is_builtin(const char *name);
[[nodiscard]] bool zarno_ws_server_builtin_invoke(ov_execution_context *context, const char *name,
                                                  const ov_value *arguments, uint64_t count,
                                                  ov_value *out, zarno_builtin_error *error);

// The module as the interpreter sees it (ws_server_module.cpp), and the entries of its built-ins
// (ws_server.cpp, from builtins.def).
extern const ov_vm_module zarno_ws_server_module;
extern const ov_vm_builtin_entry zarno_ws_server_builtins[];
