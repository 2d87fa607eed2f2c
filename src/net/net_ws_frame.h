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

// Opcodes (byte 0 & 0x0F). From OV_NET_WS_OPCODE_CLOSE up a frame is a control frame: final,
// with at most OV_NET_WS_CONTROL_MAX payload bytes.
inline constexpr uint8_t OV_NET_WS_OPCODE_CONTINUATION = 0x0;
inline constexpr uint8_t OV_NET_WS_OPCODE_TEXT = 0x1;
inline constexpr uint8_t OV_NET_WS_OPCODE_BINARY = 0x2;
inline constexpr uint8_t OV_NET_WS_OPCODE_CLOSE = 0x8;
inline constexpr uint8_t OV_NET_WS_OPCODE_PING = 0x9;
inline constexpr uint8_t OV_NET_WS_OPCODE_PONG = 0xA;
inline constexpr uint64_t OV_NET_WS_CONTROL_MAX = 125;

// The close codes the WebSocket code sends, answers or reports (RFC 6455, section 7.4.1). The
// payload of a Close frame is the code, big-endian, and a UTF-8 reason of at most
// OV_NET_WS_REASON_MAX bytes.
inline constexpr uint16_t OV_NET_WS_CLOSE_NORMAL = 1000;
inline constexpr uint16_t OV_NET_WS_CLOSE_GOING_AWAY = 1001;
inline constexpr uint16_t OV_NET_WS_CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr uint16_t OV_NET_WS_CLOSE_ABNORMAL = 1006;  // no Close frame: never sent
inline constexpr uint16_t OV_NET_WS_CLOSE_INVALID_DATA = 1007;
inline constexpr uint16_t OV_NET_WS_CLOSE_POLICY = 1008;
inline constexpr uint16_t OV_NET_WS_CLOSE_TOO_BIG = 1009;
inline constexpr uint16_t OV_NET_WS_CLOSE_INTERNAL_ERROR = 1011;
inline constexpr size_t OV_NET_WS_REASON_MAX = 123;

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

// Writes a Close frame's payload into out[2 + OV_NET_WS_REASON_MAX]: the code, big-endian, and
// at most the first OV_NET_WS_REASON_MAX bytes of the reason. Returns its size.
size_t ov_net_ws_close_payload(uint8_t *out, uint16_t code, const char *reason,
                               size_t reason_length);
