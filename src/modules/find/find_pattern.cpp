// From condition plan to condition tree: each leaf of the plan becomes a PCRE2 pattern generated
// from its words (string predicates, blank tests, natural-pattern atoms with quantifiers and
// captures, or a regular expression given as text or as a REGEX value), compiled once per
// statement.
//
// The plan is a MAP a script can build itself, so the walk bounds itself: it counts AND, OR and
// NOT nodes and refuses the one past the front end's operator limit. That ends a plan that
// contains itself too, and keeps the recursion within that many levels.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vm/find_contract.h"
#include "modules/find/find_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Generated pattern text: at most 65,535 bytes, so that text and NUL fit 65,536.
constexpr uint64_t kPatternCapacityLimit = 65536;
// Upper bound, inclusive, for a count in EXACTLY, AT LEAST, AT MOST and BETWEEN;
// zf_get_quantifier_count tests against it before any digits are written.
constexpr int64_t kCountLimit = 1000000;

// Growing text that owns its block. Text is null until the first append; after that text[length]
// is a NUL that length leaves out. The destructor frees the block, so pass the buffer by pointer:
// a copied struct would free the same block twice.
struct zf_pattern_buffer {
    char *text = nullptr;
    uint64_t length = 0;
    // Bytes allocated, including room for the NUL, so length stays below it once a block exists.
    uint64_t capacity = 0;

    ~zf_pattern_buffer() { std::free(text); }
};

// Appends all the bytes or none: on refusal or failed allocation the earlier text and length stand
// as they were. A zero-length append still allocates and writes the NUL, so it turns a fresh
// buffer into a real empty string. No error is recorded here; callers do that when they see false.
bool zf_buffer_append_n(zf_pattern_buffer *buffer, const char *bytes, uint64_t length) {
    // The extra byte is for the NUL. With 60 bytes held and 10 more to add, 71 are needed, so a
    // 64-byte block grows to 128.
    const uint64_t needed = buffer->length + length + 1;
    if (needed > kPatternCapacityLimit) {
        return false;
    }
    if (needed > buffer->capacity) {
        uint64_t capacity = buffer->capacity == 0 ? 64 : buffer->capacity;
        while (capacity < needed) {
            capacity *= 2;
        }
        // Doubling from 64 lands exactly on 65,536, so this clamp changes nothing with the present
        // limit; it matters once the limit is not 64 times a power of two.
        if (capacity > kPatternCapacityLimit) {
            capacity = kPatternCapacityLimit;
        }
        // The result goes into its own variable because a failed realloc leaves the old block
        // alive, and the buffer must keep pointing at it to free it later.
        auto *bigger = static_cast<char *>(std::realloc(buffer->text, capacity));
        if (bigger == nullptr) {
            return false;
        }
        buffer->text = bigger;
        buffer->capacity = capacity;
    }
    std::memcpy(buffer->text + buffer->length, bytes, length);
    buffer->length += length;
    buffer->text[buffer->length] = '\0';
    return true;
}

bool zf_buffer_append(zf_pattern_buffer *buffer, const char *text) {
    return zf_buffer_append_n(buffer, text, std::strlen(text));
}

bool zf_buffer_append_u64(zf_pattern_buffer *buffer, uint64_t value) {
    // The largest 64-bit value has 20 digits, so 24 bytes hold it and the NUL.
    char digits[24];
    const int length = std::snprintf(digits, sizeof(digits), "%llu",
                                     static_cast<unsigned long long>(value));
    return zf_buffer_append_n(buffer, digits, static_cast<uint64_t>(length));
}

// Literal form: the pattern metacharacters get a backslash. White space and "#" pass
// unchanged, so the extended flag makes them insignificant in a literal too.
bool zf_append_regex_literal(zf_pattern_buffer *buffer, const char *bytes, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        // This test has to come before strchr, which also finds a string's terminator: a NUL byte
        // would otherwise count as a metacharacter and be written with a backslash.
        if (c == '\0') {
            return false;
        }
        // "a.b" becomes "a\.b". Going byte by byte suits UTF-8 too, since the bytes of a multibyte
        // character are all 0x80 or above and equal none of these ASCII characters.
        if (std::strchr("\\.^$|?*+()[]{}", c) != nullptr &&
            !zf_buffer_append_n(buffer, "\\", 1)) {
            return false;
        }
        if (!zf_buffer_append_n(buffer, &c, 1)) {
            return false;
        }
    }
    return true;
}

// Class form, inside brackets: "-", "\", "]" and "^" escaped; NUL, LF and CR refused.
bool zf_append_class_literal(zf_pattern_buffer *buffer, const char *bytes, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        if (c == '\0' || c == '\n' || c == '\r') {
            return false;
        }
        // Escaping "-" keeps a set a list of characters: "a-z" becomes "a\-z", which stands for
        // three characters and not a range. An escaped "^" cannot negate the class and an escaped
        // "]" cannot close it.
        if ((c == '-' || c == '\\' || c == ']' || c == '^') &&
            !zf_buffer_append_n(buffer, "\\", 1)) {
            return false;
        }
        if (!zf_buffer_append_n(buffer, &c, 1)) {
            return false;
        }
    }
    return true;
}

// The length test comes first, so bytes[0] is not read from an empty string. A longer string
// passes when the step for its first byte equals the whole length, so nothing may follow that one
// character.
bool zf_single_utf8_character(const char *bytes, uint64_t length) {
    return length != 0 && (length == 1 || zf_utf8_step(static_cast<unsigned char>(bytes[0])) ==
                                               length);
}

// The name is put unescaped between "(?<" and ">", so only ASCII letters, digits and underscores
// may pass, and no digit in front: "year_1" is accepted, "1year" is not.
bool zf_valid_capture_name(const char *bytes, uint64_t length) {
    if (length == 0 || length > 128) {
        return false;
    }
    const auto first = static_cast<unsigned char>(bytes[0]);
    if (!ov_ascii_is_alpha(first) && first != '_') {
        return false;
    }
    for (uint64_t i = 1; i < length; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (!ov_ascii_is_alnum(c) && c != '_') {
            return false;
        }
    }
    return true;
}

// Tells whether a more exact error is already there, so that a caller adds its general size or
// memory message only when none is. This relies on the error's status being ZARNO_REGEX_OK when
// the build starts; a null error counts as not recorded.
bool recorded(const zarno_regex_error *error) {
    return error != nullptr && error->status != ZARNO_REGEX_OK;
}

// A STRING field of an atom: "value" or "value2".
bool zf_get_required_string(const ov_value *atom, const char *key, const char **bytes,
                            uint64_t *length, zarno_regex_error *error) {
    if (!zf_string_view(zf_map_get(atom, key), bytes, length)) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                     "pattern-plan field '%s' must be STRING", key);
        return false;
    }
    // An empty string skips the search and passes; atoms that need at least one character test for
    // that themselves.
    if (*length != 0 && std::memchr(*bytes, '\0', *length) != nullptr) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                     "pattern-plan field '%s' contains NUL", key);
        return false;
    }
    return true;
}

bool zf_get_quantifier_count(const ov_value *quantifier, const char *key, int64_t *out,
                             zarno_regex_error *error) {
    if (!zf_integer_value(zf_map_get(quantifier, key), out, key, error)) {
        return false;
    }
    // Refusing negatives matters beyond the range itself: the count goes on to
    // zf_buffer_append_u64, where -1 would turn into a 20-digit number.
    if (*out < 0 || *out > kCountLimit) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1202",
                     "quantifier %s must be between 0 and %llu", key,
                     static_cast<unsigned long long>(kCountLimit));
        return false;
    }
    return true;
}

// Writes the repeat suffix for the atom text just appended. It adds to the buffer without looking
// at what is there, so the caller must already have grouped any text that has to repeat as a
// whole.
bool zf_append_quantifier(zf_pattern_buffer *buffer, const ov_value *quantifier, bool consuming,
                          zarno_regex_error *error) {
    const char *kind = nullptr;
    uint64_t kind_length = 0;
    if (!zf_string_view(zf_map_get(quantifier, OV_FIND_KEY_KIND), &kind, &kind_length)) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                     "pattern quantifier kind must be STRING");
        return false;
    }
    // ONE adds nothing and is tested ahead of the consuming check, because it is the one kind an
    // anchor or boundary may carry.
    if (kind_length == 3 && std::memcmp(kind, OV_FIND_QUANTIFIER_ONE, 3) == 0) {
        return true;
    }
    // A position has no characters to repeat, so every kind other than ONE, even an unknown one,
    // ends here for such an atom.
    if (!consuming) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1203",
                     "anchors and boundaries cannot be quantified");
        return false;
    }
    const ov_value *kind_value = zf_map_get(quantifier, OV_FIND_KEY_KIND);
    if (zf_string_equals(kind_value, OV_FIND_QUANTIFIER_OPTIONAL)) {
        return zf_buffer_append(buffer, "?");
    }
    if (zf_string_equals(kind_value, OV_FIND_QUANTIFIER_ZERO_OR_MORE)) {
        return zf_buffer_append(buffer, "*");
    }
    if (zf_string_equals(kind_value, OV_FIND_QUANTIFIER_ONE_OR_MORE)) {
        return zf_buffer_append(buffer, "+");
    }
    int64_t min = 0;
    int64_t max = 0;
    // From here on the kinds carry counts: EXACTLY 3 gives "{3}", AT LEAST 2 gives "{2,}", AT MOST
    // 5 gives "{0,5}" and BETWEEN 2 and 4 gives "{2,4}". Each count is checked before its opening
    // brace is written.
    if (zf_string_equals(kind_value, OV_FIND_QUANTIFIER_EXACTLY)) {
        return zf_get_quantifier_count(quantifier, OV_FIND_KEY_MIN, &min, error) &&
               zf_buffer_append(buffer, "{") && zf_buffer_append_u64(buffer, min) &&
               zf_buffer_append(buffer, "}");
    }
    if (zf_string_equals(kind_value, OV_FIND_QUANTIFIER_AT_LEAST)) {
        return zf_get_quantifier_count(quantifier, OV_FIND_KEY_MIN, &min, error) &&
               zf_buffer_append(buffer, "{") && zf_buffer_append_u64(buffer, min) &&
               zf_buffer_append(buffer, ",}");
    }
    // The zero is written out because some PCRE2 releases take "{,5}" as plain text and not as a
    // quantifier.
    if (zf_string_equals(kind_value, OV_FIND_QUANTIFIER_AT_MOST)) {
        return zf_get_quantifier_count(quantifier, OV_FIND_KEY_MAX, &max, error) &&
               zf_buffer_append(buffer, "{0,") && zf_buffer_append_u64(buffer, max) &&
               zf_buffer_append(buffer, "}");
    }
    if (zf_string_equals(kind_value, OV_FIND_QUANTIFIER_BETWEEN)) {
        if (!zf_get_quantifier_count(quantifier, OV_FIND_KEY_MIN, &min, error) ||
            !zf_get_quantifier_count(quantifier, OV_FIND_KEY_MAX, &max, error)) {
            return false;
        }
        // Equal bounds are allowed, so 3 and 3 give "{3,3}"; 4 and 2 are refused here with a
        // message about the plan, before PCRE2 sees the pattern.
        if (max < min) {
            zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1202",
                         "BETWEEN quantifier minimum exceeds maximum");
            return false;
        }
        return zf_buffer_append(buffer, "{") && zf_buffer_append_u64(buffer, min) &&
               zf_buffer_append(buffer, ",") && zf_buffer_append_u64(buffer, max) &&
               zf_buffer_append(buffer, "}");
    }
    zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1200",
                 "unknown natural-pattern quantifier '%.*s'", static_cast<int>(kind_length), kind);
    return false;
}

// The atom words with fixed text; LITERAL and the character sets are built from their values.
struct fixed_atom {
    const char *word;
    const char *text;
    // False for an atom that matches a position and takes no characters. Such an atom gets no
    // group around it and accepts no quantifier but ONE.
    bool consuming;
};

// "(?s:.)" sets its own dot-all option, so it takes a newline whatever flags the leaf has. "\R"
// takes CR LF as one newline. "\A" and "\z" hold at the very ends of the text, while "^" and "$"
// change meaning with the multiline flag, and "$" also matches before a final newline.
constexpr fixed_atom kFixedAtoms[] = {
    {OV_FIND_ATOM_LETTER, "\\p{L}", true},
    {OV_FIND_ATOM_DIGIT, "\\p{Nd}", true},
    {OV_FIND_ATOM_WHITESPACE, "\\s", true},
    {OV_FIND_ATOM_WORD_CHARACTER, "[\\p{L}\\p{M}\\p{N}_]", true},
    {OV_FIND_ATOM_ANY_CHARACTER, "(?s:.)", true},
    {OV_FIND_ATOM_NEWLINE, "\\R", true},
    {OV_FIND_ATOM_TAB, "\\t", true},
    {OV_FIND_ATOM_WORD_BOUNDARY, "\\b", false},
    {OV_FIND_ATOM_START_OF_TEXT, "\\A", false},
    {OV_FIND_ATOM_END_OF_TEXT, "\\z", false},
    {OV_FIND_ATOM_START_OF_LINE, "^", false},
    {OV_FIND_ATOM_END_OF_LINE, "$", false},
};

// Builds one atom's own text. False with a recorded error, or false alone when an append
// failed (the caller names that failure).
bool zf_atom_text(const ov_value *atom, const ov_value *word, zf_pattern_buffer *text,
                  bool *consuming, zarno_regex_error *error) {
    // The table is tried first; a word found there is finished at once, and its other fields, such
    // as value, are not read.
    for (const fixed_atom &fixed : kFixedAtoms) {
        if (zf_string_equals(word, fixed.word)) {
            *consuming = fixed.consuming;
            return zf_buffer_append(text, fixed.text);
        }
    }
    *consuming = true;
    const char *value = nullptr;
    uint64_t value_length = 0;
    if (zf_string_equals(word, OV_FIND_ATOM_LITERAL)) {
        return zf_get_required_string(atom, OV_FIND_KEY_VALUE, &value, &value_length, error) &&
               zf_append_regex_literal(text, value, value_length);
    }
    // Both set words share one path and differ in the opening bracket alone: "abc" gives "[abc]"
    // for ONE OF and "[^abc]" for NONE OF.
    const bool one_of = zf_string_equals(word, OV_FIND_ATOM_ONE_OF);
    if (one_of || zf_string_equals(word, OV_FIND_ATOM_NONE_OF)) {
        if (!zf_get_required_string(atom, OV_FIND_KEY_VALUE, &value, &value_length, error)) {
            return false;
        }
        // An empty set cannot be left to PCRE2 as "[]": a "]" right after the opening bracket is
        // an ordinary member there, so the class would run on into the following text.
        if (value_length == 0) {
            zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1201",
                         "ONE OF/NONE OF character set cannot be empty");
            return false;
        }
        return zf_buffer_append(text, one_of ? "[" : "[^") &&
               zf_append_class_literal(text, value, value_length) && zf_buffer_append(text, "]");
    }
    if (zf_string_equals(word, OV_FIND_ATOM_CHARACTER_BETWEEN)) {
        const char *upper = nullptr;
        uint64_t upper_length = 0;
        if (!zf_get_required_string(atom, OV_FIND_KEY_VALUE, &value, &value_length, error) ||
            !zf_get_required_string(atom, OV_FIND_KEY_VALUE2, &upper, &upper_length, error)) {
            return false;
        }
        // More than one character in an endpoint would change the class: "ab" and "f" would give
        // "[ab-f]", which is "a" plus a range from "b".
        if (!zf_single_utf8_character(value, value_length) ||
            !zf_single_utf8_character(upper, upper_length)) {
            zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1201",
                         "CHARACTER BETWEEN endpoints must each be one Unicode character");
            return false;
        }
        // The endpoints are escaped but the "-" between them is not, which is what makes it a
        // range: "a" and "f" give "[a-f]". Their order is not tested here; PCRE2 refuses a
        // reversed range when the leaf is compiled.
        return zf_buffer_append(text, "[") && zf_append_class_literal(text, value, value_length) &&
               zf_buffer_append(text, "-") && zf_append_class_literal(text, upper, upper_length) &&
               zf_buffer_append(text, "]");
    }
    const char *bytes = "";
    uint64_t length = 0;
    zf_string_view(word, &bytes, &length);
    zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1200",
                 "unknown natural-pattern atom '%.*s'", static_cast<int>(length), bytes);
    return false;
}

// capture opening, group, atom text, group close, quantifier, capture close.
bool zf_append_atom(zf_pattern_buffer *buffer, const ov_value *atom, zarno_regex_error *error) {
    if (atom == nullptr || atom->kind != OV_VALUE_MAP) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                     "natural-pattern atom must be a MAP");
        return false;
    }
    const ov_value *word = zf_map_get(atom, OV_FIND_KEY_ATOM);
    const ov_value *quantifier = zf_map_get(atom, OV_FIND_KEY_QUANTIFIER);
    if (word == nullptr || word->kind != OV_VALUE_STRING || quantifier == nullptr ||
        quantifier->kind != OV_VALUE_MAP) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                     "natural-pattern atom is incomplete");
        return false;
    }
    // The atom's text is built apart from the main buffer because its length and kind decide
    // whether a group must be opened in front of it.
    zf_pattern_buffer text;
    bool consuming = true;
    if (!zf_atom_text(atom, word, &text, &consuming, error)) {
        if (!recorded(error)) {
            zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                         "cannot build natural pattern");
        }
        return false;
    }
    const ov_value *capture = zf_map_get(atom, OV_FIND_KEY_CAPTURE);
    const char *name = nullptr;
    uint64_t name_length = 0;
    // Three cases: no capture field means no capture group, an empty name means a numbered group
    // "(", and a name that passes the check means "(?<name>".
    if (capture != nullptr) {
        if (!zf_string_view(capture, &name, &name_length)) {
            zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1203",
                         "CAPTURE name must be a STRING");
            return false;
        }
        if (name_length != 0 && !zf_valid_capture_name(name, name_length)) {
            zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1203",
                         "CAPTURE name must be a 1-128 character identifier");
            return false;
        }
    }
    // A quantifier binds to the last item alone, so "ab" twice has to be "(?:ab){2}"; "ab{2}"
    // would repeat just the "b". One byte needs no group. The length is in bytes, so a single
    // accented letter is grouped as well, which does not change what it matches.
    const bool group = consuming && text.length > 1;
    bool ok = true;
    if (capture != nullptr) {
        ok = name_length != 0 ? zf_buffer_append(buffer, "(?<") &&
                                    zf_buffer_append_n(buffer, name, name_length) &&
                                    zf_buffer_append(buffer, ">")
                              : zf_buffer_append(buffer, "(");
    }
    // The quantifier goes inside the capture: four digits captured as year give
    // "(?<year>(?:\p{Nd}){4})", and the capture holds all four. With the quantifier outside, it
    // would hold the last digit alone.
    ok = ok && (!group || zf_buffer_append(buffer, "(?:")) &&
         zf_buffer_append_n(buffer, text.text, text.length) &&
         (!group || zf_buffer_append(buffer, ")")) &&
         zf_append_quantifier(buffer, quantifier, consuming, error) &&
         (capture == nullptr || zf_buffer_append(buffer, ")"));
    // A bad quantifier has recorded its own error by now; this message is for a failed append.
    if (!ok && !recorded(error)) {
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "natural pattern exceeds its size limit");
    }
    return ok;
}

// The flags of a leaf over a REGEX value: the statement's letters (without "u" when the REGEX
// has "a" and without "a" when it has "u"), then the REGEX's, each letter once.
void merge_flags(const char *statement, const char *regex, char *out, size_t size) {
    // With "iu" from the statement and "am" from the REGEX, the "u" is skipped and the result is
    // "iam". Without the skip "a" and "u" would meet, and zf_regex_compile refuses that pair.
    const bool regex_ascii = std::strchr(regex, 'a') != nullptr;
    const bool regex_unicode = std::strchr(regex, 'u') != nullptr;
    size_t used = 0;
    auto add = [&](char c) {
        for (size_t i = 0; i < used; ++i) {
            if (out[i] == c) {
                return;
            }
        }
        // Keeps one byte back for the NUL; a letter that does not fit is dropped, so the caller
        // must size the output for both strings together.
        if (used + 1 < size) {
            out[used++] = c;
        }
    };
    for (const char *p = statement; *p != '\0'; ++p) {
        if ((*p == 'u' && regex_ascii) || (*p == 'a' && regex_unicode)) {
            continue;
        }
        add(*p);
    }
    for (const char *p = regex; *p != '\0'; ++p) {
        add(*p);
    }
    out[used] = '\0';
}

// A REGEX value's text through its own methods.
bool regex_text(ov_execution_context *context, const ov_value *regex, const char *method,
                ov_value *out, zarno_regex_error *error) {
    return zarno_regex_invoke(context, regex, method, nullptr, 0, out, error);
}

}  // namespace

// Generates the pattern and flags of one leaf without compiling them. On success the caller owns
// both strings and must free them; on failure both outputs are null. Flags must not be null,
// though they may be empty.
bool zf_leaf_pattern(ov_execution_context *context, const ov_value *node, const char *flags,
                     bool validate, char **pattern_out, uint64_t *length_out, char **flags_out,
                     zarno_regex_error *error) {
    *pattern_out = nullptr;
    *length_out = 0;
    *flags_out = nullptr;
    const ov_value *op = zf_map_get(node, OV_FIND_KEY_OP);
    if (op == nullptr || op->kind != OV_VALUE_STRING) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                     "pattern condition requires a STRING op");
        return false;
    }
    // The spare bytes cover the NUL and the one-letter default used when the statement has no
    // flags.
    const size_t flag_size = std::strlen(flags) + 32;
    char *leaf_flags = static_cast<char *>(std::malloc(flag_size));
    if (leaf_flags == nullptr) {
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot allocate FIND flags");
        return false;
    }
    std::snprintf(leaf_flags, flag_size, "%s", flags[0] != '\0' ? flags : "u");
    zf_pattern_buffer pattern;
    bool ok = true;
    // Validation asks for a match of the whole text. The group is needed for alternatives: "a|b"
    // becomes "\A(?:a|b)\z", whereas "\Aa|b\z" would tie each anchor to one side. Other conditions
    // are not wrapped, so CONTAINS still finds its words anywhere.
    const bool wrap = validate && (zf_string_equals(op, OV_FIND_PLAN_PATTERN) ||
                                   zf_string_equals(op, OV_FIND_PLAN_REGEX));
    if (wrap) {
        ok = zf_buffer_append(&pattern, "\\A(?:");
    }
    struct predicate {
        const char *op;
        const char *before;
        const char *after;
    };
    // The literal goes between the two parts, so the anchors alone tell the predicates apart: for
    // "ab" they give "ab", "\Aab", "ab\z" and "\Aab\z".
    static const predicate kPredicates[] = {
        {OV_FIND_PLAN_CONTAINS, "", ""},
        {OV_FIND_PLAN_STARTS_WITH, "\\A", ""},
        {OV_FIND_PLAN_ENDS_WITH, "", "\\z"},
        {OV_FIND_PLAN_EQUALS, "\\A", "\\z"},
    };
    const predicate *string_predicate = nullptr;
    for (const predicate &p : kPredicates) {
        if (zf_string_equals(op, p.op)) {
            string_predicate = &p;
        }
    }
    const ov_value *value = zf_map_get(node, OV_FIND_KEY_VALUE);
    if (!ok) {
        // The append failure is named below.
    } else if (string_predicate != nullptr) {
        const char *bytes = nullptr;
        uint64_t length = 0;
        if (!zf_string_view(value, &bytes, &length)) {
            zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                         "natural string predicate requires a STRING value");
            ok = false;
        } else {
            ok = zf_buffer_append(&pattern, string_predicate->before) &&
                 zf_append_regex_literal(&pattern, bytes, length) &&
                 zf_buffer_append(&pattern, string_predicate->after);
        }
    } else if (zf_string_equals(op, OV_FIND_PLAN_IS_BLANK)) {
        // Blank means empty here: a text of one space does not match this pattern, and it does
        // match the one for IS NOT BLANK.
        ok = zf_buffer_append(&pattern, "\\A\\z");
    } else if (zf_string_equals(op, OV_FIND_PLAN_IS_NOT_BLANK)) {
        // The s option lets the dot take newlines, so a text holding nothing but line breaks
        // counts as not blank too.
        ok = zf_buffer_append(&pattern, "(?s:\\A.+\\z)");
    } else if (zf_string_equals(op, OV_FIND_PLAN_PATTERN)) {
        const ov_value *items = zf_map_get(node, OV_FIND_KEY_ITEMS);
        if (items == nullptr || items->kind != OV_VALUE_ARRAY || ov_array_count(items) == 0) {
            zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                         "PATTERN condition requires at least one atom");
            ok = false;
        }
        // The count stays 0 after a refusal, so a missing or wrongly typed items value is not
        // touched again.
        const uint64_t count = ok ? ov_array_count(items) : 0;
        // Atoms are joined in plan order with nothing between them, and the first one that fails
        // ends the loop with its error kept.
        for (uint64_t i = 0; ok && i < count; ++i) {
            ok = zf_append_atom(&pattern, ov_array_at(items, i), error);
        }
    } else if (zf_string_equals(op, OV_FIND_PLAN_REGEX)) {
        const char *bytes = nullptr;
        uint64_t length = 0;
        // The text goes in unescaped, since its metacharacters are meant to work, unlike the words
        // of the string predicates.
        if (zf_string_view(value, &bytes, &length)) {
            ok = zf_buffer_append_n(&pattern, bytes, length);
        } else if (value != nullptr && zarno_regex_value_is(value)) {
            // Both start as null values so that the two releases below can run whichever of the
            // calls failed.
            ov_value text = ov_value_null();
            ov_value regex_flags = ov_value_null();
            ok = regex_text(context, value, "Pattern", &text, error) &&
                 regex_text(context, value, "Flags", &regex_flags, error);
            if (ok) {
                ok = zf_buffer_append_n(&pattern, ov_value_string_data(&text),
                                        ov_value_string_length(&text));
                // The merged flags cannot be longer than both strings together, so this size drops
                // no letter.
                const size_t size = std::strlen(flags) + ov_value_string_length(&regex_flags) + 2;
                char *merged = static_cast<char *>(std::malloc(size));
                if (merged == nullptr) {
                    zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                                 "cannot allocate FIND flags");
                    ok = false;
                } else {
                    // The statement's own flags are merged, not leaf_flags, which may hold the
                    // default "u". With no statement flags, the REGEX's flags therefore stand
                    // alone.
                    merge_flags(flags, ov_value_string_data(&regex_flags), merged, size);
                    std::free(leaf_flags);
                    leaf_flags = merged;
                }
            }
            // The releases come after the text and flags have been copied, because the pointers
            // used above belong to these values.
            ov_value_release(&text);
            ov_value_release(&regex_flags);
        } else {
            zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                         "MATCHES REGEX requires STRING or REGEX");
            ok = false;
        }
    } else {
        const char *bytes = nullptr;
        uint64_t length = 0;
        zf_string_view(op, &bytes, &length);
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1200",
                     "unknown natural condition '%.*s'", static_cast<int>(length), bytes);
        ok = false;
    }
    if (ok && wrap) {
        ok = zf_buffer_append(&pattern, ")\\z");
    }
    // A null pattern is refused by zf_regex_compile, so success must hand over a real string even
    // when it is empty.
    if (ok && pattern.text == nullptr) {
        ok = zf_buffer_append_n(&pattern, "", 0);
    }
    if (!ok) {
        if (!recorded(error)) {
            zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                         "generated natural pattern is too large");
        }
        std::free(leaf_flags);
        return false;
    }
    *pattern_out = pattern.text;
    *length_out = pattern.length;
    // Ownership has passed to the caller; without this the buffer's destructor would free the text
    // being returned.
    pattern.text = nullptr;
    *flags_out = leaf_flags;
    return true;
}

namespace {

bool zf_build_pattern_leaf(ov_execution_context *context, const ov_value *node, const char *flags,
                           bool validate, zf_leaf_regex *leaf, zarno_regex_error *error) {
    char *pattern = nullptr;
    uint64_t length = 0;
    char *leaf_flags = nullptr;
    if (!zf_leaf_pattern(context, node, flags, validate, &pattern, &length, &leaf_flags, error)) {
        return false;
    }
    // The compiled leaf keeps its own copy of the pattern, so both strings can be freed whether or
    // not compiling worked.
    const bool ok = zf_regex_compile(pattern, length, leaf_flags, leaf, error);
    std::free(pattern);
    std::free(leaf_flags);
    return ok;
}

// State shared by every level of one recursive build.
struct build_walk {
    ov_execution_context *context;
    const char *flags;
    bool validate;
    // Counts operators over the whole tree and not per branch, so siblings draw on the same
    // allowance. As an operator has at most two children, this also limits the leaves, and so the
    // compiled patterns, to one more than the operators.
    uint32_t operators;
    zarno_regex_error *error;
};

// Builds the node and everything below it. The caller owns the returned tree; null means failure,
// with the error recorded and whatever was built below this node already freed.
zf_condition *build_node(build_walk *walk, const ov_value *node) {
    zarno_regex_error *error = walk->error;
    if (node == nullptr || node->kind != OV_VALUE_MAP) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                     "FIND condition plan must be a MAP");
        return nullptr;
    }
    const ov_value *op = zf_map_get(node, OV_FIND_KEY_OP);
    if (op == nullptr || op->kind != OV_VALUE_STRING) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1200",
                     "FIND condition plan is missing op");
        return nullptr;
    }
    // Any word other than AND, OR and NOT is taken for a leaf here; zf_leaf_pattern refuses the
    // ones it does not know.
    uint32_t kind = ZF_LEAF;
    if (zf_string_equals(op, OV_FIND_PLAN_AND)) {
        kind = ZF_AND;
    } else if (zf_string_equals(op, OV_FIND_PLAN_OR)) {
        kind = ZF_OR;
    } else if (zf_string_equals(op, OV_FIND_PLAN_NOT)) {
        kind = ZF_NOT;
    }
    // Incremented before the test, so a plan with exactly the limit passes and the next operator
    // is refused. The test comes before the children are visited, which is what stops the
    // recursion.
    if (kind != ZF_LEAF && ++walk->operators > OV_FIND_MAX_CONDITION_OPERATORS) {
        zf_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, 0, "ZRG1706",
                     "Natural Pattern condition exceeds the %u-operator complexity limit",
                     OV_FIND_MAX_CONDITION_OPERATORS);
        return nullptr;
    }
    // Zeroed memory gives null children and an empty leaf, so zf_condition_free can take the node
    // at any stage of the build.
    auto *tree = static_cast<zf_condition *>(std::calloc(1, sizeof(zf_condition)));
    if (tree == nullptr) {
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot allocate FIND condition");
        return nullptr;
    }
    tree->kind = kind;
    bool ok = true;
    if (kind == ZF_AND || kind == ZF_OR) {
        tree->left = build_node(walk, zf_map_get(node, OV_FIND_KEY_LEFT));
        // The right side is not built when the left has failed, which keeps the first error and
        // saves compiling patterns that would be thrown away.
        tree->right = tree->left != nullptr ? build_node(walk, zf_map_get(node, OV_FIND_KEY_RIGHT))
                                            : nullptr;
        ok = tree->right != nullptr;
    } else if (kind == ZF_NOT) {
        // The single child of NOT is kept in left, and right stays null.
        tree->left = build_node(walk, zf_map_get(node, OV_FIND_KEY_CHILD));
        ok = tree->left != nullptr;
    } else {
        ok = zf_build_pattern_leaf(walk->context, node, walk->flags, walk->validate, &tree->leaf,
                                   error);
    }
    if (!ok) {
        zf_condition_free(tree);
        return nullptr;
    }
    return tree;
}

}  // namespace

// Compiles one pattern into a leaf that owns its code, match data and pattern copy. The output is
// overwritten without being freed, so it must hold nothing on entry; on failure it is left empty.
bool zf_regex_compile(const char *pattern, uint64_t length, const char *flags, zf_leaf_regex *out,
                      zarno_regex_error *error) {
    *out = zf_leaf_regex{};
    if (pattern == nullptr) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000",
                     "a natural FIND pattern is required");
        return false;
    }
    if (length > ZARNO_REGEX_PATTERN_LIMIT) {
        zf_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, length, "ZRG1700",
                     "generated regular expression exceeds the %u-byte limit",
                     ZARNO_REGEX_PATTERN_LIMIT);
        return false;
    }
    // Null alone gets the default here; an empty string goes to the flag parser as it is, and
    // zf_leaf_pattern has already replaced it for leaves with no flags of their own.
    if (flags == nullptr) {
        flags = "u";
    }
    uint32_t options = 0;
    char canonical[16];
    uint64_t bad = 0;
    const uint64_t flag_length = std::strlen(flags);
    if (!zarno_regex_parse_flags(flags, flag_length, &options, canonical, &bad)) {
        // An offset inside the string points at the unknown letter; one at or past its end means
        // that no single letter is to blame but the pair "a" and "u".
        if (bad >= flag_length) {
            zf_error_set(error, ZARNO_REGEX_INVALID_FLAGS, 0, 0, "ZRG1003",
                         "RegEx flags 'a' and 'u' are mutually exclusive");
        } else {
            const auto byte = static_cast<unsigned char>(flags[bad]);
            // The raw byte is kept in the error, while the message shows "?" for anything outside
            // printable ASCII.
            zf_error_set(error, ZARNO_REGEX_INVALID_FLAGS, byte, bad, "ZRG1003",
                         "unknown FIND RegEx flag '%c'",
                         byte >= ' ' && byte <= '~' ? static_cast<char>(byte) : '?');
        }
        return false;
    }
    int code = 0;
    PCRE2_SIZE at = 0;
    options |= ZARNO_REGEX_COMPILE_OPTIONS;
    uint32_t shape = 0;
    bool guarded = false;
    pcre2_code *compiled =
        zarno_regex_compile(pattern, length, options, &shape, &guarded, &code, &at);
    if (compiled == nullptr) {
        char message[256];
        if (pcre2_get_error_message(code, reinterpret_cast<PCRE2_UCHAR *>(message),
                                    sizeof(message)) < 0) {
            std::snprintf(message, sizeof(message), "unknown PCRE2 error");
        }
        // The error keeps PCRE2's offset, counted from 0, while the message counts from 1: offset
        // 4 is reported as byte 5.
        zf_error_set(error, ZARNO_REGEX_COMPILE_ERROR, code, at, "ZRG1100",
                     "invalid generated regular expression at byte %zu: %s",
                     static_cast<size_t>(at + 1), message);
        return false;
    }
    // Created from the compiled pattern, so it has room for all of that pattern's capture groups.
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(compiled, nullptr);
    if (data == nullptr) {
        pcre2_code_free(compiled);
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot allocate FIND match state");
        return false;
    }
    // The caller's text may be freed as soon as this returns, as zf_build_pattern_leaf does, so
    // the leaf needs its own copy. The copy is filled before the program and literal steps below,
    // which work from it.
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr) {
        pcre2_match_data_free(data);
        pcre2_code_free(compiled);
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot allocate FIND match state");
        return false;
    }
    std::memcpy(copy, pattern, length);
    copy[length] = '\0';
    uint32_t captures = 0;
    (void)pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &captures);
    // From here the leaf owns all three objects, so a later failure is undone by zf_leaf_free
    // alone; before this point each exit has to free what exists by hand.
    out->code = compiled;
    out->data = data;
    out->pattern = copy;
    zarno_regex_program_init(&out->program, compiled, copy, length, options, shape, guarded);
    out->utf = true;
    out->capture_count = captures;
    if (!zf_literal_from_pattern(copy, length, options, out)) {
        zf_leaf_free(out);
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot allocate FIND match state");
        return false;
    }
    return true;
}

// Works on an empty leaf too, because free and the PCRE2 free functions do nothing for null. The
// reset at the end drops the old pointers, so a second call finds nothing to free.
void zf_leaf_free(zf_leaf_regex *leaf) {
    std::free(leaf->literal);
    std::free(leaf->pattern);
    pcre2_match_data_free(leaf->data);
    pcre2_code_free(leaf->code);
    *leaf = zf_leaf_regex{};
}

// Entry point for building a whole condition. The caller frees the result with zf_condition_free;
// on failure the output is null and no part of the tree remains.
bool zf_condition_build(ov_execution_context *context, const ov_value *plan, const char *flags,
                        bool validate, zf_condition **out, zarno_regex_error *error) {
    *out = nullptr;
    // The operator count starts at 0 for each plan. Null flags become an empty string because
    // zf_leaf_pattern measures them with strlen; it then uses "u" for a leaf that brings no flags
    // of its own.
    build_walk walk{context, flags != nullptr ? flags : "", validate, 0, error};
    *out = build_node(&walk, plan);
    return *out != nullptr;
}

// Frees children before their parent. Null is accepted, which ends the recursion at the leaves and
// lets build_node drop a half-built node.
void zf_condition_free(zf_condition *tree) {
    if (tree == nullptr) {
        return;
    }
    zf_condition_free(tree->left);
    zf_condition_free(tree->right);
    // Done for operator nodes as well: their leaf was zeroed at allocation and not filled, so
    // nothing is freed for them here.
    zf_leaf_free(&tree->leaf);
    std::free(tree);
}
