// The TOTP module as the interpreter sees it: it claims its one built-in name itself.
#include "vm/module_adapter.h"
#include "network/totp/totp.h"
#include "runtime/platform/platform.h"
#include "vm/module_api.h"

namespace {

bool claims_totp(const char *name) {
    return ov_ascii_iequal(name, "TOTP");
}

}  // namespace

const ov_vm_module zarno_totp_module = {
    .name = "totp",
    .default_code = "ZTOTP1000",
    .builtin_message = "TOTP generation failed",
    .claims_builtin = claims_totp,
    .invoke_builtin = zarno_adapt::pair_builtin<zarno_builtin_error, zarno_totp_builtin_invoke>,
};
