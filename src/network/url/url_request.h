// The prepared request: everything URLGET, URLPOST and URLREQUEST asked for, checked and in the
// form the exchange sends it (canonical URL with the Query option merged, time limits, TLS
// choices, header fields, credentials, cookie policy, body and content type).
//
// Preparation only reads the argument values and builds the record with the system allocator;
// it runs on the calling thread and touches no shared state. Option errors are found before
// the URL is looked at, so a script's mistake in its options is reported first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/url/url.h"
#include "runtime/value.h"

struct zarno_url_header_field {
    char *name;   // owned
    char *value;  // owned; wiped before it is freed
};

struct zarno_url_prepared_request {
    uint32_t size;
    char method[8];  // "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD" or "OPTIONS"
    zarno_url_parts url;
    uint8_t has_body;    // POST, PUT, PATCH, DELETE
    uint8_t is_request;  // made by URLREQUEST
    uint32_t body_kind;  // ov_value_kind of the body argument; NULL when there is none
    char *body;          // owned, NUL after the bytes; NULL when none
    uint64_t body_length;
    char *body_type;     // the BodyType option as given, or ""
    char *content_type;  // what to send as Content-Type, or ""
    uint32_t connect_timeout_ms;
    uint32_t timeout_ms;
    uint32_t read_timeout_ms;
    uint32_t max_response_bytes;
    uint32_t max_redirects;
    uint8_t follow_redirects;
    uint8_t verify_tls;
    uint8_t allow_insecure_auth;
    uint8_t allow_cross_origin_body;
    uint8_t cookie_policy_omit;  // CookiePolicy "omit"; 0 for "manual"
    char *ca_file;               // "" for the system's trust store
    char *tls_server_name;       // "" for the URL's host
    char *user_agent;
    zarno_url_header_field *headers;  // the Headers option's fields, then the generated ones
    uint64_t header_count;
};

// Clears the record, stamps its size and the embedded URL's, and sets the defaults; a default
// text that cannot be allocated stays NULL and preparation reports it. NULL ignored.
zarno_url_prepared_request *zarno_url_prepared_request_init(zarno_url_prepared_request *request);
// Frees everything the record owns when its size word is the record's size (credentials and
// cookies are wiped first), then clears it (size 0). NULL ignored.
void zarno_url_prepared_request_free(zarno_url_prepared_request *request);

// Checks the arguments of the built-in `name` and builds the request. `arguments` (count
// values) are only read. On success `request` is freed (when initialised) and receives the new
// one; on failure it is unchanged and `error` says why.
[[nodiscard]] bool zarno_url_prepare_builtin_request(const char *name, const ov_value *arguments,
                                                     uint64_t count,
                                                     zarno_url_prepared_request *request,
                                                     zarno_url_error *error);
// The same for the built-in of id `id` in the built-in table (URLGET, URLPOST, URLREQUEST).
[[nodiscard]] bool zarno_url_prepare_builtin_request_for_id(uint32_t id, const ov_value *arguments,
                                                            uint64_t count,
                                                            zarno_url_prepared_request *request,
                                                            zarno_url_error *error);

// The process-wide number of simultaneous requests: ZARNO_URL_MAX_CONCURRENT (1 to 1024, else
// 16), read once per process.
uint32_t zarno_url_concurrency_limit(void);
// How many calls hold a slot now.
uint32_t zarno_url_concurrency_active(void);
