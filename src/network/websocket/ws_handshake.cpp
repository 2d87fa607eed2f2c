// The HTTP/1.1 upgrade of RFC 6455: the request head this client writes and the checks of the
// server's answer.
//
//   "GET " target " HTTP/1.1"                 CR LF
//   "Host: " host header                       CR LF
//   "Upgrade: websocket"                       CR LF
//   "Connection: Upgrade"                      CR LF
//   "Sec-WebSocket-Key: " 24 Base64 chars      CR LF
//   "Sec-WebSocket-Version: 13"                CR LF
//   "Sec-WebSocket-Protocol: " offered list    CR LF   only when the list is not empty
//   each extra header: name ": " value         CR LF   in stored order
//                                              CR LF
//
// The target is the URL's target with the query parameters appended, percent-encoded. The head
// carries credentials (Authorization and the like), so whoever frees it wipes it first.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/net_http_head.h"
#include "net/net_http_list.h"
#include "net/net_ws_accept.h"
#include "network/websocket/ws_internal.h"

namespace {

constexpr uint64_t kFlowMaxHead = 65536;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool invalid_response(zarno_websocket_error *error) {
    return zws_fail(error, ZWS_PROTOCOL_ERROR,
                    "WebSocket server returned an invalid upgrade response");
}

// Calls visit(entry, length) for each entry of a comma-separated list until it returns true.
template <typename Visit>
bool any_entry(const char *list, Visit visit) {
    const char *p = list;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
        }
        if (*p == '\0') {
            return false;
        }
        const char *start = p;
        while (*p != '\0' && *p != ',') {
            ++p;
        }
        const char *end = p;
        while (end > start && is_blank(end[-1])) {
            --end;
        }
        if (visit(start, static_cast<size_t>(end - start))) {
            return true;
        }
    }
}

void wipe_free(char *text, uint64_t capacity) {
    if (text != nullptr) {
        OPENSSL_cleanse(text, static_cast<size_t>(capacity));
        std::free(text);
    }
}

}  // namespace

bool zws_base64(const uint8_t *bytes, uint64_t length, char **out) {
    *out = nullptr;
    if (length > 2147483647u) {
        return false;
    }
    const size_t size = static_cast<size_t>((length + 2) / 3 * 4 + 1);
    char *text = static_cast<char *>(std::malloc(size));
    if (text == nullptr) {
        return false;
    }
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), bytes, static_cast<int>(length));
    *out = text;
    return true;
}

bool zws_find_header(const char *head, uint64_t head_length, const char *name, char *value) {
    // A lookup that takes what it can: LF alone ends a line and lines without a colon are
    // passed over, as the handshake has always read servers' answers.
    static const ov_net_http_rules kLookup = {true, true, false, false, false, false, 0, 0};
    const char *first = static_cast<const char *>(std::memchr(head, '\n', head_length));
    if (first == nullptr) {
        return false;
    }
    ov_net_http_text found{};
    if (!ov_net_http_header_find({first + 1, head + head_length}, &kLookup, name, &found)) {
        return false;
    }
    const size_t length = found.length > 4095 ? 4095 : found.length;
    std::memcpy(value, found.bytes, length);
    value[length] = '\0';
    return true;
}

bool zws_header_contains_token(const char *value) {
    return ov_net_http_list_has(value, std::strlen(value), "upgrade", false);
}

bool zws_protocol_offered(const char *offered, const char *selected) {
    if (selected == nullptr || selected[0] == '\0') {
        return true;
    }
    const size_t selected_length = std::strlen(selected);
    return any_entry(offered, [&](const char *entry, size_t length) {
        return length == selected_length && std::memcmp(entry, selected, length) == 0;
    });
}

bool zws_check_upgrade_response(const char *head, uint64_t head_length, const char *key,
                                const char *offered, char *selected,
                                zarno_websocket_error *error) {
    selected[0] = '\0';
    // The status line must stand alone before its CR LF; a NUL in the head ends every check.
    if (std::memchr(head, '\0', static_cast<size_t>(head_length)) != nullptr) {
        return invalid_response(error);
    }
    char status_line[128] = "";
    const char *line_end =
        static_cast<const char *>(std::memchr(head, '\n', static_cast<size_t>(head_length)));
    const size_t line_length = line_end != nullptr ? static_cast<size_t>(line_end - head)
                                                   : static_cast<size_t>(head_length);
    std::memcpy(status_line, head, line_length < sizeof status_line - 1 ? line_length
                                                                       : sizeof status_line - 1);
    int status = 0;
    if (std::sscanf(status_line, "HTTP/%*u.%*u %d", &status) != 1) {
        status = 0;
    }
    if (status != 101) {
        zws_error_set(error, ZWS_PROTOCOL_ERROR, status, "ZWS5005",
                      "WebSocket upgrade returned HTTP status %d", status);
        return false;
    }
    char expected[32];
    char value[4096];
    if (!ov_net_ws_accept_key(key, std::strlen(key), expected)) {
        return invalid_response(error);
    }
    if (!zws_find_header(head, head_length, "Upgrade", value) ||
        !ov_ascii_iequal(value, "websocket")) {
        return invalid_response(error);
    }
    if (!zws_find_header(head, head_length, "Connection", value) ||
        !zws_header_contains_token(value)) {
        return invalid_response(error);
    }
    if (!zws_find_header(head, head_length, "Sec-WebSocket-Accept", value) ||
        std::strcmp(value, expected) != 0) {
        return invalid_response(error);
    }
    if (zws_find_header(head, head_length, "Sec-WebSocket-Extensions", value) &&
        value[0] != '\0') {
        return invalid_response(error);
    }
    if (zws_find_header(head, head_length, "Sec-WebSocket-Protocol", value) && value[0] != '\0') {
        if (!zws_protocol_offered(offered, value)) {
            return invalid_response(error);
        }
        std::memcpy(selected, value, std::strlen(value) + 1);
    }
    return true;
}

char *zws_build_upgrade_request(const zws_client *client, const zws_url *url, const char *key,
                                uint64_t *length_out, zarno_websocket_error *error) {
    *length_out = 0;
    // The target with the query parameters.
    uint64_t target_capacity = std::strlen(url->target) + 1;
    char **encoded = nullptr;
    const uint64_t pair_count = client->queryParameters.count;
    bool ok = true;
    if (pair_count != 0) {
        encoded = static_cast<char **>(std::calloc(static_cast<size_t>(pair_count) * 2, sizeof(char *)));
        ok = encoded != nullptr;
        for (uint64_t i = 0; ok && i < pair_count; ++i) {
            encoded[2 * i] = zws_url_encode(client->queryParameters.items[i].name);
            encoded[2 * i + 1] = zws_url_encode(client->queryParameters.items[i].value);
            ok = encoded[2 * i] != nullptr && encoded[2 * i + 1] != nullptr;
            if (ok) {
                target_capacity += std::strlen(encoded[2 * i]) + std::strlen(encoded[2 * i + 1]) + 2;
            }
        }
    }
    char *target = nullptr;
    if (ok && !(client->flowControlled && target_capacity > kFlowMaxHead)) {
        target = static_cast<char *>(std::malloc(static_cast<size_t>(target_capacity)));
    }
    if (target != nullptr) {
        char *at = target;
        const size_t base = std::strlen(url->target);
        std::memcpy(at, url->target, base);
        at += base;
        bool question = std::strchr(url->target, '?') != nullptr;
        for (uint64_t i = 0; i < pair_count; ++i) {
            *at++ = question ? '&' : '?';
            question = true;
            const size_t n = std::strlen(encoded[2 * i]);
            std::memcpy(at, encoded[2 * i], n);
            at += n;
            *at++ = '=';
            const size_t v = std::strlen(encoded[2 * i + 1]);
            std::memcpy(at, encoded[2 * i + 1], v);
            at += v;
        }
        *at = '\0';
    }
    if (encoded != nullptr) {
        for (uint64_t i = 0; i < pair_count * 2; ++i) {
            zws_free_secret(encoded[i]);
        }
        std::free(encoded);
    }
    if (target == nullptr) {
        zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot build WebSocket handshake");
        return nullptr;
    }
    uint64_t capacity = std::strlen(target) + std::strlen(url->hostHeader) + std::strlen(key) +
                        std::strlen(client->subprotocols) + 512;
    for (uint64_t i = 0; i < client->headers.count; ++i) {
        capacity += std::strlen(client->headers.items[i].name) +
                    std::strlen(client->headers.items[i].value) + 4;
    }
    char *head = nullptr;
    if (!(client->flowControlled && capacity > kFlowMaxHead)) {
        head = static_cast<char *>(std::malloc(static_cast<size_t>(capacity)));
    }
    if (head == nullptr) {
        wipe_free(target, std::strlen(target));
        zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot build WebSocket handshake");
        return nullptr;
    }
    int length = std::snprintf(head, static_cast<size_t>(capacity),
                               "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: "
                               "Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n",
                               target, url->hostHeader, key);
    uint64_t used = static_cast<uint64_t>(length);
    if (client->subprotocols[0] != '\0') {
        used += static_cast<uint64_t>(std::snprintf(head + used, static_cast<size_t>(capacity - used),
                                                    "Sec-WebSocket-Protocol: %s\r\n",
                                                    client->subprotocols));
    }
    for (uint64_t i = 0; i < client->headers.count; ++i) {
        used += static_cast<uint64_t>(std::snprintf(head + used, static_cast<size_t>(capacity - used),
                                                    "%s: %s\r\n", client->headers.items[i].name,
                                                    client->headers.items[i].value));
    }
    used += static_cast<uint64_t>(
        std::snprintf(head + used, static_cast<size_t>(capacity - used), "\r\n"));
    wipe_free(target, std::strlen(target));
    *length_out = used;
    return head;
}
