// Version parsing, ordering and constraint matching.
#include "runtime/semver.h"

#include <string.h>

#include "runtime/platform/platform.h"

namespace {

// A cursor over a text of known length (a comparator is a slice of the
// constraint, not NUL-terminated).
struct semver_cursor {
    const char *text;
    size_t length;
    size_t at;

    bool done() const { return at >= length; }
    unsigned char peek() const { return done() ? 0 : static_cast<unsigned char>(text[at]); }
};

// NUMBER at the cursor: decimal, no leading zero unless it is "0", fits in 64
// bits. Advances past it on success.
bool semver_read_number(semver_cursor *cursor, uint64_t *out) {
    if (!ov_ascii_is_digit(cursor->peek())) {
        return false;
    }
    if (cursor->peek() == '0' && cursor->at + 1 < cursor->length &&
        ov_ascii_is_digit(static_cast<unsigned char>(cursor->text[cursor->at + 1]))) {
        return false;
    }
    uint64_t value = 0;
    while (ov_ascii_is_digit(cursor->peek())) {
        uint64_t digit = cursor->peek() - '0';
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
        cursor->at++;
    }
    *out = value;
    return true;
}

bool semver_parse_strict(const char *text, ov_semver *out) {
    if (text == nullptr) {
        return false;
    }
    semver_cursor cursor{text, strlen(text), 0};
    while (ov_ascii_is_space(cursor.peek())) {
        cursor.at++;
    }
    uint64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (cursor.peek() != '.') {
                return false;
            }
            cursor.at++;
        }
        if (!semver_read_number(&cursor, &parts[i])) {
            return false;
        }
    }
    while (ov_ascii_is_space(cursor.peek())) {
        cursor.at++;
    }
    if (!cursor.done()) {
        return false;
    }
    if (out != nullptr) {
        *out = ov_semver{parts[0], parts[1], parts[2]};
    }
    return true;
}

// The version of one comparator: the numbers before the first wildcard
// (missing parts 0), how many parts were written, and the 1-based position of
// the first wildcard (0 for none).
struct semver_loose {
    ov_semver version;
    int part_count;
    int wildcard;
};

bool semver_is_wildcard(unsigned char c) {
    return c == '*' || c == 'x' || c == 'X';
}

bool semver_parse_loose(const char *text, size_t length, semver_loose *out) {
    semver_cursor cursor{text, length, 0};
    uint64_t parts[3] = {0, 0, 0};
    int count = 0;
    int wildcard = 0;
    while (true) {
        if (count == 3) {
            return false;
        }
        unsigned char c = cursor.peek();
        if (semver_is_wildcard(c)) {
            cursor.at++;
            if (wildcard == 0) {
                wildcard = count + 1;
            }
        } else if (wildcard != 0 || !semver_read_number(&cursor, &parts[count])) {
            // A number after a wildcard, an empty part or a stray character.
            return false;
        }
        count++;
        if (cursor.done()) {
            break;
        }
        if (cursor.peek() != '.') {
            return false;
        }
        cursor.at++;
        if (cursor.done()) {
            break;  // one trailing dot is ignored
        }
    }
    out->version = ov_semver{parts[0], parts[1], parts[2]};
    out->part_count = count;
    out->wildcard = wildcard;
    return true;
}

enum semver_operator {
    SEMVER_OP_NONE,
    SEMVER_OP_EQUAL,
    SEMVER_OP_GREATER,
    SEMVER_OP_GREATER_EQUAL,
    SEMVER_OP_LESS,
    SEMVER_OP_LESS_EQUAL,
    SEMVER_OP_CARET,
    SEMVER_OP_TILDE,
};

// Two-character operators come first so that ">=" is not read as ">" "=".
const struct {
    const char *spelling;
    semver_operator op;
} kOperators[] = {
    {">=", SEMVER_OP_GREATER_EQUAL}, {"<=", SEMVER_OP_LESS_EQUAL}, {">", SEMVER_OP_GREATER},
    {"<", SEMVER_OP_LESS},           {"=", SEMVER_OP_EQUAL},       {"^", SEMVER_OP_CARET},
    {"~", SEMVER_OP_TILDE},
};

struct semver_comparator {
    semver_operator op;
    semver_loose loose;
};

bool semver_parse_comparator(const char *text, size_t length, semver_comparator *out) {
    out->op = SEMVER_OP_NONE;
    size_t skip = 0;
    for (const auto &entry : kOperators) {
        size_t size = strlen(entry.spelling);
        if (length >= size && memcmp(text, entry.spelling, size) == 0) {
            out->op = entry.op;
            skip = size;
            break;
        }
    }
    // An operator alone (or followed by a blank, which ends the comparator)
    // leaves an empty version, which the loose parse refuses.
    return semver_parse_loose(text + skip, length - skip, &out->loose);
}

// The first `count` parts of the version, for prefix matches.
bool semver_prefix_equal(ov_semver a, ov_semver b, int count) {
    return (count < 1 || a.major == b.major) && (count < 2 || a.minor == b.minor) &&
           (count < 3 || a.patch == b.patch);
}

// lower <= version < upper. Upper bounds are built with +1 on one part; a part
// already at the largest value has no upper bound to form, and the
// comparator fails rather than wrap around to 0.
bool semver_in_range(ov_semver version, ov_semver lower, uint64_t bumped, ov_semver upper) {
    return bumped != UINT64_MAX && ov_semver_compare(version, lower) >= 0 &&
           ov_semver_compare(version, upper) < 0;
}

bool semver_comparator_holds(const semver_comparator &comparator, ov_semver version) {
    const semver_loose &loose = comparator.loose;
    const ov_semver bound = loose.version;
    if (loose.wildcard != 0 || (loose.part_count < 3 && (comparator.op == SEMVER_OP_NONE ||
                                                         comparator.op == SEMVER_OP_EQUAL))) {
        int fixed = loose.wildcard != 0 ? loose.wildcard - 1 : loose.part_count;
        return semver_prefix_equal(version, bound, fixed);
    }
    int order = ov_semver_compare(version, bound);
    switch (comparator.op) {
        case SEMVER_OP_NONE:
        case SEMVER_OP_EQUAL:
            return order == 0;
        case SEMVER_OP_GREATER:
            return order > 0;
        case SEMVER_OP_GREATER_EQUAL:
            return order >= 0;
        case SEMVER_OP_LESS:
            return order < 0;
        case SEMVER_OP_LESS_EQUAL:
            return order <= 0;
        case SEMVER_OP_CARET:
            if (bound.major != 0) {
                return semver_in_range(version, bound, bound.major, {bound.major + 1, 0, 0});
            }
            if (bound.minor != 0) {
                return semver_in_range(version, bound, bound.minor, {0, bound.minor + 1, 0});
            }
            return semver_in_range(version, bound, bound.patch, {0, 0, bound.patch + 1});
        case SEMVER_OP_TILDE:
            if (loose.part_count >= 2) {
                return semver_in_range(version, bound, bound.minor,
                                       {bound.major, bound.minor + 1, 0});
            }
            return semver_in_range(version, bound, bound.major, {bound.major + 1, 0, 0});
    }
    return false;
}

// Shared by satisfies (evaluating) and constraint_is_valid (check_only: the
// grammar alone, no version needed).
bool semver_match_constraint(const char *version_text, const char *constraint, bool check_only) {
    ov_semver version{0, 0, 0};
    if (!check_only && !semver_parse_strict(version_text, &version)) {
        return false;
    }
    if (constraint == nullptr) {
        return true;
    }
    semver_cursor cursor{constraint, strlen(constraint), 0};
    // A lone "*" (blanks around it allowed) admits everything, like an empty text.
    size_t first = 0;
    while (first < cursor.length &&
           ov_ascii_is_space(static_cast<unsigned char>(constraint[first]))) {
        first++;
    }
    size_t rest = first < cursor.length && constraint[first] == '*' ? first + 1 : first;
    while (rest < cursor.length &&
           ov_ascii_is_space(static_cast<unsigned char>(constraint[rest]))) {
        rest++;
    }
    if (rest == cursor.length) {
        return true;
    }

    // A comma is allowed only right after a comparator: a leading comma or two
    // commas in a row stand for an empty comparator.
    bool comma_allowed = false;
    while (true) {
        while (ov_ascii_is_space(cursor.peek())) {
            cursor.at++;
        }
        if (cursor.done()) {
            return true;
        }
        if (cursor.peek() == ',') {
            if (!comma_allowed) {
                return false;
            }
            comma_allowed = false;
            cursor.at++;
            continue;
        }
        size_t start = cursor.at;
        while (!cursor.done() && cursor.peek() != ',' && !ov_ascii_is_space(cursor.peek())) {
            cursor.at++;
        }
        semver_comparator comparator;
        if (!semver_parse_comparator(constraint + start, cursor.at - start, &comparator)) {
            return false;
        }
        if (!check_only && !semver_comparator_holds(comparator, version)) {
            return false;
        }
        comma_allowed = true;
    }
}

}  // namespace

bool ov_semver_parse(const char *text, ov_semver *out) {
    return semver_parse_strict(text, out);
}

bool ov_semver_is_valid(const char *text) {
    return semver_parse_strict(text, nullptr);
}

int32_t ov_semver_compare(ov_semver a, ov_semver b) {
    if (a.major != b.major) {
        return a.major < b.major ? -1 : 1;
    }
    if (a.minor != b.minor) {
        return a.minor < b.minor ? -1 : 1;
    }
    if (a.patch != b.patch) {
        return a.patch < b.patch ? -1 : 1;
    }
    return 0;
}

bool ov_semver_satisfies(const char *version, const char *constraint) {
    return semver_match_constraint(version, constraint, false);
}

bool ov_semver_constraint_is_valid(const char *constraint) {
    return semver_match_constraint(nullptr, constraint, true);
}
