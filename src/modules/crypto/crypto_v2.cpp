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
#include "vm/module_adapter.h"

namespace {

// Algorithm 0 lets zc_get_key accept any key of this module. An AES key is a valid key but has no
// public half, so it fails as an invalid argument and not as a bad key. The public key is not
// secret and is not wiped.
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
    // Looks at the type name only and does not ask for the payload as zc_get_key does, so whether
    // this key may be closed here is decided by the close itself and reported as ZC_CLOSE_REFUSED.
    const char *type = ov_native_resource_type_name(&arguments[0]);
    if (type == nullptr || std::strcmp(type, zc_key_type) != 0) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    // The arguments are const, while the close takes a pointer to a value it may change, so it
    // works on a copy.
    ov_value copy = arguments[0];
    if (ov_native_resource_close(context, &copy) != OV_STATUS_OK) {
        return zarno_crypto_fail(error, ZC_CLOSE_REFUSED);
    }
    *out = ov_value_logical(1);
    return true;
}

// Seals or opens with the arguments key, nonce, data and additional data. The nonce is supplied by
// the caller and is not part of the output; for GCM it must not repeat under the same key. The tag
// travels at the end of the sealed data.
bool aead_call(bool seal, const ov_value *arguments, ov_value *out, zarno_builtin_error *error) {
    const zc_key *key = zc_get_key(&arguments[0], ZC_AES_256_GCM);
    if (key == nullptr) {
        return zarno_crypto_fail(error, ZC_KEY);
    }
    zc_bytes nonce;
    zc_bytes data;
    zc_bytes aad;
    // When opening, both limits move up by the tag: the smallest input is a tag alone, which opens
    // to empty data, and whatever sealing produced from ZC_MAX_DATA bytes can be opened again.
    const uint64_t min = seal ? 0 : ZC_TAG;
    const uint64_t max = seal ? ZC_MAX_DATA : ZC_MAX_DATA + ZC_TAG;
    // Reading stops at the first argument that does not fit, so error describes that one.
    bool ok = zarno_crypto_bytes_read(&arguments[1], ZC_NONCE, ZC_NONCE, &nonce, error) &&
              zarno_crypto_bytes_read(&arguments[2], min, max, &data, error) &&
              zarno_crypto_bytes_read(&arguments[3], 0, ZC_MAX_SIDE, &aad, error);
    const size_t length = seal ? data.length + ZC_TAG : data.length - ZC_TAG;
    unsigned char *output = ok ? zarno_crypto_alloc(length) : nullptr;
    // Opening a tag alone asks for 0 bytes. Null counts as out of memory, so zarno_crypto_alloc
    // must return a block for that length too.
    if (ok && output == nullptr) {
        ok = zarno_crypto_fail(error, ZC_MEMORY);
    }
    if (ok && !zc_aead(seal, key->raw, nonce.data, aad.data, aad.length, data.data, data.length,
                       output)) {
        // Every failure to open has the same code, so a caller cannot tell a wrong key from
        // altered data or a wrong nonce.
        ok = zarno_crypto_fail(error, seal ? ZC_PROVIDER : ZC_AUTH);
    }
    ok = ok && zc_result(output, length, out, error);
    // The output is plaintext when opening, so it is wiped once the result has been made from it.
    // An empty output is passed as length 1, not 0.
    zc_clear_free(output, length != 0 ? length : 1);
    zc_bytes_free(&nonce);
    zc_bytes_free(&data);
    zc_bytes_free(&aad);
    return ok;
}

// Signs the whole message in one call, as Ed25519 in OpenSSL requires; there is no form that takes
// the message in pieces. The signature is 64 bytes, and an empty message can be signed.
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
    // No digest is named, because Ed25519 has its hashing built in and refuses one. length enters
    // as the buffer size and must come back as 64.
    bool ok = context != nullptr &&
              EVP_DigestSignInit_ex(context, nullptr, nullptr, nullptr, nullptr, key->pkey,
                                    nullptr) == 1 &&
              EVP_DigestSign(context, signature, &length, message.data, message.length) == 1 &&
              length == sizeof(signature);
    EVP_MD_CTX_free(context);
    // Reported before zc_result is tried, so that an error zc_result sets itself is not replaced
    // by a provider failure.
    if (!ok) {
        zarno_crypto_fail(error, ZC_PROVIDER);
    }
    ok = ok && zc_result(signature, sizeof(signature), out, error);
    OPENSSL_cleanse(signature, sizeof(signature));
    zc_bytes_free(&message);
    return ok;
}

// Takes the raw 32-byte public key as bytes, so no key value is needed and any thread's data will
// do. A signature that does not match is an answer, false in *out, and not an error.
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
        // Starts as a failure, so a missing key or context, or a refused setup, ends in the error
        // branch. OpenSSL then returns 1 for a match and 0 for a mismatch; other values are
        // errors.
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

// Returns the raw 32-byte agreement. It is not evenly distributed key material, so callers should
// pass it through a derivation such as HKDF before using it as a key.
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
    // zarno_crypto_fail yields false, so the || both records the error and leaves ok false. An
    // all-zero agreement ends here as well, under the same code as a failed one.
    bool ok = zc_x25519(key->pkey, peer.data, shared) || zarno_crypto_fail(error, ZC_AGREEMENT);
    ok = ok && zc_result(shared, sizeof(shared), out, error);
    OPENSSL_cleanse(shared, sizeof(shared));
    zc_bytes_free(&peer);
    return ok;
}

// The arguments are key material, salt, info and the output length in bytes. Salt and info may be
// empty, and length 0 gives an empty result.
bool hkdf_call(const ov_value *arguments, ov_value *out, zarno_builtin_error *error) {
    const ov_value &length_value = arguments[3];
    // The length is settled before any buffer is read, so this return has nothing to free. Testing
    // for a negative number must come before the conversion to size_t, which would turn -1 into a
    // huge length.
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
    // Only a complete derivation reaches *out; after a failure *out keeps the NULL that
    // crypto_v2_begin put there.
    ok = ok && zc_result(output, length, out, error);
    zc_clear_free(output, length != 0 ? length : 1);
    zc_bytes_free(&ikm);
    zc_bytes_free(&salt);
    zc_bytes_free(&info);
    return ok;
}

}  // namespace

namespace {

// What every built-in of the generation checks first: the pair cleared, *out NULL, arguments,
// and a call in the entered context (the current one when none is given).
bool crypto_v2_begin(ov_execution_context **context, const ov_value *arguments, ov_value *out,
                     zarno_builtin_error *error) {
    // Unlike the first generation, error is required here: without a place for the code the call
    // fails silently and touches nothing.
    if (out == nullptr || error == nullptr) {
        return false;
    }
    error->code = nullptr;
    error->message = nullptr;
    *out = ov_value_null();
    if (arguments == nullptr) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    // Runs on the context as given, so a null one is judged by zarno_crypto_context_ok before it
    // is replaced below.
    if (!zarno_crypto_context_ok(*context, false)) {
        return zarno_crypto_fail(error, ZC_CONTEXT);
    }
    // The context is passed by address so that the replacement reaches the built-in's work, which
    // can then rely on the context that was checked.
    if (*context == nullptr) {
        *context = ov_execution_context_current();
    }
    return true;
}

using crypto_v2_work = bool (*)(ov_execution_context *, const ov_value *, uint64_t, ov_value *,
                                zarno_builtin_error *);

// The function a row names: the call's checks, then the built-in's own work.
template <crypto_v2_work Work>
bool crypto_v2_builtin(ov_execution_context *context, const char *, const ov_value *arguments,
                       uint64_t count, ov_value *out, zarno_builtin_error *error) {
    // Work is a template argument and not a parameter, so each built-in becomes a function of its
    // own that fits the row's signature. The && keeps Work from running on arguments that were not
    // checked; the work functions below make none of these checks themselves.
    return crypto_v2_begin(&context, arguments, out, error) &&
           Work(context, arguments, count, out, error);
}

// The flag false draws the 32 private bytes at random, and only the algorithm name in arguments[0]
// is read.
bool work_keygen(ov_execution_context *context, const ov_value *arguments, uint64_t, ov_value *out,
            zarno_builtin_error *error) {
    return zc_key_create_call(context, false, arguments, out, error);
}

// The flag true takes the private bytes from arguments[1], which must be exactly ZC_KEY_BYTES
// long.
bool work_keyimport(ov_execution_context *context, const ov_value *arguments, uint64_t, ov_value *out,
               zarno_builtin_error *error) {
    return zc_key_create_call(context, true, arguments, out, error);
}

bool work_publickey(ov_execution_context *, const ov_value *arguments, uint64_t, ov_value *out,
               zarno_builtin_error *error) {
    return public_key_call(arguments, out, error);
}

// Passes the context on because closing a resource needs it; the operations that only read a key
// do without.
bool work_keyclose(ov_execution_context *context, const ov_value *arguments, uint64_t, ov_value *out,
              zarno_builtin_error *error) {
    return close_call(context, arguments, out, error);
}

bool work_aeadseal(ov_execution_context *, const ov_value *arguments, uint64_t, ov_value *out,
              zarno_builtin_error *error) {
    return aead_call(true, arguments, out, error);
}

// The flag false makes aead_call expect the tag at the end of the data and return the plaintext
// without it.
bool work_aeadopen(ov_execution_context *, const ov_value *arguments, uint64_t, ov_value *out,
              zarno_builtin_error *error) {
    return aead_call(false, arguments, out, error);
}

bool work_sign(ov_execution_context *, const ov_value *arguments, uint64_t, ov_value *out,
          zarno_builtin_error *error) {
    return sign_call(arguments, out, error);
}

bool work_verify(ov_execution_context *, const ov_value *arguments, uint64_t, ov_value *out,
            zarno_builtin_error *error) {
    return verify_call(arguments, out, error);
}

bool work_x25519(ov_execution_context *, const ov_value *arguments, uint64_t, ov_value *out,
            zarno_builtin_error *error) {
    return x25519_call(arguments, out, error);
}

bool work_hkdf(ov_execution_context *, const ov_value *arguments, uint64_t, ov_value *out,
          zarno_builtin_error *error) {
    return hkdf_call(arguments, out, error);
}

// The count goes along to the HPKE functions, so they can tell how many arguments they may read.
bool work_hpkeseal(ov_execution_context *, const ov_value *arguments, uint64_t count, ov_value *out,
              zarno_builtin_error *error) {
    return zc_hpke_seal_call(arguments, count, out, error);
}

bool work_hpkeopen(ov_execution_context *, const ov_value *arguments, uint64_t count, ov_value *out,
              zarno_builtin_error *error) {
    return zc_hpke_open_call(arguments, count, out, error);
}

// The flag selects the direction of the vault call: true here for saving, false in work_keyload.
bool work_keysave(ov_execution_context *context, const ov_value *arguments, uint64_t, ov_value *out,
             zarno_builtin_error *error) {
    return zc_vault_call(context, true, arguments, out, error);
}

bool work_keyload(ov_execution_context *context, const ov_value *arguments, uint64_t, ov_value *out,
             zarno_builtin_error *error) {
    return zc_vault_call(context, false, arguments, out, error);
}

using crypto_v2_function = bool (*)(ov_execution_context *, const char *, const ov_value *,
                                    uint64_t, ov_value *, zarno_builtin_error *);

// Each name in builtins_v2.def is expanded here and again in the entry table below, so lookups by
// name and the interpreter's table cannot drift apart. A row has to name a function with the
// crypto_v2_function signature, which crypto_v2_builtin gives to a work function.
constexpr zarno_adapt::builtin_row<crypto_v2_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) {id, function},
#include "modules/crypto/builtins_v2.def"
#undef OV_BUILTIN
};

}  // namespace

// Readers find the end by the marker, so new entries must come before it.
const ov_vm_builtin_entry zarno_crypto_v2_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, zarno_adapt::pair_builtin<zarno_builtin_error, function>},
#include "modules/crypto/builtins_v2.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_crypto_v2_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

// Finds the row by name and argument count together, so the built-in's work can index its
// arguments without counting them again.
bool zarno_crypto_v2_builtin_invoke(ov_execution_context *context, const char *name,
                                    const ov_value *arguments, uint64_t count, ov_value *out,
                                    zarno_builtin_error *error) {
    if (const auto *row = zarno_adapt::row_for_call(kRows, name, count)) {
        return row->function(context, name, arguments, count, out, error);
    }
    // The same rule as in crypto_v2_begin, repeated because that function has not run when no row
    // matches: with no place for a result or an error, the call just returns false.
    if (out == nullptr || error == nullptr) {
        return false;
    }
    *out = ov_value_null();
    return zarno_crypto_fail(error, ZC_INVALID);
}
