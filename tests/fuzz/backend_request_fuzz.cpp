// Reads one request from arbitrary bytes sent through a socket pair in pieces, with limits
// taken from the input, then decodes its query and matches its path against a fixed set of
// routes (no virtual machine). Beyond "no crash": a request that was read has texts inside
// the buffer, a body within the limits, and a status from the documented set otherwise.
//
//   offset  size  meaning
//   0       1     piece size, 1 + byte (bytes per send)
//   1       2     max_request_bytes: 1024 + little-endian value
//   3       2     max_body_bytes: little-endian value, at most max_request_bytes
//   5       ...   the bytes sent
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "backend/backend_internal.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

const char *const kPatterns[][2] = {
    {"GET", "/"}, {"GET", "/users/:id"}, {"POST", "/users/:id/items/:item"}, {"PUT", "/a/b"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5 || size > (1u << 20))
        return 0;
    size_t piece = 1 + data[0];
    backend_config config;
    require(backend_config_init(&config));
    config.max_request_bytes = 1024 + (data[1] | (data[2] << 8));
    config.max_body_bytes = data[3] | (data[4] << 8);
    if (config.max_body_bytes > config.max_request_bytes)
        config.max_body_bytes = config.max_request_bytes;
    backend_route routes[sizeof kPatterns / sizeof kPatterns[0]] = {};
    for (size_t i = 0; i < sizeof kPatterns / sizeof kPatterns[0]; ++i) {
        routes[i].method = const_cast<char *>(kPatterns[i][0]);
        routes[i].path = const_cast<char *>(kPatterns[i][1]);
    }
    backend_config view = config;
    view.routes = routes;
    view.route_count = sizeof kPatterns / sizeof kPatterns[0];

    int pair[2];
    require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const uint8_t *bytes = data + 5;
    size_t length = size - 5;
    std::thread writer([&] {
        for (size_t at = 0; at < length; at += piece) {
            size_t n = length - at < piece ? length - at : piece;
            if (send(pair[1], bytes + at, n, MSG_NOSIGNAL) < 0)
                break;
        }
        shutdown(pair[1], SHUT_WR);
    });
    backend_connection connection = {};
    connection.stream.socket = pair[0];
    connection.read_deadline = ov_platform_monotonic_time_ns() + 2000000000u;
    backend_read_buffer buffer = {};
    backend_request request;
    uint64_t received = 0;
    int status = backend_read_request(&view, &connection, &buffer, &request, &received);
    shutdown(pair[0], SHUT_RDWR);
    writer.join();
    close(pair[0]);
    close(pair[1]);
    require(received <= length);
    if (status == 0) {
        require(request.body_length <= config.max_body_bytes);
        require(request.header_count <= BACKEND_MAX_HEADERS);
        require(request.path >= buffer.bytes && request.path < buffer.bytes + buffer.capacity);
        const char *query = request.query;
        while (*query != '\0') {
            const char *end = std::strchr(query, '&');
            size_t n = end != nullptr ? (size_t)(end - query) : std::strlen(query);
            std::free(backend_url_decode(query, n, true));
            query += n + (end != nullptr ? 1 : 0);
        }
        backend_params params = {};
        bool mismatch = false;
        long route = backend_find_route(&view, request.method, request.path, request.path_length,
                                        &params, &mismatch);
        require(route < (long)view.route_count);
        require(route >= 0 || params.count == 0);
        backend_params_free(&params);
    } else {
        require(status == 400 || status == 408 || status == 413 || status == 500 ||
                status == 501);
    }
    std::free(buffer.bytes);
    backend_config_free(&config);
    return 0;
}
