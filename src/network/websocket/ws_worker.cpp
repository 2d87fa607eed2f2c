// The connection worker and the methods that start and stop it.
//
// One worker thread per Connect. It owns the connection: resolution, connect, TLS for wss://,
// the upgrade, the frame loop and the close handshake, and it reconnects with a growing delay
// when the client asks for that. It never calls into the virtual machine; the owner thread
// learns what happened from the state, `lastError`, the counters and the events.
//
// Reconnection delays: attempt n (counted from the last connection that opened) waits
// reconnectDelay * min(n, 8) ms, at most 60000 ms, so a server that keeps refusing is not
// hammered and one that drops connections after opening is retried at the base delay.
//
// Deadlines are taken on the monotonic clock, so a step of the wall clock neither cuts a wait
// short nor stretches it; event times and ping payloads are wall-clock milliseconds.
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/net_connect.h"
#include "net/net_stream.h"
#include "net/net_tls.h"
#include "network/websocket/ws_internal.h"
#include "runtime/platform/text_copy.h"

namespace {

// Longest wait of one frame_loop pass. Even if no wake arrives, a stop, a close request or a
// queued message is noticed within about this time.
constexpr uint64_t kSliceMs = 40;
// How long frame_loop waits for the peer to finish the close handshake once our Close frame has
// been sent.
constexpr uint64_t kCloseWaitMs = 1500;
constexpr uint64_t kMaxDelayMs = 60000;
constexpr uint64_t kReadChunk = 8192;
constexpr uint64_t kHandshakeChunk = 4096;

// How one connection attempt ended.
struct attempt_result {
    bool opened = false;  // the upgrade succeeded
    bool failed = false;  // the worker's record holds the failure
};

// Takes the lock itself, so the caller must not hold it. The broadcast is needed because
// zws_connect_client and zws_close_client sleep on `signal` until the state changes.
void set_state(zws_client *client, int32_t state) {
    ov_platform_mutex_lock(client->lock);
    client->state = state;
    ov_platform_condition_broadcast(client->signal);
    ov_platform_mutex_unlock(client->lock);
}

// Locks for itself, so it is called only where `lock` is not held; code already under the lock
// reads the field directly.
bool stop_requested(zws_client *client) {
    ov_platform_mutex_lock(client->lock);
    const bool stop = client->stopRequested != 0;
    ov_platform_mutex_unlock(client->lock);
    return stop;
}

// Makes the worker's descriptor known to other threads, or withdraws it with -1. Flag and
// descriptor are handled under one lock, so a stop either finds the socket here or is seen by the
// test below.
void publish_socket(zws_client *client, int socket) {
    ov_platform_mutex_lock(client->lock);
    client->socket = socket;
    // A stop that came before the socket was published could not shut it down.
    if (client->stopRequested && socket >= 0) {
        ov_socket_shutdown(socket);
    }
    ov_platform_mutex_unlock(client->lock);
}

// Reads until nothing is left, so several wakes collapse into one. The loop ends when read returns
// zero or an error, which requires `wake` to be non-blocking; otherwise the worker would hang
// here.
void drain_wake(zws_client *client) {
    uint64_t count;
    while (read(client->wake, &count, sizeof count) > 0) {
    }
}

// Peeks instead of taking the error off OpenSSL's queue, because callers read the same code again
// for the numeric field. The queue is emptied later, in close_transport. The fallback is used when
// the queue is empty.
void openssl_text(char *text, size_t size, const char *fallback) {
    const unsigned long code = ERR_peek_last_error();
    if (code != 0) {
        ERR_error_string_n(code, text, size);
    } else {
        std::snprintf(text, size, "%s", fallback);
    }
}

bool open_socket(zws_client *client, const zws_url &url, int *out, zarno_websocket_error *error) {
    *out = -1;
    char message[256] = "";
    if (!ov_socket_runtime_initialize(message, sizeof message)) {
        zws_error_set(error, ZWS_IO_ERROR, ov_socket_last_error(), "ZWS5003",
                      "cannot initialize socket runtime: %s", message);
        return false;
    }
    // The socket stays non-blocking: the stream bounds every wait of the handshakes.
    ov_net_connect_options options{};
    // The callback publishes each socket it is handed while connecting is still under way, so a
    // stop can shut it down without waiting for the connection to complete.
    options.attempt_timeout_ms = client->connectTimeout;
    options.on_socket = [](void *context, ov_socket socket) {
        publish_socket(static_cast<zws_client *>(context), socket);
    };
    options.stop = [](void *context) { return stop_requested(static_cast<zws_client *>(context)); };
    options.context = client;
    ov_net_connect_result connected{};
    const ov_net_connect_status status = ov_net_connect(url.host, url.port, &options, &connected);
    // Resolver errors have their own numbering, so this case uses the address error text; the
    // socket failure below uses the ordinary socket error text.
    if (status == OV_NET_RESOLVE_FAILED) {
        char text[256];
        zws_error_set(error, ZWS_IO_ERROR, connected.error, "ZWS5003",
                      "cannot resolve WebSocket host '%s': %s", url.host,
                      ov_socket_address_error_text(connected.error, text, sizeof text));
        return false;
    }
    const int last_error = connected.error;
    *out = connected.socket;
    // Covers failures other than resolution: they are recognized by the missing socket and not by
    // the status. `out` then stays negative, which the rest of the worker reads as having no
    // connection.
    if (*out < 0) {
        char text[256];
        zws_error_set(error, ZWS_IO_ERROR, last_error, "ZWS5003",
                      "cannot connect to WebSocket at %s:%u: %s", url.host,
                      static_cast<unsigned>(url.port),
                      ov_socket_error_text(last_error, text, sizeof text));
        return false;
    }
    return true;
}

// Builds the message from OpenSSL's latest error. The mask keeps the low 31 bits, so the code
// stored in the signed field cannot turn negative.
bool tls_setup_failed(zarno_websocket_error *error, const zws_url &url) {
    char text[256];
    openssl_text(text, sizeof text, "OpenSSL error");
    zws_error_set(error, ZWS_TLS_ERROR, static_cast<int32_t>(ERR_peek_last_error() & INT32_MAX),
                  "ZWS5004", "WebSocket TLS setup failed for %s:%u: %s", url.host,
                  static_cast<unsigned>(url.port), text);
    return false;
}

// Runs on a socket that is already connected. The context and the session are stored in
// `transport` as soon as they exist, so the early returns release nothing: run_attempt calls
// close_transport on failure as well as on success.
bool start_tls(zws_client *client, const zws_url &url, zws_transport *transport,
               zarno_websocket_error *error) {
    const bool has_cert = client->clientCertificate[0] != '\0';
    const bool has_key = client->clientKey[0] != '\0';
    // A certificate without its key, or a key without its certificate, is refused before any TLS
    // object is created. Both empty means that no client certificate is offered.
    if (has_cert != has_key) {
        zws_error_set(error, ZWS_CONFIG_ERROR, 0, "ZWS5004",
                      "clientCertificate and clientKey must be supplied together");
        return false;
    }
    ov_net_tls_options options{};
    options.verify_peer = client->verifyTLS != 0;
    options.ca_file = client->caFile;
    options.certificate = has_cert ? client->clientCertificate : nullptr;
    options.key = client->clientKey;
    options.refuse_key_password = true;
    options.partial_writes = true;
    if (ov_net_tls_context(&options, &transport->tlsContext) != OV_NET_TLS_OK) {
        return tls_setup_failed(error, url);
    }
    const bool verify = options.verify_peer;
    ov_net_tls_peer peer{};
    // A name set on the client takes the place of the URL's host as the TLS peer name, for example
    // when the URL holds an address but the certificate carries a host name. The connection itself
    // still goes to the URL's host.
    peer.server_name = client->tlsServerName[0] != '\0' ? client->tlsServerName : url.host;
    peer.sni_for_ip_literal = true;
    peer.verify = verify;
    peer.no_partial_wildcards = true;
    if (ov_net_tls_client_session(transport->tlsContext, transport->stream.socket, &peer,
                                  &transport->stream.tls) != OV_NET_TLS_OK) {
        return tls_setup_failed(error, url);
    }
    SSL *ssl = transport->stream.tls;
    // Each wait of the handshake takes at most connectTimeout, as each call on the socket did
    // when it was blocking with that time-out.
    const ov_net_wait wait{OV_NET_NO_DEADLINE, client->connectTimeout, false, false};
    int detail = 0;
    if (ov_net_stream_handshake(&transport->stream, true, wait, &detail) != OV_NET_IO_DONE) {
        // A rejected certificate gets its own message and the X509 code. The result counts only
        // when verification was asked for; without it, a failed handshake is reported through
        // OpenSSL's error queue.
        const long result = SSL_get_verify_result(ssl);
        if (verify && result != X509_V_OK) {
            zws_error_set(error, ZWS_TLS_ERROR, static_cast<int32_t>(result), "ZWS5004",
                          "WebSocket TLS certificate verification failed: %s",
                          X509_verify_cert_error_string(result));
            return false;
        }
        return tls_setup_failed(error, url);
    }
    // Set only after the handshake has completed. read_failed uses it to choose the kind of error,
    // and close_transport passes it on, so a half-finished session is closed with the flag false.
    transport->tls = 1;
    return true;
}

// Records why a read of the frame loop ended the connection: a socket error, or a TLS error
// with the library's text.
void read_failed(const zws_transport *transport, int detail, zarno_websocket_error *error) {
    char text[256];
    if (transport->tls) {
        openssl_text(text, sizeof text, "TLS read failed");
        zws_error_set(error, ZWS_TLS_ERROR, static_cast<int32_t>(ERR_peek_last_error() & INT32_MAX),
                      "ZWS5004", "WebSocket TLS receive failed: %s", text);
        return;
    }
    zws_error_set(error, ZWS_IO_ERROR, detail, "ZWS5003", "WebSocket receive failed: %s",
                  ov_socket_error_text(detail, text, sizeof text));
}

// Collects bytes until the blank line that ends the HTTP head, then has the head checked against
// `key`. The head buffer is local and freed on every path; bytes after the head move on to the
// transport.
bool read_upgrade_response(zws_client *client, zws_transport *transport, const char *key,
                           char *selected, zarno_websocket_error *error) {
    // One deadline covers the whole response, so a server that sends a byte now and then cannot
    // extend it. The TLS handshake differs: there each wait has its own limit.
    const uint64_t deadline = zws_now_ms() + client->connectTimeout;
    zws_buffer head{};
    uint64_t head_end = 0;
    bool ok = false;
    for (;;) {
        // Tested before each read, not after it, so the last read may carry the buffer past the
        // limit by less than one chunk. A head that ends within that read is still looked at.
        if (head.length >= ZWS_MAX_UPGRADE_RESPONSE) {
            zws_error_set(error, ZWS_TIMEOUT, 0, "ZWS5008",
                          "WebSocket HTTP upgrade timed out or exceeded %u bytes",
                          ZWS_MAX_UPGRADE_RESPONSE);
            break;
        }
        if (!zws_buffer_reserve(&head, kHandshakeChunk)) {
            zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot read WebSocket HTTP upgrade response");
            break;
        }
        // The clock counts milliseconds and the wait takes nanoseconds: 5000 ms becomes
        // 5000000000.
        const ov_net_wait wait{deadline * 1000000u, 0, true, false};
        size_t n = 0;
        int detail = 0;
        const ov_net_io end = ov_net_stream_read(&transport->stream, head.data + head.length,
                                                 kHandshakeChunk, wait, &n, &detail);
        if (end == OV_NET_IO_TIMED_OUT) {
            zws_error_set(error, ZWS_TIMEOUT, 0, "ZWS5008",
                          "WebSocket HTTP upgrade timed out or exceeded %u bytes",
                          ZWS_MAX_UPGRADE_RESPONSE);
            break;
        }
        if (end == OV_NET_IO_WAIT_FAILED) {
            char text[256];
            zws_error_set(error, ZWS_IO_ERROR, detail, "ZWS5003",
                          "WebSocket handshake read failed: %s",
                          ov_socket_error_text(detail, text, sizeof text));
            break;
        }
        if (end != OV_NET_IO_DONE) {
            zws_fail(error, ZWS_IO_ERROR, "WebSocket server closed during the HTTP upgrade");
            break;
        }
        // The four-byte terminator may be split between two reads, so the search steps back three
        // bytes. If 100 bytes end in CR LF CR and the next read brings LF, the search starts at
        // 97, matches there and sets head_end to 101.
        const uint64_t from = head.length > 3 ? head.length - 3 : 0;
        head.length += static_cast<uint64_t>(n);
        for (uint64_t i = from; i + 4 <= head.length; ++i) {
            if (std::memcmp(head.data + i, "\r\n\r\n", 4) == 0) {
                head_end = i + 4;
                break;
            }
        }
        if (head_end != 0) {
            ok = zws_check_upgrade_response(reinterpret_cast<const char *>(head.data), head_end, key,
                                            client->subprotocols, selected, error);
            // The server may send its first frames together with the response. They go into
            // receiveBuffer, which frame_loop parses before its first wait; without this copy they
            // would be lost.
            if (ok && !zws_buffer_append(&transport->receiveBuffer, head.data + head_end,
                                         head.length - head_end)) {
                ok = zws_fail(error, ZWS_OUT_OF_MEMORY,
                              "cannot read WebSocket HTTP upgrade response");
            }
            break;
        }
    }
    zws_buffer_free(&head);
    return ok;
}

// One connection attempt: checks the flow-control limits on the URL and subprotocols, parses
// the URL, connects (with TLS for wss://), sends the upgrade request with a fresh key, reads
// and checks the server's answer, and switches the socket to nonblocking mode. True with the
// connection upgraded.
bool open_connection(zws_client *client, zws_transport *transport, char *selected,
                     zarno_websocket_error *error) {
    // Checked before anything is allocated or connected, so this refusal has nothing to undo.
    if (client->flowControlled && (std::strlen(client->url) > ZWS_FLOW_MAX_URL ||
                                   std::strlen(client->subprotocols) > ZWS_FLOW_MAX_SUBPROTOCOLS)) {
        return zws_fail(error, ZWS_CONFIG_ERROR,
                        "flow-controlled WebSocket URL or subprotocol list exceeds its limit");
    }
    zws_url url;
    if (!zws_url_parse(client->url, &url, error)) {
        return false;
    }
    // Each step runs only while `ok` holds, so all later failures reach the single zws_url_free at
    // the end. The socket and TLS objects are left to run_attempt, which closes the transport
    // either way.
    bool ok = open_socket(client, url, &transport->stream.socket, error);
    if (ok && url.secure) {
        ok = start_tls(client, url, transport, error);
    }
    char key[32] = "";
    if (ok) {
        uint8_t raw[16];
        char *encoded = nullptr;
        // Sixteen random bytes encode to 24 base64 characters, which fit `key` with its
        // terminator. The server's answer is checked against this same key in
        // read_upgrade_response.
        ok = ov_socket_random_bytes(raw, sizeof raw) && zws_base64(raw, sizeof raw, &encoded);
        if (ok) {
            std::snprintf(key, sizeof key, "%s", encoded);
        } else {
            zws_fail(error, ZWS_RUNTIME_ERROR, "cannot generate WebSocket handshake key");
        }
        std::free(encoded);
    }
    if (ok) {
        uint64_t length = 0;
        char *request = zws_build_upgrade_request(client, &url, key, &length, error);
        ok = request != nullptr &&
             zws_transport_write_all(transport, reinterpret_cast<const uint8_t *>(request), length,
                                     client->connectTimeout, error);
        if (request != nullptr) {
            // The request text is wiped before it returns to the heap, where its header fields
            // could otherwise be left readable. The wipe covers `length` bytes, as reported by the
            // builder.
            OPENSSL_cleanse(request, static_cast<size_t>(length));
            std::free(request);
        }
    }
    ok = ok && read_upgrade_response(client, transport, key, selected, error);
    zws_url_free(&url);
    return ok;
}

// Drops every queued message and counts it in DroppedMessages; under `lock`.
void drop_queue_locked(zws_client *client) {
    // The count is added before the list is freed. The broadcast lets threads waiting on `signal`
    // notice that the queue is empty.
    client->droppedMessages += client->pendingSends;
    zws_outgoing_free_all(client);
    ov_platform_condition_broadcast(client->signal);
}

// Writes the queued messages; drops them instead once a close was asked in flow-controlled
// mode, whose budgets would otherwise hold the close behind a reader that has stopped. False
// when a write failed (recorded; the message it took is counted as dropped).
bool write_queue(zws_client *client, zws_transport *transport, zarno_websocket_error *error) {
    for (;;) {
        // The close request is looked at again before each message, so a flow-controlled close
        // that arrives during a write drops everything after the message being written.
        ov_platform_mutex_lock(client->lock);
        if (client->flowControlled && client->closeRequested) {
            drop_queue_locked(client);
            ov_platform_mutex_unlock(client->lock);
            return true;
        }
        // The message is unlinked under the lock and written without it, so other threads can go
        // on queueing while a slow peer holds up the write. From here the worker owns the message
        // and frees it below whether or not the write succeeded.
        zws_outgoing *message = client->sendFirst;
        if (message != nullptr) {
            client->sendFirst = message->next;
            if (client->sendFirst == nullptr) {
                client->sendLast = nullptr;
            }
            client->pendingSends -= 1;
        }
        ov_platform_mutex_unlock(client->lock);
        if (message == nullptr) {
            return true;
        }
        const bool written = zws_send_frame(transport, message->opcode, message->payload,
                                            message->length, client->ioTimeout, error);
        ov_platform_mutex_lock(client->lock);
        if (written) {
            client->sentMessages += 1;
            client->sentBytes += message->length;
        } else {
            // The message has already left pendingSends, so it must be counted here; a later
            // drop_queue_locked adds only what is still queued, and nothing is counted twice.
            client->droppedMessages += 1;
        }
        if (client->flowControlled) {
            // Returns the message's share of the send budget, 264 for a payload of 100 bytes. The
            // code that queues a message must charge the same formula, or the budget drifts.
            client->sendBufferedBytes -= 2 * message->length + 64;
        }
        ov_platform_condition_broadcast(client->signal);
        ov_platform_mutex_unlock(client->lock);
        std::free(message->payload);
        std::free(message);
        if (!written) {
            return false;
        }
    }
}

// Joins the worker of a client the script closed. What its connection could not write before it
// ended (a write that failed, the close time-out, a peer that was gone) is not kept for a later
// connection, which would deliver it out of its context: it is dropped and counted.
void join_closed_worker(zws_client *client) {
    // The join comes first because a running worker may still be taking messages from the queue.
    // It must happen without the lock, which the worker needs in order to finish.
    zws_join_thread(client);
    ov_platform_mutex_lock(client->lock);
    drop_queue_locked(client);
    ov_platform_mutex_unlock(client->lock);
}

enum class loop_end { quiet, failed };

// Each pass checks for stop and close, writes the queue, sends a due ping, parses buffered frames,
// then waits and reads at most one chunk. `failed` means that `error` holds the reason; `quiet`
// covers a stop, a finished close and the end of the stream.
loop_end frame_loop(zws_client *client, zws_transport *transport, zarno_websocket_error *error) {
    bool closing = false;
    uint64_t close_deadline = 0;
    uint16_t requested_code = OV_NET_WS_CLOSE_NORMAL;
    uint64_t last_ping = zws_now_ms();
    // The 32 extra bytes leave room for a frame header, which is at most 14 bytes in WebSocket: a
    // maxMessageBytes of 1000 gives 1032. In flow-controlled mode a very small message limit is
    // raised first, so that a control frame still fits.
    const uint64_t read_limit =
        client->flowControlled
            ? (client->maxMessageBytes > OV_NET_WS_CONTROL_MAX ? client->maxMessageBytes
                                                               : OV_NET_WS_CONTROL_MAX) +
                  uint64_t{32}
            : client->maxMessageBytes + uint64_t{32};
    for (;;) {
        ov_platform_mutex_lock(client->lock);
        if (client->stopRequested) {
            ov_platform_mutex_unlock(client->lock);
            return loop_end::quiet;
        }
        // Taken once per pass under the lock. A close requested after this point is sent on the
        // next pass, and `closing` prevents a second Close frame.
        const bool close_now = client->closeRequested && !closing;
        uint8_t close_payload[2 + OV_NET_WS_REASON_MAX];
        size_t close_length = 0;
        if (close_now) {
            requested_code = client->closeCode != 0 ? client->closeCode : OV_NET_WS_CLOSE_NORMAL;
            const char *reason = client->closeReason != nullptr ? client->closeReason : "";
            // The payload is built while the lock is held because zws_close_client may free and
            // replace closeReason. After the unlock only the local copy is used.
            close_length =
                ov_net_ws_close_payload(close_payload, requested_code, reason, std::strlen(reason));
        }
        ov_platform_mutex_unlock(client->lock);
        // No data frame may follow the Close frame: the messages accepted before the close go
        // out first, in order (a flow-controlled client drops and counts them instead).
        // Close's own time-out bounds the writes.
        if (!closing && !write_queue(client, transport, error)) {
            return loop_end::failed;
        }
        if (close_now) {
            if (!zws_send_frame(transport, OV_NET_WS_OPCODE_CLOSE, close_payload, close_length,
                                client->ioTimeout, error)) {
                return loop_end::failed;
            }
            // The time starts once the Close frame is written, so a slow write does not use up the
            // peer's time to answer. Reading goes on meanwhile, but queue writes and timed pings
            // stop.
            close_deadline = zws_now_ms() + kCloseWaitMs;
            closing = true;
            set_state(client, ZWS_CLOSING);
        }
        // last_ping starts at the loop's entry, so the first ping goes out one full interval after
        // opening. The payload is the time in decimal, at most 20 digits, which fits the 24 bytes
        // with its terminator.
        if (client->pingInterval != 0 && !closing &&
            zws_now_ms() - last_ping >= client->pingInterval) {
            char payload[24];
            const int length = std::snprintf(payload, sizeof payload, "%" PRIu64,
                                             ov_platform_wall_time_ms());
            if (!zws_send_frame(transport, OV_NET_WS_OPCODE_PING,
                                reinterpret_cast<uint8_t *>(payload),
                                static_cast<uint64_t>(length), client->ioTimeout, error)) {
                return loop_end::failed;
            }
            last_ping = zws_now_ms();
        }
        if (closing && zws_now_ms() >= close_deadline) {
            // The peer did not finish the close in time, so the event carries the code the client
            // asked for.
            zws_queue_close_event(client, requested_code, nullptr, 0, 0);
            return loop_end::quiet;
        }
        bool parse_again = true;
        while (parse_again) {
            parse_again = false;
            int result;
            // A result of 1 means go on with the next frame, 2 ends the connection quietly and a
            // negative value is a failure. Parsing comes before the wait because the buffer may
            // already hold complete frames, for instance those that arrived with the upgrade
            // response.
            while ((result = zws_process_frame(client, transport, error)) == 1) {
            }
            if (result == 2) {
                return loop_end::quiet;
            }
            if (result < 0) {
                if (!zws_flow_close_requested(client)) {
                    return loop_end::failed;
                }
                // Riding over a bad frame lets the close handshake still complete.
                transport->receiveBuffer.length = 0;
                transport->fragmentBuffer.length = 0;
                transport->fragmentOpcode = 0;
            }
        }
        uint64_t wait = kSliceMs;
        if (client->pingInterval != 0 && !closing) {
            // Shortens the wait so that a ping is not late: with an interval of 30000 ms and 29985
            // ms gone, the wait is 15 ms instead of 40. The comparison also keeps the unsigned
            // subtraction from wrapping once the ping is overdue.
            const uint64_t since = zws_now_ms() - last_ping;
            const uint64_t until = since >= client->pingInterval ? 0 : client->pingInterval - since;
            wait = until < wait ? until : wait;
        }
        bool woken = false;
        int failure = 0;
        const int ready = ov_net_stream_wait_readable(&transport->stream, client->wake,
                                                      static_cast<uint32_t>(wait), &woken,
                                                      &failure);
        if (woken) {
            drain_wake(client);
        }
        if (ready < 0) {
            char text[256];
            zws_error_set(error, ZWS_IO_ERROR, failure, "ZWS5003",
                          "WebSocket receive wait failed: %s",
                          ov_socket_error_text(failure, text, sizeof text));
            return loop_end::failed;
        }
        // Either the time passed or only the wake fired. The next pass picks up whatever caused
        // the wake: a stop, a close or a queued message.
        if (ready == 0) {
            continue;
        }
        uint64_t room = kReadChunk;
        zws_buffer &in = transport->receiveBuffer;
        // In flow-controlled mode the read is cut to the space that is left: with a limit of 1032
        // and 1000 bytes buffered, at most 32 are read. A buffer that is full although parsing has
        // just run cannot make progress, so it ends the connection.
        if (client->flowControlled) {
            if (in.length >= read_limit) {
                zws_fail(error, ZWS_PROTOCOL_ERROR,
                         "WebSocket receive buffer exceeds its message limit");
                return loop_end::failed;
            }
            room = read_limit - in.length < room ? read_limit - in.length : room;
        }
        if (!zws_buffer_reserve(&in, room)) {
            zws_fail(error, ZWS_OUT_OF_MEMORY, "WebSocket receive buffer exceeds its limit");
            return loop_end::failed;
        }
        // The wait above found something: the read takes what is there and never waits.
        const ov_net_wait now{0, 0, false, false};
        size_t n = 0;
        int detail = 0;
        const ov_net_io end = ov_net_stream_read(&transport->stream, in.data + in.length,
                                                 static_cast<size_t>(room), now, &n, &detail);
        // A readable socket need not yield data under TLS: part of a record may have arrived,
        // which cannot be decrypted yet. The loop then simply waits again.
        if (end == OV_NET_IO_TIMED_OUT) {
            continue;
        }
        if (end == OV_NET_IO_END) {
            // An end of stream before we sent a Close frame is reported as an abnormal closure.
            // Once ours has been sent, the peer hanging up is an expected end and no such event is
            // queued.
            if (!closing) {
                zws_queue_close_event(client, OV_NET_WS_CLOSE_ABNORMAL, nullptr, 0, 0);
            }
            return loop_end::quiet;
        }
        if (end != OV_NET_IO_DONE) {
            read_failed(transport, detail, error);
            return loop_end::failed;
        }
        in.length += static_cast<uint64_t>(n);
        if (in.length > read_limit) {
            zws_fail(error, ZWS_OUT_OF_MEMORY, "WebSocket receive buffer exceeds its limit");
            return loop_end::failed;
        }
    }
}

void close_transport(zws_client *client, zws_transport *transport) {
    // The descriptor is withdrawn before it is closed. In the other order another thread could
    // shut down a number that the system has already given to a different file.
    publish_socket(client, -1);
    ov_net_stream_close(&transport->stream, transport->tls != 0);
    if (transport->tlsContext != nullptr) {
        SSL_CTX_free(transport->tlsContext);
    }
    zws_buffer_free(&transport->receiveBuffer);
    zws_buffer_free(&transport->fragmentBuffer);
    *transport = {};
    // The reset above leaves the descriptor at 0, which is a valid one; -1 marks that there is no
    // socket.
    transport->stream.socket = -1;
    // OpenSSL's error queue belongs to the thread and outlives the connection. An error left in it
    // would be picked up by openssl_text as the reason for a failure in the next attempt.
    ERR_clear_error();
}

// Runs one connection from start to end and always closes its transport. `opened` and `failed` can
// both be true, when a connection that had opened broke later.
attempt_result run_attempt(zws_client *client) {
    attempt_result result;
    zarno_websocket_error error;
    zarno_websocket_error_init(&error);
    zws_transport transport{};
    transport.stream.socket = -1;
    char selected[4096] = "";
    if (open_connection(client, &transport, selected, &error)) {
        result.opened = true;
        zws_event event{};
        event.kind = ZWS_EVENT_CONNECTED;
        // The copies are made before the lock is taken, which keeps allocation out of the locked
        // section. If one fails, the connection still opens: the event is not queued, or the old
        // protocol or error text stays.
        event.text = ov_try_strdup(selected, "");
        event.timestamp = ov_platform_wall_time_ms();
        char *protocol = ov_try_strdup(selected, "");
        char *empty = ov_try_strdup("");
        ov_platform_mutex_lock(client->lock);
        if (protocol != nullptr) {
            std::free(client->protocol);
            client->protocol = protocol;
            // Ownership has passed to the client, and the null makes the free below do nothing.
            // The same is done with `empty`.
            protocol = nullptr;
        }
        if (empty != nullptr) {
            std::free(client->lastError);
            client->lastError = empty;
            empty = nullptr;
        }
        // State, counter and event change under one lock, so a thread woken in zws_connect_client
        // finds the connected event already handled when it sees `opened` move.
        client->state = ZWS_OPEN;
        client->opened += 1;
        if (event.text != nullptr) {
            (void)zws_queue_event_locked(client, &event);
        }
        ov_platform_condition_broadcast(client->signal);
        ov_platform_mutex_unlock(client->lock);
        // Runs whether or not the event was queued, so the queue must not keep a pointer that is
        // still held in `event`.
        zws_event_free(&event);
        std::free(protocol);
        std::free(empty);
        result.failed = frame_loop(client, &transport, &error) == loop_end::failed;
    } else {
        result.failed = true;
    }
    // A stop shuts the socket down, which makes the pending operation fail. That failure is a
    // result of the stop, so it does not go into the client's record.
    if (result.failed && !stop_requested(client)) {
        zws_worker_record_error(client, error.message);
    }
    close_transport(client, &transport);
    zarno_websocket_error_free(&error);
    return result;
}

}  // namespace

// The product is formed in 64 bits, so a large base cannot wrap before the cap applies. A base of
// 1000 gives 3000 for attempt 3 and 8000 for attempt 10; a base of 10000 reaches the 60000 cap at
// attempt 7.
uint64_t zws_reconnect_delay(uint32_t base, uint32_t attempt) {
    const uint64_t delay = uint64_t{base} * (attempt < 8 ? attempt : 8u);
    return delay < kMaxDelayMs ? delay : kMaxDelayMs;
}

// Takes the pointer out under the lock, so of two callers only one joins and the other finds null.
// The join itself runs unlocked, since the worker needs the lock to end. It must not be called
// from the worker thread.
void zws_join_thread(zws_client *client) {
    ov_platform_mutex_lock(client->lock);
    ov_platform_thread *worker = client->worker;
    client->worker = nullptr;
    ov_platform_mutex_unlock(client->lock);
    if (worker != nullptr) {
        (void)ov_platform_thread_join(worker, nullptr);
        ov_platform_thread_destroy(worker);
    }
}

// Body of the worker thread: runs attempts until a stop, a close or the reconnect rules end it,
// then settles the final state. It does not release `client`, which must outlive the thread;
// zws_join_thread gives that guarantee.
void *zws_worker_main(void *argument) {
    zws_client *client = static_cast<zws_client *>(argument);
    // Retries made since the last connection that opened. It sets both the growth of the delay and
    // the limit on attempts.
    uint32_t counter = 0;
    if (!stop_requested(client)) {
        for (;;) {
            const attempt_result attempt = run_attempt(client);
            // The final state if no retry follows: a connection that once opened ends as closed,
            // one that did not as faulted.
            const int32_t settle = attempt.opened ? ZWS_CLOSED : ZWS_FAULTED;
            if (attempt.opened) {
                counter = 0;
            }
            ov_platform_mutex_lock(client->lock);
            if (client->stopRequested || client->closeRequested) {
                ov_platform_mutex_unlock(client->lock);
                break;
            }
            // A connection that opened was settled on when the event that ended it was queued
            // (ws_queue.cpp); an attempt that failed before open is decided here.
            const bool allowed =
                attempt.opened ? client->state == ZWS_RECONNECTING
                               : client->reconnect != 0 && (client->maxReconnectAttempts == 0 ||
                                                            counter < client->maxReconnectAttempts);
            if (!allowed) {
                client->state = settle;
                ov_platform_condition_broadcast(client->signal);
                ov_platform_mutex_unlock(client->lock);
                break;
            }
            // An opened connection has reset `counter`, so its first retry is number 1 and waits
            // the base delay.
            const uint32_t attempt_number = counter + 1;
            const uint64_t delay = zws_reconnect_delay(client->reconnectDelay, attempt_number);
            zws_event event{};
            event.kind = ZWS_EVENT_RECONNECTING;
            event.timestamp = ov_platform_wall_time_ms();
            event.attempt = attempt_number;
            event.delayMs = static_cast<uint32_t>(delay);
            client->state = ZWS_RECONNECTING;
            client->reconnectCount += 1;
            (void)zws_queue_event_locked(client, &event);
            ov_platform_condition_broadcast(client->signal);
            const uint64_t until = zws_now_ms() + delay;
            // A close asked during the delay ends the worker too: it should not open a
            // connection only to close it again.
            while (!client->stopRequested && !client->closeRequested && zws_now_ms() < until) {
                (void)ov_platform_condition_wait_ms(client->signal, client->lock,
                                                    until - zws_now_ms());
            }
            // Read under the same lock as the wait, so a request that ended the wait cannot be
            // missed. Without one, the state returns to connecting before the next attempt starts.
            const bool finish = client->stopRequested || client->closeRequested;
            if (!finish) {
                client->state = ZWS_CONNECTING;
                ov_platform_condition_broadcast(client->signal);
            }
            ov_platform_mutex_unlock(client->lock);
            zws_event_free(&event);
            if (finish) {
                break;
            }
            counter = attempt_number;
        }
    }
    ov_platform_mutex_lock(client->lock);
    client->socket = -1;
    // A faulted state is kept because it tells zws_connect_client and the script that the
    // connection failed; every other state ends as closed. The broadcast releases a close that is
    // waiting for this.
    if (client->state != ZWS_FAULTED) {
        client->state = ZWS_CLOSED;
    }
    ov_platform_condition_broadcast(client->signal);
    ov_platform_mutex_unlock(client->lock);
    return nullptr;
}

// Starts a worker and waits for its first result. An open client returns true at once. One that is
// already connecting or reconnecting returns false without touching `error`, so a caller cannot
// rely on a message in that case.
bool zws_connect_client(zws_client *client, zarno_websocket_error *error) {
    if (client->url[0] == '\0') {
        return zws_fail(error, ZWS_CONFIG_ERROR, "WebSocket '%s' has no URL", client->id);
    }
    ov_platform_mutex_lock(client->lock);
    const int32_t state = client->state;
    ov_platform_mutex_unlock(client->lock);
    if (state == ZWS_OPEN) {
        return true;
    }
    if (state == ZWS_CONNECTING || state == ZWS_RECONNECTING) {
        return false;
    }
    // A worker that has ended still has to be joined before `worker` is overwritten, or its thread
    // would be lost. If it is still closing, this waits for it. The flags are reset only
    // afterwards, since clearing them earlier would take the stop away from the old worker.
    zws_join_thread(client);
    // Wakes meant for the previous worker would otherwise end the new one's first wait early.
    drain_wake(client);
    ov_platform_mutex_lock(client->lock);
    client->stopRequested = 0;
    client->closeRequested = 0;
    client->closeCode = OV_NET_WS_CLOSE_NORMAL;
    client->closeReason[0] = '\0';
    client->state = ZWS_CONNECTING;
    client->started = 1;
    const uint64_t opened_before = client->opened;
    // Created with the lock held: the worker's first act is to take that lock, so it cannot change
    // `opened` or the state before this call has begun to wait.
    client->worker = ov_platform_thread_create(zws_worker_main, client);
    if (client->worker == nullptr) {
        client->state = ZWS_FAULTED;
        ov_platform_condition_broadcast(client->signal);
        ov_platform_mutex_unlock(client->lock);
        return zws_fail(error, ZWS_RUNTIME_ERROR, "cannot create WebSocket worker thread");
    }
    ov_platform_condition_broadcast(client->signal);
    // This attempt opened once `opened` moves, whatever the state has become since: a server
    // that sends a message and closes at once has its connected, text and closed events queued
    // for the script, and the caller may wake only after all of them.
    const uint64_t deadline = zws_now_ms() + client->connectTimeout + 1000;
    while (client->opened == opened_before &&
           (client->state == ZWS_CONNECTING || client->state == ZWS_RECONNECTING) &&
           zws_now_ms() < deadline) {
        (void)ov_platform_condition_wait_ms(client->signal, client->lock,
                                            deadline - zws_now_ms());
    }
    const bool opened = client->opened != opened_before;
    const int32_t reached = client->state;
    ov_platform_mutex_unlock(client->lock);
    if (opened) {
        return true;
    }
    // The worker is still trying, so it is stopped and joined: a call that reports a time-out
    // leaves no connection that could open later.
    if (reached == ZWS_CONNECTING || reached == ZWS_RECONNECTING) {
        zws_stop_worker(client);
        zws_join_thread(client);
        return zws_fail(error, ZWS_TIMEOUT, "WebSocket connection timed out");
    }
    zws_join_thread(client);
    ov_platform_mutex_lock(client->lock);
    // Copied under the lock because lastError can be replaced there. If the copy fails, the fixed
    // text is reported instead.
    char *message = ov_try_strdup(client->lastError[0] != '\0' ? client->lastError
                                                            : "WebSocket connection failed", "");
    ov_platform_mutex_unlock(client->lock);
    zws_fail(error, ZWS_IO_ERROR, "%s", message != nullptr ? message : "WebSocket connection failed");
    std::free(message);
    return false;
}

// Asks for an orderly close, waits up to timeout_ms and then ends the worker by force. In all
// cases past the argument checks and the copy of the reason, the worker has been joined on return.
bool zws_close_client(zws_client *client, uint32_t code, const char *reason, uint64_t timeout_ms,
                      zarno_websocket_error *error) {
    if (code < 1000 || (code >= 1004 && code <= 1006) || (code >= 1016 && code <= 2999)) {
        return zws_fail(error, ZWS_INVALID_ARGUMENT, "invalid WebSocket close code %u", code);
    }
    // `reason` must not be null. A control frame carries at most 125 bytes and the close code
    // takes two, which leaves 123 for the text.
    const size_t reason_length = std::strlen(reason);
    if (reason_length > OV_NET_WS_REASON_MAX ||
        !zws_utf8_valid(reinterpret_cast<const uint8_t *>(reason), reason_length)) {
        return zws_fail(error, ZWS_INVALID_ARGUMENT,
                        "WebSocket close reason must be valid UTF-8 and at most 123 bytes");
    }
    ov_platform_mutex_lock(client->lock);
    if (client->state == ZWS_CLOSED || client->state == ZWS_FAULTED) {
        // The state can already read closed while the worker is on its way out; the flag keeps it
        // from starting anew. The join and the drop of leftover messages still have to happen.
        client->stopRequested = 1;
        ov_platform_mutex_unlock(client->lock);
        join_closed_worker(client);
        return true;
    }
    // The copy is made before any field changes, so running out of memory leaves the connection as
    // it was, with no close requested.
    char *copy = ov_try_strdup(reason, "");
    if (copy == nullptr) {
        ov_platform_mutex_unlock(client->lock);
        return zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot retain WebSocket close reason");
    }
    client->closeRequested = 1;
    client->closeCode = static_cast<uint16_t>(code);
    std::free(client->closeReason);
    client->closeReason = copy;
    ov_platform_condition_broadcast(client->signal);
    ov_platform_mutex_unlock(client->lock);
    // Two kinds of wait have to be ended: the broadcast reaches a worker sitting out a reconnect
    // delay, while frame_loop sleeps on the `wake` descriptor and does not see the condition.
    zws_wake_worker(client);
    const uint64_t start = zws_now_ms();
    // Limits the sum instead of letting it wrap: a timeout of UINT64_MAX means waiting without
    // end, where a wrapped deadline would already be past.
    const uint64_t deadline = timeout_ms > UINT64_MAX - start ? UINT64_MAX : start + timeout_ms;
    ov_platform_mutex_lock(client->lock);
    while (client->state != ZWS_CLOSED && client->state != ZWS_FAULTED && zws_now_ms() < deadline) {
        (void)ov_platform_condition_wait_ms(client->signal, client->lock, deadline - zws_now_ms());
    }
    const bool ended = client->state == ZWS_CLOSED || client->state == ZWS_FAULTED;
    ov_platform_mutex_unlock(client->lock);
    // The worker did not settle in time, for example because a write is blocked by a peer that
    // does not read. It has to be stopped before the join below, which has no time limit of its
    // own.
    if (!ended) {
        zws_stop_worker(client);
    }
    join_closed_worker(client);
    if (ended) {
        return true;
    }
    return zws_fail(error, ZWS_TIMEOUT, "WebSocket close timed out; the connection was terminated");
}
