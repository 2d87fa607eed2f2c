// Shared by the web host's fuzz targets: one host, never started, whose slot 0 is fed the
// input over a socket pair in pieces, as a peer would send it, with an echoing message
// handler. The first input byte sets the piece size (1 to 256); the rest is what the peer
// sends. Replies are drained after every piece so that the host never waits on a full socket.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "web/web_host_internal.h"

namespace web_fuzz {

// The port and token the corpus files are written for.
inline constexpr uint16_t kPort = 4242;
inline constexpr char kToken[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline bool fuzz_assets(void *, const char *path, ov_web_asset *asset) {
    static const char kPage[] = "<p>page</p>";
    if (std::strcmp(path, "index.html") != 0)
        return false;
    asset->data = reinterpret_cast<const uint8_t *>(kPage);
    asset->length = sizeof kPage - 1;
    return true;
}

inline uint32_t fuzz_echo(void *, const char *message, uint64_t length, char **reply,
                          uint64_t *reply_length, ov_web_error *) {
    *reply = static_cast<char *>(std::malloc(length + 1));
    if (*reply == nullptr)
        return OV_WEB_INTERNAL_ERROR;
    std::memcpy(*reply, message, length + 1);
    *reply_length = length;
    return OV_WEB_OK;
}

inline ov_web_host *fuzz_host() {
    static ov_web_host *host = [] {
        ov_web_config config;
        ov_web_config_init(&config);
        config.open_browser = 0;
        config.print_url = 0;
        config.token_override = kToken;
        // Small limits keep every reply within the socket pair's buffer.
        config.max_request_bytes = 1024;
        config.max_message_bytes = 2048;
        ov_web_host *created = ov_web_host_create(&config, "Fuzz \"App\"", "index.html",
                                                  fuzz_assets, fuzz_echo, nullptr, nullptr);
        if (created == nullptr)
            std::abort();
        created->bound_port = kPort;
        return created;
    }();
    return host;
}

inline void drain(int socket) {
    char buffer[4096];
    while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
}

// Feeds the input to slot 0; `channel` makes the slot a browser channel from the start.
inline void fuzz_slot(const uint8_t *data, size_t size, bool channel) {
    if (size == 0)
        return;
    ov_web_host *host = fuzz_host();
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    ++data;
    --size;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    if (!zarno_web_adopt_client(host, pair[1])) {
        ::close(pair[0]);
        ::close(pair[1]);
        return;
    }
    ov_web_client &client = host->clients[0];
    client.is_websocket = channel ? 1 : 0;
    const int socket = pair[1];
    for (size_t at = 0; at < size && client.socket == socket; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        if (::send(pair[0], data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            break;
        zarno_web_service_client(host, 0);
        drain(pair[0]);
    }
    if (client.socket == socket) {
        ::shutdown(pair[0], SHUT_WR);
        zarno_web_service_client(host, 0);  // the end of stream closes the slot
    }
    if (client.socket == socket)
        web_close_client(host, 0);
    ::close(pair[0]);
    host->stop_requested = 0;
    host->message_seen = 0;
    host->reconnect_deadline_ms = 0;
}

}  // namespace web_fuzz
