// URLs arrive from scripts and, as Location fields, from any server a script talks to. The
// input (up to its first NUL) is parsed, resolved as a Location against fixed bases, cleared
// of dot segments and encoded as a component; whatever the parser accepts must come back as
// itself when its canonical form is parsed again, and a resolved Location must be as canonical
// as a parsed URL.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "network/url/url.h"
#include "network/url/url_internal.h"

namespace {

constexpr const char *kBases[] = {
    "http://a/b/c/d;p?q",
    "https://[::1]:8443/x/./y/../z?#frag",
    "http://example.com.",
};

void expect_canonical(const zarno_url_parts &parts) {
    zarno_url_parts again;
    zarno_url_parts_init(&again);
    zarno_url_error error;
    zarno_url_error_init(&error);
    if (!zarno_url_parse(parts.canonical_url, &again, &error) ||
        strcmp(again.canonical_url, parts.canonical_url) != 0 ||
        strcmp(again.target, parts.target) != 0 || again.port != parts.port ||
        !zarno_url_same_origin(&again, &parts)) {
        abort();
    }
    zarno_url_parts_free(&again);
    zarno_url_error_free(&error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const char *text = input.c_str();  // up to the first NUL
    zarno_url_error error;
    zarno_url_error_init(&error);

    zarno_url_parts parts;
    zarno_url_parts_init(&parts);
    if (zarno_url_parse(text, &parts, &error)) {
        expect_canonical(parts);
    } else if (error.status == ZARNO_URL_OK || error.code[0] == '\0') {
        abort();
    }
    zarno_url_parts_free(&parts);

    for (const char *base_text : kBases) {
        zarno_url_parts base;
        zarno_url_parts_init(&base);
        if (!zarno_url_parse(base_text, &base, &error)) {
            abort();
        }
        zarno_url_parts resolved;
        zarno_url_parts_init(&resolved);
        if (zarno_url_resolve_redirect(&base, text, &resolved, &error)) {
            expect_canonical(resolved);
        } else if (error.status != ZARNO_URL_REDIRECT_ERROR &&
                   error.status != ZARNO_URL_LIMIT_EXCEEDED) {
            abort();
        }
        zarno_url_parts_free(&resolved);
        zarno_url_parts_free(&base);
    }

    char *path = zur_remove_dot_segments(text);
    if (path == nullptr || strlen(path) > strlen(text) + 1) {
        abort();
    }
    free(path);

    char *encoded = nullptr;
    if (zarno_url_encode_component(text, &encoded, &error)) {
        for (const char *p = encoded; *p != '\0'; ++p) {
            if (strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%", *p) ==
                nullptr) {
                abort();
            }
        }
        free(encoded);
    }
    zarno_url_error_free(&error);
    return 0;
}
