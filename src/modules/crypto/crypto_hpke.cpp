// Single-shot HPKE (RFC 9180): DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-256-GCM in base
// and auth mode, built by hand over the module's HKDF and X25519 because the linked OpenSSL has
// no HPKE interface.
//
// Sealed message (a MAP, entries in this order):
//
//   | key          | value                                                    |
//   |--------------|----------------------------------------------------------|
//   | "kem_id"     | INTEGER 32                                               |
//   | "kdf_id"     | INTEGER 1                                                |
//   | "aead_id"    | INTEGER 2                                                |
//   | "mode"       | INTEGER 0 (base) or 2 (auth)                             |
//   | "enc"        | ARRAY of the sender's 32-octet ephemeral X25519 public key |
//   | "ciphertext" | ARRAY of the AES-256-GCM ciphertext and its 16-byte tag   |
//
// Each message is the only one of its context, so its nonce is the base nonce itself.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "modules/crypto/crypto_v2_internal.h"

namespace {

// Listed as characters and not as a string literal, so that sizeof is 7 and no terminator gets
// into the labeled inputs.
constexpr unsigned char kVersion[] = {'H', 'P', 'K', 'E', '-', 'v', '1'};
// Limit on the ikm or info of one labeled call; anything longer is refused before it is hashed or
// copied.
constexpr size_t kMaxLabeledInput = 65792;

// The suite that the seal and open calls pass down. The functions below take the suite as a
// parameter, so the schedule itself is not tied to it.
const zc_hpke_suite_ids &builtin() {
    return zarno_crypto_hpke_builtin_suite;
}

// A label as bytes without its terminator.
zarno_crypto_part label_part(const char *label) {
    return {reinterpret_cast<const unsigned char *>(label), std::strlen(label)};
}

// Puts `value` under `key`, taking over its reference.
bool zc_put(ov_value *map, const char *key, ov_value value) {
    return ov_map_set(map, ov_value_string(key), value);
}

// The value under a STRING key equal to `key` byte for byte. The MAP has six entries when this
// runs, so a scan costs less than a key value would.
const ov_value *zc_field(const ov_value *map, const char *key) {
    const size_t length = std::strlen(key);
    const uint64_t count = ov_map_count(map);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(map, i);
        // The lengths are compared first, so memcmp stays inside both strings and a key that
        // merely starts with the wanted name does not match.
        if (entry->key.kind == OV_VALUE_STRING && ov_value_string_length(&entry->key) == length &&
            std::memcmp(ov_value_string_data(&entry->key), key, length) == 0) {
            return &entry->value;
        }
    }
    return nullptr;
}

// A missing key, a value of another kind and a different number all give false.
bool zc_field_integer(const ov_value *map, const char *key, int64_t expected) {
    const ov_value *value = zc_field(map, key);
    return value != nullptr && value->kind == OV_VALUE_INTEGER && value->as.integer == expected;
}

// Accepts null so that the result of zc_field can be passed straight in. Only kind and count are
// checked here; the elements are checked when zarno_crypto_bytes_read copies them.
bool octets(const ov_value *value, uint64_t min, uint64_t max) {
    if (value == nullptr || value->kind != OV_VALUE_ARRAY) {
        return false;
    }
    const uint64_t count = ov_array_count(value);
    return count >= min && count <= max;
}

}  // namespace

// The numbers in the identifiers are two octets each, high octet first: 0x0020, 0x0001 and 0x0002
// are the 32, 1 and 2 that a sealed message carries as "kem_id", "kdf_id" and "aead_id". They must
// change together with those checks and puts. The last member is the AES-256 key length in bytes.
const zc_hpke_suite_ids zarno_crypto_hpke_builtin_suite = {
    {'K', 'E', 'M', 0x00, 0x20},
    {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x02},
    32,
};

// HKDF extract with the salt as HMAC key, over version, suite identifier, label and ikm in that
// order. The label and suite keep the results of different steps apart even for equal ikm. A null
// ikm of length 0 is allowed and adds nothing to the hash.
bool zc_labeled_extract(const unsigned char *suite, size_t suite_length,
                        const unsigned char *salt, size_t salt_length, const char *label,
                        const unsigned char *ikm, size_t ikm_length, unsigned char out[32]) {
    static const unsigned char kZeroSalt[32] = {0};
    if (ikm_length > kMaxLabeledInput) {
        return false;
    }
    const zarno_crypto_part parts[] = {
        {kVersion, sizeof(kVersion)},
        {suite, suite_length},
        label_part(label),
        {ikm, ikm_length},
    };
    // An empty salt is replaced by one hash length of zeros, as HKDF defines it.
    return zarno_crypto_hmac_sha256(salt_length != 0 ? salt : kZeroSalt,
                                    salt_length != 0 ? salt_length : sizeof(kZeroSalt), parts, 4,
                                    out);
}

// HKDF expand whose info is built here as output length, version, suite identifier, label and the
// caller's info. Both sides must build the same bytes, or their keys differ.
bool zc_labeled_expand(const unsigned char *suite, size_t suite_length,
                       const unsigned char prk[32], const char *label, const unsigned char *info,
                       size_t info_length, unsigned char *out, size_t length) {
    const size_t label_length = std::strlen(label);
    // The output length has to fit the two octets written below.
    if (length > 0xFFFF || info_length > kMaxLabeledInput) {
        return false;
    }
    // For the label "key" under the ten-octet suite identifier with 65 octets of info this is 2 +
    // 7 + 10 + 3 + 65 = 87.
    const size_t total = 2 + sizeof(kVersion) + suite_length + label_length + info_length;
    unsigned char *labeled = zarno_crypto_alloc(total);
    if (labeled == nullptr) {
        return false;
    }
    // High octet first: a length of 32 is written as 0x00 0x20. As part of the input, the length
    // makes outputs of different sizes unrelated rather than prefixes of each other.
    labeled[0] = static_cast<unsigned char>(length >> 8);
    labeled[1] = static_cast<unsigned char>(length);
    size_t at = 2;
    std::memcpy(labeled + at, kVersion, sizeof(kVersion));
    at += sizeof(kVersion);
    std::memcpy(labeled + at, suite, suite_length);
    at += suite_length;
    std::memcpy(labeled + at, label, label_length);
    at += label_length;
    // memcpy must not be given a null pointer even for zero bytes, and an empty info may be null.
    if (info_length != 0) {
        std::memcpy(labeled + at, info, info_length);
    }
    const bool ok = zc_expand(prk, labeled, total, out, length);
    zc_clear_free(labeled, total);
    return ok;
}

// Turns the Diffie-Hellman output into the AEAD key and base nonce. Sender and recipient both end
// here, so equal inputs on the two sides give equal keys. `dh`, `kem_context` and `info` are only
// read; on failure the whole of `out` is wiped, including the `enc` the caller had already stored.
bool zc_hpke_schedule(const zc_hpke_suite_ids &suite, uint8_t mode, const unsigned char *dh,
                      size_t dh_length, const unsigned char *kem_context,
                      size_t kem_context_length, const unsigned char *info, size_t info_length,
                      zc_hpke_context *out) {
    // The pre-shared key modes 1 and 3 are refused, as no PSK is taken. The key length is checked
    // because the expand step below writes that many bytes into out->key.
    if ((mode != 0 && mode != 2) || suite.key_length > sizeof(out->key)) {
        return false;
    }
    unsigned char eae_prk[32];
    unsigned char psk_id_hash[32];
    unsigned char info_hash[32];
    // The order is fixed by what each step reads: the shared secret comes from `dh` under the KEM
    // identifier, then serves as salt for "secret", from which key and nonce are expanded under
    // the HPKE identifier. The empty PSK and its identifier are still hashed, because the schedule
    // has a place for them in every mode. The first failure skips the rest.
    const bool ok =
        zc_labeled_extract(suite.kem, sizeof(suite.kem), nullptr, 0, "eae_prk", dh, dh_length,
                           eae_prk) &&
        zc_labeled_expand(suite.kem, sizeof(suite.kem), eae_prk, "shared_secret", kem_context,
                          kem_context_length, out->shared_secret, 32) &&
        zc_labeled_extract(suite.hpke, sizeof(suite.hpke), nullptr, 0, "psk_id_hash", nullptr, 0,
                           psk_id_hash) &&
        zc_labeled_extract(suite.hpke, sizeof(suite.hpke), nullptr, 0, "info_hash", info,
                           info_length, info_hash) &&
        [&] {
            // Layout: the mode at offset 0, psk_id_hash at 1 to 32, info_hash at 33 to 64. It sits
            // inside the chain so that it runs after both hashes exist and before the context is
            // used; it returns true just to let the chain go on.
            out->schedule_context[0] = mode;
            std::memcpy(out->schedule_context + 1, psk_id_hash, 32);
            std::memcpy(out->schedule_context + 33, info_hash, 32);
            return true;
        }() &&
        zc_labeled_extract(suite.hpke, sizeof(suite.hpke), out->shared_secret, 32, "secret",
                           nullptr, 0, out->secret) &&
        zc_labeled_expand(suite.hpke, sizeof(suite.hpke), out->secret, "key",
                          out->schedule_context, sizeof(out->schedule_context), out->key,
                          suite.key_length) &&
        zc_labeled_expand(suite.hpke, sizeof(suite.hpke), out->secret, "base_nonce",
                          out->schedule_context, sizeof(out->schedule_context), out->base_nonce,
                          sizeof(out->base_nonce));
    OPENSSL_cleanse(eae_prk, sizeof(eae_prk));
    OPENSSL_cleanse(psk_id_hash, sizeof(psk_id_hash));
    OPENSSL_cleanse(info_hash, sizeof(info_hash));
    if (!ok) {
        OPENSSL_cleanse(out, sizeof(*out));
    }
    return ok;
}

// A null `sender` selects base mode, any other auth mode. The result depends only on the
// arguments, so a repeated `ephemeral` with the same recipient, sender and info repeats both key
// and nonce; the caller must supply fresh random bytes for each message.
bool zc_hpke_sender(const zc_hpke_suite_ids &suite, const unsigned char ephemeral[32],
                    const unsigned char recipient_public[32], EVP_PKEY *sender,
                    const unsigned char *info, size_t info_length, zc_hpke_context *out) {
    EVP_PKEY *ephemeral_key = zarno_crypto_private_pkey(ZC_X25519, ephemeral);
    // Base mode fills the first 32 bytes. Auth mode adds the sender-to-recipient secret in the
    // second half, which ties the keys to the sender's private key.
    unsigned char dh[64];
    unsigned char kem_context[96];
    const bool auth = sender != nullptr;
    bool ok = ephemeral_key != nullptr && zarno_crypto_public_key(ephemeral_key, out->enc) &&
              zc_x25519(ephemeral_key, recipient_public, dh) &&
              (!auth || zc_x25519(sender, recipient_public, dh + 32));
    if (ok) {
        // The KEM context is enc, recipient public key and, in auth mode, sender public key: 64 or
        // 96 octets. zc_hpke_recipient must lay it out in the same order.
        std::memcpy(kem_context, out->enc, 32);
        std::memcpy(kem_context + 32, recipient_public, 32);
        ok = !auth || zarno_crypto_public_key(sender, kem_context + 64);
    }
    ok = ok && zc_hpke_schedule(suite, auth ? 2 : 0, dh, auth ? 64 : 32, kem_context,
                                auth ? 96 : 64, info, info_length, out);
    // Only the ephemeral key was made here; `sender` remains the caller's.
    EVP_PKEY_free(ephemeral_key);
    OPENSSL_cleanse(dh, sizeof(dh));
    OPENSSL_cleanse(kem_context, sizeof(kem_context));
    if (!ok) {
        OPENSSL_cleanse(out, sizeof(*out));
    }
    return ok;
}

// Mirror of zc_hpke_sender: X25519 gives the same secret from the recipient's private key and
// `enc` as the sender got from the ephemeral key and the recipient's public key. The ephemeral
// secret has to come first in `dh` here too.
bool zc_hpke_recipient(const zc_hpke_suite_ids &suite, EVP_PKEY *recipient,
                       const unsigned char enc[32], const unsigned char *sender_public,
                       const unsigned char *info, size_t info_length, zc_hpke_context *out) {
    unsigned char dh[64];
    unsigned char kem_context[96];
    const bool auth = sender_public != nullptr;
    bool ok = zc_x25519(recipient, enc, dh) && (!auth || zc_x25519(recipient, sender_public, dh + 32));
    if (ok) {
        std::memcpy(out->enc, enc, 32);
        std::memcpy(kem_context, enc, 32);
        // The public half is taken from the recipient's own key; if the message was sealed to
        // another key, the derived keys differ and the tag check fails later.
        ok = zarno_crypto_public_key(recipient, kem_context + 32);
        if (auth) {
            std::memcpy(kem_context + 64, sender_public, 32);
        }
    }
    ok = ok && zc_hpke_schedule(suite, auth ? 2 : 0, dh, auth ? 64 : 32, kem_context,
                                auth ? 96 : 64, info, info_length, out);
    OPENSSL_cleanse(dh, sizeof(dh));
    OPENSSL_cleanse(kem_context, sizeof(kem_context));
    if (!ok) {
        OPENSSL_cleanse(out, sizeof(*out));
    }
    return ok;
}

// Six entries in all and six different names found leave no room for an unknown key. The mode must
// match the form of the call: a base message (0) opened with a sender key, where 2 is expected, is
// refused. The pointers stored in `out` point into the MAP and are valid only as long as it is.
bool zarno_crypto_hpke_check_fields(const ov_value *map, bool auth, zc_hpke_fields *out) {
    if (map->kind != OV_VALUE_MAP || ov_map_count(map) != 6 ||
        !zc_field_integer(map, "kem_id", 32) || !zc_field_integer(map, "kdf_id", 1) ||
        !zc_field_integer(map, "aead_id", 2) || !zc_field_integer(map, "mode", auth ? 2 : 0)) {
        return false;
    }
    const ov_value *enc = zc_field(map, "enc");
    const ov_value *ciphertext = zc_field(map, "ciphertext");
    // The smallest ciphertext is a bare tag, which is what an empty plaintext seals to.
    if (!octets(enc, 32, 32) || !octets(ciphertext, ZC_TAG, ZC_MAX_DATA + ZC_TAG)) {
        return false;
    }
    *out = zc_hpke_fields{enc, ciphertext};
    return true;
}

// Arguments are the recipient's public key, plaintext, info, additional data and, as an optional
// fifth, the sender's key handle. After the handle check there are no early returns: `ok` carries
// the outcome, so that the wiping at the end runs on every path.
bool zc_hpke_seal_call(const ov_value *arguments, uint64_t count, ov_value *out,
                       zarno_builtin_error *error) {
    const zc_key *sender = nullptr;
    if (count == 5) {
        sender = zc_get_key(&arguments[4], ZC_X25519);
        if (sender == nullptr) {
            return zarno_crypto_fail(error, ZC_KEY);
        }
    }
    zc_bytes recipient;
    zc_bytes plaintext;
    zc_bytes info;
    zc_bytes aad;
    // The chain stops at the first refused argument, whose code is then already in `error`.
    bool ok = zarno_crypto_bytes_read(&arguments[0], ZC_KEY_BYTES, ZC_KEY_BYTES, &recipient, error) &&
              zarno_crypto_bytes_read(&arguments[1], 0, ZC_MAX_DATA, &plaintext, error) &&
              zarno_crypto_bytes_read(&arguments[2], 0, ZC_MAX_SIDE, &info, error) &&
              zarno_crypto_bytes_read(&arguments[3], 0, ZC_MAX_SIDE, &aad, error);
    unsigned char ephemeral[32];
    zc_hpke_context context;
    std::memset(&context, 0, sizeof(context));
    // A new ephemeral key for each message gives each its own AEAD key, which is why using the
    // base nonce directly does not repeat a key and nonce pair.
    if (ok && !(zarno_crypto_random(ephemeral, sizeof(ephemeral)) &&
                zc_hpke_sender(builtin(), ephemeral, recipient.data,
                               sender != nullptr ? sender->pkey : nullptr, info.data, info.length,
                               &context))) {
        ok = zarno_crypto_fail(error, ZC_PROVIDER);
    }
    const size_t sealed_length = plaintext.length + ZC_TAG;
    unsigned char *sealed = ok ? zarno_crypto_alloc(sealed_length) : nullptr;
    if (ok && sealed == nullptr) {
        ok = zarno_crypto_fail(error, ZC_MEMORY);
    }
    if (ok && !zc_aead(true, context.key, context.base_nonce, aad.data, aad.length,
                       plaintext.data, plaintext.length, sealed)) {
        ok = zarno_crypto_fail(error, ZC_PROVIDER);
    }
    // Null until filled, so that both can be released below even when only the first ARRAY was
    // made.
    ov_value enc = ov_value_null();
    ov_value ciphertext = ov_value_null();
    ok = ok && zc_result(context.enc, sizeof(context.enc), &enc, error) &&
         zc_result(sealed, sealed_length, &ciphertext, error);
    if (ok) {
        // Every put runs, so that each value's reference is taken over whatever happens.
        ov_value map = ov_value_map();
        // Elements of a braced list are evaluated left to right, so the entries go in in the
        // documented order. Joining the calls with && would skip the later ones after a failure
        // and leak their values.
        const bool puts[] = {
            zc_put(&map, "kem_id", ov_value_integer(32)),
            zc_put(&map, "kdf_id", ov_value_integer(1)),
            zc_put(&map, "aead_id", ov_value_integer(2)),
            zc_put(&map, "mode", ov_value_integer(sender != nullptr ? 2 : 0)),
            zc_put(&map, "enc", enc),
            zc_put(&map, "ciphertext", ciphertext),
        };
        // The MAP holds these references now; without the reset the releases below would drop them
        // a second time.
        enc = ov_value_null();
        ciphertext = ov_value_null();
        for (bool put : puts) {
            ok = ok && put;
        }
        if (ok) {
            *out = map;
        } else {
            ov_value_release(&map);
            // The returned false is not needed, since `ok` is already false here.
            zarno_crypto_fail(error, ZC_MEMORY);
        }
    }
    ov_value_release(&enc);
    ov_value_release(&ciphertext);
    OPENSSL_cleanse(ephemeral, sizeof(ephemeral));
    OPENSSL_cleanse(&context, sizeof(context));
    zc_clear_free(sealed, sealed_length);
    zc_bytes_free(&recipient);
    zc_bytes_free(&plaintext);
    zc_bytes_free(&info);
    zc_bytes_free(&aad);
    return ok;
}

// Arguments are the recipient's key handle, the sealed MAP, info, additional data and, as an
// optional fifth, the sender's public key. Info and additional data must equal those used for
// sealing, or the tag does not verify.
bool zc_hpke_open_call(const ov_value *arguments, uint64_t count, ov_value *out,
                       zarno_builtin_error *error) {
    const zc_key *recipient = zc_get_key(&arguments[0], ZC_X25519);
    if (recipient == nullptr) {
        return zarno_crypto_fail(error, ZC_KEY);
    }
    // The argument count alone decides the mode; the message's own "mode" is then only checked
    // against it.
    const bool auth = count == 5;
    zc_hpke_fields fields{};
    if (!zarno_crypto_hpke_check_fields(&arguments[1], auth, &fields)) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    zc_bytes sender;
    zc_bytes enc;
    zc_bytes ciphertext;
    zc_bytes info;
    zc_bytes aad;
    // The fields passed their count checks above; these reads check every element and copy it.
    bool ok = (!auth || zarno_crypto_bytes_read(&arguments[4], ZC_KEY_BYTES, ZC_KEY_BYTES, &sender, error)) &&
              zarno_crypto_bytes_read(fields.enc, 32, 32, &enc, error) &&
              zarno_crypto_bytes_read(fields.ciphertext, ZC_TAG, ZC_MAX_DATA + ZC_TAG, &ciphertext, error) &&
              zarno_crypto_bytes_read(&arguments[2], 0, ZC_MAX_SIDE, &info, error) &&
              zarno_crypto_bytes_read(&arguments[3], 0, ZC_MAX_SIDE, &aad, error);
    zc_hpke_context context;
    std::memset(&context, 0, sizeof(context));
    // Every failure in here, one of the library included, is reported with the same code as a
    // wrong tag below, so the caller cannot tell the two apart.
    if (ok && !zc_hpke_recipient(builtin(), recipient->pkey, enc.data,
                                 auth ? sender.data : nullptr, info.data, info.length, &context)) {
        ok = zarno_crypto_fail(error, ZC_AUTH);
    }
    // The read above required at least ZC_TAG octets, so the subtraction cannot wrap; a bare tag
    // gives 0. After a failure the ciphertext may not have been read, hence the guard.
    const size_t length = ok ? ciphertext.length - ZC_TAG : 0;
    unsigned char *plaintext = ok ? zarno_crypto_alloc(length) : nullptr;
    if (ok && plaintext == nullptr) {
        ok = zarno_crypto_fail(error, ZC_MEMORY);
    }
    if (ok && !zc_aead(false, context.key, context.base_nonce, aad.data, aad.length,
                       ciphertext.data, ciphertext.length, plaintext)) {
        ok = zarno_crypto_fail(error, ZC_AUTH);
    }
    // Runs only after zc_aead has succeeded, so no plaintext reaches the script when the tag did
    // not match.
    ok = ok && zc_result(plaintext, length, out, error);
    OPENSSL_cleanse(&context, sizeof(context));
    // For an empty plaintext zarno_crypto_alloc gave one byte, so one byte is wiped.
    zc_clear_free(plaintext, length != 0 ? length : 1);
    zc_bytes_free(&sender);
    zc_bytes_free(&enc);
    zc_bytes_free(&ciphertext);
    zc_bytes_free(&info);
    zc_bytes_free(&aad);
    return ok;
}
