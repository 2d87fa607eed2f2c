// The WebSocket client's private interface, shared by its files: the client record, the parsed
// URL, the queues, the transport and the helpers one file offers the others.
//
// Two threads meet in a client: the owner thread (methods, member reads, the finalizer) and the
// connection worker. Invariants:
// - `lock` guards every field below the configuration; each change of the state, a queue or a
//   counter broadcasts `signal` and, where the worker should react at once, writes `wake`.
// - The configuration (id to queryParameters) is written only while the state is closed or
//   faulted, tested under `lock`; the worker reads it without the lock. The reconnection
//   settings are the exception: written and read under `lock` in every state.
// - The worker publishes its socket in `socket` under `lock` and withdraws it before closing it,
//   so that the owner may shut it down to end a blocked call.
// - The closed or error event that ends an open connection is queued in the lock hold that
//   moves the state from "open" to the state it settles on, "reconnecting" or "closed"
//   (ws_queue.cpp): no reader of the event finds the client open, and the worker, which then
//   only tears the transport down, keeps to that decision. "closing" is the client's own close
//   handshake, which Close waits through.
// - Every message the send queue accepted is written (SentMessages), still queued
//   (PendingSends) or counted in DroppedMessages.
#pragma once

#include <openssl/ssl.h>

#include <cstdarg>
#include <cstdint>

#include "net/net_stream.h"
#include "net/net_ws_frame.h"
#include "network/websocket/websocket.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/socket.h"

enum zws_status : uint32_t {
    ZWS_OK = 0,
    ZWS_INVALID_ARGUMENT = 1,
    ZWS_CONFIG_ERROR = 2,
    ZWS_IO_ERROR = 3,
    ZWS_TLS_ERROR = 4,
    ZWS_PROTOCOL_ERROR = 5,
    ZWS_NOT_CONNECTED = 6,
    ZWS_QUEUE_FULL = 7,
    ZWS_TIMEOUT = 8,
    ZWS_OUT_OF_MEMORY = 9,
    ZWS_RUNTIME_ERROR = 10,
};

enum zws_state : int32_t {
    ZWS_CLOSED = 0,
    ZWS_CONNECTING = 1,
    ZWS_OPEN = 2,
    ZWS_CLOSING = 3,
    ZWS_RECONNECTING = 4,
    ZWS_FAULTED = 5,
};

enum zws_event_kind : int32_t {
    ZWS_EVENT_CONNECTED = 1,
    ZWS_EVENT_TEXT = 2,
    ZWS_EVENT_BINARY = 3,
    ZWS_EVENT_CLOSED = 4,
    ZWS_EVENT_ERROR = 5,
    ZWS_EVENT_PONG = 6,
    ZWS_EVENT_RECONNECTING = 7,
};

// Limits of the flow-controlled mode: they bound what one client can make the worker allocate.
inline constexpr uint64_t ZWS_FLOW_MAX_BUDGET = 268435456u;
inline constexpr uint64_t ZWS_FLOW_MAX_URL = 4096;
inline constexpr uint64_t ZWS_FLOW_MAX_SUBPROTOCOLS = 1024;
inline constexpr uint64_t ZWS_FLOW_MAX_PAIRS = 32;
inline constexpr uint64_t ZWS_FLOW_MAX_NAME = 64;
inline constexpr uint64_t ZWS_FLOW_MAX_VALUE = 2048;
// The upgrade response may not grow past this many bytes before its head ends.
inline constexpr uint32_t ZWS_MAX_UPGRADE_RESPONSE = 65536;

struct zws_pair {
    char *name;
    char *value;
};

struct zws_pairs {
    zws_pair *items;
    uint64_t count;
    uint64_t capacity;
};

struct zws_event {
    int32_t kind;
    uint64_t timestamp;  // wall-clock milliseconds
    char *text;          // bytes and a NUL, or none
    uint8_t *data;       // binary payload, or none
    uint64_t size;
    uint16_t code;
    uint8_t clean;
    uint32_t attempt;
    uint32_t delayMs;
};

struct zws_outgoing {
    uint32_t opcode;
    uint8_t *payload;
    uint64_t length;
    zws_outgoing *next;
};

struct zws_client {
    // Configuration.
    char *id;
    char *url;
    char *subprotocols;
    uint8_t autoConnect;
    uint8_t verifyTLS;
    char *caFile;
    char *tlsServerName;
    char *clientCertificate;
    char *clientKey;
    uint32_t connectTimeout;
    uint32_t ioTimeout;
    uint32_t pingInterval;
    uint32_t maxMessageBytes;
    uint32_t queueLimit;
    uint8_t reconnect;  // these three under `lock`
    uint32_t reconnectDelay;
    uint32_t maxReconnectAttempts;
    zws_pairs headers;
    zws_pairs queryParameters;

    ov_platform_mutex *lock;
    ov_platform_condition *signal;
    ov_platform_thread *worker;
    int wake;  // eventfd: the worker's poll wakes when a message is queued, a close asked, a stop set

    uint8_t stopRequested;
    uint8_t closeRequested;
    uint16_t closeCode;
    char *closeReason;
    int32_t state;
    int32_t socket;
    uint64_t opened;  // connections that reached "open": Connect tells its own attempt by it

    zws_event *events;
    uint64_t eventCount;
    uint64_t eventCapacity;
    uint64_t droppedMessages;

    uint8_t flowControlled;
    uint8_t reliable;
    uint8_t started;
    uint64_t receiveBudgetBytes;
    uint64_t receiveReservedBytes;
    uint64_t receiveQueuedBytes;
    uint64_t sendBudgetBytes;
    uint64_t sendBufferedBytes;
    uint64_t pressureWaits;

    zws_outgoing *sendFirst;
    zws_outgoing *sendLast;
    uint64_t pendingSends;

    char *protocol;
    char *lastError;
    char *lastMessage;
    uint64_t lastMessageLength;
    uint16_t lastCloseCode;
    char *lastCloseReason;

    uint64_t sentMessages;
    uint64_t receivedMessages;
    uint64_t sentBytes;
    uint64_t receivedBytes;
    uint64_t reconnectCount;
};

struct zws_url {
    uint8_t secure;
    char *host;
    char *hostHeader;
    uint16_t port;
    char *target;
};

struct zws_buffer {
    uint8_t *data;
    uint64_t length;
    uint64_t capacity;
};

struct zws_transport {
    ov_net_stream stream;  // the socket (-1 when there is none) and, for wss://, the session
    SSL_CTX *tlsContext;
    uint8_t tls;  // 1 once the TLS handshake completed
    uint8_t closeSent;
    zws_buffer receiveBuffer;
    zws_buffer fragmentBuffer;
    uint32_t fragmentOpcode;
};

// ---- errors (ws_error.cpp) ----
void zws_error_set(zarno_websocket_error *error, uint32_t status, int32_t native_error,
                   const char *code, const char *format, ...) __attribute__((format(printf, 5, 6)));
// zws_error_set with the status's own code; false, for `return zws_fail(...)`.
bool zws_fail(zarno_websocket_error *error, uint32_t status, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void zws_error_reset(zarno_websocket_error *error);
const char *zws_state_name(int32_t state);
// Wipes a secret's bytes before freeing it.
void zws_free_secret(char *text);
uint64_t zws_now_ms(void);  // monotonic, for deadlines
uint32_t zws_ms_left(uint64_t deadline);  // 0 once passed, at most INT32_MAX

// ---- URLs (ws_url.cpp) ----
[[nodiscard]] bool zws_url_parse(const char *text, zws_url *url, zarno_websocket_error *error);
void zws_url_free(zws_url *url);
char *zws_url_encode(const char *text);  // NULL when memory runs out

// ---- the client record (ws_client.cpp) ----
// The client of a WEBSOCKET value usable on this thread, else NULL.
zws_client *zws_client_of(const ov_value *value);
void zws_client_finalizer(void *payload, void *context);
void zws_wake_worker(zws_client *client);
// Sets `stopRequested`, shuts the published socket down and wakes the worker (no join).
void zws_stop_worker(zws_client *client);
// A text that goes into the request head: every control byte but tab is refused.
bool zws_field_text_ok(const char *text);
// Frees the pairs' texts (wiped: they may hold credentials) and the array.
void zws_pairs_clear(zws_pairs *pairs);

// ---- queues and events (ws_queue.cpp) ----
void zws_event_free(zws_event *event);
[[nodiscard]] bool zws_queue_event_locked(zws_client *client, zws_event *event);
[[nodiscard]] bool zws_queue_message_event(zws_client *client, int32_t kind, const uint8_t *bytes,
                                           uint64_t length);
void zws_queue_close_event(zws_client *client, uint16_t code, const uint8_t *reason,
                           uint64_t reason_length, uint8_t clean);
void zws_worker_record_error(zws_client *client, const char *message);
[[nodiscard]] bool zws_queue_outgoing(zws_client *client, uint32_t opcode, const uint8_t *bytes,
                                      uint64_t length, const ov_value *byte_array,
                                      zarno_websocket_error *error);
void zws_outgoing_free_all(zws_client *client);  // under `lock` or with no worker
[[nodiscard]] bool zws_receive_event(zws_client *client, uint64_t timeout_ms, int32_t kind_filter,
                                     ov_value *out, zarno_websocket_error *error);
bool zws_wait_events(zws_client *client, uint64_t timeout_ms);
// One event as a MAP; false when a value cannot be made. Texts follow the client's mode.
[[nodiscard]] bool zws_event_to_map(const zws_client *client, const zws_event *event,
                                    ov_value *out);
// Removes and frees every queued event; under `lock`.
void zws_events_clear_locked(zws_client *client);
[[nodiscard]] bool zws_map_set(ov_value *map, const char *key, ov_value value);
// INTEGER up to the signed maximum, else NUMBER.
ov_value zws_count_value(uint64_t count);

// ---- frames and transport (ws_frames.cpp) ----
// Room for `extra` more bytes past `length`; false when memory runs out.
[[nodiscard]] bool zws_buffer_reserve(zws_buffer *buffer, uint64_t extra);
[[nodiscard]] bool zws_buffer_append(zws_buffer *buffer, const uint8_t *bytes, uint64_t length);
void zws_buffer_consume(zws_buffer *buffer, uint64_t count);
void zws_buffer_free(zws_buffer *buffer);
[[nodiscard]] bool zws_transport_write_all(zws_transport *transport, const uint8_t *bytes,
                                           uint64_t length, uint32_t timeout_ms,
                                           zarno_websocket_error *error);
[[nodiscard]] bool zws_send_frame(zws_transport *transport, uint32_t opcode,
                                  const uint8_t *payload, uint64_t length, uint32_t timeout_ms,
                                  zarno_websocket_error *error);
[[nodiscard]] int zws_process_frame(zws_client *client, zws_transport *transport,
                                    zarno_websocket_error *error);
[[nodiscard]] bool zws_process_complete_message(zws_client *client, uint32_t opcode,
                                                const uint8_t *bytes, uint64_t length,
                                                zarno_websocket_error *error);
bool zws_utf8_valid(const uint8_t *bytes, uint64_t length);
bool zws_flow_close_requested(zws_client *client);

// ---- the upgrade (ws_handshake.cpp; the accept value in net/net_ws_accept.h) ----
[[nodiscard]] bool zws_base64(const uint8_t *bytes, uint64_t length, char **out);
// The value of the first field `name` of a response head, into value[4096]; false when absent.
bool zws_find_header(const char *head, uint64_t head_length, const char *name, char *value);
bool zws_header_contains_token(const char *value);
bool zws_protocol_offered(const char *offered, const char *selected);
// The checks of a complete upgrade response head (up to and including its empty line).
// True with the selected subprotocol copied into selected[4096].
[[nodiscard]] bool zws_check_upgrade_response(const char *head, uint64_t head_length,
                                              const char *key, const char *offered,
                                              char *selected, zarno_websocket_error *error);
// The request head for one attempt; NULL with the error filled.
char *zws_build_upgrade_request(const zws_client *client, const zws_url *url, const char *key,
                                uint64_t *length_out, zarno_websocket_error *error);

// ---- the worker, Connect and Close (ws_worker.cpp) ----
[[nodiscard]] bool zws_connect_client(zws_client *client, zarno_websocket_error *error);
[[nodiscard]] bool zws_close_client(zws_client *client, uint32_t code, const char *reason,
                                    uint64_t timeout_ms, zarno_websocket_error *error);
void zws_join_thread(zws_client *client);
// The wait before reconnection attempt `attempt` (1, 2, ...).
uint64_t zws_reconnect_delay(uint32_t base, uint32_t attempt);
void *zws_worker_main(void *client);

// ---- configuration (ws_methods.cpp) ----
[[nodiscard]] bool zws_configuration_mutable(zws_client *client, zarno_websocket_error *error);
