/*
 * Tests form texts and values and answers yes or no; each check depends on its arguments alone and
 * keeps no state between calls. The identifier checks share one span test, and the dotted form
 * cuts its text into spans for it. The date range check first passes its three texts through the
 * single date check, whose fixed shape is what allows a byte comparison. A slider record has to be
 * filled before its check, which ends in the orientation check.
 */
#include "forms/form_text.h"

#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/utf8.h"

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

// The caller has to have checked that each byte is an ASCII digit, since nothing is tested here.
// At most four digits are passed, so the value stays within 9999.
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
    if (data == nullptr && length != 0) {
        if (out_length != nullptr) {
            *out_length = 0;
        }
        return false;
    }
    const char *text = reinterpret_cast<const char *>(data);
    const size_t size = static_cast<size_t>(length);
    // The offset equals size when no fault is found, so one comparison at the end covers both
    // outcomes. An empty input skips both scans, which lets a null pointer with length 0 pass.
    size_t at = size != 0 ? ov_utf8_invalid_at(text, size) : 0;
    // NUL is well-formed UTF-8 but no form text may hold it; an earlier NUL is the first fault.
    const void *nul = size != 0 ? std::memchr(text, '\0', at) : nullptr;
    if (nul != nullptr) {
        at = static_cast<size_t>(static_cast<const char *>(nul) - text);
    }
    if (out_length != nullptr) {
        *out_length = at;
    }
    return at == size;
}

bool ov_form_identifier_valid(const char *text) {
    return text != nullptr && identifier_span(text, std::strlen(text));
}

bool ov_form_qualified_identifier_valid(const char *text) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    const char *part = text;
    // An empty part has length 0 and fails in identifier_span, so "a..b", ".a" and "a." are
    // refused; in "a." the last part starts at the terminator.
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
    // The length test comes first because it keeps the indexes 4 and 7 inside the text, which
    // needs no terminator.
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
    // kDays[month - 1] below relies on a month from 1 to 12; month 0 would wrap to a huge unsigned
    // index.
    if (year == 0 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    // 2000 divides by 400 and gives February 29 days; 1900 divides by 100 but not by 400 and keeps
    // 28.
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
    // Steps count from the minimum, not from zero: with minimum 5 and step 10 the value 25 passes
    // (20 % 10 = 0) and 20 fails (15 % 10 = 5). The step test above also rules out a division by
    // zero.
    if ((value - minimum) % step != 0) {
        return false;
    }
    return zarno_slider_orientation_valid(fields->orientation);
}
