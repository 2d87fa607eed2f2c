// Entry points of the binary-file module; not built yet, so it claims no name.
#include "modules/binary/binary.h"

#include "modules/module_stub.h"

bool zarno_binary_is_builtin(const char *) {
    return false;
}

bool zarno_binary_builtin_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t,
                                 ov_value *out, zarno_binary_error *error) {
    zarno_stub::set_out_null(out);
    if (error != nullptr) {
        error->message = "the binary file module is not available in this build";
    }
    return false;
}
