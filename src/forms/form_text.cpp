#include "forms/form_text.h"

#include <cstring>

#include "runtime/platform/platform.h"

namespace {

bool identifier_start(unsigned char c) {
    return c == '_' || ov_ascii_is_alpha(c);
}

bool identifier_part(unsigned char c) {
    return c == '_' || ov_ascii_is_alnum(c);
}

// An identifier of exactly `length` bytes.
bool identifier_span(const char *text, size_t length) {
    if (length == 0 || !identifier_start(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (size_t i = 1; i < length; ++i) {
        if (!identifier_part(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

unsigned digits(const char *text, size_t count) {
    unsigned value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

bool leap_year(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

bool ov_form_utf8_validate(const uint8_t *data, uint64_t length, uint64_t *out_length) {
    uint64_t i = 0;
    auto fail = [&](uint64_t at) {
        if (out_length != nullptr) {
            *out_length = at;
        }
        return false;
    };
    if (data == nullptr && length != 0) {
        return fail(0);
    }
    while (i < length) {
        const uint8_t lead = data[i];
        if (lead == 0) {
            return fail(i);
        }
        if (lead < 0x80) {
            ++i;
            continue;
        }
        uint64_t extra = 0;
        uint32_t code = 0;
        uint32_t smallest = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1Fu;
            smallest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0Fu;
            smallest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07u;
            smallest = 0x10000;
        } else {
            return fail(i);  // a continuation byte, an overlong C0/C1 or F5 and above
        }
        if (length - i - 1 < extra) {
            // A truncated sequence: the first missing or wrong continuation counts as the lead's
            // fault only when no byte is left to blame.
            for (uint64_t k = 1; i + k < length; ++k) {
                if ((data[i + k] & 0xC0u) != 0x80u) {
                    return fail(i + k);
                }
            }
            return fail(i);
        }
        for (uint64_t k = 1; k <= extra; ++k) {
            const uint8_t next = data[i + k];
            if ((next & 0xC0u) != 0x80u) {
                return fail(i + k);
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        if (code < smallest || code > 0x10FFFFu || (code >= 0xD800u && code <= 0xDFFFu)) {
            return fail(i);
        }
        i += extra + 1;
    }
    if (out_length != nullptr) {
        *out_length = length;
    }
    return true;
}

bool ov_form_identifier_valid(const char *text) {
    return text != nullptr && identifier_span(text, std::strlen(text));
}

bool ov_form_qualified_identifier_valid(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    const char *part = text;
    for (;;) {
        const char *dot = std::strchr(part, '.');
        const size_t length = dot != nullptr ? static_cast<size_t>(dot - part) : std::strlen(part);
        if (!identifier_span(part, length)) {
            return false;
        }
        if (dot == nullptr) {
            return true;
        }
        part = dot + 1;
    }
}

bool zarno_date_picker_valid(const char *text, size_t length) {
    if (text == nullptr) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    if (length != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    for (size_t i = 0; i < 10; ++i) {
        if (i != 4 && i != 7 && !ov_ascii_is_digit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned year = digits(text, 4);
    const unsigned month = digits(text + 5, 2);
    const unsigned day = digits(text + 8, 2);
    if (year == 0 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    const unsigned last = month == 2 && leap_year(year) ? 29 : kDays[month - 1];
    return day <= last;
}

bool zarno_date_picker_fields_valid(const char *value, size_t value_length, const char *minimum,
                                    size_t minimum_length, const char *maximum,
                                    size_t maximum_length) {
    if (!zarno_date_picker_valid(value, value_length) ||
        !zarno_date_picker_valid(minimum, minimum_length) ||
        !zarno_date_picker_valid(maximum, maximum_length)) {
        return false;
    }
    // Valid dates are ten bytes of fixed-width digits, so bytes compare as days do.
    if (minimum_length != 0 && maximum_length != 0 && std::memcmp(minimum, maximum, 10) > 0) {
        return false;
    }
    if (value_length != 0) {
        if (minimum_length != 0 && std::memcmp(value, minimum, 10) < 0) {
            return false;
        }
        if (maximum_length != 0 && std::memcmp(value, maximum, 10) > 0) {
            return false;
        }
    }
    return true;
}

bool zarno_slider_orientation_valid(const char *text) {
    return text != nullptr &&
           (std::strcmp(text, "horizontal") == 0 || std::strcmp(text, "vertical") == 0);
}

void zarno_slider_fields_init(zarno_slider_fields *fields) {
    if (fields != nullptr) {
        *fields = {0, 100, 0, 1, "horizontal"};
    }
}

bool zarno_slider_fields_valid(const zarno_slider_fields *fields) {
    if (fields == nullptr) {
        return false;
    }
    const int64_t minimum = fields->minimum;
    const int64_t maximum = fields->maximum;
    const int64_t value = fields->value;
    const int64_t step = fields->step;
    // The bounds are checked before anything is subtracted: a resource may hold any 64-bit
    // value, and only within 32 bits is value - minimum sure not to overflow.
    if (minimum < INT32_MIN || maximum > INT32_MAX || minimum > value || value > maximum) {
        return false;
    }
    if (step < 1 || step > INT32_MAX) {
        return false;
    }
    if ((value - minimum) % step != 0) {
        return false;
    }
    return zarno_slider_orientation_valid(fields->orientation);
}
