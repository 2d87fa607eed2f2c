// The TOTP module as the interpreter sees it: its one built-in, served by the entry totp.cpp
// makes from builtins.def.
#include "network/totp/totp.h"
#include "vm/module_api.h"

const ov_vm_module zarno_totp_module = {
    .name = "totp",
    .default_code = "ZTOTP1000",
    .builtin_message = "TOTP generation failed",
    .builtins = zarno_totp_builtins,
};
