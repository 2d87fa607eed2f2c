// Shared by the files that prepare a request: the options as found once in the options MAP,
// their validation and application, the Query merge, credentials, cookies and the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "network/url/url.h"
#include "network/url/url_internal.h"
#include "network/url/url_request.h"
#include "runtime/value.h"

// The 20 options, in the order of the option name table.
enum zur_option : uint32_t {
    ZUR_OPTION_HEADERS,
    ZUR_OPTION_QUERY,
    ZUR_OPTION_CONNECT_TIMEOUT_MS,
    ZUR_OPTION_TIMEOUT_MS,
    ZUR_OPTION_READ_TIMEOUT_MS,
    ZUR_OPTION_MAX_RESPONSE_BYTES,
    ZUR_OPTION_FOLLOW_REDIRECTS,
    ZUR_OPTION_MAX_REDIRECTS,
    ZUR_OPTION_VERIFY_TLS,
    ZUR_OPTION_CA_FILE,
    ZUR_OPTION_TLS_SERVER_NAME,
    ZUR_OPTION_CONTENT_TYPE,
    ZUR_OPTION_BODY_TYPE,
    ZUR_OPTION_BEARER_TOKEN,
    ZUR_OPTION_BASIC_AUTH,
    ZUR_OPTION_COOKIE,
    ZUR_OPTION_USER_AGENT,
    ZUR_OPTION_COOKIE_POLICY,
    ZUR_OPTION_ALLOW_INSECURE_AUTH,
    ZUR_OPTION_ALLOW_CROSS_ORIGIN_BODY,
    ZUR_OPTION_COUNT,
};

// The value of each option present (borrowed from the options MAP), NULL for the others.
// Validation finds them in one pass, so that nothing later looks an option up by name.
struct zur_options {
    const ov_value *values[ZUR_OPTION_COUNT];
};

// A byte of an HTTP token (RFC 9110 tchar): field names and cookie names.
inline bool zur_is_token_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The failure of most option checks: INVALID_OPTION with "ZUR1008".
inline bool zur_fail_option(zarno_url_error *error, const char *message) {
    return zur_fail(error, ZARNO_URL_INVALID_OPTION, "ZUR1008", message);
}

inline constexpr uint32_t ZUR_MAX_HEADERS = 256;
inline constexpr uint32_t ZUR_MAX_HEADER_BYTES = 65536;
inline constexpr uint64_t ZUR_MAX_BODY = 67108864;  // 64 MiB

// ---- options (url_options.cpp) ----

// Validates the options MAP (NULL: no options) and fills `found`.
[[nodiscard]] bool zur_validate_options(const ov_value *options, zur_options *found,
                                        zarno_url_error *error);
// Copies the options into the request: numbers, flags, texts, the Headers fields and the
// Content-Type rule. Checks the default texts also without options.
[[nodiscard]] bool zur_apply_prepared_options(const zur_options *options,
                                              zarno_url_prepared_request *request,
                                              zarno_url_error *error);
// A STRING without NUL and without control bytes other than the tab.
bool zur_string_line_safe(const ov_value *value);
// The value of the last entry whose STRING key equals `name` ASCII case-insensitively; the
// number of such entries in *count when given. NULL for anything but a MAP.
const ov_value *zur_map_get_ci(const ov_value *map, const char *name, size_t *count);
// The bytes of a STRING key, or NULL for another kind, an empty key or one holding a NUL.
const char *zur_key_text(const ov_value *key);

// ---- the Query option and form bodies (url_query.cpp) ----

// The Query rules: a MAP of scalars and ARRAYs of scalars to "name=value&..." text.
// OUT *out_text: a new heap text.
[[nodiscard]] bool zur_query_from_map(const ov_value *map, char **out_text, zarno_url_error *error);
// Merges built query text into the URL after its own parameters and derives the URL again.
[[nodiscard]] bool zur_apply_query(zarno_url_parts *url, const char *query_text,
                                   zarno_url_error *error);

// ---- header fields (url_request.cpp) ----

// Appends copies of name and value, within 256 fields before the addition and 65536 bytes
// (name + value + 4 per field) in all.
[[nodiscard]] bool zur_request_add_header(zarno_url_prepared_request *request, const char *name,
                                          const char *value, zarno_url_error *error);
// The index of the first field named `name` (ASCII case-insensitive), or header_count.
uint64_t zur_prepared_header_index(const zarno_url_prepared_request *request, const char *name);
// The value of the first field named `name`, or NULL.
const char *zur_prepared_header_value(const zarno_url_prepared_request *request, const char *name);
// Removes field `index`; the later fields move up.
void zur_request_remove_header(zarno_url_prepared_request *request, uint64_t index);

// ---- credentials and cookies (url_credentials.cpp) ----

[[nodiscard]] bool zur_validate_basic_auth(const ov_value *value, zarno_url_error *error);
[[nodiscard]] bool zur_apply_authentication(const zur_options *options,
                                            zarno_url_prepared_request *request,
                                            zarno_url_error *error);

// ---- the body (url_body.cpp) ----

[[nodiscard]] bool zur_prepare_post_body(const ov_value *body, zarno_url_prepared_request *request,
                                         zarno_url_error *error);
