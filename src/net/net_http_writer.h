// The head of an HTTP/1.1 response, written into the caller's room one line at a time, so that
// each server (the backend service, the web host, the WebSocket server) keeps its own fields and
// their order:
//
//   "HTTP/1.1" SP status SP reason CRLF
//   *( name ":" SP value CRLF )
//   CRLF
//
// Nothing is allocated and nothing is cut: a head that does not fit the room, a NUL after it
// included, is refused whole, so that no server sends half a head.
#pragma once

#include <cstddef>
#include <cstdint>

struct ov_net_http_head_writer {
    char *bytes;  // the caller's room
    size_t capacity;
    size_t length;  // bytes written so far; a NUL follows them while the head fits
    bool overflow;  // a line did not fit: the head is refused
};

// Starts a head in room[capacity] with its status line.
void ov_net_http_head_start(ov_net_http_head_writer *writer, char *room, size_t capacity,
                            unsigned status, const char *reason);
// One header line. The caller has checked that name and value hold no line break.
void ov_net_http_head_field(ov_net_http_head_writer *writer, const char *name, const char *value);
// One header line whose value is a decimal number (Content-Length).
void ov_net_http_head_number(ov_net_http_head_writer *writer, const char *name, uint64_t value);
// Ends the head with its empty line: its length, or 0 when it did not fit.
[[nodiscard]] size_t ov_net_http_head_finish(ov_net_http_head_writer *writer);
