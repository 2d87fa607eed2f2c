// One connection slot of the WebSocket server fed from the input, without the reactor thread:
// the first byte chooses the upgrade-request examination or the frame handling of an open
// connection, the rest arrives in pieces whose sizes the input also picks. Budgets are small so
// that pressure paths run. Whatever the bytes, the slot ends in a documented state with every
// charge returned, never a crash or an allocation past the limits.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "network/ws_server/ws_server_internal.h"

namespace {

void drain_events(zsv_server_record *server) {
    while (server->events_head != nullptr) {
        zsv_event *event = server->events_head;
        server->events_head = event->next;
        server->pending_events--;
        zsv_event_free(server, event);
    }
    server->events_tail = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    zsv_options options;
    zsv_options_default(&options);
    options.max_connections = 1;
    options.max_events = 2;
    options.max_message_bytes = 512;
    options.max_connection_bytes = 16384;
    options.max_buffered_bytes = 65536;
    options.ping_interval_ms = 0;
    options.subprotocol[0] = '\0';
    zsv_server_record *server = zarno_ws_server_record_new(&options);
    if (server == nullptr) {
        return 0;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        zarno_ws_server_record_free(server);
        return 0;
    }
    if (!ov_socket_set_nonblocking(pair[0], true)) {
        ::close(pair[0]);
        ::close(pair[1]);
        zarno_ws_server_record_free(server);
        return 0;
    }
    const bool frames = (data[0] & 1) != 0;
    const size_t piece = 1 + data[1];
    data += 2;
    size -= 2;
    zsv_connection *connection = &server->connections[0];
    zsv_slot_open(server, connection, pair[0]);
    if (frames) {
        connection->state = ZSV_OPEN;
        connection->connected_queued = true;
        connection->expires_at = UINT64_MAX;
        connection->auth_deadline = UINT64_MAX;
        connection->last_activity = zsv_now_ms();
    }
    const size_t limit = frames ? options.max_message_bytes + 14 : ZSV_HEAD_LIMIT;
    size_t at = 0;
    for (int round = 0; at < size && round < 64; ++round) {
        if (connection->state != ZSV_OPEN && connection->state != ZSV_CLOSING &&
            connection->state != ZSV_HANDSHAKE) {
            break;
        }
        size_t take = size - at < piece ? size - at : piece;
        if (connection->receive.used + take > limit) {
            take = limit - connection->receive.used;
        }
        if (take > 0 && zsv_buffer_append(server, connection, &connection->receive, data + at,
                                          take, limit)) {
            at += take;
        }
        if (connection->state == ZSV_HANDSHAKE) {
            zsv_examine_request(server, connection);
        } else {
            zsv_frames(server, connection);
        }
        zsv_write(server, connection);
        if (round % 3 == 2) {
            drain_events(server);
        }
        char sink[4096];
        while (::recv(pair[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    // Every charge comes back once the slot has ended and its events are gone.
    zsv_dead(server, connection, 1006, "connection lost", false);
    for (int round = 0; round < 3 && connection->state != ZSV_FREE; ++round) {
        zsv_timers(server, connection);
        drain_events(server);
    }
    if (connection->state != ZSV_FREE || server->buffered_bytes != zsv_fixed_charge(&options)) {
        std::abort();
    }
    ::close(pair[1]);
    zarno_ws_server_record_free(server);
    return 0;
}
