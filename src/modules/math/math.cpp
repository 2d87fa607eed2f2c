// Entry points of the math module; not built yet, so it claims no name. The error record and
// its status names, which the statistics module shares, work already.
#include "modules/math/math.h"

#include "modules/module_stub.h"

namespace {

constexpr const char *kStatusNames[] = {
    "OK", "INVALID_ARGUMENT", "TYPE_ERROR", "DOMAIN_ERROR", "RANGE_ERROR", "OUT_OF_MEMORY",
};
constexpr uint32_t kInvalidArgument = 1;

}  // namespace

zarno_math_error *zarno_math_error_init(zarno_math_error *error) {
    return zarno_stub::init_record(error);
}

void zarno_math_error_free(zarno_math_error *error) {
    zarno_stub::free_record(error);
}

const char *zarno_math_status_name(uint32_t status) {
    return zarno_stub::status_name(kStatusNames, status, "UNKNOWN");
}

bool zarno_math_is_scalar_builtin(const char *) {
    return false;
}

uint32_t zarno_math_invoke_scalar(const char *, const ov_value *, uint64_t, ov_value *out,
                                  zarno_math_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kInvalidArgument, "the math module");
    return kInvalidArgument;
}
