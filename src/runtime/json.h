// The JSON codec of the runtime: values to compact JSON text and JSON text to values.
//
// The text is RFC 8259 JSON with these rules of our own:
// - Input keeps INTEGER and NUMBER apart: a number without fraction or exponent that fits in
//   64 bits is an INTEGER, every other number a NUMBER. A number outside the double range, or
//   one that underflows to zero, is refused; subnormal results are kept.
// - DECIMAL values are written as bare numbers (they come back as NUMBER or INTEGER); DATE and
//   DATETIME are written as strings (they come back as STRING).
// - Whitespace is the C locale's: blank, tab, line feed, vertical tab, form feed, return.
// - Nesting is limited to 128 levels both ways.
// - Strings are bytes: nothing checks UTF-8, and the escape \u0000 puts a NUL into the STRING.
// Numbers are read and written without regard to the process locale; NUMBER is written as
// printf "%.17g" would in the C locale, with negative zero as 0.
#pragma once

#include <cstddef>
#include <cstdint>

struct ov_value;

// Maximum depth of nested arrays and objects (the top value is depth 0 when encoding).
inline constexpr int OV_JSON_MAX_DEPTH = 128;

// Encodes *value (NULL encodes as null). Both out pointers are set to NULL first. On success
// *text_out receives the NUL-terminated text ("" at least; system heap, free with free()), or
// the text is freed when text_out is NULL. On failure nothing is kept and *error_out receives
// the message (system heap, free with free()), or it is freed when error_out is NULL. A text
// that does not fit in the memory room (ov_memory_fits), or that the allocator refuses, is such
// a failure: "JSON text of more than N bytes does not fit in the memory left".
[[nodiscard]] bool ov_json_encode_value(const ov_value *value, char **text_out, char **error_out);

// String literals for callers that write their own JSON around them, escaped exactly as
// ov_json_encode_value escapes a STRING. ov_json_quote_into writes the literal, quotes included
// and without a NUL, at `out`, which has room for ov_json_quoted_bound(length) bytes, and
// returns the end of what it wrote. The caller sizes the buffer once, so a secret written
// into it is never left behind in a block that growing abandoned.
constexpr size_t ov_json_quoted_bound(size_t length) {
    return length > (SIZE_MAX - 2) / 6 ? SIZE_MAX : length * 6 + 2;  // every byte as \u00XX
}
char *ov_json_quote_into(char *out, const char *bytes, size_t length);
// The most a JSON text of `text_bytes` decodes to, as the decoder counts (below): some sixty
// bytes per byte of text where a MAP or two come every few bytes (`{"":{}}`, `[{"a":[{}]}]`),
// and the first tables of a small document besides. A bound of this for a text's size limit
// refuses no text within the limit; what holds a decoding to less is the memory room.
constexpr uint64_t ov_json_decoded_bound(uint64_t text_bytes) {
    constexpr uint64_t kPerTextByte = 64;
    constexpr uint64_t kSmallDocument = uint64_t{64} << 10;
    return text_bytes > (UINT64_MAX - kSmallDocument) / kPerTextByte
               ? UINT64_MAX
               : text_bytes * kPerTextByte + kSmallDocument;
}

// The bound of one decoding, beside the memory room that bounds every decoding
// (ov_memory_fits). Decoding takes time in proportion to the text and has no deadline: a
// caller that has read the text in time has it decoded.
struct ov_json_decode_limits {
    // The memory the decoded value may take: its nodes, tables and texts with the allocator's
    // overhead, as the decoder counts them while it builds them. 0: no bound but the room.
    uint64_t max_bytes;
};

enum ov_json_decode_status : uint32_t {
    OV_JSON_DECODE_OK = 0,
    OV_JSON_DECODE_INVALID = 1,    // not JSON by the rules above (nesting among them)
    OV_JSON_DECODE_TOO_LARGE = 2,  // past max_bytes or the room, or the allocator refused
};

// Decodes a NUL-terminated text (NULL reads as "") within `limits` (NULL: the room alone).
// *value_out is set to NULL and *error_out to NULL first. On success *value_out receives the
// value with one reference (released when value_out is NULL). On failure every value built so
// far is released and *error_out receives "JSON error at byte N: message" (system heap; freed
// when error_out is NULL; NULL when even that memory is refused); the message of a value too
// large says "the decoded value is too large: it needs more than N bytes" (its bound) or "the
// decoded value is too large for the memory left". Values are made in ov_runtime_resolve(NULL):
// enter the context whose runtime should own them.
[[nodiscard]] ov_json_decode_status ov_json_decode_bounded(const char *text,
                                                           const ov_json_decode_limits *limits,
                                                           ov_value *value_out, char **error_out);
// ov_json_decode_bounded without limits of its own: true on success.
[[nodiscard]] bool ov_json_decode_value(const char *text, ov_value *value_out, char **error_out);
