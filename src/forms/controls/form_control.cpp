// Entry points of the form control built-ins; not built yet, so no MAP is a form control and
// every member and method falls through to the MAP's own keys.
#include "forms/controls/form_control.h"

#include <cstring>

namespace {

void start(ov_value *out, zarno_form_control_error *error) {
    if (out != nullptr) {
        out->kind = OV_VALUE_NULL;
        out->as.word = 0;
    }
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
    }
}

}  // namespace

int zarno_form_control_get_member(const ov_value *, const char *, ov_value *out,
                                  zarno_form_control_error *error) {
    start(out, error);
    return ZARNO_FORM_CONTROL_NOT_MINE;
}

int zarno_form_control_invoke(const ov_value *, const char *, const ov_value *, uint64_t,
                              ov_value *out, zarno_form_control_error *error) {
    start(out, error);
    return ZARNO_FORM_CONTROL_NOT_MINE;
}
