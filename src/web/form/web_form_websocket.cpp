/*
 * Builds the WebSocket client value behind a form control's variable. The control's properties
 * fill a spec, with the counts checked for range, and the client is created from it without
 * connecting. Only when "autoConnect" is true does a second step invoke Connect on the new value.
 * The two steps use the same error object one after the other, and each reports its failure under
 * OVW8209 with its own text.
 */
#include <cstdint>

#include "network/websocket/websocket.h"
#include "vm/vm_session.h"
#include "web/form/web_form_internal.h"

namespace {

// An INTEGER from `minimum` to 2^32-1, else the fallback.
uint32_t count_of(ov_web_form_control *control, const char *name, int64_t minimum,
                  uint32_t fallback) {
    // The -1 is below both minimums used here, 0 and 1, so a missing or non-integer property ends
    // in the fallback like any value out of range.
    const int64_t value = wf_control_integer_property(control, name, -1);
    // Checked before narrowing, since 4294967296 would wrap to 0. With minimum 1 a
    // "connectTimeout" of 0 becomes 10000; with minimum 0 an "ioTimeout" of 0 stays 0.
    return value >= minimum && value <= UINT32_MAX ? static_cast<uint32_t>(value) : fallback;
}

// The result may point into the error, so it must be used before that error is freed.
const char *message_or(const zarno_websocket_error *error, const char *fallback) {
    return error->message != nullptr ? error->message : fallback;
}

}  // namespace

ov_value wf_create_websocket_value(ov_web_form_runtime *runtime, ov_web_form_control *control,
                                   ov_web_error *error) {
    zarno_websocket_spec spec;
    zarno_websocket_spec_init(&spec);
    spec.id = control->id;
    spec.url = wf_control_text_property(control, "url");
    spec.subprotocols = wf_control_text_property(control, "subprotocols");
    // Creation never connects: the form connects below, where its failure has its own message.
    spec.auto_connect = 0;
    // A reference, so that the assignments below land in the spec itself and not in a copy.
    ov_net_tls_client_settings &tls = spec.tls_client;
    tls.verify_tls = static_cast<uint8_t>(wf_control_flag_property(control, "verifyTLS", true));
    tls.ca_file = wf_control_text_property(control, "caFile");
    tls.tls_server_name = wf_control_text_property(control, "tlsServerName");
    tls.client_certificate = wf_control_text_property(control, "clientCertificate");
    tls.client_key = wf_control_text_property(control, "clientKey");
    spec.connect_timeout_ms = count_of(control, "connectTimeout", 1, 10000);
    spec.io_timeout_ms = count_of(control, "ioTimeout", 0, 30000);
    spec.ping_interval_ms = count_of(control, "pingInterval", 0, 0);
    spec.max_message_bytes = count_of(control, "maxMessageBytes", 1, 8388608);
    spec.queue_limit = count_of(control, "queueLimit", 1, 1024);
    spec.reconnect = static_cast<uint8_t>(wf_control_flag_property(control, "reconnect", false));
    spec.reconnect_delay_ms = count_of(control, "reconnectDelay", 1, 1000);
    spec.max_reconnect_attempts = count_of(control, "maxReconnectAttempts", 0, 0);

    ov_execution_context *context = ov_vm_session_context(runtime->session);
    zarno_websocket_error ws_error;
    zarno_websocket_error_init(&ws_error);
    ov_value value = zarno_websocket_create(context, &spec, &ws_error);
    // The value's type is the only sign of failure. It is returned unchanged for the caller's kind
    // check to refuse.
    if (!zarno_websocket_value_is(&value)) {
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                                  "cannot initialize WebSocket variable %s::%s: %s",
                                  runtime->slots_module, control->id,
                                  message_or(&ws_error, "WebSocket client creation failed"));
        zarno_websocket_error_free(&ws_error);
        return value;
    }
    zarno_websocket_error_free(&ws_error);
    if (static_cast<uint8_t>(wf_control_flag_property(control, "autoConnect", false)) == 0) {
        return value;
    }
    // The object was freed after creation and needs a fresh start before the second call.
    zarno_websocket_error_init(&ws_error);
    ov_value result = ov_value_null();
    if (!zarno_websocket_invoke(context, &value, "Connect", nullptr, 0, &result, &ws_error)) {
        ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8209",
                                  "cannot auto-connect WebSocket variable %s::%s: %s",
                                  runtime->slots_module, control->id,
                                  message_or(&ws_error, "WebSocket connection failed"));
        ov_value_release(&value);
    }
    // What Connect returns is not used, but it is released whether or not the call succeeded.
    ov_value_release(&result);
    zarno_websocket_error_free(&ws_error);
    return value;
}
