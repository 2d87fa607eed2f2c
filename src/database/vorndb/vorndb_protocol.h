// The fixed texts of the VornDB protocol. They only tie proofs, keys and the first record to
// this protocol; client and server must hold the same bytes, so they live in one place.
#pragma once

#include <cstddef>

static constexpr char ZFD_SERVER_PROOF_LABEL[] = "ZFD1-srvproof";
static constexpr char ZFD_CLIENT_PROOF_LABEL[] = "ZFD1-cliproof";
static constexpr char ZFD_C2S_KEY_LABEL[] = "ZFD1-c2s-key-1";
static constexpr char ZFD_S2C_KEY_LABEL[] = "ZFD1-s2c-key-1";
static constexpr char ZFD_C2S_NONCE_LABEL[] = "ZFD1-c2s-nonce-1";
static constexpr char ZFD_S2C_NONCE_LABEL[] = "ZFD1-s2c-nonce-1";
static constexpr char ZFD_READY_TEXT[] = "ZFD1-session-ready";

inline constexpr size_t ZFD_PROOF_LABEL_BYTES = 13;
inline constexpr size_t ZFD_KEY_LABEL_BYTES = 14;
inline constexpr size_t ZFD_NONCE_LABEL_BYTES = 16;
inline constexpr size_t ZFD_READY_BYTES = 18;

static_assert(sizeof(ZFD_SERVER_PROOF_LABEL) - 1 == ZFD_PROOF_LABEL_BYTES);
static_assert(sizeof(ZFD_CLIENT_PROOF_LABEL) - 1 == ZFD_PROOF_LABEL_BYTES);
static_assert(sizeof(ZFD_C2S_KEY_LABEL) - 1 == ZFD_KEY_LABEL_BYTES);
static_assert(sizeof(ZFD_S2C_KEY_LABEL) - 1 == ZFD_KEY_LABEL_BYTES);
static_assert(sizeof(ZFD_C2S_NONCE_LABEL) - 1 == ZFD_NONCE_LABEL_BYTES);
static_assert(sizeof(ZFD_S2C_NONCE_LABEL) - 1 == ZFD_NONCE_LABEL_BYTES);
static_assert(sizeof(ZFD_READY_TEXT) - 1 == ZFD_READY_BYTES);
