// One pass of the web host's request loop and the HTTP side of the host: accepting loopback
// connections into the sixteen slots, reading, answering one GET per connection under the
// token path, and the stop rules at the end of the pass.
//
// Every answer closes its connection; only the WebSocket upgrade keeps one open. A request is
// refused while it is read: a slot never holds more than its limit plus one read's room.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/net_http_head.h"
#include "net/net_http_writer.h"
#include "net/net_listen.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/socket.h"
#include "web/web_host_internal.h"

namespace {

constexpr uint64_t kReadRoom = 4096;
constexpr uint64_t kMaxTarget = 4095;
constexpr char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr char kHealth[] = "{\"status\":\"ok\",\"bridge\":\"1.0\"}\n";
constexpr const char *kText = "text/plain; charset=utf-8";

struct extension_type {
    const char *extension;
    const char *type;
};

constexpr extension_type kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
};

bool value_is(const char *value, uint64_t length, const char *expected) {
    return std::strlen(expected) == length && std::memcmp(value, expected, length) == 0;
}

// "127.0.0.1:PORT" or "localhost:PORT", byte for byte, which keeps a DNS-rebound name out.
// Browsers leave ":80" out on port 80, so those forms pass too.
bool host_acceptable(const char *value, uint64_t length, uint16_t port) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "127.0.0.1:%u", static_cast<unsigned>(port));
    if (value_is(value, length, expected))
        return true;
    std::snprintf(expected, sizeof expected, "localhost:%u", static_cast<unsigned>(port));
    if (value_is(value, length, expected))
        return true;
    return port == 80 && (value_is(value, length, "127.0.0.1") || value_is(value, length, "localhost"));
}

bool target_under_token(const char *target, uint64_t length, const char *token) {
    // The comparison takes the same time whatever prefix of the token a guess gets right.
    return length >= 66 && target[0] == '/' && target[65] == '/' &&
           CRYPTO_memcmp(target + 1, token, 64) == 0;
}

void accept_connections(ov_web_host *host) {
    for (;;) {
        sockaddr_storage peer{};
        int code = 0;
        int socket = ov_net_accept(host->listener, &peer, nullptr, &code);
        if (socket < 0) {
            // Short of descriptors or memory, the connection stays in the backlog until a
            // slot's socket closes; the pause keeps the loop from spinning on it meanwhile.
            if (ov_net_accept_shortage(code)) {
                if (host->accept_refusals++ == 0) {
                    char text[256];
                    ov_socket_error_text(code, text, sizeof text);
                    zarno_web_trace(host, "web host paused accepting: %s", text);
                }
                host->accept_resume_ms = zarno_web_now_ms() + OV_WEB_ACCEPT_PAUSE_MS;
            }
            return;
        }
        if (host->accept_refusals != 0) {
            zarno_web_trace(host, "web host resumed accepting after %llu refused accept%s",
                            static_cast<unsigned long long>(host->accept_refusals),
                            host->accept_refusals == 1 ? "" : "s");
            host->accept_refusals = 0;
        }
        if (!ov_net_peer_is_ipv4_loopback(&peer)) {
            ov_socket_close(socket);
            continue;
        }
        if (!zarno_web_adopt_client(host, socket)) {
            zarno_web_send_all(socket, kBusy, sizeof kBusy - 1);
            ov_socket_close(socket);
        }
    }
}

// Reads and drops what an answered client still sends; a bounded number of reads a pass, so
// that one client streaming its input cannot hold the loop. The slot closes at the client's
// end of stream or an error, or later by its drain deadline.
void drain_client(ov_web_host *host, int slot) {
    ov_web_client &client = host->clients[slot];
    char scratch[16384];
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t got = ::recv(client.socket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        web_close_client(host, slot);
        return;
    }
}

// The stop rules, applied after the clients were served. True when the host stopped.
// `woke_ms` is when the poll returned: a request that reached the host while it was busy
// serving another client has been read by then or is read on the next turn, so the time the
// host spent is not held against it.
bool apply_stop_rules(ov_web_host *host, uint64_t woke_ms) {
    const uint64_t now = zarno_web_now_ms();
    bool channel = false;
    for (int slot = 0; slot < OV_WEB_CLIENT_SLOTS; ++slot) {
        ov_web_client &client = host->clients[slot];
        if (client.socket < 0)
            continue;
        if (client.is_websocket) {
            channel = true;
        } else if (client.draining) {
            if (now >= client.drain_deadline_ms)
                web_close_client(host, slot);
        } else if (woke_ms >= client.accepted_ms + OV_WEB_REQUEST_DEADLINE_MS) {
            web_close_client(host, slot);
        }
    }
    if (host->reconnect_deadline_ms != 0) {
        if (channel) {
            host->reconnect_deadline_ms = 0;
        } else if (now >= host->reconnect_deadline_ms) {
            zarno_web_trace(host, "browser reconnect grace period expired");
            host->reconnect_deadline_ms = 0;
            host->stop_requested = 1;
        }
    }
    if (host->idle_timeout_ms != 0 && now >= host->last_activity_ms &&
        now - host->last_activity_ms >= host->idle_timeout_ms) {
        zarno_web_trace(host, "web host idle timeout reached");
        ov_web_host_stop(host);
        return true;
    }
    if (host->stop_requested || zarno_web_stop_signalled()) {
        ov_web_host_stop(host);
        return true;
    }
    return false;
}

}  // namespace

bool zarno_web_adopt_client(ov_web_host *host, int socket) {
    for (ov_web_client &client : host->clients) {
        if (client.socket >= 0)
            continue;
        // Failing to set the time-out leaves the socket usable, only less protected.
        (void)ov_socket_set_timeouts(socket, OV_WEB_SEND_TIMEOUT_MS);
        // Replies go out as a header and a body; without this the second part waits for the
        // browser's delayed acknowledgement, some 40 ms a message.
        const int on = 1;
        (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client = ov_web_client{};
        client.socket = socket;
        client.accepted_ms = zarno_web_now_ms();
        host->last_activity_ms = client.accepted_ms;
        return true;
    }
    return false;
}

void web_close_client(ov_web_host *host, int slot) {
    ov_web_client &client = host->clients[slot];
    const bool channel = client.is_websocket != 0;
    if (client.socket >= 0)
        ov_socket_close(client.socket);
    std::free(client.buffer);
    client = ov_web_client{};
    client.socket = -1;
    if (!channel)
        return;
    zarno_web_trace(host, "WebSocket client disconnected");
    if (!host->exit_on_disconnect || !host->message_seen)
        return;
    for (const ov_web_client &other : host->clients) {
        if (other.socket >= 0 && other.is_websocket)
            return;
    }
    host->reconnect_deadline_ms = zarno_web_now_ms() + OV_WEB_RECONNECT_GRACE_MS;
    zarno_web_trace(host, "last WebSocket disconnected; waiting for browser reconnect");
}

void web_finish_client(ov_web_host *host, int slot) {
    ov_web_client &client = host->clients[slot];
    if (client.socket < 0)
        return;
    // Nothing unread: a close sends the answer's end as any close does, and the slot is free for
    // the next client at once instead of held by one that neither sends nor closes.
    int unread = 0;
    if (::ioctl(client.socket, FIONREAD, &unread) == 0 && unread == 0) {
        web_close_client(host, slot);
        return;
    }
    (void)::shutdown(client.socket, SHUT_WR);
    std::free(client.buffer);
    client.buffer = nullptr;
    client.used = client.capacity = 0;
    client.draining = 1;
    client.drain_deadline_ms = zarno_web_now_ms() + OV_WEB_DRAIN_MS;
}

void zarno_web_service_client(ov_web_host *host, int slot) {
    ov_web_client &client = host->clients[slot];
    if (client.draining) {
        drain_client(host, slot);
        return;
    }
    const uint64_t limit =
        client.is_websocket ? host->max_message_bytes + 32 : host->max_request_bytes;
    if (client.used >= limit) {
        web_close_client(host, slot);
        return;
    }
    if (client.capacity < client.used + kReadRoom + 1) {
        const uint64_t needed = client.used + kReadRoom + 1;
        uint64_t capacity = client.capacity != 0 ? client.capacity * 2 : kReadRoom;
        while (capacity < needed)
            capacity *= 2;
        // Doubling past what the limit can ever need would only hand memory to a hostile peer.
        if (capacity > limit + kReadRoom + 1)
            capacity = limit + kReadRoom + 1;
        auto *grown = static_cast<uint8_t *>(std::realloc(client.buffer, capacity));
        if (grown == nullptr) {
            web_close_client(host, slot);
            return;
        }
        client.buffer = grown;
        client.capacity = capacity;
    }
    int64_t received =
        ov_socket_receive(client.socket, client.buffer + client.used, client.capacity - client.used - 1);
    if (received < 0 && ov_socket_error_interrupted(ov_socket_last_error()))
        return;
    if (received < 1) {
        web_close_client(host, slot);
        return;
    }
    client.used += static_cast<uint64_t>(received);
    client.buffer[client.used] = 0;
    host->last_activity_ms = zarno_web_now_ms();
    ov_web_error error;
    ov_web_error_init(&error);
    if (client.is_websocket) {
        zarno_web_channel_handle(host, slot, &error);
    } else if (client.used > host->max_request_bytes) {
        static constexpr char kBody[] = "Request too large\n";
        web_send_http(host->bound_port, client.socket, 413, "Payload Too Large", kText, kBody,
                      sizeof kBody - 1, false);
        web_finish_client(host, slot);
    } else if (client.used >= 4 && memmem(client.buffer, client.used, "\r\n\r\n", 4) != nullptr) {
        if (!web_process_http(host, slot, &error)) {
            if (error.status != OV_WEB_OK) {
                zarno_web_trace(host, "HTTP client rejected (%s): %s",
                                error.code[0] != '\0' ? error.code : "OVW8006",
                                error.message != nullptr ? error.message
                                                         : ov_web_status_name(error.status));
            }
            web_finish_client(host, slot);
        }
    }
    ov_web_error_free(&error);
}

uint32_t ov_web_host_poll(ov_web_host *host, uint32_t timeout_ms, ov_web_error *error) {
    if (host == nullptr || !host->running) {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                  "a running web host is required");
        return OV_WEB_INVALID_ARGUMENT;
    }
    if (host->stop_requested || zarno_web_stop_signalled()) {
        ov_web_host_stop(host);
        return OV_WEB_STOPPED;
    }
    pollfd waits[OV_WEB_CLIENT_SLOTS + 1];
    int slots[OV_WEB_CLIENT_SLOTS + 1];
    nfds_t count = 0;
    const uint64_t start_ms = zarno_web_now_ms();
    if (start_ms >= host->accept_resume_ms) {
        waits[count] = pollfd{host->listener, POLLIN, 0};
        slots[count++] = -1;
    } else if (host->accept_resume_ms - start_ms < timeout_ms) {
        timeout_ms = static_cast<uint32_t>(host->accept_resume_ms - start_ms);
    }
    for (int slot = 0; slot < OV_WEB_CLIENT_SLOTS; ++slot) {
        if (host->clients[slot].socket >= 0) {
            waits[count] = pollfd{host->clients[slot].socket, POLLIN, 0};
            slots[count++] = slot;
        }
    }
    int ready = ::poll(waits, count, timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int>(timeout_ms));
    if (ready < 0) {
        const int code = errno;
        if (code == EINTR)
            return OV_WEB_OK;
        char text[256];
        ov_socket_error_text(code, text, sizeof text);
        ov_web_internal_error_set(error, OV_WEB_SOCKET_ERROR, "OVW8004",
                                  "web event loop failed: %s", text);
        return OV_WEB_SOCKET_ERROR;
    }
    const uint64_t woke_ms = zarno_web_now_ms();
    if (ready > 0) {
        for (nfds_t i = 0; i < count; ++i) {
            if (slots[i] < 0) {
                if (waits[i].revents != 0)
                    accept_connections(host);
                continue;
            }
            // A hang-up or error reads as end of stream, which closes the slot.
            if (waits[i].revents != 0 && host->clients[slots[i]].socket == waits[i].fd)
                zarno_web_service_client(host, slots[i]);
        }
    }
    return apply_stop_rules(host, woke_ms) ? OV_WEB_STOPPED : OV_WEB_OK;
}

bool web_process_http(ov_web_host *host, int slot, ov_web_error *error) {
    ov_web_client &client = host->clients[slot];
    const char *request = reinterpret_cast<const char *>(client.buffer);
    const uint64_t length = client.used;
    const char *line_end = static_cast<const char *>(memmem(request, length, "\r\n", 2));
    ov_net_http_request_line line;
    const ov_net_http_fault split = ov_net_http_request_line_parse(
        request, static_cast<size_t>(line_end - request), &line);
    if (line.target.bytes == nullptr || line.method.length != 3 ||
        !ov_ascii_iequal_bytes(request, 3, "GET", 3)) {
        static constexpr char kBody[] = "Only GET is supported\n";
        web_send_http(host->bound_port, client.socket, 405, "Method Not Allowed", kText, kBody,
                      sizeof kBody - 1, false);
        return false;
    }
    if (split != OV_NET_HTTP_OK || line.target.length == 0)
        return false;
    const char *target = line.target.bytes;
    const uint64_t target_length = line.target.length;
    uint64_t host_length = 0;
    const char *host_value = web_find_header(request, length, "Host", &host_length);
    if (host_value == nullptr || !host_acceptable(host_value, host_length, host->bound_port)) {
        static constexpr char kBody[] = "Host header rejected\n";
        web_send_http(host->bound_port, client.socket, 403, "Forbidden", kText, kBody,
                      sizeof kBody - 1, false);
        return false;
    }
    if (target_length > kMaxTarget)
        return false;
    if (!target_under_token(target, target_length, host->token)) {
        static constexpr char kBody[] = "Not found\n";
        web_send_http(host->bound_port, client.socket, 404, "Not Found", kText, kBody,
                      sizeof kBody - 1, false);
        return false;
    }
    char path[kMaxTarget + 1];
    uint64_t path_length = target_length - 66;
    std::memcpy(path, target + 66, path_length);
    path[path_length] = '\0';
    char *query = static_cast<char *>(std::memchr(path, '?', path_length));
    if (query != nullptr) {
        *query = '\0';
        path_length = static_cast<uint64_t>(query - path);
    }
    const char *asset_path = path_length != 0 ? path : host->entry_asset;
    if (std::strcmp(asset_path, "__zarno/ws") == 0 || std::strcmp(asset_path, "__orvel/ws") == 0) {
        uint64_t upgrade_length = 0;
        uint64_t connection_length = 0;
        const char *upgrade = web_find_header(request, length, "Upgrade", &upgrade_length);
        const char *connection = web_find_header(request, length, "Connection", &connection_length);
        if (upgrade != nullptr && connection != nullptr &&
            web_header_contains(upgrade, upgrade_length, "websocket") &&
            web_header_contains(connection, connection_length, "upgrade"))
            return web_ws_handshake(host, slot, request, length, error);
    }
    if (std::strcmp(asset_path, "__zarno/health") == 0 ||
        std::strcmp(asset_path, "__orvel/health") == 0) {
        web_send_http(host->bound_port, client.socket, 200, "OK", "application/json; charset=utf-8",
                      kHealth, sizeof kHealth - 1, false);
        return false;
    }
    if (web_safe_asset_path(asset_path)) {
        ov_web_asset asset{};
        if (host->asset_provider(host->user_data, asset_path, &asset) &&
            (asset.data != nullptr || asset.length == 0)) {
            web_send_http(host->bound_port, client.socket, 200, "OK",
                          asset.content_type != nullptr ? asset.content_type
                                                        : web_content_type(asset_path),
                          asset.data, asset.length, asset.cacheable != 0);
        } else {
            static constexpr char kBody[] = "Asset not found\n";
            web_send_http(host->bound_port, client.socket, 404, "Not Found", kText, kBody,
                          sizeof kBody - 1, false);
        }
        return false;
    }
    static constexpr char kBody[] = "Invalid asset path\n";
    web_send_http(host->bound_port, client.socket, 400, "Bad Request", kText, kBody,
                  sizeof kBody - 1, false);
    return false;
}

void web_send_http(uint16_t port, int socket, int status, const char *reason,
                   const char *content_type, const void *body, uint64_t body_length,
                   bool cacheable) {
    char policy[384];
    std::snprintf(policy, sizeof policy,
                  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                  "img-src 'self' data:; connect-src 'self' ws://127.0.0.1:%u ws://localhost:%u; "
                  "object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
                  static_cast<unsigned>(port), static_cast<unsigned>(port));
    char head[2048];
    ov_net_http_head_writer writer;
    ov_net_http_head_start(&writer, head, sizeof head, static_cast<unsigned>(status), reason);
    ov_net_http_head_field(&writer, "Content-Type",
                           content_type != nullptr ? content_type : "application/octet-stream");
    ov_net_http_head_number(&writer, "Content-Length", body_length);
    ov_net_http_head_field(&writer, "Connection", "close");
    ov_net_http_head_field(&writer, "Cache-Control",
                           cacheable ? "private, max-age=3600" : "no-store");
    ov_net_http_head_field(&writer, "Content-Security-Policy", policy);
    ov_net_http_head_field(&writer, "X-Content-Type-Options", "nosniff");
    ov_net_http_head_field(&writer, "Referrer-Policy", "no-referrer");
    ov_net_http_head_field(&writer, "Cross-Origin-Opener-Policy", "same-origin");
    ov_net_http_head_field(&writer, "Cross-Origin-Resource-Policy", "same-origin");
    ov_net_http_head_field(&writer, "Permissions-Policy",
                           "camera=(), microphone=(), geolocation=(), payment=()");
    const size_t length = ov_net_http_head_finish(&writer);
    if (length == 0)
        return;
    if (!zarno_web_send_all(socket, head, length))
        return;
    if (body_length > 0)
        (void)zarno_web_send_all(socket, body, body_length);
}

const char *web_find_header(const char *bytes, uint64_t length, const char *name,
                            uint64_t *value_length) {
    // A lookup that takes what it can: a line ends at its LF (a CR just before it dropped, a CR
    // anywhere else part of the value, so that one in another header cannot hide the Host
    // header), lines without a colon are passed over, and a name matches only as sent (no space
    // before its colon).
    static const ov_net_http_rules kLookup = {true, true, false, false, false, false, 0, 0, true};
    *value_length = 0;
    const char *first = static_cast<const char *>(std::memchr(bytes, '\n', length));
    if (first == nullptr)
        return nullptr;
    ov_net_http_text value{};
    if (!ov_net_http_header_find({first + 1, bytes + length}, &kLookup, name, &value))
        return nullptr;
    *value_length = value.length;
    return value.bytes;
}

// A substring search, not a token-list match: the host has always taken "websocket" and
// "upgrade" anywhere in the value.
bool web_header_contains(const char *value, uint64_t value_length, const char *token) {
    const uint64_t token_length = std::strlen(token);
    if (token_length == 0)
        return true;
    if (value_length < token_length)
        return false;
    for (uint64_t i = 0; i + token_length <= value_length; ++i) {
        if (ov_ascii_iequal_bytes(value + i, token_length, token, token_length))
            return true;
    }
    return false;
}

bool web_safe_asset_path(const char *path) {
    if (path == nullptr || path[0] == '\0' || path[0] == '/')
        return false;
    const char *segment = path;
    for (const char *p = path;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '\0') {
            const size_t length = static_cast<size_t>(p - segment);
            const bool last_after_slash = c == '\0' && length == 0 && p != path;
            if (!last_after_slash &&
                (length == 0 || (length == 1 && segment[0] == '.') ||
                 (length == 2 && segment[0] == '.' && segment[1] == '.')))
                return false;
            if (c == '\0')
                return true;
            segment = p + 1;
            continue;
        }
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '#' || c == '%' || c == '?')
            return false;
    }
}

const char *web_content_type(const char *path) {
    const char *dot = std::strrchr(path, '.');
    if (dot != nullptr) {
        for (const extension_type &row : kContentTypes) {
            if (ov_ascii_iequal(dot, row.extension))
                return row.type;
        }
    }
    return "application/octet-stream";
}
