// The loopback WebSocket server's entry points for the interpreter: WSSERVER ... WSFLOWCONTROL.
#pragma once

#include <cstdint>

#include "vm/builtin_error.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

bool zarno_ws_server_is_builtin(const char *name);
[[nodiscard]] bool zarno_ws_server_builtin_invoke(ov_execution_context *context, const char *name,
                                                  const ov_value *arguments, uint64_t count,
                                                  ov_value *out, zarno_builtin_error *error);

// The module as the interpreter sees it (ws_server_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_ws_server_module;
