// Entry points of the script resource factories (SQLITEOPEN, WSCLIENT); not built yet, so they
// claim no name.
#include "modules/script_io/script_io.h"

#include "modules/module_stub.h"

bool zarno_script_io_is_builtin(const char *) {
    return false;
}

bool zarno_script_io_builtin_invoke(ov_execution_context *, const char *, const ov_value *,
                                    uint64_t, ov_value *out, zarno_script_io_error *error) {
    zarno_stub::set_out_null(out);
    if (error != nullptr) {
        std::snprintf(error->message, sizeof(error->message), "%s",
                      "the script resource factories are not available in this build");
    }
    return false;
}
