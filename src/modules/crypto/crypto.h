// The two generations of the cryptography module: SECURERANDOM, SHA256, PASSWORDHASH and
// PASSWORDVERIFY (first), and the fourteen CRYPTO... built-ins of keys, AEAD, signatures, X25519,
// HKDF and HPKE (second). Both report failure through a static code-and-message pair.
#pragma once

#include <cstdint>

#include "vm/builtin_error.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

bool zarno_crypto_is_builtin(const char *name);
[[nodiscard]] bool zarno_crypto_builtin_invoke(ov_execution_context *context, const char *name,
                                               const ov_value *arguments, uint64_t count,
                                               ov_value *out, zarno_builtin_error *error);

bool zarno_crypto_v2_is_builtin(const char *name);
[[nodiscard]] bool zarno_crypto_v2_builtin_invoke(ov_execution_context *context, const char *name,
                                                  const ov_value *arguments, uint64_t count,
                                                  ov_value *out, zarno_builtin_error *error);

// The two generations as the interpreter sees them (crypto_module.cpp), and the entries of
// their built-ins (crypto_v1.cpp from builtins.def, crypto_v2.cpp from builtins_v2.def).
extern const ov_vm_module zarno_crypto_module;
extern const ov_vm_module zarno_crypto_v2_module;
extern const ov_vm_builtin_entry zarno_crypto_builtins[];
extern const ov_vm_builtin_entry zarno_crypto_v2_builtins[];
