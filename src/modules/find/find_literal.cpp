// Direct search for leaves whose pattern is one literal text, and the UTF-8 check that lets a
// walk tell PCRE2 once that its subject is valid.
//
// The answers are PCRE2's, not merely alike:
// - A literal is recognised from the generated pattern under its compile options: only escaped
//   metacharacters and plain bytes, no extended-mode white space or comment, no empty text.
// - Caseless search is taken only for ASCII texts without K or S: under UTF every other ASCII
//   letter folds to ASCII letters only, while K also matches U+212A KELVIN SIGN and S U+017F
//   LATIN SMALL LETTER LONG S, which PCRE2 honours and a byte fold would miss. A caseless text is
//   at most kCaselessMost bytes, so the plain compare stays linear in the subject.
// - PCRE2 checks a subject's UTF-8 on a call without PCRE2_NO_UTF_CHECK; the search makes that
//   check itself and hands a subject or offset it cannot vouch for to PCRE2, whose refusal
//   (or answer) is then the answer.
// - A match sets the pair of group 0 in the leaf's match data, so everything after the match
//   (ranges, capture records, replacement references) reads it as it reads PCRE2's.
// - The budget: the search is linear in the subject and reads no clock; the statement's other
//   matches read it, so a statement that also holds a costly leaf still ends on time.
#include <atomic>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "modules/find/find_internal.h"

namespace {

constexpr uint64_t kCaselessMost = 32;
constexpr uint64_t kExactShortMost = 32;
constexpr char kMetacharacters[] = "\\.^$|?*+()[]{}";

std::atomic<bool> g_literal_search{true};

bool zf_ascii_letter(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

// The length of the valid UTF-8 sequence at s[0] (of `left` bytes), 0 when it is not one:
// overlong forms, surrogates, code points past U+10FFFF and cut sequences are refused, as
// PCRE2 refuses them.
inline uint64_t zf_utf8_sequence(const unsigned char *s, uint64_t left) {
    const unsigned char lead = s[0];
    uint64_t extra = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (extra >= left || s[1] < low || s[1] > high) {
        return 0;
    }
    for (uint64_t k = 2; k <= extra; ++k) {
        if ((s[k] & 0xC0) != 0x80) {
            return 0;
        }
    }
    return extra + 1;
}

// The first occurrence of needle[0, size) in text[0, length). Short needles are found 16
// positions at a time by their first and last byte and checked whole where both agree (at most
// kExactShortMost bytes a position, so the work stays linear); longer ones go to memmem, whose
// two-way search is linear at any length but pays a set-up on every call.
const char *zf_exact_find(const char *text, uint64_t length, const char *needle, uint64_t size) {
    if (size == 1) {
        return static_cast<const char *>(std::memchr(text, needle[0], length));
    }
#if defined(__SSE2__)
    if (size <= kExactShortMost) {
        const __m128i first = _mm_set1_epi8(needle[0]);
        const __m128i last = _mm_set1_epi8(needle[size - 1]);
        uint64_t i = 0;
        for (; i + size - 1 + 16 <= length; i += 16) {
            const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
            const __m128i tail =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i + size - 1));
            auto mask = static_cast<uint32_t>(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, last))));
            while (mask != 0) {
                const uint64_t at = i + static_cast<uint64_t>(__builtin_ctz(mask));
                if (std::memcmp(text + at + 1, needle + 1, size - 2) == 0) {
                    return text + at;
                }
                mask &= mask - 1;
            }
        }
        for (; i + size <= length; ++i) {
            if (text[i] == needle[0] && std::memcmp(text + i, needle, size) == 0) {
                return text + i;
            }
        }
        return nullptr;
    }
#endif
    return static_cast<const char *>(memmem(text, length, needle, size));
}

const char *zf_caseless_find(const char *text, uint64_t length, const char *folded, uint64_t size) {
    const auto first = static_cast<unsigned char>(folded[0]);
    for (uint64_t i = 0; i + size <= length; ++i) {
        if ((static_cast<unsigned char>(text[i]) | (zf_ascii_letter(first) ? 0x20 : 0)) != first) {
            continue;
        }
        uint64_t k = 1;
        while (k < size) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            const auto want = static_cast<unsigned char>(folded[k]);
            if ((zf_ascii_letter(want) ? (c | 0x20) : c) != want) {
                break;
            }
            ++k;
        }
        if (k == size) {
            return text + i;
        }
    }
    return nullptr;
}

}  // namespace

bool zf_utf8_valid(const char *text, uint64_t length) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    uint64_t i = 0;
    while (i < length) {
        // Text is mostly ASCII: eight bytes at a time, and straight to the first byte of a word
        // that has its high bit set.
        if (i + 8 <= length) {
            uint64_t word = 0;
            std::memcpy(&word, s + i, 8);
            const uint64_t high = word & 0x8080808080808080ULL;
            if (high == 0) {
                i += 8;
                continue;
            }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            i += static_cast<uint64_t>(__builtin_ctzll(high)) / 8;
#else
            i += static_cast<uint64_t>(__builtin_clzll(high)) / 8;
#endif
        } else if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const uint64_t step = zf_utf8_sequence(s + i, length - i);
        if (step == 0) {
            return false;
        }
        i += step;
    }
    return true;
}

void zf_literal_search_enable(bool enabled) {
    g_literal_search.store(enabled);
}

bool zf_literal_from_pattern(const char *pattern, uint64_t length, uint32_t options,
                             zf_leaf_regex *leaf) {
    leaf->literal = nullptr;
    leaf->literal_length = 0;
    leaf->literal_caseless = false;
    constexpr uint32_t kNeutral = PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MULTILINE |
                                  PCRE2_DOTALL | PCRE2_EXTENDED | PCRE2_UNGREEDY |
                                  PCRE2_NO_AUTO_CAPTURE | ZARNO_REGEX_COMPILE_OPTIONS;
    if (!g_literal_search.load(std::memory_order_relaxed) || length == 0 ||
        (options & ~kNeutral) != 0) {
        return true;
    }
    const bool extended = (options & PCRE2_EXTENDED) != 0;
    const bool caseless = (options & PCRE2_CASELESS) != 0;
    auto *bytes = static_cast<char *>(std::malloc(length));
    if (bytes == nullptr) {
        return false;
    }
    uint64_t used = 0;
    for (uint64_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(pattern[i]);
        if (c == '\\') {
            if (i + 1 == length || std::strchr(kMetacharacters, pattern[i + 1]) == nullptr) {
                used = 0;
                break;
            }
            c = static_cast<unsigned char>(pattern[++i]);
        } else if (c == '\0' || std::strchr(kMetacharacters, c) != nullptr ||
                   (extended && (c <= ' ' || c == '#' || c >= 0x7F))) {
            used = 0;  // in extended mode white space (some of it beyond ASCII) and # count
            break;
        }
        if (caseless) {
            const unsigned char lower = c | 0x20;
            if (c >= 0x80 || used == kCaselessMost || lower == 'k' || lower == 's') {
                used = 0;
                break;
            }
            if (zf_ascii_letter(c)) {
                c = lower;
            }
        }
        bytes[used++] = static_cast<char>(c);
    }
    if (used == 0) {
        std::free(bytes);
        return true;
    }
    leaf->literal = bytes;
    leaf->literal_length = used;
    leaf->literal_caseless = caseless;
    return true;
}

int zf_leaf_search(const zf_leaf_regex *leaf, zarno_regex_budget *budget, const char *text,
                   uint64_t length, uint64_t offset, uint32_t options) {
    const bool direct =
        leaf->literal != nullptr && offset <= length && (options & ~PCRE2_NO_UTF_CHECK) == 0;
    if (direct && (options & PCRE2_NO_UTF_CHECK) == 0) {
        // PCRE2 would check the subject and the offset first.
        if (!zf_may_skip_utf_check(text, length, offset) || !zf_utf8_valid(text, length)) {
            return zarno_regex_budget_match(budget, &leaf->program, text, length, offset, options,
                                            leaf->data);
        }
    }
    if (!direct) {
        return zarno_regex_budget_match(budget, &leaf->program, text, length, offset, options,
                                        leaf->data);
    }
    const uint64_t size = leaf->literal_length;
    if (length - offset < size) {
        return PCRE2_ERROR_NOMATCH;
    }
    const char *found = leaf->literal_caseless
                            ? zf_caseless_find(text + offset, length - offset, leaf->literal, size)
                            : zf_exact_find(text + offset, length - offset, leaf->literal, size);
    if (found == nullptr) {
        return PCRE2_ERROR_NOMATCH;
    }
    PCRE2_SIZE *pair = pcre2_get_ovector_pointer(leaf->data);
    pair[0] = static_cast<PCRE2_SIZE>(found - text);
    pair[1] = pair[0] + size;
    return 1;
}
