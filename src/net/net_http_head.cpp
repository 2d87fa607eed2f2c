/*
 * Splits HTTP/1.1 heads into slices of the caller's bytes. split_line finds where a line ends
 * under the caller's rules, ov_net_http_header_line_parse checks and cuts one header line, and
 * ov_net_http_header_next joins the two behind a cursor. parse_head runs the start-line parser it
 * is given and then read_headers, which pulls headers through that cursor until the empty line or
 * the first fault. ov_net_http_header_find walks the same cursor for one name and stores no list.
 * The slices are valid only while the caller's buffer is.
 */
#include "net/net_http_head.h"

#include <cstring>

#include "runtime/platform/platform.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_token_byte(unsigned char c) {
    // strchr also finds the NUL that ends its string, so without the test for '\0' a NUL byte
    // would pass as a token byte.
    return ov_ascii_is_alnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The parameter is unsigned so that bytes from 0x80 up pass; as negative chars they would be below
// 0x20 and count as controls.
bool is_control(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// The line at `at`: [at, *line_end), the next one at *next. A line ends at its first CR or LF.
// A CR must be followed by its LF (but under `cr_in_line`): a CR alone ends a line for some
// readers and not for others, so one that passed here could split or end a head differently for
// a proxy in front than for us. Strict lines must end in CR LF; with `lf_alone` a LF alone ends
// one too, and the bytes may also end a line (a lookup over a head cut before its empty line).
ov_net_http_fault split_line(const char *at, const char *end, const ov_net_http_rules *rules,
                             const char **line_end, const char **next) {
    const bool lf_alone = rules->lf_alone;
    if (at >= end)
        return OV_NET_HTTP_LINE_END;
    // cr_in_line has an effect only together with lf_alone. "a\rb\r\n" is then the one line
    // "a\rb": the CR before the LF is dropped and the other stays.
    if (lf_alone && rules->cr_in_line) {
        const char *feed = static_cast<const char *>(std::memchr(at, '\n', (size_t)(end - at)));
        // Without a LF the rest of the bytes is the last line, and a CR at its very end stays part
        // of it.
        if (feed == nullptr) {
            *line_end = end;
            *next = end;
            return OV_NET_HTTP_OK;
        }
        *line_end = feed > at && feed[-1] == '\r' ? feed - 1 : feed;
        *next = feed + 1;
        return OV_NET_HTTP_OK;
    }
    const char *c = at;
    while (c < end && *c != '\r' && *c != '\n')
        ++c;
    *line_end = c;
    if (c == end) {
        *next = end;
        return lf_alone ? OV_NET_HTTP_OK : OV_NET_HTTP_LINE_END;
    }
    if (*c == '\n') {
        *next = c + 1;
        return lf_alone ? OV_NET_HTTP_OK : OV_NET_HTTP_LINE_END;
    }
    // A CR as the last byte is a fault even with lf_alone, so a head cut between CR and LF does
    // not yield that last line.
    if (c + 1 == end || c[1] != '\n')
        return OV_NET_HTTP_LINE_END;
    *next = c + 2;
    return OV_NET_HTTP_OK;
}

// Blank bytes alone give an empty slice that still points into the line, not a null pointer.
ov_net_http_text trimmed(const char *begin, const char *end) {
    while (begin < end && is_blank(*begin))
        ++begin;
    while (end > begin && is_blank(end[-1]))
        --end;
    return {begin, (size_t)(end - begin)};
}

// The header lines after the start line that ends at `next`, into the caller's room.
ov_net_http_fault read_headers(const char *next, const char *end, const ov_net_http_rules *rules,
                               ov_net_http_header *headers, size_t capacity, size_t *count,
                               size_t *size, const char *base) {
    ov_net_http_cursor cursor = {next, end};
    *count = 0;
    for (;;) {
        ov_net_http_header header;
        ov_net_http_fault fault = ov_net_http_header_next(&cursor, rules, &header);
        if (fault == OV_NET_HTTP_END) {
            *size = (size_t)(cursor.at - base);
            return OV_NET_HTTP_OK;
        }
        // ov_net_http_header_next leaves the cursor at the start of a line it refuses, so the size
        // is the offset of that line from the head's first byte.
        if (fault != OV_NET_HTTP_OK) {
            *size = (size_t)(cursor.at - base);
            return fault;
        }
        // A name starts its line, so the faulty line is found from it.
        for (size_t i = 0; rules->refuse_duplicates && i < *count; ++i) {
            // Each new name is compared with all those stored before it, so the cost grows with
            // the square of the count, which capacity bounds. This runs before the room is
            // checked: a repeated name in a full array is reported as a duplicate, not as one too
            // many.
            if (ov_net_http_text_iequal(headers[i].name, header.name.bytes, header.name.length))
                fault = OV_NET_HTTP_DUPLICATE;
        }
        // The test comes after a header was read, so a head with exactly capacity headers passes:
        // its empty line ends the loop first. With capacity 0 the first header is the fault.
        if (fault == OV_NET_HTTP_OK && *count == capacity)
            fault = OV_NET_HTTP_TOO_MANY;
        if (fault != OV_NET_HTTP_OK) {
            *size = (size_t)(header.name.bytes - base);
            return fault;
        }
        headers[(*count)++] = header;
    }
}

}  // namespace

bool ov_net_http_text_iequal(ov_net_http_text text, const char *bytes, size_t length) {
    return ov_ascii_iequal_bytes(text.bytes, text.length, bytes, length);
}

ov_net_http_fault ov_net_http_request_line_parse(const char *line, size_t length,
                                                 ov_net_http_request_line *out) {
    const char *end = line + length;
    const char *first = static_cast<const char *>(std::memchr(line, ' ', length));
    *out = {};
    out->method = {line, first != nullptr ? (size_t)(first - line) : length};
    if (first == nullptr)
        return OV_NET_HTTP_START_LINE;
    const char *target = first + 1;
    const char *second =
        static_cast<const char *>(std::memchr(target, ' ', (size_t)(end - target)));
    out->target = {target, (size_t)((second != nullptr ? second : end) - target)};
    if (second == nullptr)
        return OV_NET_HTTP_START_LINE;
    // Later spaces stay in the version: "GET /a b HTTP/1.1" gives the target "/a" and the version
    // "b HTTP/1.1", and still returns OK. The caller has to compare the version to refuse such a
    // line.
    out->version = {second + 1, (size_t)(end - second - 1)};
    return OV_NET_HTTP_OK;
}

ov_net_http_fault ov_net_http_status_line_parse(const char *line, size_t length,
                                                ov_net_http_status_line *out) {
    *out = {};
    // 12 is the length of "HTTP/1.1 200", the shortest line taken. The length is tested first
    // because the later terms read up to line[11], and line[12] is read only when the line is
    // longer than that.
    const bool shape =
        length >= 12 &&
        (std::memcmp(line, "HTTP/1.0", 8) == 0 || std::memcmp(line, "HTTP/1.1", 8) == 0) &&
        line[8] == ' ' && ov_ascii_is_digit((unsigned char)line[9]) &&
        ov_ascii_is_digit((unsigned char)line[10]) && ov_ascii_is_digit((unsigned char)line[11]) &&
        (length == 12 || line[12] == ' ');
    if (!shape)
        return OV_NET_HTTP_START_LINE;
    out->version = {line, 8};
    out->status = (uint32_t)((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
    // Index 12 is the space after the status, so a reason starts at 13. A line of exactly 12 bytes
    // has no such space, and begin equals end for an empty reason.
    size_t begin = length > 12 ? 13 : 12;
    size_t end = length;
    while (end > begin && is_blank(line[end - 1]))
        --end;
    out->reason = {line + begin, end - begin};
    for (size_t i = begin; i < end; ++i) {
        if (is_control((unsigned char)line[i]))
            return OV_NET_HTTP_VALUE;
    }
    return OV_NET_HTTP_OK;
}

ov_net_http_fault ov_net_http_header_line_parse(const char *line, size_t length,
                                                const ov_net_http_rules *rules,
                                                ov_net_http_header *out) {
    const char *end = line + length;
    // Lenient parsing skips the NUL, length and byte checks of the other rules. Only the value is
    // trimmed, and ": x" is taken with an empty name.
    if (rules->lenient) {
        const char *colon = static_cast<const char *>(std::memchr(line, ':', length));
        if (colon == nullptr)
            return OV_NET_HTTP_NO_COLON;
        out->name = {line, (size_t)(colon - line)};
        out->value = trimmed(colon + 1, end);
        return OV_NET_HTTP_OK;
    }
    // This goes before the other checks so that a NUL in a name is reported as OV_NET_HTTP_NUL and
    // not as a bad name byte.
    if (rules->refuse_nul && std::memchr(line, '\0', length) != nullptr)
        return OV_NET_HTTP_NUL;
    if (length == 0 || is_blank(line[0]))
        return OV_NET_HTTP_FOLDED;
    const char *colon = static_cast<const char *>(std::memchr(line, ':', length));
    if (colon == nullptr || colon == line)
        return OV_NET_HTTP_NO_COLON;
    const char *name_end = colon;
    // Without this rule the blank stays in the name and fails the token check below: "Host : a" is
    // then OV_NET_HTTP_NAME, and with the rule its name is "Host".
    if (rules->space_before_colon) {
        while (name_end > line && is_blank(name_end[-1]))
            --name_end;
    }
    const size_t name_length = (size_t)(name_end - line);
    if (rules->max_name != 0 && name_length > rules->max_name)
        return OV_NET_HTTP_NAME;
    // The name has at least one byte here: the colon is not first and line[0] is not blank, so the
    // trimming above stops at line[0] at the latest.
    for (size_t i = 0; i < name_length; ++i) {
        if (!is_token_byte((unsigned char)line[i]))
            return OV_NET_HTTP_NAME;
    }
    const ov_net_http_text value = trimmed(colon + 1, end);
    if (rules->max_value != 0 && value.length > rules->max_value)
        return OV_NET_HTTP_VALUE;
    if (rules->refuse_controls) {
        for (size_t i = 0; i < value.length; ++i) {
            if (is_control((unsigned char)value.bytes[i]))
                return OV_NET_HTTP_VALUE;
        }
    }
    // Under strict rules `out` is written only here, after the checks, so a refused line leaves it
    // as it was.
    out->name = {line, name_length};
    out->value = value;
    return OV_NET_HTTP_OK;
}

ov_net_http_fault ov_net_http_header_next(ov_net_http_cursor *cursor,
                                          const ov_net_http_rules *rules,
                                          ov_net_http_header *out) {
    for (;;) {
        const char *line_end = nullptr;
        const char *next = nullptr;
        const ov_net_http_fault split =
            split_line(cursor->at, cursor->end, rules, &line_end, &next);
        if (split != OV_NET_HTTP_OK)
            return split;
        const char *line = cursor->at;
        // The cursor moves before the line is judged, so at the empty line it already stands on
        // the first byte after the head.
        cursor->at = next;
        if (line_end == line)
            return OV_NET_HTTP_END;
        const ov_net_http_fault fault =
            ov_net_http_header_line_parse(line, (size_t)(line_end - line), rules, out);
        // A lenient line without a colon goes round the loop to the next line. Other faults put
        // the cursor back on the refused line, so calling again with the same rules gives the same
        // fault rather than skipping it.
        if (!(fault == OV_NET_HTTP_NO_COLON && rules->lenient)) {
            if (fault != OV_NET_HTTP_OK)
                cursor->at = line;
            return fault;
        }
    }
}

// The cursor is a copy, so the caller's own does not move and several names can be looked up from
// one place. *value is written only when the name is found.
bool ov_net_http_header_find(ov_net_http_cursor cursor, const ov_net_http_rules *rules,
                             const char *name, ov_net_http_text *value) {
    const size_t name_length = std::strlen(name);
    ov_net_http_header header;
    while (ov_net_http_header_next(&cursor, rules, &header) == OV_NET_HTTP_OK) {
        if (ov_net_http_text_iequal(header.name, name, name_length)) {
            *value = header.value;
            return true;
        }
    }
    return false;
}

namespace {

// A whole head: its start line by `parse_line`, then the headers into the caller's room.
template <typename Head, typename LineParser>
ov_net_http_fault parse_head(const char *bytes, size_t length, const ov_net_http_rules *rules,
                             Head *head, LineParser parse_line) {
    // These are cleared first because a fault in the start line returns before read_headers sets
    // them: a size of 0 then points at the start line. The headers pointer and capacity are the
    // caller's input and are left alone.
    head->count = 0;
    head->size = 0;
    head->line = {};
    const char *end = bytes + length;
    const char *line_end = nullptr;
    const char *next = nullptr;
    const ov_net_http_fault split = split_line(bytes, end, rules, &line_end, &next);
    if (split != OV_NET_HTTP_OK)
        return split;
    head->start_line = {bytes, (size_t)(line_end - bytes)};
    const ov_net_http_fault fault = parse_line(bytes, head->start_line.length, &head->line);
    if (fault != OV_NET_HTTP_OK)
        return fault;
    return read_headers(next, end, rules, head->headers, head->capacity, &head->count,
                        &head->size, bytes);
}

}  // namespace

ov_net_http_fault ov_net_http_request_head_parse(const char *bytes, size_t length,
                                                 const ov_net_http_rules *rules,
                                                 ov_net_http_request_head *head) {
    return parse_head(bytes, length, rules, head, ov_net_http_request_line_parse);
}

ov_net_http_fault ov_net_http_response_head_parse(const char *bytes, size_t length,
                                                  const ov_net_http_rules *rules,
                                                  ov_net_http_response_head *head) {
    return parse_head(bytes, length, rules, head, ov_net_http_status_line_parse);
}
