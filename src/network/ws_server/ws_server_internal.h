// The loopback WebSocket server's records, shared by its files: the built-ins (ws_server.cpp),
// creation, events and the finalizer (ws_server_lifecycle.cpp), the options
// (ws_server_options.cpp), the reactor (ws_server_reactor.cpp) and the frames
// (ws_server_frames.cpp).
//
// Invariants, all under the server mutex:
// - BufferedBytes is the fixed charge plus every connection's charged bytes plus the charged
//   size of every queued event; it never passes MaxBufferedBytes, and a connection's charged
//   bytes never pass MaxConnectionBytes. A charge that would break either is not made.
// - A connection's charged bytes are the capacities of its receive, kept-request and assembly
//   buffers plus, for every queued chunk, its length + 32. A buffer that grows again and again
//   doubles (never past its limit, and only while the budgets leave room for the double), so
//   that a message of many small fragments is not copied once per fragment; otherwise it
//   grows to exactly the size needed.
// - The reactor never touches values; values are made on the owner thread by the built-ins.
// - Every message WSSEND and WSSENDTEXT queued is written whole, still queued, or counted in
//   DroppedMessages: a close writes what was queued before its own close frame, and only an
//   authorisation that ends (expiry, revocation) or a connection that ends drops messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/net_ws_frame.h"
#include "vm/builtin_error.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/socket.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

inline constexpr uint64_t ZSV_SLOT_CHARGE = 1648;   // per connection slot
inline constexpr uint64_t ZSV_SERVER_CHARGE = 1640;  // the server record itself
inline constexpr uint64_t ZSV_EVENT_CHARGE = 456;    // per queued event, plus its data
inline constexpr uint64_t ZSV_CHUNK_CHARGE = 32;     // per queued chunk, plus its bytes
inline constexpr size_t ZSV_HEAD_LIMIT = 8192;       // an upgrade request head
inline constexpr uint64_t ZSV_LINGER_MS = 1000;      // a close or rejection the peer never reads
inline constexpr size_t ZSV_PASS_ACCEPTS = 4;
// The share of one connection in a pass. A pass that ends on one of these bounds asks for the
// next pass at once, so they set how finely busy connections take turns, not how fast any of
// them moves: a connection that sends many small frames moves at the speed of its socket, and
// a peer's pong never waits behind bytes the server has left unread (the pong deadline would
// then blame the peer for the server's own pace).
inline constexpr size_t ZSV_PASS_READ = 65536;          // bytes read
inline constexpr size_t ZSV_PASS_FRAMES = 1024;         // frames handled
inline constexpr size_t ZSV_PASS_FRAME_BYTES = 65536;   // bytes of frames handled (one frame more)
inline constexpr size_t ZSV_PASS_WRITE = 65536;         // bytes written
inline constexpr uint64_t ZSV_PASS_WAIT_MS = 5;
inline constexpr uint64_t ZSV_HANDOVER_MS = 1;  // see hand_over in ws_server_reactor.cpp
// A receive buffer with at least this much room beyond the bytes it keeps (and more room than
// bytes) is shrunk once its whole frames are gone.
inline constexpr size_t ZSV_TRIM_SLACK = 4096;
// How long accepting rests when the process lacks descriptors or memory for a new socket: the
// listener stays readable meanwhile, and polling it would turn the reactor into a spin.
inline constexpr uint64_t ZSV_ACCEPT_PAUSE_MS = 100;
inline constexpr size_t ZSV_IDENTITY_MAX = 128;
inline constexpr size_t ZSV_REASON_MAX = 123;
inline constexpr size_t ZSV_SUBPROTOCOL_MAX = 128;
inline constexpr size_t ZSV_OFFERED_MAX = 1024;
inline constexpr size_t ZSV_PATH_MAX = 256;
inline constexpr size_t ZSV_ORIGIN_MAX = 1024;

enum zsv_state : uint32_t {
    ZSV_FREE = 0,
    ZSV_HANDSHAKE = 1,
    ZSV_AUTHORIZATION_PENDING = 2,
    ZSV_UPGRADING = 3,
    ZSV_OPEN = 4,
    ZSV_CLOSING = 5,
    ZSV_REJECTING = 6,
    ZSV_CLOSED = 7,
};

enum zsv_event_kind : uint32_t {
    ZSV_EVENT_REQUEST = 0,
    ZSV_EVENT_CONNECTED = 1,
    ZSV_EVENT_TEXT = 2,
    ZSV_EVENT_BINARY = 3,
    ZSV_EVENT_CLOSED = 4,
    ZSV_EVENT_ERROR = 5,
};

struct zsv_options {
    uint32_t port;
    uint32_t max_connections;
    uint32_t max_events;
    uint64_t max_message_bytes;
    uint64_t max_connection_bytes;
    uint64_t max_buffered_bytes;
    uint64_t handshake_timeout_ms;
    uint64_t idle_timeout_ms;
    uint64_t ping_interval_ms;
    uint64_t ping_timeout_ms;
    uint64_t max_auth_lifetime_ms;
    char path[ZSV_PATH_MAX + 1];
    char origin[ZSV_ORIGIN_MAX + 1];
    char subprotocol[ZSV_SUBPROTOCOL_MAX + 1];
};

// Bytes grown to exactly the size needed; `capacity` is what is charged.
struct zsv_buffer {
    uint8_t *data;
    size_t used;
    size_t capacity;
};

struct zsv_chunk {
    zsv_chunk *next;
    size_t length;
    size_t sent;
    bool message;     // a text or binary frame of WSSEND or WSSENDTEXT
    uint8_t bytes[];  // header and payload, or raw HTTP bytes
};

struct zsv_event {
    zsv_event *next;
    uint32_t kind;
    uint64_t connection_id;
    uint64_t timestamp;   // wall-clock ms when queued
    uint64_t expires_at;  // wall-clock ms, 0 before authorisation
    uint8_t *data;        // owned, or NULL
    size_t length;
    uint64_t charged;  // 456 + the data's allocated size
    uint16_t code;
    bool clean;
    char identity[ZSV_IDENTITY_MAX + 1];
    char reason[ZSV_REASON_MAX + 1];
    char subprotocol[ZSV_SUBPROTOCOL_MAX + 1];
};

struct zsv_connection {
    ov_socket socket;
    uint32_t state;
    uint64_t id;
    // Monotonic milliseconds.
    uint64_t accepted_at;
    uint64_t last_activity;
    uint64_t linger_deadline;
    uint64_t auth_deadline;
    uint64_t last_ping;
    uint64_t pong_deadline;
    uint64_t expires_at;  // wall clock
    uint8_t ping_payload[8];
    bool ping_outstanding;
    bool connected_queued;
    bool request_queued;
    bool peer_closed;
    bool end_after_flush;
    bool clean;
    bool error_queued;
    bool close_waiting;  // closing, with the close frame still to be queued behind the queue
    // The last frame handling of this connection stopped at its share of the pass with whole
    // frames still buffered: the read waits for them, so the buffer does not grow past them.
    bool frames_pending;
    uint16_t close_code;
    char close_reason[ZSV_REASON_MAX + 1];
    char identity[ZSV_IDENTITY_MAX + 1];
    char subprotocol[ZSV_SUBPROTOCOL_MAX + 1];
    char offered[ZSV_OFFERED_MAX + 1];
    char accept[29];
    zsv_buffer receive;
    zsv_buffer request;  // the kept upgrade request, until its event is queued
    zsv_buffer message;  // the fragmented message being assembled
    uint8_t message_opcode;
    zsv_chunk *send_head;
    zsv_chunk *send_tail;
    uint64_t send_count;
    uint64_t send_bytes;
    uint64_t charged;
};

struct zsv_server_record {
    ov_platform_mutex *mutex;
    ov_platform_condition *condition;
    ov_platform_thread *thread;
    ov_socket listener;
    int wake;  // eventfd: built-ins and the finalizer cut the reactor's wait short
    bool stopping;
    bool socket_runtime;
    // Set when a pass left work the next pass can do at once (bytes read but not yet taken as
    // frames, a connection just opened or ended): the reactor then skips its wait.
    bool again;
    // Threads of the application waiting to take the mutex (zsv_lock), and WSNEXT calls
    // waiting on the condition: between passes the reactor lets them in before it goes on, so
    // that passes which follow each other at once do not keep the application out.
    std::atomic<uint32_t> contenders;
    uint32_t next_waiting;
    bool handing_over;                // the reactor waits on `handover` for the contenders
    ov_platform_condition *handover;  // signalled by the last contender to let the mutex go
    // The listener was readable at the last wait, and when accepting was last tried
    // (monotonic ms): passes that follow each other without a wait try it once a millisecond.
    bool listener_ready;
    uint64_t accept_tried_ms;
    uint16_t port;
    zsv_options options;
    zsv_connection *connections;
    zsv_event *events_head;
    zsv_event *events_tail;
    uint64_t pending_events;
    uint64_t event_bytes;
    uint64_t buffered_bytes;
    uint64_t peak_buffered_bytes;
    uint64_t next_connection_id;
    uint64_t accepted_connections;
    uint64_t authorized_connections;
    uint64_t rejected_connections;
    uint64_t closed_connections;
    uint64_t received_messages;
    uint64_t queued_messages;
    uint64_t received_bytes;
    uint64_t queued_bytes;
    uint64_t pressure_count;
    uint64_t dropped_messages;  // queued messages never written whole
    uint64_t accept_resume_ms;  // monotonic; while in the future the listener is left alone
};

// ---------------------------------------------------------------------------
// Options (ws_server_options.cpp).

void zsv_options_default(zsv_options *options);
// Reads the WSSERVER options MAP into `options` (defaults first); false with the pair filled.
[[nodiscard]] bool zsv_options_read(const ov_value *map, zsv_options *options,
                                    zarno_builtin_error *pair);
uint64_t zsv_fixed_charge(const zsv_options *options);
// A non-empty token of RFC 7230 (letters, digits and !#$%&'*+-.^_`|~).
bool zsv_token(const char *text);
bool zsv_token_n(const char *text, size_t length);
bool zsv_token_char(unsigned char c);
// The element of a comma-separated list that starts at `at` (before `end`), trimmed of spaces
// and tabs, in [*first, *last); returns where the next element starts, or NULL after the last.
const char *zsv_list_element(const char *at, const char *end, const char **first,
                             const char **last);
// True when the comma-separated `list` holds `token` (elements trimmed of spaces and tabs).
bool zsv_has_token(const char *list, const char *token, bool ignore_case);
// Close codes a peer or WSCLOSE may use.
bool zsv_close_code_valid(uint32_t code);

// ---------------------------------------------------------------------------
// Budget and buffers (ws_server_reactor.cpp).

uint64_t zsv_now_ms(void);  // monotonic milliseconds
// Charges `bytes` to the server and, when given, to the connection; false (and one more
// PressureCount) when either budget would be passed.
[[nodiscard]] bool zsv_charge(zsv_server_record *server, zsv_connection *connection,
                              uint64_t bytes);
void zsv_uncharge(zsv_server_record *server, zsv_connection *connection, uint64_t bytes);
[[nodiscard]] bool zsv_buffer_append(zsv_server_record *server, zsv_connection *connection,
                                     zsv_buffer *buffer, const uint8_t *bytes, size_t length,
                                     size_t limit);
void zsv_buffer_free(zsv_server_record *server, zsv_connection *connection, zsv_buffer *buffer);
// Shrinks the buffer to the bytes it holds and returns the rest of its charge; a buffer that
// cannot be shrunk stays as it was.
void zsv_buffer_trim(zsv_server_record *server, zsv_connection *connection, zsv_buffer *buffer);
// Queues one event; `moved` (an assembly buffer) is taken over instead of copying `data`.
[[nodiscard]] bool zsv_event_push_impl(zsv_server_record *server, zsv_connection *connection,
                                       uint32_t kind, const uint8_t *data, size_t length,
                                       uint16_t code, const char *reason, bool clean,
                                       zsv_buffer *moved);
void zsv_event_free(zsv_server_record *server, zsv_event *event);
void zsv_wake(zsv_server_record *server);
// The server mutex, for the application's threads (the reactor takes it plainly).
void zsv_lock(zsv_server_record *server);
void zsv_unlock(zsv_server_record *server);
// Before an application thread lets the mutex go by other means (a wait on `condition`): tells
// a reactor waiting for the contenders that the mutex is free for it.
void zsv_release_handover(zsv_server_record *server);

// ---------------------------------------------------------------------------
// Connections (ws_server_reactor.cpp).

void zsv_http_reject(zsv_server_record *server, zsv_connection *connection, uint32_t status);
void zsv_start_close(zsv_server_record *server, zsv_connection *connection, uint16_t code,
                     const char *reason, bool end_after_flush);
void zsv_dead(zsv_server_record *server, zsv_connection *connection, uint16_t code,
              const char *reason, bool clean);
// Closes with 1008 and `reason` when the connection's authorisation has ended (expired or
// revoked): what is queued and not yet begun is dropped and counted, since it was meant for an
// identity that may no longer receive it.
void zsv_end_authorization(zsv_server_record *server, zsv_connection *connection,
                           const char *reason);
// Examines the head in the receive buffer of a connection in state handshake.
void zsv_examine_request(zsv_server_record *server, zsv_connection *connection);
// One read (or peek) for a connection, by its state.
void zsv_read(zsv_server_record *server, zsv_connection *connection);
// The timers and events of one slot.
void zsv_timers(zsv_server_record *server, zsv_connection *connection);
// The slot `connection` takes `socket` in state handshake.
void zsv_slot_open(zsv_server_record *server, zsv_connection *connection, ov_socket socket);
void *zsv_worker(void *server);
const char *zsv_state_name(uint32_t state);

// ---------------------------------------------------------------------------
// Frames and the send queue (ws_server_frames.cpp).

void zsv_frames(zsv_server_record *server, zsv_connection *connection);
[[nodiscard]] bool zsv_queue_frame(zsv_server_record *server, zsv_connection *connection,
                                   uint8_t opcode, const uint8_t *payload, size_t length,
                                   const ov_value *array);
[[nodiscard]] bool zsv_queue_raw(zsv_server_record *server, zsv_connection *connection,
                                 const uint8_t *bytes, size_t length);
// Queues the close frame of the connection's stored code and reason.
[[nodiscard]] bool zsv_queue_close_frame(zsv_server_record *server, zsv_connection *connection);
void zsv_write(zsv_server_record *server, zsv_connection *connection);
// Frees the whole send queue; messages not written whole are counted as dropped.
void zsv_send_queue_free(zsv_server_record *server, zsv_connection *connection);
// Frees the chunks not yet begun, counting the messages among them; a chunk partly written
// stays, so that the stream stays whole frames.
void zsv_send_queue_drop_unsent(zsv_server_record *server, zsv_connection *connection);

// ---------------------------------------------------------------------------
// Lifecycle (ws_server_lifecycle.cpp).

[[nodiscard]] bool zsv_create(ov_execution_context *context, const ov_value *options,
                              ov_value *out, zarno_builtin_error *pair);
zsv_server_record *zsv_server(const ov_value *value, zarno_builtin_error *pair);
[[nodiscard]] bool zsv_next(zsv_server_record *server, uint64_t timeout_ms, ov_value *out,
                            zarno_builtin_error *pair);
void zsv_finalizer(void *server, void *unused);
// A record with its mutex, table and budget but no listener and no thread (the fuzz target
// drives one slot by hand); NULL when memory fails.
zsv_server_record *zarno_ws_server_record_new(const zsv_options *options);
void zarno_ws_server_record_free(zsv_server_record *server);
