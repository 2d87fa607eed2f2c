// The web host's own state and the functions its files share: the request loop (web_http.cpp)
// and the browser channel (web_channel.cpp) work on the host record that web_host.cpp owns.
//
// Invariants: a client slot is free exactly when its socket is -1, and then it holds no buffer;
// an occupied slot's buffer, when present, has a NUL right after its `used` bytes.
#pragma once

#include <cstdint>
#include <cstdio>

#include "web/web_host.h"

inline constexpr int OV_WEB_CLIENT_SLOTS = 16;
// A request that has not arrived whole within this time loses its slot unanswered: otherwise
// any local process could hold all sixteen slots and lock the page out with 503.
inline constexpr uint64_t OV_WEB_REQUEST_DEADLINE_MS = 10000;
// A peer that stops reading must not freeze the host's one thread: sends to it fail after this.
inline constexpr uint32_t OV_WEB_SEND_TIMEOUT_MS = 5000;
inline constexpr uint64_t OV_WEB_RECONNECT_GRACE_MS = 2000;
// After an answer to a client whose input is not all read, the host stops sending and reads
// what the client still sends for at most this long before it closes: closing with unread input
// resets the connection, and the client would lose the answer with it.
inline constexpr uint64_t OV_WEB_DRAIN_MS = 1000;
// How long accepting rests when the process lacks descriptors or memory for a new socket: the
// listener stays readable meanwhile, and waiting on it would spin.
inline constexpr uint64_t OV_WEB_ACCEPT_PAUSE_MS = 100;

struct ov_web_client {
    int socket;            // -1 when the slot is free
    uint8_t is_websocket;  // 1: a browser channel
    uint8_t *buffer;       // received bytes not yet consumed, then a NUL
    uint64_t used;
    uint64_t capacity;
    uint64_t accepted_ms;  // when the connection was accepted
    uint8_t draining;      // 1: answered; the rest of the client's input is read and dropped
    uint64_t drain_deadline_ms;
};

struct ov_web_host {
    uint16_t port;
    uint8_t open_browser;
    uint8_t print_url;
    uint8_t exit_on_disconnect;
    uint8_t trace;
    uint32_t idle_timeout_ms;
    uint32_t poll_interval_ms;
    uint64_t max_request_bytes;
    uint64_t max_message_bytes;
    FILE *log;
    char *application_name;
    char *entry_asset;
    ov_web_asset_provider asset_provider;
    ov_web_message_handler message_handler;
    void *user_data;
    int listener;
    uint16_t bound_port;
    char token[65];
    char url[256];
    uint8_t running;
    uint8_t stop_requested;
    uint8_t browser_opened;
    uint8_t message_seen;
    uint64_t reconnect_deadline_ms;
    uint64_t last_activity_ms;
    uint64_t accept_resume_ms;  // while in the future, the listener is left alone
    uint64_t accept_refusals;   // accepts refused in the current shortage, 0 outside one
    ov_web_client clients[OV_WEB_CLIENT_SLOTS];
};

// Monotonic milliseconds.
uint64_t zarno_web_now_ms(void);
// One trace line (the formatted text and a newline) when tracing is on.
void zarno_web_trace(const ov_web_host *host, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// True when the process-wide stop flag of the signal handler is set.
bool zarno_web_stop_signalled(void);
// Sends every byte, continuing partial sends and repeating interrupted ones; false otherwise.
bool zarno_web_send_all(int socket, const void *bytes, uint64_t length);

// The request loop's pieces (web_http.cpp).
bool web_process_http(ov_web_host *host, int slot, ov_web_error *error);
void web_send_http(uint16_t port, int socket, int status, const char *reason,
                   const char *content_type, const void *body, uint64_t body_length,
                   bool cacheable);
const char *web_find_header(const char *bytes, uint64_t length, const char *name,
                            uint64_t *value_length);
bool web_header_contains(const char *value, uint64_t value_length, const char *token);
bool web_safe_asset_path(const char *path);
const char *web_content_type(const char *path);
void web_close_client(ov_web_host *host, int slot);
// Ends an answered HTTP slot: closed at once when the client has sent nothing more than was
// read; otherwise no more sending, and its remaining input is drained by later passes until it
// closes or the drain deadline passes.
void web_finish_client(ov_web_host *host, int slot);
// Reads what a readable slot has and handles it: one request, or the channel's frames.
void zarno_web_service_client(ov_web_host *host, int slot);
// Puts an accepted connection into the lowest free slot; false (socket untouched) when none.
bool zarno_web_adopt_client(ov_web_host *host, int socket);

// The browser channel (web_channel.cpp).
bool web_ws_handshake(ov_web_host *host, int slot, const char *request, uint64_t request_length,
                      ov_web_error *error);
// Handles the complete frames at the front of a channel slot; closes the slot on a refusal.
void zarno_web_channel_handle(ov_web_host *host, int slot, ov_web_error *error);
bool web_ws_send_frame(int socket, uint8_t opcode, const void *data, uint64_t length);
// A text frame: invalid UTF-8 sequences become U+FFFD, since a browser drops a channel that
// sends it malformed text and the page would reconnect in a loop.
bool zarno_web_send_text(int socket, const char *text, uint64_t length);
