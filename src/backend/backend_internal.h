// Private records and operations shared by the files of the backend service.
//
// Invariants:
// - The configuration is filled once while the host is created and only read afterwards, by
//   every thread, without a lock.
// - state_mutex guards the ring of queued connections, in_flight, the flags and the worker
//   counts; every condition is waited on with it held. session_mutex is held only around
//   a worker's session creation and the opening of its databases, log_mutex only while one
//   log line is written. No two of the three are
//   ever held at once.
// - A connection belongs to one thread at a time: the owner until it is queued, then the
//   worker that took it, which always closes it.
// - The counters are atomic additions made without a lock; a snapshot of them need not be
//   consistent across counters.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "backend/backend.h"
#include "net/net_stream.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/socket.h"
#include "runtime/value.h"

struct ssl_ctx_st;
struct ov_bundle;
struct ov_vm;
struct ov_vm_linker;
struct ov_vm_session;
struct ov_vm_callback;

inline constexpr const char *BACKEND_DEFAULT_SERVER_NAME = "Zarno/0.29.0";
inline constexpr const char *BACKEND_JSON_TYPE = "application/json; charset=utf-8";
inline constexpr const char *BACKEND_TEXT_TYPE = "text/plain; charset=utf-8";
inline constexpr size_t BACKEND_MAX_ROUTES = 1024;
inline constexpr size_t BACKEND_MAX_HEADERS = 128;
inline constexpr size_t BACKEND_MAX_HEAD_BYTES = 131072;
inline constexpr size_t BACKEND_MAX_TARGET_BYTES = 8192;
inline constexpr uint64_t BACKEND_MAX_CONTENT_LENGTH = 67108864;
inline constexpr size_t BACKEND_CONFIG_LINE_BYTES = 8192;
inline constexpr size_t BACKEND_RESPONSE_HEAD_BYTES = 16384;
inline constexpr size_t BACKEND_SMALL_BODY_BYTES = 512;
inline constexpr size_t BACKEND_ADDRESS_BYTES = 128;

// ---------------------------------------------------------------------------
// Configuration (server.conf).

struct backend_route {
    char *name;
    char *method;  // upper case
    char *path;
    char *module;  // null or empty: the primary module
    char *handler;
    uint64_t parameter_count;  // 0 or 1
};

struct backend_config {
    char *bind_address;
    uint16_t port;
    uint64_t workers;
    uint64_t queue_capacity;
    uint64_t backlog;
    uint64_t max_request_bytes;
    uint64_t max_body_bytes;
    uint32_t read_timeout_ms;
    uint32_t write_timeout_ms;
    uint32_t graceful_shutdown_ms;
    uint32_t tls_handshake_timeout_ms;
    char *tls_certificate_file;
    char *tls_private_key_file;
    char *tls_server_name;
    char *health_path;
    char *server_name;
    char *startup_handler;
    char *shutdown_handler;
    char *service_startup_handler;
    char *service_tick_handler;
    char *service_shutdown_handler;
    uint32_t service_tick_ms;
    uint8_t trace;
    uint8_t startup_requires_zero;
    backend_route *routes;
    size_t route_count;
    size_t route_capacity;
};

// Sets the defaults; false when memory runs out (the record is then freed).
[[nodiscard]] bool backend_config_init(backend_config *config);
void backend_config_free(backend_config *config);
// Reads and checks `path` into `config` (which holds the defaults); on failure the error is
// recorded and false returned. The TLS context is prepared only when `tls_out` is given and
// both TLS files are set.
[[nodiscard]] bool backend_config_read(const char *path, backend_config *config,
                                       ssl_ctx_st **tls_out, zarno_backend_error *error);
// The same reader over bytes in memory (the fuzz target's door); `origin` names it in messages.
[[nodiscard]] bool backend_config_parse(const char *origin, const char *bytes, size_t length,
                                        backend_config *config, zarno_backend_error *error);
// The checks that run once the whole file has been read, TLS preparation included when
// `tls_out` is given.
[[nodiscard]] bool backend_config_finish(backend_config *config, ssl_ctx_st **tls_out,
                                         zarno_backend_error *error);
[[nodiscard]] bool backend_valid_route_path(const char *text);
bool backend_ascii_equal(const char *a, const char *b);
// Prepares the TLS server context from the configured files (status 2, "ZBE1512" on failure).
[[nodiscard]] ssl_ctx_st *backend_tls_prepare(const backend_config *config,
                                              zarno_backend_error *error);
void backend_tls_free(ssl_ctx_st *context);

// ---------------------------------------------------------------------------
// Connections and responses.

struct backend_connection {
    ov_net_stream stream;  // the accepted socket; TLS over it once the handshake has begun
    uint8_t no_close_notify;
    uint8_t handshake_done;
    uint64_t read_deadline;   // monotonic ns; bounds the whole request
    uint64_t write_deadline;  // monotonic ns; 0 until the first response write
    char remote_address[BACKEND_ADDRESS_BYTES];
    uint16_t remote_port;
};

struct backend_header {
    const char *name;  // lower case, NUL-terminated
    const char *value;
    size_t value_length;
};

// 1 or more bytes received, 0 when the peer closed, -1 on failure or when the read deadline
// passed.
int64_t backend_connection_receive(backend_connection *connection, void *buffer, size_t size);
// Every byte written before the write deadline; then `length` is added to *sent.
[[nodiscard]] bool backend_send_all(backend_connection *connection, const void *bytes,
                                    size_t length, uint64_t *sent);
void backend_connection_close(backend_connection *connection);
// Shuts the sending side, discards input until the peer closes or `until_ns` passes (0: only
// what has arrived), then closes: a client still sending reads the answer instead of a reset.
void backend_connection_close_lingering(backend_connection *connection, uint64_t until_ns);

const char *backend_reason_phrase(int status);
[[nodiscard]] bool backend_header_name_valid(const char *text);
// The writer: fixed head, then the handler headers that may pass, then the body unless the
// status or the head flag forbids it.
[[nodiscard]] bool backend_send_response_raw(const backend_config *config,
                                             backend_connection *connection, int status,
                                             const char *content_type, const void *body,
                                             size_t body_length, bool head,
                                             const backend_header *headers, size_t header_count,
                                             uint64_t *sent);
[[nodiscard]] bool backend_send_json_error(const backend_config *config,
                                           backend_connection *connection, int status,
                                           const char *error_value, const char *request_id,
                                           bool head, uint64_t *sent);

// ---------------------------------------------------------------------------
// Errors, log and strings.

// Clears a record for the next operation, freeing the message an earlier one left in it; a
// record that never went through zarno_backend_error_init is only initialised.
void backend_error_reset(zarno_backend_error *error);
void backend_error_set(zarno_backend_error *error, uint32_t status, int32_t native,
                       const char *code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// ---------------------------------------------------------------------------
// The host.

struct zarno_backend_host;

struct backend_worker {
    zarno_backend_host *host;
    uint64_t index;
    ov_platform_thread *thread;
    ov_vm *vm;
    ov_vm_session *session;
    ov_vm_callback **route_callbacks;
    ov_vm_callback *startup_callback;
    ov_vm_callback *shutdown_callback;
    ov_vm_callback *tick_callback;
    uint8_t is_service;
    uint8_t service_started;
    char *error_message;
    uint8_t initialized;
    // The request buffer, kept from one connection to the next so that a worker settles at the
    // size its traffic needs instead of allocating per request.
    char *buffer;
    size_t buffer_capacity;
};

struct backend_counters {
    std::atomic<uint64_t> sequence{0};
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> queued{0};
    std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint64_t> client_errors{0};
    std::atomic<uint64_t> server_errors{0};
    std::atomic<uint64_t> bytes_received{0};
    std::atomic<uint64_t> bytes_sent{0};
};

struct zarno_backend_host {
    char *application_path;
    char *config_path;
    char *primary_module;
    backend_config config;
    ov_vm_linker *linker;
    ov_bundle *bundle;
    ov_socket listener;
    ssl_ctx_st *tls_context;
    uint16_t bound_port;
    FILE *log;
    ov_platform_mutex *state_mutex;
    ov_platform_mutex *log_mutex;
    ov_platform_mutex *session_mutex;
    ov_platform_condition *work_ready;
    ov_platform_condition *idle;
    ov_platform_condition *init_done;
    backend_connection *slots;
    uint64_t head;
    uint64_t tail;
    uint64_t queued_count;
    backend_worker *worker_records;
    backend_worker *service;
    ov_platform_condition *service_wake;
    uint8_t service_ready;
    uint8_t service_failed;
    uint64_t workers_started;
    uint64_t workers_ready;
    uint64_t workers_failed;
    uint64_t in_flight;
    uint8_t running;
    uint8_t stopping;
    uint8_t exiting;
    // Accepting pauses while the process lacks descriptors or memory for a new socket; the
    // owner thread alone reads and writes these two.
    uint64_t accept_resume_ns;  // monotonic time the pause ends; 0 when accepting
    uint64_t accept_refusals;   // accepts refused in the current shortage, 0 outside one
    backend_counters counters;
};

void backend_log(zarno_backend_host *host, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
inline void backend_count(std::atomic<uint64_t> &counter, uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

void *backend_worker_main(void *worker);
void *backend_service_main(void *service);

// ---------------------------------------------------------------------------
// Requests.

struct backend_request {
    const char *method;
    const char *target;
    const char *path;
    size_t path_length;
    const char *query;
    const char *version;
    backend_header headers[BACKEND_MAX_HEADERS];
    uint64_t header_count;
    const char *body;  // NUL after it; null when empty
    uint64_t body_length;
    uint8_t json;
    uint8_t is_head;
    char remote_address[BACKEND_ADDRESS_BYTES];
    uint16_t remote_port;
};

// Where the request bytes are read to; grows by doubling and is kept by its owner.
struct backend_read_buffer {
    char *bytes;
    size_t capacity;
};

// Reads and parses one request within the configured limits. 0 with the request filled (its
// texts point into the buffer), or the HTTP status of the failure: 400, 408, 413, 500 or 501.
// *received counts every byte read.
[[nodiscard]] int backend_read_request(const backend_config *config,
                                       backend_connection *connection, backend_read_buffer *buffer,
                                       backend_request *request, uint64_t *received);
// The "error" value of a reading failure's status.
const char *backend_read_error_value(int status);
// Completes TLS within the handshake time-out; false when it failed or timed out.
[[nodiscard]] bool backend_tls_accept(ssl_ctx_st *context, uint32_t timeout_ms,
                                      backend_connection *connection);
// Takes the connection over: the call always closes it.
void backend_process_connection(backend_worker *worker, backend_connection *connection);

// ---------------------------------------------------------------------------
// Routing.

struct backend_param {
    const char *name;
    size_t name_length;
    char *value;  // decoded, heap
};

struct backend_params {
    backend_param *items;  // heap, grown by doubling; null until the first parameter
    size_t count;
    size_t capacity;
};

// Matches a path pattern against a request path, appending the parameters; false when it does
// not match (the parameters appended so far are then freed).
[[nodiscard]] bool backend_match_path(const char *pattern, const char *path, size_t path_length,
                                      backend_params *params);
void backend_params_free(backend_params *params);
// The route taken for `method` and `path` (index), or -1 with *method_mismatch telling 405
// from 404.
[[nodiscard]] long backend_find_route(const backend_config *config, const char *method,
                                      const char *path, size_t path_length,
                                      backend_params *params, bool *method_mismatch);
// Percent-decodes; '+' becomes a space when asked. Null when memory runs out or an escape
// decodes to the zero byte.
char *backend_url_decode(const char *bytes, size_t length, bool plus_as_space);
// Answers the parsed request: health endpoint, routes and routine calls. Returns the bytes sent.
void backend_answer_request(backend_worker *worker, backend_connection *connection,
                            backend_request *request, const char *request_id, uint64_t *sent);
