// Responses arrive from any server a script talks to. The input's first bytes choose how the
// rest is delivered and read:
//
//   offset  size  meaning
//   0       1     bit 0: the request was HEAD
//   1       3     MaxResponseBytes - 1, little-endian (so 1 to 16777216)
//   4       1     seed of the piece sizes (1 to 64 bytes each, or 4096 when the seed is 0)
//   5       ...   the response bytes
//
// The bytes go through a socket pair, written piece by piece by a second thread, and the
// response phase reads them as it reads a plain connection. Whatever it concludes, the record
// must be consistent: a success leaves a final status and a body within the cap.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "network/url/http_internal.h"
#include "network/url/url_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) {
        return 0;
    }
    const bool head = (data[0] & 1) != 0;
    const uint64_t max_bytes =
        1 + (static_cast<uint64_t>(data[1]) | static_cast<uint64_t>(data[2]) << 8 |
             static_cast<uint64_t>(data[3]) << 16);
    uint32_t seed = data[4];
    const uint8_t *bytes = data + 5;
    const size_t length = size - 5;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return 0;
    }
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < length) {
            size_t piece = 4096;
            if (seed != 0) {
                seed = seed * 1103515245u + 12345u;
                piece = 1 + (seed >> 16) % 64;
            }
            piece = piece < length - sent ? piece : length - sent;
            const ssize_t n = send(pair[1], bytes + sent, piece, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        shutdown(pair[1], SHUT_WR);
    });

    zur_transport transport{{pair[0], nullptr}, nullptr, 0, 0};
    zur_reader reader{};
    reader.transport = &transport;
    reader.total_deadline = zur_now_ms() + 10000;
    reader.idle_limit_ms = 5000;
    reader.idle_deadline = zur_now_ms() + reader.idle_limit_ms;
    zur_http_response response{};
    zarno_url_error error;
    zarno_url_error_init(&error);
    const bool ok = zur_http_read_response(&reader, &response, max_bytes, head, &error);
    if (ok && (response.status < 200 || response.status > 599 || response.body.length > max_bytes ||
               response.field_count > 256 || response.http_version == nullptr)) {
        abort();
    }
    if (!ok && (error.code[0] == '\0' || error.message == nullptr)) {
        abort();
    }
    // The read end goes first so that a writer blocked on a full pair gives up.
    shutdown(pair[0], SHUT_RDWR);
    writer.join();
    close(pair[0]);
    close(pair[1]);
    zur_http_response_free(&response);
    zarno_url_error_free(&error);
    return 0;
}
