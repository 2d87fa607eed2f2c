// The WEBSOCKET value: creation from a specification, the value test, member reads and the
// finalizer that stops and joins the worker before anything it uses is freed.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "network/websocket/ws_internal.h"
#include "runtime/native_resource.h"
#include "runtime/platform/text_copy.h"

namespace {

// Builds a client record, hands it to the runtime as a native resource and tears it down again.
// zarno_websocket_create checks the specification, copies its texts into a zws_client and wraps
// that with zws_client_finalizer; zws_client_of later leads from a value back to the record. State
// and counters are shared with a worker thread, so member reads hold client->lock. To end a
// client, zws_stop_worker sets the flag and wakes the worker, zws_join_thread follows, and only
// then may free_record run.
constexpr const char *kTypeName = "zarno.websocket.client";
// 256 x 1024 x 1024 bytes, or 256 MiB; the limit itself is still accepted.
constexpr uint32_t kMaxMessageBytes = 268435456u;
constexpr uint32_t kMaxQueueLimit = 100000u;

// Needed because zws_field_text_ok reads its argument without a null test, while a specification
// may leave the subprotocols null.
const char *text_or_empty(const char *text) {
    return text != nullptr ? text : "";
}

// No other thread may still reach the client: the event list is cleared without taking the lock,
// and the lock itself is destroyed here. Texts that were never allocated are null, which free
// ignores.
void free_record(zws_client *client) {
    zws_pairs_clear(&client->headers);
    zws_pairs_clear(&client->queryParameters);
    zws_events_clear_locked(client);
    std::free(client->events);
    zws_outgoing_free_all(client);
    std::free(client->id);
    std::free(client->url);
    std::free(client->subprotocols);
    std::free(client->caFile);
    std::free(client->tlsServerName);
    std::free(client->clientCertificate);
    std::free(client->clientKey);
    std::free(client->closeReason);
    std::free(client->protocol);
    std::free(client->lastError);
    std::free(client->lastMessage);
    std::free(client->lastCloseReason);
    if (client->wake >= 0) {
        close(client->wake);
    }
    ov_platform_condition_destroy(client->signal);
    ov_platform_mutex_destroy(client->lock);
    std::free(client);
}

ov_value null_value() {
    return ov_value_null();
}

// The caller must hold client->lock. Names match without regard to ASCII case, and an unknown name
// returns false with out unchanged.
bool member_value(zws_client *c, const char *name, ov_value *out) {
    struct row {
        const char *name;
        int which;
    };
    // The number links a name to its case below, so two names can share one, as IsConnected and
    // Connected do. Number 18 has no case and lands in default; a new row without its own case
    // would read Reconnect as well.
    static const row rows[] = {
        {"Id", 0},           {"Url", 1},           {"State", 2},
        {"IsConnected", 3},  {"Connected", 3},     {"IsRunning", 4},
        {"PendingMessages", 5}, {"PendingSends", 6}, {"SentMessages", 7},
        {"ReceivedMessages", 8}, {"SentBytes", 9},  {"ReceivedBytes", 10},
        {"DroppedMessages", 11}, {"ReconnectCount", 12}, {"Protocol", 13},
        {"LastError", 14},   {"LastMessage", 15},  {"LastCloseCode", 16},
        {"LastCloseReason", 17}, {"Reconnect", 18},
    };
    for (const row &r : rows) {
        if (!ov_ascii_iequal(name, r.name)) {
            continue;
        }
        switch (r.which) {
        case 0: *out = ov_value_string(c->id); break;
        case 1: *out = ov_value_string(c->url); break;
        case 2: *out = ov_value_string(zws_state_name(c->state)); break;
        case 3: *out = ov_value_logical(c->state == ZWS_OPEN); break;
        // A client waiting to reconnect still counts as running, since only a missing worker or
        // the closed state makes this false.
        case 4: *out = ov_value_logical(c->worker != nullptr && c->state != ZWS_CLOSED); break;
        case 5: *out = ov_value_integer(static_cast<int64_t>(c->eventCount)); break;
        case 6: *out = zws_count_value(c->pendingSends); break;
        case 7: *out = zws_count_value(c->sentMessages); break;
        case 8: *out = zws_count_value(c->receivedMessages); break;
        case 9: *out = zws_count_value(c->sentBytes); break;
        case 10: *out = zws_count_value(c->receivedBytes); break;
        case 11: *out = zws_count_value(c->droppedMessages); break;
        case 12: *out = zws_count_value(c->reconnectCount); break;
        case 13: *out = ov_value_string(c->protocol); break;
        case 14: *out = ov_value_string(c->lastError); break;
        // In flow-controlled mode the text may contain NUL bytes, so its stored length is used;
        // otherwise the text ends at the first NUL.
        case 15:
            *out = c->flowControlled ? ov_value_string_n(c->lastMessage, c->lastMessageLength)
                                     : ov_value_string(c->lastMessage);
            break;
        case 16: *out = ov_value_integer(c->lastCloseCode); break;
        case 17: *out = ov_value_string(c->lastCloseReason); break;
        default: *out = ov_value_logical(c->reconnect != 0); break;
        }
        return true;
    }
    return false;
}

}  // namespace

// The id stays null after zeroing, so zarno_websocket_create refuses these defaults until the
// caller sets one. The empty URL is accepted as long as auto_connect is not 1.
zarno_websocket_spec *zarno_websocket_spec_init(zarno_websocket_spec *spec) {
    if (spec != nullptr) {
        *spec = {};
        spec->size = sizeof(*spec);
        spec->url = "";
        spec->subprotocols = "";
        spec->tls_client = {1, "", "", "", ""};
        spec->connect_timeout_ms = 10000;
        spec->io_timeout_ms = 30000;
        spec->max_message_bytes = 8388608;
        spec->queue_limit = 1024;
        spec->reconnect_delay_ms = 1000;
    }
    return spec;
}

ov_value zarno_websocket_create(ov_execution_context *context, const zarno_websocket_spec *spec,
                                zarno_websocket_error *error) {
    // Clears what an earlier call left, so that after success the record does not show an old
    // failure.
    zws_error_reset(error);
    // The order matters: size is tested before the other fields, because a caller with a shorter
    // record does not have all of them.
    if (context == nullptr || spec == nullptr || spec->size < sizeof *spec || spec->id == nullptr ||
        spec->id[0] == '\0' || spec->url == nullptr || spec->max_message_bytes < 1 ||
        spec->max_message_bytes > kMaxMessageBytes || spec->queue_limit < 1 ||
        spec->queue_limit > kMaxQueueLimit ||
        !zws_field_text_ok(text_or_empty(spec->subprotocols))) {
        zws_fail(error, ZWS_INVALID_ARGUMENT, "valid WebSocket specification is required");
        return null_value();
    }
    // Parsing here only checks the URL, so a bad one is reported at creation; the parts are freed
    // at once and the client keeps the plain text.
    if (spec->url[0] != '\0') {
        zws_url parsed;
        if (!zws_url_parse(spec->url, &parsed, error)) {
            return null_value();
        }
        zws_url_free(&parsed);
    } else if (spec->auto_connect == 1) {
        zws_fail(error, ZWS_CONFIG_ERROR, "autoConnect requires a WebSocket URL");
        return null_value();
    }
    // The zeroed block matters to free_record, which may run on a client whose header lists,
    // queues and texts were never filled.
    zws_client *c = static_cast<zws_client *>(std::calloc(1, sizeof(zws_client)));
    if (c == nullptr) {
        zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot allocate WebSocket client");
        return null_value();
    }
    // Zero is a valid descriptor, so "none" has to be -1; otherwise zws_stop_worker would shut
    // down descriptor 0.
    c->wake = -1;
    c->socket = -1;
    c->id = ov_try_strdup(spec->id, "");
    c->url = ov_try_strdup(spec->url, "");
    c->subprotocols = ov_try_strdup(spec->subprotocols, "");
    c->autoConnect = spec->auto_connect;
    const ov_net_tls_client_settings &tls = spec->tls_client;
    c->verifyTLS = tls.verify_tls;
    c->caFile = ov_try_strdup(tls.ca_file, "");
    c->tlsServerName = ov_try_strdup(tls.tls_server_name, "");
    c->clientCertificate = ov_try_strdup(tls.client_certificate, "");
    c->clientKey = ov_try_strdup(tls.client_key, "");
    // Zero selects the same default as zarno_websocket_spec_init. The ping interval and the
    // reconnect limit are copied as they are, because zero has a meaning of its own there: no
    // pings and no limit.
    c->connectTimeout = spec->connect_timeout_ms != 0 ? spec->connect_timeout_ms : 10000;
    c->ioTimeout = spec->io_timeout_ms != 0 ? spec->io_timeout_ms : 30000;
    c->pingInterval = spec->ping_interval_ms;
    c->maxMessageBytes = spec->max_message_bytes;
    c->queueLimit = spec->queue_limit;
    c->reconnect = spec->reconnect;
    c->reconnectDelay = spec->reconnect_delay_ms != 0 ? spec->reconnect_delay_ms : 1000;
    c->maxReconnectAttempts = spec->max_reconnect_attempts;
    c->closeCode = OV_NET_WS_CLOSE_NORMAL;
    c->closeReason = ov_try_strdup("");
    c->protocol = ov_try_strdup("");
    c->lastError = ov_try_strdup("");
    c->lastMessage = ov_try_strdup("");
    c->lastCloseReason = ov_try_strdup("");
    c->lock = ov_platform_mutex_create();
    c->signal = ov_platform_condition_create();
    c->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The allocations above run without tests in between and are checked together. free_record
    // then gives back those that succeeded and skips a wake descriptor of -1.
    if (c->id == nullptr || c->url == nullptr || c->subprotocols == nullptr ||
        c->caFile == nullptr || c->tlsServerName == nullptr || c->clientCertificate == nullptr ||
        c->clientKey == nullptr || c->closeReason == nullptr || c->protocol == nullptr ||
        c->lastError == nullptr || c->lastMessage == nullptr || c->lastCloseReason == nullptr ||
        c->lock == nullptr || c->signal == nullptr || c->wake < 0) {
        free_record(c);
        zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot allocate WebSocket client");
        return null_value();
    }
    ov_native_resource_info info{};
    info.size = sizeof info;
    info.type_name = kTypeName;
    info.payload = c;
    info.finalizer = zws_client_finalizer;
    // Asks the runtime to bind the value to the thread that owns it.
    info.affinity = OV_NATIVE_AFFINITY_OWNER_THREAD;
    ov_status status = OV_STATUS_OK;
    ov_value value = ov_native_resource_create(context, &info, &status);
    if (status != OV_STATUS_OK || value.kind != OV_VALUE_NATIVE_RESOURCE) {
        ov_value_release(&value);
        // The record is complete by now, so it leaves through the same finalizer a released value
        // uses.
        zws_client_finalizer(c, nullptr);
        zws_error_set(error, ZWS_RUNTIME_ERROR, 0, "ZWS5010",
                      "cannot create WebSocket runtime value: %s", ov_runtime_status_name(status));
        return null_value();
    }
    return value;
}

// Returns null for anything that is not a client, which is how the entry points recognise a wrong
// argument. The record still belongs to the resource and must not be freed by the caller.
zws_client *zws_client_of(const ov_value *value) {
    if (value == nullptr || value->kind != OV_VALUE_NATIVE_RESOURCE) {
        return nullptr;
    }
    const char *type = ov_native_resource_type_name(value);
    // The kind alone is not enough: other native resources share it, and casting their payload to
    // zws_client would read foreign memory.
    if (type == nullptr || std::strcmp(type, kTypeName) != 0) {
        return nullptr;
    }
    return static_cast<zws_client *>(ov_native_resource_payload(value));
}

bool zarno_websocket_value_is(const ov_value *value) {
    return zws_client_of(value) != nullptr;
}

bool zarno_websocket_get_member(const ov_value *value, const char *name, ov_value *out,
                                zarno_websocket_error *error) {
    // Set before the checks, so a failed read leaves NULL in out, also for an unknown name.
    if (out != nullptr) {
        *out = ov_value_null();
    }
    zws_client *client = zws_client_of(value);
    if (client == nullptr || name == nullptr || out == nullptr) {
        return zws_fail(error, ZWS_INVALID_ARGUMENT, "WEBSOCKET and member name are required");
    }
    // The lock covers a single read. Two properties read one after the other, such as State and
    // PendingMessages, may therefore describe different moments.
    ov_platform_mutex_lock(client->lock);
    const bool found = member_value(client, name, out);
    ov_platform_mutex_unlock(client->lock);
    if (!found) {
        return zws_fail(error, ZWS_INVALID_ARGUMENT, "WEBSOCKET has no property '%s'", name);
    }
    return true;
}

// Adds one to the eventfd counter, which makes the descriptor readable for a thread that polls it.
// Several wakes before the next read merge into one. The wake descriptor must be valid.
void zws_wake_worker(zws_client *client) {
    const uint64_t one = 1;
    // A full counter already wakes the worker; nothing else can fail on an eventfd.
    [[maybe_unused]] const ssize_t written = write(client->wake, &one, sizeof one);
}

// Only asks the worker to stop and does not wait for it; zws_join_thread does that. The caller
// must not hold client->lock.
void zws_stop_worker(zws_client *client) {
    ov_platform_mutex_lock(client->lock);
    // Set under the lock and before the broadcast, so a thread that tests the flag under the same
    // lock cannot miss it and then sleep through the signal.
    client->stopRequested = 1;
    // Shut down under the lock: the worker withdraws its socket under the lock before closing
    // it, so the descriptor cannot meanwhile name another file of the process.
    if (client->socket >= 0) {
        ov_socket_shutdown(client->socket);
    }
    ov_platform_condition_broadcast(client->signal);
    ov_platform_mutex_unlock(client->lock);
    // The worker may be blocked in socket I/O, on the condition or in a poll, and each needs its
    // own wake: the shutdown, the broadcast and this write.
    if (client->wake >= 0) {
        zws_wake_worker(client);
    }
}

// Refuses control characters except the tab, and so CR and LF, which would end an HTTP header
// field early. The text must not be null; an empty one passes.
bool zws_field_text_ok(const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        // Where char is signed, the byte 0xE9 would be -23 and count as a control character; as
        // unsigned it is 233 and passes, like the other bytes from 0x80 up.
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// Names and values are wiped before they are freed, since headers and query parameters can carry
// credentials. The reset at the end makes a second clear harmless.
void zws_pairs_clear(zws_pairs *pairs) {
    for (uint64_t i = 0; i < pairs->count; ++i) {
        zws_free_secret(pairs->items[i].name);
        zws_free_secret(pairs->items[i].value);
    }
    std::free(pairs->items);
    *pairs = {};
}

// Must not be called with client->lock held, because zws_stop_worker takes it. A null payload is
// ignored.
void zws_client_finalizer(void *payload, void *) {
    zws_client *client = static_cast<zws_client *>(payload);
    if (client == nullptr) {
        return;
    }
    zws_stop_worker(client);
    zws_join_thread(client);
    free_record(client);
}
