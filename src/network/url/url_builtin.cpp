// The interpreter's entry points of the HTTP built-ins. Requests are not prepared yet, so the
// module claims no name and a direct call fails.
#include "network/url/url.h"
#include "network/url/url_internal.h"

bool zarno_url_is_builtin(const char *) {
    return false;
}

bool zarno_url_builtin_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t,
                              ov_value *out, zarno_url_error *error) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    return zur_fail(error, ZARNO_URL_TRANSPORT_UNAVAILABLE, nullptr,
                    "the HTTP client is not available in this build");
}
