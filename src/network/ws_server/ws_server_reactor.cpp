// The reactor: one thread per server that accepts loopback connections into the slot table,
// checks each upgrade request, holds it for the application's decision, runs the timers, ends
// connections and turns each step the application must know about into an event.
//
// A pass holds the server mutex from start to end, so the built-ins never see a slot or a
// counter half-changed. Between passes the thread waits at most 5 ms in poll() on the
// listener, the sockets that can make progress and an eventfd the built-ins signal; a socket
// that may not be read for want of budget or event room stays out of the set, so pressure
// never spins. Each connection has a share of a pass (bytes read, frames handled, bytes
// written, ws_server_internal.h); a pass that leaves a connection with bytes it could read or
// whole frames it could handle starts the next one without waiting, so the wait is taken only
// when nothing can move.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/net_http_head.h"
#include "net/net_http_list.h"
#include "net/net_http_writer.h"
#include "net/net_listen.h"
#include "net/net_ws_accept.h"
#include "net/net_ws_frame.h"
#include "network/ws_server/ws_server_internal.h"
#include "runtime/utf8.h"

namespace {

void copy_text(char *to, size_t capacity, const char *from, size_t length) {
    if (length > capacity) {
        length = capacity;
    }
    if (length > 0) {
        std::memcpy(to, from, length);
    }
    to[length] = '\0';
}

const char *rejection_reason(uint32_t status) {
    switch (status) {
        case 401:
            return "UNAUTHORIZED";
        case 403:
            return "FORBIDDEN";
        case 404:
            return "NOT_FOUND";
        case 408:
            return "HANDSHAKE_TIMEOUT";
        default:
            return "INVALID_HANDSHAKE";
    }
}

// The buffers of what was received; the send queue is the caller's to keep or free.
void free_received(zsv_server_record *server, zsv_connection *connection) {
    zsv_buffer_free(server, connection, &connection->receive);
    zsv_buffer_free(server, connection, &connection->message);
    zsv_buffer_free(server, connection, &connection->request);
    connection->message_opcode = 0;
}

void free_connection_memory(zsv_server_record *server, zsv_connection *connection) {
    free_received(server, connection);
    zsv_send_queue_free(server, connection);
}

size_t receive_limit(const zsv_server_record *server, const zsv_connection *connection) {
    if (connection->state == ZSV_HANDSHAKE) {
        return ZSV_HEAD_LIMIT;
    }
    const uint64_t limit = server->options.max_message_bytes + 14;
    return static_cast<size_t>(limit < 139 ? 139 : limit);
}

// The value of header `name` in the lines of a head, trimmed; false when absent.
struct header_view {
    const char *value;
    size_t length;
};

bool trim_equal_lower(const char *name, size_t length, const char *lower) {
    if (std::strlen(lower) != length) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (ov_ascii_to_lower(static_cast<unsigned char>(name[i])) != lower[i]) {
            return false;
        }
    }
    return true;
}

// The headers the handshake rules look at, found while the lines are checked.
struct request_headers {
    header_view host{};
    header_view upgrade{};
    header_view connection{};
    header_view version{};
    header_view key{};
    header_view origin{};
    header_view protocol{};
    bool has_host = false;
    bool has_upgrade = false;
    bool has_connection = false;
    bool has_version = false;
    bool has_key = false;
    bool has_origin = false;
    bool has_protocol = false;
    bool has_body_header = false;
};

void note_header(request_headers *found, const char *name, size_t length, header_view value) {
    struct known {
        const char *name;
        header_view request_headers::*view;
        bool request_headers::*present;
    };
    static const known kKnown[] = {
        {"host", &request_headers::host, &request_headers::has_host},
        {"upgrade", &request_headers::upgrade, &request_headers::has_upgrade},
        {"connection", &request_headers::connection, &request_headers::has_connection},
        {"sec-websocket-version", &request_headers::version, &request_headers::has_version},
        {"sec-websocket-key", &request_headers::key, &request_headers::has_key},
        {"origin", &request_headers::origin, &request_headers::has_origin},
        {"sec-websocket-protocol", &request_headers::protocol, &request_headers::has_protocol},
    };
    for (const known &row : kKnown) {
        if (trim_equal_lower(name, length, row.name)) {
            found->*(row.view) = value;
            found->*(row.present) = true;
            return;
        }
    }
    if (trim_equal_lower(name, length, "content-length") ||
        trim_equal_lower(name, length, "transfer-encoding")) {
        found->has_body_header = true;
    }
}

bool view_equals(header_view view, const char *text) {
    return view.length == std::strlen(text) && std::memcmp(view.value, text, view.length) == 0;
}

bool protocol_list_valid(header_view list) {
    const char *end = list.value + list.length;
    for (const char *at = list.value; at != nullptr;) {
        const char *first = nullptr;
        const char *last = nullptr;
        at = zsv_list_element(at, end, &first, &last);
        if (!zsv_token_n(first, static_cast<size_t>(last - first))) {
            return false;
        }
    }
    return true;
}

// The upgrade rules; false rejects with 400.
bool request_acceptable(zsv_server_record *server, zsv_connection *connection, const char *head,
                        size_t head_length) {
    if (std::memchr(head, '\0', head_length) != nullptr) {
        return false;
    }
    // CR LF lines; at most 32 header lines, each named once with a token of at most 64 bytes
    // and a value of at most 2048 bytes without control bytes.
    static const ov_net_http_rules kRules = {false, false, false, false, true, true, 64, 2048};
    ov_net_http_header headers[32];
    ov_net_http_request_head parsed{};
    parsed.headers = headers;
    parsed.capacity = sizeof headers / sizeof headers[0];
    if (ov_net_http_request_head_parse(head, head_length, &kRules, &parsed) != OV_NET_HTTP_OK ||
        parsed.count == 0) {
        return false;
    }
    const size_t path_length = std::strlen(server->options.path);
    const ov_net_http_text line = parsed.start_line;
    if (line.length != 4 + path_length + 9 ||  // "GET " path " HTTP/1.1"
        std::memcmp(line.bytes, "GET ", 4) != 0 ||
        std::memcmp(line.bytes + 4, server->options.path, path_length) != 0 ||
        std::memcmp(line.bytes + 4 + path_length, " HTTP/1.1", 9) != 0) {
        return false;
    }
    request_headers found;
    for (size_t i = 0; i < parsed.count; ++i) {
        note_header(&found, headers[i].name.bytes, headers[i].name.length,
                    {headers[i].value.bytes, headers[i].value.length});
    }
    if (found.has_body_header) {
        return false;
    }
    if (!found.has_host || found.host.length == 0 || !found.has_upgrade ||
        found.upgrade.length != 9 || !trim_equal_lower(found.upgrade.value, 9, "websocket") ||
        !found.has_connection) {
        return false;
    }
    if (!ov_net_http_list_has(found.connection.value, found.connection.length, "upgrade",
                              false)) {
        return false;
    }
    if (!ov_net_ws_upgrade_check(found.has_version ? found.version.value : nullptr,
                                 found.version.length, found.has_key ? found.key.value : nullptr,
                                 found.key.length, OV_NET_WS_KEY_NONCE, connection->accept)) {
        return false;
    }
    if (server->options.origin[0] != '\0' &&
        (!found.has_origin || !view_equals(found.origin, server->options.origin))) {
        return false;
    }
    if (found.protocol.length > ZSV_OFFERED_MAX) {
        return false;
    }
    if (found.protocol.length > 0 && !protocol_list_valid(found.protocol)) {
        return false;
    }
    copy_text(connection->offered, ZSV_OFFERED_MAX, found.protocol.value, found.protocol.length);
    if (server->options.subprotocol[0] != '\0' &&
        !zsv_has_token(connection->offered, server->options.subprotocol, false)) {
        return false;
    }
    return true;
}

// Whether the connection holds input the server has not got to: bytes in the socket, or a
// whole frame in the receive buffer. Half a frame with nothing behind it is the peer's silence.
bool input_waiting(const zsv_connection *connection) {
    int available = 0;
    if (::ioctl(connection->socket, FIONREAD, &available) == 0 && available > 0) {
        return true;
    }
    const zsv_buffer *buffer = &connection->receive;
    ov_net_ws_header frame;
    return buffer->used >= 2 &&
           ov_net_ws_header_decode(buffer->data, buffer->used, &frame) == OV_NET_WS_HEADER &&
           frame.size <= buffer->used && frame.length <= buffer->used - frame.size;
}

// Whether a charge of `bytes` would fit both budgets; unlike zsv_charge it counts no pressure.
bool budget_fits(const zsv_server_record *server, const zsv_connection *connection,
                 uint64_t bytes) {
    return bytes <= server->options.max_buffered_bytes - server->buffered_bytes &&
           bytes <= server->options.max_connection_bytes - connection->charged;
}

void socket_lost(zsv_server_record *server, zsv_connection *connection) {
    zsv_dead(server, connection, OV_NET_WS_CLOSE_ABNORMAL, "connection lost", false);
}

bool accepting(const zsv_server_record *server) {
    return server->accept_resume_ms == 0 || zsv_now_ms() >= server->accept_resume_ms;
}

void accept_pending(zsv_server_record *server) {
    const uint32_t slots = server->options.max_connections;
    if (!accepting(server)) {
        return;
    }
    // An accept that finds no one still costs the kernel a socket made and thrown away, and
    // passes can follow each other by the thousand while a connection is busy.
    const uint64_t now = zsv_now_ms();
    if (!server->listener_ready && now - server->accept_tried_ms < 1) {
        return;
    }
    server->listener_ready = false;
    server->accept_tried_ms = now;
    for (size_t attempt = 0; attempt < ZSV_PASS_ACCEPTS; ++attempt) {
        zsv_connection *free_slot = nullptr;
        for (uint32_t i = 0; i < slots && free_slot == nullptr; ++i) {
            if (server->connections[i].state == ZSV_FREE) {
                free_slot = &server->connections[i];
            }
        }
        if (free_slot == nullptr) {
            return;
        }
        sockaddr_storage peer{};
        int code = 0;
        const int socket = ov_net_accept(server->listener, &peer, nullptr, &code);
        if (socket < 0) {
            // Short of descriptors or memory, the client waits in the backlog like one that
            // finds every slot taken. That is the process's shortage, not the server's budget,
            // so PressureCount (which tells a script its own reading is too slow) leaves it out.
            if (ov_net_accept_shortage(code)) {
                server->accept_resume_ms = zsv_now_ms() + ZSV_ACCEPT_PAUSE_MS;
            }
            return;
        }
        server->accept_resume_ms = 0;
        server->listener_ready = attempt + 1 == ZSV_PASS_ACCEPTS;  // more may be waiting
        if (!ov_net_peer_is_ipv4_loopback(&peer) || !ov_socket_set_nonblocking(socket, true)) {
            ov_socket_close(socket);
            continue;
        }
        // Messages are written as whole frames; holding a frame's tail back for the peer's
        // delayed acknowledgement would add tens of milliseconds to every large message.
        const int on = 1;
        if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            // Only latency suffers.
        }
        zsv_slot_open(server, free_slot, socket);
    }
}

// Whether the slot can make progress from its socket, for the poll set.
short poll_interest(const zsv_server_record *server, const zsv_connection *connection) {
    short events = 0;
    if (connection->send_head != nullptr) {
        events |= POLLOUT;
    }
    switch (connection->state) {
        case ZSV_HANDSHAKE:
        case ZSV_AUTHORIZATION_PENDING:
        case ZSV_UPGRADING:
            events |= POLLIN;
            break;
        case ZSV_OPEN:
            if (connection->connected_queued &&
                server->pending_events < server->options.max_events &&
                connection->receive.used < receive_limit(server, connection) &&
                server->buffered_bytes < server->options.max_buffered_bytes &&
                connection->charged < server->options.max_connection_bytes) {
                events |= POLLIN;
            }
            break;
        case ZSV_CLOSING:
            if (connection->receive.used < receive_limit(server, connection)) {
                events |= POLLIN;
            }
            break;
        default:
            break;
    }
    return events;
}

// Lets the application's threads in between two passes: a WSNEXT that an event of this pass
// woke, and the built-ins waiting for the mutex. Passes that follow each other at once (work
// left over, or a wait that ends at once on a writable socket) would otherwise hold the mutex
// nearly all the time, and a waiter woken by its release would find it taken again; the
// application is to wait at most for the rest of one pass. Each hand-over waits at most
// ZSV_HANDOVER_MS for a waiter that does not come.
void hand_over(zsv_server_record *server) {
    if (server->next_waiting > 0 && server->events_head != nullptr) {
        (void)ov_platform_condition_wait_ms(server->condition, server->mutex, ZSV_HANDOVER_MS);
    }
    if (server->contenders.load(std::memory_order_acquire) > 0) {
        server->handing_over = true;
        const uint64_t until = zsv_now_ms() + ZSV_HANDOVER_MS;
        while (server->contenders.load(std::memory_order_acquire) > 0 && zsv_now_ms() < until) {
            (void)ov_platform_condition_wait_ms(server->handover, server->mutex,
                                                until - zsv_now_ms());
        }
        server->handing_over = false;
    }
}

void wait_for_work(zsv_server_record *server) {
    hand_over(server);
    if (server->again || server->stopping) {
        server->again = false;
        return;
    }
    const uint32_t slots = server->options.max_connections;
    pollfd set[66];
    nfds_t used = 0;
    set[used++] = {server->wake, POLLIN, 0};
    bool has_free = false;
    for (uint32_t i = 0; i < slots; ++i) {
        const zsv_connection *connection = &server->connections[i];
        if (connection->state == ZSV_FREE) {
            has_free = true;
            continue;
        }
        const short events = poll_interest(server, connection);
        if (events != 0 && ov_socket_valid(connection->socket)) {
            set[used++] = {connection->socket, events, 0};
        }
    }
    nfds_t listener_at = 0;
    if (has_free && accepting(server)) {
        listener_at = used;
        set[used++] = {server->listener, POLLIN, 0};
    }
    ov_platform_mutex_unlock(server->mutex);
    // Sockets are only read by this thread and closed under the mutex by this thread (the
    // finalizer closes them after the join), so the set stays valid while unlocked.
    if (::poll(set, used, static_cast<int>(ZSV_PASS_WAIT_MS)) > 0 && (set[0].revents & POLLIN)) {
        uint64_t drained = 0;
        if (::read(server->wake, &drained, sizeof drained) < 0) {
            drained = 0;
        }
    }
    ov_platform_mutex_lock(server->mutex);
    server->listener_ready = listener_at != 0 && (set[listener_at].revents & POLLIN) != 0;
}

void serve_slot(zsv_server_record *server, zsv_connection *connection) {
    zsv_timers(server, connection);
    if (connection->state == ZSV_OPEN || connection->state == ZSV_CLOSING) {
        zsv_frames(server, connection);
    }
    if (connection->state >= ZSV_HANDSHAKE && connection->state <= ZSV_REJECTING) {
        zsv_read(server, connection);
    }
    if (connection->state >= ZSV_HANDSHAKE && connection->state <= ZSV_REJECTING) {
        zsv_write(server, connection);
    }
}

}  // namespace

uint64_t zsv_now_ms(void) {
    return ov_platform_monotonic_time_ns() / 1000000u;
}

bool zsv_charge(zsv_server_record *server, zsv_connection *connection, uint64_t bytes) {
    const bool server_fits = bytes <= server->options.max_buffered_bytes - server->buffered_bytes;
    const bool connection_fits =
        connection == nullptr ||
        bytes <= server->options.max_connection_bytes - connection->charged;
    if (!server_fits || !connection_fits) {
        server->pressure_count++;
        return false;
    }
    server->buffered_bytes += bytes;
    if (server->buffered_bytes > server->peak_buffered_bytes) {
        server->peak_buffered_bytes = server->buffered_bytes;
    }
    if (connection != nullptr) {
        connection->charged += bytes;
    }
    return true;
}

void zsv_uncharge(zsv_server_record *server, zsv_connection *connection, uint64_t bytes) {
    server->buffered_bytes -= bytes;
    if (connection != nullptr) {
        connection->charged -= bytes;
    }
}

bool zsv_buffer_append(zsv_server_record *server, zsv_connection *connection, zsv_buffer *buffer,
                       const uint8_t *bytes, size_t length, size_t limit) {
    if (length > limit || buffer->used > limit - length) {
        return false;
    }
    const size_t needed = buffer->used + length;
    if (needed > buffer->capacity) {
        size_t target = needed;
        if (buffer->used > 0) {
            const size_t doubled = buffer->capacity <= limit / 2 ? buffer->capacity * 2 : limit;
            if (doubled > needed && budget_fits(server, connection, doubled - buffer->capacity)) {
                target = doubled;
            }
        }
        const size_t growth = target - buffer->capacity;
        if (!zsv_charge(server, connection, growth)) {
            return false;
        }
        uint8_t *grown = static_cast<uint8_t *>(std::realloc(buffer->data, target));
        if (grown == nullptr) {
            zsv_uncharge(server, connection, growth);
            return false;
        }
        buffer->data = grown;
        buffer->capacity = target;
    }
    if (length > 0) {
        std::memcpy(buffer->data + buffer->used, bytes, length);
    }
    buffer->used = needed;
    return true;
}

void zsv_buffer_trim(zsv_server_record *server, zsv_connection *connection, zsv_buffer *buffer) {
    if (buffer->used == 0 || buffer->capacity == buffer->used) {
        return;
    }
    uint8_t *shrunk = static_cast<uint8_t *>(std::realloc(buffer->data, buffer->used));
    if (shrunk == nullptr) {
        return;
    }
    zsv_uncharge(server, connection, buffer->capacity - buffer->used);
    buffer->data = shrunk;
    buffer->capacity = buffer->used;
}

void zsv_buffer_free(zsv_server_record *server, zsv_connection *connection, zsv_buffer *buffer) {
    if (buffer->capacity > 0) {
        zsv_uncharge(server, connection, buffer->capacity);
    }
    std::free(buffer->data);
    *buffer = zsv_buffer{};
}

bool zsv_event_push_impl(zsv_server_record *server, zsv_connection *connection, uint32_t kind,
                         const uint8_t *data, size_t length, uint16_t code, const char *reason,
                         bool clean, zsv_buffer *moved) {
    const uint64_t data_charge = moved != nullptr ? 0 : length;
    if (server->pending_events >= server->options.max_events ||
        !zsv_charge(server, nullptr, ZSV_EVENT_CHARGE + data_charge)) {
        if (server->pending_events >= server->options.max_events) {
            server->pressure_count++;
        }
        return false;
    }
    zsv_event *event = static_cast<zsv_event *>(std::calloc(1, sizeof(zsv_event)));
    uint8_t *copy = nullptr;
    if (event != nullptr && moved == nullptr && length > 0) {
        copy = static_cast<uint8_t *>(std::malloc(length));
    }
    if (event == nullptr || (moved == nullptr && length > 0 && copy == nullptr)) {
        std::free(event);
        zsv_uncharge(server, nullptr, ZSV_EVENT_CHARGE + data_charge);
        server->pressure_count++;
        return false;
    }
    event->kind = kind;
    event->charged = ZSV_EVENT_CHARGE + data_charge;
    if (moved != nullptr) {
        // The assembly buffer's charge moves from the connection to the event.
        event->data = moved->data;
        event->length = moved->used;
        event->charged += moved->capacity;
        connection->charged -= moved->capacity;
        *moved = zsv_buffer{};
    } else if (length > 0) {
        std::memcpy(copy, data, length);
        event->data = copy;
        event->length = length;
    }
    event->connection_id = connection->id;
    event->expires_at = connection->expires_at;
    event->timestamp = ov_platform_wall_time_ms();
    event->code = code;
    event->clean = clean;
    std::memcpy(event->identity, connection->identity, sizeof event->identity);
    std::memcpy(event->subprotocol, connection->subprotocol, sizeof event->subprotocol);
    if (reason != nullptr) {
        copy_text(event->reason, ZSV_REASON_MAX, reason, std::strlen(reason));
    }
    if (server->events_tail != nullptr) {
        server->events_tail->next = event;
    } else {
        server->events_head = event;
    }
    server->events_tail = event;
    server->pending_events++;
    server->event_bytes += event->charged;
    ov_platform_condition_broadcast(server->condition);
    return true;
}

void zsv_event_free(zsv_server_record *server, zsv_event *event) {
    zsv_uncharge(server, nullptr, event->charged);
    server->event_bytes -= event->charged;
    std::free(event->data);
    std::free(event);
}

void zsv_lock(zsv_server_record *server) {
    server->contenders.fetch_add(1, std::memory_order_acq_rel);
    ov_platform_mutex_lock(server->mutex);
    server->contenders.fetch_sub(1, std::memory_order_acq_rel);
}

void zsv_release_handover(zsv_server_record *server) {
    if (server->handing_over && server->contenders.load(std::memory_order_acquire) == 0) {
        ov_platform_condition_signal(server->handover);
    }
}

void zsv_unlock(zsv_server_record *server) {
    zsv_release_handover(server);
    ov_platform_mutex_unlock(server->mutex);
}

void zsv_wake(zsv_server_record *server) {
    if (server->wake >= 0) {
        const uint64_t one = 1;
        if (::write(server->wake, &one, sizeof one) < 0) {
            // A full counter already wakes the reactor.
        }
    }
}

void zsv_slot_open(zsv_server_record *server, zsv_connection *connection, ov_socket socket) {
    *connection = zsv_connection{};
    connection->socket = socket;
    connection->state = ZSV_HANDSHAKE;
    connection->id = server->next_connection_id++;
    connection->accepted_at = zsv_now_ms();
    connection->last_activity = connection->accepted_at;
    server->accepted_connections++;
}

void zsv_http_reject(zsv_server_record *server, zsv_connection *connection, uint32_t status) {
    const char *reason = rejection_reason(status);
    char body[64];
    const int body_length = std::snprintf(body, sizeof body, "{\"ok\":false,\"error\":\"%s\"}",
                                          reason);
    char answer[512];
    ov_net_http_head_writer writer;
    ov_net_http_head_start(&writer, answer, sizeof answer, status, "Rejected");
    ov_net_http_head_field(&writer, "Connection", "close");
    ov_net_http_head_field(&writer, "Content-Type", "application/json; charset=utf-8");
    ov_net_http_head_field(&writer, "Cache-Control", "no-store");
    ov_net_http_head_field(&writer, "X-Content-Type-Options", "nosniff");
    ov_net_http_head_number(&writer, "Content-Length", static_cast<uint64_t>(body_length));
    // The head and the short body fit the room with a wide margin.
    size_t answer_length = ov_net_http_head_finish(&writer);
    std::memcpy(answer + answer_length, body, static_cast<size_t>(body_length));
    answer_length += static_cast<size_t>(body_length);
    free_connection_memory(server, connection);
    connection->close_code = static_cast<uint16_t>(status);
    copy_text(connection->close_reason, ZSV_REASON_MAX, reason, std::strlen(reason));
    server->rejected_connections++;
    if (!zsv_queue_raw(server, connection, reinterpret_cast<const uint8_t *>(answer),
                       static_cast<size_t>(answer_length))) {
        zsv_dead(server, connection, connection->close_code, connection->close_reason, false);
        return;
    }
    connection->state = ZSV_REJECTING;
    connection->linger_deadline = zsv_now_ms() + ZSV_LINGER_MS;
}

void zsv_start_close(zsv_server_record *server, zsv_connection *connection, uint16_t code,
                     const char *reason, bool end_after_flush) {
    if (connection->state == ZSV_CLOSING) {
        return;
    }
    if (connection->state != ZSV_OPEN) {
        zsv_dead(server, connection, code, reason, false);
        return;
    }
    // Bytes not yet read as frames are dropped; what the application queued is written before
    // the close frame, within the linger.
    free_received(server, connection);
    connection->close_code = code;
    copy_text(connection->close_reason, ZSV_REASON_MAX, reason, std::strlen(reason));
    connection->clean = false;
    if (!zsv_queue_close_frame(server, connection)) {
        if (connection->send_head == nullptr) {
            zsv_dead(server, connection, code, connection->close_reason, false);
            return;
        }
        // A queue that fills the connection's room: the frame follows once it is written.
        connection->close_waiting = true;
    }
    connection->state = ZSV_CLOSING;
    connection->linger_deadline = zsv_now_ms() + ZSV_LINGER_MS;
    connection->end_after_flush = end_after_flush;
}

void zsv_end_authorization(zsv_server_record *server, zsv_connection *connection,
                           const char *reason) {
    zsv_send_queue_drop_unsent(server, connection);
    zsv_start_close(server, connection, OV_NET_WS_CLOSE_POLICY, reason, false);
}

void zsv_dead(zsv_server_record *server, zsv_connection *connection, uint16_t code,
              const char *reason, bool clean) {
    if (connection->state == ZSV_FREE || connection->state == ZSV_CLOSED) {
        return;
    }
    if (reason != connection->close_reason) {
        copy_text(connection->close_reason, ZSV_REASON_MAX, reason, std::strlen(reason));
    }
    ov_socket_shutdown(connection->socket);
    ov_socket_close(connection->socket);
    connection->socket = -1;
    free_connection_memory(server, connection);
    connection->state = ZSV_CLOSED;
    connection->close_code = code;
    connection->clean = clean;
    server->closed_connections++;
    server->again = true;
}

void zsv_examine_request(zsv_server_record *server, zsv_connection *connection) {
    zsv_buffer *buffer = &connection->receive;
    const char *bytes = reinterpret_cast<const char *>(buffer->data);
    const char *mark = static_cast<const char *>(::memmem(bytes, buffer->used, "\r\n\r\n", 4));
    if (mark == nullptr) {
        if (buffer->used >= ZSV_HEAD_LIMIT) {
            zsv_http_reject(server, connection, 400);
        }
        return;
    }
    // Nothing may follow the head: a client that sends before the 101 is not speaking the
    // protocol, and bytes read now would be taken for frames.
    if (mark + 4 != bytes + buffer->used ||
        !request_acceptable(server, connection, bytes, buffer->used)) {
        zsv_http_reject(server, connection, 400);
        return;
    }
    connection->request = *buffer;
    *buffer = zsv_buffer{};
    connection->state = ZSV_AUTHORIZATION_PENDING;
}

void zsv_read(zsv_server_record *server, zsv_connection *connection) {
    const uint32_t state = connection->state;
    if (state == ZSV_REJECTING) {
        return;
    }
    if (state == ZSV_AUTHORIZATION_PENDING || state == ZSV_UPGRADING) {
        uint8_t byte = 0;
        const ssize_t got = ::recv(connection->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) {
            zsv_http_reject(server, connection, 400);
        } else if (got == 0) {
            socket_lost(server, connection);
        } else {
            const int error = ov_socket_last_error();
            if (!ov_socket_error_would_block(error) && !ov_socket_error_interrupted(error)) {
                socket_lost(server, connection);
            }
        }
        return;
    }
    if (state == ZSV_OPEN && (!connection->connected_queued ||
                              server->pending_events >= server->options.max_events)) {
        return;
    }
    if (connection->frames_pending) {
        return;
    }
    const size_t limit = receive_limit(server, connection);
    zsv_buffer *buffer = &connection->receive;
    if (buffer->used >= limit) {
        if (state == ZSV_HANDSHAKE) {
            zsv_http_reject(server, connection, 400);
        }
        return;
    }
    const uint64_t server_free = server->options.max_buffered_bytes - server->buffered_bytes;
    const uint64_t connection_free = server->options.max_connection_bytes - connection->charged;
    const uint64_t room = (server_free < connection_free ? server_free : connection_free) +
                          (buffer->capacity - buffer->used);
    if (room == 0) {
        server->pressure_count++;
        return;
    }
    size_t want = ZSV_PASS_READ;
    if (room < want) {
        want = static_cast<size_t>(room);
    }
    if (limit - buffer->used < want) {
        want = limit - buffer->used;
    }
    uint8_t bytes[ZSV_PASS_READ];
    const int64_t got = ov_socket_receive(connection->socket, bytes, want);
    if (got < 0) {
        const int error = ov_socket_last_error();
        if (!ov_socket_error_would_block(error) && !ov_socket_error_interrupted(error)) {
            socket_lost(server, connection);
        }
        return;
    }
    if (got == 0) {
        socket_lost(server, connection);
        return;
    }
    if (!zsv_buffer_append(server, connection, buffer, bytes, static_cast<size_t>(got), limit)) {
        zsv_dead(server, connection, OV_NET_WS_CLOSE_INTERNAL_ERROR, "buffer unavailable", false);
        return;
    }
    connection->last_activity = zsv_now_ms();
    server->again = true;
    if (state == ZSV_HANDSHAKE) {
        zsv_examine_request(server, connection);
    }
}

void zsv_timers(zsv_server_record *server, zsv_connection *connection) {
    const uint64_t now = zsv_now_ms();
    switch (connection->state) {
        case ZSV_HANDSHAKE:
        case ZSV_AUTHORIZATION_PENDING:
        case ZSV_UPGRADING:
            if (now - connection->accepted_at >= server->options.handshake_timeout_ms) {
                zsv_http_reject(server, connection, 408);
                return;
            }
            break;
        case ZSV_OPEN:
            if (ov_platform_wall_time_ms() >= connection->expires_at ||
                now >= connection->auth_deadline) {
                zsv_end_authorization(server, connection, "authorization expired");
                return;
            }
            break;
        case ZSV_CLOSING:
        case ZSV_REJECTING:
            if (now >= connection->linger_deadline) {
                zsv_dead(server, connection, connection->close_code, connection->close_reason,
                         false);
            }
            break;
        default:
            break;
    }
    if (connection->state == ZSV_AUTHORIZATION_PENDING && !connection->request_queued) {
        if (zsv_event_push_impl(server, connection, ZSV_EVENT_REQUEST, connection->request.data,
                                connection->request.used, 0, nullptr, false, nullptr)) {
            zsv_buffer_free(server, connection, &connection->request);
            connection->request_queued = true;
        }
    }
    if (connection->state == ZSV_OPEN) {
        if (!connection->connected_queued) {
            connection->connected_queued = zsv_event_push_impl(
                server, connection, ZSV_EVENT_CONNECTED, nullptr, 0, 0, nullptr, false, nullptr);
        }
        const uint64_t interval = server->options.ping_interval_ms;
        const bool idle = now - connection->last_activity >= server->options.idle_timeout_ms;
        const bool pong_late = connection->ping_outstanding && now >= connection->pong_deadline;
        if ((idle || pong_late) && input_waiting(connection)) {
            // The peer has spoken and the server has not yet listened (its share of the pass,
            // or the application's event queue, held the bytes back): the silence is not the
            // peer's, and its pong may be among those bytes.
        } else if (idle) {
            zsv_start_close(server, connection, OV_NET_WS_CLOSE_GOING_AWAY, "idle timeout", false);
        } else if (!connection->ping_outstanding && interval != 0 &&
                   now - connection->last_ping >= interval) {
            uint8_t payload[8];
            if (!ov_socket_random_bytes(payload, sizeof payload)) {
                zsv_start_close(server, connection, OV_NET_WS_CLOSE_INTERNAL_ERROR,
                                "provider failure", true);
            } else if (zsv_queue_frame(server, connection, OV_NET_WS_OPCODE_PING, payload,
                                       sizeof payload, nullptr)) {
                std::memcpy(connection->ping_payload, payload, sizeof payload);
                connection->ping_outstanding = true;
                connection->last_ping = now;
                connection->pong_deadline = now + server->options.ping_timeout_ms;
            }
        } else if (pong_late) {
            zsv_start_close(server, connection, OV_NET_WS_CLOSE_GOING_AWAY, "pong timeout", false);
        }
    }
    if (connection->state == ZSV_CLOSED) {
        const uint16_t code = connection->close_code;
        if (code != OV_NET_WS_CLOSE_NORMAL && code != OV_NET_WS_CLOSE_GOING_AWAY &&
            !connection->error_queued) {
            connection->error_queued =
                zsv_event_push_impl(server, connection, ZSV_EVENT_ERROR, nullptr, 0, code,
                                    connection->close_reason, false, nullptr);
            if (!connection->error_queued) {
                return;
            }
        }
        if (zsv_event_push_impl(server, connection, ZSV_EVENT_CLOSED, nullptr, 0, code,
                                connection->close_reason, connection->clean, nullptr)) {
            *connection = zsv_connection{};
            connection->socket = -1;
        }
    }
}

const char *zsv_state_name(uint32_t state) {
    static const char *const kNames[] = {"free",    "handshake", "authorization_pending",
                                         "upgrading", "open",    "closing",
                                         "closing", "closed"};
    return state < 8 ? kNames[state] : "closed";
}

void *zsv_worker(void *argument) {
    zsv_server_record *server = static_cast<zsv_server_record *>(argument);
    ov_platform_mutex_lock(server->mutex);
    while (!server->stopping) {
        accept_pending(server);
        for (uint32_t i = 0; i < server->options.max_connections; ++i) {
            zsv_connection *connection = &server->connections[i];
            if (connection->state != ZSV_FREE) {
                serve_slot(server, connection);
            }
        }
        if (server->stopping) {
            break;
        }
        wait_for_work(server);
    }
    ov_platform_mutex_unlock(server->mutex);
    return nullptr;
}
