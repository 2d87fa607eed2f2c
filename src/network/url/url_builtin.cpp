// The interpreter's entry points of the HTTP built-ins.
#include "network/url/http_internal.h"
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
    if (out == nullptr || name == nullptr || (arguments == nullptr && count != 0)) {
        return zur_fail(error, ZARNO_URL_INVALID_ARGUMENT, "ZUR1001",
                        "invalid URL built-in invocation");
    }
    // Values are made in the runtime of the calling thread's current context, whatever context
    // the caller names.
    zarno_url_prepared_request request;
    zarno_url_prepared_request_init(&request);
    const bool ok = zarno_url_prepare_builtin_request(name, arguments, count, &request, error) &&
                    zur_http_execute(&request, out, error);
    zarno_url_prepared_request_free(&request);
    return ok;
}
