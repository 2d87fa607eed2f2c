// Reading and parsing one HTTP/1.0 or HTTP/1.1 request, and the life of one connection from
// its TLS handshake to its close.
//
//   request   = request-line CRLF *( header-line CRLF ) CRLF [ body ]
//   request-line = method SP target SP version      method: 1-16 of A-Z
//   header-line  = name ":" OWS value OWS           name: token characters
//
// The head is read in chunks of at most 4096 bytes into the worker's buffer, which doubles as
// needed and is kept for the next connection; every limit is enforced while the bytes arrive.
// The parsed request points into that buffer: names are lower-cased and texts end with NULs
// written over the separators, so parsing allocates nothing.
#include <cstdlib>
#include <cstring>

#include "backend/backend_internal.h"
#include "net/net_http_head.h"
#include "net/net_http_list.h"

namespace {

constexpr size_t kChunk = 4096;
// A buffer grown past this for one large request is given back afterwards.
constexpr size_t kKeptBufferBytes = 256 * 1024;

// Makes room for `need` bytes; false when memory runs out.
bool reserve(backend_read_buffer *buffer, size_t need) {
    if (buffer->capacity >= need)
        return true;
    size_t capacity = buffer->capacity == 0 ? kChunk : buffer->capacity;
    while (capacity < need)
        capacity *= 2;
    char *grown = static_cast<char *>(std::realloc(buffer->bytes, capacity));
    if (grown == nullptr)
        return false;
    buffer->bytes = grown;
    buffer->capacity = capacity;
    return true;
}

const char *find_head_end(const char *bytes, size_t from, size_t used) {
    for (size_t i = from; i + 3 < used; ++i) {
        if (bytes[i] == '\r' && bytes[i + 1] == '\n' && bytes[i + 2] == '\r' &&
            bytes[i + 3] == '\n')
            return bytes + i;
    }
    return nullptr;
}

bool backend_parse_content_length(const char *text, uint64_t *out) {
    if (text[0] == '\0')
        return false;
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        if (!ov_ascii_is_digit((unsigned char)*text))
            return false;
        value = value * 10 + (uint64_t)(*text - '0');
        if (value > BACKEND_MAX_CONTENT_LENGTH)
            return false;
    }
    *out = value;
    return true;
}

bool backend_request_add_header(backend_request *request, char *name, const char *value,
                                size_t value_length) {
    if (request->header_count >= BACKEND_MAX_HEADERS)
        return false;
    for (char *c = name; *c != '\0'; ++c)
        *c = (char)ov_ascii_to_lower((unsigned char)*c);
    request->headers[request->header_count++] = {name, value, value_length};
    return true;
}

const char *backend_request_header(const backend_request *request, const char *name) {
    for (uint64_t i = 0; i < request->header_count; ++i) {
        if (backend_ascii_equal(request->headers[i].name, name))
            return request->headers[i].value;
    }
    return nullptr;
}

bool backend_header_contains_token(const char *value) {
    // Elements are trimmed of every ASCII space: a value may keep VT and FF.
    return ov_net_http_list_has(value, std::strlen(value), "application/json", true);
}

// The request line, NUL-terminated in place; 0 or 400.
int parse_request_line(char *line, size_t length, backend_request *request) {
    ov_net_http_request_line parts;
    if (ov_net_http_request_line_parse(line, length, &parts) != OV_NET_HTTP_OK)
        return 400;
    char *method = line;
    char *target = line + (parts.target.bytes - line);
    const char *version = parts.version.bytes;
    method[parts.method.length] = '\0';
    target[parts.target.length] = '\0';
    size_t method_length = parts.method.length;
    if (method_length < 1 || method_length > 16)
        return 400;
    for (size_t i = 0; i < method_length; ++i) {
        if (!ov_ascii_is_upper((unsigned char)method[i]))
            return 400;
    }
    size_t target_length = parts.target.length;
    if (target_length == 0 || target[0] != '/' || target_length > BACKEND_MAX_TARGET_BYTES)
        return 400;
    for (size_t i = 0; i < target_length; ++i) {
        unsigned char c = (unsigned char)target[i];
        if (c < 0x21 || c == '#' || c == 0x7F)
            return 400;
    }
    if (std::strcmp(version, "HTTP/1.1") != 0 && std::strcmp(version, "HTTP/1.0") != 0)
        return 400;
    request->method = method;
    request->target = target;
    request->version = version;
    const char *question = static_cast<const char *>(std::memchr(target, '?', target_length));
    request->path = target;
    request->path_length = question != nullptr ? (size_t)(question - target) : target_length;
    request->query = question != nullptr ? question + 1 : "";
    request->is_head = std::strcmp(method, "HEAD") == 0;
    return 0;
}

// The header lines from `begin` through the empty line that ends at `end`; 0, 400, 500 or 501.
// Each line's meaning is checked before the next line is read, so a bad length or a
// Transfer-Encoding is answered as such even when a later line is malformed. *content_length
// gets the declared length.
int parse_headers(char *begin, char *end, backend_request *request, uint64_t *content_length,
                  bool *has_length) {
    // CR LF lines without NUL, token names with spaces allowed before the colon; value bytes
    // are the routes' concern.
    static const ov_net_http_rules kRules = {false, false, true, true, false, false, 0, 0};
    bool host_seen = false;
    ov_net_http_cursor cursor = {begin, end};
    for (;;) {
        ov_net_http_header header;
        const ov_net_http_fault fault = ov_net_http_header_next(&cursor, &kRules, &header);
        if (fault == OV_NET_HTTP_END)
            break;
        if (fault != OV_NET_HTTP_OK)
            return 400;
        // The texts end with NULs written over the separators after them.
        char *line = begin + (header.name.bytes - begin);
        char *value = begin + (header.value.bytes - begin);
        line[header.name.length] = '\0';
        value[header.value.length] = '\0';
        if (backend_ascii_equal(line, "host")) {
            if (value[0] == '\0' || host_seen)
                return 400;
            host_seen = true;
        } else if (backend_ascii_equal(line, "transfer-encoding")) {
            return 501;
        } else if (backend_ascii_equal(line, "content-length")) {
            uint64_t length = 0;
            if (!backend_parse_content_length(value, &length))
                return 400;
            if (*has_length && length != *content_length)
                return 400;
            *content_length = length;
            *has_length = true;
        }
        if (!backend_request_add_header(request, line, value, header.value.length))
            return 500;
    }
    if (!host_seen && std::strcmp(request->version, "HTTP/1.1") == 0)
        return 400;
    return 0;
}

// Moves the parsed texts that pointed into the old head block to the same offsets in the new.
void rebase(backend_request *request, uintptr_t old_base, size_t head_length, char *bytes) {
    auto move = [&](const char *&text) {
        uintptr_t at = (uintptr_t)text;
        if (at >= old_base && at < old_base + head_length)
            text = bytes + (at - old_base);
    };
    move(request->method);
    move(request->target);
    move(request->path);
    move(request->query);
    move(request->version);
    for (uint64_t i = 0; i < request->header_count; ++i) {
        move(request->headers[i].name);
        move(request->headers[i].value);
    }
}

}  // namespace

const char *backend_read_error_value(int status) {
    switch (status) {
    case 408:
        return "request_timeout";
    case 413:
        return "payload_too_large";
    case 501:
        return "unsupported_transfer_encoding";
    case 500:
        return "internal_server_error";
    default:
        return "bad_request";
    }
}

int backend_read_request(const backend_config *config, backend_connection *connection,
                         backend_read_buffer *buffer, backend_request *request,
                         uint64_t *received) {
    std::memset(request, 0, offsetof(backend_request, headers));
    request->header_count = 0;
    request->body = nullptr;
    request->body_length = 0;
    request->json = 0;
    size_t limit = (size_t)config->max_request_bytes;
    size_t used = 0;
    const char *head_end = nullptr;
    while (head_end == nullptr) {
        size_t want = kChunk;
        if (want > limit - used)
            want = limit - used;
        if (!reserve(buffer, used + want + 1))
            return 500;
        int64_t got = backend_connection_receive(connection, buffer->bytes + used, want);
        if (got < 0)
            return 408;
        if (got == 0)
            return 400;
        size_t from = used >= 3 ? used - 3 : 0;
        used += (size_t)got;
        *received += (uint64_t)got;
        head_end = find_head_end(buffer->bytes, from, used);
        if (head_end == nullptr && (used >= BACKEND_MAX_HEAD_BYTES || used >= limit))
            return 413;
    }
    char *bytes = buffer->bytes;
    size_t head_length = (size_t)(head_end - bytes) + 4;
    char *line_end = nullptr;
    for (char *c = bytes; c < head_end + 2; ++c) {
        if (c[0] == '\r' && c[1] == '\n') {
            line_end = c;
            break;
        }
    }
    *line_end = '\0';
    if (std::memchr(bytes, '\0', (size_t)(line_end - bytes)) != nullptr)
        return 400;
    int status = parse_request_line(bytes, (size_t)(line_end - bytes), request);
    if (status != 0)
        return status;
    uint64_t content_length = 0;
    bool has_length = false;
    status = parse_headers(line_end + 2, bytes + head_length, request, &content_length,
                           &has_length);
    if (status != 0)
        return status;
    const char *type = backend_request_header(request, "content-type");
    request->json = type != nullptr && (backend_header_contains_token(type) ||
                                        std::strncmp(type, "application/json;", 17) == 0);
    if (content_length > config->max_body_bytes || head_length > limit ||
        head_length + content_length > limit)
        return 413;
    size_t total = head_length + (size_t)content_length;
    uintptr_t old_base = (uintptr_t)bytes;
    if (!reserve(buffer, total + 1))
        return 500;
    bytes = buffer->bytes;
    if ((uintptr_t)bytes != old_base)
        rebase(request, old_base, head_length, bytes);
    while (used < total) {
        size_t want = total - used;
        int64_t got = backend_connection_receive(connection, bytes + used, want);
        if (got < 0)
            return 408;
        if (got == 0)
            return 400;
        used += (size_t)got;
        *received += (uint64_t)got;
    }
    if (content_length > 0) {
        bytes[total] = '\0';
        request->body = bytes + head_length;
        request->body_length = content_length;
    }
    return 0;
}

void backend_process_connection(backend_worker *worker, backend_connection *connection) {
    zarno_backend_host *host = worker->host;
    const backend_config &config = host->config;
    backend_counters &counters = host->counters;
    if (host->tls_context != nullptr &&
        !backend_tls_accept(host->tls_context, config.tls_handshake_timeout_ms, connection)) {
        connection->no_close_notify = 1;
        backend_count(counters.client_errors);
        backend_connection_close(connection);
        return;
    }
    connection->read_deadline =
        ov_platform_monotonic_time_ns() + (uint64_t)config.read_timeout_ms * 1000000u;
    unsigned long long sequence = counters.sequence.fetch_add(1) + 1;
    char request_id[64];
    std::snprintf(request_id, sizeof request_id, "%llu-%llu",
                  (unsigned long long)ov_platform_wall_time_ms(), sequence);

    backend_read_buffer buffer = {worker->buffer, worker->buffer_capacity};
    backend_request request;
    uint64_t received = 0;
    int status = backend_read_request(&config, connection, &buffer, &request, &received);
    backend_count(counters.bytes_received, received);
    uint64_t sent = 0;
    if (status != 0) {
        char read_id[48];
        std::snprintf(read_id, sizeof read_id, "%llu-read",
                      (unsigned long long)ov_platform_wall_time_ms());
        (void)backend_send_json_error(&config, connection, status,
                                      backend_read_error_value(status), read_id, false, &sent);
        backend_count(status >= 500 ? counters.server_errors : counters.client_errors);
        backend_count(counters.bytes_sent, sent);
        backend_connection_close_lingering(connection, connection->read_deadline);
    } else {
        std::memcpy(request.remote_address, connection->remote_address,
                    sizeof request.remote_address);
        request.remote_port = connection->remote_port;
        if (config.trace)
            backend_log(host, "[%s] %s %s from %s:%u\n", request_id, request.method,
                        request.target, request.remote_address, (unsigned)request.remote_port);
        backend_answer_request(worker, connection, &request, request_id, &sent);
        backend_count(counters.bytes_sent, sent);
        backend_count(counters.completed);
        backend_connection_close(connection);
    }
    if (buffer.capacity > kKeptBufferBytes) {
        std::free(buffer.bytes);
        buffer.bytes = nullptr;
        buffer.capacity = 0;
    }
    worker->buffer = buffer.bytes;
    worker->buffer_capacity = buffer.capacity;
}
