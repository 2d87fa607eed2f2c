// Body framing of a final response: by Content-Length, by the chunked transfer coding with
// its trailer fields, or by the end of the connection, always under MaxResponseBytes.
//
// A chunked body as read here:
//
//   chunk-size line  hex digits [";" extension]        at most 4096 bytes
//   chunk data       exactly the size's bytes, then CR LF
//   ...
//   last chunk       "0" [";" extension]
//   trailer lines    token ":" value                   each at most 16384 bytes
//   empty line                                         trailers at most 65536 bytes in all
//
// The framing refuses rather than guesses: a message with both Transfer-Encoding and
// Content-Length, codings other than chunked, lengths that disagree, and an https body whose
// end is told only by the connection closing without close_notify (a cut that an attacker on
// the path can make) are errors, never a shorter body.
#include <cstdlib>
#include <cstring>

#include "network/url/http_internal.h"
#include "network/url/url_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Only space and tab are trimmed, so any other control byte stays in the item and fails the digit,
// hex or coding-name check that follows.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool protocol_error(zarno_url_error *error, const char *message) {
    return zur_fail(error, ZARNO_URL_PROTOCOL_ERROR, "ZUR4004", message);
}

bool body_too_large(zarno_url_error *error, uint64_t max_response_bytes) {
    zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR5001",
                  "HTTP response body exceeds MaxResponseBytes (%zu)",
                  static_cast<size_t>(max_response_bytes));
    return false;
}

// Makes room for `count` more bytes and the NUL after them.
bool body_reserve(zur_http_body *body, uint64_t count) {
    if (body->length > UINT64_MAX - 1 - count) {
        return false;
    }
    // The extra 1 holds the NUL, so even a count of 0 asks for one byte; that is how an empty body
    // can still get a buffer.
    const uint64_t needed = body->length + count + 1;
    if (needed <= body->capacity) {
        return true;
    }
    // Growth starts at 64 and doubles, which keeps reallocations few when a body arrives in many
    // reads: with capacity 64, length 60 and count 100, needed is 161 and the capacity goes 64,
    // 128, 256.
    uint64_t capacity = body->capacity == 0 ? 64 : body->capacity;
    while (capacity < needed) {
        // Past half the range doubling would wrap, so the capacity jumps straight to needed, which
        // also ends the loop.
        capacity = capacity > UINT64_MAX / 2 ? needed : capacity * 2;
    }
    // Where size_t is narrower than 64 bits, the cast below would cut the number and allocate too
    // little.
    if (capacity > SIZE_MAX) {
        return false;
    }
    // The result is held apart from body->data because a failed realloc leaves the old block
    // allocated; the body still owns it and its bytes. With null data the call acts as malloc.
    auto *grown = static_cast<char *>(std::realloc(body->data, static_cast<size_t>(capacity)));
    if (grown == nullptr) {
        return false;
    }
    body->data = grown;
    body->capacity = capacity;
    return true;
}

// Moves up to `count` unread bytes of the reader into the body.
uint64_t move_unread(zur_reader *reader, zur_http_body *body, uint64_t count) {
    // The caller must have reserved room for the bytes through body_reserve; nothing is checked
    // here. With 10 bytes unread and a count of 4, 4 are moved and 6 stay in the reader for
    // whatever comes next in the framing.
    const uint64_t unread = reader->end - reader->position;
    const uint64_t take = unread < count ? unread : count;
    std::memcpy(body->data + body->length, reader->data + reader->position, take);
    body->length += take;
    // This lands in the spare byte that body_reserve counts on top of the data.
    body->data[body->length] = '\0';
    reader->position += take;
    return take;
}

// One element of a comma-separated field value, blanks trimmed.
struct element {
    // Points into the field's value, so it is neither owned nor NUL-terminated; length must go
    // with it, and it lasts no longer than the response's fields.
    const char *begin;
    size_t length;
};

// An item made of blanks alone comes back with length 0, which the visitors treat as an empty list
// element.
element trimmed(const char *begin, const char *end) {
    while (begin < end && is_blank(*begin)) {
        ++begin;
    }
    while (end > begin && is_blank(end[-1])) {
        --end;
    }
    return {begin, static_cast<size_t>(end - begin)};
}

// Visits the comma-separated elements, blanks trimmed, of every field named `name` in order:
// visit(field value, element, first element of its field, last element of its field) answers
// false to stop, and each_element then answers false too.
template <typename Visit>
bool each_element(const zur_http_response *response, const char *name, Visit visit) {
    for (uint64_t i = 0; i < response->field_count; ++i) {
        // An exact comparison is enough because field names are stored in lower case; callers must
        // pass the name in lower case too.
        if (std::strcmp(response->fields[i].name, name) != 0) {
            continue;
        }
        const char *value = response->fields[i].value;
        const char *end = value + std::strlen(value);
        // The exit sits after the visit so that the piece behind the last comma is visited even
        // when empty: "5," gives "5" and then an empty last element, and an empty value gives one
        // empty element that is both first and last.
        for (const char *at = value;;) {
            const char *comma = static_cast<const char *>(std::memchr(at, ',', end - at));
            if (!visit(value, trimmed(at, comma != nullptr ? comma : end), at == value,
                       comma == nullptr)) {
                return false;
            }
            if (comma == nullptr) {
                break;
            }
            at = comma + 1;
        }
    }
    return true;
}

// The Content-Length fields: *present when there is any, *length their one agreed value.
bool content_length(const zur_http_response *response, bool *present, uint64_t *length,
                    zarno_url_error *error) {
    *present = false;
    *length = 0;
    // Repeats are accepted when they agree as numbers, within one field or across several: "5, 5"
    // and "5, 05" both give 5, while "5, 6" is refused. Since *present and *length are updated per
    // element, they mean something only when the whole walk succeeds.
    return each_element(
        response, "content-length", [&](const char *, element item, bool first, bool last) {
            // The position only picks the message: "5," ends in an empty element and is reported
            // as a bad list, while an empty value or ",5" is reported as a bad value.
            if (item.length == 0) {
                return protocol_error(
                    error, last && !first
                               ? "HTTP response contains an invalid Content-Length list"
                               : "HTTP response contains an invalid Content-Length value");
            }
            uint64_t number = 0;
            for (size_t k = 0; k < item.length; ++k) {
                const unsigned char c = static_cast<unsigned char>(item.begin[k]);
                // For a byte below '0' this wraps to a huge number, which is harmless because the
                // digit test on the next line short-circuits before digit is used.
                const uint64_t digit = static_cast<uint64_t>(c - '0');
                // The division tests number * 10 + digit against the 64-bit maximum without
                // computing it. With number at 1844674407370955161, a digit of 5 gives exactly the
                // maximum and passes, and a 6 is refused. Signs and inner blanks fail as
                // non-digits.
                if (!ov_ascii_is_digit(c) || number > (UINT64_MAX - digit) / 10) {
                    return protocol_error(error,
                                          "HTTP response contains an invalid Content-Length value");
                }
                number = number * 10 + digit;
            }
            if (*present && number != *length) {
                return protocol_error(error,
                                      "HTTP response contains conflicting Content-Length values");
            }
            *present = true;
            *length = number;
            return true;
        });
}

// The Transfer-Encoding fields read as one list: *present when there is any, *chunked when it
// ends with chunked.
bool transfer_coding(const zur_http_response *response, bool *present, bool *chunked,
                     zarno_url_error *error) {
    *present = false;
    *chunked = false;
    // The flags carry over from one field to the next, which is what makes several fields act as
    // one list.
    return each_element(
        response, "transfer-encoding", [&](const char *value, element item, bool, bool) {
            // Looks at the whole field value, not the element, so an empty field gets its own
            // message instead of the one for a stray comma.
            if (value[0] == '\0') {
                return protocol_error(error, "HTTP response contains an empty Transfer-Encoding");
            }
            if (item.length == 0) {
                return protocol_error(error,
                                      "HTTP response contains an invalid Transfer-Encoding list");
            }
            // Reached with *chunked set only if an earlier element was chunked, so anything after
            // it is refused, a second chunked included: "identity, chunked" passes and "chunked,
            // identity" does not.
            if (*chunked) {
                return protocol_error(error, "chunked must be the final HTTP transfer coding");
            }
            // Coding names match in any letter case. A list of identity alone leaves *present true
            // and *chunked false, and zur_http_read_body then refuses it.
            if (ov_ascii_iequal_text(item.begin, item.length, "chunked")) {
                *chunked = true;
            } else if (!ov_ascii_iequal_text(item.begin, item.length, "identity")) {
                return protocol_error(error, "unsupported HTTP transfer coding in response");
            }
            *present = true;
            return true;
        });
}

// The size of one chunk from its size line (extension ignored but checked for control bytes).
bool parse_chunk_size(const char *line, size_t length, uint64_t *size, zarno_url_error *error) {
    const char *semicolon = static_cast<const char *>(std::memchr(line, ';', length));
    size_t digits = semicolon != nullptr ? static_cast<size_t>(semicolon - line) : length;
    // Blanks between the digits and the semicolon or line end are dropped, so "1a ;x" reads as 26.
    // Leading blanks are kept and fail the hex check.
    while (digits > 0 && is_blank(line[digits - 1])) {
        --digits;
    }
    if (digits == 0) {
        return protocol_error(error, "chunked HTTP response contains an invalid chunk size");
    }
    uint64_t value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // A value above UINT64_MAX >> 4 has bits in its top four, which the next shift would lose.
        // Sixteen F digits still pass, a seventeenth is refused, and leading zeros cost nothing.
        if (!ov_ascii_is_xdigit(c) || value > (UINT64_MAX >> 4)) {
            return protocol_error(error, "chunked HTTP response contains an invalid chunk size");
        }
        // Lower-casing first lets one subtraction serve both cases: 'B' becomes 'b', then 1 + 10 =
        // 11.
        const uint64_t digit = ov_ascii_is_digit(c) ? c - '0' : (ov_ascii_to_lower(c) - 'a' + 10);
        value = (value << 4) | digit;
    }
    if (semicolon != nullptr) {
        for (const char *p = semicolon + 1; p < line + length; ++p) {
            // As unsigned, bytes from 0x80 up pass the test below; as a signed char they would be
            // negative and count as control bytes.
            const unsigned char c = static_cast<unsigned char>(*p);
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                return protocol_error(error,
                                      "chunk extension contains an invalid control character");
            }
        }
    }
    *size = value;
    return true;
}

// Reads lines until the empty one and stores each field in the response beside the header fields.
// Fields stored before a failure remain there for the caller to free.
bool read_trailers(zur_reader *reader, zur_http_response *response, zarno_url_error *error) {
    uint64_t section = 0;
    for (;;) {
        char *line = nullptr;
        size_t length = 0;
        if (zur_reader_read_line(reader, ZUR_MAX_LINE, &line, &length, error) < 0) {
            return false;
        }
        bool ok;
        if (section > UINT64_MAX - 2 - length) {
            ok = zur_fail(error, ZARNO_URL_LIMIT_EXCEEDED, "ZUR4003", "HTTP trailer size overflow");
        } else if ((section += length + 2) > ZUR_MAX_TRAILER_SECTION) {
            zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR4003",
                          "HTTP trailers exceed the %u-byte limit",
                          static_cast<unsigned>(ZUR_MAX_TRAILER_SECTION));
            ok = false;
        } else if (length == 0) {
            std::free(line);
            return true;
        } else {
            ok = zur_http_parse_header_line(line, length, response, true, error);
        }
        std::free(line);
        if (!ok) {
            return false;
        }
    }
}

}  // namespace

bool zur_reader_take_into_body(zur_reader *reader, zur_http_body *body, uint64_t count,
                               uint64_t max_response_bytes, zarno_url_error *error) {
    // The first test keeps the subtraction from wrapping. With a limit of 100 and 90 bytes held, a
    // count of 10 passes and 11 is refused, before any memory is taken.
    if (body->length > max_response_bytes || max_response_bytes - body->length < count) {
        return body_too_large(error, max_response_bytes);
    }
    // Room for the whole count is reserved once, so the loop below can move bytes as they arrive
    // without checking capacity again.
    if (!body_reserve(body, count)) {
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot allocate HTTP response body");
    }
    while (count > 0) {
        // Bytes already buffered, perhaps read along with the head, are used up before the
        // connection is read again.
        if (reader->end == reader->position) {
            const int filled = zur_reader_fill(reader, error);
            if (filled < 0) {
                return false;
            }
            if (filled == 0) {
                return zur_fail(error, ZARNO_URL_TRUNCATED_RESPONSE, "ZUR4005",
                                "HTTP response ended before the declared body was complete");
            }
            continue;
        }
        // move_unread takes at most count, so this cannot go below zero, and bytes beyond the
        // count stay unread.
        count -= move_unread(reader, body, count);
    }
    return true;
}

// Each round reads a size line, that many bytes and the CR LF after them, appending to the same
// body, so the limit applies to the sum of the chunks.
bool zur_http_read_chunked_body(zur_reader *reader, zur_http_response *response,
                                uint64_t max_response_bytes, zarno_url_error *error) {
    for (;;) {
        char *line = nullptr;
        size_t length = 0;
        if (zur_reader_read_line(reader, ZUR_MAX_CHUNK_SIZE_LINE, &line, &length, error) < 0) {
            return false;
        }
        uint64_t size = 0;
        const bool parsed =
            length == 0
                ? protocol_error(error, "chunked HTTP response contains an empty chunk-size line")
                : parse_chunk_size(line, length, &size, error);
        // The line is freed before the result is looked at, so success and failure both release
        // it.
        std::free(line);
        if (!parsed) {
            return false;
        }
        // The test is on the value, so "000" ends the body just as "0" does.
        if (size == 0) {
            return read_trailers(reader, response, error);
        }
        zur_http_body *body = &response->body;
        // The subtraction relies on the body never being longer than the limit, which
        // zur_reader_take_into_body ensures for every chunk before this one.
        if (max_response_bytes - body->length < size) {
            return body_too_large(error, max_response_bytes);
        }
        if (!zur_reader_take_into_body(reader, body, size, max_response_bytes, error)) {
            return false;
        }
        // Both bytes must be in the buffer before they are compared, since one read may end with
        // the CR and the next begin with the LF.
        while (reader->end - reader->position < 2) {
            const int filled = zur_reader_fill(reader, error);
            if (filled < 0) {
                return false;
            }
            if (filled == 0) {
                return zur_fail(error, ZARNO_URL_TRUNCATED_RESPONSE, "ZUR4005",
                                "chunked HTTP response ended before CRLF");
            }
        }
        // The data was consumed to its exact size, so these bytes show whether the size was true:
        // a chunk declared as 5 but carrying "abcdef" has 'f' where the CR belongs.
        if (reader->data[reader->position] != '\r' || reader->data[reader->position + 1] != '\n') {
            return protocol_error(error, "chunked HTTP response is missing CRLF after chunk data");
        }
        reader->position += 2;
    }
}

bool zur_http_read_close_delimited_body(zur_reader *reader, zur_http_response *response,
                                        uint64_t max_response_bytes, zarno_url_error *error) {
    zur_http_body *body = &response->body;
    for (;;) {
        // The first round handles what was buffered with the head; later rounds handle what each
        // fill added.
        const uint64_t unread = reader->end - reader->position;
        if (unread > 0) {
            // No length is declared here, so the limit is tested against each batch before it is
            // stored.
            if (max_response_bytes - body->length < unread) {
                return body_too_large(error, max_response_bytes);
            }
            if (!body_reserve(body, unread)) {
                return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                                "cannot allocate HTTP response body");
            }
            move_unread(reader, body, unread);
        }
        const int filled = zur_reader_fill(reader, error);
        if (filled < 0) {
            return false;
        }
        // Here the end of the stream is the normal end of the body, unlike in the counted readers,
        // where it means truncation.
        if (filled == 0) {
            break;
        }
    }
    // A clean and an unclean end both leave the loop the same way, so the flag must be checked
    // before the body is accepted.
    if (reader->unclean_tls_end) {
        return zur_fail(error, ZARNO_URL_TLS_ERROR, "ZUR3006",
                        "close-delimited HTTPS response ended without TLS close_notify; "
                        "response is incomplete");
    }
    // When the connection closed without sending a body byte nothing was reserved, so this gives
    // the empty body a non-null buffer.
    if (body->data == nullptr && !body_reserve(body, 0)) {
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot allocate HTTP response body");
    }
    return true;
}

bool zur_http_read_body(zur_reader *reader, zur_http_response *response,
                        uint64_t max_response_bytes, zarno_url_error *error) {
    bool has_length = false;
    uint64_t length = 0;
    bool has_coding = false;
    bool chunked = false;
    // Both headers are checked before either chooses the framing, so a malformed Content-Length
    // fails the response even when Transfer-Encoding is present.
    if (!content_length(response, &has_length, &length, error) ||
        !transfer_coding(response, &has_coding, &chunked, error)) {
        return false;
    }
    if (has_coding) {
        if (!chunked) {
            return protocol_error(error, "HTTP Transfer-Encoding does not end with chunked");
        }
        // Presence alone counts, whatever the value, so "Content-Length: 0" beside chunked is
        // refused as well.
        if (has_length) {
            return protocol_error(
                error, "HTTP response contains both Transfer-Encoding and Content-Length");
        }
        return zur_http_read_chunked_body(reader, response, max_response_bytes, error);
    }
    if (has_length) {
        if (length > max_response_bytes) {
            return body_too_large(error, max_response_bytes);
        }
        return zur_reader_take_into_body(reader, &response->body, length, max_response_bytes,
                                         error);
    }
    // With neither header, the body runs until the connection ends.
    return zur_http_read_close_delimited_body(reader, response, max_response_bytes, error);
}
