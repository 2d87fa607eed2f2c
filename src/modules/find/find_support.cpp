// The find engine's failure recorder, integer reader and the MAP, STRING and UTF-8 helpers
// every part of the engine uses.
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/find/find_internal.h"
#include "runtime/decimal.h"
#include "runtime/platform/platform.h"

namespace {

// Gives the find engine one way to record errors, read integers and strings from values, and bound
// its gathering memory. The readers accept a null value and report failure by returning false; of
// them only the integer reader records an error. The one piece of shared state is this override,
// where 0 means none is set. It is atomic so threads may read and set it at once.
std::atomic<uint64_t> gather_limit_override{0};

}  // namespace

uint64_t zf_gather_limit(void) {
    // Relaxed order is enough, as no other data is published through this number.
    const uint64_t set = gather_limit_override.load(std::memory_order_relaxed);
    if (set != 0) {
        return set;
    }
    return zarno_regex_memory_room() / 2;
}

void zf_gather_limit_set(uint64_t bytes) {
    gather_limit_override.store(bytes, std::memory_order_relaxed);
}

void zf_error_set(zarno_regex_error *error, uint32_t status, int32_t engine_code, uint64_t offset,
                  const char *code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zarno_regex_error_vset(error, status, engine_code, offset, code, "FIND failed", format, args);
    va_end(args);
}

namespace {

// A whole base-10 integer ("-" allowed) within the signed 64-bit range.
bool parse_whole(const char *text, int64_t *out) {
    const bool negative = *text == '-';
    const char *p = negative ? text + 1 : text;
    if (*p == '\0') {
        return false;
    }
    uint64_t magnitude = 0;
    // The negative bound is one larger, so "-9223372036854775808" is accepted while the same
    // digits without the sign are refused.
    const uint64_t bound = negative ? 9223372036854775808ull : 9223372036854775807ull;
    for (; *p != '\0'; ++p) {
        if (!ov_ascii_is_digit(static_cast<unsigned char>(*p))) {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying: for the positive bound, 922337203685477580 may take a final 7
        // but not an 8.
        if (magnitude > (bound - digit) / 10) {
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

}  // namespace

bool zf_integer_value(const ov_value *value, int64_t *out, const char *label,
                      zarno_regex_error *error) {
    if (value == nullptr) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000", "missing %s",
                     label != nullptr ? label : "integer value");
        return false;
    }
    if (value->kind == OV_VALUE_INTEGER) {
        *out = value->as.integer;
        return true;
    }
    if (value->kind == OV_VALUE_NUMBER) {
        const double d = value->as.number;
        // The upper bound is exclusive because 2^63 - 1 has no exact double, while -2^63 has one.
        // Fractions, infinities and NaN fall through to the type error.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0) {
            *out = static_cast<int64_t>(d);
            return true;
        }
    } else if (value->kind == OV_VALUE_DECIMAL) {
        char *text = ov_decimal_to_string(value);
        // Works on the decimal's text, so no digits are lost through a double. A text with a point
        // or an exponent is refused.
        const bool ok = text != nullptr && parse_whole(text, out);
        std::free(text);
        if (ok) {
            return true;
        }
    }
    zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                 "%s must be an integral numeric value, received %s",
                 label != nullptr ? label : "value", ov_value_kind_name(value->kind));
    return false;
}

bool zf_map_put(ov_value *map, const char *key, ov_value value) {
    return ov_map_set_text(map, key, value);
}

const ov_value *zf_map_get(const ov_value *map, const char *key) {
    return ov_map_item_text(map, key);
}

bool zf_string_view(const ov_value *value, const char **bytes, uint64_t *length) {
    if (value == nullptr || value->kind != OV_VALUE_STRING) {
        return false;
    }
    *bytes = ov_value_string_data(value);
    *length = ov_value_string_length(value);
    // Callers may then pass the pointer to memchr or memcpy without a null test.
    if (*bytes == nullptr) {
        *bytes = "";
    }
    return true;
}

bool zf_string_equals(const ov_value *value, const char *text) {
    const char *bytes = nullptr;
    uint64_t length = 0;
    return zf_string_view(value, &bytes, &length) &&
           ov_ascii_iequal_text(bytes, static_cast<size_t>(length), text);
}

// Counts the bytes that do not continue a UTF-8 character: C3 A9 counts as 1. If `from` falls
// inside a character, its remaining bytes add nothing.
uint64_t zf_count_characters(const char *text, uint64_t from, uint64_t to) {
    uint64_t count = 0;
    for (uint64_t i = from; i < to; ++i) {
        count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    }
    return count;
}
