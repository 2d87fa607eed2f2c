// Frames of an open or closing connection, and the send queue every written byte goes through.
//
// An incoming frame (RFC 6455, client to server):
//   offset  size      meaning
//   0       1         FIN 0x80, three extension bits 0x70 (must be clear), opcode 0x0F
//   1       1         MASK 0x80 (must be set), length 0..125, or 126 / 127
//   2       0, 2, 8   16-bit length (>= 126) or 64-bit length (top bit clear, >= 65536)
//   h       4         mask key
//   h+4     length    payload, XORed with the key byte (index mod 4)
// Outgoing frames are final and unmasked, with the shortest length form.
//
// A step that cannot go on for want of budget or event room leaves the frame (masked again)
// in the receive buffer for a later pass: budget shortages delay, they never drop.
#include <cstdlib>
#include <cstring>

#include "net/net_ws_frame.h"
#include "network/ws_server/ws_server_internal.h"
#include "runtime/utf8.h"

namespace {

// XOR with the same key is its own inverse, so a second call restores the masked bytes. The paths
// that leave a frame in the receive buffer rely on this, because the next pass unmasks it again.
void unmask(uint8_t *payload, uint64_t length, const uint8_t *key) {
    ov_net_ws_mask(payload, payload, length, key);
}

// The last argument is end_after_flush: zsv_write then ends the connection once the queue is out,
// without waiting for the peer's close frame. Handling must stop after this call.
void invalid_frame(zsv_server_record *server, zsv_connection *connection) {
    zsv_start_close(server, connection, OV_NET_WS_CLOSE_PROTOCOL_ERROR, "invalid frame", true);
}

void invalid_utf8(zsv_server_record *server, zsv_connection *connection) {
    zsv_start_close(server, connection, OV_NET_WS_CLOSE_INVALID_DATA, "invalid UTF-8", true);
}

bool utf8(const uint8_t *bytes, size_t length) {
    return ov_utf8_valid(reinterpret_cast<const char *>(bytes), length);
}

// Network byte order, most significant byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000. More than
// eight bytes would shift the first ones out.
uint64_t big_endian(const uint8_t *bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Removes `count` handled bytes from the front of the receive buffer. When nothing remains, the
// allocation itself is released, so an idle connection is not charged for it.
void consume(zsv_server_record *server, zsv_connection *connection, size_t count) {
    zsv_buffer *buffer = &connection->receive;
    if (count >= buffer->used) {
        zsv_buffer_free(server, connection, buffer);
        return;
    }
    std::memmove(buffer->data, buffer->data + count, buffer->used - count);
    buffer->used -= count;
    // What stays is the start of a frame; the room a large read needed goes back to the budget.
    if (buffer->capacity - buffer->used > buffer->used &&
        buffer->capacity - buffer->used >= ZSV_TRIM_SLACK) {
        // With capacity 65536 and 1000 bytes kept, the slack of 64536 passes both tests and is
        // returned. With capacity 6000 and 2500 kept, the slack of 3500 is under ZSV_TRIM_SLACK
        // and stays, which avoids reallocating for little gain.
        zsv_buffer_trim(server, connection, buffer);
    }
}

// The peer's close frame; false when handling stops here.
bool handle_close(zsv_server_record *server, zsv_connection *connection, const uint8_t *payload,
                  size_t length) {
    // A close frame without payload is legal and keeps these defaults.
    uint16_t code = OV_NET_WS_CLOSE_NORMAL;
    const char *reason = "";
    char text[ZSV_REASON_MAX + 1];
    // A status code takes two bytes, so a single byte can be neither a code nor an empty payload.
    if (length == 1) {
        invalid_frame(server, connection);
        return false;
    }
    if (length >= 2) {
        code = static_cast<uint16_t>(big_endian(payload, 2));
        if (!zsv_close_code_valid(code)) {
            invalid_frame(server, connection);
            return false;
        }
        if (!utf8(payload + 2, length - 2)) {
            invalid_utf8(server, connection);
            return false;
        }
        size_t reason_length = length - 2;
        if (reason_length > ZSV_REASON_MAX) {
            reason_length = ZSV_REASON_MAX;
        }
        // The reason is copied because the payload has no terminator and lies in the receive
        // buffer, which closing releases while the reason is still needed.
        std::memcpy(text, payload + 2, reason_length);
        text[reason_length] = '\0';
        reason = text;
    }
    // Set before closing starts, since zsv_write reads it to decide whether a flushed connection
    // may end, and whether that end counts as clean.
    connection->peer_closed = true;
    // Here the frame answers a close already under way. With an empty queue the connection ends
    // now; otherwise zsv_write ends it after the last chunk.
    if (connection->state == ZSV_CLOSING) {
        if (connection->send_head == nullptr) {
            zsv_dead(server, connection, connection->close_code, connection->close_reason, true);
            return false;
        }
        return true;
    }
    // The echo carries the peer's own code and reason; closing drops the receive buffer.
    zsv_start_close(server, connection, code, reason, false);
    return false;
}

// A data frame of an open connection; false when handling stops here.
bool handle_data(zsv_server_record *server, zsv_connection *connection, bool fin, uint8_t opcode,
                 uint8_t *payload, size_t length, const uint8_t *key) {
    // An unfragmented message goes to the event queue straight from the receive buffer. Fragments
    // gather in connection->message until the final one arrives.
    if (fin && opcode != OV_NET_WS_OPCODE_CONTINUATION) {
        if (opcode == OV_NET_WS_OPCODE_TEXT && !utf8(payload, length)) {
            invalid_utf8(server, connection);
            return false;
        }
        const uint32_t kind = opcode == OV_NET_WS_OPCODE_TEXT ? ZSV_EVENT_TEXT : ZSV_EVENT_BINARY;
        if (!zsv_event_push_impl(server, connection, kind, payload, length, 0, nullptr, false,
                                 nullptr)) {
            // The refused frame is masked again and stays in the buffer. The counters below are
            // not reached, so the retry counts the message only once.
            unmask(payload, length, key);
            return false;
        }
    } else {
        if (!zsv_buffer_append(server, connection, &connection->message, payload, length,
                               server->options.max_message_bytes)) {
            unmask(payload, length, key);
            return false;
        }
        if (opcode != OV_NET_WS_OPCODE_CONTINUATION) {
            // Continuation frames carry no type, so the first fragment's opcode is kept for the
            // whole message. Nonzero also tells zsv_frames that a message is being assembled.
            connection->message_opcode = opcode;
            return true;
        }
        if (!fin) {
            return true;
        }
        zsv_buffer *message = &connection->message;
        const bool text = connection->message_opcode == OV_NET_WS_OPCODE_TEXT;
        // Text is checked only when whole, because a character may be split between fragments: E2
        // 82 in one and AC in the next are valid only together.
        if (text && !utf8(message->data, message->used)) {
            invalid_utf8(server, connection);
            return false;
        }
        const uint32_t kind = text ? ZSV_EVENT_TEXT : ZSV_EVENT_BINARY;
        // Saved now, as a successful push takes the assembly buffer over.
        const size_t whole = message->used;
        // The event is charged the buffer's size: it leaves the room it grew into behind.
        zsv_buffer_trim(server, connection, message);
        if (!zsv_event_push_impl(server, connection, kind, nullptr, whole, 0, nullptr, false,
                                 message)) {
            // Only the last fragment is taken back, since its frame will be handled again. With
            // 300 bytes held and a final 100, `used` returns from 400 to 300, and the retry
            // appends the 100 once more.
            message->used -= length;
            unmask(payload, length, key);
            return false;
        }
        connection->message_opcode = 0;
        // Earlier fragments were not counted when they arrived, so the byte counter takes the full
        // message size here.
        length = whole;
    }
    server->received_messages++;
    server->received_bytes += length;
    return true;
}

// A chunk of `total` bytes charged and appended to the send queue; NULL when refused.
zsv_chunk *append_chunk(zsv_server_record *server, zsv_connection *connection, size_t total) {
    // The option that bounds the event queue also bounds the chunks of each connection. This
    // refusal counts its own pressure, whereas zsv_charge below counts its own.
    if (connection->send_count >= server->options.max_events) {
        server->pressure_count++;
        return nullptr;
    }
    // Charged before allocating, so memory is never taken beyond the budget. A text of 4 bytes has
    // a 2-byte header: total 6, charge 38.
    if (!zsv_charge(server, connection, total + ZSV_CHUNK_CHARGE)) {
        return nullptr;
    }
    zsv_chunk *chunk = static_cast<zsv_chunk *>(std::malloc(sizeof(zsv_chunk) + total));
    if (chunk == nullptr) {
        zsv_uncharge(server, connection, total + ZSV_CHUNK_CHARGE);
        server->pressure_count++;
        return nullptr;
    }
    chunk->next = nullptr;
    chunk->length = total;
    chunk->sent = 0;
    // Stays false for control frames and raw bytes, which keeps them out of the dropped-message
    // count; zsv_queue_frame sets it for data frames.
    chunk->message = false;
    if (connection->send_tail != nullptr) {
        connection->send_tail->next = chunk;
    } else {
        connection->send_head = chunk;
    }
    connection->send_tail = chunk;
    connection->send_count++;
    connection->send_bytes += total;
    return chunk;
}

// Frees the chunk after `before` (the head when NULL) and returns its charge.
void unlink_chunk(zsv_server_record *server, zsv_connection *connection, zsv_chunk *before) {
    // Pointing at the link rather than the chunk lets one path remove the head or a later chunk. A
    // chunk must exist at that position.
    zsv_chunk **link = before != nullptr ? &before->next : &connection->send_head;
    zsv_chunk *chunk = *link;
    *link = chunk->next;
    if (connection->send_tail == chunk) {
        connection->send_tail = before;
    }
    connection->send_count--;
    connection->send_bytes -= chunk->length;
    // Must equal what append_chunk charged, or the budget drifts. The full length is returned even
    // if only part was sent.
    zsv_uncharge(server, connection, chunk->length + ZSV_CHUNK_CHARGE);
    std::free(chunk);
}

// Frees a chunk that will never be written whole.
void drop_chunk(zsv_server_record *server, zsv_connection *connection, zsv_chunk *before) {
    const zsv_chunk *chunk = before != nullptr ? before->next : connection->send_head;
    // Read before unlinking, which frees the chunk. zsv_write unlinks fully sent chunks directly,
    // so those are not counted as dropped.
    if (chunk->message) {
        server->dropped_messages++;
    }
    unlink_chunk(server, connection, before);
}

}  // namespace

// Handles the whole frames in the receive buffer, in order, until the data runs out, a handler
// stops, or the pass's share is used up. An incomplete or postponed frame stays at the front for
// the next call.
void zsv_frames(zsv_server_record *server, zsv_connection *connection) {
    zsv_buffer *buffer = &connection->receive;
    connection->frames_pending = false;
    if (buffer->used == 0) {
        return;
    }
    // Checked before any frame is taken, so no message is delivered after expiry. Either clock can
    // end the authorization: expires_at is wall time and auth_deadline is monotonic, so setting
    // the wall clock back does not extend it.
    if (connection->state == ZSV_OPEN &&
        (ov_platform_wall_time_ms() >= connection->expires_at ||
         zsv_now_ms() >= connection->auth_deadline)) {
        zsv_end_authorization(server, connection, "authorization expired");
        return;
    }
    // Handled frames stay in front of `start` until the pass's share is done and leave the
    // buffer in one move: moving the rest after every frame would copy the buffer once per
    // frame, quadratic in a burst of small ones.
    size_t start = 0;
    for (size_t handled = 0;; ++handled) {
        // The byte bound is tested between frames, so the last frame may overshoot it. Two bytes
        // are the shortest possible header; with fewer left, another immediate pass would achieve
        // nothing.
        if (handled == ZSV_PASS_FRAMES || start >= ZSV_PASS_FRAME_BYTES) {
            connection->frames_pending = buffer->used - start >= 2;
            server->again = server->again || connection->frames_pending;
            break;
        }
        if (buffer->used - start < 2) {
            break;
        }
        uint8_t *bytes = buffer->data + start;
        ov_net_ws_header frame;
        const ov_net_ws_decode decoded =
            ov_net_ws_header_decode(bytes, buffer->used - start, &frame);
        const bool fin = frame.fin;
        const uint8_t opcode = frame.opcode;
        const bool control = opcode >= OV_NET_WS_OPCODE_CLOSE;
        // Opcodes 0 to 2 and 8 to 10 are accepted; 3 to 7 and 11 to 15 are reserved by the
        // protocol.
        const bool known = opcode <= OV_NET_WS_OPCODE_BINARY ||
                           (control && opcode <= OV_NET_WS_OPCODE_PONG);
        // These fields come from the first two bytes, so they are tested before the completeness
        // check: a bad frame is refused without waiting for the rest of its header.
        if (frame.reserved || !frame.masked || !known) {
            invalid_frame(server, connection);
            break;
        }
        if (decoded != OV_NET_WS_HEADER) {
            break;
        }
        // A length must use its shortest form; 100 written in the 16-bit form is refused.
        if (!frame.minimal) {
            invalid_frame(server, connection);
            break;
        }
        const uint64_t length = frame.length;
        if (control && (!fin || length > OV_NET_WS_CONTROL_MAX)) {
            invalid_frame(server, connection);
            break;
        }
        const bool continuation = opcode == OV_NET_WS_OPCODE_CONTINUATION;
        if (!control) {
            const uint64_t limit = server->options.max_message_bytes;
            // Judged from the header alone, before the payload is buffered. The first test ensures
            // that limit - length cannot wrap. With a limit of 1000, 700 bytes assembled and 400
            // more announced, 700 > 600 refuses the frame.
            if (length > limit || (continuation && connection->message.used > limit - length)) {
                zsv_start_close(server, connection, OV_NET_WS_CLOSE_TOO_BIG, "message too large",
                                true);
                break;
            }
            // A continuation needs a message in progress, and a new text or binary frame must not
            // start inside one. Control frames may come between fragments.
            if (continuation != (connection->message_opcode != 0)) {
                invalid_frame(server, connection);
                break;
            }
        }
        const size_t total = frame.size + static_cast<size_t>(length);
        if (buffer->used - start < total) {
            break;
        }
        // A final data frame needs an event slot. Stopping before the payload is unmasked leaves
        // the frame intact; fragments that are not final need no slot and go on.
        if (fin && !control && connection->state == ZSV_OPEN &&
            server->pending_events >= server->options.max_events) {
            server->pressure_count++;
            break;
        }
        // The mask key is the last four bytes of the header, whatever the length form.
        const uint8_t *key = bytes + frame.size - 4;
        uint8_t *payload = bytes + frame.size;
        unmask(payload, length, key);
        const size_t size = static_cast<size_t>(length);
        if (opcode == OV_NET_WS_OPCODE_CLOSE) {
            if (!handle_close(server, connection, payload, size)) {
                break;
            }
        } else if (opcode == OV_NET_WS_OPCODE_PING) {
            if (!zsv_queue_frame(server, connection, OV_NET_WS_OPCODE_PONG, payload, size,
                                 nullptr)) {
                // No room for the pong: the ping stays buffered and is answered in a later pass.
                unmask(payload, length, key);
                break;
            }
        } else if (opcode == OV_NET_WS_OPCODE_PONG) {
            // Only a pong that repeats the outstanding ping's 8 bytes clears the deadline. Others
            // are consumed without effect.
            if (connection->ping_outstanding && size == 8 &&
                std::memcmp(payload, connection->ping_payload, 8) == 0) {
                connection->ping_outstanding = false;
                connection->pong_deadline = 0;
            }
        } else if (connection->state == ZSV_OPEN &&
                   !handle_data(server, connection, fin, opcode, payload, size, key)) {
            break;
        }
        if (connection->state == ZSV_CLOSED) {
            break;
        }
        // Data frames that arrive while closing skip handle_data and are passed over here, so that
        // the peer's close frame behind them can be reached.
        start += total;
    }
    // Closing and ending free the receive buffer: nothing of it is left to remove then.
    if (start > 0 && buffer->used != 0) {
        consume(server, connection, start);
    }
}

// Builds one outgoing frame from `payload` or, when given, from `array`. The array's elements are
// read as integers without a check, so the caller must ensure that it holds at least `length` of
// them.
bool zsv_queue_frame(zsv_server_record *server, zsv_connection *connection, uint8_t opcode,
                     const uint8_t *payload, size_t length, const ov_value *array) {
    const bool control = opcode >= OV_NET_WS_OPCODE_CLOSE;
    if ((control && length > OV_NET_WS_CONTROL_MAX) ||
        (!control && length > server->options.max_message_bytes)) {
        server->pressure_count++;
        return false;
    }
    // The size depends on the payload: 200 bytes need the 16-bit form, so a 4-byte header and a
    // chunk of 204 bytes.
    const size_t header = ov_net_ws_header_size(length, false);
    zsv_chunk *chunk = append_chunk(server, connection, header + length);
    if (chunk == nullptr) {
        return false;
    }
    chunk->message = !control;
    (void)ov_net_ws_header_encode(chunk->bytes, opcode, length, nullptr);
    if (array != nullptr) {
        for (size_t i = 0; i < length; ++i) {
            chunk->bytes[header + i] = static_cast<uint8_t>(ov_array_at(array, i)->as.integer);
        }
    } else if (length > 0) {
        // The length test above keeps a null payload of an empty frame away from memcpy.
        std::memcpy(chunk->bytes + header, payload, length);
    }
    return true;
}

bool zsv_queue_raw(zsv_server_record *server, zsv_connection *connection, const uint8_t *bytes,
                   size_t length) {
    zsv_chunk *chunk = append_chunk(server, connection, length);
    if (chunk == nullptr) {
        return false;
    }
    std::memcpy(chunk->bytes, bytes, length);
    return true;
}

bool zsv_queue_close_frame(zsv_server_record *server, zsv_connection *connection) {
    uint8_t payload[2 + OV_NET_WS_REASON_MAX];
    const size_t length =
        ov_net_ws_close_payload(payload, connection->close_code, connection->close_reason,
                                std::strlen(connection->close_reason));
    // The close frame is subject to the same limits as other chunks and can be refused; the caller
    // must handle that.
    return zsv_queue_frame(server, connection, OV_NET_WS_OPCODE_CLOSE, payload, length, nullptr);
}

void zsv_send_queue_free(zsv_server_record *server, zsv_connection *connection) {
    // Even a partly written head goes, so this suits only a connection whose stream is not
    // continued.
    while (connection->send_head != nullptr) {
        drop_chunk(server, connection, nullptr);
    }
}

void zsv_send_queue_drop_unsent(zsv_server_record *server, zsv_connection *connection) {
    // Only the head can be partly written, since zsv_write finishes one chunk before it starts the
    // next.
    zsv_chunk *kept = connection->send_head != nullptr && connection->send_head->sent > 0
                          ? connection->send_head
                          : nullptr;
    while ((kept != nullptr ? kept->next : connection->send_head) != nullptr) {
        drop_chunk(server, connection, kept);
    }
}

// Writes up to the pass's share from the head of the queue. Once the queue is empty, it takes the
// step that was waiting for this: queueing the close frame, opening the connection or ending it.
void zsv_write(zsv_server_record *server, zsv_connection *connection) {
    size_t budget = ZSV_PASS_WRITE;
    while (connection->send_head != nullptr && budget > 0) {
        zsv_chunk *chunk = connection->send_head;
        size_t want = chunk->length - chunk->sent;
        if (want > budget) {
            want = budget;
        }
        const int64_t sent = ov_socket_send(connection->socket, chunk->bytes + chunk->sent, want);
        if (sent < 0) {
            const int error = ov_socket_last_error();
            if (!ov_socket_error_would_block(error) && !ov_socket_error_interrupted(error)) {
                // A full socket or an interrupted call leaves the chunk for a later pass, which
                // resumes at `sent`. Any other error ends the connection with 1006, the code
                // reserved for a loss without a close frame.
                zsv_dead(server, connection, 1006, "connection lost", false);
            }
            return;
        }
        if (sent == 0) {
            return;
        }
        chunk->sent += static_cast<size_t>(sent);
        budget -= static_cast<size_t>(sent);
        if (chunk->sent < chunk->length) {
            return;
        }
        unlink_chunk(server, connection, nullptr);
    }
    // The share ran out with chunks left; the steps below require an empty queue.
    if (connection->send_head != nullptr) {
        return;
    }
    if (connection->close_waiting) {
        // Cleared first, so the close frame is queued only once. By now the earlier chunks have
        // returned their charges. The frame itself is sent by a later call, and if it is refused
        // the connection ends as not clean.
        connection->close_waiting = false;
        if (!zsv_queue_close_frame(server, connection)) {
            zsv_dead(server, connection, connection->close_code, connection->close_reason, false);
        }
        return;
    }
    switch (connection->state) {
        case ZSV_UPGRADING: {
            const uint64_t now = zsv_now_ms();
            // The upgrade response is fully written, so only now may frames flow. The idle and
            // ping clocks start here rather than at accept time.
            connection->state = ZSV_OPEN;
            connection->last_activity = now;
            connection->last_ping = now;
            server->authorized_connections++;
            server->again = true;
            break;
        }
        case ZSV_REJECTING:
            zsv_dead(server, connection, connection->close_code, connection->close_reason, false);
            break;
        case ZSV_CLOSING:
            // If neither holds, the connection waits for the peer's close frame, and handle_close
            // ends it. Ending through end_after_flush alone is reported as not clean.
            if (connection->peer_closed || connection->end_after_flush) {
                zsv_dead(server, connection, connection->close_code, connection->close_reason,
                         connection->peer_closed);
            }
            break;
        default:
            break;
    }
}
