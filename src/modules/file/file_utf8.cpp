// The module's text rule: strict UTF-8 as RFC 3629 defines it.
//
//   lead byte   | continuation bytes | what the sequence must encode
//   ------------+--------------------+-----------------------------------------
//   00-7F       | none               | itself
//   C2-DF       | 1                  | U+0080..U+07FF (C0 and C1 are overlong)
//   E0-EF       | 2                  | U+0800..U+FFFF outside U+D800..U+DFFF
//   F0-F4       | 3                  | U+10000..U+10FFFF
//
// Continuation bytes are 80-BF; a sequence cut off by the end of the data is invalid.
#include "modules/file/file.h"

bool zarno_file_utf8_valid(const char *bytes, uint64_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes);
    uint64_t i = 0;
    while (i < length) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        uint64_t need = 0;
        unsigned char low = 0x80;  // bounds of the first continuation byte
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) low = 0xA0;   // overlong below U+0800
            if (c == 0xED) high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) low = 0x90;   // overlong below U+10000
            if (c == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (length - i <= need) {
            return false;
        }
        if (p[i + 1] < low || p[i + 1] > high) {
            return false;
        }
        for (uint64_t k = 2; k <= need; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += need + 1;
    }
    return true;
}
