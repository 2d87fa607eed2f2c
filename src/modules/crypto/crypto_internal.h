// What the files of the cryptography module share: wiping, the PBKDF2 and HMAC primitives both
// generations use, and the check that a call runs on its entered owner context.
//
// Invariant of the whole module: every heap or stack buffer that held key bytes, plaintext,
// passwords, salts, shared secrets, derived keys or record text is wiped before it is freed or
// goes out of scope. Values handed to the script belong to the runtime and are not wiped.
#pragma once

#include <openssl/err.h>

#include <cstddef>
#include <cstdint>

#include "vm/builtin_error.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

// Sets the pair and answers false, so that a refusal is one return statement.
inline bool zarno_crypto_fail(zarno_builtin_error *error, const char *code, const char *message) {
    if (error != nullptr) {
        error->code = code;
        error->message = message;
    }
    return false;
}

// Wipes `length` bytes and frees them with free(); NULL is ignored.
void zarno_crypto_wipe_free(void *buffer, size_t length);

// Lowercase hexadecimal, two digits per byte, high nibble first; `out` receives 2 * length
// digits and no terminator.
void zarno_crypto_hex(const unsigned char *bytes, size_t length, char *out);

// Decodes 2 * bytes lowercase hexadecimal digits into `out`; false at the first other
// character (upper-case digits included: the formats write lowercase only).
[[nodiscard]] bool zarno_crypto_unhex(const char *text, size_t bytes, unsigned char *out);

// PBKDF2-HMAC-SHA-256 (SHA-256 fetched by name) into `out`; false when the library fails.
[[nodiscard]] bool zarno_crypto_pbkdf2(const unsigned char *password, size_t password_length,
                                       const unsigned char *salt, size_t salt_length,
                                       uint32_t iterations, unsigned char *out, size_t length);

// HMAC-SHA-256 over the concatenation of up to four parts (NULL parts are skipped) into
// out[32]; false when the library fails or the result is not 32 bytes.
struct zarno_crypto_part {
    const unsigned char *bytes;
    size_t length;
};
[[nodiscard]] bool zarno_crypto_hmac_sha256(const unsigned char *key, size_t key_length,
                                            const zarno_crypto_part *parts, size_t part_count,
                                            unsigned char out[32]);

// The context a call runs under: the given one, else the thread's current one. True when it is
// the thread's current entered context (and, with `owner`, the calling thread owns its
// runtime).
bool zarno_crypto_context_ok(ov_execution_context *context, bool owner);

// A STRING of `length` bytes made directly in the runtime of `context` (the resolved runtime
// without one), so that exhausted memory is reported (ZCRYPTO1900) instead of ending the
// process as the ordinary constructor would.
[[nodiscard]] bool zcrypto_result(ov_execution_context *context, const char *text, size_t length,
                                  ov_value *out, zarno_builtin_error *error);

// Marks OpenSSL's error queue for the length of a scope and restores it after, so that a caller
// that keeps errors of its own finds them as it left them.
class zarno_crypto_error_mark {
public:
    zarno_crypto_error_mark() : marked_(ERR_set_mark() == 1) {}
    ~zarno_crypto_error_mark() {
        if (marked_) {
            ERR_pop_to_mark();
        } else {
            ERR_clear_error();
        }
    }
    zarno_crypto_error_mark(const zarno_crypto_error_mark &) = delete;
    zarno_crypto_error_mark &operator=(const zarno_crypto_error_mark &) = delete;

private:
    bool marked_;
};

// A password record's fields after every check of the format; false for anything else.
struct zarno_crypto_password_record {
    uint32_t iterations;
    unsigned char salt[16];
    unsigned char hash[32];
};
bool zarno_crypto_parse_password_record(const char *text, size_t length,
                                        zarno_crypto_password_record *out);
