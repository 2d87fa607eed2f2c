// The URL parser: absolute http and https URLs into their canonical parts.
//
// The checks run in a fixed order and the first failure is the one reported, so that a URL
// with several faults always gets the same message. The whole text is screened first (length,
// UTF-8, control bytes and the backslash, which some servers read as "/"), then the scheme,
// the authority byte by byte, the host and port, and last the path, query and fragment, each
// through the strict percent-encoder.
//
// User-info ("user:password@") is refused outright: credentials in a URL end up in logs and
// Referer fields, so they travel only through the authentication options.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/url/url.h"
#include "network/url/url_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"
#include "runtime/utf8.h"

namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;

// Gives every refusal of the authority the same status and code, so only the message differs. The
// result of zur_fail is handed on, which lets a check report its error and leave in one return
// statement.
bool fail_authority(zarno_url_error *error, const char *message) {
    return zur_fail(error, ZARNO_URL_INVALID_AUTHORITY, "ZUR1004", message);
}

bool fail_memory(zarno_url_error *error) {
    return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900", "cannot allocate parsed URL");
}

// True for the empty text as well, so hostname_valid relies on its caller to refuse an empty host
// first.
bool only_digits_and_dots(const char *host) {
    for (const char *p = host; *p != '\0'; ++p) {
        if (!ov_ascii_is_digit(static_cast<unsigned char>(*p)) && *p != '.') {
            return false;
        }
    }
    return true;
}

// The rules for a host that is not bracketed; `host` is already in lower case.
bool hostname_valid(const char *host, zarno_url_error *error) {
    // The set of allowed bytes is plain ASCII. Letters outside it have already been stopped by the
    // byte screen in parse_authority, so an international name has to arrive in its ASCII form.
    for (const char *p = host; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!ov_ascii_is_alnum(c) && c != '-' && c != '.' && c != '_') {
            return fail_authority(error, "URL host contains an invalid character");
        }
    }
    if (only_digits_and_dots(host)) {
        in_addr address;
        if (inet_pton(AF_INET, host, &address) != 1) {
            return fail_authority(error, "URL contains an invalid IPv4 address");
        }
        return true;
    }
    // The host cannot be empty here, because parse_authority refuses a zero length before it
    // copies the text; host[length - 1] depends on that.
    const size_t length = std::strlen(host);
    // One dot at the very end names the root explicitly and is kept; any other empty label
    // is a typing error.
    const size_t labels_end = host[length - 1] == '.' ? length - 1 : length;
    // A label is empty where a boundary directly follows another boundary, counting the start and
    // labels_end as boundaries. In "a..b" the test holds at i = 2. For "a." labels_end is 1 and
    // host[0] is a letter, so the name passes; for "a.." labels_end is 2 and host[1] is a dot, so
    // it fails. The loop runs up to and including labels_end to see the last label.
    for (size_t i = 0; i <= labels_end; ++i) {
        const bool at_boundary = i == labels_end || host[i] == '.';
        const bool after_boundary = i == 0 || host[i - 1] == '.';
        if (at_boundary && after_boundary) {
            return fail_authority(error, "URL host contains an empty label");
        }
    }
    size_t start = 0;
    while (start < labels_end) {
        size_t end = start;
        while (end < labels_end && host[end] != '.') {
            ++end;
        }
        if (end - start > ZUR_MAX_LABEL) {
            return zur_fail(error, ZARNO_URL_LIMIT_EXCEEDED, "ZUR1007",
                            "URL host label exceeds 63 bytes");
        }
        // Every label holds at least one byte by now, thanks to the loop above, so host[end - 1]
        // still belongs to this label.
        if (host[start] == '-' || host[end - 1] == '-') {
            return fail_authority(error, "URL host labels cannot begin or end with '-'");
        }
        start = end + 1;
    }
    return true;
}

bool parse_port(const char *text, size_t length, uint16_t *port, zarno_url_error *error) {
    if (length == 0) {
        return zur_fail(error, ZARNO_URL_INVALID_PORT, "ZUR1005", "URL port is missing");
    }
    // All bytes are checked before any arithmetic, so "99999x" is reported as a non-digit and not
    // as out of range.
    for (size_t i = 0; i < length; ++i) {
        if (!ov_ascii_is_digit(static_cast<unsigned char>(text[i]))) {
            return zur_fail(error, ZARNO_URL_INVALID_PORT, "ZUR1005",
                            "URL port must contain only decimal digits");
        }
    }
    uint32_t value = 0;
    // Stopping as soon as the value passes 65535 keeps the sum from wrapping however many digits
    // follow: the largest value it can reach is 65535 * 10 + 9, which fits in 32 bits. Leading
    // zeros are accepted, so "080" gives 80, and "0" is refused by the range check below.
    for (size_t i = 0; i < length; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        if (value > 65535) {
            break;
        }
    }
    if (value == 0 || value > 65535) {
        return zur_fail(error, ZARNO_URL_INVALID_PORT, "ZUR1005",
                        "URL port must be in the range 1..65535");
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// Splits the authority into host and port text and checks its bytes; fills `parts`' host,
// port and flags.
bool parse_authority(const char *authority, size_t length, zarno_url_parts *parts,
                     zarno_url_error *error) {
    // This screen comes before any splitting, so the code below sees only printable ASCII without
    // spaces. Refusing '%' means a host can be neither percent-encoded nor carry an IPv6 zone, and
    // '@' gets its own message because it marks user-info.
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(authority[i]);
        if (c <= 0x20 || c > 0x7E || c == '\\' || c == '%') {
            return fail_authority(error, "URL authority contains an invalid character");
        }
        if (c == '@') {
            return fail_authority(error,
                                  "URL user-info is not allowed; use authentication options");
        }
    }
    const char *host = authority;
    size_t host_length = length;
    const char *port_text = nullptr;
    size_t port_length = 0;
    // The caller guarantees at least one byte. For "[::1]:8080" the closing bracket is at offset
    // 4, so host_length is 3, rest is 5 and port_length is 4. The brackets are left out of the
    // host and put back by build_authority.
    if (authority[0] == '[') {
        const void *close = std::memchr(authority, ']', length);
        if (close == nullptr || close == authority + 1) {
            return fail_authority(error, "URL contains a malformed bracketed IPv6 address");
        }
        const auto *end = static_cast<const char *>(close);
        host = authority + 1;
        host_length = static_cast<size_t>(end - host);
        const size_t rest = length - static_cast<size_t>(end + 1 - authority);
        if (rest != 0) {
            if (end[1] != ':') {
                return fail_authority(error, "unexpected text follows the bracketed IPv6 address");
            }
            // With "[::1]:" rest is 1 and port_length becomes 0, but port_text is still set, so
            // parse_port gets to report the missing port instead of the colon being ignored.
            port_text = end + 2;
            port_length = rest - 1;
        }
        parts->ipv6_host = 1;
    } else {
        if (std::memchr(authority, '[', length) != nullptr ||
            std::memchr(authority, ']', length) != nullptr) {
            return fail_authority(error, "URL contains an invalid host authority");
        }
        // In "example.com:8080" the colon is at offset 11, so the host takes 11 bytes, after is 12
        // and the port text takes the remaining 4. A second colon suggests an IPv6 address without
        // brackets, where host and port could not be told apart.
        const void *colon = std::memchr(authority, ':', length);
        if (colon != nullptr) {
            const auto *at = static_cast<const char *>(colon);
            const size_t after = static_cast<size_t>(at + 1 - authority);
            if (std::memchr(at + 1, ':', length - after) != nullptr) {
                return fail_authority(error, "IPv6 URL hosts must be enclosed in brackets");
            }
            host_length = static_cast<size_t>(at - authority);
            port_text = at + 1;
            port_length = length - after;
        }
    }
    // Catches an authority such as ":80", which is not empty itself but has nothing before the
    // colon.
    if (host_length == 0) {
        return fail_authority(error, "URL host is missing");
    }
    if (host_length > ZUR_MAX_HOST) {
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                      "URL host exceeds the %u-byte limit", ZUR_MAX_HOST);
        return false;
    }
    // From here on parts owns the copy. Later failures just return, because zarno_url_parse
    // releases whatever a failed parse has filled in.
    parts->host = ov_try_strndup(host, host_length);
    if (parts->host == nullptr) {
        return fail_memory(error);
    }
    // Lower case is applied before validation and before build_authority, so "Example.COM" and
    // "example.com" produce the same canonical text.
    for (char *p = parts->host; *p != '\0'; ++p) {
        *p = static_cast<char>(ov_ascii_to_lower(static_cast<unsigned char>(*p)));
    }
    // The binary address is used only to validate and is then dropped; the host keeps the spelling
    // it was written with, apart from letter case.
    if (parts->ipv6_host) {
        in6_addr address;
        if (inet_pton(AF_INET6, parts->host, &address) != 1) {
            return fail_authority(error, "URL contains an invalid IPv6 address");
        }
    } else if (!hostname_valid(parts->host, error)) {
        return false;
    }
    // has_port records that the URL named a port, even the default one. Without port text,
    // parts->port keeps the scheme default that parse_into stored.
    if (port_text != nullptr) {
        parts->has_port = 1;
        if (!parse_port(port_text, port_length, &parts->port, error)) {
            return false;
        }
    }
    return true;
}

bool build_authority(zarno_url_parts *parts, zarno_url_error *error) {
    const uint16_t default_port = parts->secure ? kHttpsPort : kHttpPort;
    ov_text_buffer text{};
    bool ok = (!parts->ipv6_host || zur_buffer_append_char(&text, '[')) &&
              zur_buffer_append(&text, parts->host) &&
              (!parts->ipv6_host || zur_buffer_append_char(&text, ']'));
    if (ok && parts->port != default_port) {
        // The longest text is ":65535", 6 characters plus the terminator, so 8 bytes are enough.
        char port[8];
        std::snprintf(port, sizeof(port), ":%u", static_cast<unsigned>(parts->port));
        ok = zur_buffer_append(&text, port);
    }
    parts->authority = ok ? zur_buffer_take(&text) : nullptr;
    if (parts->authority == nullptr) {
        ov_text_buffer_free(&text);
        return fail_memory(error);
    }
    return true;
}

// The query or the fragment: `start` points at its "?" or "#" (NULL when the URL has none)
// and `length` counts that byte too. Absent, it is the empty text with its flag clear.
bool optional_component(const char *start, size_t length, zur_component_mode mode, size_t limit,
                        uint8_t *present, char **slot, zarno_url_error *error) {
    if (start == nullptr) {
        *slot = ov_try_strdup("");
        return *slot != nullptr || fail_memory(error);
    }
    *present = 1;
    return zur_canonicalize_component(start + 1, length - 1, mode, limit, true, slot, error);
}

// Everything after the authority: path, "?" query, "#" fragment.
bool parse_rest(const char *rest, size_t length, zarno_url_parts *parts, zarno_url_error *error) {
    // The fragment is looked for first, and the '?' only in front of it, since a '?' after '#'
    // belongs to the fragment. For "/a?b#c?d" the fragment starts at 4 and the query at 2, which
    // gives path "/a", query "b" and fragment "c?d".
    const char *fragment = static_cast<const char *>(std::memchr(rest, '#', length));
    const size_t before_fragment =
        fragment != nullptr ? static_cast<size_t>(fragment - rest) : length;
    const char *query = static_cast<const char *>(std::memchr(rest, '?', before_fragment));
    const size_t path_length =
        query != nullptr ? static_cast<size_t>(query - rest) : before_fragment;
    if (path_length == 0) {
        parts->path = ov_try_strdup("/");
        if (parts->path == nullptr) {
            return fail_memory(error);
        }
    } else {
        if (!zur_canonicalize_component(rest, path_length, ZUR_MODE_PATH, ZUR_MAX_PATH, true,
                                        &parts->path, error)) {
            return false;
        }
        if (parts->path[0] != '/') {
            return zur_fail(error, ZARNO_URL_INVALID_URL, "ZUR1002",
                            "HTTP URL path must begin with '/'");
        }
    }
    return optional_component(query, before_fragment - path_length, ZUR_MODE_QUERY,
                              ZUR_MAX_QUERY, &parts->has_query, &parts->query, error) &&
           optional_component(fragment, length - before_fragment, ZUR_MODE_FRAGMENT,
                              ZUR_MAX_FRAGMENT, &parts->has_fragment, &parts->fragment, error);
}

bool parse_into(const char *text, zarno_url_parts *parts, zarno_url_error *error) {
    // Reading one byte past the limit is enough to tell a URL of exactly ZUR_MAX_URL bytes from a
    // longer one, without scanning an endless text. Once the length check passes, the text is
    // known to be NUL-terminated within it, which the strcspn call below needs.
    const size_t length = strnlen(text, ZUR_MAX_URL + 1);
    if (length == 0) {
        return zur_fail(error, ZARNO_URL_INVALID_URL, "ZUR1002", "URL cannot be empty");
    }
    if (length > ZUR_MAX_URL) {
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                      "URL exceeds the %u-byte limit", ZUR_MAX_URL);
        return false;
    }
    if (!ov_utf8_valid(text, length)) {
        return zur_fail(error, ZARNO_URL_INVALID_URL, "ZUR1002", "URL must be valid UTF-8");
    }
    // Tabs and line breaks are refused here for the whole URL. A space or a non-ASCII byte gets
    // through: the authority refuses it later, while the path, query and fragment leave it to
    // zur_canonicalize_component.
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            zur_error_set(error, ZARNO_URL_INVALID_URL, 0, "ZUR1002",
                          "URL contains an unsafe character at byte %zu", i);
            return false;
        }
    }
    const char *colon = static_cast<const char *>(std::memchr(text, ':', length));
    if (colon == nullptr || length - static_cast<size_t>(colon - text) < 3 || colon[1] != '/' ||
        colon[2] != '/') {
        return zur_fail(error, ZARNO_URL_INVALID_URL, "ZUR1002",
                        "URL must use the form http://host/path or https://host/path");
    }
    // The port is preset to the scheme default here so that parse_authority has to change it only
    // when the URL names one. For "http" the secure flag keeps the zero from zarno_url_parts_init.
    const size_t scheme_length = static_cast<size_t>(colon - text);
    if (ov_ascii_iequal_text(text, scheme_length, "https")) {
        parts->scheme = 2;
        parts->secure = 1;
        parts->port = kHttpsPort;
    } else if (ov_ascii_iequal_text(text, scheme_length, "http")) {
        parts->scheme = 1;
        parts->port = kHttpPort;
    } else {
        return zur_fail(error, ZARNO_URL_UNSUPPORTED_SCHEME, "ZUR1003",
                        "URL scheme must be HTTP or HTTPS");
    }
    parts->scheme_text = ov_try_strdup(parts->secure ? "https" : "http", "");
    if (parts->scheme_text == nullptr) {
        return fail_memory(error);
    }
    const char *authority = colon + 3;
    const size_t after_scheme = length - static_cast<size_t>(authority - text);
    // The authority ends at the first '/', '?' or '#', or at the end of the text, so what
    // parse_rest receives is empty or begins with one of these three.
    const size_t authority_length = std::strcspn(authority, "/?#");
    if (authority_length == 0) {
        return fail_authority(error, "URL host is missing");
    }
    // The order matters: build_authority needs the host and port, and zur_rebuild_derived needs
    // every component in place. The && chain stops at the first failure, so its error is the one
    // kept.
    return parse_authority(authority, authority_length, parts, error) &&
           build_authority(parts, error) &&
           parse_rest(authority + authority_length, after_scheme - authority_length, parts,
                      error) &&
           zur_rebuild_derived(parts, error);
}

}  // namespace

// The stored size doubles as the mark of an initialised object: zarno_url_parts_free releases the
// strings only when it matches.
zarno_url_parts *zarno_url_parts_init(zarno_url_parts *parts) {
    if (parts != nullptr) {
        std::memset(parts, 0, sizeof(*parts));
        parts->size = sizeof(*parts);
    }
    return parts;
}

// Works on a half-filled object too, since free accepts NULL. Clearing the structure afterwards,
// size included, makes a second release harmless.
void zur_parts_release_owned(zarno_url_parts *parts) {
    std::free(parts->scheme_text);
    std::free(parts->host);
    std::free(parts->authority);
    std::free(parts->path);
    std::free(parts->query);
    std::free(parts->fragment);
    std::free(parts->target);
    std::free(parts->canonical_url);
    std::memset(parts, 0, sizeof(*parts));
}

void zarno_url_parts_free(zarno_url_parts *parts) {
    if (parts == nullptr) {
        return;
    }
    // With any other size the pointers are not taken as owned and are only cleared, so a zeroed
    // object can be passed as well as an initialised one.
    if (parts->size == sizeof(*parts)) {
        zur_parts_release_owned(parts);
    }
    std::memset(parts, 0, sizeof(*parts));
}

bool zarno_url_parse(const char *text, zarno_url_parts *parts, zarno_url_error *error) {
    zur_error_reset(error);
    if (text == nullptr || parts == nullptr) {
        return zur_fail(error, ZARNO_URL_INVALID_ARGUMENT, "ZUR1001",
                        "zarno_url_parse() requires a URL and output object");
    }
    // Parsing goes into a local object, so the caller's parts stay as they were when it fails. The
    // old contents are released only after success, which also lets text point into one of the
    // strings that parts owns. The final assignment moves ownership, so parsed must not be
    // released after it.
    zarno_url_parts parsed;
    zarno_url_parts_init(&parsed);
    if (!parse_into(text, &parsed, error)) {
        zur_parts_release_owned(&parsed);
        return false;
    }
    zarno_url_parts_free(parts);
    *parts = parsed;
    return true;
}

// Derives the request target and the canonical URL from the stored components, and must run again
// whenever one of them changes. Path "/a", query "x=1" and fragment "top" give the target "/a?x=1"
// and a URL ending in "/a?x=1#top"; the fragment stays out of the target. The previous strings are
// replaced only at the very end, so a failure leaves them in place.
bool zur_rebuild_derived(zarno_url_parts *parts, zarno_url_error *error) {
    if (parts->scheme_text == nullptr || parts->authority == nullptr || parts->path == nullptr ||
        parts->query == nullptr || parts->fragment == nullptr) {
        return zur_fail(error, ZARNO_URL_RUNTIME_ERROR, "ZUR1901", "URL object is incomplete");
    }
    ov_text_buffer target{};
    if (!zur_buffer_append(&target, parts->path) ||
        (parts->has_query &&
         (!zur_buffer_append_char(&target, '?') || !zur_buffer_append(&target, parts->query)))) {
        ov_text_buffer_free(&target);
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot allocate HTTP request target");
    }
    if (target.length > ZUR_MAX_TARGET) {
        ov_text_buffer_free(&target);
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                      "HTTP request target exceeds the %u-byte limit", ZUR_MAX_TARGET);
        return false;
    }
    ov_text_buffer url{};
    if (!zur_buffer_append(&url, parts->scheme_text) || !zur_buffer_append(&url, "://") ||
        !zur_buffer_append(&url, parts->authority) ||
        !zur_buffer_append_n(&url, target.data, target.length) ||
        (parts->has_fragment &&
         (!zur_buffer_append_char(&url, '#') || !zur_buffer_append(&url, parts->fragment)))) {
        ov_text_buffer_free(&target);
        ov_text_buffer_free(&url);
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900", "cannot allocate canonical URL");
    }
    // The check on the input length does not cover this one: percent-encoding turns one byte into
    // three, and zur_apply_query can lengthen the query after parsing.
    if (url.length > ZUR_MAX_URL) {
        ov_text_buffer_free(&target);
        ov_text_buffer_free(&url);
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                      "canonical URL exceeds the %u-byte limit", ZUR_MAX_URL);
        return false;
    }
    char *target_text = zur_buffer_take(&target);
    char *url_text = zur_buffer_take(&url);
    // One of the two may have succeeded, so both are freed; free ignores the NULL one.
    if (target_text == nullptr || url_text == nullptr) {
        std::free(target_text);
        std::free(url_text);
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900", "cannot allocate canonical URL");
    }
    std::free(parts->target);
    std::free(parts->canonical_url);
    parts->target = target_text;
    parts->canonical_url = url_text;
    return true;
}
