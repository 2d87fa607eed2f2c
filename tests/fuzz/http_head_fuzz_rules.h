// The rules and the bounds checks both HTTP head fuzz targets share: the first input byte picks
// the rules, so that every reader's strictness is explored from one corpus.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/net_http_head.h"

namespace http_head_fuzz {

inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

inline ov_net_http_rules rules_from(uint8_t bits) {
    ov_net_http_rules rules{};
    rules.lf_alone = (bits & 0x01) != 0;
    rules.lenient = (bits & 0x02) != 0;
    rules.refuse_nul = (bits & 0x04) != 0;
    rules.space_before_colon = (bits & 0x08) != 0;
    rules.refuse_controls = (bits & 0x10) != 0;
    rules.refuse_duplicates = (bits & 0x20) != 0;
    rules.max_name = (bits & 0x40) != 0 ? 8 : 0;
    rules.max_value = (bits & 0x80) != 0 ? 16 : 0;
    // A lookup checks no value, so its bound's bit is free to pick lines that keep a lone CR.
    rules.cr_in_line = rules.lenient && rules.lf_alone && (bits & 0x80) != 0;
    return rules;
}

inline void require_inside(ov_net_http_text text, const char *begin, const char *end) {
    if (text.bytes != nullptr) {
        require(text.bytes >= begin && text.bytes + text.length <= end);
    }
}

// A CR ends a line with its LF, so none stands inside what a line holds, unless the rules keep
// a lone one in the line.
inline void require_no_cr(const ov_net_http_rules &rules, ov_net_http_text text) {
    require(rules.cr_in_line || text.bytes == nullptr ||
            std::memchr(text.bytes, '\r', text.length) == nullptr);
}

// Where the header lines start once the start line [begin of head, line_end) has been read.
inline const char *after_start_line(const ov_net_http_rules &rules, const char *line_end,
                                    const char *end) {
    if (!rules.lf_alone) {
        return line_end + 2;
    }
    const char *at = line_end;
    at += at < end && *at == '\r' ? 1 : 0;
    at += at < end && *at == '\n' ? 1 : 0;
    return at;
}

// Every header a head parse reports lies in the bytes, holds no CR and keeps the rules, and
// reading the same bytes header by header gives the same headers.
inline void check_headers(const ov_net_http_rules &rules, const ov_net_http_header *headers,
                          size_t count, size_t capacity, const char *begin, const char *end,
                          const char *first_line) {
    require(count <= capacity);
    ov_net_http_cursor cursor = {first_line, end};
    for (size_t i = 0; i < count; ++i) {
        require_inside(headers[i].name, begin, end);
        require_inside(headers[i].value, begin, end);
        require_no_cr(rules, headers[i].name);
        require_no_cr(rules, headers[i].value);
        if (rules.max_name != 0 && !rules.lenient) {
            require(headers[i].name.length <= rules.max_name);
        }
        if (rules.max_value != 0 && !rules.lenient) {
            require(headers[i].value.length <= rules.max_value);
        }
        ov_net_http_header again;
        require(ov_net_http_header_next(&cursor, &rules, &again) == OV_NET_HTTP_OK);
        require(again.name.bytes == headers[i].name.bytes &&
                again.name.length == headers[i].name.length &&
                again.value.bytes == headers[i].value.bytes &&
                again.value.length == headers[i].value.length);
        if (rules.refuse_duplicates) {
            for (size_t j = 0; j < i; ++j) {
                require(!ov_net_http_text_iequal(headers[j].name, headers[i].name.bytes,
                                                 headers[i].name.length));
            }
        }
    }
}

// One input through a whole-head parser: the rules from the first byte, the rest copied exactly
// so that a read past it is caught, then the checks both heads share. `parse` fills a head
// whose headers are room for 8; `check_line` checks its start line, `check_read` a head read
// whole.
template <typename Head, typename Parse, typename CheckLine, typename CheckRead>
void parse_copied_head(const uint8_t *data, size_t size, Parse parse, CheckLine check_line,
                       CheckRead check_read) {
    if (size < 1) {
        return;
    }
    const ov_net_http_rules rules = rules_from(data[0]);
    const size_t length = size - 1;
    char *bytes = static_cast<char *>(std::malloc(length == 0 ? 1 : length));
    if (length != 0) {
        std::memcpy(bytes, data + 1, length);
    }
    const char *end = bytes + length;
    ov_net_http_header headers[8];
    Head head{};
    head.headers = headers;
    head.capacity = sizeof headers / sizeof headers[0];
    const ov_net_http_fault fault = parse(bytes, length, &rules, &head);
    require(head.size <= length);
    require_inside(head.start_line, bytes, end);
    require_no_cr(rules, head.start_line);
    require_inside(head.line.version, bytes, end);
    check_line(head, bytes, end);
    if (head.line.version.bytes != nullptr) {
        check_headers(rules, headers, head.count, head.capacity, bytes, end,
                      after_start_line(rules, head.start_line.bytes + head.start_line.length,
                                       end));
    }
    if (fault == OV_NET_HTTP_OK) {
        require(head.size >= 2 && bytes[head.size - 1] == '\n');
        check_read(rules, head, end);
    }
    std::free(bytes);
}

}  // namespace http_head_fuzz
