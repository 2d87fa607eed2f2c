// Entry points of the loopback WebSocket server; not built yet, so it claims no name.
#include "network/ws_server/ws_server.h"

#include "modules/module_stub.h"

bool zarno_ws_server_is_builtin(const char *) {
    return false;
}

bool zarno_ws_server_builtin_invoke(ov_execution_context *, const char *, const ov_value *,
                                    uint64_t, ov_value *out, zarno_builtin_error *error) {
    zarno_stub::set_out_null(out);
    if (error != nullptr) {
        error->message = "the WebSocket server is not available in this build";
    }
    return false;
}
