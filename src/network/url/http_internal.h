// Shared by the files of one HTTP exchange: the transport (TCP, and TLS over it), the buffered
// response reader, the response record, the body framing and the exchange driver.
//
// Every wait is bounded by a monotonic-millisecond deadline and goes through the stream
// (net/net_stream.h), so a descriptor above 1023 is as good as any. Outside bytes are hostile: every size
// they declare or imply is checked against its limit before memory is taken for it.
#pragma once

#include <netdb.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/net_stream.h"
#include "network/url/url.h"
#include "network/url/url_request.h"
#include "runtime/platform/socket.h"

// Limits of a response, in bytes unless said otherwise.
inline constexpr size_t ZUR_READ_CHUNK = 16384;  // one read from the connection
inline constexpr size_t ZUR_MAX_LINE = 16384;    // status, header and trailer lines
inline constexpr uint64_t ZUR_MAX_HEADER_SECTION = 65536;
inline constexpr uint64_t ZUR_MAX_TRAILER_SECTION = 65536;
inline constexpr size_t ZUR_MAX_CHUNK_SIZE_LINE = 4096;
inline constexpr uint64_t ZUR_MAX_RESPONSE_FIELDS = 256;  // header and trailer fields together
inline constexpr uint32_t ZUR_MAX_INTERIM = 8;
inline constexpr size_t ZUR_MAX_REQUEST_HEAD = 131072;

// Monotonic milliseconds.
uint64_t zur_now_ms(void);
// Milliseconds from now to `deadline`, capped to what one wait accepts; 0 when it has passed.
uint32_t zur_ms_left(uint64_t deadline, uint64_t now);

// The text of the last queued OpenSSL error, or "OpenSSL reported no detail", in buffer[size].
void zur_openssl_detail(char *buffer, size_t size);
// An OpenSSL or verification code as a native error number (clipped to 2147483647).
int32_t zur_native_code(unsigned long code);

// ---- the response record ----

struct zur_http_field {
    char *name;   // owned, ASCII lower case
    char *value;  // owned, as received (trimmed)
};

// Body bytes; a NUL always follows the last one once anything was stored.
struct zur_http_body {
    char *data;
    uint64_t length;
    uint64_t capacity;
};

struct zur_http_response {
    uint32_t status;
    char *reason;
    char *http_version;      // "HTTP/1.0" or "HTTP/1.1"
    zur_http_field *fields;  // header fields in arrival order, then the trailer fields
    uint64_t field_count;
    uint64_t field_capacity;
    zur_http_body body;
};

// Frees everything the record owns and clears it; a cleared record may be freed again.
void zur_http_response_free(zur_http_response *response);

// ---- the transport ----

struct zur_transport {
    ov_net_stream stream;  // the socket (-1 while there is none) and, for https, the session
    SSL_CTX *tls_context;
    uint8_t tls_active;  // handshake and ALPN check passed: all bytes go through TLS
    uint8_t tls_failed;  // a fatal TLS failure or an unclean end: no close_notify at teardown
};

// Performs one exchange of the prepared request (read only): head, connection, TLS, sending,
// the response phase, teardown. True when a final response is wholly in `response` (cleared
// by the caller); on failure it may hold a partial response, which the caller frees.
[[nodiscard]] bool zur_http_perform(const zarno_url_prepared_request *request,
                                    uint64_t total_deadline, zur_http_response *response,
                                    zarno_url_error *error);
[[nodiscard]] bool zur_http_send_all(zur_transport *transport, const char *bytes, size_t length,
                                     uint64_t deadline, zarno_url_error *error);
// The resolver every exchange uses; tests may put their own in its place to make a slow
// resolution or an address order of their choosing. NULL restores getaddrinfo.
using zur_resolver_fn = int (*)(const char *host, const char *port, const addrinfo *hints,
                                addrinfo **out);
using zur_resolver_free_fn = void (*)(addrinfo *list);
void zur_set_resolver(zur_resolver_fn resolve, zur_resolver_free_fn release);

// ---- the reader ----

struct zur_reader {
    zur_transport *transport;  // borrowed
    char *data;                // owned; a NUL follows the last received byte
    uint64_t end;
    uint64_t capacity;
    uint64_t position;  // bytes before it are consumed
    uint64_t total_deadline;
    uint64_t idle_deadline;
    uint32_t idle_limit_ms;
    uint8_t end_of_stream;
    uint8_t unclean_tls_end;
};

// 1 bytes were added, 0 end of stream, -1 failure (error set).
[[nodiscard]] int zur_reader_fill(zur_reader *reader, zarno_url_error *error);
// 1 with a new heap line (without CR LF, NUL-terminated) in *out and its length; -1 on failure.
[[nodiscard]] int zur_reader_read_line(zur_reader *reader, size_t limit, char **out,
                                       size_t *out_length, zarno_url_error *error);
void zur_reader_free(zur_reader *reader);

[[nodiscard]] bool zur_http_parse_header_line(const char *line, size_t length,
                                              zur_http_response *response, bool trailer,
                                              zarno_url_error *error);
[[nodiscard]] bool zur_http_response_add_header(zur_http_response *response, const char *name,
                                                size_t name_length, const char *value,
                                                size_t value_length, zarno_url_error *error);
// The response phase: interim responses skipped, the final one's head and body read. The
// reader's buffer is freed whatever happens.
[[nodiscard]] bool zur_http_read_response(zur_reader *reader, zur_http_response *response,
                                          uint64_t max_response_bytes, bool head_request,
                                          zarno_url_error *error);

// ---- body framing ----

[[nodiscard]] bool zur_http_read_body(zur_reader *reader, zur_http_response *response,
                                      uint64_t max_response_bytes, zarno_url_error *error);
[[nodiscard]] bool zur_http_read_chunked_body(zur_reader *reader, zur_http_response *response,
                                              uint64_t max_response_bytes, zarno_url_error *error);
[[nodiscard]] bool zur_reader_take_into_body(zur_reader *reader, zur_http_body *body,
                                             uint64_t count, uint64_t max_response_bytes,
                                             zarno_url_error *error);
[[nodiscard]] bool zur_http_read_close_delimited_body(zur_reader *reader,
                                                      zur_http_response *response,
                                                      uint64_t max_response_bytes,
                                                      zarno_url_error *error);

// ---- the exchange driver ----

// The number of calls that hold a slot (url_concurrency.cpp, beside the limit).
std::atomic<uint32_t> &zarno_url_concurrency_counter(void);

// Runs one built-in call on a prepared request, which the redirect rules change in place.
// OUT *out: the response MAP (one reference) on success; untouched on failure.
[[nodiscard]] bool zur_http_execute(zarno_url_prepared_request *request, ov_value *out,
                                    zarno_url_error *error);
