// The shared request-head parser under rules the first byte picks, on an exact copy of the rest
// so that a read past it is caught: every slice lies in the bytes, the headers stay within the
// room given, a whole-head read agrees with the header-by-header one, and a head read whole
// ends just after an empty line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_head_fuzz_rules.h"

using namespace http_head_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const ov_net_http_rules rules = rules_from(data[0]);
    const size_t length = size - 1;
    char *bytes = static_cast<char *>(std::malloc(length == 0 ? 1 : length));
    if (length != 0) {
        std::memcpy(bytes, data + 1, length);
    }
    const char *end = bytes + length;
    ov_net_http_header headers[8];
    ov_net_http_request_head head{};
    head.headers = headers;
    head.capacity = sizeof headers / sizeof headers[0];
    const ov_net_http_fault fault = ov_net_http_request_head_parse(bytes, length, &rules, &head);
    require(head.size <= length);
    require_inside(head.start_line, bytes, end);
    require_inside(head.line.method, bytes, end);
    require_inside(head.line.target, bytes, end);
    require_inside(head.line.version, bytes, end);
    if (head.line.version.bytes != nullptr) {
        check_headers(rules, headers, head.count, head.capacity, bytes, end,
                      after_start_line(rules, head.start_line.bytes + head.start_line.length,
                                       end));
    }
    if (fault == OV_NET_HTTP_OK) {
        require(head.size >= 2 && bytes[head.size - 1] == '\n');
        ov_net_http_text value;
        if (head.count > 0) {
            const ov_net_http_cursor cursor = {headers[0].name.bytes, end};
            std::string name(headers[0].name.bytes, headers[0].name.length);
            // Found, unless a NUL in the name cuts the text the lookup compares.
            if (name.find('\0') == std::string::npos) {
                require(ov_net_http_header_find(cursor, &rules, name.c_str(), &value));
            }
        }
    }
    std::free(bytes);
    return 0;
}
