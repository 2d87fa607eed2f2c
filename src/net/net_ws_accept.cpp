// The accept value of net_ws_accept.h.
#include "net/net_ws_accept.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Keys are 24 characters; a bound keeps the digest's input on the stack.
constexpr size_t kMaxKey = 256;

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
