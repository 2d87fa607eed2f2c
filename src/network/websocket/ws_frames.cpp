// Frames on the wire (RFC 6455 section 5.2) and the transport under them.
//
// A frame this client writes, always one per message, FIN set, masked:
//
//   offset      size       content
//   0           1          0x80 | opcode (reserved bits 0)
//   1           1          0x80 | length code: the length up to 125, 126, or 127
//   2           0, 2, 8    the length, big-endian, for length codes 126 and 127
//   2, 4, 10    4          masking key (secure random)
//   then        length     payload XOR key[i mod 4]
//
// Frames received must be unmasked, use the shortest length form, and keep the reserved bits
// clear. They are parsed in place in the receive buffer; a handled frame is removed from its
// front. Control frames may interleave with the fragments of a data message.
#include <openssl/err.h>

#include <cstdlib>
#include <cstring>

#include "net/net_ws_frame.h"
#include "network/websocket/ws_internal.h"
#include "runtime/utf8.h"

namespace {

// Turns outgoing payloads into frames and received bytes into queued events. zws_send_frame builds
// a frame and zws_transport_write_all sends it under a single deadline. zws_process_frame takes
// frames from the transport's receiveBuffer, answers pings and closes itself, and gathers
// fragments in fragmentBuffer until zws_process_complete_message can queue a whole message. What
// has to last between calls lives in the transport: the two buffers, the opcode of the open
// fragmented message and closeSent.
bool timed_out(zarno_websocket_error *error) {
    return zws_fail(error, ZWS_TIMEOUT, "WebSocket send timed out");
}

bool refuse_frame(zarno_websocket_error *error) {
    return zws_fail(error, ZWS_PROTOCOL_ERROR, "invalid WebSocket frame received");
}

}  // namespace

// Makes room for extra more bytes without changing length. On failure the buffer and its contents
// stay as they were.
bool zws_buffer_reserve(zws_buffer *buffer, uint64_t extra) {
    if (extra > UINT64_MAX - buffer->length) {
        return false;
    }
    const uint64_t needed = buffer->length + extra;
    if (needed <= buffer->capacity) {
        return true;
    }
    uint64_t capacity = buffer->capacity != 0 ? buffer->capacity : 4096;
    // A first request for 10000 bytes goes 4096, 8192, 16384. Where doubling would overflow, the
    // capacity becomes exactly what is needed, which also ends the loop.
    while (capacity < needed) {
        capacity = capacity > UINT64_MAX / 2 ? needed : capacity * 2;
    }
    if (capacity > SIZE_MAX) {
        return false;
    }
    uint8_t *grown = static_cast<uint8_t *>(std::realloc(buffer->data, capacity));
    if (grown == nullptr) {
        return false;
    }
    buffer->data = grown;
    buffer->capacity = capacity;
    return true;
}

// Adding nothing succeeds even with null bytes. The source must not lie in this buffer, since
// growing may move the block.
bool zws_buffer_append(zws_buffer *buffer, const uint8_t *bytes, uint64_t length) {
    if (length == 0) {
        return true;
    }
    if (bytes == nullptr || !zws_buffer_reserve(buffer, length)) {
        return false;
    }
    std::memcpy(buffer->data + buffer->length, bytes, static_cast<size_t>(length));
    buffer->length += length;
    return true;
}

// Keeps the capacity for the next read; a count beyond the length just empties the buffer.
void zws_buffer_consume(zws_buffer *buffer, uint64_t count) {
    if (count >= buffer->length) {
        buffer->length = 0;
        return;
    }
    // The two ranges can overlap when less than half is removed, which memcpy does not allow.
    std::memmove(buffer->data, buffer->data + count, static_cast<size_t>(buffer->length - count));
    buffer->length -= count;
}

void zws_buffer_free(zws_buffer *buffer) {
    std::free(buffer->data);
    *buffer = {};
}

bool zws_utf8_valid(const uint8_t *bytes, uint64_t length) {
    return ov_utf8_valid(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
}

bool zws_transport_write_all(zws_transport *transport, const uint8_t *bytes, uint64_t length,
                             uint32_t timeout_ms, zarno_websocket_error *error) {
    // The timeout becomes one absolute deadline in nanoseconds for the whole write, not a new
    // allowance for each part: at 5000 ms with a timeout of 30000 it is 35000 ms, times 1000000.
    const ov_net_wait wait{(zws_now_ms() + timeout_ms) * 1000000u, 0, false, false};
    int detail = 0;
    const ov_net_io end =
        ov_net_stream_write(&transport->stream, bytes, static_cast<size_t>(length), wait, &detail);
    if (end == OV_NET_IO_DONE) {
        return true;
    }
    if (end == OV_NET_IO_TIMED_OUT) {
        return timed_out(error);
    }
    if (transport->tls) {
        // A failed wait says no more than the TLS layer does: both are the session's failure.
        const unsigned long code = ERR_peek_last_error();
        char text[256] = "TLS write failed";
        if (code != 0) {
            ERR_error_string_n(code, text, sizeof text);
        }
        // The mask keeps the code within a non-negative int32_t.
        zws_error_set(error, ZWS_TLS_ERROR, static_cast<int32_t>(code & INT32_MAX), "ZWS5004",
                      "WebSocket TLS send failed: %s", text);
        return false;
    }
    char text[256];
    zws_error_set(error, ZWS_IO_ERROR, detail, "ZWS5003", "WebSocket send failed: %s",
                  ov_socket_error_text(detail, text, sizeof text));
    return false;
}

// Blocks until the frame is written, fails or times out. The payload is not changed, because
// masking writes into the new frame.
bool zws_send_frame(zws_transport *transport, uint32_t opcode, const uint8_t *payload,
                    uint64_t length, uint32_t timeout_ms, zarno_websocket_error *error) {
    // A client header includes the four key bytes: 300 bytes of payload need 2 + 2 + 4 = 8 for the
    // header and 308 in all.
    const uint64_t header = ov_net_ws_header_size(length, true);
    if (length > SIZE_MAX - header) {
        return zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot allocate outgoing WebSocket frame");
    }
    uint8_t *frame = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(header + length)));
    if (frame == nullptr) {
        return zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot allocate outgoing WebSocket frame");
    }
    // The key is drawn anew for each frame, as the protocol demands; without random bytes nothing
    // is sent.
    uint8_t key[4];
    if (!ov_socket_random_bytes(key, 4)) {
        std::free(frame);
        return zws_fail(error, ZWS_RUNTIME_ERROR, "cannot generate WebSocket frame mask");
    }
    const size_t at = ov_net_ws_header_encode(frame, static_cast<uint8_t>(opcode), length, key);
    ov_net_ws_mask(frame + at, payload, length, key);
    const bool written = zws_transport_write_all(transport, frame, header + length, timeout_ms, error);
    std::free(frame);
    // Recorded only after a successful write, so that zws_process_frame knows whether a received
    // close still needs an answer.
    if (written && opcode == OV_NET_WS_OPCODE_CLOSE) {
        transport->closeSent = 1;
    }
    return written;
}

// Takes the lock itself, so the caller must not hold it. A requested stop overrides a requested
// close, and outside flow-controlled mode the answer is false.
bool zws_flow_close_requested(zws_client *client) {
    ov_platform_mutex_lock(client->lock);
    const bool requested =
        client->flowControlled && client->closeRequested && !client->stopRequested;
    ov_platform_mutex_unlock(client->lock);
    return requested;
}

bool zws_process_complete_message(zws_client *client, uint32_t opcode, const uint8_t *bytes,
                                  uint64_t length, zarno_websocket_error *error) {
    if (opcode == OV_NET_WS_OPCODE_BINARY) {
        return zws_queue_message_event(client, ZWS_EVENT_BINARY, bytes, length);
    }
    if (opcode != OV_NET_WS_OPCODE_TEXT) {
        return false;
    }
    // The test runs on the joined message and not on each fragment, because a multi-byte character
    // may be split between two fragments.
    if (!zws_utf8_valid(bytes, length)) {
        return zws_fail(error, ZWS_PROTOCOL_ERROR, "WebSocket text message is not valid UTF-8");
    }
    return zws_queue_message_event(client, ZWS_EVENT_TEXT, bytes, length);
}

// Handles at most one frame: 0 means more bytes are needed, 1 that a frame was handled and the
// next may follow, 2 that the peer's close was handled, and -1 that the connection has failed.
// With 0 the receive buffer is left as it is, so the caller can read more and call again.
int zws_process_frame(zws_client *client, zws_transport *transport, zarno_websocket_error *error) {
    zws_buffer &in = transport->receiveBuffer;
    if (in.length < 2) {
        return 0;
    }
    ov_net_ws_header frame;
    const ov_net_ws_decode decoded = ov_net_ws_header_decode(in.data, in.length, &frame);
    // These bits sit in the first two bytes, which are present by now, so a bad frame is refused
    // without waiting for the rest of its header.
    if (frame.reserved || frame.masked) {
        refuse_frame(error);
        return -1;
    }
    if (decoded != OV_NET_WS_HEADER) {
        return 0;
    }
    // Can be judged only once the length field is complete. A payload of 100 bytes announced
    // through the two-byte form is refused here.
    if (!frame.minimal) {
        refuse_frame(error);
        return -1;
    }
    const bool fin = frame.fin;
    const uint32_t opcode = frame.opcode;
    const uint64_t length = frame.length;
    const uint64_t header = frame.size;
    // Opcodes from CLOSE up are control frames, which may not be fragmented or carry more than 125
    // bytes. The length is checked before the payload has arrived, so an oversized frame is
    // refused without being collected first.
    if (opcode >= OV_NET_WS_OPCODE_CLOSE ? (!fin || length > OV_NET_WS_CONTROL_MAX)
                                         : length > client->maxMessageBytes) {
        refuse_frame(error);
        return -1;
    }
    // The header was decoded in full, so the subtraction cannot wrap. With 200 bytes held and a
    // header of 4, a payload of 300 has only 196 bytes so far and has to wait.
    if (in.length - header < length) {
        return 0;
    }
    const uint8_t *payload = in.data + header;
    const uint64_t frame_length = header + length;
    switch (opcode) {
    case OV_NET_WS_OPCODE_PONG:
        if (!zws_queue_message_event(client, ZWS_EVENT_PONG, payload, length)) {
            zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot queue WebSocket message");
            return -1;
        }
        break;
    case OV_NET_WS_OPCODE_PING:
        // The pong returns the ping's payload unchanged, as the protocol requires.
        if (!zws_send_frame(transport, OV_NET_WS_OPCODE_PONG, payload, length, client->ioTimeout,
                            error)) {
            return -1;
        }
        break;
    case OV_NET_WS_OPCODE_CLOSE: {
        // A close carries either nothing or at least a two-byte code, so a single byte is half a
        // code.
        if (length == 1) {
            refuse_frame(error);
            return -1;
        }
        uint16_t code = OV_NET_WS_CLOSE_NORMAL;
        if (length >= 2) {
            // The code is big-endian: 0x03 0xE8 gives 1000. What follows it is the reason text.
            code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
            if (!zws_utf8_valid(payload + 2, length - 2)) {
                refuse_frame(error);
                return -1;
            }
        }
        // If a close has already gone out, this frame is the peer's reply and gets none in return.
        // A failed send is ignored, since the connection is ending anyway, and the null record is
        // accepted by the error helpers.
        if (!transport->closeSent) {
            (void)zws_send_frame(transport, OV_NET_WS_OPCODE_CLOSE, payload, length,
                                 client->ioTimeout, nullptr);
        }
        // Without a code in the frame, the event reports a normal closure and no reason. The
        // reason points into the receive buffer, so it is queued before consume moves the bytes.
        zws_queue_close_event(client, code, length >= 2 ? payload + 2 : nullptr,
                              length >= 2 ? length - 2 : 0, 1);
        zws_buffer_consume(&in, frame_length);
        return 2;
    }
    case OV_NET_WS_OPCODE_CONTINUATION:
    case OV_NET_WS_OPCODE_TEXT:
    case OV_NET_WS_OPCODE_BINARY: {
        // Data arriving after a requested close is dropped but still removed from the buffer.
        // Control frames never reach this test, so the peer's own close is still seen.
        if (zws_flow_close_requested(client)) {
            break;
        }
        const uint8_t *message = nullptr;
        uint64_t message_length = 0;
        uint32_t message_opcode = 0;
        if (opcode != OV_NET_WS_OPCODE_CONTINUATION) {
            // Only control frames may come between fragments; a new text or binary frame before
            // the final one breaks the protocol.
            if (transport->fragmentOpcode != 0) {
                refuse_frame(error);
                return -1;
            }
            if (!fin) {
                transport->fragmentOpcode = opcode;
                // Resetting only the length lets the next fragmented message reuse the memory.
                transport->fragmentBuffer.length = 0;
                if (!zws_buffer_append(&transport->fragmentBuffer, payload, length)) {
                    refuse_frame(error);
                    return -1;
                }
            } else {
                message = payload;
                message_length = length;
                message_opcode = opcode;
            }
        } else {
            // A continuation needs an open message. The limit applies to the sum: with a maximum
            // of 1000 and 700 bytes held, 300 more pass and 301 are refused. The first fragment
            // was held to the same limit above, so the subtraction cannot wrap.
            if (transport->fragmentOpcode == 0 ||
                length > client->maxMessageBytes - transport->fragmentBuffer.length ||
                !zws_buffer_append(&transport->fragmentBuffer, payload, length)) {
                refuse_frame(error);
                return -1;
            }
            if (fin) {
                message = transport->fragmentBuffer.data;
                message_length = transport->fragmentBuffer.length;
                message_opcode = transport->fragmentOpcode;
            }
        }
        // Still zero after a fragment that is not the last, when there is nothing to deliver yet.
        if (message_opcode != 0) {
            // If all the fragments were empty, fragmentBuffer may never have been allocated;
            // payload then serves as a non-null pointer for a length of 0.
            const bool queued = zws_process_complete_message(client, message_opcode,
                                                             message != nullptr ? message
                                                                                : payload,
                                                             message_length, error);
            // Cleared even when queueing failed, so the transport does not keep a finished message
            // open.
            if (opcode == OV_NET_WS_OPCODE_CONTINUATION) {
                transport->fragmentBuffer.length = 0;
                transport->fragmentOpcode = 0;
            }
            if (!queued) {
                return -1;
            }
        }
        break;
    }
    default:
        refuse_frame(error);
        return -1;
    }
    // Comes last because payload, and an unfragmented message with it, points into this buffer.
    zws_buffer_consume(&in, frame_length);
    return 1;
}
