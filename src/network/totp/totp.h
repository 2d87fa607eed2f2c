// Time-based one-time passwords (RFC 6238 over RFC 4226 HOTP) from a Base32 secret (RFC 4648):
// the built-in TOTP(secret[, options]) and the two layers under it, which work without
// runtime values.
//
// - The contract checks a secret and the options and computes the counter.
// - The generator computes the code for a resolved time.
//
// Failures are a pair of static texts (code and message, modules/builtin_error.h). The secret
// and everything derived from it are wiped before their memory is released. OpenSSL's error
// queue is left as the caller had it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm/builtin_error.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

struct zarno_totp_contract_options {
    const char *algorithm;      // borrowed, not NUL-terminated; "SHA1", "SHA256" or "SHA512"
    uint64_t algorithm_length;  // bytes of `algorithm`
    uint64_t digits;            // 6 to 8
    uint64_t period_seconds;    // 1 to 86400
    uint8_t has_timestamp;
    int64_t timestamp;   // Unix seconds; read only with has_timestamp; >= 0 and >= start_time
    int64_t start_time;  // T0, Unix seconds; >= 0
};

enum zarno_totp_algorithm : uint32_t {
    ZARNO_TOTP_SHA1 = 1,
    ZARNO_TOTP_SHA256 = 2,
    ZARNO_TOTP_SHA512 = 3,
};

struct zarno_totp_contract {
    uint32_t algorithm;  // zarno_totp_algorithm
    uint32_t digits;
    uint32_t period_seconds;
    uint64_t key_length;  // bytes of the decoded key
    uint8_t needs_timestamp;
    uint8_t has_timestamp;
    uint64_t counter;  // (timestamp - start_time) / period_seconds; 0 without a timestamp
    int64_t start_time;
};

// Defaults: SHA1, 6 digits, 30 seconds, no timestamp, start 0. Returns `options`; NULL gives
// NULL.
zarno_totp_contract_options *zarno_totp_contract_options_init(zarno_totp_contract_options *options);

// Checks `length` bytes of Base32 secret and the options (NULL: the defaults). OUT *out:
// cleared, then filled. `pair` may be NULL.
[[nodiscard]] bool zarno_totp_contract_prepare(const char *secret, size_t length,
                                               const zarno_totp_contract_options *options,
                                               zarno_totp_contract *out, zarno_builtin_error *pair);

// Writes the code and a NUL into code[code_size] (at least digits + 1 bytes). The options must
// carry a timestamp.
[[nodiscard]] bool zarno_totp_generate_at(const char *secret, size_t length,
                                          const zarno_totp_contract_options *options, char *code,
                                          size_t code_size, zarno_builtin_error *pair);

// TOTP(secret[, options]): a STRING of 6 to 8 digits in *result (NULL on failure). The pair
// is (NULL, NULL) on success.
[[nodiscard]] bool zarno_totp_builtin_invoke(ov_execution_context *context, const char *name,
                                             const ov_value *arguments, uint64_t count,
                                             ov_value *result, zarno_builtin_error *pair);

// The module as the interpreter sees it (totp_module.cpp), and the entries of its built-ins
// (totp.cpp, from builtins.def).
extern const ov_vm_module zarno_totp_module;
extern const ov_vm_builtin_entry zarno_totp_builtins[];
