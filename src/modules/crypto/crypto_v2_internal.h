// What the files of the second generation share: its failures, byte arguments and results, key
// values, and the primitives HPKE and the key vault build on.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "vm/builtin_error.h"
#include "modules/crypto/crypto_internal.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

// ---- failures: one table, each row a code and its message ----

struct zc_failure {
    const char *code;
    const char *message;
};

constexpr zc_failure ZC_INVALID = {"ZCRYPTO2201",
                                          "Invalid cryptographic arguments or byte limits."};
constexpr zc_failure ZC_PROVIDER = {"ZCRYPTO2202", "Cryptographic provider operation failed."};
constexpr zc_failure ZC_KEY = {
    "ZCRYPTO2203", "Key is closed, has the wrong algorithm, or belongs to another runtime/thread."};
constexpr zc_failure ZC_AUTH = {"ZCRYPTO2204", "Cryptographic authentication failed."};
constexpr zc_failure ZC_AGREEMENT = {
    "ZCRYPTO2205", "Key agreement failed or rejected a low-order public key."};
constexpr zc_failure ZC_CONTEXT = {
    "ZCRYPTO2208", "Cryptographic operations require an entered execution context."};
constexpr zc_failure ZC_CLOSE_REFUSED = {
    "ZCRYPTO2208", "Key close requires its owning runtime and creator thread."};
constexpr zc_failure ZC_KEY_REFUSED = {
    "ZCRYPTO2208", "Cryptographic keys require their runtime owner thread and entered context."};
constexpr zc_failure ZC_STORAGE = {
    "ZCRYPTO2210", "Protected encrypted key storage is unavailable or unsafe."};
constexpr zc_failure ZC_MEMORY = {"ZCRYPTO2290",
                                         "Cannot allocate bounded cryptographic state."};

inline bool zarno_crypto_fail(zarno_builtin_error *error, const zc_failure &failure) {
    return zarno_crypto_fail(error, failure.code, failure.message);
}

// ---- limits ----

constexpr uint64_t ZC_MAX_DATA = 1048576;  // plaintext, messages, key material
constexpr uint64_t ZC_MAX_SIDE = 65536;    // additional data, salt, info
constexpr uint64_t ZC_TAG = 16;
constexpr uint64_t ZC_NONCE = 12;
constexpr uint64_t ZC_KEY_BYTES = 32;
constexpr int64_t ZC_MAX_HKDF = 8160;  // 255 blocks of HMAC-SHA-256

// ---- byte arguments and results ----

// A byte argument copied out of an ARRAY of INTEGER octets; `data` is heap memory of at least
// one byte, wiped and freed by zc_bytes_free.
struct zc_bytes {
    unsigned char *data = nullptr;
    size_t length = 0;
};

// Copies `value` when it is an ARRAY of min..max INTEGER octets (ZCRYPTO2201 otherwise,
// ZCRYPTO2290 when the copy cannot be allocated).
[[nodiscard]] bool zarno_crypto_bytes_read(const ov_value *value, uint64_t min, uint64_t max, zc_bytes *out,
                                 zarno_builtin_error *error);
void zc_bytes_free(zc_bytes *bytes);
// A heap buffer of at least one byte for `length` bytes; NULL when refused.
unsigned char *zarno_crypto_alloc(size_t length);
// Wipes `length` bytes and frees them; NULL ignored.
void zc_clear_free(void *buffer, size_t length);

// A new ARRAY of the octets in *out; ZCRYPTO2290 (and nothing in *out) when it cannot be made.
[[nodiscard]] bool zc_result(const unsigned char *bytes, size_t length, ov_value *out,
                             zarno_builtin_error *error);

// ---- key values ----

enum zc_algorithm : uint32_t {
    ZC_AES_256_GCM = 1,
    ZC_ED25519 = 2,
    ZC_X25519 = 3,
};

extern const char *const zc_key_type;  // "zarno.crypto.key.v1"

struct zc_key {
    uint32_t algorithm;
    unsigned char raw[32];  // AES key, Ed25519 seed or X25519 private key
    EVP_PKEY *pkey;         // Ed25519 and X25519; NULL for AES
};

// The open key of `value` with `algorithm` (0: any) usable on this thread; NULL otherwise.
zc_key *zc_get_key(const ov_value *value, uint32_t algorithm);

// A new key value of `algorithm` from 32 raw bytes, in the runtime of the current context.
[[nodiscard]] bool zc_make_key(ov_execution_context *context, uint32_t algorithm,
                               const unsigned char raw[32], ov_value *out,
                               zarno_builtin_error *error);

// The raw public key of an Ed25519 or X25519 library key into out[32].
[[nodiscard]] bool zarno_crypto_public_key(EVP_PKEY *pkey, unsigned char out[32]);

// ---- primitives ----

// Random bytes from the library's private generator.
[[nodiscard]] bool zarno_crypto_random(unsigned char *bytes, size_t length);

// AES-256-GCM of `input` into `output`: sealing writes input_length + 16 bytes (ciphertext and
// tag), opening reads the tag from the last 16 input bytes and writes input_length - 16.
// Whatever was written is wiped on failure.
[[nodiscard]] bool zc_aead(bool seal, const unsigned char key[32], const unsigned char nonce[12],
                           const unsigned char *aad, size_t aad_length, const unsigned char *input,
                           size_t input_length, unsigned char *output);

// X25519 of a library private key with a raw peer public key into out[32]; false (out wiped)
// when the library fails or the result is all zero, which a low-order peer key gives.
[[nodiscard]] bool zc_x25519(EVP_PKEY *private_key, const unsigned char peer[32],
                             unsigned char out[32]);

// HKDF-SHA-256 (RFC 5869): extract with `salt` (32 zero bytes when empty), then expand.
[[nodiscard]] bool zc_hkdf(const unsigned char *ikm, size_t ikm_length, const unsigned char *salt,
                           size_t salt_length, const unsigned char *info, size_t info_length,
                           unsigned char *out, size_t length);
// HKDF-Expand of a 32-byte pseudorandom key; at most 8160 bytes and 65,792 bytes of info.
[[nodiscard]] bool zc_expand(const unsigned char prk[32], const unsigned char *info,
                             size_t info_length, unsigned char *out, size_t length);

// A library key of `algorithm` (ED25519 or X25519) from its raw private bytes; NULL on failure.
EVP_PKEY *zarno_crypto_private_pkey(uint32_t algorithm, const unsigned char raw[32]);

// ---- the handlers of the other files ----

[[nodiscard]] bool zc_key_create_call(ov_execution_context *context, bool import,
                                      const ov_value *arguments, ov_value *out,
                                      zarno_builtin_error *error);
[[nodiscard]] bool zc_hpke_seal_call(const ov_value *arguments, uint64_t count, ov_value *out,
                                     zarno_builtin_error *error);
[[nodiscard]] bool zc_hpke_open_call(const ov_value *arguments, uint64_t count, ov_value *out,
                                     zarno_builtin_error *error);
[[nodiscard]] bool zc_vault_call(ov_execution_context *context, bool save,
                                 const ov_value *arguments, ov_value *out,
                                 zarno_builtin_error *error);

// ---- HPKE (RFC 9180), single shot, without pre-shared keys ----

// The suite a schedule runs with: the KEM suite id ("KEM" and the KEM id), the HPKE suite id
// ("HPKE" and the KEM, KDF and AEAD ids) and the AEAD key length. The built-ins use
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-256-GCM; tests drive the RFC's vectors
// through the same code with their own suite.
struct zc_hpke_suite_ids {
    unsigned char kem[5];
    unsigned char hpke[10];
    size_t key_length;  // at most 32
};

extern const zc_hpke_suite_ids zarno_crypto_hpke_builtin_suite;

// What a schedule derives; the built-ins wipe it after use.
struct zc_hpke_context {
    unsigned char enc[32];
    unsigned char shared_secret[32];
    unsigned char schedule_context[65];
    unsigned char secret[32];
    unsigned char key[32];
    unsigned char base_nonce[12];
};

// LabeledExtract into out[32]; the salt may be empty. False beyond 65,792 bytes of input.
[[nodiscard]] bool zc_labeled_extract(const unsigned char *suite, size_t suite_length,
                                      const unsigned char *salt, size_t salt_length,
                                      const char *label, const unsigned char *ikm,
                                      size_t ikm_length, unsigned char out[32]);
// LabeledExpand of a 32-byte pseudorandom key into `length` bytes.
[[nodiscard]] bool zc_labeled_expand(const unsigned char *suite, size_t suite_length,
                                     const unsigned char prk[32], const char *label,
                                     const unsigned char *info, size_t info_length,
                                     unsigned char *out, size_t length);
// The key schedule of mode 0 (base) or 2 (auth) from the KEM's Diffie-Hellman output and KEM
// context; fills shared_secret, schedule_context, secret, key and base_nonce.
[[nodiscard]] bool zc_hpke_schedule(const zc_hpke_suite_ids &suite, uint8_t mode,
                                    const unsigned char *dh, size_t dh_length,
                                    const unsigned char *kem_context, size_t kem_context_length,
                                    const unsigned char *info, size_t info_length,
                                    zc_hpke_context *out);
// The sender's side with a given ephemeral private key; a sender key (X25519) selects auth.
[[nodiscard]] bool zc_hpke_sender(const zc_hpke_suite_ids &suite, const unsigned char ephemeral[32],
                                  const unsigned char recipient_public[32], EVP_PKEY *sender,
                                  const unsigned char *info, size_t info_length,
                                  zc_hpke_context *out);
// The recipient's side; a sender public key selects auth.
[[nodiscard]] bool zc_hpke_recipient(const zc_hpke_suite_ids &suite, EVP_PKEY *recipient,
                                     const unsigned char enc[32],
                                     const unsigned char *sender_public, const unsigned char *info,
                                     size_t info_length, zc_hpke_context *out);

// The sealed MAP's fields after their checks: borrowed from the MAP.
struct zc_hpke_fields {
    const ov_value *enc;
    const ov_value *ciphertext;
};
// Checks a sealed MAP for the mode `auth` selects; false (nothing derived) on any mismatch.
bool zarno_crypto_hpke_check_fields(const ov_value *map, bool auth, zc_hpke_fields *out);

// ---- the key vault ----

constexpr size_t ZC_VAULT_RECORD = 90;
constexpr size_t ZC_VAULT_TEXT = 193;
// Checks the text of a vault file and decodes its record into record[90]: prefix, lowercase
// digits, magic, algorithm, version and iteration count. False for anything else.
bool zarno_crypto_vault_parse(const char *text, size_t length, unsigned char record[90]);
