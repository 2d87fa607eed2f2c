// The second generation's primitives over OpenSSL 3: AES-256-GCM, X25519 agreement, HKDF on the
// module's HMAC-SHA-256, and private random bytes. OpenSSL's error queue is restored after each
// call so that a caller's own errors are not disturbed.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "modules/crypto/crypto_v2_internal.h"

namespace {

// The longest info HKDF-Expand takes: the largest info a caller builds (HPKE's labelled info
// around 64 KiB) with room to spare.
constexpr size_t kMaxExpandInfo = 65792;

}  // namespace

// RAND_priv_bytes takes its length as an int, so a longer request is refused here before the cast
// could change its value.
bool zarno_crypto_random(unsigned char *bytes, size_t length) {
    zarno_crypto_error_mark mark;
    return length <= INT_MAX && RAND_priv_bytes(bytes, static_cast<int>(length)) == 1;
}

// Sealing writes the ciphertext followed by the tag, input_length + ZC_TAG bytes. Opening expects
// that same layout and writes input_length - ZC_TAG bytes, so output must have room for the
// direction used.
bool zc_aead(bool seal, const unsigned char key[32], const unsigned char nonce[12],
             const unsigned char *aad, size_t aad_length, const unsigned char *input,
             size_t input_length, unsigned char *output) {
    // Lengths go to OpenSSL as int, hence the 2^31 limit. An input to open that is shorter than a
    // tag would make data_length wrap around. This return leaves output untouched.
    if (input_length >= (size_t{1} << 31) || aad_length >= (size_t{1} << 31) ||
        (!seal && input_length < ZC_TAG)) {
        return false;
    }
    zarno_crypto_error_mark mark;
    const size_t data_length = seal ? input_length : input_length - ZC_TAG;
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX *context = cipher != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
    int written = 0;
    int final_written = 0;
    bool ok = context != nullptr;
    const auto init = seal ? EVP_EncryptInit_ex2 : EVP_DecryptInit_ex2;
    const auto update = seal ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    // The cipher is set first without key or nonce, because the nonce length must be in place
    // before the nonce itself is read.
    ok = ok && init(context, cipher, nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(ZC_NONCE),
                             nullptr) == 1 &&
         init(context, nullptr, key, nonce, nullptr) == 1;
    int ignored = 0;
    // A null output pointer tells OpenSSL that these bytes are authenticated only, not encrypted.
    // They must go in before the data.
    if (ok && aad_length != 0) {
        ok = update(context, nullptr, &ignored, aad, static_cast<int>(aad_length)) == 1;
    }
    if (ok && data_length != 0) {
        ok = update(context, output, &written, input, static_cast<int>(data_length)) == 1;
    }
    // The tag sits behind the ciphertext and must be set before the final call, which is where
    // OpenSSL compares it.
    if (ok && !seal) {
        ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(ZC_TAG),
                                 const_cast<unsigned char *>(input + data_length)) == 1;
    }
    if (ok) {
        ok = (seal ? EVP_EncryptFinal_ex : EVP_DecryptFinal_ex)(context, output + written,
                                                                &final_written) == 1 &&
             static_cast<size_t>(written) + static_cast<size_t>(final_written) == data_length;
    }
    if (ok && seal) {
        ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(ZC_TAG),
                                 output + data_length) == 1;
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    // When opening, plaintext has already been written before the tag is checked, so a failed call
    // must wipe it.
    if (!ok) {
        OPENSSL_cleanse(output, seal ? input_length + ZC_TAG : data_length);
    }
    return ok;
}

// Every algorithm other than ZC_ED25519 is taken as X25519, so an AES key must not come here;
// zc_make_key tests for that first. The caller owns the result and frees it, null meaning failure.
EVP_PKEY *zarno_crypto_private_pkey(uint32_t algorithm, const unsigned char raw[32]) {
    zarno_crypto_error_mark mark;
    return EVP_PKEY_new_raw_private_key(algorithm == ZC_ED25519 ? EVP_PKEY_ED25519 : EVP_PKEY_X25519,
                                        nullptr, raw, ZC_KEY_BYTES);
}

// length goes in as the room in out and comes back as the bytes written, so it is compared again
// afterwards.
bool zarno_crypto_public_key(EVP_PKEY *pkey, unsigned char out[32]) {
    zarno_crypto_error_mark mark;
    size_t length = ZC_KEY_BYTES;
    return pkey != nullptr && EVP_PKEY_get_raw_public_key(pkey, out, &length) == 1 &&
           length == ZC_KEY_BYTES;
}

// A peer value of low order gives an all-zero secret whatever the private key is; that counts as
// failure, and out is wiped.
bool zc_x25519(EVP_PKEY *private_key, const unsigned char peer[32], unsigned char out[32]) {
    static const unsigned char kZero[32] = {0};
    zarno_crypto_error_mark mark;
    EVP_PKEY *peer_key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, ZC_KEY_BYTES);
    EVP_PKEY_CTX *context =
        peer_key != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, private_key, nullptr) : nullptr;
    size_t length = ZC_KEY_BYTES;
    // The all-zero test runs in constant time: the secret must not leak through it.
    bool ok = context != nullptr && EVP_PKEY_derive_init(context) == 1 &&
              EVP_PKEY_derive_set_peer(context, peer_key) == 1 &&
              EVP_PKEY_derive(context, out, &length) == 1 && length == ZC_KEY_BYTES &&
              CRYPTO_memcmp(out, kZero, sizeof(kZero)) != 0;
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(peer_key);
    if (!ok) {
        OPENSSL_cleanse(out, ZC_KEY_BYTES);
    }
    return ok;
}

// Each block is the HMAC of the previous block, info and a counter byte, and the last may be cut:
// 42 bytes take 32 from block 1 and 10 from block 2. Length 0 succeeds and writes nothing. One
// counter byte allows 255 blocks, 8160 bytes, so ZC_MAX_HKDF must not exceed that.
bool zc_expand(const unsigned char prk[32], const unsigned char *info, size_t info_length,
               unsigned char *out, size_t length) {
    if (info_length > kMaxExpandInfo || length > static_cast<size_t>(ZC_MAX_HKDF)) {
        return false;
    }
    unsigned char block[32];
    size_t done = 0;
    bool ok = true;
    for (unsigned counter = 1; ok && done < length; ++counter) {
        const unsigned char byte = static_cast<unsigned char>(counter);
        const zarno_crypto_part parts[] = {
            {block, counter == 1 ? 0 : sizeof(block)},
            {info, info_length},
            {&byte, 1},
        };
        // block is both the first part and the output, so the HMAC must have read all parts before
        // it writes.
        ok = zarno_crypto_hmac_sha256(prk, 32, parts, 3, block);
        if (ok) {
            const size_t take = length - done < sizeof(block) ? length - done : sizeof(block);
            std::memcpy(out + done, block, take);
            done += take;
        }
    }
    OPENSSL_cleanse(block, sizeof(block));
    if (!ok) {
        OPENSSL_cleanse(out, length);
    }
    return ok;
}

// Extract condenses ikm into prk under the salt, then zc_expand stretches prk to length. With
// salt_length 0 the salt pointer is not used.
bool zc_hkdf(const unsigned char *ikm, size_t ikm_length, const unsigned char *salt,
             size_t salt_length, const unsigned char *info, size_t info_length, unsigned char *out,
             size_t length) {
    static const unsigned char kZeroSalt[32] = {0};
    unsigned char prk[32];
    const zarno_crypto_part part = {ikm, ikm_length};
    bool ok = zarno_crypto_hmac_sha256(salt_length != 0 ? salt : kZeroSalt,
                                       salt_length != 0 ? salt_length : sizeof(kZeroSalt), &part,
                                       1, prk) &&
              zc_expand(prk, info, info_length, out, length);
    OPENSSL_cleanse(prk, sizeof(prk));
    // zc_expand returns before touching out when a limit is exceeded, and does not run if the
    // extract fails, so out is wiped here too.
    if (!ok) {
        OPENSSL_cleanse(out, length);
    }
    return ok;
}
