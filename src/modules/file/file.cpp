// Entry points of the file module; the module is not built yet, so it claims no name and no
// value. The error record and its status names are the module's own and work already.
#include "modules/file/file.h"

#include "modules/module_stub.h"

namespace {

constexpr const char *kModule = "the file module";

constexpr const char *kStatusNames[] = {
    "OK",
    "INVALID_ARGUMENT",
    "INVALID_MODE",
    "OPEN_ERROR",
    "NOT_OPEN",
    "PERMISSION_ERROR",
    "READ_ERROR",
    "WRITE_ERROR",
    "ENCODING_ERROR",
    "LIMIT_EXCEEDED",
    "RUNTIME_ERROR",
    "OUT_OF_MEMORY",
};
constexpr uint32_t kRuntimeError = 10;

}  // namespace

zarno_file_error *zarno_file_error_init(zarno_file_error *error) {
    return zarno_stub::init_record(error);
}

void zarno_file_error_free(zarno_file_error *error) {
    zarno_stub::free_record(error);
}

const char *zarno_file_status_name(uint32_t status) {
    return zarno_stub::status_name(kStatusNames, status, "UNKNOWN");
}

bool zarno_file_value_is(const ov_value *) {
    return false;
}

bool zarno_file_is_builtin(const char *) {
    return false;
}

bool zarno_file_builtin_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t,
                               ov_value *out, zarno_file_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kRuntimeError, kModule);
    return false;
}
