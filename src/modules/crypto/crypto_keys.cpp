// Key values: native resources of type "zarno.crypto.key.v1" whose payload holds the algorithm,
// the 32 raw private bytes and, for Ed25519 and X25519, the library key made from them.
//
// A key is bound to the thread that created it (resource affinity 1): the payload is handed out
// only there, so a key cannot be used by two threads at once. The private bytes never leave the
// module in the clear; the finalizer wipes them when the key is closed or its value dies.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/crypto/crypto_v2_internal.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"

namespace {

void zc_key_finalize(void *payload, void *) {
    auto *key = static_cast<zc_key *>(payload);
    if (key != nullptr) {
        EVP_PKEY_free(key->pkey);
        zarno_crypto_wipe_free(key, sizeof(*key));
    }
}

constexpr const char *kAlgorithmNames[] = {nullptr, "AES-256-GCM", "ED25519", "X25519"};

// The algorithm a STRING of 1 to 16 bytes without NUL names; 0 for none.
uint32_t algorithm_of(const ov_value *value) {
    if (value->kind != OV_VALUE_STRING) {
        return 0;
    }
    const uint64_t length = ov_value_string_length(value);
    const char *text = ov_value_string_data(value);
    if (length < 1 || length > 16 || std::strlen(text) != length) {
        return 0;
    }
    for (uint32_t id = ZC_AES_256_GCM; id <= ZC_X25519; ++id) {
        if (ov_ascii_iequal(text, kAlgorithmNames[id])) {
            return id;
        }
    }
    return 0;
}

}  // namespace

const char *const zc_key_type = "zarno.crypto.key.v1";

zc_key *zc_get_key(const ov_value *value, uint32_t algorithm) {
    const char *type = ov_native_resource_type_name(value);
    if (type == nullptr || std::strcmp(type, zc_key_type) != 0) {
        return nullptr;
    }
    auto *key = static_cast<zc_key *>(ov_native_resource_payload(value));
    if (key == nullptr || (algorithm != 0 && key->algorithm != algorithm)) {
        return nullptr;
    }
    return key;
}

bool zc_make_key(ov_execution_context *context, uint32_t algorithm, const unsigned char raw[32],
                 ov_value *out, zarno_builtin_error *error) {
    auto *key = static_cast<zc_key *>(std::calloc(1, sizeof(zc_key)));
    if (key == nullptr) {
        return zarno_crypto_fail(error, ZC_MEMORY);
    }
    key->algorithm = algorithm;
    std::memcpy(key->raw, raw, sizeof(key->raw));
    if (algorithm != ZC_AES_256_GCM) {
        key->pkey = zarno_crypto_private_pkey(algorithm, raw);
        if (key->pkey == nullptr) {
            zc_key_finalize(key, nullptr);
            return zarno_crypto_fail(error, ZC_PROVIDER);
        }
    }
    ov_native_resource_info info{};
    info.size = sizeof(info);
    info.type_name = zc_key_type;
    info.payload = key;
    info.finalizer = zc_key_finalize;
    info.affinity = OV_NATIVE_AFFINITY_CREATOR_THREAD;
    ov_status status = OV_STATUS_OK;
    ov_value value = ov_native_resource_create(
        context != nullptr ? context : ov_execution_context_current(), &info, &status);
    if (value.kind != OV_VALUE_NATIVE_RESOURCE) {
        zc_key_finalize(key, nullptr);
        return zarno_crypto_fail(error, status == OV_STATUS_OUT_OF_MEMORY ? ZC_MEMORY : ZC_KEY_REFUSED);
    }
    *out = value;
    return true;
}

bool zc_key_create_call(ov_execution_context *context, bool import, const ov_value *arguments,
                        ov_value *out, zarno_builtin_error *error) {
    const uint32_t algorithm = algorithm_of(&arguments[0]);
    if (algorithm == 0) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    unsigned char raw[32];
    bool ok = false;
    if (import) {
        zc_bytes bytes;
        if (!zarno_crypto_bytes_read(&arguments[1], ZC_KEY_BYTES, ZC_KEY_BYTES, &bytes, error)) {
            return false;
        }
        std::memcpy(raw, bytes.data, sizeof(raw));
        zc_bytes_free(&bytes);
        ok = true;
    } else {
        ok = zarno_crypto_random(raw, sizeof(raw)) || zarno_crypto_fail(error, ZC_PROVIDER);
    }
    ok = ok && zc_make_key(context, algorithm, raw, out, error);
    OPENSSL_cleanse(raw, sizeof(raw));
    return ok;
}
