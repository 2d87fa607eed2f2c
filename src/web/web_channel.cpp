// The browser channel: the WebSocket upgrade under the token path, the frames the page sends
// (RFC 6455: final, masked, text, close, ping or pong only), the host's own bridge messages and
// the hand-over of every other text message to the message handler.
//
// Frame header as the page sends it:
//   byte 0     FIN 0x80, extension bits 0x70 (must be clear), opcode 0x0F
//   byte 1     MASK 0x80 (must be set), length 0x7F: 0-125 itself, 126 a 16-bit and 127 a
//              64-bit big-endian length following
//   then       the 4-byte mask key and the masked payload
// Frames from the host are final and unmasked. A refused frame closes the channel without a
// close frame.

#include <cstdlib>
#include <cstring>

#include "net/net_http_writer.h"
#include "net/net_ws_accept.h"
#include "net/net_ws_frame.h"
#include "runtime/platform/text_copy.h"
#include "runtime/utf8.h"
#include "web/web_host_internal.h"

namespace {

// These texts are compared and sent by their exact bytes, always with sizeof minus one so that the
// terminating NUL stays off the wire. A shutdown request that differs by a single space is not
// recognised and goes to the message handler like other text.
constexpr char kShutdown[] = "{\"type\":\"shutdown\"}";
constexpr char kShutdownAck[] = "{\"type\":\"shutdown-ack\"}";
constexpr char kNoBridge[] = "{\"type\":\"error\",\"message\":\"No Zarno bridge routine is configured\"}";
constexpr uint8_t kReplacement[] = {0xEF, 0xBF, 0xBD};

bool origin_acceptable(const char *value, uint64_t length, uint16_t port) {
    char expected[64];
    int n = std::snprintf(expected, sizeof expected, "http://127.0.0.1:%u", static_cast<unsigned>(port));
    if (static_cast<uint64_t>(n) == length && std::memcmp(value, expected, length) == 0)
        return true;
    n = std::snprintf(expected, sizeof expected, "http://localhost:%u", static_cast<unsigned>(port));
    if (static_cast<uint64_t>(n) == length && std::memcmp(value, expected, length) == 0)
        return true;
    if (port != 80)
        return false;
    // Browsers leave the default port out of an origin.
    return (length == 16 && std::memcmp(value, "http://127.0.0.1", 16) == 0) ||
           (length == 16 && std::memcmp(value, "http://localhost", 16) == 0);
}

// The length of the well-formed UTF-8 sequence at `bytes`, or 0: the shortest prefix that is
// well-formed on its own is that sequence.
uint64_t sequence_length(const uint8_t *bytes, uint64_t remaining) {
    // Tries growing prefixes and stops at four bytes or at the end of the text. For E2 82 AC the
    // lengths 1 and 2 fail and 3 succeeds; for a text ending in E2 82 both tries fail and the
    // result is 0.
    for (uint64_t n = 1; n <= 4 && n <= remaining; ++n) {
        if (ov_utf8_valid(reinterpret_cast<const char *>(bytes), n))
            return n;
    }
    return 0;
}

// Closes the slot whether or not an error was recorded. A plain send failure arrives here with the
// status still OV_WEB_OK if nothing set it earlier, and then the channel closes without a trace
// line.
void reject(ov_web_host *host, int slot, const ov_web_error *error) {
    if (error->status != OV_WEB_OK) {
        zarno_web_trace(host, "client rejected (%s): %s",
                        error->code[0] != '\0' ? error->code : "OVW8006",
                        error->message != nullptr ? error->message
                                                  : ov_web_status_name(error->status));
    }
    web_close_client(host, slot);
}

// One text message other than a frame-level refusal. False when the channel must close.
bool dispatch_text(ov_web_host *host, int slot, const char *message, uint64_t length,
                   ov_web_error *error) {
    // The shutdown request is answered here and does not reach the message handler. It sets
    // stop_requested before the acknowledgement is sent, so the stop stands even if that send
    // fails.
    const int socket = host->clients[slot].socket;
    if (length == sizeof kShutdown - 1 && std::memcmp(message, kShutdown, length) == 0) {
        host->stop_requested = 1;
        return web_ws_send_frame(socket, OV_NET_WS_OPCODE_TEXT, kShutdownAck,
                                 sizeof kShutdownAck - 1);
    }
    host->message_seen = 1;
    // A message from the page proves it is present, so a pending reconnect deadline is cancelled.
    host->reconnect_deadline_ms = 0;
    char *reply = nullptr;
    uint64_t reply_length = 0;
    uint32_t status;
    if (host->message_handler != nullptr) {
        // The handler hands over ownership of its reply, which is released below with std::free
        // and so must come from malloc or a compatible allocator. The length travels separately,
        // so the reply is not measured by its terminator.
        status = host->message_handler(host->user_data, message, length, &reply, &reply_length,
                                       error);
    } else {
        // Without a handler the page gets a fixed error reply. It is copied to the heap so that
        // the common path below can free it like a handler's reply.
        reply = ov_try_strdup(kNoBridge, "");
        reply_length = sizeof kNoBridge - 1;
        status = reply != nullptr ? OV_WEB_OK : OV_WEB_INTERNAL_ERROR;
    }
    // A handler that reports success but leaves the reply null is treated as a bridge error,
    // because each forwarded message must be answered. A reply that came along with a failure
    // status is freed unsent.
    if (status != OV_WEB_OK || reply == nullptr) {
        if (status == OV_WEB_OK)
            ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8009",
                                      "web message handler returned no response");
        std::free(reply);
        return false;
    }
    const bool sent = zarno_web_send_text(socket, reply, reply_length);
    std::free(reply);
    return sent;
}

}  // namespace

// Turns an HTTP connection into the browser channel: checks the headers, sends the 101 answer,
// marks the client as a WebSocket and greets the page. On false the caller still owns the slot, as
// nothing here closes it.
bool web_ws_handshake(ov_web_host *host, int slot, const char *request, uint64_t request_length,
                      ov_web_error *error) {
    ov_web_client &client = host->clients[slot];
    uint64_t key_length = 0;
    uint64_t origin_length = 0;
    uint64_t version_length = 0;
    const char *key = web_find_header(request, request_length, "Sec-WebSocket-Key", &key_length);
    const char *origin = web_find_header(request, request_length, "Origin", &origin_length);
    const char *version =
        web_find_header(request, request_length, "Sec-WebSocket-Version", &version_length);
    char accept[OV_NET_WS_ACCEPT_BYTES];
    // The check also fills accept, which the 101 answer below needs. A missing Origin is refused
    // just like a foreign one, and a bad key or version gets the same 403 answer.
    if (!ov_net_ws_upgrade_check(version, version_length, key, key_length, OV_NET_WS_KEY_LENGTH,
                                 accept) ||
        origin == nullptr || !origin_acceptable(origin, origin_length, host->bound_port)) {
        static constexpr char kBody[] = "WebSocket origin rejected\n";
        web_send_http(host->bound_port, client.socket, 403, "Forbidden",
                      "text/plain; charset=utf-8", kBody, sizeof kBody - 1, false);
        ov_web_internal_error_set(error, OV_WEB_SECURITY_ERROR, "OVW8005",
                                  "WebSocket origin or key is invalid");
        return false;
    }
    char answer[256];
    ov_net_http_head_writer writer;
    ov_net_http_head_start(&writer, answer, sizeof answer, 101, "Switching Protocols");
    ov_net_http_head_field(&writer, "Upgrade", "websocket");
    ov_net_http_head_field(&writer, "Connection", "Upgrade");
    ov_net_http_head_field(&writer, "Sec-WebSocket-Accept", accept);
    ov_net_http_head_field(&writer, "Cache-Control", "no-store");
    const size_t answer_length = ov_net_http_head_finish(&writer);
    // A zero length from the writer counts as failure, so an incomplete head is not sent. The
    // client is marked as a WebSocket only after the whole answer has gone out.
    if (answer_length == 0 || !zarno_web_send_all(client.socket, answer, answer_length))
        return false;
    client.is_websocket = 1;
    // The upgrade request is dropped from the buffer; otherwise zarno_web_channel_handle would
    // decode its HTTP text as a frame.
    client.used = 0;
    if (client.buffer != nullptr)
        client.buffer[0] = 0;
    host->reconnect_deadline_ms = 0;
    // The quoted form brings its own quotation marks, which is why %s stands bare in the JSON
    // below. Control characters and quotes in the name therefore cannot break the message.
    char *name = ov_web_internal_json_string(host->application_name,
                                             std::strlen(host->application_name));
    if (name != nullptr) {
        char ready[768];
        int ready_length = std::snprintf(
            ready, sizeof ready, "{\"type\":\"ready\",\"bridge\":\"1.0\",\"application\":%s}", name);
        // snprintf returns the length the full text would need, so 768 or more means it was cut.
        // Such a greeting is skipped instead of being sent as broken JSON, and the connection
        // stays up without it.
        if (ready_length >= 1 && ready_length <= 767)
            (void)zarno_web_send_text(client.socket, ready, static_cast<uint64_t>(ready_length));
        std::free(name);
    }
    zarno_web_trace(host, "WebSocket client connected");
    return true;
}

// Works through the complete frames in the client's buffer, in order, and keeps an unfinished tail
// for the next call. consumed counts the bytes already handled; they are removed in one move after
// the loop, so the early returns must be those that close the client.
void zarno_web_channel_handle(ov_web_host *host, int slot, ov_web_error *error) {
    uint64_t consumed = 0;
    for (;;) {
        ov_web_client &client = host->clients[slot];
        const uint8_t *frame = client.buffer + consumed;
        const uint64_t available = client.used - consumed;
        ov_net_ws_header decoded;
        if (ov_net_ws_header_decode(frame, available, &decoded) != OV_NET_WS_HEADER)
            break;
        // The decoded size includes the mask key, which is taken off here so that header points at
        // the key. A masked 5-byte text has size 6, so header is 2, the key is at 2, the payload
        // at 6 and the frame takes 11 bytes.
        const uint64_t header = decoded.size - (decoded.masked ? 4 : 0);
        const uint64_t length = decoded.length;
        const uint8_t opcode = decoded.opcode;
        const bool known = opcode == OV_NET_WS_OPCODE_TEXT || opcode == OV_NET_WS_OPCODE_CLOSE ||
                           opcode == OV_NET_WS_OPCODE_PING || opcode == OV_NET_WS_OPCODE_PONG;
        // These limits are tested as soon as the header is readable, before waiting for the
        // payload, so an oversized frame is refused without being buffered. Continuation and
        // binary opcodes are not in the known set. The last test keeps header + 4 + length from
        // wrapping around.
        if (!decoded.fin || !decoded.masked || decoded.reserved || !known ||
            (opcode >= OV_NET_WS_OPCODE_CLOSE && length > OV_NET_WS_CONTROL_MAX) ||
            length > host->max_message_bytes ||
            length > UINT64_MAX - header - 4) {
            ov_web_internal_error_set(error, OV_WEB_PROTOCOL_ERROR, "OVW8006",
                                      "invalid or oversized WebSocket frame");
            reject(host, slot, error);
            return;
        }
        if (available < header + 4 + length)
            break;
        const uint8_t *mask = frame + header;
        // The extra byte holds a terminator for the message handler and also keeps the allocation
        // non-zero for an empty payload.
        char *payload = static_cast<char *>(std::malloc(length + 1));
        if (payload == nullptr) {
            ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                      "cannot allocate WebSocket message");
            reject(host, slot, error);
            return;
        }
        ov_net_ws_mask(reinterpret_cast<uint8_t *>(payload), mask + 4, length, mask);
        payload[length] = '\0';
        consumed += header + 4 + length;
        // Control frames count as activity too, so a ping or pong refreshes the idle time just as
        // a message does.
        host->last_activity_ms = zarno_web_now_ms();
        bool open = true;
        switch (opcode) {
            case OV_NET_WS_OPCODE_TEXT:
                // An embedded NUL is valid UTF-8 but would cut the message short for a handler
                // that reads it as a C string, so it is refused along with malformed text.
                if (!ov_utf8_valid(payload, length) ||
                    std::memchr(payload, 0, length) != nullptr) {
                    ov_web_internal_error_set(error, OV_WEB_PROTOCOL_ERROR, "OVW8006",
                                              "only UTF-8 text WebSocket messages are supported");
                    open = false;
                    break;
                }
                // The page's words stay out of the trace: only their size is shown.
                zarno_web_trace(host, "web message: %zu bytes", static_cast<size_t>(length));
                open = dispatch_text(host, slot, payload, length, error);
                break;
            // The page's close payload is echoed back and the result ignored, since the slot
            // closes either way. Frames buffered behind the close are not processed.
            case OV_NET_WS_OPCODE_CLOSE:
                (void)web_ws_send_frame(client.socket, OV_NET_WS_OPCODE_CLOSE, payload, length);
                std::free(payload);
                web_close_client(host, slot);
                return;
            case OV_NET_WS_OPCODE_PING:
                open = web_ws_send_frame(client.socket, OV_NET_WS_OPCODE_PONG, payload, length);
                break;
            // A pong needs no answer; its effect is the refreshed activity time above.
            default:
                break;
        }
        std::free(payload);
        if (!open) {
            reject(host, slot, error);
            return;
        }
    }
    ov_web_client &client = host->clients[slot];
    if (consumed > 0) {
        // The regions may overlap, hence memmove. If 30 bytes were buffered and 11 consumed, the
        // remaining 19 move to the front and the terminator goes to index 19.
        std::memmove(client.buffer, client.buffer + consumed, client.used - consumed);
        client.used -= consumed;
        client.buffer[client.used] = 0;
    }
}

// Sends one final, unmasked frame. A false result may leave part of the frame on the wire, after
// which the stream can no longer be followed, so the frame loop closes the channel on it.
bool web_ws_send_frame(int socket, uint8_t opcode, const void *data, uint64_t length) {
    uint8_t header[14];
    const uint64_t header_length = ov_net_ws_header_encode(header, opcode, length, nullptr);
    // A short frame leaves in one piece: one segment on the wire and one system call.
    uint8_t joined[10 + 1024];
    if (length <= 1024) {
        std::memcpy(joined, header, header_length);
        if (length != 0)
            std::memcpy(joined + header_length, data, length);
        return zarno_web_send_all(socket, joined, header_length + length);
    }
    // Above 1024 bytes the header and payload go separately, which avoids copying a large message.
    // Each of the two sends gets its own time budget from zarno_web_send_all.
    if (!zarno_web_send_all(socket, header, header_length))
        return false;
    return zarno_web_send_all(socket, data, length);
}

bool zarno_web_send_text(int socket, const char *text, uint64_t length) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(text);
    // Text that is already valid is sent straight from the caller's memory; the repair below
    // allocates only when it has to.
    if (ov_utf8_valid(text, length))
        return web_ws_send_frame(socket, OV_NET_WS_OPCODE_TEXT, text, length);
    // Each byte that begins no well-formed sequence becomes one U+FFFD (three bytes).
    if (length > (UINT64_MAX - 1) / 3)
        return false;
    // Three output bytes per input byte is the worst case, reached when no byte begins a sequence.
    // For 61 FF 62 the output is 61 EF BF BD 62, five bytes within the ten allocated.
    auto *clean = static_cast<uint8_t *>(std::malloc(length * 3 + 1));
    if (clean == nullptr)
        return false;
    uint64_t out = 0;
    for (uint64_t i = 0; i < length;) {
        const uint64_t n = sequence_length(bytes + i, length - i);
        if (n == 0) {
            std::memcpy(clean + out, kReplacement, sizeof kReplacement);
            out += sizeof kReplacement;
            // Only one byte is skipped after a failure, so a valid sequence starting at the next
            // byte is still found. A truncated E2 82 thus becomes two replacement characters.
            ++i;
        } else {
            std::memcpy(clean + out, bytes + i, n);
            out += n;
            i += n;
        }
    }
    const bool sent = web_ws_send_frame(socket, OV_NET_WS_OPCODE_TEXT, clean, out);
    std::free(clean);
    return sent;
}
