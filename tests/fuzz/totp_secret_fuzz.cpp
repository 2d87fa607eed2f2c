// A TOTP secret in Base32 with options, as a script hands them to TOTP(). The first byte picks
// the algorithm and the digits, the second the period, the next eight the timestamp (signed,
// little-endian); the rest is the secret. A secret is accepted exactly when it is canonical
// Base32 (either letter case), and then the code is the one RFC 6238 gives for the decoded key,
// computed here independently of the module; the secret in the other letter case and with its
// padding added or removed gives the same code.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "network/totp/totp.h"

namespace {

// The index here is data[0] % 4, and the digest choice in the fuzz entry relies on this same
// order. The last name must be refused.
constexpr const char *kAlgorithms[] = {"SHA1", "sha256", "Sha512", "MD5"};
// 0 and 86401 sit just outside the accepted range of 1 to 86400; the others lie within it.
constexpr uint64_t kPeriods[] = {30, 1, 60, 86400, 0, 86401};
// Indexed by the number of data characters modulo 8; -1 marks counts that cannot end on a whole
// byte. Two characters carry 10 bits, one byte, and need six '='.
constexpr int kPadding[8] = {0, -1, 6, -1, 4, 3, -1, 1};

// The key of a canonical Base32 text (RFC 4648: padding absent or complete, no stray bits).
std::optional<std::string> decode(const std::string &text) {
    if (text.empty() || text.size() > 4096) return std::nullopt;
    size_t data = text.find('=');
    if (data == std::string::npos) data = text.size();
    // Text that starts with '=' has no data and is refused before the table is consulted.
    if (data == 0 || kPadding[data % 8] < 0) return std::nullopt;
    const size_t padding = text.size() - data;
    if (padding != 0 && padding != static_cast<size_t>(kPadding[data % 8])) return std::nullopt;
    std::string key;
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int value;
        if (i >= data) {
            if (c != '=') return std::nullopt;
            continue;
        }
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a';
        else if (c >= '2' && c <= '7') value = c - '2' + 26;
        else return std::nullopt;
        bits = (bits << 5) | static_cast<uint32_t>(value);
        count += 5;
        // Fewer than 8 bits are left over each time, so a character completes at most one byte.
        // For "MY", 12 and 24 give 408 with 10 bits; 408 >> 2 is 102, the byte 'f', and the two
        // bits left are 0.
        if (count >= 8) {
            count -= 8;
            key.push_back(static_cast<char>((bits >> count) & 0xff));
            bits &= (1u << count) - 1;
        }
    }
    // Stray bits make the text non-canonical: "MZ" also yields 'f' but leaves a 1.
    if (bits != 0) return std::nullopt;
    return key;
}

std::string hotp(const std::string &key, const EVP_MD *digest, uint64_t counter, unsigned digits) {
    unsigned char message[8];
    // The counter is hashed as eight big-endian bytes, so the loop fills from the end.
    for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<unsigned char>(counter);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    if (HMAC(digest, key.data(), static_cast<int>(key.size()), message, sizeof message, mac, &mac_length) ==
        nullptr)
        abort();
    // The offset is at most 15, so the last byte read is at 18, inside even the 20-byte SHA-1
    // result.
    const unsigned offset = mac[mac_length - 1] & 0x0f;
    const uint32_t number = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                            (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                            (static_cast<uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    // Callers pass 6 to 8 digits, so the power of ten fits 32 bits.
    uint32_t modulus = 1;
    for (unsigned i = 0; i < digits; ++i) modulus *= 10;
    char text[16];
    snprintf(text, sizeof text, "%0*u", static_cast<int>(digits), number % modulus);
    return text;
}

std::optional<std::string> generate(const std::string &secret, const zarno_totp_contract_options &options) {
    char code[16];
    zarno_builtin_error pair{};
    if (!zarno_totp_generate_at(secret.data(), secret.size(), &options, code, sizeof code, &pair)) {
        if (pair.code == nullptr || pair.message == nullptr || pair.code[0] == '\0') abort();
        return std::nullopt;
    }
    return std::string(code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Secrets may be longer than the 4096 characters decode() takes, so the length limit is
    // exercised too.
    if (size < 10 || size > 10 + 8192) return 0;
    zarno_totp_contract_options options;
    zarno_totp_contract_options_init(&options);
    const char *algorithm = kAlgorithms[data[0] % 4];
    options.algorithm = algorithm;
    options.algorithm_length = strlen(algorithm);
    // Gives 5 to 9, one step beyond the valid 6 to 8 on each side.
    options.digits = 5 + (data[0] >> 2) % 5;
    options.period_seconds = kPeriods[data[1] % 6];
    options.start_time = (data[1] >> 4) % 2 == 0 ? 0 : 1000;
    options.has_timestamp = 1;
    uint64_t raw = 0;
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | data[2 + i];
    options.timestamp = static_cast<int64_t>(raw);
    const std::string secret(reinterpret_cast<const char *>(data + 10), size - 10);

    const std::optional<std::string> code = generate(secret, options);
    zarno_totp_contract contract;
    zarno_builtin_error pair{};
    const bool prepared = zarno_totp_contract_prepare(secret.data(), secret.size(), &options, &contract, &pair);
    if (prepared != code.has_value()) abort();

    const std::optional<std::string> key = decode(secret);
    // Index 3 also lands on SHA-512, but that digest goes unused: such input must have been
    // refused before hotp() runs.
    const EVP_MD *digest = data[0] % 4 == 0 ? EVP_sha1() : data[0] % 4 == 1 ? EVP_sha256() : EVP_sha512();
    const bool options_valid = data[0] % 4 != 3 && options.digits >= 6 && options.digits <= 8 &&
                               options.period_seconds >= 1 && options.period_seconds <= 86400 &&
                               options.timestamp >= options.start_time;
    if (code.has_value() != (key.has_value() && options_valid)) abort();
    if (!code) return 0;
    // A code exists only with valid options, so the difference is not negative and the period not
    // zero. Timestamp 1059, start 1000 and period 30 give counter 1.
    const uint64_t counter =
        static_cast<uint64_t>(options.timestamp - options.start_time) / options.period_seconds;
    if (contract.key_length != key->size() || contract.counter != counter ||
        *code != hotp(*key, digest, counter, static_cast<unsigned>(options.digits)))
        abort();

    std::string other = secret;
    for (char &c : other) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    const size_t bare = secret.find('=');
    if (bare != std::string::npos) {
        other.resize(bare);
    } else {
        // The secret has already decoded, so the table entry is not -1. Padding rounds up to a
        // multiple of 8 and so cannot pass 4096.
        other.append(static_cast<size_t>(kPadding[secret.size() % 8]), '=');
    }
    if (generate(other, options) != code) abort();
    return 0;
}
