// Placeholder for the second generation while it is being built: it claims no name.
#include "modules/crypto/crypto.h"

#include "modules/module_stub.h"

bool zarno_crypto_v2_is_builtin(const char *) {
    return false;
}

bool zarno_crypto_v2_builtin_invoke(ov_execution_context *, const char *, const ov_value *,
                                    uint64_t, ov_value *out, zarno_builtin_error *error) {
    zarno_stub::set_out_null(out);
    if (error != nullptr) {
        error->message = "the second-generation cryptography is not available in this build";
    }
    return false;
}
