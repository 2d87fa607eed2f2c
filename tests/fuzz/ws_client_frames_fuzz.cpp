// What a WebSocket server sends reaches the client's frame parser and, before that, its checks
// of the upgrade response. The input's first bytes choose what is exercised:
//
//   offset  size  meaning
//   0       1     bit 0: flow control on; bit 1: the reliable policy; bit 7: the rest is an
//                 upgrade response head instead of frames
//   1       1     seed of the piece sizes (1 to 64 bytes each, or the whole rest when 0)
//   2       2     maxMessageBytes - 1, little-endian (1 to 65536)
//   4       ...   the bytes
//
// Frames are fed piece by piece into the receive buffer and parsed after each piece, as the
// worker does; pongs and Close echoes go to one end of a socket pair that nobody needs to read
// (its writes time out at once when it is full).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_runtime.h"
#include "network/websocket/ws_internal.h"

namespace {

void check_upgrade(const uint8_t *bytes, size_t length) {
    char *head = static_cast<char *>(std::malloc(length + 1));
    std::memcpy(head, bytes, length);
    head[length] = '\0';
    char selected[4096];
    zarno_websocket_error error;
    zarno_websocket_error_init(&error);
    if (zws_check_upgrade_response(head, length, "dGhlIHNhbXBsZSBub25jZQ==", "chat, super",
                                   selected, &error) &&
        selected[0] != '\0' && !zws_protocol_offered("chat, super", selected)) {
        abort();
    }
    zarno_websocket_error_free(&error);
    std::free(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) {
        return 0;
    }
    if ((data[0] & 0x80) != 0) {
        check_upgrade(data + 4, size - 4);
        return 0;
    }
    ov_runtime *runtime = zarno_fuzz_runtime();
    const uint64_t live = zarno_fuzz_live_values(runtime);
    zarno_websocket_spec spec;
    zarno_websocket_spec_init(&spec);
    spec.id = "fuzz";
    spec.max_message_bytes = 1 + (uint32_t{data[2]} | uint32_t{data[3]} << 8);
    spec.queue_limit = 4;
    spec.io_timeout_ms = 1;
    zarno_websocket_error error;
    zarno_websocket_error_init(&error);
    ov_value value = zarno_websocket_create(ov_execution_context_current(), &spec, &error);
    zws_client *client = zws_client_of(&value);
    if (client == nullptr) {
        abort();
    }
    if ((data[0] & 1) != 0) {
        const uint64_t reserve = 4 * 128 + uint64_t{spec.max_message_bytes} * 8 + 524288;
        if (!zarno_websocket_set_flow_control(&value, reserve + spec.max_message_bytes + 4096,
                                              2 * uint64_t{spec.max_message_bytes} + 64,
                                              (data[0] & 2) != 0, &error)) {
            abort();
        }
        // A reliable queue waits for a reader that never comes; a stop makes it refuse instead.
        client->stopRequested = (data[0] & 2) != 0;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        abort();
    }
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    zws_transport transport{};
    transport.stream.socket = pair[0];
    uint32_t seed = data[1];
    const uint8_t *bytes = data + 4;
    size_t rest = size - 4;
    bool over = false;
    while (rest > 0 && !over) {
        size_t piece = rest;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            piece = 1 + (seed >> 16) % 64;
            piece = piece < rest ? piece : rest;
        }
        if (!zws_buffer_append(&transport.receiveBuffer, bytes, piece)) {
            abort();
        }
        bytes += piece;
        rest -= piece;
        int result;
        while ((result = zws_process_frame(client, &transport, &error)) == 1) {
        }
        over = result != 0;
        if (!over && transport.receiveBuffer.length >= uint64_t{spec.max_message_bytes} + 14) {
            abort();  // what waits for more bytes is the start of one frame within the limit
        }
    }
    zws_buffer_free(&transport.receiveBuffer);
    zws_buffer_free(&transport.fragmentBuffer);
    close(pair[0]);
    close(pair[1]);
    zarno_websocket_error_free(&error);
    ov_value_release(&value);
    if (zarno_fuzz_live_values(runtime) != live) {
        abort();
    }
    return 0;
}
