// Both cryptography generations as the interpreter sees them: two modules, each with its own
// failure defaults and the entries its source makes from its rows.
#include "modules/crypto/crypto.h"
#include "vm/module_api.h"

const ov_vm_module zarno_crypto_v2_module = {
    .name = "crypto_v2",
    .default_code = "ZCV2000",
    .builtin_message = "Content cryptographic operation failed",
    .builtins = zarno_crypto_v2_builtins,
};

const ov_vm_module zarno_crypto_module = {
    .name = "crypto",
    .default_code = "ZCRYPTO1000",
    .builtin_message = "Cryptographic operation failed",
    .builtins = zarno_crypto_builtins,
};
