// The HTTP client's URL values: the error record every part of the client reports through,
// the parsed and canonical URL, the component encoder and query builder, redirect resolution
// and the same-origin test; and the entry points through which the interpreter reaches the
// built-ins URLGET, URLPOST and URLREQUEST.
//
// Only absolute http and https URLs exist here. Parsing brings a URL into one canonical form
// (scheme and host in lower case, the default port left out of the authority, every byte that
// may not stand bare percent-escaped with upper-case hex), so that two spellings of one URL
// give one text and every text the client sends has passed the same encoder. Escapes are never
// decoded: "%2F" stays "%2F" and is never taken for a "/".
//
// Records are owned by the caller: initialise, use, free. Every function takes memory from the
// system allocator and reports exhaustion as OUT_OF_MEMORY; none ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

inline constexpr uint32_t ZARNO_URL_ABI_VERSION = 0x10000;  // major 1, minor 0

uint32_t zarno_url_abi_version(void);
bool zarno_url_abi_is_compatible(uint32_t version);

enum zarno_url_status : uint32_t {
    ZARNO_URL_OK = 0,
    ZARNO_URL_INVALID_ARGUMENT = 1,
    ZARNO_URL_TYPE_ERROR = 2,
    ZARNO_URL_INVALID_URL = 3,
    ZARNO_URL_UNSUPPORTED_SCHEME = 4,
    ZARNO_URL_INVALID_AUTHORITY = 5,
    ZARNO_URL_INVALID_PORT = 6,
    ZARNO_URL_INVALID_PERCENT_ENCODING = 7,
    ZARNO_URL_INVALID_OPTION = 8,
    ZARNO_URL_LIMIT_EXCEEDED = 9,
    ZARNO_URL_OUT_OF_MEMORY = 10,
    ZARNO_URL_TRANSPORT_UNAVAILABLE = 11,
    ZARNO_URL_RUNTIME_ERROR = 12,
    ZARNO_URL_DNS_ERROR = 13,
    ZARNO_URL_CONNECT_ERROR = 14,
    ZARNO_URL_TIMEOUT = 15,
    ZARNO_URL_IO_ERROR = 16,
    ZARNO_URL_PROTOCOL_ERROR = 17,
    ZARNO_URL_TRUNCATED_RESPONSE = 18,
    ZARNO_URL_TLS_ERROR = 19,
    ZARNO_URL_REDIRECT_ERROR = 20,
    ZARNO_URL_SECURITY_ERROR = 21,
};

// A record whose size word is not sizeof(zarno_url_error) counts as uninitialised: a function
// that receives one clears it and stamps the size before use, without freeing anything. Every
// exported function resets the record at entry; a later error replaces an earlier one.
struct zarno_url_error {
    uint32_t size;  // set by zarno_url_error_init
    uint32_t status;
    int32_t native_error;  // a system or TLS error number where the transport has one; else 0
    char code[16];         // "ZUR" and four digits; empty when none
    char *message;         // heap, owned by the record; may be NULL
};

zarno_url_error *zarno_url_error_init(zarno_url_error *error);  // NULL ignored
void zarno_url_error_free(zarno_url_error *error);              // NULL ignored; size becomes 0
// The names of statuses 0 to 21; "UNKNOWN" above.
const char *zarno_url_status_name(uint32_t status);

// A parsed URL. The eight texts are owned by the record and are never NULL in a filled one.
struct zarno_url_parts {
    uint32_t size;
    uint32_t scheme;       // 1 http, 2 https; 0 in a cleared record
    uint8_t secure;        // https
    uint8_t has_port;      // the URL named a port
    uint8_t ipv6_host;     // the host was written in brackets
    uint8_t has_query;     // the URL had a "?" (also with nothing after it)
    uint8_t has_fragment;  // the URL had a "#" (also with nothing after it)
    uint16_t port;         // the named port, else the scheme's default
    char *scheme_text;     // "http" or "https"
    char *host;            // lower case; an IPv6 host without its brackets
    char *authority;       // host (IPv6 in brackets), ":port" only when not the default
    char *path;            // canonical, "/" at least
    char *query;           // canonical, without "?"; empty when none
    char *fragment;        // canonical, without "#"; empty when none
    char *target;          // path, then "?" and query when has_query
    char *canonical_url;   // scheme "://" authority target, then "#" fragment when has_fragment
};

zarno_url_parts *zarno_url_parts_init(zarno_url_parts *parts);  // NULL ignored
// Frees the texts when the size word is the record's size, then clears the record (size 0).
void zarno_url_parts_free(zarno_url_parts *parts);

// Parses a NUL-terminated URL. On success the texts `parts` held (when its size word is the
// record's size) are freed and the record is filled; on failure `parts` is unchanged. `error`
// may be NULL.
[[nodiscard]] bool zarno_url_parse(const char *text, zarno_url_parts *parts,
                                   zarno_url_error *error);

// Percent-encodes a NUL-terminated text so that it stands as one query name or value: every
// byte but letters, digits, "-", ".", "_" and "~" is escaped. OUT *out: a new heap text.
[[nodiscard]] bool zarno_url_encode_component(const char *text, char **out, zarno_url_error *error);

struct zarno_url_query_param {
    uint32_t size;      // sizeof(zarno_url_query_param) or 0
    const char *name;   // borrowed; required, not empty
    const char *value;  // borrowed; NULL is the empty value
};

// "name=value" pairs joined by "&", names and values component-encoded; at most 1024 pairs
// and 65536 bytes. OUT *out: a new heap text (empty for no parameters); NULL on failure.
[[nodiscard]] bool zarno_url_build_query(const zarno_url_query_param *params, size_t count,
                                         char **out, zarno_url_error *error);

// Same scheme, same effective port and the same host (letter case aside; two bracketed IPv6
// hosts by their address). False for a missing or uninitialised record.
bool zarno_url_same_origin(const zarno_url_parts *a, const zarno_url_parts *b);

// Resolves the text of a Location field against the URL that was redirected: relative
// references as RFC 3986 resolves them, dot segments removed from the result, and the base's
// fragment kept when the Location has none. A Location that is not a safe http or https
// reference fails with REDIRECT_ERROR. On success `out` is freed (when initialised) and
// filled; on failure it is unchanged.
[[nodiscard]] bool zarno_url_resolve_redirect(const zarno_url_parts *base, const char *location,
                                              zarno_url_parts *out, zarno_url_error *error);

// The interpreter's entry points: URLGET, URLPOST and URLREQUEST (ASCII case-insensitive).
bool zarno_url_is_builtin(const char *name);
// Prepares the request from the arguments (url_request.h), performs it on the calling thread
// (redirects followed under the redirect policy) and puts the response MAP in `out`, which
// receives NULL first and keeps it on failure. Blocks until the response is read or the
// call's time limits end it.
[[nodiscard]] bool zarno_url_builtin_invoke(ov_execution_context *context, const char *name,
                                            const ov_value *arguments, uint64_t count,
                                            ov_value *out, zarno_url_error *error);

// The module as the interpreter sees it (url_module.cpp), and the entries of its built-ins
// (url_builtin.cpp, from builtins.def).
extern const ov_vm_module zarno_url_module;
extern const ov_vm_builtin_entry zarno_url_builtins[];
