// The second generation's dispatcher and its operations on byte arrays: key creation, public
// keys and closing, AES-256-GCM, Ed25519, X25519 and HKDF. HPKE and the key vault live in their
// own files and are reached through the same table.
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "modules/crypto/crypto.h"
#include "modules/crypto/crypto_v2_internal.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"

namespace {

enum call_id {
    KEYGEN,
    KEYIMPORT,
    PUBLICKEY,
    KEYCLOSE,
    AEADSEAL,
    AEADOPEN,
    SIGN,
    VERIFY,
    X25519,
    HKDF,
    HPKESEAL,
    HPKEOPEN,
    KEYSAVE,
    KEYLOAD,
};

struct zc_call {
    const char *name;
    uint64_t min;
    uint64_t max;
};

// In the order of call_id.
constexpr zc_call zc_calls[] = {
    {"CRYPTOKEYGEN", 1, 1},    {"CRYPTOKEYIMPORT", 2, 2}, {"CRYPTOPUBLICKEY", 1, 1},
    {"CRYPTOKEYCLOSE", 1, 1},  {"CRYPTOAEADSEAL", 4, 4},  {"CRYPTOAEADOPEN", 4, 4},
    {"CRYPTOSIGN", 2, 2},      {"CRYPTOVERIFY", 3, 3},    {"CRYPTOX25519", 2, 2},
    {"CRYPTOHKDF", 4, 4},      {"CRYPTOHPKESEAL", 4, 5},  {"CRYPTOHPKEOPEN", 4, 5},
    {"CRYPTOKEYSAVE", 3, 3},   {"CRYPTOKEYLOAD", 2, 2},
};
constexpr int kCallCount = static_cast<int>(sizeof(zc_calls) / sizeof(zc_calls[0]));

int zc_lookup(const char *name) {
    if (name == nullptr) {
        return -1;
    }
    for (int id = 0; id < kCallCount; ++id) {
        if (ov_ascii_iequal(name, zc_calls[id].name)) {
            return id;
        }
    }
    return -1;
}

bool public_key_call(const ov_value *arguments, ov_value *out, zarno_builtin_error *error) {
    const zc_key *key = zc_get_key(&arguments[0], 0);
    if (key == nullptr) {
        return zarno_crypto_fail(error, ZC_KEY);
    }
    if (key->algorithm == ZC_AES_256_GCM) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    unsigned char public_key[32];
    if (!zarno_crypto_public_key(key->pkey, public_key)) {
        return zarno_crypto_fail(error, ZC_PROVIDER);
    }
    return zc_result(public_key, sizeof(public_key), out, error);
}

bool close_call(ov_execution_context *context, const ov_value *arguments, ov_value *out,
                zarno_builtin_error *error) {
    const char *type = ov_native_resource_type_name(&arguments[0]);
    if (type == nullptr || std::strcmp(type, zc_key_type) != 0) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    ov_value copy = arguments[0];
    if (ov_native_resource_close(context, &copy) != OV_STATUS_OK) {
        return zarno_crypto_fail(error, ZC_CLOSE_REFUSED);
    }
    *out = ov_value_logical(1);
    return true;
}

bool aead_call(bool seal, const ov_value *arguments, ov_value *out, zarno_builtin_error *error) {
    const zc_key *key = zc_get_key(&arguments[0], ZC_AES_256_GCM);
    if (key == nullptr) {
        return zarno_crypto_fail(error, ZC_KEY);
    }
    zc_bytes nonce;
    zc_bytes data;
    zc_bytes aad;
    const uint64_t min = seal ? 0 : ZC_TAG;
    const uint64_t max = seal ? ZC_MAX_DATA : ZC_MAX_DATA + ZC_TAG;
    bool ok = zarno_crypto_bytes_read(&arguments[1], ZC_NONCE, ZC_NONCE, &nonce, error) &&
              zarno_crypto_bytes_read(&arguments[2], min, max, &data, error) &&
              zarno_crypto_bytes_read(&arguments[3], 0, ZC_MAX_SIDE, &aad, error);
    const size_t length = seal ? data.length + ZC_TAG : data.length - ZC_TAG;
    unsigned char *output = ok ? zarno_crypto_alloc(length) : nullptr;
    if (ok && output == nullptr) {
        ok = zarno_crypto_fail(error, ZC_MEMORY);
    }
    if (ok && !zc_aead(seal, key->raw, nonce.data, aad.data, aad.length, data.data, data.length,
                       output)) {
        ok = zarno_crypto_fail(error, seal ? ZC_PROVIDER : ZC_AUTH);
    }
    ok = ok && zc_result(output, length, out, error);
    zc_clear_free(output, length != 0 ? length : 1);
    zc_bytes_free(&nonce);
    zc_bytes_free(&data);
    zc_bytes_free(&aad);
    return ok;
}

bool sign_call(const ov_value *arguments, ov_value *out, zarno_builtin_error *error) {
    const zc_key *key = zc_get_key(&arguments[0], ZC_ED25519);
    if (key == nullptr) {
        return zarno_crypto_fail(error, ZC_KEY);
    }
    zc_bytes message;
    if (!zarno_crypto_bytes_read(&arguments[1], 0, ZC_MAX_DATA, &message, error)) {
        return false;
    }
    zarno_crypto_error_mark mark;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t length = sizeof(signature);
    bool ok = context != nullptr &&
              EVP_DigestSignInit_ex(context, nullptr, nullptr, nullptr, nullptr, key->pkey,
                                    nullptr) == 1 &&
              EVP_DigestSign(context, signature, &length, message.data, message.length) == 1 &&
              length == sizeof(signature);
    EVP_MD_CTX_free(context);
    if (!ok) {
        zarno_crypto_fail(error, ZC_PROVIDER);
    }
    ok = ok && zc_result(signature, sizeof(signature), out, error);
    OPENSSL_cleanse(signature, sizeof(signature));
    zc_bytes_free(&message);
    return ok;
}

bool verify_call(const ov_value *arguments, ov_value *out, zarno_builtin_error *error) {
    zc_bytes public_key;
    zc_bytes message;
    zc_bytes signature;
    bool ok = zarno_crypto_bytes_read(&arguments[0], ZC_KEY_BYTES, ZC_KEY_BYTES, &public_key, error) &&
              zarno_crypto_bytes_read(&arguments[1], 0, ZC_MAX_DATA, &message, error) &&
              zarno_crypto_bytes_read(&arguments[2], 64, 64, &signature, error);
    if (ok) {
        zarno_crypto_error_mark mark;
        EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data,
                                                     public_key.length);
        EVP_MD_CTX *context = pkey != nullptr ? EVP_MD_CTX_new() : nullptr;
        int verdict = -1;
        if (context != nullptr &&
            EVP_DigestVerifyInit_ex(context, nullptr, nullptr, nullptr, nullptr, pkey, nullptr) ==
                1) {
            verdict = EVP_DigestVerify(context, signature.data, signature.length, message.data,
                                       message.length);
        }
        EVP_MD_CTX_free(context);
        EVP_PKEY_free(pkey);
        if (verdict == 0 || verdict == 1) {
            *out = ov_value_logical(verdict == 1 ? 1 : 0);
        } else {
            ok = zarno_crypto_fail(error, ZC_PROVIDER);
        }
    }
    zc_bytes_free(&public_key);
    zc_bytes_free(&message);
    zc_bytes_free(&signature);
    return ok;
}

bool x25519_call(const ov_value *arguments, ov_value *out, zarno_builtin_error *error) {
    const zc_key *key = zc_get_key(&arguments[0], ZC_X25519);
    if (key == nullptr) {
        return zarno_crypto_fail(error, ZC_KEY);
    }
    zc_bytes peer;
    if (!zarno_crypto_bytes_read(&arguments[1], ZC_KEY_BYTES, ZC_KEY_BYTES, &peer, error)) {
        return false;
    }
    unsigned char shared[32];
    bool ok = zc_x25519(key->pkey, peer.data, shared) || zarno_crypto_fail(error, ZC_AGREEMENT);
    ok = ok && zc_result(shared, sizeof(shared), out, error);
    OPENSSL_cleanse(shared, sizeof(shared));
    zc_bytes_free(&peer);
    return ok;
}

bool hkdf_call(const ov_value *arguments, ov_value *out, zarno_builtin_error *error) {
    const ov_value &length_value = arguments[3];
    if (length_value.kind != OV_VALUE_INTEGER || length_value.as.integer < 0 ||
        length_value.as.integer > ZC_MAX_HKDF) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    const size_t length = static_cast<size_t>(length_value.as.integer);
    zc_bytes ikm;
    zc_bytes salt;
    zc_bytes info;
    bool ok = zarno_crypto_bytes_read(&arguments[0], 0, ZC_MAX_DATA, &ikm, error) &&
              zarno_crypto_bytes_read(&arguments[1], 0, ZC_MAX_SIDE, &salt, error) &&
              zarno_crypto_bytes_read(&arguments[2], 0, ZC_MAX_SIDE, &info, error);
    unsigned char *output = ok ? zarno_crypto_alloc(length) : nullptr;
    if (ok && output == nullptr) {
        ok = zarno_crypto_fail(error, ZC_MEMORY);
    }
    if (ok && !zc_hkdf(ikm.data, ikm.length, salt.data, salt.length, info.data, info.length,
                       output, length)) {
        ok = zarno_crypto_fail(error, ZC_PROVIDER);
    }
    ok = ok && zc_result(output, length, out, error);
    zc_clear_free(output, length != 0 ? length : 1);
    zc_bytes_free(&ikm);
    zc_bytes_free(&salt);
    zc_bytes_free(&info);
    return ok;
}

}  // namespace

bool zarno_crypto_v2_is_builtin(const char *name) {
    return zc_lookup(name) >= 0;
}

bool zarno_crypto_v2_builtin_invoke(ov_execution_context *context, const char *name,
                                    const ov_value *arguments, uint64_t count, ov_value *out,
                                    zarno_builtin_error *error) {
    if (out == nullptr || error == nullptr) {
        return false;
    }
    error->code = nullptr;
    error->message = nullptr;
    *out = ov_value_null();
    const int id = zc_lookup(name);
    if (arguments == nullptr || id < 0 || count < zc_calls[id].min || count > zc_calls[id].max) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    if (!zarno_crypto_context_ok(context, false)) {
        return zarno_crypto_fail(error, ZC_CONTEXT);
    }
    if (context == nullptr) {
        context = ov_execution_context_current();
    }
    switch (static_cast<call_id>(id)) {
        case KEYGEN:
        case KEYIMPORT:
            return zc_key_create_call(context, id == KEYIMPORT, arguments, out, error);
        case PUBLICKEY:
            return public_key_call(arguments, out, error);
        case KEYCLOSE:
            return close_call(context, arguments, out, error);
        case AEADSEAL:
        case AEADOPEN:
            return aead_call(id == AEADSEAL, arguments, out, error);
        case SIGN:
            return sign_call(arguments, out, error);
        case VERIFY:
            return verify_call(arguments, out, error);
        case X25519:
            return x25519_call(arguments, out, error);
        case HKDF:
            return hkdf_call(arguments, out, error);
        case HPKESEAL:
            return zc_hpke_seal_call(arguments, count, out, error);
        case HPKEOPEN:
            return zc_hpke_open_call(arguments, count, out, error);
        case KEYSAVE:
        case KEYLOAD:
            return zc_vault_call(context, id == KEYSAVE, arguments, out, error);
    }
    return zarno_crypto_fail(error, ZC_INVALID);
}
