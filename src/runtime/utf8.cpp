#include "runtime/utf8.h"

size_t ov_utf8_invalid_at(const char *bytes, size_t length) {
    const auto *s = reinterpret_cast<const unsigned char *>(bytes);
    size_t i = 0;
    while (i < length) {
        i += ov_ascii_prefix(bytes + i, length - i);
        if (i >= length) {
            break;
        }
        const unsigned char lead = s[i];
        size_t extra;
        unsigned char low = 0x80;   // bounds of the second byte, which rule out the
        unsigned char high = 0xBF;  // overlong forms, the surrogates and beyond U+10FFFF
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        } else {
            return i;
        }
        // A byte that is no continuation at all is itself the fault; a continuation out of the
        // second byte's bounds, or a sequence cut short, is the lead's.
        for (size_t k = 1; k <= extra; ++k) {
            if (i + k >= length) {
                return i;
            }
            if ((s[i + k] & 0xC0) != 0x80) {
                return i + k;
            }
        }
        if (s[i + 1] < low || s[i + 1] > high) {
            return i;
        }
        i += extra + 1;
    }
    return length;
}

bool ov_utf8_valid(const char *bytes, size_t length) {
    return ov_utf8_invalid_at(bytes, length) == length;
}
