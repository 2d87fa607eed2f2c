// The TOTP contract: a secret in canonical Base32 (RFC 4648), the options in range, and the
// counter of the time step.
//
// Only canonical Base32 is accepted: padding absent or complete, and no stray bits in the last
// character, so that one key has exactly one spelling (letter case aside). Tables indexed by
// the number of data characters modulo 8 (-1: a length Base32 cannot have):
//
//   remainder       0   1   2   3   4   5   6   7
//   pad-bit mask    0   -   3   -  15   1   -   7
//   padding         0   -   6   -   4   3   -   1
#include <cstring>

#include "network/totp/totp.h"
#include "network/totp/totp_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Validates a secret and its options without decoding the key or allocating memory, and reduces
// them to the numbers the generator needs. zarno_totp_contract_prepare goes through the secret
// first, then algorithm, digits, period and times, and reports the first failure it meets. Only
// after all checks does it fill the contract, so a refused one stays zeroed. The character decoder
// is shared with the generator, which relies on the checks made here.
constexpr size_t kMaxSecret = 4096;
// Each character carries 5 bits, and what is left after whole bytes must be zero. Two characters
// give 10 bits: one byte and 2 spare bits, hence mask 3. Four give 20 bits: two bytes and 4 spare,
// hence 15.
constexpr int kPadMask[8] = {0, -1, 3, -1, 15, 1, -1, 7};
// Valid nonzero remainders are padded up to a block of 8, so 5 characters take 3 signs. The -1
// entries are not reached, because kPadMask refuses those remainders first.
constexpr int kPadding[8] = {0, -1, 6, -1, 4, 3, -1, 1};

struct algorithm_row {
    const char *name;
    uint32_t number;
};

constexpr algorithm_row kAlgorithms[] = {
    {"SHA1", ZARNO_TOTP_SHA1},
    {"SHA256", ZARNO_TOTP_SHA256},
    {"SHA512", ZARNO_TOTP_SHA512},
};

constexpr const char *kSecretFamily = "ZTOTP1002";

// Returns 0 for a null or unknown name, which is free to mean that because the algorithm numbers
// start at 1. The text is compared by length since it need not end in a NUL.
uint32_t algorithm_number(const char *text, uint64_t length) {
    if (text == nullptr) {
        return 0;
    }
    for (const algorithm_row &row : kAlgorithms) {
        if (ov_ascii_iequal_text(text, static_cast<size_t>(length), row.name)) {
            return row.number;
        }
    }
    return 0;
}

}  // namespace

// Both letter cases give 0 to 25, and the digits 2 to 7 give 26 to 31. The padding sign gives -1
// too, so callers stop at it before asking for a value.
int zotp_base32_value(unsigned char c) {
    if (ov_ascii_is_upper(c)) {
        return c - 'A';
    }
    if (ov_ascii_is_lower(c)) {
        return c - 'a';
    }
    if (c >= '2' && c <= '7') {
        return 26 + (c - '2');
    }
    return -1;
}

zarno_totp_contract_options *zarno_totp_contract_options_init(
    zarno_totp_contract_options *options) {
    if (options != nullptr) {
        // Zeroing also sets the start time to 0 and marks the timestamp as absent. The algorithm
        // length of 4 leaves out the NUL.
        std::memset(options, 0, sizeof(*options));
        options->algorithm = "SHA1";
        options->algorithm_length = 4;
        options->digits = 6;
        options->period_seconds = 30;
    }
    return options;
}

bool zarno_totp_contract_prepare(const char *secret, size_t length,
                                 const zarno_totp_contract_options *options,
                                 zarno_totp_contract *out, zarno_builtin_error *pair) {
    if (pair != nullptr) {
        pair->code = "";
        pair->message = "";
    }
    if (out == nullptr) {
        return zotp_refuse(pair, "ZTOTP1000", "TOTP contract output is required");
    }
    std::memset(out, 0, sizeof(*out));
    // Declared at function level because options may point to it until the end.
    zarno_totp_contract_options defaults;
    if (options == nullptr) {
        options = zarno_totp_contract_options_init(&defaults);
    }
    if (secret == nullptr || length == 0 || length > kMaxSecret) {
        return zotp_refuse(pair, kSecretFamily,
                           "TOTP secret must be nonempty Base32 within the size limit");
    }
    size_t data = 0;
    // Afterwards, data is the number of characters before the first padding sign, or the whole
    // length if there is none.
    while (data < length && secret[data] != '=') {
        if (zotp_base32_value(static_cast<unsigned char>(secret[data])) < 0) {
            return zotp_refuse(pair, kSecretFamily, "TOTP secret contains invalid Base32 text");
        }
        ++data;
    }
    for (size_t i = data; i < length; ++i) {
        if (secret[i] != '=') {
            return zotp_refuse(pair, kSecretFamily, "TOTP secret contains invalid Base32 padding");
        }
    }
    const size_t remainder = data % 8;
    if (kPadMask[remainder] < 0) {
        return zotp_refuse(pair, kSecretFamily, "TOTP secret has an invalid Base32 length");
    }
    const size_t padding = length - data;
    // A secret of padding alone has remainder 0 and passes the mask test, so data == 0 must be
    // tested before secret[data - 1] is read. "MY" passes, as Y is 24 and 24 & 3 is 0; "MZ" fails,
    // as 25 & 3 is 1. "MY======" passes with its 6 signs, "MY=" does not.
    if (data == 0 ||
        (zotp_base32_value(static_cast<unsigned char>(secret[data - 1])) & kPadMask[remainder]) !=
            0 ||
        (padding != 0 && padding != static_cast<size_t>(kPadding[remainder]))) {
        return zotp_refuse(pair, kSecretFamily,
                           "TOTP secret has noncanonical Base32 padding or pad bits");
    }
    const uint32_t algorithm = algorithm_number(options->algorithm, options->algorithm_length);
    if (algorithm == 0) {
        return zotp_refuse(pair, "ZTOTP1004", "TOTP Algorithm must be SHA1, SHA256 or SHA512");
    }
    // Compared at 64 bits, before the narrowing below, so a huge value cannot be cut down into the
    // valid range.
    if (options->digits < 6 || options->digits > 8) {
        return zotp_refuse(pair, "ZTOTP1005", "TOTP Digits must be an integer from 6 through 8");
    }
    if (options->period_seconds < 1 || options->period_seconds > 86400) {
        return zotp_refuse(pair, "ZTOTP1006",
                           "TOTP PeriodSeconds must be an integer from 1 through 86400");
    }
    if (options->start_time < 0 ||
        (options->has_timestamp &&
         (options->timestamp < 0 || options->timestamp < options->start_time))) {
        return zotp_refuse(
            pair, "ZTOTP1007",
            "TOTP time values must be nonnegative and Timestamp must not precede StartTime");
    }
    out->algorithm = algorithm;
    out->digits = static_cast<uint32_t>(options->digits);
    out->period_seconds = static_cast<uint32_t>(options->period_seconds);
    // Rounds down, which drops the spare bits: 7 characters give 35 / 8 = 4 bytes. The generator
    // allocates exactly this many.
    out->key_length = data * 5 / 8;
    out->needs_timestamp = options->has_timestamp ? 0 : 1;
    out->has_timestamp = options->has_timestamp ? 1 : 0;
    out->start_time = options->start_time;
    if (options->has_timestamp) {
        // Both times are nonnegative and the timestamp is not the smaller, so the subtraction
        // cannot overflow. Timestamp 89 with start 30 and period 30 gives 59 / 30 = 1.
        out->counter = static_cast<uint64_t>(options->timestamp - options->start_time) /
                       options->period_seconds;
    }
    return true;
}
