// Evaluating a condition tree on a text, capture records, and the matches of a single leaf over
// a whole text (the occurrences REPLACE and SPLIT work on).
#include <cstdlib>
#include <cstring>

#include "modules/find/find_internal.h"

namespace {

// Slots in the first allocation of a match list. The list then doubles, 64, 128, 256 and so on,
// until it is cut to ZARNO_REGEX_RESULT_LIMIT.
constexpr uint64_t kFirstMatchCapacity = 64;

// One match call of a leaf; `checked` tells whether this subject's UTF-8 is known valid.
int leaf_match(const zf_leaf_regex *leaf, zarno_regex_budget *budget, const char *text,
               uint64_t length, uint64_t offset, bool checked) {
    uint32_t options = 0;
    // PCRE2's behaviour is undefined when its UTF check is skipped on invalid text, so both the
    // caller's knowledge and the test of this offset must agree before it is.
    if (checked && zf_may_skip_utf_check(text, length, offset)) {
        options |= PCRE2_NO_UTF_CHECK;
    }
    return zf_leaf_search(leaf, budget, text, length, offset, options);
}

}  // namespace

// Leaves the record zeroed, so releasing it again does nothing. A record must be zeroed before its
// first use, because `present` decides whether the two values are touched.
void zf_capture_release(zf_captures *captures) {
    if (captures->present) {
        ov_value_release(&captures->groups);
        ov_value_release(&captures->named);
    }
    *captures = zf_captures{};
}

// Ownership passes to `target`, whose old values are released first; `source` ends empty, so its
// later release is harmless. The two must be different records: moving one onto itself would lose
// its values.
void zf_capture_move(zf_captures *target, zf_captures *source) {
    zf_capture_release(target);
    *target = *source;
    *source = zf_captures{};
}

// Reads the offsets that the last successful search left in the leaf's match data, so it must run
// before the same leaf is searched again, and with the same `text`.
bool zf_capture_snapshot(const zf_leaf_regex *leaf, const char *text, uint64_t length,
                         int match_result, zf_captures *out, zarno_regex_error *error) {
    (void)match_result;
    zf_capture_release(out);
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(leaf->data);
    const uint32_t pairs = pcre2_get_ovector_count(leaf->data);
    // Set before the containers are filled, so that the release on a failure path also frees a
    // half-built record.
    out->present = true;
    out->start = ov[0];
    out->end = ov[1];
    out->groups = ov_value_array();
    out->named = ov_value_map();
    auto group_value = [&](uint32_t group) {
        // A group without an offset pair gives NULL instead of a read past the vector.
        if (group >= pairs || group > leaf->capture_count) {
            return ov_value_null();
        }
        const PCRE2_SIZE from = ov[2 * group];
        const PCRE2_SIZE to = ov[2 * group + 1];
        // A group that took no part in the match is NULL, not an empty STRING: (a)|(b) on "b"
        // gives NULL for group 1 and "b" for group 2. The order test also keeps the unsigned to -
        // from from wrapping.
        if (from == PCRE2_UNSET || to == PCRE2_UNSET || to < from || to > length) {
            return ov_value_null();
        }
        return ov_value_string_n(text + from, to - from);
    };
    // Group 0, the whole match, is included and unset groups keep their place, so an ARRAY index
    // equals the group number. Two capture groups give three elements.
    for (uint32_t group = 0; group <= leaf->capture_count; ++group) {
        if (!ov_array_append(&out->groups, group_value(group))) {
            zf_capture_release(out);
            zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                         "cannot append FIND capture group");
            return false;
        }
    }
    uint32_t names = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    (void)pcre2_pattern_info(leaf->code, PCRE2_INFO_NAMECOUNT, &names);
    (void)pcre2_pattern_info(leaf->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    (void)pcre2_pattern_info(leaf->code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t i = 0; table != nullptr && entry_size >= 3 && i < names; ++i) {
        const auto *entry = reinterpret_cast<const char *>(table + static_cast<size_t>(i) * entry_size);
        // An entry starts with the group number, high byte first, then the name: bytes 00 02 and
        // "year" name group 2. The name's length is bounded by the entry size less those two
        // bytes.
        const uint32_t group = (static_cast<uint32_t>(static_cast<unsigned char>(entry[0])) << 8) |
                               static_cast<unsigned char>(entry[1]);
        const char *name = entry + 2;
        const size_t name_length = strnlen(name, entry_size - 2);
        // The group's STRING in the ARRAY serves the name too.
        const ov_value *value = group <= leaf->capture_count ? ov_array_at(&out->groups, group)
                                                             : nullptr;
        if (!ov_map_set(&out->named, ov_value_string_n(name, name_length),
                        value != nullptr ? ov_value_copy(*value) : ov_value_null())) {
            zf_capture_release(out);
            zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                         "cannot retain named FIND capture");
            return false;
        }
    }
    return true;
}

// The return value tells whether evaluation worked; `*matched` holds the answer and counts only
// when that is true. `captures` may be null when just the truth is wanted, and stays untouched
// when the condition does not hold.
bool zf_condition_eval(const zf_condition *tree, zarno_regex_budget *budget, const char *text,
                       uint64_t length, bool valid, zf_captures *captures, bool *matched,
                       zarno_regex_error *error) {
    *matched = false;
    if (tree == nullptr || text == nullptr) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000",
                     "invalid FIND condition evaluation");
        return false;
    }
    switch (tree->kind) {
    case ZF_LEAF: {
        if (tree->leaf.code == nullptr) {
            zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000",
                         "invalid FIND match invocation");
            return false;
        }
        // Granted for each leaf evaluated, so a AND b on a 100-byte text grants 100 twice if a
        // matches and once if it does not.
        zarno_regex_budget_grant(budget, length);
        const int rc = leaf_match(&tree->leaf, budget, text, length, 0, valid);
        // PCRE2_ERROR_NOMATCH is itself negative, so it must be tested before the general rc < 0,
        // or a plain miss would be reported as a failure.
        if (rc == PCRE2_ERROR_NOMATCH) {
            return true;
        }
        if (rc < 0) {
            zf_error_set(error, ZARNO_REGEX_MATCH_ERROR, rc, 0, "ZRG1400",
                         "regular-expression matching failed with PCRE2 code %d", rc);
            return false;
        }
        *matched = true;
        return captures == nullptr ||
               zf_capture_snapshot(&tree->leaf, text, length, rc, captures, error);
    }
    case ZF_AND:
    case ZF_OR: {
        zf_captures left{};
        bool left_matched = false;
        if (!zf_condition_eval(tree->left, budget, text, length, valid,
                               captures != nullptr ? &left : nullptr, &left_matched, error)) {
            return false;
        }
        // A false left settles AND and a true left settles OR. The right side is then not run, so
        // it can neither spend budget nor raise an error.
        const bool decided = tree->kind == ZF_AND ? !left_matched : left_matched;
        if (decided) {
            *matched = left_matched;
            // Only OR gets here with a true left.
            if (left_matched && captures != nullptr && left.present) {
                zf_capture_move(captures, &left);
            }
            zf_capture_release(&left);
            return true;
        }
        // Here the left was true for AND or false for OR, so the right's answer is the answer of
        // the whole node.
        zf_captures right{};
        bool right_matched = false;
        if (!zf_condition_eval(tree->right, budget, text, length, valid,
                               captures != nullptr ? &right : nullptr, &right_matched, error)) {
            zf_capture_release(&left);
            return false;
        }
        *matched = right_matched;
        if (right_matched && captures != nullptr) {
            // A true AND reports the left's groups when the left gave any.
            if (tree->kind == ZF_AND && left.present) {
                zf_capture_move(captures, &left);
            } else if (right.present) {
                // For NOT a AND b the left has no groups, so b's are reported.
                zf_capture_move(captures, &right);
            }
        }
        // The record moved out above is empty by now; these free whichever one was not reported.
        zf_capture_release(&left);
        zf_capture_release(&right);
        return true;
    }
    case ZF_NOT: {
        bool child = false;
        // The child gets no capture record: when NOT holds, the child did not match and there are
        // no groups to give.
        if (!zf_condition_eval(tree->left, budget, text, length, valid, nullptr, &child, error)) {
            return false;
        }
        *matched = !child;
        return true;
    }
    default:
        zf_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, 0, 0, "ZRG1200",
                     "invalid FIND condition node");
        return false;
    }
}

// `count` must cover only initialised elements. A null list with count 0 is accepted.
void zf_leaf_matches_free(zf_leaf_match *list, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        zf_capture_release(&list[i].captures);
    }
    std::free(list);
}

// No anchored retry after an empty match: a non-empty match that starts where an empty one was
// found is not reported (unlike REGEXFINDALL).
bool zf_collect_leaf_matches(const zf_condition *tree, zarno_regex_budget *budget, const char *text,
                             uint64_t length, bool valid, bool with_captures, zf_leaf_match **list,
                             uint64_t *count, zarno_regex_error *error) {
    *list = nullptr;
    *count = 0;
    if (tree == nullptr || tree->kind != ZF_LEAF) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1305",
                     "REPLACE, SPLIT, and ITERATE require one non-Boolean Natural Pattern or "
                     "REGEX condition");
        return false;
    }
    zf_leaf_match *matches = nullptr;
    uint64_t used = 0;
    uint64_t capacity = 0;
    uint64_t offset = 0;
    bool checked = valid;
    // One grant covers the whole walk, however many matches it finds.
    zarno_regex_budget_grant(budget, length);
    // Frees the first `used` elements with their captures; `*list` and `*count` are still null and
    // 0 for the caller.
    auto fail = [&]() {
        zf_leaf_matches_free(matches, used);
        return false;
    };
    for (;;) {
        const int rc = leaf_match(&tree->leaf, budget, text, length, offset, checked);
        if (rc == PCRE2_ERROR_NOMATCH) {
            break;
        }
        if (rc < 0) {
            zf_error_set(error, ZARNO_REGEX_MATCH_ERROR, rc, offset, "ZRG1400",
                         "Natural Pattern matching failed with PCRE2 code %d", rc);
            return fail();
        }
        // The search that just matched has passed over the text with its UTF check or did not need
        // one, so later searches may try to skip it.
        checked = true;
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(tree->leaf.data);
        const uint64_t start = ov[0];
        const uint64_t end = ov[1];
        if (end < start || end > length) {
            zf_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, 0, offset, "ZRG1400",
                         "invalid Natural Pattern match range");
            return fail();
        }
        // Tested only once a further match is found, so a text with exactly the limit's number of
        // matches succeeds.
        if (used == ZARNO_REGEX_RESULT_LIMIT) {
            zf_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, ZARNO_REGEX_RESULT_LIMIT, "ZRG1702",
                         "Natural Pattern operation exceeds the %u-match limit",
                         ZARNO_REGEX_RESULT_LIMIT);
            return fail();
        }
        if (used == capacity) {
            uint64_t grown = capacity == 0 ? kFirstMatchCapacity : capacity * 2;
            if (grown > ZARNO_REGEX_RESULT_LIMIT) {
                grown = ZARNO_REGEX_RESULT_LIMIT;
            }
            auto *bigger = static_cast<zf_leaf_match *>(
                std::realloc(matches, static_cast<size_t>(grown) * sizeof(zf_leaf_match)));
            // When realloc fails the old block is still owned by `matches`, and fail() frees it.
            if (bigger == nullptr) {
                zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                             "cannot allocate Natural Pattern match list");
                return fail();
            }
            matches = bigger;
            capacity = grown;
        }
        zf_leaf_match *match = &matches[used];
        *match = zf_leaf_match{start, end, zf_captures{}};
        // Counted before the snapshot, so that fail() also covers this element; its zeroed
        // captures can be released at any point.
        ++used;
        if (with_captures &&
            !zf_capture_snapshot(&tree->leaf, text, length, rc, &match->captures, error)) {
            return fail();
        }
        // Moves `offset` on for the next search; false ends the walk normally, with the matches
        // found so far.
        if (!zf_resume_after(text, length, start, end, &offset)) {
            break;
        }
    }
    *list = matches;
    *count = used;
    // No match is a success with a null list and count 0. Otherwise the caller owns the list and
    // frees it with zf_leaf_matches_free.
    return true;
}
