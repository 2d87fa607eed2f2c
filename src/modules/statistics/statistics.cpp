// Entry points of the statistics module; not built yet, so it claims no name.
#include "modules/statistics/statistics.h"

#include "modules/module_stub.h"

namespace {

constexpr uint32_t kInvalidArgument = 1;

}  // namespace

zarno_math_error *zarno_statistics_error_init(zarno_math_error *error) {
    return zarno_math_error_init(error);
}

void zarno_statistics_error_free(zarno_math_error *error) {
    zarno_math_error_free(error);
}

const char *zarno_statistics_status_name(uint32_t status) {
    return zarno_math_status_name(status);
}

bool zarno_statistics_is_builtin(const char *) {
    return false;
}

uint32_t zarno_statistics_invoke(const char *, const ov_value *, uint64_t, ov_value *out,
                                 zarno_math_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kInvalidArgument, "the statistics module");
    return kInvalidArgument;
}
