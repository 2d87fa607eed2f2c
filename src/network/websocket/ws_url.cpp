// WebSocket URLs: "ws://" or "wss://", an authority without user information, an optional port,
// and a target taken as written. No byte up to 0x20 nor 0x7F is accepted anywhere: the target
// goes into the request line unchanged, where CR or LF would add fields of the caller's choice.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/websocket/ws_internal.h"
#include "runtime/platform/text_copy.h"

namespace {

// Shared by three refusals: a null text, an empty text and one that holds '#'. It does not quote
// the URL, as a null text gives nothing to quote.
constexpr const char *kFragment = "WebSocket URL must be a ws:// or wss:// URL without a fragment";

// The text with control bytes, spaces and DEL shown as \xHH, for the messages that quote it.
char *shown(const char *text) {
    // Each input byte becomes at most four characters, so length * 4 + 1 covers the worst case and
    // the terminator: "a b" takes 13 bytes and fills six of them with a\x20b. The caller frees the
    // result; null means the allocation failed.
    const size_t length = std::strlen(text);
    char *out = static_cast<char *>(std::malloc(length * 4 + 1));
    if (out == nullptr) {
        return nullptr;
    }
    char *at = out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7F) {
            // The size 5 leaves room for the terminator snprintf adds after the four characters.
            // `at` moves by four, so the next character overwrites that terminator.
            at += std::snprintf(at, 5, "\\x%02X", c);
        } else {
            *at++ = static_cast<char>(c);
        }
    }
    *at = '\0';
    return out;
}

// `format` must hold exactly one %s, which receives the escaped copy. The copy is freed right
// after the error is set, so the record must not keep a pointer to it. The false result lets a
// caller return this call directly.
bool quoted_fail(zarno_websocket_error *error, const char *format, const char *text) {
    char *display = shown(text);
    if (display == nullptr) {
        return zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot parse WebSocket URL");
    }
    zws_error_set(error, ZWS_CONFIG_ERROR, 0, "ZWS5002", format, display);
    std::free(display);
    return false;
}

bool invalid(zarno_websocket_error *error, const char *text) {
    return quoted_fail(error, "WebSocket URL '%s' is invalid", text);
}

}  // namespace

// Resetting the structure leaves null pointers, so a second call frees nothing twice.
void zws_url_free(zws_url *url) {
    if (url != nullptr) {
        std::free(url->host);
        std::free(url->hostHeader);
        std::free(url->target);
        *url = {};
    }
}

// On success the caller owns the three strings and releases them with zws_url_free. On failure
// nothing stays allocated: the checks of the text all come before the first allocation, and the
// out-of-memory path frees what it got. Whatever `url` held before is overwritten without being
// freed.
bool zws_url_parse(const char *text, zws_url *url, zarno_websocket_error *error) {
    *url = {};
    if (text == nullptr || text[0] == '\0' || std::strchr(text, '#') != nullptr) {
        return zws_fail(error, ZWS_CONFIG_ERROR, "%s", kFragment);
    }
    const char *rest;
    uint8_t secure;
    if (std::strncmp(text, "ws://", 5) == 0) {
        rest = text + 5;
        secure = 0;
    } else if (std::strncmp(text, "wss://", 6) == 0) {
        rest = text + 6;
        secure = 1;
    } else {
        // This runs before the scan for control bytes, so the quoted text may still contain them;
        // quoted_fail escapes them.
        return quoted_fail(error, "WebSocket URL '%s' must begin with ws:// or wss://", text);
    }
    for (const char *p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F) {
            return invalid(error, text);
        }
    }
    const size_t authority_length = std::strcspn(rest, "/?");
    const char *after = rest + authority_length;
    if (authority_length == 0 || std::memchr(rest, '@', authority_length) != nullptr) {
        // The message leaves the URL out, so user information refused here does not show up in it.
        return zws_fail(error, ZWS_CONFIG_ERROR, "WebSocket URL has an invalid authority");
    }
    const char *host_start;
    size_t host_length;
    const char *port_text = nullptr;
    size_t port_length = 0;
    const bool bracketed = rest[0] == '[';
    if (bracketed) {
        // The search stays inside the authority, so a ']' in the target does not count.
        // "[::1]:8080" gives the host "::1" without brackets; after ']' only the end of the
        // authority or a colon may follow, and "[]" is refused.
        const char *close = static_cast<const char *>(std::memchr(rest, ']', authority_length));
        if (close == nullptr || close == rest + 1) {
            return invalid(error, text);
        }
        host_start = rest + 1;
        host_length = static_cast<size_t>(close - host_start);
        const char *behind = close + 1;
        if (behind != after) {
            if (*behind != ':') {
                return invalid(error, text);
            }
            port_text = behind + 1;
            port_length = static_cast<size_t>(after - port_text);
        }
    } else {
        // The last colon wins, and what follows it must be a port.
        const char *colon = nullptr;
        for (const char *p = rest; p < after; ++p) {
            if (*p == ':') {
                colon = p;
            }
        }
        host_start = rest;
        host_length = colon != nullptr ? static_cast<size_t>(colon - rest) : authority_length;
        if (colon != nullptr) {
            port_text = colon + 1;
            port_length = static_cast<size_t>(after - port_text);
        }
        if (host_length == 0) {
            return invalid(error, text);
        }
    }
    uint32_t port = secure ? 443u : 80u;
    if (port_text != nullptr) {
        if (port_length == 0) {
            return invalid(error, text);
        }
        // The limit is tested after every digit, so `port` is at most 65535 before it is
        // multiplied and cannot overflow. "65536" fails on its last digit; leading zeros pass, so
        // "0080" is 80.
        port = 0;
        for (size_t i = 0; i < port_length; ++i) {
            const char c = port_text[i];
            if (c < '0' || c > '9') {
                return invalid(error, text);
            }
            port = port * 10 + static_cast<uint32_t>(c - '0');
            if (port > 65535) {
                return invalid(error, text);
            }
        }
        if (port == 0) {
            return invalid(error, text);
        }
    }
    const bool default_port = port == (secure ? 443u : 80u);
    url->secure = secure;
    url->port = static_cast<uint16_t>(port);
    url->host = ov_try_strndup(host_start, host_length);
    // Measures the longest of the four formats used below, with brackets and port, so the buffer
    // fits whichever is chosen.
    const int host_header_length =
        std::snprintf(nullptr, 0, "[%.*s]:%u", static_cast<int>(host_length), host_start, port);
    url->hostHeader = static_cast<char *>(std::malloc(static_cast<size_t>(host_header_length) + 1));
    if (url->hostHeader != nullptr) {
        const char *format = bracketed ? (default_port ? "[%.*s]" : "[%.*s]:%u")
                                       : (default_port ? "%.*s" : "%.*s:%u");
        std::snprintf(url->hostHeader, static_cast<size_t>(host_header_length) + 1, format,
                      static_cast<int>(host_length), host_start, port);
    }
    if (*after == '\0') {
        url->target = ov_try_strdup("/");
    } else if (*after == '?') {
        // A query without a path needs a leading slash: "?a=1" becomes "/?a=1". The size is the
        // text, the slash and the terminator, and the copy of length + 1 bytes brings the
        // terminator along.
        const size_t length = std::strlen(after);
        url->target = static_cast<char *>(std::malloc(length + 2));
        if (url->target != nullptr) {
            url->target[0] = '/';
            std::memcpy(url->target + 1, after, length + 1);
        }
    } else {
        url->target = ov_try_strdup(after, "");
    }
    // The three allocations are checked together, since zws_url_free accepts any mix of null and
    // allocated strings.
    if (url->host == nullptr || url->hostHeader == nullptr || url->target == nullptr) {
        zws_url_free(url);
        return zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot parse WebSocket URL");
    }
    return true;
}

// Percent-encodes each byte outside letters, digits, '-', '.', '_' and '~': "a b" becomes "a%20b".
// '/' and '?' are encoded too, so this suits a single component and not a whole URL. Null gives an
// empty string; the caller frees the result, which is null only when memory runs out.
char *zws_url_encode(const char *text) {
    static const char kHex[] = "0123456789ABCDEF";
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    char *out = static_cast<char *>(std::malloc(length * 3 + 1));
    if (out == nullptr) {
        return nullptr;
    }
    char *at = out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (ov_ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            *at++ = static_cast<char>(c);
        } else {
            *at++ = '%';
            *at++ = kHex[c >> 4];
            *at++ = kHex[c & 15];
        }
    }
    *at = '\0';
    return out;
}
