// The WebSocket server as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "vm/module_adapter.h"
#include "network/ws_server/ws_server.h"
#include "vm/module_api.h"

const ov_vm_module zarno_ws_server_module = {
    .name = "ws_server",
    .default_code = "ZWS6000",
    .builtin_message = "WebSocket service operation failed",
    .builtins = zarno_ws_server_builtins,
};
