// Strict UTF-8 as RFC 3629 has it: no overlong form, no surrogate, nothing above U+10FFFF and
// nothing cut short. Every module that refuses malformed text asks this one check, so that
// they all draw the line at the same byte.
#pragma once

#include <cstddef>

// True when all `length` bytes are well-formed UTF-8. A NUL byte is a valid code point here;
// callers that refuse NUL check for it themselves.
bool ov_utf8_valid(const char *bytes, size_t length);
// The offset of the first byte at fault, or `length` when all are well-formed: the lead byte of
// an overlong, surrogate, out-of-range or cut-short sequence, or the first byte that should have
// continued a sequence and does not.
size_t ov_utf8_invalid_at(const char *bytes, size_t length);
