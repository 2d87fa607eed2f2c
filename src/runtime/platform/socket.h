// Socket layer shared by the database clients, the network modules, the web GUI
// host and the backend service: validity, closing, error numbers and texts,
// options, a readiness wait, send and receive, secure random bytes, resolver
// error texts, the one-time socket set-up and the default-browser launch.
//
// The layer does not create, bind, connect or accept sockets; callers do that
// with the system calls themselves. Nothing here prints: messages go only into
// caller buffers, cut to their size.
#pragma once

#include <cstddef>
#include <cstdint>

// A socket is its descriptor; -1 means none and any negative value is invalid.
typedef int ov_socket;

// One-time set-up: makes sure a write to a closed peer gives EPIPE instead of
// killing the process (SIGPIPE is ignored unless the host already chose a
// disposition). False with the stored reason (or "Linux socket initialization
// failed") in message[size] when the set-up failed; the outcome holds for the
// life of the process.
[[nodiscard]] bool ov_socket_runtime_initialize(char *message, size_t size);
void ov_socket_runtime_shutdown(void);

bool ov_socket_valid(ov_socket socket);
void ov_socket_close(ov_socket socket);     // a negative descriptor is left alone
void ov_socket_shutdown(ov_socket socket);  // both directions; negative left alone

int ov_socket_last_error(void);  // the calling thread's errno
// strerror(error), copied into buffer[size] (and the buffer returned) when a
// buffer is given, else the system's own text.
const char *ov_socket_error_text(int error, char *buffer, size_t size);
bool ov_socket_error_interrupted(int error);  // EINTR
bool ov_socket_error_would_block(int error);  // EAGAIN / EWOULDBLOCK
bool ov_socket_error_in_progress(int error);  // EINPROGRESS or EALREADY

// Options; each is true on success.
[[nodiscard]] bool ov_socket_set_nonblocking(ov_socket socket, bool on);
[[nodiscard]] bool ov_socket_set_reuse_address(ov_socket socket, int on);
[[nodiscard]] bool ov_socket_set_keepalive(ov_socket socket, int on);
// Receive, then send time-out of `ms` milliseconds; 0 becomes 1 (a zero
// time-out would mean "wait forever").
[[nodiscard]] bool ov_socket_set_timeouts(ov_socket socket, uint32_t ms);
// The pending socket error (SO_ERROR) in *error_out; false with errno there when
// it cannot be read.
[[nodiscard]] bool ov_socket_get_error(ov_socket socket, int *error_out);

// Waits until the socket is readable (want_read) or writable (want_write), at
// most timeout_ms (capped at 2^31 - 1; 0 does not wait). An interrupted wait
// goes on for the time that remains. 1 ready; 0 time-out; -1 error with the
// error in *error_out (when given) and errno: EINVAL for a negative socket or
// nothing wanted, the pending socket error on a failed connection, ECONNRESET
// for a hang-up without one, EBADF for a descriptor that is not open.
[[nodiscard]] int ov_socket_wait(ov_socket socket, bool want_read, bool want_write,
                                 uint32_t timeout_ms, int *error_out);

// One send; a closed peer gives -1 with EPIPE, never SIGPIPE. Returns the bytes
// sent, or -1 with errno.
[[nodiscard]] int64_t ov_socket_send(ov_socket socket, const void *bytes, size_t length);
// One receive: bytes received, 0 at the peer's end of stream, or -1 with errno.
[[nodiscard]] int64_t ov_socket_receive(ov_socket socket, void *buffer, size_t size);

// Fills the buffer from the kernel's secure random generator. A length of 0 is
// true at once; a NULL buffer with a non-zero length is false. Never falls back
// to a weaker source.
[[nodiscard]] bool ov_socket_random_bytes(void *buffer, size_t length);

// Text of a getaddrinfo error code (EAI_NONAME gives "name or service is not
// known"). An unknown code gives "address resolution error <code>" when a buffer
// is given, else "address resolution error". With a buffer the text is written
// into it and the buffer returned.
const char *ov_socket_address_error_text(int code, char *buffer, size_t size);

// Opens an http:// or https:// URL (exact case, no byte below 32 nor 127) in the
// user's default browser through /usr/bin/xdg-open. True once the opener has
// started, whatever it later reports; false with a message otherwise.
[[nodiscard]] bool ov_socket_open_default_browser(const char *url, char *message, size_t size);
