// The key vault: one key per file, sealed under a passphrase, kept in the platform's private
// files (runtime/platform/private_file.h: exclusive 0600 temporary, fsync, rename; reads refuse
// links, other owners and group or other permission bits). This file opens no file itself.
//
// The file holds "zarno-key-v1:" and the 90-byte record below as 180 lowercase hexadecimal
// digits, 193 characters in all.
//
//   | offset | size | field                                               |
//   |--------|------|-----------------------------------------------------|
//   | 0      | 8    | magic "ZARKEY1!"                                    |
//   | 8      | 1    | key algorithm: 1 AES-256-GCM, 2 ED25519, 3 X25519   |
//   | 9      | 1    | record version: 1                                   |
//   | 10     | 4    | PBKDF2 iteration count, big-endian: 600000          |
//   | 14     | 16   | salt                                                |
//   | 30     | 12   | AES-256-GCM nonce                                   |
//   | 42     | 32   | the key's raw bytes, encrypted                      |
//   | 74     | 16   | GCM tag                                             |
//
// Bytes 0 to 41 are the additional data of the encryption, so a changed head fails the tag.
// The key is PBKDF2-HMAC-SHA-256 of the passphrase with the salt. Every way a load can fail on
// the file's content answers the same authentication failure, so that the answer does not tell
// a wrong passphrase from a damaged record.
#include <openssl/crypto.h>

#include <cstring>

#include "modules/crypto/crypto_v2_internal.h"
#include "runtime/platform/private_file.h"

namespace {

constexpr char zc_vault_prefix[] = "zarno-key-v1:";
constexpr size_t kPrefixLength = sizeof(zc_vault_prefix) - 1;
constexpr unsigned char kMagic[8] = {'Z', 'A', 'R', 'K', 'E', 'Y', '1', '!'};
constexpr uint32_t kIterations = 600000;
constexpr size_t kHead = 42;
constexpr size_t kSalt = 14;
constexpr size_t kNonce = 30;
constexpr uint64_t kMaxFileName = 4096;
constexpr uint64_t kMinPassphrase = 12;
constexpr uint64_t kMaxPassphrase = 1024;

bool bounded_text(const ov_value *value, uint64_t min, uint64_t max, bool nul_free) {
    if (value->kind != OV_VALUE_STRING) {
        return false;
    }
    const uint64_t length = ov_value_string_length(value);
    return length >= min && length <= max &&
           (!nul_free || std::memchr(ov_value_string_data(value), '\0', length) == nullptr);
}

bool zc_vault_derive(const ov_value *passphrase, const unsigned char *salt, unsigned char out[32]) {
    return zarno_crypto_pbkdf2(
        reinterpret_cast<const unsigned char *>(ov_value_string_data(passphrase)),
        ov_value_string_length(passphrase), salt, 16, kIterations, out, 32);
}

bool save(const zc_key *key, const ov_value *file, const ov_value *passphrase, ov_value *out,
          zarno_builtin_error *error) {
    unsigned char record[ZC_VAULT_RECORD];
    unsigned char derived[32];
    char text[ZC_VAULT_TEXT];
    std::memcpy(record, kMagic, sizeof(kMagic));
    record[8] = static_cast<unsigned char>(key->algorithm);
    record[9] = 1;
    record[10] = static_cast<unsigned char>(kIterations >> 24);
    record[11] = static_cast<unsigned char>(kIterations >> 16);
    record[12] = static_cast<unsigned char>(kIterations >> 8);
    record[13] = static_cast<unsigned char>(kIterations);
    bool ok = zarno_crypto_random(record + kSalt, 28) && zc_vault_derive(passphrase, record + kSalt, derived) &&
              zc_aead(true, derived, record + kNonce, record, kHead, key->raw, 32, record + kHead);
    if (!ok) {
        zarno_crypto_fail(error, ZC_PROVIDER);
    } else {
        std::memcpy(text, zc_vault_prefix, kPrefixLength);
        zarno_crypto_hex(record, sizeof(record), text + kPrefixLength);
        // The private file's own reason is dropped: it would describe the file system to a
        // caller that only needs to know the store is unusable.
        ok = ov_private_file_write(ov_value_string_data(file), text, sizeof(text)) ==
             OV_PRIVATE_FILE_OK;
        if (ok) {
            *out = ov_value_integer(static_cast<int64_t>(sizeof(text)));
        } else {
            zarno_crypto_fail(error, ZC_STORAGE);
        }
    }
    OPENSSL_cleanse(record, sizeof(record));
    OPENSSL_cleanse(derived, sizeof(derived));
    OPENSSL_cleanse(text, sizeof(text));
    return ok;
}

bool load(ov_execution_context *context, const ov_value *file, const ov_value *passphrase,
          ov_value *out, zarno_builtin_error *error) {
    char *text = nullptr;
    uint64_t length = 0;
    const ov_private_file_status read =
        ov_private_file_read(ov_value_string_data(file), 4096, &text, &length);
    if (read != OV_PRIVATE_FILE_OK && read != OV_PRIVATE_FILE_ABSENT) {
        return zarno_crypto_fail(error, ZC_STORAGE);
    }
    unsigned char record[ZC_VAULT_RECORD];
    unsigned char derived[32];
    unsigned char raw[32];
    // A missing file fails here like any other unusable content.
    bool ok =
        text != nullptr && zarno_crypto_vault_parse(text, static_cast<size_t>(length), record);
    if (!ok) {
        zarno_crypto_fail(error, ZC_AUTH);
    } else if (!zc_vault_derive(passphrase, record + kSalt, derived)) {
        ok = zarno_crypto_fail(error, ZC_PROVIDER);
    } else if (!zc_aead(false, derived, record + kNonce, record, kHead, record + kHead, 48, raw)) {
        ok = zarno_crypto_fail(error, ZC_AUTH);
    } else {
        ok = zc_make_key(context, record[8], raw, out, error);
    }
    ov_private_file_text_free(text, length);
    OPENSSL_cleanse(record, sizeof(record));
    OPENSSL_cleanse(derived, sizeof(derived));
    OPENSSL_cleanse(raw, sizeof(raw));
    return ok;
}

}  // namespace

bool zarno_crypto_vault_parse(const char *text, size_t length, unsigned char record[90]) {
    if (length != ZC_VAULT_TEXT || std::memchr(text, '\0', length) != nullptr ||
        std::memcmp(text, zc_vault_prefix, kPrefixLength) != 0 ||
        !zarno_crypto_unhex(text + kPrefixLength, ZC_VAULT_RECORD, record)) {
        return false;
    }
    const uint32_t iterations = static_cast<uint32_t>(record[10]) << 24 |
                                static_cast<uint32_t>(record[11]) << 16 |
                                static_cast<uint32_t>(record[12]) << 8 | record[13];
    const bool ok = std::memcmp(record, kMagic, sizeof(kMagic)) == 0 && record[8] >= 1 &&
                    record[8] <= 3 && record[9] == 1 && iterations == kIterations;
    if (!ok) {
        OPENSSL_cleanse(record, ZC_VAULT_RECORD);
    }
    return ok;
}

bool zc_vault_call(ov_execution_context *context, bool is_save, const ov_value *arguments,
                   ov_value *out, zarno_builtin_error *error) {
    const ov_value *file = &arguments[is_save ? 1 : 0];
    const ov_value *passphrase = &arguments[is_save ? 2 : 1];
    if (!bounded_text(file, 1, kMaxFileName, true) ||
        !bounded_text(passphrase, kMinPassphrase, kMaxPassphrase, false)) {
        return zarno_crypto_fail(error, ZC_INVALID);
    }
    if (!is_save) {
        return load(context, file, passphrase, out, error);
    }
    const zc_key *key = zc_get_key(&arguments[0], 0);
    if (key == nullptr) {
        return zarno_crypto_fail(error, ZC_KEY);
    }
    return save(key, file, passphrase, out, error);
}
