// Entry points of the image module; not built yet, so it claims no value.
#include "modules/image/image.h"

#include "modules/module_stub.h"

namespace {
constexpr uint32_t kRuntimeError = 1;
constexpr const char *kModule = "the image module";
}  // namespace

zarno_image_error *zarno_image_error_init(zarno_image_error *error) {
    return zarno_stub::init_record(error);
}

void zarno_image_error_free(zarno_image_error *error) {
    zarno_stub::free_record(error);
}

bool zarno_image_value_is(const ov_value *) {
    return false;
}

bool zarno_image_get_member(const ov_value *, const char *, ov_value *out,
                            zarno_image_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kRuntimeError, kModule);
    return false;
}

bool zarno_image_invoke(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                        uint64_t, ov_value *out, zarno_image_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kRuntimeError, kModule);
    return false;
}
