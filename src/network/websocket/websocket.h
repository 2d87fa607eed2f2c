// The WebSocket client's entry points for the interpreter: members and methods of WEBSOCKET
// values, and the interface version the command line reports.
#pragma once

#include <cstdint>

#include "net/net_tls.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

// Major 1, minor 0.
inline constexpr uint32_t ZARNO_WEBSOCKET_ABI_VERSION = 0x00010000u;
uint32_t zarno_websocket_abi_version(void);
bool zarno_websocket_abi_is_compatible(uint32_t abi_word);  // exactly 0x10000

// Statuses 0 "ok" to 10 "runtime_error"; status N is reported with code "ZWS5000" + N, except
// a half-given client certificate, which is a config_error with "ZWS5004".
const char *zarno_websocket_status_name(uint32_t status);  // "unknown" above 10

struct zarno_websocket_error {
    uint32_t size;  // set by zarno_websocket_error_init
    uint32_t status;
    int32_t native_error;  // resolver, system or TLS error, verification result or HTTP status
    char code[16];
    char *message;  // heap, owned by the record
};

zarno_websocket_error *zarno_websocket_error_init(zarno_websocket_error *error);
void zarno_websocket_error_free(zarno_websocket_error *error);

// A client's settings; texts are borrowed. Receivers refuse a size word below sizeof.
struct zarno_websocket_spec {
    uint32_t size;
    const char *id;
    const char *url;  // "ws://..." or "wss://...", or empty
    const char *subprotocols;
    uint8_t auto_connect;
    ov_net_tls_client_settings tls_client;
    uint32_t connect_timeout_ms;
    uint32_t io_timeout_ms;
    uint32_t ping_interval_ms;  // 0: no pings
    uint32_t max_message_bytes;
    uint32_t queue_limit;
    uint8_t reconnect;
    uint32_t reconnect_delay_ms;
    uint32_t max_reconnect_attempts;  // 0: unlimited
};

// The defaults: TLS verified, 10 s to connect, 30 s per I/O, 8 MiB messages, 1024 queued.
zarno_websocket_spec *zarno_websocket_spec_init(zarno_websocket_spec *spec);  // NULL ignored
// A new WEBSOCKET value, or the NULL value with the record filled.
[[nodiscard]] ov_value zarno_websocket_create(ov_execution_context *context,
                                              const zarno_websocket_spec *spec,
                                              zarno_websocket_error *error);

bool zarno_websocket_value_is(const ov_value *value);
[[nodiscard]] bool zarno_websocket_get_member(const ov_value *websocket, const char *name,
                                              ov_value *out, zarno_websocket_error *error);
[[nodiscard]] bool zarno_websocket_invoke(ov_execution_context *context, const ov_value *websocket,
                                          const char *name, const ov_value *arguments,
                                          uint64_t count, ov_value *out,
                                          zarno_websocket_error *error);

// Switches a client that was never connected to flow-controlled mode: byte budgets on both
// queues, binary-safe texts and, when `reliable`, a worker that waits for the script instead of
// dropping events. False when refused; a value that is no WEBSOCKET leaves the record untouched.
[[nodiscard]] bool zarno_websocket_set_flow_control(const ov_value *websocket,
                                                    uint64_t receive_budget_bytes,
                                                    uint64_t send_budget_bytes, bool reliable,
                                                    zarno_websocket_error *error);

// The module as the interpreter sees it (websocket_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_websocket_module;
