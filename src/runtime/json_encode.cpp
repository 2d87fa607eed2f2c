// JSON encoding: one recursive pass over the value, writing into one growing buffer.
//
// The buffer is written through an inline cursor rather than the shared text buffer: encoding
// appends a few bytes per value, and a call per append would dominate large documents. It
// starts at 128 bytes and doubles; a doubling that does not fit in the memory room
// (ov_memory_resize), or that the allocator refuses, fails the encoding like any other error.
// Only the first error of an encoding is kept: the recursion stops at it, so a value whose
// text would not fit (shared structure prints each shared part once per path) costs the
// writing of what fits and no more.
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/decimal.h"
#include "runtime/json.h"
#include "runtime/platform/platform.h"
#include "runtime/text_format.h"
#include "runtime/value.h"

namespace {

struct json_writer {
    char *data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    char *error = nullptr;  // the first failure, system heap

    // Room for `extra` more bytes and the NUL; NULL, with the failure kept, when the buffer
    // cannot grow (after a failure, writes within the room it has are harmless: the text is
    // dropped).
    char *reserve(size_t extra) {
        if (length + extra + 1 > capacity) [[unlikely]] {
            return grow(extra);
        }
        return data + length;
    }
    char *grow(size_t extra);
    void put(char c) {
        if (char *out = reserve(1)) [[likely]] {
            *out = c;
            length++;
        }
    }
    void put(const char *bytes, size_t n) {
        if (n == 0) {
            return;
        }
        if (char *out = reserve(n)) [[likely]] {
            std::memcpy(out, bytes, n);
            length += n;
        }
    }

    bool fail(const char *format, ...) __attribute__((format(printf, 2, 3)));
};

char *json_writer::grow(size_t extra) {
    if (error != nullptr) {
        return nullptr;
    }
    const size_t needed = length + extra + 1;
    if (needed <= capacity) {
        return data + length;
    }
    size_t grown = capacity == 0 ? 128 : capacity;
    while (grown < needed) {
        grown = grown > SIZE_MAX / 2 ? needed : grown * 2;
    }
    void *moved = ov_memory_resize(data, capacity, grown);
    if (moved == nullptr) {
        fail("JSON text of more than %zu bytes does not fit in the memory left", length);
        return nullptr;
    }
    data = static_cast<char *>(moved);
    capacity = grown;
    return data + length;
}

// Keeps the first failure; its message is whole, however long.
bool json_writer::fail(const char *format, ...) {
    if (error != nullptr) {
        return false;
    }
    va_list args;
    va_start(args, format);
    error = ov_text_vformat("JSON operation failed", format, args);
    va_end(args);
    return false;
}

// Bytes the encoder writes unchanged: 0x20 and up, except the quote and the backslash.
constexpr bool plain_byte(unsigned char c) {
    return c >= 0x20 && c != '"' && c != '\\';
}

// The first byte of [p, end) the encoder must escape, else end: eight bytes at a time, each
// tested for the quote, the backslash and the control bytes below 0x20 at once.
const unsigned char *scan_plain(const unsigned char *p, const unsigned char *end) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        // A byte's high bit is set where it is below 0x20 or where it equals the quote or the
        // backslash (the zero-byte test on the word xored with each); bytes of 0x80 and up
        // clear it with the ~word.
        const uint64_t quote = word ^ (kOnes * '"');
        const uint64_t backslash = word ^ (kOnes * '\\');
        const uint64_t special = ((word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) &
                                 ~word & kHighs;
        if (special != 0) {
            break;
        }
        p += 8;
    }
    while (p < end && plain_byte(*p)) {
        ++p;
    }
    return p;
}

// Writes the escape of a byte that plain_byte refuses at `out` (room for six bytes) and
// returns its length.
size_t escape_byte(unsigned char c, char *out) {
    static const char hex[] = "0123456789abcdef";
    char short_form = 0;
    switch (c) {
        case '"': short_form = '"'; break;
        case '\\': short_form = '\\'; break;
        case '\b': short_form = 'b'; break;
        case '\t': short_form = 't'; break;
        case '\n': short_form = 'n'; break;
        case '\f': short_form = 'f'; break;
        case '\r': short_form = 'r'; break;
        default: break;
    }
    out[0] = '\\';
    if (short_form != 0) {
        out[1] = short_form;
        return 2;
    }
    const char unicode[5] = {'u', '0', '0', hex[c >> 4], hex[c & 15]};
    std::memcpy(out + 1, unicode, sizeof unicode);
    return 6;
}

void encode_string(json_writer &w, const char *bytes, size_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *end = p + length;
    // Most texts need no escape: one reservation and one copy, quotes included.
    const unsigned char *first = scan_plain(p, end);
    if (first == end) {
        char *out = w.reserve(length + 2);
        if (out == nullptr) {
            return;
        }
        out[0] = '"';
        if (length != 0) {
            std::memcpy(out + 1, bytes, length);
        }
        out[length + 1] = '"';
        w.length += length + 2;
        return;
    }
    w.put('"');
    while (p < end) {
        const unsigned char *run = p;
        p = scan_plain(p, end);
        w.put(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
        if (p == end) {
            break;
        }
        char *slot = w.reserve(6);
        if (slot == nullptr) {
            return;
        }
        w.length += escape_byte(*p++, slot);
    }
    w.put('"');
}

void encode_integer(json_writer &w, int64_t value) {
    if (char *out = w.reserve(24)) {
        w.length += static_cast<size_t>(std::to_chars(out, out + 24, value).ptr - out);
    }
}

bool encode_number(json_writer &w, double value) {
    if (!std::isfinite(value)) {
        return w.fail("JSON cannot encode NaN or Infinity");
    }
    if (value == 0) {
        w.put('0');  // also negative zero
        return true;
    }
    // to_chars with a precision is printf's %.17g in the C locale, whatever the process locale.
    if (char *out = w.reserve(32)) {
        auto result = std::to_chars(out, out + 32, value, std::chars_format::general, 17);
        w.length += static_cast<size_t>(result.ptr - out);
    }
    return true;
}

void encode_decimal(json_writer &w, const ov_value *value) {
    char *text = ov_decimal_to_string(value);
    if (text != nullptr) {
        w.put(text, std::strlen(text));
        std::free(text);
    }
}

bool encode_value(json_writer &w, const ov_value *value, int depth) {
    if (depth > OV_JSON_MAX_DEPTH) {
        return w.fail("JSON nesting exceeds %d levels", OV_JSON_MAX_DEPTH);
    }
    if (value == nullptr) {
        w.put("null", 4);
        return true;
    }
    switch (value->kind) {
        case OV_VALUE_NULL:
            w.put("null", 4);
            return true;
        case OV_VALUE_LOGICAL:
            if ((value->as.logical & 0xFF) != 0) {
                w.put("true", 4);
            } else {
                w.put("false", 5);
            }
            return true;
        case OV_VALUE_INTEGER:
            encode_integer(w, value->as.integer);
            return true;
        case OV_VALUE_NUMBER:
            return encode_number(w, value->as.number);
        case OV_VALUE_DECIMAL:
            encode_decimal(w, value);
            return true;
        case OV_VALUE_STRING:
        case OV_VALUE_DATE:
        case OV_VALUE_DATETIME:
            encode_string(w, ov_value_string_data(value), ov_value_string_length(value));
            return true;
        case OV_VALUE_ARRAY: {
            w.put('[');
            uint64_t count = ov_array_count(value);
            for (uint64_t i = 0; i < count; ++i) {
                if (i != 0) {
                    w.put(',');
                }
                if (!encode_value(w, ov_array_at(value, i), depth + 1) || w.error != nullptr) {
                    return false;
                }
            }
            w.put(']');
            return w.error == nullptr;
        }
        case OV_VALUE_MAP: {
            w.put('{');
            uint64_t count = ov_map_count(value);
            for (uint64_t i = 0; i < count; ++i) {
                const ov_map_entry *entry = ov_map_entry_item(value, i);
                if (entry->key.kind != OV_VALUE_STRING) {
                    return w.fail("JSON object keys must be STRING values");
                }
                if (i != 0) {
                    w.put(',');
                }
                encode_string(w, ov_value_string_data(&entry->key),
                              ov_value_string_length(&entry->key));
                w.put(':');
                if (!encode_value(w, &entry->value, depth + 1) || w.error != nullptr) {
                    return false;
                }
            }
            w.put('}');
            return w.error == nullptr;
        }
        case OV_VALUE_CODEBLOCK:
        case OV_VALUE_OBJECT:
        case OV_VALUE_ERROR:
            return w.fail("JSON cannot encode %s values", ov_value_kind_name(value->kind));
        default:
            return w.fail("JSON cannot encode value kind %s", ov_value_kind_name(value->kind));
    }
}

}  // namespace

bool ov_json_encode_value(const ov_value *value, char **text_out, char **error_out) {
    if (text_out != nullptr) {
        *text_out = nullptr;
    }
    if (error_out != nullptr) {
        *error_out = nullptr;
    }
    json_writer w;
    bool ok = w.reserve(0) != nullptr && encode_value(w, value, 0) && w.error == nullptr;
    if (!ok) {
        std::free(w.data);
        if (error_out != nullptr) {
            *error_out = w.error;
        } else {
            std::free(w.error);
        }
        return false;
    }
    w.data[w.length] = '\0';
    if (text_out != nullptr) {
        *text_out = w.data;
    } else {
        std::free(w.data);
    }
    return true;
}

char *ov_json_quote_into(char *out, const char *bytes, size_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *end = p + length;
    *out++ = '"';
    while (p < end) {
        const unsigned char *run = p;
        p = scan_plain(p, end);
        if (p != run) {
            std::memcpy(out, run, static_cast<size_t>(p - run));
            out += p - run;
        }
        if (p == end) {
            break;
        }
        out += escape_byte(*p++, out);
    }
    *out++ = '"';
    return out;
}
