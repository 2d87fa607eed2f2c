// The WebSocket client's entry points for the interpreter: members and methods of WEBSOCKET
// values, and the interface version the command line reports.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"

// Major 1, minor 0.
inline constexpr uint32_t ZARNO_WEBSOCKET_ABI_VERSION = 0x00010000u;
uint32_t zarno_websocket_abi_version(void);

struct zarno_websocket_error {
    uint32_t size;  // set by zarno_websocket_error_init
    uint32_t status;
    int32_t system_error;  // system or TLS error number
    char code[16];
    char *message;  // heap, owned by the record
};

zarno_websocket_error *zarno_websocket_error_init(zarno_websocket_error *error);
void zarno_websocket_error_free(zarno_websocket_error *error);

bool zarno_websocket_value_is(const ov_value *value);
[[nodiscard]] bool zarno_websocket_get_member(const ov_value *websocket, const char *name,
                                              ov_value *out, zarno_websocket_error *error);
[[nodiscard]] bool zarno_websocket_invoke(ov_execution_context *context, const ov_value *websocket,
                                          const char *name, const ov_value *arguments,
                                          uint64_t count, ov_value *out,
                                          zarno_websocket_error *error);

// The module as the interpreter sees it (websocket_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_websocket_module;
