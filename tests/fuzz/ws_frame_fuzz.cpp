// The shared WebSocket frame header decoder, fed any bytes whole and cut at every length: it
// never reads past what it is given, a decode of a prefix agrees with the decode of the whole
// for every field the prefix carries, and a header in the shortest length form encodes back to
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/net_ws_frame.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64) {
        size = 64;
    }
    ov_net_ws_header whole;
    const ov_net_ws_decode full = ov_net_ws_header_decode(data, size, &whole);
    for (size_t cut = 0; cut <= size; ++cut) {
        // A copy of exactly `cut` bytes, so that a read past them is caught by the sanitizer.
        uint8_t *prefix = static_cast<uint8_t *>(std::malloc(cut == 0 ? 1 : cut));
        if (cut != 0) {
            std::memcpy(prefix, data, cut);
        }
        ov_net_ws_header part;
        const ov_net_ws_decode decoded = ov_net_ws_header_decode(prefix, cut, &part);
        std::free(prefix);
        require(decoded <= full);
        if (decoded >= OV_NET_WS_PARTIAL) {
            require(part.fin == whole.fin && part.opcode == whole.opcode &&
                    part.reserved == whole.reserved && part.masked == whole.masked &&
                    part.length_code == whole.length_code);
        }
        if (decoded == OV_NET_WS_HEADER) {
            require(part.length == whole.length && part.size == whole.size &&
                    part.minimal == whole.minimal);
            require(part.size >= 2 && part.size <= 14);
        }
    }
    if (full == OV_NET_WS_HEADER && whole.minimal && whole.fin && !whole.reserved &&
        size >= whole.size) {
        uint8_t encoded[14];
        const size_t length = ov_net_ws_header_encode(encoded, whole.opcode, whole.length,
                                                      whole.masked ? data + whole.size - 4
                                                                   : nullptr);
        require(length == whole.size && length == ov_net_ws_header_size(whole.length, whole.masked));
        require(std::memcmp(encoded, data, length) == 0);
        uint8_t payload[16];
        uint8_t twice[16];
        const size_t n = size - whole.size < sizeof payload ? size - whole.size : sizeof payload;
        static const uint8_t kKey[4] = {0x12, 0x34, 0x56, 0x78};
        ov_net_ws_mask(payload, data + whole.size, n, kKey);
        ov_net_ws_mask(twice, payload, n, kKey);
        require(std::memcmp(twice, data + whole.size, n) == 0);
    }
    return 0;
}
