// JSON decoding: one recursive pass over the text that builds values directly, with no tree in
// between.
//
// The reader keeps one cursor. On the first failure it records the cursor's offset and a
// message and every level returns false at once, releasing what it built; nothing past the
// failure is read. Where the cursor stands for each failure:
//   number errors, "expected a JSON value", nesting    the first byte of the token
//   ',' ']' '}' ':' and key errors, trailing content    the offending byte (end of text)
//   unterminated string or escape                      the end of the text
//   unescaped control character, invalid escape        just after the offending byte
//   bad \u digit                                       that digit
//   surrogate errors                                   just after the escape's digits
//
// The text is NUL-terminated: its length is taken once, the single-byte lookahead relies on the
// terminator, and the block scan of string bodies stays inside the length.
//
// Memory is charged as the value is built: every node, table and text the decoding makes is
// counted (its size and the allocator's overhead, as near as the decoder can tell), against
// the caller's bound and, a step at a time, against the memory room (ov_memory_fits). A text
// of a few megabytes may decode to forty times its size (`[{},{},...]`: a MAP node for every
// three bytes), so the bound is what keeps one document from taking the memory every other
// request and value needs; nothing here is fatal.
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "runtime/json.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t kDetailMax = 383;   // longest inner message kept
constexpr size_t kMessageMax = 511;  // longest whole message kept

// What the allocator adds to each block, as charged.
constexpr uint64_t kBlockOverhead = 16;
// The decoded bytes between two looks at the memory room.
constexpr uint64_t kRoomStep = uint64_t{4} << 20;

// Object keys repeat from one object to the next ("id", "name" ...). STRING values are
// immutable, so one value per distinct short key is shared by every object that uses it,
// which spares an allocation pair per repeated key. The cache holds one reference per entry
// and drops them when the decoding ends; a full slot is simply overwritten.
struct key_cache {
    static constexpr size_t kSlots = 256;
    static constexpr size_t kMaxLength = 32;
    struct slot {
        uint64_t hash;
        ov_value value;  // STRING, one reference; NULL when empty
    };
    slot slots[kSlots] = {};

    ~key_cache() {
        for (slot &s : slots) {
            ov_value_release(&s.value);
        }
    }

    static uint64_t hash_of(const char *bytes, size_t length) {
        uint64_t h = 1469598103934665603u;  // FNV-1a
        for (size_t i = 0; i < length; ++i) {
            h = (h ^ static_cast<unsigned char>(bytes[i])) * 1099511628211u;
        }
        return h;
    }

    // A STRING holding the bytes, shared with earlier keys of the same bytes; `made` tells
    // whether a new one was made. False when the memory is refused.
    bool get(const char *bytes, size_t length, ov_value *out, bool *made) {
        *made = true;
        if (length > kMaxLength) {
            return ov_value_string_in(nullptr, bytes, length, out);
        }
        uint64_t h = hash_of(bytes, length);
        slot &s = slots[h % kSlots];
        if (s.value.kind == OV_VALUE_STRING && s.hash == h &&
            ov_value_string_length(&s.value) == length &&
            std::memcmp(ov_value_string_data(&s.value), bytes, length) == 0) {
            *made = false;
            *out = ov_value_copy(s.value);
            return true;
        }
        ov_value_release(&s.value);
        if (!ov_value_string_in(nullptr, bytes, length, &s.value)) {
            return false;
        }
        s.hash = h;
        *out = ov_value_copy(s.value);
        return true;
    }
};

struct json_reader {
    const char *text;
    const char *end;
    const char *p;
    int depth = 0;
    char *scratch = nullptr;  // unescaped string bytes; grows by doubling from 128
    size_t scratch_capacity = 0;
    key_cache *keys = nullptr;  // NULL: keys are not shared
    // The elements of the arrays being read, innermost last (one reference each): an array
    // gets its items in one allocation of the right size when its ']' is read, instead of
    // growing item by item.
    ov_value *elements = nullptr;
    size_t element_count = 0;
    size_t element_capacity = 0;
    bool failed = false;
    ov_json_decode_status status = OV_JSON_DECODE_OK;  // of the failure
    size_t error_offset = 0;
    char detail[kDetailMax + 1] = {};
    // The charge (see the top of the file).
    uint64_t max_bytes = 0;  // 0: the room alone
    uint64_t charged = 0;
    uint64_t next_room_check = kRoomStep;

    ~json_reader() {
        drop_elements(0);
        std::free(elements);
        std::free(scratch);
    }

    // False, with `value` released, when the memory is refused: the read then fails with
    // its out-of-memory error instead of ending the process.
    bool push_element(ov_value value) {
        if (element_count == element_capacity) {
            const size_t capacity = element_capacity == 0 ? 64 : element_capacity * 2;
            void *grown = ov_memory_resize(elements, element_capacity * sizeof(ov_value),
                                           capacity * sizeof(ov_value));
            if (grown == nullptr) {
                ov_value_release(&value);
                return false;
            }
            elements = static_cast<ov_value *>(grown);
            element_capacity = capacity;
        }
        elements[element_count++] = value;
        return true;
    }

    // Releases the elements from `base` on (an array that failed).
    void drop_elements(size_t base) {
        while (element_count > base) {
            ov_value_release(&elements[--element_count]);
        }
    }

    bool fail(const char *at, const char *format, ...) __attribute__((format(printf, 3, 4)));
    bool too_large(const char *at);

    // Counts `bytes` of the value being built; false, with the failure recorded, when they pass
    // the bound or the room.
    bool charge(uint64_t bytes) {
        charged += bytes;
        if (max_bytes != 0 && charged > max_bytes) {
            return too_large(p);
        }
        if (charged >= next_room_check) {
            next_room_check = charged + kRoomStep;
            if (!ov_memory_fits(kRoomStep)) {
                return too_large(p);
            }
        }
        return true;
    }

    void skip_whitespace() {
        while (ov_ascii_is_space(static_cast<unsigned char>(*p))) {
            ++p;
        }
    }

    // Room for `extra` more unescaped bytes after `used`; NULL, with the failure recorded,
    // when the memory is refused.
    char *scratch_room(size_t used, size_t extra) {
        if (used + extra > scratch_capacity) {
            size_t grown = scratch_capacity == 0 ? 128 : scratch_capacity;
            while (grown < used + extra) {
                grown *= 2;
            }
            void *moved = ov_memory_resize(scratch, scratch_capacity, grown);
            if (moved == nullptr) {
                too_large(p);
                return nullptr;
            }
            scratch = static_cast<char *>(moved);
            scratch_capacity = grown;
        }
        return scratch + used;
    }
};

bool json_reader::fail(const char *at, const char *format, ...) {
    if (!failed) {
        failed = true;
        status = OV_JSON_DECODE_INVALID;
        error_offset = static_cast<size_t>(at - text);
        va_list args;
        va_start(args, format);
        std::vsnprintf(detail, sizeof detail, format, args);
        va_end(args);
    }
    return false;
}

bool json_reader::too_large(const char *at) {
    if (failed) {
        return false;
    }
    if (max_bytes != 0 && charged > max_bytes) {
        fail(at, "the decoded value is too large: it needs more than %llu bytes",
             static_cast<unsigned long long>(max_bytes));
    } else {
        fail(at, "the decoded value is too large for the memory left (%llu bytes built)",
             static_cast<unsigned long long>(charged));
    }
    status = OV_JSON_DECODE_TOO_LARGE;
    return false;
}

bool is_digit(char c) {
    return ov_ascii_is_digit(static_cast<unsigned char>(c));
}

// Four hex digits at r.p; the cursor ends after them, or at the first bad digit.
bool read_hex4(json_reader &r, uint32_t *out) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(*r.p);
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return r.fail(r.p, "invalid Unicode escape");
        }
        value = value * 16 + digit;
        ++r.p;
    }
    *out = value;
    return true;
}

size_t put_utf8(char *out, uint32_t cp) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Releases a value whose charge failed; false, for the failing path's return.
bool release_failed(ov_value *value) {
    ov_value_release(value);
    return false;
}

// The cursor stands after a backslash and 'u'; reads the escape (and the low half of a
// surrogate pair) and appends its UTF-8 bytes to the scratch buffer at *used.
bool read_unicode_escape(json_reader &r, size_t *used) {
    // Set by read_hex4 whenever it succeeds; given a value here so that an optimizing build
    // need not prove it.
    uint32_t cp = 0;
    if (!read_hex4(r, &cp)) {
        return false;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return r.fail(r.p, "unexpected low surrogate");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (r.p[0] != '\\' || r.p[1] != 'u') {
            return r.fail(r.p, "high surrogate is not followed by a low surrogate");
        }
        r.p += 2;
        uint32_t low = 0;
        if (!read_hex4(r, &low)) {
            return false;
        }
        if (low < 0xDC00 || low > 0xDFFF) {
            return r.fail(r.p, "invalid low surrogate");
        }
        cp = 0x10000 + (cp - 0xD800) * 1024 + (low - 0xDC00);
    }
    char *room = r.scratch_room(*used, 4);
    if (room == nullptr) {
        return false;
    }
    *used += put_utf8(room, cp);
    return true;
}

// Advances past bytes that need no attention inside a string: anything but the quote, the
// backslash and bytes below 0x20 (the terminating NUL among them).
const char *scan_plain(const char *p, const char *end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
            _mm_cmpeq_epi8(_mm_max_epu8(chunk, control_max), control_max));
        int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
        p += 16;
    }
#else
    (void)end;
#endif
    for (;;) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) {
            return p;
        }
        ++p;
    }
}

// The cursor stands on the opening quote; on success it ends after the closing quote. An
// object key without escapes may come from the key cache.
bool read_string(json_reader &r, ov_value *out, bool is_key = false) {
    const char *start = ++r.p;
    r.p = scan_plain(start, r.end);
    if (*r.p == '"') {
        size_t length = static_cast<size_t>(r.p - start);
        bool made = true;
        const bool ok = is_key && r.keys != nullptr
                            ? r.keys->get(start, length, out, &made)
                            : ov_value_string_in(nullptr, start, length, out);
        if (!ok) {
            return r.too_large(start - 1);
        }
        ++r.p;
        return !made || r.charge(sizeof(ov_string_node) + length + 1 + 2 * kBlockOverhead) ||
               release_failed(out);
    }
    size_t used = static_cast<size_t>(r.p - start);
    if (used != 0) {
        char *room = r.scratch_room(0, used);
        if (room == nullptr) {
            return false;
        }
        std::memcpy(room, start, used);
    }
    for (;;) {
        const char *run = r.p;
        r.p = scan_plain(run, r.end);
        size_t n = static_cast<size_t>(r.p - run);
        if (n != 0) {
            char *room = r.scratch_room(used, n);
            if (room == nullptr) {
                return false;
            }
            std::memcpy(room, run, n);
            used += n;
        }
        unsigned char c = static_cast<unsigned char>(*r.p);
        if (c == '"') {
            ++r.p;
            if (!ov_value_string_in(nullptr, r.scratch, used, out)) {
                return r.too_large(r.p);
            }
            return r.charge(sizeof(ov_string_node) + used + 1 + 2 * kBlockOverhead) ||
                   release_failed(out);
        }
        if (c == '\0') {
            return r.fail(r.p, "unterminated string");
        }
        if (c < 0x20) {
            return r.fail(r.p + 1, "unescaped control character in string");
        }
        // A backslash.
        char letter = r.p[1];
        if (letter == '\0') {
            return r.fail(r.p + 1, "unterminated escape sequence");
        }
        r.p += 2;
        char simple;
        switch (letter) {
            case '"':
                simple = '"';
                break;
            case '\\':
                simple = '\\';
                break;
            case '/':
                simple = '/';
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            case 'u':
                if (!read_unicode_escape(r, &used)) {
                    return false;
                }
                continue;
            default:
                return r.fail(r.p, "invalid escape sequence '\\%c'", letter);
        }
        char *room = r.scratch_room(used, 1);
        if (room == nullptr) {
            return false;
        }
        *room = simple;
        ++used;
    }
}

// A number per the JSON grammar. Without fraction and exponent, a value that fits in 64 bits
// is an INTEGER; anything else is read as a double.
bool read_number(json_reader &r, ov_value *out) {
    const char *start = r.p;
    const char *p = start;
    bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    const char *digits = p;
    if (*p == '0') {
        ++p;
        if (is_digit(*p)) {
            return r.fail(start, "leading zero in number");
        }
    } else if (is_digit(*p)) {
        while (is_digit(*p)) {
            ++p;
        }
    } else {
        return r.fail(start, "expected digit after '-' in number");
    }
    const char *digits_end = p;
    bool integral = true;
    if (*p == '.') {
        ++p;
        if (!is_digit(*p)) {
            return r.fail(start, "expected digit after decimal point");
        }
        while (is_digit(*p)) {
            ++p;
        }
        integral = false;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') {
            ++p;
        }
        if (!is_digit(*p)) {
            return r.fail(start, "expected exponent digits");
        }
        while (is_digit(*p)) {
            ++p;
        }
        integral = false;
    }
    if (integral && digits_end - digits <= 19) {
        // 19 digits can still pass 2^63; the check below keeps exactly the fitting ones.
        uint64_t magnitude = 0;
        for (const char *d = digits; d < digits_end; ++d) {
            magnitude = magnitude * 10 + static_cast<uint64_t>(*d - '0');
        }
        uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
        if (magnitude <= limit) {
            int64_t value =
                negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
            *out = ov_value_integer(value);
            r.p = p;
            return true;
        }
    }
    // from_chars is locale-free, reports overflow and underflow to zero as out of range, and
    // keeps subnormal results (so 5e-324, which the encoder writes, reads back).
    double value = 0;
    auto result = std::from_chars(start, p, value);
    if (result.ec != std::errc() || result.ptr != p) {
        return r.fail(start, "number is outside the supported range");
    }
    *out = ov_value_number(value);
    r.p = p;
    return true;
}

bool read_value(json_reader &r, ov_value *out);

bool enter_container(json_reader &r) {
    if (r.depth >= OV_JSON_MAX_DEPTH) {
        return r.fail(r.p, "nesting exceeds %d levels", OV_JSON_MAX_DEPTH);
    }
    ++r.depth;
    ++r.p;
    return true;
}

bool out_of_memory(json_reader &r) {
    return r.too_large(r.p);
}

// Moves the elements from `base` on into the new, empty `array`: items of exactly their count,
// from where the runtime keeps its nodes when they are few. False, nothing moved, when the
// memory is refused.
bool take_elements(json_reader &r, ov_value *array, size_t base) {
    auto *node = reinterpret_cast<ov_array_node *>(array->as.node);
    const size_t count = r.element_count - base;
    const size_t bytes = count * sizeof(ov_value);
    ov_runtime *runtime = node->base.header.runtime;
    void *items = bytes <= OV_NODE_POOL_MAX_BYTES ? ov_runtime_allocate_node(runtime, bytes)
                                                  : ov_runtime_resize(runtime, nullptr, 0, bytes);
    if (items == nullptr) {
        return false;
    }
    std::memcpy(items, r.elements + base, count * sizeof(ov_value));
    node->items = static_cast<ov_value *>(items);
    node->count = count;
    node->capacity = count;
    r.element_count = base;
    return true;
}

// A new, empty ARRAY or MAP, charged; false with the failure recorded.
bool new_container(json_reader &r, ov_value_kind kind, ov_value *out) {
    const bool array = kind == OV_VALUE_ARRAY;
    if (!(array ? ov_value_array_in(nullptr, out) : ov_value_map_in(nullptr, out))) {
        return out_of_memory(r);
    }
    if (!r.charge((array ? sizeof(ov_array_node) : sizeof(ov_map_node)) + kBlockOverhead)) {
        ov_value_release(out);
        return false;
    }
    return true;
}

bool read_array(json_reader &r, ov_value *out) {
    if (!enter_container(r)) {
        return false;
    }
    ov_value array;
    if (!new_container(r, OV_VALUE_ARRAY, &array)) {
        return false;
    }
    const size_t base = r.element_count;
    r.skip_whitespace();
    if (*r.p == ']') {
        ++r.p;
    } else {
        for (;;) {
            ov_value element;
            if (!read_value(r, &element)) {
                r.drop_elements(base);
                ov_value_release(&array);
                return false;
            }
            if (!r.push_element(element)) {
                r.drop_elements(base);
                ov_value_release(&array);
                return out_of_memory(r);
            }
            r.skip_whitespace();
            if (*r.p == ',') {
                ++r.p;
                continue;
            }
            if (*r.p == ']') {
                ++r.p;
                break;
            }
            r.drop_elements(base);
            ov_value_release(&array);
            return r.fail(r.p, "expected ',' or ']' in array");
        }
        const uint64_t items = r.element_count - base;
        if (!take_elements(r, &array, base)) {
            r.drop_elements(base);
            ov_value_release(&array);
            return out_of_memory(r);
        }
        if (!r.charge(items * sizeof(ov_value) + kBlockOverhead)) {
            ov_value_release(&array);
            return false;
        }
    }
    --r.depth;
    *out = array;
    return true;
}

bool read_object(json_reader &r, ov_value *out) {
    if (!enter_container(r)) {
        return false;
    }
    ov_value map;
    if (!new_container(r, OV_VALUE_MAP, &map)) {
        return false;
    }
    const auto *node = reinterpret_cast<const ov_map_node *>(map.as.node);
    uint64_t charged_entries = 0;
    r.skip_whitespace();
    if (*r.p == '}') {
        ++r.p;
    } else {
        for (;;) {
            r.skip_whitespace();
            if (*r.p != '"') {
                ov_value_release(&map);
                return r.fail(r.p, "expected string key in object");
            }
            ov_value key;
            if (!read_string(r, &key, true)) {
                ov_value_release(&map);
                return false;
            }
            r.skip_whitespace();
            if (*r.p != ':') {
                ov_value_release(&key);
                ov_value_release(&map);
                return r.fail(r.p, "expected ':' after object key");
            }
            ++r.p;
            ov_value member;
            if (!read_value(r, &member)) {
                ov_value_release(&key);
                ov_value_release(&map);
                return false;
            }
            // A repeated key keeps its first position and takes the last value.
            if (!ov_map_set(&map, key, member)) {
                ov_value_release(&map);
                return out_of_memory(r);
            }
            // The entry table as it grows, and past the index threshold about two slots of
            // its hash index per entry.
            if (node->capacity != charged_entries) {
                const uint64_t grown = node->capacity - charged_entries;
                charged_entries = node->capacity;
                if (!r.charge(grown * sizeof(ov_map_entry) +
                              (node->capacity >= 16 ? grown * 16 : 0) + kBlockOverhead)) {
                    ov_value_release(&map);
                    return false;
                }
            }
            r.skip_whitespace();
            if (*r.p == ',') {
                ++r.p;
                continue;
            }
            if (*r.p == '}') {
                ++r.p;
                break;
            }
            ov_value_release(&map);
            return r.fail(r.p, "expected ',' or '}' in object");
        }
    }
    --r.depth;
    *out = map;
    return true;
}

// The literals are matched as prefixes: what follows them is judged by the caller.
bool read_literal(json_reader &r, const char *word, size_t length, ov_value value, ov_value *out) {
    if (std::strncmp(r.p, word, length) != 0) {
        return r.fail(r.p, "expected a JSON value");
    }
    r.p += length;
    *out = value;
    return true;
}

bool read_value(json_reader &r, ov_value *out) {
    r.skip_whitespace();
    char c = *r.p;
    switch (c) {
        case '"':
            return read_string(r, out);
        case '[':
            return read_array(r, out);
        case '{':
            return read_object(r, out);
        case 't':
            return read_literal(r, "true", 4, ov_value_logical(1), out);
        case 'f':
            return read_literal(r, "false", 5, ov_value_logical(0), out);
        case 'n':
            return read_literal(r, "null", 4, ov_value_null(), out);
        default:
            if (c == '-' || is_digit(c)) {
                return read_number(r, out);
            }
            return r.fail(r.p, "expected a JSON value");
    }
}

}  // namespace

ov_json_decode_status ov_json_decode_bounded(const char *text, const ov_json_decode_limits *limits,
                                             ov_value *value_out, char **error_out) {
    if (value_out != nullptr) {
        *value_out = ov_value_null();
    }
    if (error_out != nullptr) {
        *error_out = nullptr;
    }
    if (text == nullptr) {
        text = "";
    }
    key_cache keys;
    json_reader r;
    r.keys = &keys;
    r.text = text;
    r.end = text + std::strlen(text);
    r.p = text;
    if (limits != nullptr) {
        r.max_bytes = limits->max_bytes;
    }
    ov_value value = ov_value_null();
    bool ok = read_value(r, &value);
    if (ok) {
        r.skip_whitespace();
        if (*r.p != '\0') {
            ov_value_release(&value);
            ok = r.fail(r.p, "unexpected trailing content");
        }
    }
    if (!ok) {
        if (error_out != nullptr) {
            char message[kMessageMax + 1];
            std::snprintf(message, sizeof message, "JSON error at byte %zu: %s", r.error_offset,
                          r.detail);
            // No message (a memory failure) rather than the end of the process.
            *error_out = strdup(message);
        }
        return r.status;
    }
    if (value_out != nullptr) {
        *value_out = value;
    } else {
        ov_value_release(&value);
    }
    return OV_JSON_DECODE_OK;
}

bool ov_json_decode_value(const char *text, ov_value *value_out, char **error_out) {
    return ov_json_decode_bounded(text, nullptr, value_out, error_out) == OV_JSON_DECODE_OK;
}
