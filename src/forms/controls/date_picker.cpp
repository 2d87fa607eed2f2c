// DatePicker GetDate.
#include "forms/controls/date_picker.h"

#include <cstring>

#include "forms/controls/control_support.h"
#include "runtime/platform/platform.h"

namespace {

// Limits the mask and also sizes the result buffer in zarno_date_picker_invoke, where output and
// mask have equal length. Keep the two tied together.
constexpr uint64_t kMaxMask = 64;

constexpr const char *kBadMask =
    "invalid DatePicker.GetDate mask: use YY or YYYY, mm and dd exactly once with optional "
    "ASCII separators (maximum 64 bytes)";
constexpr const char *kBadValue =
    "DatePicker.GetDate requires an empty selection or a valid YYYY-MM-DD Value";

// Length of the run of one letter (either case) that starts at `at`.
uint64_t run_length(const char *mask, uint64_t length, uint64_t at) {
    // `at` must lie inside the mask. Letters are folded to lower case, so "Yy" counts as one run
    // of 2.
    const unsigned char letter = ov_ascii_to_lower(static_cast<unsigned char>(mask[at]));
    uint64_t run = 1;
    while (at + run < length &&
           ov_ascii_to_lower(static_cast<unsigned char>(mask[at + run])) == letter) {
        ++run;
    }
    return run;
}

// Accepts masks such as "dd.mm.yyyy" or "YYMMDD": year, month and day each once, in any order,
// with or without separators. The formatting loop relies on these checks and does not repeat them.
bool mask_valid(const char *mask, uint64_t length) {
    if (length == 0 || length > kMaxMask) {
        return false;
    }
    bool seen_year = false;
    bool seen_month = false;
    bool seen_day = false;
    uint64_t i = 0;
    while (i < length) {
        const unsigned char letter = ov_ascii_to_lower(static_cast<unsigned char>(mask[i]));
        if (letter == 'y' || letter == 'm' || letter == 'd') {
            const uint64_t run = run_length(mask, length, i);
            bool *seen = letter == 'y' ? &seen_year : letter == 'm' ? &seen_month : &seen_day;
            const bool length_ok = letter == 'y' ? (run == 2 || run == 4) : run == 2;
            // A second run of the same letter is refused even when its length is right, so
            // "dd-dd-mm-yy" fails at the second dd.
            if (*seen || !length_ok) {
                return false;
            }
            *seen = true;
            // Skips the whole run; stepping by one would meet the same letter again and take it
            // for a repeat.
            i += run;
            continue;
        }
        // Separators are printable ASCII including the space. Other letters and digits are
        // refused, and so are bytes from 0x80 up, because the byte is read as unsigned.
        if (letter < 0x20 || letter > 0x7E || ov_ascii_is_alnum(letter)) {
            return false;
        }
        ++i;
    }
    return seen_year && seen_month && seen_day;
}

bool digits(const char *text, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        if (!ov_ascii_is_digit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// Expects text that digits() has accepted. Callers pass at most four characters, so the value
// stays within 9999.
int number(const char *text, uint64_t count) {
    int value = 0;
    for (uint64_t i = 0; i < count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool date_valid(const char *value, uint64_t length) {
    // The length test comes first, which makes the fixed positions after it valid to read. Nothing
    // but exactly YYYY-MM-DD passes.
    if (length != 10 || value[4] != '-' || value[7] != '-' || !digits(value, 4) ||
        !digits(value + 5, 2) || !digits(value + 8, 2)) {
        return false;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = number(value, 4);
    const int month = number(value + 5, 2);
    const int day = number(value + 8, 2);
    // The month range must be settled before month - 1 is used as an index into kDays.
    if (year == 0 || month < 1 || month > 12) {
        return false;
    }
    // 2024 and 2000 are leap years, 1900 is not: it divides by 100 but not by 400. February then
    // ends on 29 instead of 28.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day >= 1 && day <= last;
}

}  // namespace

int zarno_date_picker_invoke(const ov_value *map, const char *name, const ov_value *arguments,
                             uint64_t count, ov_value *out, zarno_form_control_error *error) {
    if (name == nullptr || !ov_ascii_iequal(name, "GetDate")) {
        return ZARNO_FORM_CONTROL_NOT_MINE;
    }
    if (count != 1 || !zarno_form_control_is_string(&arguments[0])) {
        zarno_form_control_error_set(error, "ZFC5401",
                                     "DatePicker.GetDate requires one STRING format mask");
        return ZARNO_FORM_CONTROL_FAILED;
    }
    const char *mask = ov_value_string_data(&arguments[0]);
    const uint64_t mask_length = ov_value_string_length(&arguments[0]);
    // The mask is checked before "Value" is read, so a bad mask fails even when no date is
    // selected.
    if (!mask_valid(mask, mask_length)) {
        zarno_form_control_error_set(error, "ZFC5401", "%s", kBadMask);
        return ZARNO_FORM_CONTROL_FAILED;
    }
    const ov_value *value = zarno_form_control_map_get(map, "Value");
    if (!zarno_form_control_is_string(value)) {
        zarno_form_control_error_set(error, "ZFC5402", "%s", kBadValue);
        return ZARNO_FORM_CONTROL_FAILED;
    }
    const char *date = ov_value_string_data(value);
    const uint64_t date_length = ov_value_string_length(value);
    // An empty "Value" means no date is selected, which is a successful empty answer rather than
    // an error.
    if (date_length == 0) {
        *out = ov_value_string("");
        return ZARNO_FORM_CONTROL_DONE;
    }
    if (!date_valid(date, date_length)) {
        zarno_form_control_error_set(error, "ZFC5402", "%s", kBadValue);
        return ZARNO_FORM_CONTROL_FAILED;
    }
    // Not terminated; the length travels in `written`. Each step writes as many bytes as it
    // consumes from the mask, so 64 bytes are enough.
    char result[kMaxMask];
    uint64_t written = 0;
    uint64_t i = 0;
    while (i < mask_length) {
        const unsigned char letter = ov_ascii_to_lower(static_cast<unsigned char>(mask[i]));
        const char *field = nullptr;
        uint64_t run = 1;
        if (letter == 'y') {
            run = run_length(mask, mask_length, i);
            // A two-letter year takes the last two digits: for 2024-03-09 the field starts at
            // "24". With the mask "dd.mm.yy" the whole result is "09.03.24".
            field = run == 4 ? date : date + 2;
        } else if (letter == 'm' || letter == 'd') {
            // mask_valid has let only runs of two through for these letters, so the run is not
            // measured again.
            run = 2;
            field = letter == 'm' ? date + 5 : date + 8;
        }
        if (field != nullptr) {
            std::memcpy(result + written, field, run);
        } else {
            // A separator is copied as it stands in the mask, with `run` still 1.
            result[written] = mask[i];
        }
        written += run;
        i += run;
    }
    *out = ov_value_string_n(result, written);
    return ZARNO_FORM_CONTROL_DONE;
}
