// The WebSocket server as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "vm/module_adapter.h"
#include "network/ws_server/ws_server.h"
#include "vm/module_api.h"

const ov_vm_module zarno_ws_server_module = {
    .name = "ws_server",
    .default_code = "ZWS6000",
    .builtin_message = "WebSocket service operation failed",
    .claims_builtin = zarno_ws_server_is_builtin,
    .invoke_builtin =
        zarno_adapt::pair_builtin<zarno_builtin_error, zarno_ws_server_builtin_invoke>,
};
