// The server's side of a WebSocket upgrade: the check of the request's version and key, and the
// Sec-WebSocket-Accept value that answers the key (Base64 of the SHA-1 digest of the key
// followed by the protocol's fixed GUID). The WebSocket client computes the same value to check
// the server's answer. Both servers, the web host's browser channel and the WebSocket server,
// check through one function; how strictly a key is read is a rule each names.
#pragma once

#include <cstddef>

inline constexpr size_t OV_NET_WS_ACCEPT_BYTES = 29;  // 28 Base64 characters and a NUL

// False when the key is longer than 256 bytes or the digest fails; otherwise
// out[OV_NET_WS_ACCEPT_BYTES] holds the value.
[[nodiscard]] bool ov_net_ws_accept_key(const char *key, size_t key_length, char *out);

// How a server reads a Sec-WebSocket-Key before it answers it.
enum ov_net_ws_key_rule {
    // RFC 6455: the Base64 encoding of 16 bytes, so 24 characters ending in "==" that decode to
    // 16 bytes and encode back to the same 24 (the WebSocket server, open to any local program).
    OV_NET_WS_KEY_NONCE,
    // Any key of 16 to 128 bytes, its content not read (the browser channel, whose client is the
    // page the host served itself behind its token and origin checks).
    OV_NET_WS_KEY_LENGTH,
};

// The check every server makes of an upgrade request: Sec-WebSocket-Version exactly "13" and a
// Sec-WebSocket-Key that `rule` accepts (a NULL text is an absent header). True with
// accept[OV_NET_WS_ACCEPT_BYTES] holding the value that answers the key.
[[nodiscard]] bool ov_net_ws_upgrade_check(const char *version, size_t version_length,
                                           const char *key, size_t key_length,
                                           ov_net_ws_key_rule rule, char *accept);
