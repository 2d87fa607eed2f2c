// A server's life: creation (listener, reactor, native resource), the event MAPs WSNEXT hands
// out, and the finalizer that stops the reactor and ends every connection.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "net/net_listen.h"
#include "network/ws_server/ws_server_internal.h"
#include "runtime/native_resource.h"

namespace {

// Builds one WebSocket server, feeds its events to the application and tears it down again.
// zsv_create settles the options, allocates the record, opens the listener, wraps the record in a
// native resource and starts zsv_worker last. The reactor queues events in the record; zsv_next
// takes them from the head and turns them into MAPs, both under the record's mutex. Teardown goes
// through zsv_finalizer: flag, join, goodbye frames, then zarno_ws_server_record_free, which takes
// no lock and so must come after the join.
constexpr const char *kTypeName = "zarno.websocket.server";

bool fail(zarno_builtin_error *pair, const char *code, const char *message) {
    pair->code = code;
    pair->message = message;
    return false;
}

// As many connections may wait to be accepted as the server may hold at once.
bool listen_loopback(zsv_server_record *server) {
    ov_net_listen_options options{};
    options.port = static_cast<uint16_t>(server->options.port);
    options.backlog = static_cast<int>(server->options.max_connections);
    ov_net_listener listener{};
    int code = 0;
    if (ov_net_listen(&options, &listener, &code) != OV_NET_LISTENING) {
        return false;
    }
    server->listener = listener.socket;
    // The port comes from the listener, not from the option, because Port 0 asks the system for a
    // free one.
    server->port = listener.port;
    return true;
}

// Best effort on the way out: whatever is queued and a close frame 1001 "server stopped", in
// as far as the socket takes them now, so that a peer learns the server went away on purpose.
// A connection already closing has its own close frame queued behind what goes before it.
void say_goodbye(zsv_server_record *server, zsv_connection *connection) {
    if (connection->state != ZSV_OPEN && connection->state != ZSV_CLOSING) {
        return;
    }
    // The state is taken before zsv_write, which may end the connection. The close frame goes out
    // only if the connection was open before and after and nothing is left queued; behind a
    // half-written frame the peer would read it as payload.
    const uint32_t state = connection->state;
    zsv_write(server, connection);
    if (state != ZSV_OPEN || connection->state != ZSV_OPEN || connection->send_head != nullptr) {
        return;
    }
    static const char kReason[] = "server stopped";
    // Two header bytes, two for the close code and 14 for the reason without its terminator make
    // 18. The payload of 16 bytes is under 126, so the short header is enough.
    uint8_t frame[2 + 2 + sizeof kReason - 1];
    const size_t length = ov_net_ws_close_payload(frame + 2, OV_NET_WS_CLOSE_GOING_AWAY, kReason,
                                                  sizeof kReason - 1);
    (void)ov_net_ws_header_encode(frame, OV_NET_WS_OPCODE_CLOSE, length, nullptr);
    if (ov_socket_send(connection->socket, frame, 2 + length) < 0) {
        // The peer is gone or full; it sees the connection end all the same.
    }
}

// Once a step has failed, later values are released here instead of stored, so event_map can run
// its calls in a row and test ok once at the end.
void set(ov_value *map, const char *key, ov_value value, bool *ok) {
    if (*ok) {
        *ok = ov_map_set_text(map, key, value);
    } else {
        ov_value_release(&value);
    }
}

void trim(const char **begin, const char **end) {
    while (*begin < *end && (**begin == ' ' || **begin == '\t')) {
        ++*begin;
    }
    while (*end > *begin && ((*end)[-1] == ' ' || (*end)[-1] == '\t')) {
        --*end;
    }
}

// The header lines of a kept request (already checked by the reactor) as a MAP.
ov_value request_headers(const zsv_event *event, bool *ok) {
    ov_value headers = ov_value_map();
    const char *at = reinterpret_cast<const char *>(event->data);
    const char *end = at + event->length;
    const char *line_end = static_cast<const char *>(::memmem(at, end - at, "\r\n", 2));
    at = line_end != nullptr ? line_end + 2 : end;
    char name[65];
    while (at < end && *ok) {
        line_end = static_cast<const char *>(::memmem(at, end - at, "\r\n", 2));
        if (line_end == nullptr || line_end == at) {
            break;
        }
        const char *colon = static_cast<const char *>(std::memchr(at, ':', line_end - at));
        // 64 bytes is what name holds beside its terminator. Names are stored in lower case:
        // "Host: a" becomes the key host with the value a.
        if (colon != nullptr && colon - at <= 64) {
            const size_t length = static_cast<size_t>(colon - at);
            for (size_t i = 0; i < length; ++i) {
                name[i] = static_cast<char>(ov_ascii_to_lower(static_cast<unsigned char>(at[i])));
            }
            name[length] = '\0';
            const char *value = colon + 1;
            const char *value_end = line_end;
            trim(&value, &value_end);
            set(&headers, name, ov_value_string_n(value, value_end - value), ok);
        }
        at = line_end + 2;
    }
    return headers;
}

// The event as its MAP; false when the MAP could not be built (the event stays queued).
bool event_map(const zsv_server_record *server, const zsv_event *event, ov_value *out) {
    // Indexed by event->kind, so the order must follow the numbers of the ZSV_EVENT kinds.
    static const char *const kKinds[] = {"request", "connected", "text",
                                         "binary",  "closed",    "error"};
    ov_value map = ov_value_map();
    bool ok = true;
    set(&map, "Event", ov_value_string(kKinds[event->kind]), &ok);
    set(&map, "ConnectionId", ov_value_integer(static_cast<int64_t>(event->connection_id)), &ok);
    set(&map, "Timestamp", ov_value_integer(static_cast<int64_t>(event->timestamp)), &ok);
    set(&map, "Identity", ov_value_string(event->identity), &ok);
    set(&map, "ExpiresAt", ov_value_integer(static_cast<int64_t>(event->expires_at)), &ok);
    const char *data = reinterpret_cast<const char *>(event->data);
    switch (event->kind) {
        case ZSV_EVENT_REQUEST: {
            set(&map, "Path", ov_value_string(server->options.path), &ok);
            ov_value headers = request_headers(event, &ok);
            set(&map, "Headers", headers, &ok);
            set(&map, "RemoteAddress", ov_value_string("127.0.0.1"), &ok);
            break;
        }
        case ZSV_EVENT_CONNECTED:
            set(&map, "Subprotocol", ov_value_string(event->subprotocol), &ok);
            break;
        case ZSV_EVENT_TEXT:
            set(&map, "Data", ov_value_string_n(data, event->length), &ok);
            set(&map, "Size", ov_value_integer(static_cast<int64_t>(event->length)), &ok);
            break;
        case ZSV_EVENT_BINARY: {
            ov_value bytes = ov_value_array();
            for (size_t i = 0; i < event->length && ok; ++i) {
                ok = ov_array_append(&bytes, ov_value_integer(event->data[i]));
            }
            set(&map, "Data", bytes, &ok);
            set(&map, "Size", ov_value_integer(static_cast<int64_t>(event->length)), &ok);
            break;
        }
        default:
            set(&map, "Code", ov_value_integer(event->code), &ok);
            set(&map, "Reason", ov_value_string(event->reason), &ok);
            if (event->kind == ZSV_EVENT_CLOSED) {
                set(&map, "Clean", ov_value_logical(event->clean ? 1 : 0), &ok);
            }
            break;
    }
    if (!ok) {
        ov_value_release(&map);
        return false;
    }
    *out = map;
    return true;
}

}  // namespace

zsv_server_record *zarno_ws_server_record_new(const zsv_options *options) {
    zsv_server_record *server =
        static_cast<zsv_server_record *>(std::calloc(1, sizeof(zsv_server_record)));
    if (server == nullptr) {
        return nullptr;
    }
    server->listener = -1;
    server->wake = -1;
    server->options = *options;
    // The fixed charge counts from the start. zsv_options_read has made sure that it fits the
    // server's budget, which zsv_charge relies on for its unsigned subtraction not to wrap.
    server->buffered_bytes = zsv_fixed_charge(options);
    server->peak_buffered_bytes = server->buffered_bytes;
    server->next_connection_id = 1;
    server->connections = static_cast<zsv_connection *>(
        std::calloc(options->max_connections, sizeof(zsv_connection)));
    server->mutex = ov_platform_mutex_create();
    server->condition = ov_platform_condition_create();
    server->handover = ov_platform_condition_create();
    if (server->connections == nullptr || server->mutex == nullptr ||
        server->condition == nullptr || server->handover == nullptr) {
        zarno_ws_server_record_free(server);
        return nullptr;
    }
    // Zero is a valid descriptor, so the cleared slots need -1 to mean no socket.
    for (uint32_t i = 0; i < options->max_connections; ++i) {
        server->connections[i].socket = -1;
    }
    return server;
}

// The reactor must have ended or never started. A record that zarno_ws_server_record_new could not
// finish also ends here, hence the test for a missing slot table.
void zarno_ws_server_record_free(zsv_server_record *server) {
    if (server == nullptr) {
        return;
    }
    if (server->connections != nullptr) {
        for (uint32_t i = 0; i < server->options.max_connections; ++i) {
            zsv_connection *connection = &server->connections[i];
            // zsv_dead gives back a slot's socket, buffers and charges, and does nothing for one
            // already closed. No closed event follows, since only the reactor's timers would queue
            // it.
            if (connection->state != ZSV_FREE) {
                zsv_dead(server, connection, OV_NET_WS_CLOSE_GOING_AWAY, "server stopped", false);
            }
        }
    }
    while (server->events_head != nullptr) {
        zsv_event *event = server->events_head;
        server->events_head = event->next;
        zsv_event_free(server, event);
    }
    ov_socket_close(server->listener);
    if (server->wake >= 0) {
        ::close(server->wake);
    }
    std::free(server->connections);
    ov_platform_condition_destroy(server->condition);
    ov_platform_condition_destroy(server->handover);
    ov_platform_mutex_destroy(server->mutex);
    // Shut down only if this server's own start of the socket runtime succeeded.
    if (server->socket_runtime) {
        ov_socket_runtime_shutdown();
    }
    std::free(server);
}

// Runs as the resource's finalizer and, when zsv_create fails before the resource exists, as a
// direct call; thread is null then and the join is skipped.
void zsv_finalizer(void *payload, void *) {
    zsv_server_record *server = static_cast<zsv_server_record *>(payload);
    if (server == nullptr) {
        return;
    }
    zsv_lock(server);
    // The flag is set under the mutex so that a waiter cannot miss it between its test and its
    // wait. The broadcast ends a zsv_next that is waiting, and the wake cuts the reactor's poll
    // short.
    server->stopping = true;
    ov_platform_condition_broadcast(server->condition);
    zsv_wake(server);
    // The mutex must be free before the join, because the reactor needs it to leave its loop.
    zsv_unlock(server);
    if (server->thread != nullptr) {
        if (!ov_platform_thread_join(server->thread, nullptr)) {
            // Destroying detaches a thread that could not be joined.
        }
        ov_platform_thread_destroy(server->thread);
        server->thread = nullptr;
    }
    zsv_lock(server);
    ov_socket_close(server->listener);
    // Cleared so that zarno_ws_server_record_free does not close the same descriptor again.
    server->listener = -1;
    for (uint32_t i = 0; i < server->options.max_connections; ++i) {
        say_goodbye(server, &server->connections[i]);
    }
    zsv_unlock(server);
    zarno_ws_server_record_free(server);
}

bool zsv_create(ov_execution_context *context, const ov_value *options, ov_value *out,
                zarno_builtin_error *pair) {
    zsv_options settled;
    if (!zsv_options_read(options, &settled, pair)) {
        return false;
    }
    zsv_server_record *server = zarno_ws_server_record_new(&settled);
    if (server == nullptr) {
        return fail(pair, "ZSV6009", "Cannot allocate WebSocket server.");
    }
    char message[128];
    server->socket_runtime = ov_socket_runtime_initialize(message, sizeof message);
    server->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The tests run left to right, so the listener is opened only if the socket runtime and the
    // eventfd are there.
    if (!server->socket_runtime || server->wake < 0 || !listen_loopback(server)) {
        zsv_finalizer(server, nullptr);
        return fail(pair, "ZSV6003",
                    "Cannot initialize loopback WebSocket listener; check port and resources.");
    }
    ov_native_resource_info info{};
    info.size = sizeof info;
    info.type_name = kTypeName;
    info.payload = server;
    info.finalizer = zsv_finalizer;
    info.affinity = OV_NATIVE_AFFINITY_OWNER_THREAD;
    ov_status status = OV_STATUS_OK;
    ov_value resource = ov_native_resource_create(context, &info, &status);
    if (status != OV_STATUS_OK) {
        zsv_finalizer(server, nullptr);
        return fail(pair, "ZSV6003",
                    "Cannot initialize loopback WebSocket listener; check port and resources.");
    }
    server->thread = ov_platform_thread_create(zsv_worker, server);
    if (server->thread == nullptr) {
        // From here the resource owns the record, and its finalizer ends it. Calling zsv_finalizer
        // directly as well would free the record twice.
        if (ov_native_resource_close(context, &resource) != OV_STATUS_OK) {
            // The resource is released below; its finalizer runs then.
        }
        ov_value_release(&resource);
        return fail(pair, "ZSV6009", "Cannot start WebSocket server reactor.");
    }
    *out = resource;
    return true;
}

zsv_server_record *zsv_server(const ov_value *value, zarno_builtin_error *pair) {
    const char *type = ov_native_resource_type_name(value);
    if (type == nullptr || std::strcmp(type, kTypeName) != 0) {
        fail(pair, "ZSV6001", "Expected a WebSocket server resource.");
        return nullptr;
    }
    zsv_server_record *server = static_cast<zsv_server_record *>(ov_native_resource_payload(value));
    if (server == nullptr) {
        fail(pair, "ZSV6004", "WebSocket server is closed or belongs to another runtime/thread.");
    }
    return server;
}

// True with out untouched means that no event came in time or the server is stopping. Queued
// events are still handed out after stopping is set, because the queue is looked at first.
bool zsv_next(zsv_server_record *server, uint64_t timeout_ms, ov_value *out,
              zarno_builtin_error *pair) {
    const uint64_t start = zsv_now_ms();
    zsv_lock(server);
    while (server->events_head == nullptr) {
        const uint64_t waited = zsv_now_ms() - start;
        if (timeout_ms == 0 || server->stopping || waited >= timeout_ms) {
            zsv_unlock(server);
            return true;
        }
        // next_waiting tells the reactor's hand_over that a reader is here. The wait gives up the
        // mutex without zsv_unlock, so the hand-over is signalled first. With a timeout of 100 and
        // 40 already waited, the wait gets 60.
        server->next_waiting++;
        zsv_release_handover(server);
        if (!ov_platform_condition_wait_ms(server->condition, server->mutex,
                                           timeout_ms - waited)) {
            // Time-out or spurious: the loop measures again.
        }
        server->next_waiting--;
    }
    // The event leaves the queue only after its MAP exists, so a failure loses nothing and the
    // next call tries it again.
    zsv_event *event = server->events_head;
    if (!event_map(server, event, out)) {
        zsv_unlock(server);
        return fail(pair, "ZSV6009", "Cannot construct WebSocket event value.");
    }
    // Read before the count drops. With max_events 128, taking one of 128 wakes the reactor,
    // taking one of 127 does not.
    const bool was_full = server->pending_events >= server->options.max_events;
    server->events_head = event->next;
    if (server->events_head == nullptr) {
        // zsv_event_push_impl appends behind the tail, which would otherwise point at the event
        // freed below.
        server->events_tail = nullptr;
    }
    server->pending_events--;
    zsv_event_free(server, event);
    // hand_over may be waiting on this condition for the event to be taken; the broadcast lets the
    // reactor go on before its limit runs out.
    ov_platform_condition_broadcast(server->condition);
    if (was_full) {
        // Connections held back for want of event room can go on at once.
        zsv_wake(server);
    }
    zsv_unlock(server);
    return true;
}
