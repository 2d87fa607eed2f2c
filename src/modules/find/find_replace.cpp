// REPLACE and SPLIT: both work on the matches of the condition's one leaf over the whole source
// text. REPLACE rewrites the matches its selector picks with the expansion of a replacement
// text ($&, $n, ${n}, ${name}, $<name>, $$); SPLIT cuts the text at the matches.
#include <cstdlib>
#include <cstring>

#include "modules/find/find_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Turns a text and the list of its matches into a new text or an array of parts. Both entry points
// collect the matches first, then walk them left to right: the gap since `previous`, what the
// match yields, and last the tail. REPLACE takes one of three routes: over the source text itself,
// into a buffer reserved at its final size, or, when the replacement holds "$", into a buffer that
// grows as references are expanded. A failure is recorded in the state's error and leaves the
// result slot unwritten.
constexpr uint64_t kOutputLimit = 67108864;

// Growable output text; holds at most 64 MiB and its NUL.
struct zf_text_buffer {
    char *text = nullptr;
    // Bytes written, without the NUL. It stays at or below kOutputLimit, so the append can
    // subtract it from the limit without wrapping.
    uint64_t length = 0;
    uint64_t capacity = 0;

    // Covers every exit of the function that holds the buffer. Pass the buffer by pointer: a
    // copied struct would free the same memory twice.
    ~zf_text_buffer() { std::free(text); }
};

bool resize(zf_text_buffer *buffer, uint64_t capacity, zarno_regex_error *error) {
    // The result goes to its own variable because a failed realloc leaves the old block allocated;
    // `text` still owns it then and the destructor frees it.
    auto *bigger = static_cast<char *>(std::realloc(buffer->text, capacity));
    if (bigger == nullptr) {
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot allocate Natural Pattern output");
        return false;
    }
    buffer->text = bigger;
    buffer->capacity = capacity;
    return true;
}

// Room for `bytes` more at once (and the NUL), when the output is known before it is written;
// a size past the output limit is left to the append that passes it.
bool zf_text_buffer_reserve(zf_text_buffer *buffer, uint64_t bytes, zarno_regex_error *error) {
    // Testing `bytes` against the limit first also keeps the sum from wrapping when the size was
    // saturated at UINT64_MAX.
    if (bytes > kOutputLimit || buffer->length + bytes + 1 <= buffer->capacity) {
        return true;
    }
    return resize(buffer, buffer->length + bytes + 1, error);
}

// Each successful append ends the text with a NUL that `length` does not count. Even an append of
// zero bytes allocates and writes it, so `text` is non-null after any success.
bool zf_text_buffer_append(zf_text_buffer *buffer, const char *bytes, uint64_t length,
                           zarno_regex_error *error) {
    // Written as a subtraction because adding a huge `length` could wrap. Exactly 67108864 bytes
    // of output still pass; one more fails.
    if (length > kOutputLimit - buffer->length) {
        zf_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, buffer->length, "ZRG1704",
                     "Natural Pattern output exceeds the %u-byte limit",
                     static_cast<unsigned>(kOutputLimit));
        return false;
    }
    const uint64_t needed = buffer->length + length + 1;
    if (needed > buffer->capacity) {
        uint64_t capacity = buffer->capacity == 0 ? 256 : buffer->capacity;
        // Doubling keeps reallocations few: from 256, a need of 1000 goes to 512 and then 1024.
        while (capacity < needed && capacity < kOutputLimit + 1) {
            capacity *= 2;
        }
        // A full output needs 67108865 bytes with its NUL; doubling 67108864 overshoots to
        // 134217728 and is cut back to that number. The limit test above ensures `needed` is never
        // larger.
        if (capacity > kOutputLimit + 1) {
            capacity = kOutputLimit + 1;
        }
        if (!resize(buffer, capacity, error)) {
            return false;
        }
    }
    // memcpy must not get a null pointer even for zero bytes, so an empty append skips it.
    if (length != 0) {
        std::memcpy(buffer->text + buffer->length, bytes, length);
    }
    buffer->length += length;
    buffer->text[buffer->length] = '\0';
    return true;
}

bool insert_group_value(zf_text_buffer *out, const ov_value *value, zarno_regex_error *error) {
    if (value == nullptr || value->kind == OV_VALUE_NULL) {
        return true;  // an unset group inserts nothing
    }
    if (value->kind != OV_VALUE_STRING) {
        zf_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, 0, 0, "ZRG1306",
                     "capture value is not a STRING");
        return false;
    }
    return zf_text_buffer_append(out, ov_value_string_data(value), ov_value_string_length(value),
                                 error);
}

// Tells a number from a name inside brackets: "12" is a number, "1a" a name. Empty text is no
// number, so "${}" goes to the name lookup.
bool all_digits(const char *bytes, uint64_t length) {
    if (length == 0) {
        return false;
    }
    for (uint64_t i = 0; i < length; ++i) {
        if (!ov_ascii_is_digit(static_cast<unsigned char>(bytes[i]))) {
            return false;
        }
    }
    return true;
}

// One capture group by number (digits) or by name into the output.
bool zf_append_capture_group(zf_text_buffer *out, const zf_captures *captures, const char *ref,
                             uint64_t length, bool numeric, zarno_regex_error *error) {
    if (numeric) {
        if (length == 0) {
            zf_error_set(error, ZARNO_REGEX_REPLACE_ERROR, 0, 0, "ZRG1306",
                         "empty numeric capture reference");
            return false;
        }
        uint64_t number = 0;
        for (uint64_t i = 0; i < length; ++i) {
            const auto c = static_cast<unsigned char>(ref[i]);
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            // The overflow test runs before the multiplication: number * 10 + digit fits exactly
            // when number <= (UINT64_MAX - digit) / 10. For a byte that is no digit, the wrapped
            // `digit` is never used, as the digit test comes first.
            if (!ov_ascii_is_digit(c) || number > (UINT64_MAX - digit) / 10) {
                zf_error_set(error, ZARNO_REGEX_REPLACE_ERROR, 0, i, "ZRG1306",
                             "invalid numeric capture reference");
                return false;
            }
            number = number * 10 + digit;
        }
        // A match without capture records counts as having no groups, so even $0 fails. With 3
        // groups, $0 to $2 are valid and $3 is an error, while a group that exists but is unset
        // inserts nothing.
        const uint64_t groups = captures->present ? ov_array_count(&captures->groups) : 0;
        if (number >= groups) {
            zf_error_set(error, ZARNO_REGEX_REPLACE_ERROR, 0, number, "ZRG1306",
                         "replacement refers to missing capture $%llu",
                         static_cast<unsigned long long>(number));
            return false;
        }
        return insert_group_value(out, ov_array_at(&captures->groups, number), error);
    }
    if (!captures->present || ov_map_count(&captures->named) == 0) {
        zf_error_set(error, ZARNO_REGEX_REPLACE_ERROR, 0, 0, "ZRG1306",
                     "replacement has no named captures");
        return false;
    }
    const uint64_t count = ov_map_count(&captures->named);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(&captures->named, i);
        // Names must agree byte for byte; comparing lengths first keeps memcmp inside both texts.
        if (ov_value_string_length(&entry->key) == length &&
            std::memcmp(ov_value_string_data(&entry->key), ref, length) == 0) {
            return insert_group_value(out, &entry->value, error);
        }
    }
    zf_error_set(error, ZARNO_REGEX_REPLACE_ERROR, 0, 0, "ZRG1306",
                 "replacement refers to unknown capture '%.*s'", static_cast<int>(length), ref);
    return false;
}

// Each pass copies the plain run up to the next "$", then handles the reference by the character
// after it: "a$1b" with "X" as group 1 appends "a", "X" and "b". After a failure `out` keeps what
// was already appended, so the caller must discard it.
bool zf_expand_replacement(zf_text_buffer *out, const char *with, uint64_t length,
                           const zf_captures *captures, zarno_regex_error *error) {
    uint64_t i = 0;
    while (i < length) {
        const char *dollar = static_cast<const char *>(std::memchr(with + i, '$', length - i));
        const uint64_t plain = dollar == nullptr ? length - i : static_cast<uint64_t>(dollar - (with + i));
        if (!zf_text_buffer_append(out, with + i, plain, error)) {
            return false;
        }
        i += plain;
        if (i >= length) {
            break;
        }
        // with[i] is "$".
        if (i + 1 == length) {
            // A "$" at the very end stands for itself; dealing with it here makes reading with[i +
            // 1] below valid.
            return zf_text_buffer_append(out, "$", 1, error);
        }
        const char next = with[i + 1];
        if (next == '&') {
            if (!zf_append_capture_group(out, captures, "0", 1, true, error)) {
                return false;
            }
            i += 2;
        } else if (next == '$') {
            // Both characters are consumed, so "$$1" yields the text "$1" and not a "$" followed
            // by group 1.
            if (!zf_text_buffer_append(out, "$", 1, error)) {
                return false;
            }
            i += 2;
        } else if (ov_ascii_is_digit(static_cast<unsigned char>(next))) {
            // The whole run of digits is one number: "$12" is group 12, never group 1 followed by
            // "2". "${1}2" expresses the latter.
            uint64_t end = i + 1;
            while (end < length && ov_ascii_is_digit(static_cast<unsigned char>(with[end]))) {
                ++end;
            }
            if (!zf_append_capture_group(out, captures, with + i + 1, end - i - 1, true, error)) {
                return false;
            }
            i = end;
        } else if (next == '{' || next == '<') {
            const char close = next == '{' ? '}' : '>';
            const uint64_t open = i + 1;
            const char *found =
                static_cast<const char *>(std::memchr(with + open + 1, close, length - open - 1));
            if (found == nullptr) {
                zf_error_set(error, ZARNO_REGEX_REPLACE_ERROR, 0, open, "ZRG1306",
                             "unterminated replacement capture reference");
                return false;
            }
            const char *ref = with + open + 1;
            const uint64_t ref_length = static_cast<uint64_t>(found - ref);
            // The content, not the bracket, decides the kind of reference: "$<2>" and "${2}" both
            // read group 2.
            if (!zf_append_capture_group(out, captures, ref, ref_length,
                                         all_digits(ref, ref_length), error)) {
                return false;
            }
            i = static_cast<uint64_t>(found - with) + 1;
        } else {
            // Only the "$" is consumed; the next pass copies the character after it as plain text,
            // so "$x" comes out unchanged.
            if (!zf_text_buffer_append(out, "$", 1, error)) {
                return false;
            }
            ++i;
        }
    }
    return true;
}

// Looks at the match's position `i`, counted from 0, among all `m` matches. The limit is not
// applied here: callers add it by counting the matches picked so far.
bool replaced(const zf_replace_view *state, uint64_t i, uint64_t m) {
    switch (state->selector) {
    case ZF_ALL:
        return true;
    case ZF_FIRST:
        return i < state->n;
    case ZF_LAST:
        // The first test keeps m - n from wrapping. With m = 5 and n = 2, indexes 3 and 4 are
        // picked; with n = 7, all five.
        return state->n >= m || i >= m - state->n;
    case ZF_ALTERNATE:
        // `s` counts from 1: s = 2 picks indexes 1, 3, 5 and so on. The first test keeps the
        // subtraction from wrapping for matches before it.
        return i + 1 >= state->s && (i + 1 - state->s) % 2 == 0;
    case ZF_EXCEPT_FIRST:
        return i >= state->n;
    case ZF_EXCEPT_LAST:
        return state->n < m && i < m - state->n;
    default:
        return false;
    }
}

// The output's length when the matches `replaced` picks become `with_length` bytes each
// (saturating; for a replacement without references). OUT *shrinks: no prefix of the output is
// longer than the text it comes from, so the output can be written over its own text.
uint64_t replaced_length(const zf_replace_view *state, const zf_leaf_match *matches, uint64_t m,
                         uint64_t length, uint64_t with_length, bool *shrinks) {
    uint64_t total = length;
    uint64_t made = 0;
    uint64_t saved = 0;  // bytes the output is behind the text so far
    *shrinks = true;
    for (uint64_t i = 0; i < m; ++i) {
        // Must stay the same test as in the loops that write the output; otherwise the reserved
        // size and the in-place guarantee no longer fit what is written.
        if (!replaced(state, i, m) || (state->has_limit && made >= state->limit)) {
            continue;
        }
        ++made;
        const uint64_t matched = matches[i].end - matches[i].start;
        total -= matched <= total ? matched : total;
        total = with_length > UINT64_MAX - total ? UINT64_MAX : total + with_length;
        // With a 2-byte replacement, matches of 3 and then 1 bytes pass: `saved` goes to 1, then
        // 0. In the order 1, 3 the first match already needs a byte that was not saved, so the
        // answer is false although the total is the same.
        if (*shrinks && with_length > matched && with_length - matched > saved) {
            *shrinks = false;
        } else if (*shrinks) {
            saved = saved + matched - with_length;
        }
    }
    return total;
}

// The output of a replacement without references written over the text it replaces in, left
// to right: no write passes what is still to be read, as `replaced_length` made sure.
ov_value replace_in_place(const zf_replace_view *state, char *text, uint64_t length,
                          const zf_leaf_match *matches, uint64_t m, const char *with,
                          uint64_t with_length) {
    uint64_t written = 0;
    uint64_t previous = 0;
    uint64_t made = 0;
    for (uint64_t i = 0; i < m; ++i) {
        const zf_leaf_match &match = matches[i];
        // Source and destination can overlap when the output lags by less than the gap's length,
        // hence memmove.
        std::memmove(text + written, text + previous, match.start - previous);
        written += match.start - previous;
        if (replaced(state, i, m) && !(state->has_limit && made >= state->limit)) {
            std::memcpy(text + written, with, with_length);
            written += with_length;
            ++made;
        } else {
            std::memmove(text + written, text + match.start, match.end - match.start);
            written += match.end - match.start;
        }
        previous = match.end;
    }
    // The tail after the last match, or the whole text when there are no matches.
    std::memmove(text + written, text + previous, length - previous);
    written += length - previous;
    return ov_value_string_n(text, written);
}

}  // namespace

bool zf_execute_natural_replace(const zf_replace_view *state, const char *text, uint64_t length,
                                const ov_value *replacement, ov_value *out) {
    zarno_regex_error *error = state->error;
    const char *with = nullptr;
    uint64_t with_length = 0;
    if (!zf_string_view(replacement, &with, &with_length)) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                     "REPLACE WITH expression must produce STRING");
        return false;
    }
    // A replacement without "$" reads no group: its matches need no capture records.
    const bool references = std::memchr(with, '$', with_length) != nullptr;
    zf_leaf_match *matches = nullptr;
    uint64_t m = 0;
    if (!zf_collect_leaf_matches(state->tree, state->budget, text, length, state->valid, references,
                                 &matches, &m, error)) {
        return false;
    }
    // The code below subtracts these offsets unchecked, so matches must be in order, not overlap
    // and lie within the text; empty and touching matches pass. This runs before any writing
    // because an in-place rewrite could not be undone.
    for (uint64_t i = 0; i < m; ++i) {
        if (matches[i].start < (i == 0 ? 0 : matches[i - 1].end) ||
            matches[i].end < matches[i].start || matches[i].end > length) {
            zf_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, 0, matches[i].start, "ZRG1400",
                         "invalid replacement match range");
            zf_leaf_matches_free(matches, m);
            return false;
        }
    }
    zf_text_buffer buffer;
    bool shrinks = false;
    const uint64_t size =
        references ? 0 : replaced_length(state, matches, m, length, with_length, &shrinks);
    // The writable pointer must be the very text that was searched, since the match offsets refer
    // to it. With no matches `shrinks` is true as well.
    if (!references && shrinks && state->writable != nullptr && state->writable == text) {
        *out = replace_in_place(state, state->writable, length, matches, m, with, with_length);
        zf_leaf_matches_free(matches, m);
        return true;
    }
    if (!references && !zf_text_buffer_reserve(&buffer, size, error)) {
        zf_leaf_matches_free(matches, m);
        return false;
    }
    uint64_t previous = 0;
    uint64_t made = 0;
    bool ok = true;
    for (uint64_t i = 0; ok && i < m; ++i) {
        const zf_leaf_match &match = matches[i];
        ok = zf_text_buffer_append(&buffer, text + previous, match.start - previous, error);
        // `made` counts replaced matches, not those passed: if the selector picks indexes 1, 3 and
        // 5 and the limit is 2, index 5 keeps its text.
        const bool replace = replaced(state, i, m) && !(state->has_limit && made >= state->limit);
        if (ok && replace) {
            ok = zf_expand_replacement(&buffer, with, with_length, &match.captures, error);
            ++made;
        } else if (ok) {
            ok = zf_text_buffer_append(&buffer, text + match.start, match.end - match.start, error);
        }
        previous = match.end;
    }
    if (ok) {
        // Runs even when the tail is empty, so `buffer.text` is non-null and NUL-terminated for
        // the result.
        ok = zf_text_buffer_append(&buffer, text + previous, length - previous, error);
    }
    zf_leaf_matches_free(matches, m);
    if (!ok) {
        return false;
    }
    *out = ov_value_string_n(buffer.text, buffer.length);
    return true;
}

// k cuts give k + 1 parts, or 2k + 1 with delimiters kept. "a,b,c" cut at commas with a limit of 1
// gives "a" and "b,c", or "a", "," and "b,c". The selector is not consulted, and a limit of 0
// leaves the whole text as one part.
bool zf_execute_natural_split(const zf_replace_view *state, const char *text, uint64_t length,
                              bool keep_delimiters, ov_value *out) {
    zarno_regex_error *error = state->error;
    zf_leaf_match *matches = nullptr;
    uint64_t m = 0;
    if (!zf_collect_leaf_matches(state->tree, state->budget, text, length, state->valid, false,
                                 &matches, &m, error)) {
        return false;
    }
    ov_value array = ov_value_array();
    uint64_t previous = 0;
    bool ok = true;
    for (uint64_t i = 0; ok && i < m && (!state->has_limit || i < state->limit); ++i) {
        const zf_leaf_match &match = matches[i];
        // Ranges can be checked during the walk here, unlike in REPLACE, because the source is not
        // changed and the partial array is released on failure.
        if (match.start < previous || match.end < match.start || match.end > length) {
            zf_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, 0, match.start, "ZRG1400",
                         "invalid SPLIT match range");
            ok = false;
            break;
        }
        ok = ov_array_append(&array, ov_value_string_n(text + previous, match.start - previous)) &&
             (!keep_delimiters ||
              ov_array_append(&array,
                              ov_value_string_n(text + match.start, match.end - match.start)));
        if (!ok) {
            zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                         "cannot append SPLIT part");
        }
        previous = match.end;
    }
    // Always adds a last part, possibly empty, so a successful result holds at least one element.
    if (ok && !ov_array_append(&array, ov_value_string_n(text + previous, length - previous))) {
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600", "cannot append SPLIT part");
        ok = false;
    }
    zf_leaf_matches_free(matches, m);
    if (!ok) {
        // The array reaches the caller only on success; until then it belongs to this function,
        // along with the parts already in it.
        ov_value_release(&array);
        return false;
    }
    *out = array;
    return true;
}
