// One accepted connection: receiving and sending under deadlines, closing, and the HTTP
// response writer with its fixed head and JSON error bodies.
//
// Plain and TLS connections keep the same time rules: the read deadline bounds the whole
// request from its first read and the write deadline the whole response from its first write,
// and every wait gets the time left, so a client that trickles bytes cannot hold a worker past
// either.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "backend/backend_internal.h"

namespace {

struct reason_row {
    int status;
    const char *phrase;
};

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

// Whole milliseconds left until `deadline`, rounded up; 0 when it has passed.
uint32_t ms_left(uint64_t deadline) {
    uint64_t now = ov_platform_monotonic_time_ns();
    if (now >= deadline)
        return 0;
    uint64_t left = (deadline - now + 999999u) / 1000000u;
    return left > UINT32_MAX ? UINT32_MAX : (uint32_t)left;
}

// Waits for the socket until `deadline`: true when it is ready.
bool wait_until(ov_socket socket, bool want_read, bool want_write, uint64_t deadline) {
    uint32_t left = ms_left(deadline);
    if (left == 0)
        return false;
    return ov_socket_wait(socket, want_read, want_write, left, nullptr) == 1;
}

bool token_char(unsigned char c) {
    return ov_ascii_is_alnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_|~`", c) != nullptr);
}

void end_tls(backend_connection *connection) {
    if (connection->tls == nullptr)
        return;
    if (!connection->no_close_notify && connection->handshake_done) {
        ERR_clear_error();
        (void)SSL_shutdown(connection->tls);
    }
    SSL_free(connection->tls);
    connection->tls = nullptr;
    ERR_clear_error();
}

}  // namespace

int64_t backend_connection_receive(backend_connection *connection, void *buffer, size_t size) {
    if (connection->tls == nullptr) {
        for (;;) {
            ssize_t got = recv(connection->socket, buffer, size, MSG_DONTWAIT);
            if (got >= 0)
                return got;
            int error = errno;
            if (error == EINTR)
                continue;
            if (error != EAGAIN && error != EWOULDBLOCK)
                return -1;
            if (!wait_until(connection->socket, true, false, connection->read_deadline))
                return -1;
        }
    }
    int request = size > INT32_MAX ? INT32_MAX : (int)size;
    for (;;) {
        if (ov_platform_monotonic_time_ns() >= connection->read_deadline)
            return -1;
        ERR_clear_error();
        int got = SSL_read(connection->tls, buffer, request);
        if (got > 0)
            return got;
        int reason = SSL_get_error(connection->tls, got);
        if (reason == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
            if (!wait_until(connection->socket, reason == SSL_ERROR_WANT_READ,
                            reason == SSL_ERROR_WANT_WRITE, connection->read_deadline))
                return -1;
            continue;
        }
        connection->no_close_notify = 1;
        return -1;
    }
}

bool backend_send_all(backend_connection *connection, const void *bytes, size_t length,
                      uint64_t *sent) {
    const char *next = static_cast<const char *>(bytes);
    size_t left = length;
    while (left > 0) {
        if (connection->tls == nullptr) {
            ssize_t wrote = send(connection->socket, next, left, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (wrote > 0) {
                next += wrote;
                left -= (size_t)wrote;
                continue;
            }
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                wait_until(connection->socket, false, true, connection->write_deadline))
                continue;
            return false;
        }
        if (ov_platform_monotonic_time_ns() >= connection->write_deadline)
            return false;
        ERR_clear_error();
        int chunk = left > INT32_MAX ? INT32_MAX : (int)left;
        int wrote = SSL_write(connection->tls, next, chunk);
        if (wrote > 0) {
            next += wrote;
            left -= (size_t)wrote;
            continue;
        }
        int reason = SSL_get_error(connection->tls, wrote);
        if ((reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) &&
            wait_until(connection->socket, reason == SSL_ERROR_WANT_READ,
                       reason == SSL_ERROR_WANT_WRITE, connection->write_deadline))
            continue;
        connection->no_close_notify = 1;
        return false;
    }
    if (sent != nullptr)
        *sent += length;
    return true;
}

void backend_connection_close(backend_connection *connection) {
    end_tls(connection);
    if (ov_socket_valid(connection->socket)) {
        ov_socket_shutdown(connection->socket);
        ov_socket_close(connection->socket);
        connection->socket = -1;
    }
}

void backend_connection_close_lingering(backend_connection *connection, uint64_t until_ns) {
    end_tls(connection);
    if (!ov_socket_valid(connection->socket))
        return;
    (void)shutdown(connection->socket, SHUT_WR);
    char scratch[4096];
    for (;;) {
        ssize_t got = recv(connection->socket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && until_ns != 0 &&
            wait_until(connection->socket, true, false, until_ns))
            continue;
        break;
    }
    ov_socket_close(connection->socket);
    connection->socket = -1;
}

const char *backend_reason_phrase(int status) {
    for (const reason_row &row : kReasons) {
        if (row.status == status)
            return row.phrase;
    }
    return "Response";
}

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
    if (connection->write_deadline == 0)
        connection->write_deadline = ov_platform_monotonic_time_ns() +
                                     (uint64_t)config->write_timeout_ms * 1000000u;
    bool bodiless = status < 200 || status == 204 || status == 304;
    size_t length = bodiless ? 0 : body_length;
    const char *server = config->server_name != nullptr && config->server_name[0] != '\0'
                             ? config->server_name
                             : BACKEND_DEFAULT_SERVER_NAME;
    char buffer[BACKEND_RESPONSE_HEAD_BYTES];
    size_t used = 0;
    auto append = [&](const char *format, auto... args) {
        if (used >= sizeof buffer)
            return;
        int wrote = std::snprintf(buffer + used, sizeof buffer - used, format, args...);
        used = wrote < 0 ? sizeof buffer : used + (size_t)wrote;
    };
    append("HTTP/1.1 %d %s\r\nServer: %s\r\nConnection: close\r\nContent-Length: %zu\r\n", status,
           backend_reason_phrase(status), server, length);
    if (content_type != nullptr && content_type[0] != '\0')
        append("Content-Type: %s\r\n", content_type);
    for (size_t i = 0; i < header_count; ++i) {
        const backend_header &header = headers[i];
        if (!backend_header_name_valid(header.name) ||
            std::strpbrk(header.value, "\r\n") != nullptr)
            continue;
        bool reserved = false;
        for (const char *name : kReservedHeaders)
            reserved = reserved || backend_ascii_equal(name, header.name);
        if (!reserved)
            append("%s: %s\r\n", header.name, header.value);
    }
    append("\r\n");
    if (used >= sizeof buffer)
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
    if (length < 0 || (size_t)length >= sizeof body)
        return false;
    return backend_send_response_raw(config, connection, status, BACKEND_JSON_TYPE, body,
                                     (size_t)length, head, nullptr, 0, sent);
}
