// Private to the find engine: the condition tree and its leaves, capture records, leaf matches,
// and the helpers the engine's files share. Failures go into the regular-expression module's
// error record with its statuses and ZRG codes.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>

#include "modules/regex/regex.h"
#include "modules/regex/regex_budget.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

// A compiled leaf: the code and match data made once per statement and reused by every match.
// `program` borrows the code and the leaf's copy of the pattern.
struct zf_leaf_regex {
    pcre2_code *code;
    pcre2_match_data *data;
    char *pattern;  // owned copy, for the counting twin
    zarno_regex_program program;
    bool utf;  // always set: every pattern is compiled in UTF mode
    uint32_t capture_count;
    // The text a literal pattern stands for (owned; NULL when the pattern is no literal or the
    // search is switched off), lower case when caseless: searched for without PCRE2.
    char *literal;
    uint64_t literal_length;
    bool literal_caseless;
};

enum zf_condition_kind : uint32_t {
    ZF_LEAF = 1,
    ZF_AND = 2,
    ZF_OR = 3,
    ZF_NOT = 4,
};

// One node per plan node; NOT keeps its child in `left`. The tree owns its nodes and their
// PCRE2 objects.
struct zf_condition {
    uint32_t kind;
    zf_condition *left;
    zf_condition *right;
    zf_leaf_regex leaf;
};

// The groups of one match. `groups` (ARRAY) and `named` (MAP) hold references while `present`;
// records are moved, never copied.
struct zf_captures {
    bool present;
    uint64_t start;  // of the whole match, in the text that was matched
    uint64_t end;
    ov_value groups;
    ov_value named;
};

struct zf_leaf_match {
    uint64_t start;
    uint64_t end;
    zf_captures captures;
};

// Records a failure (NULL record: nothing). A missing code is "ZRG1000"; a message that cannot
// be allocated leaves "FIND failed" with status 10 and "ZRG1600".
void zf_error_set(zarno_regex_error *error, uint32_t status, int32_t engine_code, uint64_t offset,
                  const char *code, const char *format, ...) __attribute__((format(printf, 6, 7)));

// An integral number: INTEGER, a whole finite NUMBER in the signed 64-bit range, or a DECIMAL
// whose text is a whole base-10 integer in that range. NULL value: "missing <label>".
[[nodiscard]] bool zf_integer_value(const ov_value *value, int64_t *out, const char *label,
                                    zarno_regex_error *error);

// Stores `value` under the text key; takes over `value`, also when it fails.
[[nodiscard]] bool zf_map_put(ov_value *map, const char *key, ov_value value);
// The value under a text key (exact match); NULL when `map` is no MAP or the key is absent.
const ov_value *zf_map_get(const ov_value *map, const char *key);
// The bytes of a STRING value; false for every other kind.
bool zf_string_view(const ov_value *value, const char **bytes, uint64_t *length);
// ASCII case-insensitive equality of a STRING value with a text, whole.
bool zf_string_equals(const ov_value *value, const char *text);

// What the results one statement gathers (the STRINGs of INTO, the detail MAPs of INTO WITH
// DETAILS and ITERATE) may hold, in the bytes the engine estimates for them: half the memory
// room (what is left under the process's address-space limit when it has one, at most the
// machine's memory), so that a statement with more results than memory fails with "ZRG1600"
// while the process still has memory to report it, and no fixed figure refuses results that
// fit. An allocation that fails below the bound is reported alike. Tests set the bound with
// zf_gather_limit_set (0: back to the rule), or the memory seen with
// zarno_regex_memory_room_set.
uint64_t zf_gather_limit(void);
void zf_gather_limit_set(uint64_t bytes);

// The byte length of the UTF-8 sequence led by `byte` (1 for anything that leads none).
inline uint64_t zf_utf8_step(unsigned char byte) {
    return byte >= 0xF0 && byte <= 0xF7 ? 4 : byte >= 0xE0 && byte <= 0xEF ? 3
                                           : byte >= 0xC0 && byte <= 0xDF ? 2 : 1;
}
// Whether text is valid UTF-8 as PCRE2 sees it, so that matching may skip PCRE2's own check.
bool zf_utf8_valid(const char *text, uint64_t length);

// Fills the literal fields of a compiled leaf from its pattern text and compile options (left
// NULL when the pattern is no literal); false only when the copy cannot be allocated.
[[nodiscard]] bool zf_literal_from_pattern(const char *pattern, uint64_t length, uint32_t options,
                                           zf_leaf_regex *leaf);
// Leaves compiled while switched off keep every match in PCRE2; tests hold the direct search to
// PCRE2's answers with it. On by default.
void zf_literal_search_enable(bool enabled);
// One match of a leaf from `offset` under the budget, as zarno_regex_budget_match answers it:
// a literal leaf is searched for directly and its match put in the leaf's match data.
int zf_leaf_search(const zf_leaf_regex *leaf, zarno_regex_budget *budget, const char *text,
                   uint64_t length, uint64_t offset, uint32_t options);

// Characters in text[from, to): the bytes that are not continuation bytes. For UTF-8 this is
// the count of characters, and unlike stepping over each sequence from its lead byte it adds
// up across any split, so a count carried on from an earlier position (a \C match may end
// inside a character) equals a recount from the start.
uint64_t zf_count_characters(const char *text, uint64_t from, uint64_t to);
// A position to resume matching after an empty match at `at`: one character further, or one
// byte when the character would pass the end.
inline uint64_t zf_next_character(const char *text, uint64_t length, uint64_t at) {
    const uint64_t step = zf_utf8_step(static_cast<unsigned char>(text[at]));
    return at + step <= length ? at + step : at + 1;
}
// Where matching resumes after the match [start, end): at its end, or one character further
// after an empty match; false when an empty match at the end of the text ends the walk.
inline bool zf_resume_after(const char *text, uint64_t length, uint64_t start, uint64_t end,
                            uint64_t *offset) {
    if (end > start) {
        *offset = end;
        return true;
    }
    if (start >= length) {
        return false;
    }
    *offset = zf_next_character(text, length, start);
    return true;
}
// Whether a match call at `offset` may skip PCRE2's UTF-8 check: the subject was checked by an
// earlier call and `offset` starts a character (a \C match can end inside one).
inline bool zf_may_skip_utf_check(const char *text, uint64_t length, uint64_t offset) {
    return offset >= length || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// The pattern text and flag text a leaf node of the plan generates (both heap, OUT; freed by
// the caller). `validate` anchors PATTERN and REGEX leaves to the whole text.
[[nodiscard]] bool zf_leaf_pattern(ov_execution_context *context, const ov_value *node,
                                   const char *flags, bool validate, char **pattern,
                                   uint64_t *length, char **leaf_flags, zarno_regex_error *error);

// Compiles pattern text under a flag text (NULL: "u").
[[nodiscard]] bool zf_regex_compile(const char *pattern, uint64_t length, const char *flags,
                                    zf_leaf_regex *out, zarno_regex_error *error);
void zf_leaf_free(zf_leaf_regex *leaf);

[[nodiscard]] bool zf_condition_build(ov_execution_context *context, const ov_value *plan,
                                      const char *flags, bool validate, zf_condition **out,
                                      zarno_regex_error *error);
void zf_condition_free(zf_condition *tree);
// Every leaf that is tested grants the budget the text's bytes (which earn a statement that
// streams past the text limit more time). `valid`: the text
// is known to be valid UTF-8 (read through the file module, or checked once for the whole run),
// so PCRE2 need not check it again.
[[nodiscard]] bool zf_condition_eval(const zf_condition *tree, zarno_regex_budget *budget,
                                     const char *text, uint64_t length, bool valid,
                                     zf_captures *captures, bool *matched,
                                     zarno_regex_error *error);

// The capture record of the match held in the leaf's match data.
[[nodiscard]] bool zf_capture_snapshot(const zf_leaf_regex *leaf, const char *text,
                                       uint64_t length, int match_result, zf_captures *out,
                                       zarno_regex_error *error);
void zf_capture_move(zf_captures *target, zf_captures *source);
void zf_capture_release(zf_captures *captures);

// All matches of the root leaf, in order (OUT list and count, freed with zf_leaf_matches_free).
[[nodiscard]] bool zf_collect_leaf_matches(const zf_condition *tree, zarno_regex_budget *budget,
                                           const char *text, uint64_t length, bool valid,
                                           bool with_captures, zf_leaf_match **list,
                                           uint64_t *count, zarno_regex_error *error);
void zf_leaf_matches_free(zf_leaf_match *list, uint64_t count);

// The run state of one statement, as REPLACE and SPLIT see it.
enum zf_selector : uint32_t {
    ZF_ALL = 1,
    ZF_FIRST = 2,
    ZF_LAST = 3,
    ZF_ALTERNATE = 4,
    ZF_EXCEPT_FIRST = 5,
    ZF_EXCEPT_LAST = 6,
};

struct zf_replace_view {
    uint32_t selector;
    uint64_t n;
    uint64_t s;
    uint64_t limit;
    bool has_limit;
    const zf_condition *tree;
    zarno_regex_budget *budget;
    zarno_regex_error *error;
    bool valid;  // the source text is known to be valid UTF-8
    // The source text itself when the statement owns it (a path read whole), which REPLACE may
    // then overwrite with its output; NULL otherwise.
    char *writable;
};

[[nodiscard]] bool zf_execute_natural_replace(const zf_replace_view *state, const char *text,
                                              uint64_t length, const ov_value *replacement,
                                              ov_value *out);
[[nodiscard]] bool zf_execute_natural_split(const zf_replace_view *state, const char *text,
                                            uint64_t length, bool keep_delimiters, ov_value *out);
