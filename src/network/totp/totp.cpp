// Entry point of the one-time-password module; not built yet. The module claims the name TOTP
// all the same, so the call fails with the module's default code and this message.
#include "network/totp/totp.h"

#include "modules/module_stub.h"

bool zarno_totp_builtin_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t,
                               ov_value *out, zarno_builtin_error *error) {
    zarno_stub::set_out_null(out);
    if (error != nullptr) {
        error->message = "TOTP is not available in this build";
    }
    return false;
}
