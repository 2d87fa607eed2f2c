// A connected socket with an optional TLS session over it: reading, writing, the TLS handshake
// and closing, each bounded by the owner's wait rule. The OstraDB client, the URL exchange, the
// WebSocket client, the web host and the backend service move their bytes through it. What
// an outcome costs (its message, its code, whether the session may still send close_notify) is
// the owner's: the functions only say how the operation ended.
//
// The socket may be blocking or not: plain reads and writes never block (MSG_DONTWAIT), and a
// TLS session needs a non-blocking socket, which the owner sets before the handshake. A plain
// stream calls no OpenSSL function, so a program that never starts TLS never loads OpenSSL.
//
// Every wait goes through ov_socket_wait and gets the time left by the rule; an attempt that
// the socket or the session cannot complete yet waits for the readiness it asked for and tries
// again, so a read ends only with bytes, the end of the stream or a failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/platform/socket.h"

struct ssl_st;

struct ov_net_stream {
    ov_socket socket;  // -1 when there is none
    ssl_st *tls;       // the TLS session over the socket; NULL: the bytes go as they are
};

inline constexpr uint64_t OV_NET_NO_DEADLINE = UINT64_MAX;

// How an operation waits for its socket. Owners bound a whole operation by a deadline (the
// backend, the URL exchange, the WebSocket client and the web host) or each wait on its own (the
// OstraDB client, whose socket time-outs once bounded every call).
struct ov_net_wait {
    // Monotonic nanoseconds (ov_platform_monotonic_time_ns), or OV_NET_NO_DEADLINE. A deadline
    // at or before now, 0 among them, leaves no time: an operation that would wait ends as
    // OV_NET_IO_TIMED_OUT, which makes a read that takes only what has arrived.
    uint64_t deadline_ns;
    uint32_t each_ms;  // the longest one wait may take; 0: no bound but the deadline
    bool first;        // wait before the first attempt (unless TLS holds decrypted bytes)
    bool strict;       // the deadline is also checked before every attempt (OV_NET_IO_EXPIRED)
};

enum ov_net_io {
    OV_NET_IO_DONE,           // a read got bytes; a write or a handshake completed
    OV_NET_IO_END,            // the peer ended the stream: 0 bytes read, or TLS close_notify
    OV_NET_IO_UNCLEAN_END,    // TLS: the connection ended without close_notify
    OV_NET_IO_EXPIRED,        // strict: the deadline had passed before an attempt
    OV_NET_IO_TIMED_OUT,      // a wait ran out, or no time was left to wait
    OV_NET_IO_WAIT_FAILED,    // waiting failed; *detail holds the error number
    OV_NET_IO_SOCKET_FAILED,  // the socket failed; *detail holds errno, which is 0 when a TLS
                              // session saw the connection end without a reason
    OV_NET_IO_TLS_FAILED,     // *detail holds SSL_get_error's reason; OpenSSL's queue says why
};

// One read of at most `size` bytes (above 0) into `into`: OV_NET_IO_DONE with *got set, or how
// it ended. The OpenSSL error queue is cleared before each TLS attempt and left as the failure
// made it.
[[nodiscard]] ov_net_io ov_net_stream_read(ov_net_stream *stream, void *into, size_t size,
                                           ov_net_wait wait, size_t *got, int *detail);

// Writes every byte of bytes[0, length): OV_NET_IO_DONE, or how it ended, some bytes perhaps
// written. A TLS session without partial writes is retried with the same bytes.
[[nodiscard]] ov_net_io ov_net_stream_write(ov_net_stream *stream, const void *bytes, size_t length,
                                            ov_net_wait wait, int *detail);

// Drives the handshake of stream->tls (SSL_connect for a client, else SSL_accept) on a
// non-blocking socket: OV_NET_IO_DONE, OV_NET_IO_TIMED_OUT, OV_NET_IO_WAIT_FAILED or
// OV_NET_IO_TLS_FAILED; errno and the OpenSSL queue are as the failed step left them.
[[nodiscard]] ov_net_io ov_net_stream_handshake(ov_net_stream *stream, bool client,
                                                ov_net_wait wait, int *detail);

// Waits up to timeout_ms for something to read: decrypted TLS bytes count at once, and a
// hang-up or an error counts too (the read that follows reports it). `wake` is a descriptor
// another thread makes readable to cut the wait short (-1: none); *woken says it did, and
// emptying it is the owner's. 1 the stream is ready, 0 it is not (the time ran out, the owner
// was woken or a signal came), -1 the wait failed with errno in *error.
[[nodiscard]] int ov_net_stream_wait_readable(const ov_net_stream *stream, int wake,
                                              uint32_t timeout_ms, bool *woken, int *error);

// Frees the TLS session, after a close_notify when `notify` (the handshake completed and
// nothing failed). The socket stays open.
void ov_net_stream_end_tls(ov_net_stream *stream, bool notify);

// Ends the TLS session as ov_net_stream_end_tls does, then shuts the socket down and closes it.
void ov_net_stream_close(ov_net_stream *stream, bool notify);

// Ends the TLS session, stops sending, and reads and drops what the peer still sends until it
// closes or until_ns passes (0: only what has arrived); then closes. A client still sending
// then reads the answer instead of a reset.
void ov_net_stream_close_lingering(ov_net_stream *stream, bool notify, uint64_t until_ns);
