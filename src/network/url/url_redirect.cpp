// Redirects: the Location of a response resolved against the URL that was redirected, the
// dot segments of RFC 3986 section 5.2.4, and the origin comparison that decides which
// credentials and which body may follow a redirect.
//
// Resolution differs from RFC 3986 section 5.2.2 in three chosen ways: a ":" before any "/",
// "?" or "#" makes the Location absolute whatever precedes it, and it must then be an http or
// https URL; dot segments are removed from every resolved path, the base's own included; and a
// Location without "#" keeps the fragment of the request it redirects. The resolved text goes
// through the parser like any URL, so a Location can carry nothing that a script's URL could
// not.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "network/url/url.h"
#include "network/url/url_internal.h"
#include "runtime/platform/text_copy.h"

namespace {

bool initialised(const zarno_url_parts *parts) {
    return parts != nullptr && parts->size == sizeof(*parts);
}

// Drops the last segment written so far together with the "/" before it.
void drop_last_segment(ov_text_buffer *output) {
    while (output->length > 0) {
        --output->length;
        if (output->data[output->length] == '/') {
            break;
        }
    }
    if (output->data != nullptr) {
        output->data[output->length] = '\0';
    }
}

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The text a Location stands for before parsing (RFC 3986 section 5.2.2 with the choices
// above); NULL when memory fails.
char *reference_text(const zarno_url_parts *base, const char *location, size_t length) {
    const size_t kind_at = std::strcspn(location, ":/?#");
    ov_text_buffer text{};
    bool ok;
    if (kind_at < length && location[kind_at] == ':') {
        ok = zur_buffer_append_n(&text, location, length);
    } else if (starts_with(location, "//")) {
        ok = zur_buffer_append(&text, base->scheme_text) && zur_buffer_append_char(&text, ':') &&
             zur_buffer_append_n(&text, location, length);
    } else {
        ok = zur_buffer_append(&text, base->scheme_text) && zur_buffer_append(&text, "://") &&
             zur_buffer_append(&text, base->authority);
        if (length == 0 || location[0] == '#') {
            ok = ok && zur_buffer_append(&text, base->target);
        } else if (location[0] == '?') {
            ok = ok && zur_buffer_append(&text, base->path);
        } else if (location[0] != '/') {
            const char *last_slash = std::strrchr(base->path, '/');
            const size_t directory =
                last_slash != nullptr ? static_cast<size_t>(last_slash - base->path) + 1 : 0;
            ok = ok && zur_buffer_append_n(&text, base->path, directory);
        }
        ok = ok && zur_buffer_append_n(&text, location, length);
    }
    char *result = ok ? zur_buffer_take(&text) : nullptr;
    ov_text_buffer_free(&text);
    return result;
}

}  // namespace

char *zur_remove_dot_segments(const char *path) {
    ov_text_buffer output{};
    const char *in = path != nullptr ? path : "";
    bool ok = true;
    while (ok && *in != '\0') {
        if (starts_with(in, "../")) {
            in += 3;
        } else if (starts_with(in, "./")) {
            in += 2;
        } else if (starts_with(in, "/./")) {
            in += 2;
        } else if (std::strcmp(in, "/.") == 0) {
            ok = zur_buffer_append_char(&output, '/');
            break;
        } else if (starts_with(in, "/../")) {
            in += 3;
            drop_last_segment(&output);
        } else if (std::strcmp(in, "/..") == 0) {
            drop_last_segment(&output);
            ok = zur_buffer_append_char(&output, '/');
            break;
        } else if (std::strcmp(in, ".") == 0 || std::strcmp(in, "..") == 0) {
            break;
        } else {
            const size_t segment =
                in[0] == '/' ? 1 + std::strcspn(in + 1, "/") : std::strcspn(in, "/");
            ok = zur_buffer_append_n(&output, in, segment);
            in += segment;
        }
    }
    char *result = ok ? zur_buffer_take(&output) : nullptr;
    ov_text_buffer_free(&output);
    return result;
}

bool zarno_url_same_origin(const zarno_url_parts *a, const zarno_url_parts *b) {
    if (!initialised(a) || !initialised(b) || a->host == nullptr || b->host == nullptr) {
        return false;
    }
    if (a->scheme != b->scheme || a->port != b->port) {
        return false;
    }
    if (ov_ascii_iequal(a->host, b->host)) {
        return true;
    }
    if (!a->ipv6_host || !b->ipv6_host) {
        return false;
    }
    in6_addr first;
    in6_addr second;
    return inet_pton(AF_INET6, a->host, &first) == 1 &&
           inet_pton(AF_INET6, b->host, &second) == 1 &&
           std::memcmp(&first, &second, sizeof(first)) == 0;
}

bool zarno_url_resolve_redirect(const zarno_url_parts *base, const char *location,
                                zarno_url_parts *out, zarno_url_error *error) {
    zur_error_reset(error);
    if (!initialised(base) || base->canonical_url == nullptr || base->authority == nullptr ||
        base->path == nullptr || base->target == nullptr || base->scheme_text == nullptr ||
        location == nullptr || out == nullptr) {
        zur_error_set(error, ZARNO_URL_INVALID_ARGUMENT, 0, "ZUR1001",
                      "redirect resolution requires a parsed base URL and output");
        return false;
    }
    const size_t length = strnlen(location, ZUR_MAX_URL + 1);
    if (length > ZUR_MAX_URL) {
        zur_error_set(error, ZARNO_URL_REDIRECT_ERROR, 0, "ZUR6002",
                      "redirect Location exceeds the URL limit");
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(location[i]);
        if (c < 0x21 || c == '\\' || c == 0x7F) {
            zur_error_set(error, ZARNO_URL_REDIRECT_ERROR, 0, "ZUR6002",
                          "redirect Location contains an unsafe character");
            return false;
        }
    }
    char *text = reference_text(base, location, length);
    if (text == nullptr) {
        zur_error_set(error, ZARNO_URL_OUT_OF_MEMORY, 0, "ZUR1900", "cannot allocate redirect URL");
        return false;
    }
    zarno_url_parts resolved;
    zarno_url_parts_init(&resolved);
    zarno_url_error parse_error;
    zarno_url_error_init(&parse_error);
    const bool parsed = zarno_url_parse(text, &resolved, &parse_error);
    std::free(text);
    if (!parsed) {
        // Why the text did not parse is the server's business; the script learns that the
        // redirect was refused. Only exhausted memory is reported as itself.
        if (parse_error.status == ZARNO_URL_OUT_OF_MEMORY) {
            zur_error_set(error, parse_error.status, 0, parse_error.code, "%s",
                          parse_error.message != nullptr ? parse_error.message : "");
        } else {
            zur_error_set(error, ZARNO_URL_REDIRECT_ERROR, 0, "ZUR6002",
                          "redirect Location is not a valid HTTP or HTTPS reference");
        }
        zarno_url_error_free(&parse_error);
        zarno_url_parts_free(&resolved);
        return false;
    }
    zarno_url_error_free(&parse_error);
    char *path = zur_remove_dot_segments(resolved.path);
    char *fragment = nullptr;
    const bool inherit = std::memchr(location, '#', length) == nullptr && base->has_fragment;
    if (inherit) {
        fragment = ov_try_strdup(base->fragment != nullptr ? base->fragment : "", "");
    }
    if (path == nullptr || (inherit && fragment == nullptr)) {
        std::free(path);
        std::free(fragment);
        zarno_url_parts_free(&resolved);
        zur_error_set(error, ZARNO_URL_OUT_OF_MEMORY, 0, "ZUR1900",
                      "cannot allocate resolved redirect URL");
        return false;
    }
    std::free(resolved.path);
    resolved.path = path;
    if (inherit) {
        std::free(resolved.fragment);
        resolved.fragment = fragment;
        resolved.has_fragment = 1;
    }
    if (!zur_rebuild_derived(&resolved, error)) {
        zarno_url_parts_free(&resolved);
        return false;
    }
    zarno_url_parts_free(out);
    *out = resolved;
    return true;
}
