// The first generation: SECURERANDOM, SHA256, PASSWORDHASH and PASSWORDVERIFY, text in and text
// out.
//
// Password record (one line of ASCII, 127 or 128 bytes):
//
//   | field      | content                                                        |
//   |------------|----------------------------------------------------------------|
//   | prefix     | "$zarno$1$pbkdf2-sha256$" (23 bytes)                           |
//   | iterations | 600000 to 2000000 in decimal, no leading zero (6 or 7 digits)  |
//   | "$"        |                                                                |
//   | salt       | 32 lowercase hexadecimal digits (16 random bytes)              |
//   | "$"        |                                                                |
//   | hash       | 64 lowercase hexadecimal digits (PBKDF2-HMAC-SHA-256, 32 bytes) |
//
// A record that does not parse is not an error: it may come from another system or an older
// version, and the caller only needs to know that the password does not match it.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "modules/crypto/crypto.h"
#include "modules/crypto/crypto_internal.h"
#include "runtime/platform/platform.h"
#include "vm/module_adapter.h"

namespace {

constexpr char kPrefix[] = "$zarno$1$pbkdf2-sha256$";
// sizeof counts the terminating NUL, which is not part of a record.
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
// In bytes before encoding; the text is twice as long. It also sizes the stack buffers of
// secure_random, 4096 and 8193 bytes, so raising it costs stack.
constexpr int64_t kMaxRandomBytes = 4096;
constexpr uint64_t kMaxDigestInput = 16777216;
constexpr uint64_t kMaxPassword = 1024;
constexpr uint32_t kDefaultIterations = 600000;
// The range applies to the caller's option and to stored records alike. Raising the minimum makes
// every record below it stop matching, and the parser's bound of 6 to 7 digits must change along
// with the range.
constexpr int64_t kMinIterations = 600000;
// Also limits how much work a stored record can demand from password_verify.
constexpr int64_t kMaxIterations = 2000000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
// Prefix, seven digits, three separators and the two hexadecimal fields.
constexpr size_t kMaxRecord = kPrefixLength + 7 + 1 + 2 * kSaltBytes + 1 + 2 * kHashBytes;

// Callers return or assign the result as their own outcome, so it has to be false.
bool fail(zarno_builtin_error *error, const char *code, const char *message) {
    return zarno_crypto_fail(error, code, message);
}

bool entropy_failed(zarno_builtin_error *error) {
    return fail(error, "ZCRYPTO2001", "secure entropy is unavailable");
}

bool provider_failed(zarno_builtin_error *error) {
    return fail(error, "ZCRYPTO2002", "cryptographic provider operation failed");
}

// Random bytes from the library's private generator, which is meant for secrets.
bool random_bytes(unsigned char *bytes, size_t length) {
    // The cast to int cannot lose anything: the callers ask for at most kMaxRandomBytes or for one
    // salt.
    zarno_crypto_error_mark mark;
    return RAND_priv_bytes(bytes, static_cast<int>(length)) == 1;
}

}  // namespace

// Checks from the outside in: total length and prefix, then the iteration count, then the exact
// length for that count, then the two hexadecimal fields. The view holds usable values only when
// the result is true. The text needs no terminating NUL, since nothing past length is read.
bool zarno_crypto_parse_password_record(const char *text, size_t length,
                                        zarno_crypto_password_record *view) {
    // Only 127 and 128 can be right. The length test comes first because memcmp and the digit loop
    // below read without further bounds checks.
    if ((length != kMaxRecord - 1 && length != kMaxRecord) ||
        std::memcmp(text, kPrefix, kPrefixLength) != 0) {
        return false;
    }
    const char *digits = text + kPrefixLength;
    // Without this, a seven-digit "0600000" would pass as a second spelling of 600000.
    if (digits[0] < '1' || digits[0] > '9') {
        return false;
    }
    uint32_t count = 0;
    size_t at = 0;
    // Stopping after seven digits keeps count at 9999999 or less, well within 32 bits.
    for (; at < 7 && digits[at] >= '0' && digits[at] <= '9'; ++at) {
        count = count * 10 + static_cast<uint32_t>(digits[at] - '0');
    }
    // After seven digits this looks at the eighth character, which must be the separator, so a
    // longer number is refused.
    if (at < 6 || digits[at] != '$' || count < kMinIterations || count > kMaxIterations) {
        return false;
    }
    const size_t separator = kPrefixLength + at;
    // From the separator on there are 1 + 32 + 1 + 64 = 98 characters. Six digits put the
    // separator at 29 and need 127 in all, seven put it at 30 and need 128; a six-digit count in a
    // 128-byte text fails here.
    if (length != separator + 98) {
        return false;
    }
    const char *salt = text + separator + 1;
    const char *hash = salt + 2 * kSaltBytes + 1;
    view->iterations = count;
    if (!zarno_crypto_unhex(salt, kSaltBytes, view->salt) || salt[2 * kSaltBytes] != '$' ||
        !zarno_crypto_unhex(hash, kHashBytes, view->hash)) {
        // The salt may already be decoded when the hash turns out bad, so the partly filled view
        // is wiped.
        OPENSSL_cleanse(view, sizeof(*view));
        return false;
    }
    return true;
}

namespace {

// The count is in random bytes, so a request for 16 returns 32 hexadecimal characters.
bool secure_random(const ov_value *arguments, ov_execution_context *context, ov_value *out,
                   zarno_builtin_error *error) {
    if (arguments[0].kind != OV_VALUE_INTEGER) {
        return fail(error, "ZCRYPTO1001", "secure random byte count must be an INTEGER");
    }
    // The range is tested on the signed value, so a negative count is refused before the
    // conversion to size_t.
    const int64_t count = arguments[0].as.integer;
    if (count < 1 || count > kMaxRandomBytes) {
        return fail(error, "ZCRYPTO1002", "secure random byte count is out of range");
    }
    unsigned char bytes[kMaxRandomBytes];
    char text[2 * kMaxRandomBytes + 1];
    const size_t length = static_cast<size_t>(count);
    bool ok = random_bytes(bytes, length);
    if (!ok) {
        entropy_failed(error);
    } else {
        zarno_crypto_hex(bytes, length, text);
        ok = zcrypto_result(context, text, 2 * length, out, error);
    }
    // Only the part in use is wiped. This also runs after a failure, when the generator may have
    // written some bytes.
    OPENSSL_cleanse(bytes, length);
    OPENSSL_cleanse(text, 2 * length);
    return ok;
}

// The digest covers exactly the string's stated length, so embedded NUL bytes count, and an empty
// string is valid input. The result is 64 hexadecimal characters.
bool sha256(const ov_value *arguments, ov_execution_context *context, ov_value *out,
            zarno_builtin_error *error) {
    if (arguments[0].kind != OV_VALUE_STRING) {
        return fail(error, "ZCRYPTO1001", "SHA256 input must be a STRING");
    }
    const uint64_t length = ov_value_string_length(&arguments[0]);
    if (length > kMaxDigestInput) {
        return fail(error, "ZCRYPTO1002", "SHA256 input is too long");
    }
    zarno_crypto_error_mark mark;
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX *digest = md != nullptr ? EVP_MD_CTX_new() : nullptr;
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int written = 0;
    bool ok = false;
    // A missing digest and a missing context are told apart because they carry different codes:
    // the first is a provider failure, the second an allocation failure.
    if (md == nullptr) {
        provider_failed(error);
    } else if (digest == nullptr) {
        fail(error, "ZCRYPTO1900", "cannot allocate cryptographic context");
    } else if (EVP_DigestInit_ex2(digest, md, nullptr) != 1 ||
               EVP_DigestUpdate(digest, ov_value_string_data(&arguments[0]), length) != 1 ||
               EVP_DigestFinal_ex(digest, bytes, &written) != 1 || written != 32) {
        provider_failed(error);
    } else {
        ok = true;
    }
    // Both frees accept null, so every branch above can end here.
    EVP_MD_CTX_free(digest);
    EVP_MD_free(md);
    // Exactly two characters for each of 32 bytes, with no room for a NUL; zcrypto_result gets the
    // length instead.
    char text[64];
    if (ok) {
        zarno_crypto_hex(bytes, 32, text);
        ok = zcrypto_result(context, text, sizeof(text), out, error);
    }
    OPENSSL_cleanse(bytes, sizeof(bytes));
    OPENSSL_cleanse(text, sizeof(text));
    return ok;
}

// Leaves *iterations alone unless a valid option is found, so the caller must set the default
// beforehand.
bool read_iterations(const ov_value *options, uint32_t *iterations, zarno_builtin_error *error) {
    if (options->kind != OV_VALUE_MAP) {
        return fail(error, "ZCRYPTO1003", "password options must be a MAP");
    }
    const uint64_t count = ov_map_count(options);
    // An empty map is allowed and means the default count.
    if (count == 0) {
        return true;
    }
    // Only one option exists, so a second entry is either unknown or a repeat.
    if (count > 1) {
        return fail(error, "ZCRYPTO1003", "unknown or duplicate password option");
    }
    const ov_map_entry *entry = ov_map_entry_item(options, 0);
    // The name matches in any letter case. Its length is compared as well, because ov_ascii_iequal
    // is given no length and would not notice text behind an embedded NUL.
    if (entry->key.kind != OV_VALUE_STRING ||
        ov_value_string_length(&entry->key) != std::strlen("Iterations") ||
        !ov_ascii_iequal(ov_value_string_data(&entry->key), "Iterations") ||
        entry->value.kind != OV_VALUE_INTEGER) {
        return fail(error, "ZCRYPTO1003", "invalid password option");
    }
    // Checked as a signed 64-bit number before narrowing, so a huge value cannot wrap into the
    // allowed range.
    const int64_t value = entry->value.as.integer;
    if (value < kMinIterations || value > kMaxIterations) {
        return fail(error, "ZCRYPTO1002", "password iteration count is out of range");
    }
    *iterations = static_cast<uint32_t>(value);
    return true;
}

// Makes a fresh salt, derives the hash with PBKDF2 and writes both with the iteration count into
// one record. Because of the salt, hashing the same password twice gives different records.
// password_verify needs nothing but this text to repeat the derivation.
bool password_hash(const ov_value *arguments, uint64_t count, ov_execution_context *context,
                   ov_value *out, zarno_builtin_error *error) {
    if (arguments[0].kind != OV_VALUE_STRING) {
        return fail(error, "ZCRYPTO1001", "password must be a STRING");
    }
    const uint64_t password_length = ov_value_string_length(&arguments[0]);
    if (password_length > kMaxPassword) {
        return fail(error, "ZCRYPTO1002", "password is too long");
    }
    uint32_t iterations = kDefaultIterations;
    // The options are an optional second argument and are looked at only when count says they are
    // there.
    if (count == 2 && !read_iterations(&arguments[1], &iterations, error)) {
        return false;
    }
    unsigned char salt[kSaltBytes];
    unsigned char hash[kHashBytes];
    char record[kMaxRecord + 1];
    bool ok = random_bytes(salt, sizeof(salt));
    size_t length = 0;
    if (!ok) {
        entropy_failed(error);
    } else if (!zarno_crypto_pbkdf2(
                   reinterpret_cast<const unsigned char *>(ov_value_string_data(&arguments[0])),
                   password_length, salt, sizeof(salt), iterations, hash, sizeof(hash))) {
        ok = provider_failed(error);
    } else {
        // Writes the prefix, the count and the first separator: 23 + 6 + 1 = 30 characters, or 31
        // with seven digits. Anything longer would not leave room for the fields that follow.
        const int head = std::snprintf(record, sizeof(record), "%s%u$", kPrefix, iterations);
        if (head <= 0 || head > 31) {
            ok = fail(error, "ZCRYPTO2002", "cryptographic record encoding failed");
        } else {
            length = static_cast<size_t>(head);
            // With a head of 30 the salt ends at 62, the separator makes 63 and the hash ends at
            // 127, the shorter of the two lengths the parser accepts.
            zarno_crypto_hex(salt, sizeof(salt), record + length);
            length += 2 * sizeof(salt);
            record[length++] = '$';
            zarno_crypto_hex(hash, sizeof(hash), record + length);
            length += 2 * sizeof(hash);
            ok = zcrypto_result(context, record, length, out, error);
        }
    }
    OPENSSL_cleanse(salt, sizeof(salt));
    OPENSSL_cleanse(hash, sizeof(hash));
    OPENSSL_cleanse(record, sizeof(record));
    return ok;
}

// Answers through *out whether the password matches; the return value only says whether the
// question could be answered. A wrong password therefore returns true with a false value in *out.
bool password_verify(const ov_value *arguments, ov_value *out, zarno_builtin_error *error) {
    if (arguments[0].kind != OV_VALUE_STRING || arguments[1].kind != OV_VALUE_STRING) {
        return fail(error, "ZCRYPTO1001", "password and record must be STRING values");
    }
    const uint64_t password_length = ov_value_string_length(&arguments[0]);
    if (password_length > kMaxPassword) {
        return fail(error, "ZCRYPTO1002", "password is too long");
    }
    zarno_crypto_password_record view{};
    // A record that cannot be parsed gives the same answer as a wrong password, and no error.
    if (!zarno_crypto_parse_password_record(ov_value_string_data(&arguments[1]), ov_value_string_length(&arguments[1]),
                      &view)) {
        *out = ov_value_logical(0);
        return true;
    }
    unsigned char derived[kHashBytes];
    // Salt and iteration count come from the record and not from the present default, so records
    // stay valid when the default changes within the allowed range.
    const bool ok = zarno_crypto_pbkdf2(
        reinterpret_cast<const unsigned char *>(ov_value_string_data(&arguments[0])),
        password_length, view.salt, sizeof(view.salt), view.iterations, derived, sizeof(derived));
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // show how much of the hash agreed.
    if (ok) {
        *out = ov_value_logical(CRYPTO_memcmp(derived, view.hash, sizeof(view.hash)) == 0 ? 1 : 0);
    } else {
        provider_failed(error);
    }
    OPENSSL_cleanse(&view, sizeof(view));
    OPENSSL_cleanse(derived, sizeof(derived));
    return ok;
}

}  // namespace

// The text is passed with its length, since callers hand over buffers without a terminating NUL. A
// null context leads to a null runtime, and a failure is reported as an allocation error.
bool zcrypto_result(ov_execution_context *context, const char *text, size_t length, ov_value *out,
                    zarno_builtin_error *error) {
    ov_runtime *runtime = context != nullptr ? ov_execution_context_runtime(context) : nullptr;
    if (!ov_value_string_in(runtime, text, length, out)) {
        return fail(error, "ZCRYPTO1900", "cannot allocate cryptographic result");
    }
    return true;
}

namespace {

// What every built-in of the generation checks first: the pair cleared, *out NULL, an out
// value and arguments, and a call in the entered owner context when one is given.
bool crypto_begin(ov_execution_context *context, const ov_value *arguments, ov_value *out,
                  zarno_builtin_error *error) {
    if (error != nullptr) {
        error->code = nullptr;
        error->message = nullptr;
    }
    // Cleared before the other checks, so a call refused below still leaves NULL in *out.
    if (out != nullptr) {
        *out = ov_value_null();
    }
    if (out == nullptr || arguments == nullptr) {
        return fail(error, "ZCRYPTO1000", "invalid cryptographic builtin arguments");
    }
    // The check is skipped without a context; the second generation instead falls back on the
    // current one.
    if (context != nullptr && !zarno_crypto_context_ok(context, true)) {
        return fail(error, "ZCRYPTO1000", "cryptography requires its entered owner context");
    }
    return true;
}

// The && matters: secure_random reads arguments[0] at once, which crypto_begin must first have
// found to be there. The number of arguments is not checked here, so the caller must have settled
// it.
bool crypto_securerandom(ov_execution_context *context, const char *, const ov_value *arguments,
                         uint64_t, ov_value *out, zarno_builtin_error *error) {
    return crypto_begin(context, arguments, out, error) &&
           secure_random(arguments, context, out, error);
}

bool crypto_sha256(ov_execution_context *context, const char *, const ov_value *arguments,
                   uint64_t, ov_value *out, zarno_builtin_error *error) {
    return crypto_begin(context, arguments, out, error) && sha256(arguments, context, out, error);
}

// Hands the count on, unlike its neighbours, because the options argument may be absent.
bool crypto_passwordhash(ov_execution_context *context, const char *, const ov_value *arguments,
                         uint64_t count, ov_value *out, zarno_builtin_error *error) {
    return crypto_begin(context, arguments, out, error) &&
           password_hash(arguments, count, context, out, error);
}

// Needs no context for its result, which is a plain logical value; the context only takes part in
// the opening checks.
bool crypto_passwordverify(ov_execution_context *context, const char *, const ov_value *arguments,
                           uint64_t, ov_value *out, zarno_builtin_error *error) {
    return crypto_begin(context, arguments, out, error) &&
           password_verify(arguments, out, error);
}

using crypto_function = bool (*)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                                 ov_value *, zarno_builtin_error *);

constexpr zarno_adapt::builtin_row<crypto_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) {id, function},
#include "modules/crypto/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

// The table has no stored length; the end marker has to stay last.
const ov_vm_builtin_entry zarno_crypto_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, zarno_adapt::pair_builtin<zarno_builtin_error, function>},
#include "modules/crypto/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_crypto_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

// Runs a built-in by name without the entry table. The row's function performs crypto_begin
// itself, so only the case without a matching row is handled here.
bool zarno_crypto_builtin_invoke(ov_execution_context *context, const char *name,
                                 const ov_value *arguments, uint64_t count, ov_value *out,
                                 zarno_builtin_error *error) {
    if (const auto *row = zarno_adapt::row_for_call(kRows, name, count)) {
        return row->function(context, name, arguments, count, out, error);
    }
    // No row means that crypto_begin never ran, so *out has to be cleared here.
    if (out != nullptr) {
        *out = ov_value_null();
    }
    return fail(error, "ZCRYPTO1000", "invalid cryptographic builtin arguments");
}
