// HOTP through OpenSSL's EVP_MAC interface, and the generator that decodes the Base32 key for
// it.
//
// The key lives in memory from OpenSSL's allocator and, like every value derived from it (the
// bit accumulator, the HMAC, the counter bytes, the code), is wiped before it goes. OpenSSL's
// error queue is marked before each call into the library and restored after, so a caller
// that keeps errors of its own finds them as it left them.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "network/totp/totp.h"
#include "network/totp/totp_internal.h"

namespace {

// Turns a checked secret and a resolved time into the digits of a code. zarno_totp_generate_at has
// the contract validated, decodes the secret into a temporary key and passes it with the counter
// to zotp_hotp, which computes the HMAC, cuts a number out of it and writes it in decimal. Each
// level works in its own text buffer and copies it out only on success. Once the key is allocated,
// all paths run to the wiping and freeing at the end.
constexpr const char *kDigestNames[] = {nullptr, "SHA1", "SHA256", "SHA512"};
// Indexed by algorithm number, as kDigestNames is; entry 0 only fills the gap, since the numbers
// start at 1.
constexpr size_t kDigestLengths[] = {0, 20, 32, 64};
constexpr uint32_t kPowers[] = {1000000, 10000000, 100000000};  // 6, 7 and 8 digits
// The longest key a 4096-character secret decodes to.
constexpr size_t kMaxKey = 2560;

// ERR_set_mark fails when the queue is empty, as there is no entry to mark. Everything queued
// after that came from the calls in between, so clearing the whole queue restores the empty state.
void restore_errors(bool marked) {
    if (marked) {
        ERR_pop_to_mark();
    } else {
        ERR_clear_error();
    }
}

// HMAC(key, counter) into mac[64]; *mac_length receives the output length.
bool compute_hmac(const unsigned char *key, size_t key_length, uint32_t algorithm,
                  const unsigned char *counter, unsigned char *mac, size_t *mac_length,
                  zarno_builtin_error *pair) {
    // The fetched digest is not handed to the MAC, which gets it by name below. Fetching it first
    // lets a missing algorithm be reported as ZTOTP2002 and not as a failed calculation.
    EVP_MD *md = EVP_MD_fetch(nullptr, kDigestNames[algorithm], nullptr);
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *context = md != nullptr && hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
    bool ok = false;
    if (md == nullptr || hmac == nullptr) {
        zotp_refuse(pair, "ZTOTP2002", "TOTP requested cryptographic algorithm is unavailable");
    } else if (context == nullptr) {
        zotp_refuse(pair, "ZTOTP1900", "TOTP cryptographic resource allocation failed");
    } else {
        // A size of 0 makes OpenSSL take the length of the string itself. The cast is needed
        // because the constructor takes a non-const pointer.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                             const_cast<char *>(kDigestNames[algorithm]), 0),
            OSSL_PARAM_construct_end(),
        };
        // The calls depend on one another, so the chain stops at the first failure. The 64 is the
        // size of the caller's mac buffer, enough for SHA512, and the length check guards the
        // later read of the last byte.
        ok = EVP_MAC_init(context, key, key_length, params) == 1 &&
             EVP_MAC_update(context, counter, 8) == 1 &&
             EVP_MAC_final(context, mac, mac_length, 64) == 1 &&
             *mac_length == kDigestLengths[algorithm];
        if (!ok) {
            zotp_refuse(pair, "ZTOTP2003", "TOTP cryptographic calculation failed");
        }
    }
    // These functions accept null, so one release sequence serves every branch above.
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(hmac);
    EVP_MD_free(md);
    return ok;
}

}  // namespace

// Checks its own arguments, because algorithm and digits index tables here and digits also bounds
// the writes into text. On failure, code is left as it was.
bool zotp_hotp(const unsigned char *key, size_t key_length, uint32_t algorithm, uint64_t counter,
               uint32_t digits, char *code, zarno_builtin_error *pair) {
    if (algorithm < 1 || algorithm > 3 || key == nullptr || key_length < 1 ||
        key_length > kMaxKey || digits < 6 || digits > 8 || code == nullptr) {
        return zotp_refuse(pair, "ZTOTP1000", "TOTP native cryptographic arguments are invalid");
    }
    const bool marked = ERR_set_mark() == 1;
    unsigned char counter_bytes[8];
    // Stores the counter with the most significant byte first, as HOTP requires: counter 258
    // becomes six zero bytes, then 1 and 2. The shifts use up the parameter, which is not needed
    // afterwards.
    for (int i = 7; i >= 0; --i) {
        counter_bytes[i] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
    unsigned char mac[64];
    size_t mac_length = 0;
    const bool ok = compute_hmac(key, key_length, algorithm, counter_bytes, mac, &mac_length, pair);
    uint32_t number = 0;
    char text[ZOTP_CODE_CAPACITY];
    if (ok) {
        // Dynamic truncation (RFC 4226 section 5.3), the same for every digest.
        const size_t offset = mac[mac_length - 1] & 0x0F;
        // The offset is at most 15, so the last byte read is at 18, inside even the 20 bytes of
        // SHA1. Clearing the top bit keeps the number within 31 bits. If the last MAC byte is
        // 0x13, the offset is 3; bytes 80 00 01 02 from there give 0x00000102, which is 258.
        number = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                 (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                 (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                 static_cast<uint32_t>(mac[offset + 3]);
        number %= kPowers[digits - 6];
        // Filling from the right for exactly digits places keeps leading zeros: 258 with 6 digits
        // becomes "000258".
        for (uint32_t i = digits; i > 0; --i) {
            text[i - 1] = static_cast<char>('0' + number % 10);
            number /= 10;
        }
        text[digits] = '\0';
        std::memcpy(code, text, digits + 1);
    }
    // Reached after a failed HMAC as well, when mac may be partly written. The error queue is
    // restored last, after all OpenSSL calls of this function.
    OPENSSL_cleanse(mac, sizeof(mac));
    OPENSSL_cleanse(counter_bytes, sizeof(counter_bytes));
    OPENSSL_cleanse(text, sizeof(text));
    OPENSSL_cleanse(&number, sizeof(number));
    restore_errors(marked);
    return ok;
}

// Validates everything itself, so it does not depend on an earlier contract call. Once the buffer
// check has passed, a failure leaves an empty string in code.
bool zarno_totp_generate_at(const char *secret, size_t length,
                            const zarno_totp_contract_options *options, char *code,
                            size_t code_size, zarno_builtin_error *pair) {
    if (pair != nullptr) {
        pair->code = "";
        pair->message = "";
    }
    if (code == nullptr || code_size == 0) {
        return zotp_refuse(pair, "ZTOTP1000", "TOTP output buffer is required");
    }
    // Clears no more than the caller's buffer holds and no more than a code can occupy.
    std::memset(code, 0, code_size < ZOTP_CODE_CAPACITY ? code_size : ZOTP_CODE_CAPACITY);
    zarno_totp_contract contract;
    if (!zarno_totp_contract_prepare(secret, length, options, &contract, pair)) {
        return false;
    }
    // Equality is refused too, because the NUL needs a place: 6 digits take at least 7 bytes.
    if (contract.digits >= code_size) {
        return zotp_refuse(pair, "ZTOTP1000", "TOTP output buffer is too small");
    }
    if (!contract.has_timestamp) {
        return zotp_refuse(pair, "ZTOTP2001",
                           "TOTP native generation requires a resolved timestamp");
    }
    const bool marked = ERR_set_mark() == 1;
    // The length is at least 1, since the shortest secret the contract accepts has two characters,
    // which decode to one byte.
    auto *key = static_cast<unsigned char *>(
        CRYPTO_malloc(static_cast<size_t>(contract.key_length), "src/zarno_totp_crypto", __LINE__));
    restore_errors(marked);
    if (key == nullptr) {
        return zotp_refuse(pair, "ZTOTP1900", "TOTP key allocation failed");
    }
    uint32_t bits = 0;
    uint32_t bit_count = 0;
    size_t written = 0;
    bool decoded = true;
    for (size_t i = 0; i < length && secret[i] != '='; ++i) {
        // The contract has already refused invalid characters, so the value is not negative here.
        // At most 7 bits are held over, so the accumulator stays within 12 bits.
        bits = (bits << 5) |
               static_cast<uint32_t>(zotp_base32_value(static_cast<unsigned char>(secret[i])));
        bit_count += 5;
        if (bit_count >= 8) {
            bit_count -= 8;
            if (written == contract.key_length) {
                decoded = false;
                break;
            }
            // Takes the top 8 bits and keeps the rest. For "MZXW6", M is 12 and Z is 25, so bits
            // is 12 * 32 + 25 = 409 with 10 bits held; the byte is 409 >> 2 = 102, and 409 & 3 = 1
            // stays for the next character.
            key[written++] = static_cast<unsigned char>((bits >> bit_count) & 0xFF);
            bits &= (1u << bit_count) - 1;
        }
    }
    // Bits still held at the end are the spare ones and must be zero; the byte count must match
    // the size that was allocated.
    if (written != contract.key_length || bits != 0) {
        decoded = false;
    }
    OPENSSL_cleanse(&bits, sizeof(bits));
    char text[ZOTP_CODE_CAPACITY] = {0};
    const bool ok =
        decoded ? zotp_hotp(key, written, contract.algorithm, contract.counter, contract.digits,
                            text, pair)
                : zotp_refuse(pair, "ZTOTP1002", "TOTP secret contains invalid Base32 text");
    if (ok) {
        std::memcpy(code, text, contract.digits + 1);
    }
    OPENSSL_cleanse(text, sizeof(text));
    // The key is wiped over its full allocated length, not just the part written, and before it is
    // freed, while the memory still belongs to this function.
    OPENSSL_cleanse(key, static_cast<size_t>(contract.key_length));
    CRYPTO_free(key, "src/zarno_totp_crypto", __LINE__);
    return ok;
}
