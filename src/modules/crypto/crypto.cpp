// Entry points of both cryptography generations; not built yet, so they claim no name.
#include "modules/crypto/crypto.h"

#include "modules/module_stub.h"

namespace {

// Shared answer of both invoke entries: the result becomes null, the message is set when `error`
// is given, and the return is false. `error->code` is not touched, so it keeps whatever the caller
// had there.
bool unavailable(ov_value *out, zarno_builtin_error *error) {
    zarno_stub::set_out_null(out);
    if (error != nullptr) {
        error->message = "the cryptography module is not available in this build";
    }
    return false;
}

}  // namespace

// The name is not even read, so a null pointer gets the same answer.
bool zarno_crypto_is_builtin(const char *) {
    return false;
}

bool zarno_crypto_builtin_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t,
                                 ov_value *out, zarno_builtin_error *error) {
    return unavailable(out, error);
}

bool zarno_crypto_v2_is_builtin(const char *) {
    return false;
}

bool zarno_crypto_v2_builtin_invoke(ov_execution_context *, const char *, const ov_value *,
                                    uint64_t, ov_value *out, zarno_builtin_error *error) {
    return unavailable(out, error);
}
