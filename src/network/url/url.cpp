// Entry points of the HTTP client; not built yet, so it claims no name. The error record and
// the status names work already.
#include "network/url/url.h"

#include "modules/module_stub.h"

namespace {

// Answers for the HTTP client without sending a request: no name is claimed, and an invocation
// fails with the transport-unavailable status. The names stand in the order of zarno_url_status in
// url.h, so that entry 11 is TRANSPORT_UNAVAILABLE; a status added there needs its name at the
// same place here.
constexpr const char *kStatusNames[] = {
    "OK",
    "INVALID_ARGUMENT",
    "TYPE_ERROR",
    "INVALID_URL",
    "UNSUPPORTED_SCHEME",
    "INVALID_AUTHORITY",
    "INVALID_PORT",
    "INVALID_PERCENT_ENCODING",
    "INVALID_OPTION",
    "LIMIT_EXCEEDED",
    "OUT_OF_MEMORY",
    "TRANSPORT_UNAVAILABLE",
    "RUNTIME_ERROR",
    "DNS_ERROR",
    "CONNECT_ERROR",
    "TIMEOUT",
    "IO_ERROR",
    "PROTOCOL_ERROR",
    "TRUNCATED_RESPONSE",
    "TLS_ERROR",
    "REDIRECT_ERROR",
    "SECURITY_ERROR",
};
// Must stay equal to ZARNO_URL_TRANSPORT_UNAVAILABLE.
constexpr uint32_t kTransportUnavailable = 11;

}  // namespace

zarno_url_error *zarno_url_error_init(zarno_url_error *error) {
    return zarno_stub::init_record(error);
}

void zarno_url_error_free(zarno_url_error *error) {
    zarno_stub::free_record(error);
}

const char *zarno_url_status_name(uint32_t status) {
    return zarno_stub::status_name(kStatusNames, status, "UNKNOWN");
}

bool zarno_url_is_builtin(const char *) {
    return false;
}

// Name, arguments and context are ignored, so each call ends the same way.
bool zarno_url_builtin_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t,
                              ov_value *out, zarno_url_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kTransportUnavailable, "the HTTP client");
    return false;
}
