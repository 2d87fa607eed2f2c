// The WebSocket frame header, read and written for both roles: the web host's channel and the
// WebSocket server read masked frames from their clients and write unmasked ones; the WebSocket
// client writes masked frames and reads unmasked ones.
//
//   offset  size      meaning
//   0       1         FIN 0x80, reserved bits 0x70, opcode 0x0F
//   1       1         MASK 0x80, length code 0x7F: 0-125 the length itself, 126 and 127 an
//                     extended length
//   2       0, 2, 8   the extended length, big-endian (126: 16 bits, 127: 64 bits)
//   then    0 or 4    the masking key, present when MASK is set
//   then    length    the payload, masked with the key byte i % 4 when MASK is set
//
// What a frame may be (which opcodes, masked or not, how long, whether the shortest length form
// is required) is the reader's policy: the decoder reports the fields as soon as the bytes that
// carry them have arrived, so that a reader refuses a frame as early as it always did.
#pragma once

#include <cstddef>
#include <cstdint>

enum ov_net_ws_decode {
    OV_NET_WS_NEED_MORE,  // fewer than two bytes: nothing known yet
    OV_NET_WS_PARTIAL,    // fin, opcode, reserved, masked and length_code known; the length not
    OV_NET_WS_HEADER,     // the length known too (the masking key may still be on its way)
};

struct ov_net_ws_header {
    bool fin;
    uint8_t opcode;
    bool reserved;        // a reserved bit is set
    bool masked;
    uint8_t length_code;  // byte 1 & 0x7F
    uint64_t length;      // the payload's length (OV_NET_WS_HEADER)
    bool minimal;         // the length took its shortest form and fits 63 bits
    size_t size;          // the header's bytes with the masking key: the payload starts there
};

// Decodes the header at the start of `available` bytes.
ov_net_ws_decode ov_net_ws_header_decode(const uint8_t *bytes, size_t available,
                                         ov_net_ws_header *out);

// The header's size for a payload of `length` bytes, masked or not (2 to 14).
size_t ov_net_ws_header_size(uint64_t length, bool masked);

// Writes a final frame's header with the shortest length form into out[14]; with a key the MASK
// bit is set and the key follows. Returns its size.
size_t ov_net_ws_header_encode(uint8_t *out, uint8_t opcode, uint64_t length,
                               const uint8_t *key);

// to[i] = from[i] ^ key[i % 4] for i below length; to and from may be the same.
void ov_net_ws_mask(uint8_t *to, const uint8_t *from, uint64_t length, const uint8_t *key);
