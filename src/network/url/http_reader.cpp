// The HTTP/1.x response reader: a buffer over the plain or TLS connection bounded by an idle
// and a total deadline, CR LF lines with limits, the status line, header fields and the
// skipping of interim responses.
//
// A response as read here:
//
//   status line   "HTTP/1.0" | "HTTP/1.1", SP, three digits, [SP reason]   at most 16384 bytes
//   header lines  token ":" value                                          at most 16384 bytes
//   empty line                                              the section at most 65536 bytes
//   body          framing (http_framing.cpp)
//
// Interim responses (1xx but 101) come before the final one, at most eight of them. Memory is
// bounded while reading, never after: a line is refused once more bytes than its limit are
// buffered without a CR LF, so a server that never ends a line costs at most one limit and one
// read.
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>

#include "net/net_http_head.h"
#include "network/url/http_internal.h"
#include "network/url/url_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"

namespace {

// Names a trailer may not carry: they frame the message, route it or carry credentials, and
// a server must not be able to change them after the body.
constexpr const char *kForbiddenTrailers[] = {
    "content-length",
    "transfer-encoding",
    "location",
    "set-cookie",
    "content-type",
    "content-encoding",
    "content-range",
    "host",
    "connection",
    "trailer",
    "te",
    "authorization",
    "proxy-authorization",
    "www-authenticate",
    "proxy-authenticate",
    "cookie",
    "cookie2",
};

// Records the error and returns -1, so the switch in zur_reader_fill can report and leave in one
// return statement. `format` needs exactly one string conversion, because `detail` is the sole
// argument passed for it.
int fail_fill(zarno_url_error *error, uint32_t status, int32_t native, const char *code,
              const char *format, const char *detail) {
    zur_error_set(error, status, native, code, format, detail);
    return -1;
}

// Room for one more read (and the NUL after it) at the end of the buffer. Consumed bytes are
// dropped first, but only when that frees a good share of the buffer, so that a long response
// does not move its bytes on every read.
bool make_room(zur_reader *reader) {
    // The consumed front is dropped once it reaches one read chunk or half the capacity. With a
    // capacity of 32768 and a position of 16384 the half test holds, so the unread bytes move. An
    // empty buffer has position 0 and skips this.
    if (reader->position > 0 &&
        (reader->position >= ZUR_READ_CHUNK || reader->position >= reader->capacity / 2)) {
        const uint64_t unread = reader->end - reader->position;
        // Source and target may overlap when much is unread, hence memmove. Pointers into the
        // buffer are stale afterwards, while an offset counted from `position` still names the
        // same byte.
        std::memmove(reader->data, reader->data + reader->position, unread);
        reader->end = unread;
        reader->position = 0;
        reader->data[reader->end] = '\0';
    }
    // The sum is taken after the compaction, so space won back there counts and may make growing
    // unnecessary. The extra byte keeps a place for the NUL that zur_reader_fill writes behind the
    // received bytes.
    const uint64_t needed = reader->end + ZUR_READ_CHUNK + 1;
    if (needed <= reader->capacity) {
        return true;
    }
    // Doubling from 64 keeps the number of reallocations low for long responses. If 5000 bytes are
    // needed by a new buffer, the loop steps 64, 128 and so on to 8192.
    uint64_t capacity = reader->capacity == 0 ? 64 : reader->capacity;
    while (capacity < needed) {
        capacity *= 2;
    }
    auto *grown = static_cast<char *>(std::realloc(reader->data, capacity));
    // A failed realloc leaves the old block alive and still owned by the reader, so nothing is
    // lost here and zur_reader_free releases it later.
    if (grown == nullptr) {
        return false;
    }
    reader->data = grown;
    reader->capacity = capacity;
    return true;
}

// Turns a TLS stream that broke off without an orderly close into an end of stream plus two marks.
// `unclean_tls_end` keeps the difference from a proper end, and `tls_failed` changes how teardown
// closes the stream. The OpenSSL queue is emptied so that a later failure does not report this
// one's code.
void mark_unclean_end(zur_reader *reader) {
    reader->end_of_stream = 1;
    reader->unclean_tls_end = 1;
    reader->transport->tls_failed = 1;
    ERR_clear_error();
}

}  // namespace

// Peeking leaves the entry in the queue. Callers depend on that: they fetch the text here first
// and then read the same code again with ERR_peek_last_error for the native error number.
void zur_openssl_detail(char *buffer, size_t size) {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) {
        std::snprintf(buffer, size, "%s", "OpenSSL reported no detail");
    } else {
        ERR_error_string_n(code, buffer, size);
    }
}

// OpenSSL codes are unsigned long and can exceed the signed 32-bit error field. Larger values are
// pinned to the maximum, so 3000000000 becomes 2147483647 instead of turning negative.
int32_t zur_native_code(unsigned long code) {
    return code > 2147483647UL ? 2147483647 : static_cast<int32_t>(code);
}

// Deadlines in these files are absolute values of this clock, so a change of the wall clock does
// not shift them. The division rounds down: 1999999 ns count as 1 ms.
uint64_t zur_now_ms(void) {
    return ov_platform_monotonic_time_ns() / 1000000;
}

// Gives the remaining time, with the passed case handled first because the unsigned subtraction
// would wrap. Deadline 1500 at time 1200 leaves 300, at time 1500 or later it leaves 0, and longer
// spans are capped at the 32-bit maximum.
uint32_t zur_ms_left(uint64_t deadline, uint64_t now) {
    if (now >= deadline) {
        return 0;
    }
    const uint64_t left = deadline - now;
    return left > 4294967295ULL ? 4294967295U : static_cast<uint32_t>(left);
}

// Appends the bytes of one successful read to the buffer. The result is 1 when bytes arrived, 0 at
// the end of the stream and -1 with `error` filled in. Unread bytes are kept but may change
// address. Once an end has been seen, further calls answer 0 without touching the transport.
int zur_reader_fill(zur_reader *reader, zarno_url_error *error) {
    if (reader->end_of_stream) {
        return 0;
    }
    zur_transport *transport = reader->transport;
    if (transport == nullptr || !ov_socket_valid(transport->stream.socket)) {
        zur_fail(error, ZARNO_URL_INVALID_ARGUMENT, "ZUR1001",
                 "HTTP response reader has no active transport");
        return -1;
    }
    const bool tls = transport->tls_active != 0;
    for (;;) {
        const uint64_t now = zur_now_ms();
        // The total deadline is tested before the idle one, so when both have passed the caller
        // sees ZUR2007 and not ZUR2006.
        if (now >= reader->total_deadline) {
            zur_fail(error, ZARNO_URL_TIMEOUT, "ZUR2007",
                     "URL request total timeout expired while reading the response");
            return -1;
        }
        if (now >= reader->idle_deadline) {
            zur_error_set(error, ZARNO_URL_TIMEOUT, 0, "ZUR2006",
                          "HTTP response read timed out after %u ms", reader->idle_limit_ms);
            return -1;
        }
        // This must precede the read, which may write a whole ZUR_READ_CHUNK at data + end. When
        // the loop comes round after a timed-out wait, the room is already there and nothing is
        // allocated again.
        if (!make_room(reader)) {
            zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                     "cannot allocate HTTP response buffer");
            return -1;
        }
        // Waiting first saves a read that would find nothing: the response is usually on its
        // way when the reader asks.
        const uint64_t deadline = reader->total_deadline < reader->idle_deadline
                                      ? reader->total_deadline
                                      : reader->idle_deadline;
        // The reader counts in milliseconds and the wait in nanoseconds: a deadline of 1500
        // becomes 1500000000.
        const ov_net_wait wait{deadline * 1000000u, 0, true, false};
        size_t received = 0;
        int detail = 0;
        char text[256];
        switch (ov_net_stream_read(&transport->stream, reader->data + reader->end, ZUR_READ_CHUNK,
                                   wait, &received, &detail)) {
        case OV_NET_IO_DONE:
            reader->end += static_cast<uint64_t>(received);
            reader->data[reader->end] = '\0';
            // Received bytes restart the idle period but leave the total deadline alone, so a
            // server that trickles single bytes can go on only until the total time is used up.
            reader->idle_deadline = zur_now_ms() + reader->idle_limit_ms;
            return 1;
        case OV_NET_IO_END:
            reader->end_of_stream = 1;
            return 0;
        case OV_NET_IO_UNCLEAN_END:
            mark_unclean_end(reader);
            return 0;
        // Back to the top, where the two clock tests decide which deadline passed and which
        // message fits. If neither has passed by the millisecond clock, the read is tried again.
        case OV_NET_IO_TIMED_OUT:
            continue;
        case OV_NET_IO_WAIT_FAILED:
            ov_socket_error_text(detail, text, sizeof text);
            return tls ? fail_fill(error, ZARNO_URL_TLS_ERROR, detail, "ZUR3006",
                                   "cannot wait for the HTTPS response socket: %s", text)
                       : fail_fill(error, ZARNO_URL_IO_ERROR, detail, "ZUR2004",
                                   "cannot wait for the HTTP response socket: %s", text);
        case OV_NET_IO_SOCKET_FAILED:
            if (!tls) {
                ov_socket_error_text(detail, text, sizeof text);
                return fail_fill(error, ZARNO_URL_IO_ERROR, detail, "ZUR2004",
                                 "cannot read the HTTP response: %s", text);
            }
            transport->tls_failed = 1;
            // A zero detail means there is no socket error number to translate, so the closed
            // connection is described in fixed words instead.
            if (detail == 0) {
                return fail_fill(error, ZARNO_URL_TLS_ERROR, 0, "ZUR3006",
                                 "cannot read the HTTPS response: %s",
                                 "peer closed the TLS connection unexpectedly");
            }
            ov_socket_error_text(detail, text, sizeof text);
            return fail_fill(error, ZARNO_URL_TLS_ERROR, detail, "ZUR3006",
                             "cannot read the HTTPS response: %s", text);
        default:
            transport->tls_failed = 1;
            // The text and the native code both come from the newest entry of the OpenSSL queue,
            // so no OpenSSL call that changes the queue may come between them.
            zur_openssl_detail(text, sizeof text);
            return fail_fill(error, ZARNO_URL_TLS_ERROR, zur_native_code(ERR_peek_last_error()),
                             "ZUR3006", "cannot read the HTTPS response: %s", text);
        }
    }
}

// Returns 1 with a newly allocated line that the caller must free, its CR LF removed, or -1 with
// `error` set and `*out` null. An end of stream is also an error here, so callers only test for a
// negative result.
int zur_reader_read_line(zur_reader *reader, size_t limit, char **out, size_t *out_length,
                         zarno_url_error *error) {
    *out = nullptr;
    *out_length = 0;
    if (reader->end > reader->position && reader->data == nullptr) {
        zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900", "HTTP response buffer is unavailable");
        return -1;
    }
    // Offset from `position` where the search goes on; a fill may move the unread bytes to the
    // front, which keeps offsets from `position` valid.
    uint64_t searched = 0;
    for (;;) {
        const uint64_t unread = reader->end - reader->position;
        const char *start = reader->data != nullptr ? reader->data + reader->position : nullptr;
        uint64_t at = searched;
        bool found = false;
        // A match needs a CR and the byte after it, so the search leaves out the last unread byte
        // and start[at + 1] stays in bounds. For "ab", CR, LF it covers three bytes, finds the CR
        // at 2 and the LF at 3, and the line length is 2.
        while (at + 1 < unread) {
            const void *cr = std::memchr(start + at, '\r', unread - 1 - at);
            if (cr == nullptr) {
                break;
            }
            at = static_cast<uint64_t>(static_cast<const char *>(cr) - start);
            if (start[at + 1] == '\n') {
                found = true;
                break;
            }
            // A CR without an LF is ordinary line content, so the search goes on behind it. In
            // "a", CR, "b", CR, LF the first CR is passed over and the line is the three bytes
            // before the second one.
            ++at;
        }
        if (found) {
            // The later check on buffered bytes does not cover this case: one read can bring an
            // overlong line together with its CR LF. A line of exactly `limit` bytes is accepted.
            if (at > limit) {
                zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR4003",
                              "HTTP response line exceeds the %zu-byte limit", limit);
                return -1;
            }
            char *line = ov_try_strndup(start, at);
            if (line == nullptr) {
                zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                         "cannot allocate HTTP response line");
                return -1;
            }
            // The bytes count as consumed only once the copy exists. The added 2 steps over CR LF,
            // so the next call, or the body reader, starts on the byte after it.
            reader->position += at + 2;
            *out = line;
            *out_length = at;
            return 1;
        }
        // One byte above the limit is still allowed, because it may be the CR of a line of exactly
        // `limit` bytes. With a limit of 16384, 16385 buffered bytes may yet become a valid line,
        // but 16386 without a CR LF cannot.
        if (unread > limit + 1) {
            zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR4003",
                          "HTTP response line exceeds the %zu-byte limit", limit);
            return -1;
        }
        // A CR at the very end may meet its LF in the next read.
        searched = unread > 0 ? unread - 1 : 0;
        // The buffer may be moved or reallocated in this call, which is why `start` and `unread`
        // are worked out anew on each pass.
        const int filled = zur_reader_fill(reader, error);
        if (filled < 0) {
            return -1;
        }
        if (filled == 0) {
            zur_fail(error, ZARNO_URL_TRUNCATED_RESPONSE, "ZUR4005",
                     "HTTP response ended before a complete line was received");
            return -1;
        }
    }
}

// Releases the buffer and resets the fields that describe it, so a second call does nothing. The
// transport belongs to the caller and is left open.
void zur_reader_free(zur_reader *reader) {
    std::free(reader->data);
    reader->data = nullptr;
    reader->end = 0;
    reader->capacity = 0;
    reader->position = 0;
}

// Appends one field with its own copies of name and value. A repeated name gets a further entry
// and is not merged. On failure the function returns false and the entries already stored stay as
// they were.
bool zur_http_response_add_header(zur_http_response *response, const char *name, size_t name_length,
                                  const char *value, size_t value_length, zarno_url_error *error) {
    if (name == nullptr || name_length == 0) {
        return zur_fail(error, ZARNO_URL_INVALID_ARGUMENT, "ZUR1001",
                        "invalid HTTP response header");
    }
    if (response->field_count >= ZUR_MAX_RESPONSE_FIELDS) {
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR4003",
                      "HTTP response contains more than %u headers",
                      static_cast<unsigned>(ZUR_MAX_RESPONSE_FIELDS));
        return false;
    }
    if (response->field_count == response->field_capacity) {
        // Capacity runs 16, 32, 64 and so on up to the maximum. The count was found below the
        // maximum just above, so even the capped capacity leaves room for at least one more entry.
        uint64_t capacity = response->field_capacity == 0 ? 16 : response->field_capacity * 2;
        if (capacity > ZUR_MAX_RESPONSE_FIELDS) {
            capacity = ZUR_MAX_RESPONSE_FIELDS;
        }
        auto *grown = static_cast<zur_http_field *>(
            std::realloc(response->fields, capacity * sizeof(zur_http_field)));
        if (grown == nullptr) {
            return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                            "cannot allocate HTTP response headers");
        }
        response->fields = grown;
        response->field_capacity = capacity;
    }
    char *name_copy = ov_try_strndup(name, name_length);
    char *value_copy = ov_try_strndup(value, value_length);
    if (name_copy == nullptr || value_copy == nullptr) {
        // Either copy may have failed alone. Freeing a null pointer does nothing, so both can be
        // released without asking which one it was.
        std::free(name_copy);
        std::free(value_copy);
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot copy HTTP response header");
    }
    // has_field compares with strcmp and relies on this step: "Transfer-Encoding" is stored as
    // "transfer-encoding".
    for (size_t i = 0; i < name_length; ++i) {
        name_copy[i] =
            static_cast<char>(ov_ascii_to_lower(static_cast<unsigned char>(name_copy[i])));
    }
    // From here the response owns both strings and clear_head frees them. The count rises only
    // with a complete entry, so that cleanup does not meet a half-filled one.
    response->fields[response->field_count++] = {name_copy, value_copy};
    return true;
}

// Serves header lines and, with `trailer` set, trailer lines, which must also pass the
// forbidden-name list. The line comes without its CR LF. A null line is refused as an empty header
// and does not reach the parser.
bool zur_http_parse_header_line(const char *line, size_t length, zur_http_response *response,
                                bool trailer, zarno_url_error *error) {
    static const ov_net_http_rules kRules = {false, false, false, false, true, false, 0, 0};
    ov_net_http_header header{};
    const ov_net_http_fault fault =
        line == nullptr ? OV_NET_HTTP_FOLDED
                        : ov_net_http_header_line_parse(line, length, &kRules, &header);
    switch (fault) {
    case OV_NET_HTTP_OK:
        break;
    case OV_NET_HTTP_FOLDED:
        return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4002",
                        "HTTP response contains an invalid folded or empty header");
    case OV_NET_HTTP_NO_COLON:
        return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4002",
                        "HTTP response header is missing a valid name or colon");
    case OV_NET_HTTP_NAME:
        return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4002",
                        trailer ? "HTTP trailer contains a forbidden or invalid field name"
                                : "HTTP response contains an invalid header field name");
    default:
        // A forbidden trailer name is refused before its value is looked at.
        if (trailer && fault == OV_NET_HTTP_VALUE) {
            // The parse failed, so the name is taken from the raw line, up to its first colon. For
            // a line starting "Host:" that gives a length of 4, and the match with "host" makes
            // the name the reported reason rather than the value.
            const void *colon = std::memchr(line, ':', length);
            const size_t name_length = static_cast<size_t>(static_cast<const char *>(colon) - line);
            for (const char *forbidden : kForbiddenTrailers) {
                if (ov_ascii_iequal_text(line, name_length, forbidden)) {
                    return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4002",
                                    "HTTP trailer contains a forbidden or invalid field name");
                }
            }
        }
        return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4002",
                        "HTTP response header value contains an invalid control character");
    }
    if (trailer) {
        // The name still has the server's spelling at this point, since lower-casing happens in
        // zur_http_response_add_header. The comparison therefore has to ignore case.
        for (const char *forbidden : kForbiddenTrailers) {
            if (ov_ascii_iequal_text(header.name.bytes, header.name.length, forbidden)) {
                return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4002",
                                "HTTP trailer contains a forbidden or invalid field name");
            }
        }
    }
    return zur_http_response_add_header(response, header.name.bytes, header.name.length,
                                        header.value.bytes, header.value.length, error);
}

namespace {

// Drops what one head stored but keeps the field array and its capacity for the next head, and
// leaves the body alone. The pointers must be null or owned on entry, so a new response has to
// start zeroed.
void clear_head(zur_http_response *response) {
    std::free(response->reason);
    std::free(response->http_version);
    for (uint64_t i = 0; i < response->field_count; ++i) {
        std::free(response->fields[i].name);
        std::free(response->fields[i].value);
    }
    response->reason = nullptr;
    response->http_version = nullptr;
    response->field_count = 0;
    response->status = 0;
}

bool parse_status_line(const char *line, size_t length, zur_http_response *response,
                       zarno_url_error *error) {
    ov_net_http_status_line parsed;
    const ov_net_http_fault fault = ov_net_http_status_line_parse(line, length, &parsed);
    if (fault == OV_NET_HTTP_START_LINE) {
        return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4001",
                        "HTTP response contains an invalid status line");
    }
    // The range is tested before the remaining fault is looked at, so a line with both a status of
    // 600 and a bad reason is reported for its status code. 100 and 599 are the outermost accepted
    // values.
    if (parsed.status < 100 || parsed.status > 599) {
        return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4001",
                        "HTTP response contains an invalid status code");
    }
    if (fault != OV_NET_HTTP_OK) {
        return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4001",
                        "HTTP status reason contains an invalid control character");
    }
    response->reason = ov_try_strndup(parsed.reason.bytes, parsed.reason.length);
    response->http_version = ov_try_strndup(parsed.version.bytes, parsed.version.length);
    // One of the two copies may exist here. It stays in the response and is released by
    // clear_head.
    if (response->reason == nullptr || response->http_version == nullptr) {
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot allocate HTTP status metadata");
    }
    response->status = parsed.status;
    return true;
}

// One response head: status line, header lines and the empty line that ends them.
bool read_head(zur_reader *reader, zur_http_response *response, zarno_url_error *error) {
    char *line = nullptr;
    size_t length = 0;
    if (zur_reader_read_line(reader, ZUR_MAX_LINE, &line, &length, error) < 0) {
        return false;
    }
    bool ok = parse_status_line(line, length, response, error);
    // The section counts the status line and the two bytes of each CR LF. "HTTP/1.1 200 OK" has 15
    // bytes and starts the sum at 17.
    uint64_t section = length + 2;
    std::free(line);
    while (ok) {
        // On failure `line` has been reset to null by the reader, so returning here leaks nothing.
        if (zur_reader_read_line(reader, ZUR_MAX_LINE, &line, &length, error) < 0) {
            return false;
        }
        // Tested before the addition, because a wrapped sum would look small and slip under the
        // section limit below.
        if (section > UINT64_MAX - 2 - length) {
            ok = zur_fail(error, ZARNO_URL_LIMIT_EXCEEDED, "ZUR4003",
                          "HTTP response header size overflow");
        } else if ((section += length + 2) > ZUR_MAX_HEADER_SECTION) {
            zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR4003",
                          "HTTP response headers exceed the %u-byte limit",
                          static_cast<unsigned>(ZUR_MAX_HEADER_SECTION));
            ok = false;
        } else if (length == 0) {
            // The empty line has already been counted in the section. The reader now stands on the
            // first byte after the head, where the body or the next head begins.
            std::free(line);
            return true;
        } else {
            ok = zur_http_parse_header_line(line, length, response, false, error);
        }
        std::free(line);
    }
    return false;
}

bool has_field(const zur_http_response *response, const char *name) {
    for (uint64_t i = 0; i < response->field_count; ++i) {
        if (std::strcmp(response->fields[i].name, name) == 0) {
            return true;
        }
    }
    return false;
}

// Reads heads until one has a final status, then the body if there is one. Each pass starts from a
// cleared head, so fields of an interim response do not show up in the final one.
bool read_response(zur_reader *reader, zur_http_response *response, uint64_t max_response_bytes,
                   bool head_request, zarno_url_error *error) {
    uint32_t interim = 0;
    for (;;) {
        clear_head(response);
        if (!read_head(reader, response, error)) {
            return false;
        }
        // Names are stored in lower case, so an exact comparison is the case-insensitive one.
        if (std::strcmp(response->http_version, "HTTP/1.0") == 0 &&
            has_field(response, "transfer-encoding")) {
            return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4004",
                            "HTTP/1.0 response contains Transfer-Encoding");
        }
        // This has to come before the test for 200, as 101 would otherwise be counted as an
        // interim response and the loop would wait for another head.
        if (response->status == 101) {
            return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4004",
                            "HTTP protocol switching is not supported by the URL API");
        }
        if (response->status >= 200) {
            break;
        }
        // The counter is raised before the comparison, so with a maximum of eight the ninth
        // interim response is the one refused.
        if (++interim > ZUR_MAX_INTERIM) {
            return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4004",
                            "HTTP response contains too many interim responses");
        }
    }
    // These responses end with their head even if they carry a Content-Length. Trying to read a
    // body would wait for bytes that HTTP says are not sent.
    if (head_request || response->status == 204 || response->status == 304) {
        return true;
    }
    return zur_http_read_body(reader, response, max_response_bytes, error);
}

}  // namespace

// Wraps read_response so that its many exits share one release of the buffer. Bytes read beyond
// the response are dropped with it. After a failure the response may be partly filled and still
// has to go through zur_http_response_free.
bool zur_http_read_response(zur_reader *reader, zur_http_response *response,
                            uint64_t max_response_bytes, bool head_request,
                            zarno_url_error *error) {
    const bool ok = read_response(reader, response, max_response_bytes, head_request, error);
    zur_reader_free(reader);
    return ok;
}

void zur_http_response_free(zur_http_response *response) {
    if (response == nullptr) {
        return;
    }
    // The names and values must go first, since they are reached through the array freed next. The
    // final memset leaves null pointers and zero counts, so freeing the same response twice does
    // no harm.
    clear_head(response);
    std::free(response->fields);
    std::free(response->body.data);
    std::memset(response, 0, sizeof(*response));
}
