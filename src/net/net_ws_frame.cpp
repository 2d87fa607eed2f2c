// The WebSocket frame header as net_ws_frame.h lays it out.
#include "net/net_ws_frame.h"

#include <cstring>

// Can be called again from the frame's start as more bytes arrive, since it keeps no state and
// resets *out each time. Fields not yet known stay zero or false.
ov_net_ws_decode ov_net_ws_header_decode(const uint8_t *bytes, size_t available,
                                         ov_net_ws_header *out) {
    *out = ov_net_ws_header{};
    if (available < 2) {
        return OV_NET_WS_NEED_MORE;
    }
    out->fin = (bytes[0] & 0x80) != 0;
    out->reserved = (bytes[0] & 0x70) != 0;
    out->opcode = bytes[0] & 0x0F;
    out->masked = (bytes[1] & 0x80) != 0;
    out->length_code = bytes[1] & 0x7F;
    const size_t extended = out->length_code == 126 ? 2 : out->length_code == 127 ? 8 : 0;
    if (available < 2 + extended) {
        return OV_NET_WS_PARTIAL;
    }
    uint64_t length = out->length_code;
    if (extended != 0) {
        length = 0;
        // Big-endian: code 126 followed by 0x01 0x00 gives 1 * 256 + 0 = 256.
        for (size_t i = 0; i < extended; ++i) {
            length = (length << 8) | bytes[2 + i];
        }
    }
    out->length = length;
    // A length of 100 sent with code 126 is not minimal, nor is 65535 sent with code 127. Such a
    // header still decodes; the reader decides whether to refuse it.
    out->minimal = extended == 0 || (extended == 2 && length >= 126) ||
                   (extended == 8 && length >= 65536 && (length >> 63) == 0);
    // Counts the key even if it has not arrived: a masked frame with code 126 gives 2 + 2 + 4 = 8.
    // Compare size with the available bytes before reading the key or payload.
    out->size = 2 + extended + (out->masked ? 4 : 0);
    return OV_NET_WS_HEADER;
}

// The thresholds must match those of ov_net_ws_header_encode, or space reserved by this size would
// not fit the header written.
size_t ov_net_ws_header_size(uint64_t length, bool masked) {
    return (length <= 125 ? 2 : length <= 65535 ? 4 : 10) + (masked ? 4 : 0);
}

size_t ov_net_ws_header_encode(uint8_t *out, uint8_t opcode, uint64_t length,
                               const uint8_t *key) {
    const uint8_t mask = key != nullptr ? 0x80 : 0;
    out[0] = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
    size_t at = 2;
    if (length <= 125) {
        out[1] = static_cast<uint8_t>(mask | length);
    } else if (length <= 65535) {
        out[1] = mask | 126;
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        at = 4;
    } else {
        out[1] = mask | 127;
        for (int i = 0; i < 8; ++i) {
            out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
        }
        at = 10;
    }
    if (key != nullptr) {
        for (int i = 0; i < 4; ++i) {
            out[at + i] = key[i];
        }
        at += 4;
    }
    return at;
}

// Masking twice with one key restores the bytes. Key positions count from this call's start, so a
// payload handled in pieces must be split at multiples of 4.
void ov_net_ws_mask(uint8_t *to, const uint8_t *from, uint64_t length, const uint8_t *key) {
    for (uint64_t i = 0; i < length; ++i) {
        to[i] = from[i] ^ key[i & 3];
    }
}

size_t ov_net_ws_close_payload(uint8_t *out, uint16_t code, const char *reason,
                               size_t reason_length) {
    // The two code bytes and 123 of reason make 125, the most a control frame may carry.
    if (reason_length > OV_NET_WS_REASON_MAX) {
        reason_length = OV_NET_WS_REASON_MAX;
    }
    out[0] = static_cast<uint8_t>(code >> 8);
    out[1] = static_cast<uint8_t>(code);
    // Skipping the copy allows a null reason with length 0, which memcpy does not.
    if (reason_length > 0) {
        std::memcpy(out + 2, reason, reason_length);
    }
    return 2 + reason_length;
}
