// The response head writer of net_http_writer.h.
#include "net/net_http_writer.h"

#include <cstring>

namespace {

// Copies bytes after what was written, keeping room for the NUL that follows them.
void put(ov_net_http_head_writer *writer, const void *bytes, size_t length) {
    // Overflow is sticky: a shorter piece that would still fit must not follow one that was left
    // out.
    if (writer->overflow) {
        return;
    }
    // Equality is refused too, to leave a byte for the NUL: with capacity 10 and length 4, 5 bytes
    // fit and 6 do not. The subtraction cannot wrap, since length stays below capacity until an
    // overflow.
    if (length >= writer->capacity - writer->length) {
        writer->overflow = true;
        return;
    }
    std::memcpy(writer->bytes + writer->length, bytes, length);
    writer->length += length;
    writer->bytes[writer->length] = '\0';
}

void put_text(ov_net_http_head_writer *writer, const char *text) {
    put(writer, text, std::strlen(text));
}

void put_decimal(ov_net_http_head_writer *writer, uint64_t value) {
    // The largest uint64_t, 18446744073709551615, has 20 digits.
    char digits[20];
    size_t at = sizeof digits;
    // Digits are filled from the back, lowest first, and the body runs once even for 0, which
    // gives "0".
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(writer, digits + at, sizeof digits - at);
}

}  // namespace

// A capacity of 0 starts as overflow, so nothing is written to the room.
void ov_net_http_head_start(ov_net_http_head_writer *writer, char *room, size_t capacity,
                            unsigned status, const char *reason) {
    *writer = ov_net_http_head_writer{room, capacity, 0, capacity == 0};
    put(writer, "HTTP/1.1 ", 9);
    put_decimal(writer, status);
    put(writer, " ", 1);
    put_text(writer, reason);
    put(writer, "\r\n", 2);
}

void ov_net_http_head_field(ov_net_http_head_writer *writer, const char *name, const char *value) {
    put_text(writer, name);
    put(writer, ": ", 2);
    put_text(writer, value);
    put(writer, "\r\n", 2);
}

void ov_net_http_head_number(ov_net_http_head_writer *writer, const char *name, uint64_t value) {
    put_text(writer, name);
    put(writer, ": ", 2);
    put_decimal(writer, value);
    put(writer, "\r\n", 2);
}

size_t ov_net_http_head_finish(ov_net_http_head_writer *writer) {
    put(writer, "\r\n", 2);
    return writer->overflow ? 0 : writer->length;
}
