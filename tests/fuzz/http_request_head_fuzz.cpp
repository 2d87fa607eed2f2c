// The shared request-head parser under rules the first byte picks, on an exact copy of the rest
// so that a read past it is caught: every slice lies in the bytes, the headers stay within the
// room given, a whole-head read agrees with the header-by-header one, and a head read whole
// ends just after an empty line.
#include <cstdint>
#include <string>

#include "http_head_fuzz_rules.h"

using namespace http_head_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    parse_copied_head<ov_net_http_request_head>(
        data, size, ov_net_http_request_head_parse,
        [](const ov_net_http_request_head &head, const char *bytes, const char *end) {
            require_inside(head.line.method, bytes, end);
            require_inside(head.line.target, bytes, end);
        },
        [](const ov_net_http_rules &rules, const ov_net_http_request_head &head, const char *end) {
            if (head.count == 0) {
                return;
            }
            const ov_net_http_cursor cursor = {head.headers[0].name.bytes, end};
            std::string name(head.headers[0].name.bytes, head.headers[0].name.length);
            // Found, unless a NUL in the name cuts the text the lookup compares.
            ov_net_http_text value;
            if (name.find('\0') == std::string::npos) {
                require(ov_net_http_header_find(cursor, &rules, name.c_str(), &value));
            }
        });
    return 0;
}
