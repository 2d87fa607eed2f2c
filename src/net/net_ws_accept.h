// The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key: Base64 of the SHA-1 digest
// of the key followed by the protocol's fixed GUID. Both ends of an upgrade compute it: the
// WebSocket client to check the server's answer, the web host and the WebSocket server to give
// it. How a key must look before it is answered is each server's rule.
#pragma once

#include <cstddef>

inline constexpr size_t OV_NET_WS_ACCEPT_BYTES = 29;  // 28 Base64 characters and a NUL

// False when the key is longer than 256 bytes or the digest fails; otherwise
// out[OV_NET_WS_ACCEPT_BYTES] holds the value.
[[nodiscard]] bool ov_net_ws_accept_key(const char *key, size_t key_length, char *out);
