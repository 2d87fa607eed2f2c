// The shape of a pattern as budgeted matching needs it, read from the pattern's text.
//
// The text is scanned, not parsed: escapes are taken as pairs (with the braces of \x{..},
// \p{..} and their kin, and the whole of \Q..\E), character classes and (?#..) comments are
// skipped, and everything else is looked at for three things:
//
// - "(?>" (an atomic group) and "(*" (a verb, an option setting such as (*UTF), or an atomic
//   or lookaround group spelled with an asterisk);
// - a group closed by ")" and followed by a possessive quantifier: *+, ++, ?+ or {n}+, {n,}+,
//   {n,m}+, white space and comments allowed between (extended mode);
// - \G, which asserts the start offset of the call.
//
// The first two send a pattern to the interpreter: PCRE2 10.42's JIT code answers wrongly some
// patterns whose atomic or possessive group holds a lazy quantifier, a capture that a later
// start position reads, or a backreference to one (found by differential runs of JIT code
// against the interpreter over millions of small patterns; no wrong answer came from a pattern
// without such a group). The scan errs towards the interpreter: a "}+" after a literal brace,
// say, is taken as possessive. Verbs and \G also make a pattern's answer depend on where a
// call starts, so such a pattern is not cut into windows of start positions.
#include "modules/regex/regex_budget.h"

#include <cctype>
#include <cstring>

namespace {

bool zrx_digit(char c) {
    return c >= '0' && c <= '9';
}

// Escapes whose argument may sit in braces: \x{...}, \o{...}, \p{...}, \P{...}, \g{...},
// \k{...}, \N{...}.
bool zrx_braced_escape(char c) {
    return std::strchr("xopPgkN", c) != nullptr && c != '\0';
}

// The end of a class that opens at `at` ("[" included), or `length`.
uint64_t zrx_class_end(const char *p, uint64_t length, uint64_t at) {
    uint64_t i = at + 1;
    if (i < length && p[i] == '^') {
        ++i;
    }
    if (i < length && p[i] == ']') {
        ++i;  // a "]" first is literal
    }
    while (i < length && p[i] != ']') {
        if (p[i] == '\\') {
            i += 2;
        } else if (p[i] == '[' && i + 1 < length && p[i + 1] == ':') {
            const char *close = static_cast<const char *>(
                memmem(p + i + 2, static_cast<size_t>(length - i - 2), ":]", 2));
            i = close != nullptr ? static_cast<uint64_t>(close - p) + 2 : i + 1;
        } else {
            ++i;
        }
    }
    return i < length ? i + 1 : length;
}

// Past white space and (?#...) comments from `at`.
uint64_t zrx_skip_blank(const char *p, uint64_t length, uint64_t at) {
    for (;;) {
        while (at < length && (p[at] == ' ' || p[at] == '\t' || p[at] == '\n' || p[at] == '\r' ||
                               p[at] == '\f' || p[at] == '\v')) {
            ++at;
        }
        if (at + 2 < length && p[at] == '(' && p[at + 1] == '?' && p[at + 2] == '#') {
            const void *close = std::memchr(p + at, ')', static_cast<size_t>(length - at));
            at = close != nullptr ? static_cast<uint64_t>(static_cast<const char *>(close) - p) + 1
                                  : length;
            continue;
        }
        return at;
    }
}

// Whether a possessive quantifier starts at `at`.
bool zrx_possessive_at(const char *p, uint64_t length, uint64_t at) {
    if (at + 1 < length && (p[at] == '*' || p[at] == '+' || p[at] == '?')) {
        return p[at + 1] == '+';
    }
    if (at < length && p[at] == '{') {
        uint64_t i = at + 1;
        const uint64_t first = i;
        while (i < length && zrx_digit(p[i])) {
            ++i;
        }
        if (i < length && p[i] == ',') {
            ++i;
            while (i < length && zrx_digit(p[i])) {
                ++i;
            }
        }
        return i > first && i + 1 < length && p[i] == '}' && p[i + 1] == '+';
    }
    return false;
}

}  // namespace

uint32_t zarno_regex_shape_of(const pcre2_code *code, const char *p, uint64_t length) {
    uint32_t shape = 0;
    uint64_t i = 0;
    while (i < length) {
        const char c = p[i];
        if (c == '\\') {
            const char next = i + 1 < length ? p[i + 1] : '\0';
            if (next == 'Q') {
                const uint64_t from = i + 2;
                const char *end =
                    from < length
                        ? static_cast<const char *>(memmem(p + from, length - from, "\\E", 2))
                        : nullptr;
                i = end != nullptr ? static_cast<uint64_t>(end - p) + 2 : length;
                continue;
            }
            if (next == 'G') {
                shape |= ZARNO_REGEX_SHAPE_WHOLE;
            }
            if (zrx_braced_escape(next) && i + 2 < length && p[i + 2] == '{') {
                const void *close =
                    std::memchr(p + i + 2, '}', static_cast<size_t>(length - i - 2));
                i = close != nullptr
                        ? static_cast<uint64_t>(static_cast<const char *>(close) - p) + 1
                        : length;
                continue;
            }
            i += 2;
            continue;
        }
        if (c == '[') {
            i = zrx_class_end(p, length, i);
            continue;
        }
        if (c == '(' && i + 1 < length) {
            if (p[i + 1] == '*') {
                shape |= ZARNO_REGEX_SHAPE_INTERPRET | ZARNO_REGEX_SHAPE_WHOLE;
            } else if (p[i + 1] == '?' && i + 2 < length) {
                if (p[i + 2] == '>') {
                    shape |= ZARNO_REGEX_SHAPE_INTERPRET;
                } else if (p[i + 2] == '#') {
                    i = zrx_skip_blank(p, length, i);
                    continue;
                }
            }
        } else if (c == ')' && zrx_possessive_at(p, length, zrx_skip_blank(p, length, i + 1))) {
            shape |= ZARNO_REGEX_SHAPE_INTERPRET;
        }
        ++i;
    }
    uint32_t options = 0;
    if (code != nullptr && pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &options) == 0 &&
        (options & PCRE2_ANCHORED) != 0) {
        shape |= ZARNO_REGEX_SHAPE_ANCHORED;
    }
    return shape;
}

void zarno_regex_jit_compile(pcre2_code *code, uint32_t shape) {
    if ((shape & ZARNO_REGEX_SHAPE_INTERPRET) == 0) {
        (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves without it
    }
}

// Where a pattern may take the guard callout (zarno_regex_guard_at). The pattern's one
// alternative is read from its start: zero-width assertions and single characters, then one
// single character repeated with * or + (greedy, lazy or possessive), then one more single
// character. PCRE2's JIT code remembers, from one start position to the next, how far such a
// leading repeat ran and failed, and skips what it already tried; a callout before it would
// turn that off, so the guard goes after the character that follows it.
namespace {

// The end of the single character (a literal, ".", an escape that stands for one character or
// a class, or a bracketed class) at `at`, or 0 when something else starts there.
uint64_t zrx_single_end(const char *p, uint64_t length, uint64_t at) {
    const auto c = static_cast<unsigned char>(p[at]);
    if (c == '[') {
        const uint64_t end = zrx_class_end(p, length, at);
        return end <= length && p[end - 1] == ']' ? end : 0;
    }
    if (c == '\\') {
        if (at + 1 >= length) {
            return 0;
        }
        const auto e = static_cast<unsigned char>(p[at + 1]);
        if (e < 0x80 && !std::isalnum(e)) {
            return at + 2;  // an escaped punctuation character stands for itself
        }
        if (std::strchr("dDwWsShHvVtnrfae", e) != nullptr) {
            return at + 2;
        }
        if (e == 'p' || e == 'P' || e == 'x') {
            if (at + 2 < length && p[at + 2] == '{') {
                const void *close = std::memchr(p + at + 2, '}', length - at - 2);
                return close != nullptr
                           ? static_cast<uint64_t>(static_cast<const char *>(close) - p) + 1
                           : 0;
            }
            if (e == 'x') {
                uint64_t end = at + 2;
                while (end < length && end < at + 4 &&
                       std::isxdigit(static_cast<unsigned char>(p[end]))) {
                    ++end;
                }
                return end;
            }
            return at + 2 < length ? at + 3 : 0;  // \pL
        }
        return 0;  // back references, \X, \R, \K, \G, \Q and the rest end the reading
    }
    if (std::strchr("^$|()?*+{}", static_cast<char>(c)) != nullptr || c == '#' ||
        c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        return 0;
    }
    uint64_t end = at + 1;
    while (end < length && (static_cast<unsigned char>(p[end]) & 0xC0) == 0x80) {
        ++end;  // the rest of a UTF-8 character
    }
    return end;
}

// The end of the zero-width assertion at `at`, or 0.
uint64_t zrx_assertion_end(const char *p, uint64_t length, uint64_t at) {
    if (p[at] == '^' || p[at] == '$') {
        return at + 1;
    }
    if (p[at] == '\\' && at + 1 < length && std::strchr("bBzZ", p[at + 1]) != nullptr &&
        p[at + 1] != '\0') {
        return at + 2;
    }
    return 0;
}

// The end of the quantifier *, + (with a following ? or +) at `at`, or 0; `other` is set when
// another quantifier (?, {) starts there.
uint64_t zrx_repeat_end(const char *p, uint64_t length, uint64_t at, bool *other) {
    *other = false;
    if (at >= length) {
        return 0;
    }
    if (p[at] == '*' || p[at] == '+') {
        return at + 1 < length && (p[at + 1] == '?' || p[at + 1] == '+') ? at + 2 : at + 1;
    }
    *other = p[at] == '?' || p[at] == '{';
    return 0;
}

// Whether the pattern has an alternation outside every group.
bool zrx_top_alternation(const char *p, uint64_t length) {
    int depth = 0;
    for (uint64_t i = 0; i < length;) {
        if (p[i] == '\\') {
            if (i + 1 < length && p[i + 1] == 'Q') {
                const char *end =
                    static_cast<const char *>(memmem(p + i, length - i, "\\E", 2));
                i = end != nullptr ? static_cast<uint64_t>(end - p) + 2 : length;
            } else {
                i += 2;
            }
        } else if (p[i] == '[') {
            i = zrx_class_end(p, length, i);
        } else if (p[i] == '(' && i + 2 < length && p[i + 1] == '?' && p[i + 2] == '#') {
            i = zrx_skip_blank(p, length, i);  // a comment: its parentheses count for nothing
        } else {
            depth += p[i] == '(' ? 1 : p[i] == ')' ? -1 : 0;
            if (p[i] == '|' && depth == 0) {
                return true;
            }
            ++i;
        }
    }
    return false;
}

}  // namespace

bool zarno_regex_guard_at(const char *p, uint64_t length, uint32_t options, uint64_t *at) {
    if ((options & (PCRE2_EXTENDED | PCRE2_EXTENDED_MORE | PCRE2_ANCHORED)) != 0 || length == 0 ||
        zrx_top_alternation(p, length)) {
        return false;
    }
    uint64_t i = 0;
    for (;;) {
        if (i >= length) {
            return false;
        }
        if (const uint64_t end = zrx_assertion_end(p, length, i)) {
            i = end;
            continue;
        }
        const uint64_t end = zrx_single_end(p, length, i);
        if (end == 0) {
            return false;
        }
        bool other = false;
        const uint64_t repeat = zrx_repeat_end(p, length, end, &other);
        if (other) {
            return false;
        }
        if (repeat == 0) {
            i = end;  // a single character before the repeat
            continue;
        }
        i = repeat;
        break;
    }
    // One single character that nothing quantifies: the guard goes after it, where a search
    // that fails reaches it seldom. A repeat followed by anything else runs windowed: a guard
    // right after the repeat would be reached at every start position, and a callout costs
    // about as much as trying one. A second repeat runs windowed too: at one start position,
    // two repeats that take the same characters try every split of the run between them, work
    // that grows with the square of the run (faster with each repeat more) and never reaches
    // the guard, so only windows, whose clock is read whatever the pattern does, bound it.
    const uint64_t end = i < length ? zrx_single_end(p, length, i) : 0;
    if (end == 0) {
        return false;
    }
    bool other = false;
    if (zrx_repeat_end(p, length, end, &other) != 0 || other) {
        return false;
    }
    *at = end;
    return true;
}

bool zarno_regex_one_repeat(const char *p, uint64_t length, uint32_t options) {
    if ((options & (PCRE2_ANCHORED | PCRE2_UNGREEDY)) != 0 || length < 2) {
        return false;
    }
    const uint64_t end = zrx_single_end(p, length, 0);
    return end != 0 && end + 1 == length && p[end] == '+';
}
