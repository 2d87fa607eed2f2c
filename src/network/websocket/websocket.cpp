// Entry points of the WebSocket client; not built yet, so no value is a WEBSOCKET.
#include "network/websocket/websocket.h"

#include "modules/module_stub.h"

namespace {
// Answers calls on a client with a fixed refusal. Creation, member reads and method calls give a
// null value and pass kRuntimeError and kModule to the error record, while flow control just
// returns false. Nothing is kept between calls, so no order is needed among them.
constexpr uint32_t kRuntimeError = 1;
constexpr const char *kModule = "the WebSocket client";
}  // namespace

uint32_t zarno_websocket_abi_version(void) {
    return ZARNO_WEBSOCKET_ABI_VERSION;
}

zarno_websocket_error *zarno_websocket_error_init(zarno_websocket_error *error) {
    return zarno_stub::init_record(error);
}

void zarno_websocket_error_free(zarno_websocket_error *error) {
    zarno_stub::free_record(error);
}

zarno_websocket_spec *zarno_websocket_spec_init(zarno_websocket_spec *spec) {
    if (spec != nullptr) {
        *spec = {};
        // Receivers compare this word with their own sizeof, so it has to be set after the record
        // is zeroed.
        spec->size = sizeof(*spec);
        spec->url = "";
        spec->subprotocols = "";
        spec->verify_tls = 1;
        spec->ca_file = "";
        spec->tls_server_name = "";
        spec->client_certificate = "";
        spec->client_key = "";
        spec->connect_timeout_ms = 10000;
        spec->io_timeout_ms = 30000;
        // 8 x 1024 x 1024 bytes, that is 8 MiB.
        spec->max_message_bytes = 8388608;
        spec->queue_limit = 1024;
        spec->reconnect_delay_ms = 1000;
    }
    return spec;
}

ov_value zarno_websocket_create(ov_execution_context *, const zarno_websocket_spec *,
                                zarno_websocket_error *error) {
    zarno_stub::fill_record(error, kRuntimeError, kModule);
    // The refusal is carried by the value itself here: the caller sees NULL and looks in the
    // record for the reason.
    ov_value none;
    zarno_stub::set_out_null(&none);
    return none;
}

bool zarno_websocket_value_is(const ov_value *) {
    return false;
}

bool zarno_websocket_get_member(const ov_value *, const char *, ov_value *out,
                                zarno_websocket_error *error) {
    // The result is set before the failure is reported, so out does not keep an earlier value.
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kRuntimeError, kModule);
    return false;
}

bool zarno_websocket_invoke(ov_execution_context *, const ov_value *, const char *,
                            const ov_value *, uint64_t, ov_value *out,
                            zarno_websocket_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kRuntimeError, kModule);
    return false;
}

bool zarno_websocket_set_flow_control(const ov_value *, uint64_t, uint64_t, bool,
                                      zarno_websocket_error *) {
    // The error record is left untouched, as the header promises for a value that is no WEBSOCKET.
    return false;
}
