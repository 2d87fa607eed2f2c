// Both cryptography generations as the interpreter sees them: two modules, each the module
// interface's hooks made from its entry points.
#include "modules/crypto/crypto.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"

const ov_vm_module zarno_crypto_v2_module = {
    .name = "crypto_v2",
    .default_code = "ZCV2000",
    .builtin_message = "Content cryptographic operation failed",
    .claims_builtin = zarno_crypto_v2_is_builtin,
    .invoke_builtin =
        zarno_adapt::pair_builtin<zarno_builtin_error, zarno_crypto_v2_builtin_invoke>,
};

const ov_vm_module zarno_crypto_module = {
    .name = "crypto",
    .default_code = "ZCRYPTO1000",
    .builtin_message = "Cryptographic operation failed",
    .claims_builtin = zarno_crypto_is_builtin,
    .invoke_builtin = zarno_adapt::pair_builtin<zarno_builtin_error, zarno_crypto_builtin_invoke>,
};
