// The primitives both generations share, each through OpenSSL 3 with its algorithm fetched by
// name. OpenSSL's error queue is marked before a call into the library and restored after, so a
// caller that keeps errors of its own finds them as it left them.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdlib>

#include "modules/crypto/crypto_internal.h"

void zarno_crypto_wipe_free(void *buffer, size_t length) {
    if (buffer != nullptr) {
        // A plain memset just before free may be optimised away as a dead store; OPENSSL_cleanse
        // is not.
        OPENSSL_cleanse(buffer, length);
        std::free(buffer);
    }
}

void zarno_crypto_hex(const unsigned char *bytes, size_t length, char *out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        // Byte 0xA7 at index 3 gives 'a' at out[6] and '7' at out[7].
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
}

// `text` must hold at least 2 * bytes characters, since no terminator is looked for. On false, the
// bytes decoded before the bad digit remain in `out`.
bool zarno_crypto_unhex(const char *text, size_t bytes, unsigned char *out) {
    // Maps '7' to 7 and 'c' to 12; -1 marks a character outside both ranges.
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < bytes; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // The digits "3f" give 3 << 4 | 15, which is 63.
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

bool zarno_crypto_pbkdf2(const unsigned char *password, size_t password_length,
                         const unsigned char *salt, size_t salt_length, uint32_t iterations,
                         unsigned char *out, size_t length) {
    // Declared first and so destroyed last: errors raised by the free calls below are dropped from
    // the queue as well.
    zarno_crypto_error_mark mark;
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
    // A failed fetch leaves both pointers null, which the OpenSSL free functions accept, so there
    // is one cleanup path.
    EVP_KDF_CTX *context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    bool ok = false;
    if (context != nullptr) {
        // An empty password is a valid PBKDF2 input; OpenSSL wants a pointer all the same.
        static const unsigned char kEmpty[1] = {0};
        // An OSSL_PARAM keeps the address of its value, not a copy, so this variable and
        // `no_lower_bounds` must stay alive until the derivation returns.
        unsigned int count = iterations;
        // The record format fixes salt and output sizes itself; the SP 800-132 lower bounds
        // would only refuse the published test vectors.
        int no_lower_bounds = 1;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(
                OSSL_KDF_PARAM_PASSWORD,
                const_cast<unsigned char *>(password_length != 0 ? password : kEmpty),
                password_length),
            OSSL_PARAM_construct_octet_string(
                OSSL_KDF_PARAM_SALT, const_cast<unsigned char *>(salt_length != 0 ? salt : kEmpty),
                salt_length),
            OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &count),
            OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &no_lower_bounds),
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"),
                                             0),
            OSSL_PARAM_construct_end(),
        };
        ok = EVP_KDF_derive(context, out, length, params) == 1;
    }
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    // A failed derivation may have written part of the output, so the caller gets zeros instead of
    // a partial key.
    if (!ok) {
        OPENSSL_cleanse(out, length);
    }
    return ok;
}

bool zarno_crypto_hmac_sha256(const unsigned char *key, size_t key_length,
                              const zarno_crypto_part *parts, size_t part_count,
                              unsigned char out[32]) {
    zarno_crypto_error_mark mark;
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    bool ok = false;
    if (context != nullptr) {
        static const unsigned char kEmpty[1] = {0};
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"),
                                             0),
            OSSL_PARAM_construct_end(),
        };
        // A null key tells EVP_MAC_init that no key is given in this call, so an empty key is
        // passed as a real pointer with length 0.
        ok = EVP_MAC_init(context, key_length != 0 ? key : kEmpty, key_length, params) == 1;
        // The parts run together without separators: "ab" and "c" give the same result as "a" and
        // "bc". A caller that needs them told apart must encode that in the parts.
        for (size_t i = 0; ok && i < part_count; ++i) {
            if (parts[i].bytes != nullptr && parts[i].length != 0) {
                ok = EVP_MAC_update(context, parts[i].bytes, parts[i].length) == 1;
            }
        }
        size_t written = 0;
        // 32 is both the room in `out` and the only length accepted, the size of a SHA-256 result.
        ok = ok && EVP_MAC_final(context, out, &written, 32) == 1 && written == 32;
    }
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    if (!ok) {
        OPENSSL_cleanse(out, 32);
    }
    return ok;
}

// A null `context` stands for the thread's current one and still fails when the thread has none. A
// context that is not current is refused before ownership is looked at, and ownership is tested
// only when `owner` is set.
bool zarno_crypto_context_ok(ov_execution_context *context, bool owner) {
    ov_execution_context *current = ov_execution_context_current();
    if (context == nullptr) {
        context = current;
    }
    return context != nullptr && context == current &&
           (!owner || ov_execution_context_is_owner_thread(context));
}
