#pragma once

#include <cstddef>

// The Sec-WebSocket-Accept value answering a Sec-WebSocket-Key: Base64 of SHA-1 over the key
// and the protocol's fixed GUID. Both ends of an upgrade compute it, the client to check the
// server's answer and the servers to give it. False when the key is longer than 256 bytes or
// the digest fails; on success out holds 28 characters and a NUL.
[[nodiscard]] bool zws_expected_accept(const char *key, size_t key_length, char out[32]);
