// The WebSocket client as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "vm/module_adapter.h"
#include "network/websocket/websocket.h"
#include "vm/module_api.h"
#include "vm/types.h"

namespace {

// Ties the client's entry points to the hook table through which the interpreter tests values,
// reads members and invokes methods. The error record's init and free functions are handed to the
// adapters along with each entry point.
uint32_t websocket_value_type(const ov_value *) {
    return OV_TYPE_WEBSOCKET;
}

// Returning null with a message is the refusal; the transfer table argument is never set. The
// values are created with owner-thread affinity, which a transfer would break.
void *refuse_transfer(const ov_value *, const ov_vm_value_transfer **, char **message) {
    ov_vm_message_set(message,
                      "WEBSOCKET values are owner-session resources and cannot cross an async "
                      "task boundary; return transferable data from the task and send it on the "
                      "owner session");
    return nullptr;
}

}  // namespace

// The default code matches status 10, runtime_error: 5000 + 10.
const ov_vm_module zarno_websocket_module = {
    .name = "websocket",
    .default_code = "ZWS5010",
    .member_message = "WebSocket member access failed",
    .method_message = "WebSocket method invocation failed",
    .flags = OV_VM_MODULE_VALUES_STAY,
    .owns_value = zarno_websocket_value_is,
    .value_type = websocket_value_type,
    .get_member =
        zarno_adapt::record_member<zarno_websocket_error, zarno_websocket_error_init,
                                   zarno_websocket_error_free, zarno_websocket_get_member>,
    .invoke_method = zarno_adapt::record_method<zarno_websocket_error, zarno_websocket_error_init,
                                                zarno_websocket_error_free, zarno_websocket_invoke>,
    .capture_transfer = refuse_transfer,
};
