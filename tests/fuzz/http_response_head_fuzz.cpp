// The shared response-head parser under rules the first byte picks, on an exact copy of the
// rest so that a read past it is caught: the status line is of its shape whenever it is taken,
// every slice lies in the bytes, the headers stay within the room given and agree with the
// header-by-header read, and a head read whole ends just after an empty line.
#include <cstdint>
#include <cstring>

#include "http_head_fuzz_rules.h"

using namespace http_head_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    parse_copied_head<ov_net_http_response_head>(
        data, size, ov_net_http_response_head_parse,
        [](const ov_net_http_response_head &head, const char *bytes, const char *end) {
            require_inside(head.line.reason, bytes, end);
            require(head.line.status <= 999);
            if (head.line.version.bytes != nullptr) {
                require(head.line.version.length == 8 &&
                        std::memcmp(head.line.version.bytes, "HTTP/1.", 7) == 0);
            }
        },
        [](const ov_net_http_rules &, const ov_net_http_response_head &, const char *) {});
    return 0;
}
