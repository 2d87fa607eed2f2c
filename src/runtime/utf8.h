// Strict UTF-8 as RFC 3629 has it: no overlong form, no surrogate, nothing above U+10FFFF and
// nothing cut short. Every module that refuses malformed text asks this one check, so that
// they all draw the line at the same byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// True when all `length` bytes are well-formed UTF-8. A NUL byte is a valid code point here;
// callers that refuse NUL check for it themselves.
bool ov_utf8_valid(const char *bytes, size_t length);
// The offset of the first byte at fault, or `length` when all are well-formed: the lead byte of
// an overlong, surrogate, out-of-range or cut-short sequence, or the first byte that should have
// continued a sequence and does not.
size_t ov_utf8_invalid_at(const char *bytes, size_t length);

// The length of the run of ASCII bytes `bytes` begins with, read sixteen bytes at a time: most
// text is ASCII, and such a run is well-formed UTF-8 whatever follows it.
inline size_t ov_ascii_prefix(const char *bytes, size_t length) {
    constexpr uint64_t kHigh = 0x8080808080808080u;
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, bytes + i, sizeof a);
        std::memcpy(&b, bytes + i + 8, sizeof b);
        if (((a | b) & kHigh) != 0) {
            break;
        }
    }
    if (i + 8 <= length) {
        uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if ((word & kHigh) == 0) {
            i += 8;
        }
    }
    while (i < length && static_cast<unsigned char>(bytes[i]) < 0x80) {
        ++i;
    }
    return i;
}
