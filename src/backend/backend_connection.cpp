// One accepted connection: receiving and sending under deadlines, closing, and the HTTP
// response writer with its fixed head and JSON error bodies.
//
// Plain and TLS connections keep the same time rules: the read deadline bounds the whole
// request from its first read and the write deadline the whole response from its first write,
// and every wait gets the time left, so a client that trickles bytes cannot hold a worker past
// either.
#include <cstdio>
#include <cstring>

#include "backend/backend_internal.h"
#include "net/net_http_writer.h"
#include "net/net_stream.h"

namespace {

struct reason_row {
    int status;
    const char *phrase;
};

// Looked up by a linear scan, so the order of rows carries no meaning. A status without a row gets
// the fallback phrase of backend_reason_phrase: 418, for example, is sent as "Response".
const reason_row kReasons[] = {
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {422, "Unprocessable Content"},
    {426, "Upgrade Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// Names a handler may not set: the writer owns them.
const char *const kReservedHeaders[] = {"Content-Length", "Connection", "Server",
                                        "Transfer-Encoding", "Content-Type"};

// strchr also finds the terminating zero of its search string, so without the explicit test a NUL
// byte would pass as a token character.
bool token_char(unsigned char c) {
    return ov_ascii_is_alnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_|~`", c) != nullptr);
}

}  // namespace

// Returns the byte count, 0 when the peer ended the stream in order, and -1 for a failure or an
// expired wait. read_deadline is used as found and not set here, so the caller must have set it
// before the first read.
int64_t backend_connection_receive(backend_connection *connection, void *buffer, size_t size) {
    ov_net_stream *stream = &connection->stream;
    const bool tls = stream->tls != nullptr;
    const ov_net_wait wait{connection->read_deadline, 0, false, tls};
    size_t got = 0;
    int detail = 0;
    switch (ov_net_stream_read(stream, buffer, size, wait, &got, &detail)) {
    case OV_NET_IO_DONE:
        return static_cast<int64_t>(got);
    case OV_NET_IO_END:
        return 0;
    case OV_NET_IO_UNCLEAN_END:
    case OV_NET_IO_SOCKET_FAILED:
    case OV_NET_IO_TLS_FAILED:
        // A session that failed may not send close_notify; one whose wait ran out still may.
        if (tls)
            connection->no_close_notify = 1;
        return -1;
    default:
        return -1;
    }
}

// Adds to *sent only after the whole buffer went out; a partly written buffer is not counted.
// Since *sent accumulates over calls, the caller sets it to zero first.
bool backend_send_all(backend_connection *connection, const void *bytes, size_t length,
                      uint64_t *sent) {
    ov_net_stream *stream = &connection->stream;
    const bool tls = stream->tls != nullptr;
    const ov_net_wait wait{connection->write_deadline, 0, false, tls};
    int detail = 0;
    const ov_net_io end = ov_net_stream_write(stream, bytes, length, wait, &detail);
    if (end != OV_NET_IO_DONE) {
        // A write cut short leaves the session mid-record: no close_notify after it.
        if (tls && end != OV_NET_IO_EXPIRED)
            connection->no_close_notify = 1;
        return false;
    }
    if (sent != nullptr)
        *sent += length;
    return true;
}

// close_notify is asked for only when the handshake finished and no earlier read or write set
// no_close_notify, because a broken session may not send another record.
void backend_connection_close(backend_connection *connection) {
    ov_net_stream_close(&connection->stream,
                        !connection->no_close_notify && connection->handshake_done);
}

void backend_connection_close_lingering(backend_connection *connection, uint64_t until_ns) {
    ov_net_stream_close_lingering(&connection->stream,
                                  !connection->no_close_notify && connection->handshake_done,
                                  until_ns);
}

// Does not return null, so the result can go straight into the status line.
const char *backend_reason_phrase(int status) {
    for (const reason_row &row : kReasons) {
        if (row.status == status)
            return row.phrase;
    }
    return "Response";
}

// Null and empty names fail, and so does a name holding a space, colon, CR or LF, since none of
// these is a token character. "X-Id" passes, while "X Id" stops at the space.
bool backend_header_name_valid(const char *text) {
    if (text == nullptr || text[0] == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (!token_char((unsigned char)*text))
            return false;
    }
    return true;
}

bool backend_send_response_raw(const backend_config *config, backend_connection *connection,
                               int status, const char *content_type, const void *body,
                               size_t body_length, bool head, const backend_header *headers,
                               size_t header_count, uint64_t *sent) {
    // Zero means that no write has begun. A deadline already set is kept, so head and body share
    // one limit. The cast comes before the multiplication because 5000 ms is 5,000,000,000 ns,
    // which no longer fits in 32 bits.
    if (connection->write_deadline == 0)
        connection->write_deadline = ov_platform_monotonic_time_ns() +
                                     (uint64_t)config->write_timeout_ms * 1000000u;
    // These statuses carry no body in HTTP, so a body passed with them is dropped and length
    // becomes 0.
    bool bodiless = status < 200 || status == 204 || status == 304;
    size_t length = bodiless ? 0 : body_length;
    const char *server = config->server_name != nullptr && config->server_name[0] != '\0'
                             ? config->server_name
                             : BACKEND_DEFAULT_SERVER_NAME;
    char buffer[BACKEND_RESPONSE_HEAD_BYTES];
    ov_net_http_head_writer writer;
    ov_net_http_head_start(&writer, buffer, sizeof buffer, static_cast<unsigned>(status),
                           backend_reason_phrase(status));
    ov_net_http_head_field(&writer, "Server", server);
    ov_net_http_head_field(&writer, "Connection", "close");
    // For a HEAD request this still gives the full body length, although the body itself is left
    // out further down.
    ov_net_http_head_number(&writer, "Content-Length", length);
    if (content_type != nullptr && content_type[0] != '\0')
        ov_net_http_head_field(&writer, "Content-Type", content_type);
    for (size_t i = 0; i < header_count; ++i) {
        const backend_header &header = headers[i];
        // An unusable header is skipped without failing the response. A CR or LF inside a value
        // would end the field early and turn the rest into a new header line.
        if (!backend_header_name_valid(header.name) ||
            std::strpbrk(header.value, "\r\n") != nullptr)
            continue;
        // A handler's Content-Type in this list is dropped too; the content_type argument is the
        // way to set it.
        bool reserved = false;
        for (const char *name : kReservedHeaders)
            reserved = reserved || backend_ascii_equal(name, header.name);
        if (!reserved)
            ov_net_http_head_field(&writer, header.name, header.value);
    }
    const size_t used = ov_net_http_head_finish(&writer);
    // Nothing has been written at this point, so the caller gets false with *sent unchanged.
    if (used == 0)
        return false;
    if (!backend_send_all(connection, buffer, used, sent))
        return false;
    if (length > 0 && !head && !backend_send_all(connection, body, length, sent))
        return false;
    return true;
}

bool backend_send_json_error(const backend_config *config, backend_connection *connection,
                             int status, const char *error_value, const char *request_id,
                             bool head, uint64_t *sent) {
    char body[BACKEND_SMALL_BODY_BYTES];
    int length = std::snprintf(body, sizeof body, "{\"error\":\"%s\",\"request_id\":\"%s\"}",
                               error_value, request_id);
    // snprintf returns the length the full text needs, so a value equal to the buffer size already
    // means a lost last character. Cut JSON would not parse, so nothing is sent at all.
    if (length < 0 || (size_t)length >= sizeof body)
        return false;
    return backend_send_response_raw(config, connection, status, BACKEND_JSON_TYPE, body,
                                     (size_t)length, head, nullptr, 0, sent);
}
