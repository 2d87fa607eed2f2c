// The upgrade check and the accept value of net_ws_accept.h.
#include "net/net_ws_accept.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A bound keeps the digest's input on the stack; the rules allow keys of at most 128 bytes.
constexpr size_t kMaxKey = 256;
constexpr size_t kNonceKey = 24;  // Base64 of 16 bytes
constexpr size_t kShortestKey = 16;
constexpr size_t kLongestKey = 128;

bool nonce_key(const char *key, size_t length) {
    if (length != kNonceKey || key[22] != '=' || key[23] != '=') {
        return false;
    }
    unsigned char decoded[19];
    if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char *>(key), 24) != 18) {
        return false;
    }
    // Several spellings decode to the same 16 bytes (the last character carries unused low
    // bits); only the canonical one, which encoding the bytes again gives back, passes.
    unsigned char again[25];
    EVP_EncodeBlock(again, decoded, 16);
    return std::memcmp(again, key, kNonceKey) == 0;
}

}  // namespace

bool ov_net_ws_accept_key(const char *key, size_t key_length, char *out) {
    if (key_length > kMaxKey) {
        return false;
    }
    unsigned char joined[kMaxKey + sizeof kGuid];
    std::memcpy(joined, key, key_length);
    std::memcpy(joined + key_length, kGuid, sizeof kGuid - 1);
    unsigned char digest[SHA_DIGEST_LENGTH];
    if (SHA1(joined, key_length + sizeof kGuid - 1, digest) == nullptr) {
        return false;
    }
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), digest, SHA_DIGEST_LENGTH);
    return true;
}

bool ov_net_ws_upgrade_check(const char *version, size_t version_length, const char *key,
                             size_t key_length, ov_net_ws_key_rule rule, char *accept) {
    if (version == nullptr || version_length != 2 || std::memcmp(version, "13", 2) != 0 ||
        key == nullptr) {
        return false;
    }
    const bool shaped = rule == OV_NET_WS_KEY_NONCE
                            ? nonce_key(key, key_length)
                            : key_length >= kShortestKey && key_length <= kLongestKey;
    return shaped && ov_net_ws_accept_key(key, key_length, accept);
}
