// The built-ins of the loopback WebSocket server: argument checks on the owner thread, then
// one short step under the server mutex. Every failure fills the (code, message) pair with
// static texts and leaves the server as it was.
#include "network/ws_server/ws_server.h"

#include <cstring>

#include "net/net_http_writer.h"
#include "network/websocket/websocket.h"
#include "network/ws_server/ws_server_internal.h"
#include "runtime/native_resource.h"
#include "runtime/utf8.h"
#include "vm/module_adapter.h"

namespace {

// Shared by authorize, reject, send_message and close_connection for an unknown id, a wrong state
// and, where it is checked, an expired authorization. The caller therefore cannot tell these cases
// apart by code or text.
constexpr const char *kUnavailable = "Connection is unavailable for this operation.";

// These values are the template arguments of ws_builtin, which compares them to pick the route of
// a call.
enum builtin_id : uint8_t {
    WSSERVER,
    WSNEXT,
    WSAUTHORIZE,
    WSREJECT,
    WSSEND,
    WSSENDTEXT,
    WSCLOSE,
    WSREVOKE,
    WSINFO,
    WSFLOWCONTROL,
    NOT_A_BUILTIN,
};

// Stores the two pointers without copying, so both texts must outlive the call; string literals
// do. The constant false lets callers write `return fail(...)`.
bool fail(zarno_builtin_error *pair, const char *code, const char *message) {
    pair->code = code;
    pair->message = message;
    return false;
}

bool succeed(ov_value *out) {
    *out = ov_value_logical(1);
    return true;
}

// The kind is tested before the integer is read, because that field only has meaning for an
// INTEGER. Both bounds are inclusive.
bool integer_in(const ov_value *value, int64_t minimum, int64_t maximum) {
    return value->kind == OV_VALUE_INTEGER && value->as.integer >= minimum &&
           value->as.integer <= maximum;
}

// A STRING without NUL of at most `maximum` bytes (not empty unless allowed), lent.
bool zsv_string(const ov_value *value, const char **text, size_t *length, size_t maximum,
                bool empty_allowed) {
    if (value->kind != OV_VALUE_STRING) {
        return false;
    }
    const char *bytes = ov_value_string_data(value);
    const uint64_t size = ov_value_string_length(value);
    // The size test comes first, so memchr scans at most `maximum` bytes. NUL has to be refused
    // because identities and subprotocols are stored NUL-terminated and measured with strlen
    // later; "ab", NUL, "c" would read back as "ab".
    if (size > maximum || (size == 0 && !empty_allowed) ||
        (size > 0 && std::memchr(bytes, '\0', size) != nullptr)) {
        return false;
    }
    *text = bytes;
    *length = static_cast<size_t>(size);
    return true;
}

// An ARRAY of at most `maximum` INTEGER elements 0 to 255.
bool zsv_bytes(const ov_value *value, size_t *count, uint64_t maximum) {
    if (value->kind != OV_VALUE_ARRAY) {
        return false;
    }
    const uint64_t size = ov_array_count(value);
    // The count is checked before the elements are, so an oversized array is refused without being
    // walked.
    if (size > maximum) {
        return false;
    }
    for (uint64_t i = 0; i < size; ++i) {
        if (!integer_in(ov_array_at(value, i), 0, 255)) {
            return false;
        }
    }
    *count = static_cast<size_t>(size);
    return true;
}

// The slot in use with this id; a closed slot whose closed event is still to come counts.
zsv_connection *find(zsv_server_record *server, int64_t id) {
    // The caller must hold the server mutex and stop using the returned pointer once it lets go,
    // since the state and id of a slot are shared with the reactor.
    for (uint32_t i = 0; i < server->options.max_connections; ++i) {
        zsv_connection *connection = &server->connections[i];
        if (connection->state != ZSV_FREE && connection->id == static_cast<uint64_t>(id)) {
            return connection;
        }
    }
    return nullptr;
}

// Both limits must still lie ahead, each on its own clock: expires_at is wall time, auth_deadline
// is the same lifetime measured on the clock of zsv_now_ms. Setting the wall clock back thus does
// not lengthen an authorization past its deadline. The comparisons are strict, so at the exact
// expiry millisecond it has already ended.
bool not_expired(const zsv_connection *connection) {
    return ov_platform_wall_time_ms() < connection->expires_at &&
           zsv_now_ms() < connection->auth_deadline;
}

// The target needs length + 1 bytes. With length 0 the source may be a null pointer, which memcpy
// must not be given, so only the terminator is written.
void copy_text(char *to, const char *from, size_t length) {
    if (length > 0) {
        std::memcpy(to, from, length);
    }
    to[length] = '\0';
}

// Runs `step` under the server mutex and wakes the reactor for the work it queued.
template <typename Step>
bool locked(zsv_server_record *server, Step step) {
    zsv_lock(server);
    // A `return` inside a step leaves only the lambda, so even its early failures come back here
    // and the mutex is released.
    const bool ok = step();
    zsv_unlock(server);
    // Waking after the unlock spares the reactor from waiting on a mutex this thread still holds.
    // A failed step wakes it too.
    zsv_wake(server);
    return ok;
}

// Serves two cases. A pending connection gets its upgrade answer queued and moves on to
// ZSV_UPGRADING; a connection that is already open only has its expiry replaced, with nothing sent
// to the peer.
bool authorize(zsv_server_record *server, const ov_value *arguments, uint64_t count,
               ov_value *out, zarno_builtin_error *pair) {
    const char *identity = nullptr;
    size_t identity_length = 0;
    const char *chosen = nullptr;
    size_t chosen_length = 0;
    // An omitted subprotocol differs from an empty one: omission falls back on the configured
    // subprotocol, while an empty string selects none.
    const bool given = count == 5;
    // The order matters: the count is settled before arguments 2 to 4 are read, and zsv_string
    // must have set the text before its UTF-8 or token check runs.
    if ((count != 4 && count != 5) ||
        !zsv_string(&arguments[2], &identity, &identity_length, ZSV_IDENTITY_MAX, false) ||
        !ov_utf8_valid(identity, identity_length) || arguments[3].kind != OV_VALUE_INTEGER ||
        arguments[3].as.integer <= 0 ||
        (given &&
         (!zsv_string(&arguments[4], &chosen, &chosen_length, ZSV_SUBPROTOCOL_MAX, true) ||
          (chosen_length > 0 && !zsv_token_n(chosen, chosen_length))))) {
        return fail(pair, "ZSV6001",
                    "WSAUTHORIZE expects connection, identity, expiry and optional subprotocol.");
    }
    const int64_t id = arguments[1].as.integer;
    const uint64_t expires_at = static_cast<uint64_t>(arguments[3].as.integer);
    return locked(server, [&] {
        zsv_connection *connection = find(server, id);
        const uint64_t wall = ov_platform_wall_time_ms();
        // Testing `expires_at <= wall` first keeps the unsigned subtraction from wrapping. With
        // wall 1000000 and a maximum lifetime of 60000, an expiry of 1060000 passes, while 1060001
        // and 1000000 are both refused.
        if (expires_at <= wall || expires_at - wall > server->options.max_auth_lifetime_ms) {
            return fail(pair, "ZSV6006",
                        "Authorization expiry is outside the permitted future lifetime.");
        }
        // Carries the remaining lifetime over to the other clock. With wall 1000000, expiry
        // 1030000 and zsv_now_ms at 5000, the deadline becomes 35000.
        const uint64_t deadline = zsv_now_ms() + (expires_at - wall);
        if (connection != nullptr && connection->state == ZSV_OPEN) {
            // Renewal cannot change who the connection belongs to: the identity must match, and so
            // must the subprotocol when one is given. The lengths are compared first, so "bob"
            // does not match "bobby".
            const bool same = std::strlen(connection->identity) == identity_length &&
                              std::memcmp(connection->identity, identity, identity_length) == 0 &&
                              (!given || (std::strlen(connection->subprotocol) == chosen_length &&
                                          std::memcmp(connection->subprotocol, chosen,
                                                      chosen_length) == 0));
            // An authorization that has run out cannot be revived by renewing it, even if the
            // connection is still in the open state.
            if (!not_expired(connection) || !same) {
                return fail(pair, "ZSV6005", kUnavailable);
            }
            // The new times replace the old ones outright, so a renewal may shorten the lifetime
            // as well as extend it. Both must be set together, because not_expired tests both.
            connection->expires_at = expires_at;
            connection->auth_deadline = deadline;
            return succeed(out);
        }
        // The pending state alone is not enough; request_queued must be set as well. A connection
        // already in ZSV_UPGRADING fails here, so a second call cannot queue a second answer.
        if (connection == nullptr || connection->state != ZSV_AUTHORIZATION_PENDING ||
            !connection->request_queued) {
            return fail(pair, "ZSV6005", kUnavailable);
        }
        char subprotocol[ZSV_SUBPROTOCOL_MAX + 1];
        if (given) {
            copy_text(subprotocol, chosen, chosen_length);
        } else {
            // Copies the whole buffer rather than the text, so the configured field must be at
            // least ZSV_SUBPROTOCOL_MAX + 1 bytes long. The copy back into the connection below
            // relies on the same size.
            std::memcpy(subprotocol, server->options.subprotocol, sizeof subprotocol);
        }
        // A WebSocket server may only name a subprotocol the client offered, otherwise the client
        // fails the handshake. A configured subprotocol narrows the choice further to that exact
        // spelling. With none selected, the header is left out.
        if (subprotocol[0] != '\0' &&
            (!zsv_has_token(connection->offered, subprotocol, false) ||
             (server->options.subprotocol[0] != '\0' &&
              std::strcmp(subprotocol, server->options.subprotocol) != 0))) {
            return fail(pair, "ZSV6002",
                        "Selected subprotocol was not offered or does not match the configured "
                        "requirement.");
        }
        // Room for the longest head: a 128-byte subprotocol makes it 283 bytes.
        char answer[512];
        ov_net_http_head_writer writer;
        ov_net_http_head_start(&writer, answer, sizeof answer, 101, "Switching Protocols");
        ov_net_http_head_field(&writer, "Upgrade", "websocket");
        ov_net_http_head_field(&writer, "Connection", "Upgrade");
        ov_net_http_head_field(&writer, "Sec-WebSocket-Accept", connection->accept);
        if (subprotocol[0] != '\0') {
            ov_net_http_head_field(&writer, "Sec-WebSocket-Protocol", subprotocol);
        }
        const size_t length = ov_net_http_head_finish(&writer);
        // Queued before any field of the connection changes. If the budget is full, the connection
        // stays pending with its old values and the same call can be repeated later.
        if (!zsv_queue_raw(server, connection, reinterpret_cast<const uint8_t *>(answer), length)) {
            return fail(pair, "ZSV6007",
                        "Server buffer budget is full; retry after draining events.");
        }
        copy_text(connection->identity, identity, identity_length);
        std::memcpy(connection->subprotocol, subprotocol, sizeof subprotocol);
        connection->expires_at = expires_at;
        connection->auth_deadline = deadline;
        // Not open yet: send_message and close_connection refuse the connection in this state,
        // while revoke already reaches it.
        connection->state = ZSV_UPGRADING;
        return succeed(out);
    });
}

// Turns a connection away before it is authorized. Once authorize has moved it to ZSV_UPGRADING,
// this fails and the connection must be ended by other means.
bool reject(zsv_server_record *server, const ov_value *arguments, uint64_t count, ov_value *out,
            zarno_builtin_error *pair) {
    // Used when the call gives no status.
    uint32_t status = 401;
    if (count == 3) {
        const ov_value *given = &arguments[2];
        const bool allowed = given->kind == OV_VALUE_INTEGER &&
                             (given->as.integer == 400 || given->as.integer == 401 ||
                              given->as.integer == 403 || given->as.integer == 404 ||
                              given->as.integer == 429);
        if (!allowed) {
            return fail(pair, "ZSV6001", "WSREJECT status must be 400, 401, 403, 404 or 429.");
        }
        status = static_cast<uint32_t>(given->as.integer);
    } else if (count != 2) {
        return fail(pair, "ZSV6001", "WSREJECT status must be 400, 401, 403, 404 or 429.");
    }
    const int64_t id = arguments[1].as.integer;
    return locked(server, [&] {
        zsv_connection *connection = find(server, id);
        if (connection == nullptr || (connection->state != ZSV_HANDSHAKE &&
                                      connection->state != ZSV_AUTHORIZATION_PENDING)) {
            return fail(pair, "ZSV6005", kUnavailable);
        }
        zsv_http_reject(server, connection, status);
        return succeed(out);
    });
}

bool send_message(zsv_server_record *server, builtin_id which, const ov_value *arguments,
                  uint64_t count, ov_value *out, zarno_builtin_error *pair) {
    // Read before the mutex is taken, which relies on the options staying unchanged while the
    // server is in use.
    const uint64_t limit = server->options.max_message_bytes;
    const ov_value *payload = &arguments[2];
    size_t length = 0;
    const char *text = nullptr;
    // The payload is checked in full before locking, so a long message does not hold up the
    // reactor while it is scanned.
    if (which == WSSEND) {
        if (count != 3 || !zsv_bytes(payload, &length, limit)) {
            return fail(pair, "ZSV6001",
                        "WSSEND expects a bounded ARRAY of INTEGER bytes 0 through 255.");
        }
    } else {
        if (count != 3 || payload->kind != OV_VALUE_STRING) {
            return fail(pair, "ZSV6001", "WSSENDTEXT expects a STRING.");
        }
        // Text does not go through zsv_string, because a message may be empty and may contain NUL,
        // both of which are valid in a text frame.
        text = ov_value_string_data(payload);
        length = static_cast<size_t>(ov_value_string_length(payload));
        // The length test comes first, so an oversized text is not scanned for UTF-8.
        if (length > limit || !ov_utf8_valid(text, length)) {
            return fail(pair, "ZSV6001", "Text must be valid UTF-8 within the message limit.");
        }
    }
    const int64_t id = arguments[1].as.integer;
    return locked(server, [&] {
        zsv_connection *connection = find(server, id);
        if (connection == nullptr || connection->state != ZSV_OPEN || !not_expired(connection)) {
            return fail(pair, "ZSV6005", kUnavailable);
        }
        // Binary data is handed over as the ARRAY itself with a null byte pointer, which saves
        // building a byte buffer here; text is handed over as a pointer with no array.
        const bool queued =
            which == WSSEND
                ? zsv_queue_frame(server, connection, OV_NET_WS_OPCODE_BINARY, nullptr, length,
                                  payload)
                : zsv_queue_frame(server, connection, OV_NET_WS_OPCODE_TEXT,
                                  reinterpret_cast<const uint8_t *>(text), length, nullptr);
        if (!queued) {
            return fail(pair, "ZSV6007",
                        "Server buffer budget is full; retry after peer/event progress.");
        }
        // Counted only once the frame is queued, so refused messages do not show in the totals.
        // The byte total holds payload lengths, without frame headers.
        server->queued_messages++;
        server->queued_bytes += length;
        return succeed(out);
    });
}

bool close_connection(zsv_server_record *server, const ov_value *arguments, uint64_t count,
                      ov_value *out, zarno_builtin_error *pair) {
    // With only a connection id, the close is a normal one with an empty reason. A reason can be
    // given only together with a code.
    uint16_t code = OV_NET_WS_CLOSE_NORMAL;
    char reason[ZSV_REASON_MAX + 1] = "";
    const char *text = nullptr;
    size_t length = 0;
    // The range is tested on the 64-bit value before it is narrowed. Otherwise 4294968296 would
    // turn into 1000 in the 32-bit cast and pass as a valid code. It also makes the later cast to
    // 16 bits lossless.
    if (count > 4 ||
        (count >= 3 && (arguments[2].kind != OV_VALUE_INTEGER || arguments[2].as.integer < 0 ||
                        arguments[2].as.integer > 65535 ||
                        !zsv_close_code_valid(static_cast<uint32_t>(arguments[2].as.integer)))) ||
        (count == 4 && (!zsv_string(&arguments[3], &text, &length, ZSV_REASON_MAX, true) ||
                        !ov_utf8_valid(text, length)))) {
        return fail(pair, "ZSV6001", "Invalid WebSocket close code or UTF-8 reason.");
    }
    if (count >= 3) {
        code = static_cast<uint16_t>(arguments[2].as.integer);
    }
    if (count == 4) {
        copy_text(reason, text, length);
    }
    const int64_t id = arguments[1].as.integer;
    return locked(server, [&] {
        zsv_connection *connection = find(server, id);
        // A connection that is already closing is accepted too, so closing twice is not an error.
        if (connection == nullptr ||
            (connection->state != ZSV_OPEN && connection->state != ZSV_CLOSING)) {
            return fail(pair, "ZSV6005", kUnavailable);
        }
        zsv_start_close(server, connection, code, reason, false);
        return succeed(out);
    });
}

// Ends each upgrading or open connection that carries the identity and returns how many there
// were. No match is a success with 0. Pending connections are passed over, since an identity is
// only stored when authorize succeeds.
bool revoke(zsv_server_record *server, const ov_value *arguments, uint64_t count, ov_value *out,
            zarno_builtin_error *pair) {
    const char *identity = nullptr;
    size_t length = 0;
    if (count != 2 || !zsv_string(&arguments[1], &identity, &length, ZSV_IDENTITY_MAX, false)) {
        return fail(pair, "ZSV6001", "WSREVOKE expects a nonempty identity.");
    }
    int64_t closed = 0;
    // The result is ignored because this step cannot fail. One lock spans the whole scan, so no
    // connection can be authorized for this identity halfway through it.
    locked(server, [&] {
        for (uint32_t i = 0; i < server->options.max_connections; ++i) {
            zsv_connection *connection = &server->connections[i];
            if ((connection->state == ZSV_UPGRADING || connection->state == ZSV_OPEN) &&
                std::strlen(connection->identity) == length &&
                std::memcmp(connection->identity, identity, length) == 0) {
                zsv_end_authorization(server, connection, "authorization revoked");
                ++closed;
            }
        }
        return true;
    });
    *out = ov_value_integer(closed);
    return true;
}

bool info(zsv_server_record *server, const ov_value *arguments, uint64_t count, ov_value *out,
          zarno_builtin_error *pair) {
    // WSINFO is dispatched before the common connection id check in ws_builtin, so it has to make
    // its own.
    if (count > 2 || (count == 2 && (arguments[1].kind != OV_VALUE_INTEGER ||
                                     arguments[1].as.integer <= 0))) {
        return fail(pair, "ZSV6001", "WSINFO expects a server and optional connection ID.");
    }
    ov_value map = ov_value_map();
    bool ok = true;
    // After the first failure `ok` stays false, and each later value is released here instead of
    // being handed to the map. This lets the long lists below run without a check per line and
    // without leaking.
    auto set = [&](const char *key, ov_value value) {
        if (ok) {
            ok = ov_map_set_text(&map, key, value);
        } else {
            ov_value_release(&value);
        }
    };
    auto number = [](uint64_t value) { return ov_value_integer(static_cast<int64_t>(value)); };
    // The map is filled under a single lock, so its numbers all belong to the same moment.
    // `locked` is not used because nothing is queued and the reactor need not wake.
    zsv_lock(server);
    bool found = true;
    if (count == 2) {
        const zsv_connection *connection = find(server, arguments[1].as.integer);
        found = connection != nullptr;
        if (found) {
            set("ConnectionId", number(connection->id));
            set("State", ov_value_string(zsv_state_name(connection->state)));
            set("Identity", ov_value_string(connection->identity));
            set("ExpiresAt", number(connection->expires_at));
            set("BufferedBytes", number(connection->charged));
            set("QueuedSendBytes", number(connection->send_bytes));
        }
    } else {
        uint64_t in_use = 0;
        for (uint32_t i = 0; i < server->options.max_connections; ++i) {
            // Counts closed slots whose closed event is still to come, so the number can be higher
            // than that of live connections.
            in_use += server->connections[i].state != ZSV_FREE ? 1 : 0;
        }
        set("Port", number(server->port));
        set("Connections", number(in_use));
        set("PendingEvents", number(server->pending_events));
        set("BufferedBytes", number(server->buffered_bytes));
        set("PeakBufferedBytes", number(server->peak_buffered_bytes));
        set("MaxBufferedBytes", number(server->options.max_buffered_bytes));
        set("AcceptedConnections", number(server->accepted_connections));
        set("AuthorizedConnections", number(server->authorized_connections));
        set("RejectedConnections", number(server->rejected_connections));
        set("ClosedConnections", number(server->closed_connections));
        set("ReceivedMessages", number(server->received_messages));
        set("QueuedMessages", number(server->queued_messages));
        set("ReceivedBytes", number(server->received_bytes));
        set("QueuedBytes", number(server->queued_bytes));
        set("PressureCount", number(server->pressure_count));
        set("DroppedEvents", number(0));
        set("DroppedMessages", number(server->dropped_messages));
        set("Address", ov_value_string("127.0.0.1"));
        set("Path", ov_value_string(server->options.path));
    }
    zsv_unlock(server);
    // Both failures are handled after the unlock and release the partly filled map; the output
    // keeps the NULL that ws_begin put there.
    if (!found) {
        ov_value_release(&map);
        return fail(pair, "ZSV6005", "Connection is no longer available.");
    }
    if (!ok) {
        ov_value_release(&map);
        return fail(pair, "ZSV6009", "Cannot construct server information.");
    }
    *out = map;
    return true;
}

// Works on a WebSocket client in the first argument, not on a server, so it takes no server mutex.
// Both budgets must lie between 1 KiB and 256 MiB.
bool flow_control(const ov_value *arguments, uint64_t count, ov_value *out,
                  zarno_builtin_error *pair) {
    if ((count != 3 && count != 4) || !integer_in(&arguments[1], 1024, 268435456) ||
        !integer_in(&arguments[2], 1024, 268435456) ||
        (count == 4 && arguments[3].kind != OV_VALUE_LOGICAL)) {
        return fail(pair, "ZSV6001",
                    "WSFLOWCONTROL expects client, bounded receive/send bytes and optional "
                    "LOGICAL reliable mode.");
    }
    // Reliable mode is the default when the argument is left out. Only the low byte of the LOGICAL
    // is tested.
    const bool reliable = count == 3 || (arguments[3].as.logical & 0xFF) != 0;
    zarno_websocket_error error;
    zarno_websocket_error_init(&error);
    const bool switched = zarno_websocket_set_flow_control(
        &arguments[0], static_cast<uint64_t>(arguments[1].as.integer),
        static_cast<uint64_t>(arguments[2].as.integer), reliable, &error);
    // The detailed error is freed unread on success and failure alike; the script gets the fixed
    // text below instead.
    zarno_websocket_error_free(&error);
    if (!switched) {
        return fail(pair, "ZSV6002",
                    "Flow control requires a new disconnected client and budgets covering its "
                    "maximum message.");
    }
    return succeed(out);
}

bool close_server(ov_execution_context *context, const ov_value *server, ov_value *out,
                  zarno_builtin_error *pair) {
    const char *type = ov_native_resource_type_name(server);
    // Checked before closing, so that WSCLOSE cannot close some other kind of native resource. The
    // name is null when there is none to compare, and strcmp must not see that.
    if (type == nullptr || std::strcmp(type, "zarno.websocket.server") != 0) {
        return fail(pair, "ZSV6001", "WSCLOSE expects a server resource.");
    }
    // The cast is needed because closing takes a mutable value, while built-ins receive their
    // arguments as const.
    if (ov_native_resource_close(context, const_cast<ov_value *>(server)) != OV_STATUS_OK) {
        return fail(pair, "ZSV6004", "Cannot close server from this context.");
    }
    return succeed(out);
}

// The checks every built-in makes first: an output slot (set to NULL), the call in the
// currently entered context, and arguments. The current context, or NULL with the pair set.
ov_execution_context *ws_begin(ov_execution_context *context, const ov_value *arguments,
                               uint64_t count, ov_value *out, zarno_builtin_error *pair,
                               bool known) {
    // Tested before all else, because the next step already writes to the slot.
    if (out == nullptr) {
        fail(pair, "ZSV6001", "Output slot required.");
        return nullptr;
    }
    *out = ov_value_null();
    ov_execution_context *current = ov_execution_context_current();
    // A null context is accepted and stands for the current one.
    if (context != nullptr && context != current) {
        fail(pair, "ZSV6004", "WebSocket operation requires the currently entered owner context.");
        return nullptr;
    }
    // Refusing an empty call here is what lets the built-ins read arguments[0] without a check of
    // their own.
    if (count == 0 || arguments == nullptr || current == nullptr || !known) {
        fail(pair, "ZSV6001", "Invalid WebSocket operation or execution context.");
        return nullptr;
    }
    return current;
}

// The function of the built-in `which`, as its row names it.
template <builtin_id which>
bool ws_builtin(ov_execution_context *context, const char *, const ov_value *arguments,
                uint64_t count, ov_value *out, zarno_builtin_error *pair) {
    // The calls are sorted by what the first argument is. WSSERVER takes a map and WSFLOWCONTROL a
    // client, so both must branch off before zsv_server looks the argument up as a server.
    ov_execution_context *current = ws_begin(context, arguments, count, out, pair, true);
    if (current == nullptr) {
        return false;
    }
    if (which == WSSERVER) {
        if (count != 1) {
            return fail(pair, "ZSV6001", "WSSERVER expects one options MAP.");
        }
        return zsv_create(current, &arguments[0], out, pair);
    }
    if (which == WSFLOWCONTROL) {
        return flow_control(arguments, count, out, pair);
    }
    // WSCLOSE has two meanings: with one argument it closes the whole server, with more it falls
    // through to close_connection below.
    if (which == WSCLOSE && count == 1) {
        return close_server(current, &arguments[0], out, pair);
    }
    zsv_server_record *server = zsv_server(&arguments[0], pair);
    // Returns without calling fail, so zsv_server has to fill the pair itself when it yields null.
    if (server == nullptr) {
        return false;
    }
    switch (which) {
        case WSNEXT:
            if (count > 2 || (count == 2 && !integer_in(&arguments[1], 0, 60000))) {
                return fail(pair, "ZSV6001",
                            "WSNEXT timeout must be an INTEGER from 0 through 60000.");
            }
            // Without a timeout argument the wait is 0 milliseconds.
            return zsv_next(server, count == 2 ? static_cast<uint64_t>(arguments[1].as.integer) : 0,
                            out, pair);
        case WSINFO:
            return info(server, arguments, count, out, pair);
        case WSREVOKE:
            return revoke(server, arguments, count, out, pair);
        default:
            break;
    }
    // The functions below read arguments[1] as an integer without testing it, so this check has to
    // stay ahead of them. It also keeps negative ids from turning into huge unsigned ones in
    // `find`.
    if (count < 2 || arguments[1].kind != OV_VALUE_INTEGER || arguments[1].as.integer <= 0) {
        return fail(pair, "ZSV6001", "A positive INTEGER connection ID is required.");
    }
    switch (which) {
        case WSAUTHORIZE:
            return authorize(server, arguments, count, out, pair);
        case WSREJECT:
            return reject(server, arguments, count, out, pair);
        case WSSEND:
        case WSSENDTEXT:
            return send_message(server, which, arguments, count, out, pair);
        // Only WSCLOSE with at least two arguments gets here; the other built-ins have returned by
        // now.
        default:
            return close_connection(server, arguments, count, out, pair);
    }
}

using ws_function = bool (*)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                             ov_value *, zarno_builtin_error *);

// Lookup table for calls by name. It and the VM table below expand the same builtins.def with
// different macros, so a row added there appears in both.
constexpr zarno_adapt::builtin_row<ws_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) {id, function},
#include "network/ws_server/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

// Each function is wrapped by pair_builtin to fit the entry type of the VM. The end marker must
// stay last, as the array carries no count.
const ov_vm_builtin_entry zarno_ws_server_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, zarno_adapt::pair_builtin<zarno_builtin_error, function>},
#include "network/ws_server/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_ws_server_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

bool zarno_ws_server_builtin_invoke(ov_execution_context *context, const char *name,
                                    const ov_value *arguments, uint64_t count, ov_value *out,
                                    zarno_builtin_error *pair) {
    // The row's function makes the ws_begin checks itself, so they are not repeated before the
    // call.
    if (const auto *row = zarno_adapt::row_for_name(kRows, name)) {
        return row->function(context, name, arguments, count, out, pair);
    }
    // For an unknown name, ws_begin still sets the output to NULL and reports a missing output
    // slot or a wrong context first. Passing false for `known` makes it fail in the remaining
    // cases, so the pair is filled on this path.
    ws_begin(context, arguments, count, out, pair, false);
    return false;
}
