// The interpreter's entry points of the HTTP built-ins.
#include "network/url/url.h"
#include "network/url/url_internal.h"
#include "network/url/url_request.h"
#include "runtime/platform/platform.h"

bool zarno_url_is_builtin(const char *name) {
    return name != nullptr &&
           (ov_ascii_iequal(name, "URLGET") || ov_ascii_iequal(name, "URLPOST") ||
            ov_ascii_iequal(name, "URLREQUEST"));
}

bool zarno_url_builtin_invoke(ov_execution_context *, const char *name, const ov_value *arguments,
                              uint64_t count, ov_value *out, zarno_url_error *error) {
    zur_error_reset(error);
    if (out != nullptr) {
        *out = ov_value_null();
    }
    zarno_url_prepared_request request;
    zarno_url_prepared_request_init(&request);
    const bool prepared =
        zarno_url_prepare_builtin_request(name, arguments, count, &request, error);
    zarno_url_prepared_request_free(&request);
    if (!prepared) {
        return false;
    }
    // The exchange is not part of this build: a request that prepared cleanly goes no further.
    zur_error_set(error, ZARNO_URL_TRANSPORT_UNAVAILABLE, 0, nullptr, "%s",
                  "the HTTP client is not available in this build");
    return false;
}
