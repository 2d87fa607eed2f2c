// Entry points of the regular-expression module and the find engine behind ZARNOFIND; the
// module is not built yet, so it claims no name and no value.
#include "modules/regex/regex.h"

#include "modules/module_stub.h"

namespace {

constexpr const char *kModule = "the regular expression module";

constexpr const char *kStatusNames[] = {
    "OK",
    "INVALID_ARGUMENT",
    "TYPE_ERROR",
    "INVALID_FLAGS",
    "COMPILE_ERROR",
    "MATCH_ERROR",
    "REPLACE_ERROR",
    "LIMIT_EXCEEDED",
    "FILE_ERROR",
    "RESOURCE_CLOSED",
    "OUT_OF_MEMORY",
    "RUNTIME_ERROR",
};
constexpr uint32_t kRuntimeError = 11;

}  // namespace

zarno_regex_error *zarno_regex_error_init(zarno_regex_error *error) {
    return zarno_stub::init_record(error);
}

void zarno_regex_error_free(zarno_regex_error *error) {
    zarno_stub::free_record(error);
}

const char *zarno_regex_status_name(uint32_t status) {
    return zarno_stub::status_name(kStatusNames, status, "UNKNOWN");
}

bool zarno_regex_value_is(const ov_value *) {
    return false;
}

bool zarno_regex_is_builtin(const char *) {
    return false;
}

bool zarno_regex_builtin_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t,
                                ov_value *out, zarno_regex_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kRuntimeError, kModule);
    return false;
}

bool zarno_regex_invoke(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                        uint64_t, ov_value *out, zarno_regex_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kRuntimeError, kModule);
    return false;
}
