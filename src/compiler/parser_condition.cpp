// Natural-language conditions: the text after WHERE becomes a condition plan,
// a tree of Map, MapEntry, Array and Literal nodes that evaluates at run time
// to the MAP the find engine reads (keys and words in find_contract.h).
//
//   condition  -> and-term {OR and-term}
//   and-term   -> not-term {AND not-term}
//   not-term   -> {NOT} ("(" condition ")" | test | pattern)
//   test       -> (ENDS | ENDING) WITH value | CONTAINS value | STARTS WITH value
//               | STARTING FROM value | EQUALS value | MATCHES REGEX value
//               | IS [NOT] BLANK
//   pattern    -> atom {FOLLOWED BY atom}
//   atom       -> [CAPTURE] [quantifier] atom-word [AS name]
//
// Values are parsed at the equality level of the expression grammar, which
// stops before AND and OR, so those words always continue the condition.
//
// Limits, per statement: 2,048 OR, AND and NOT words and 1,024 parentheses
// open at once; each excess is reported once (the reported-flags stay set
// until the next statement resets them) and parsing goes on. Operators beyond
// the limit are parsed and dropped, which keeps every plan within 2,048
// operator maps of depth (4,096 nodes with their entries). Open parentheses live on a heap stack,
// not in native recursion: the only recursion left is inside values, which the parser's own nesting
// guard bounds.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "vm/find_contract.h"
#include "compiler/parser_natural.h"
#include "runtime/platform/platform.h"

namespace ov_compiler {

namespace {

// A map holding only {"op": op}.
ov_ast_node *plan_map(const ov_source_location *location, const char *op) {
    ov_ast_node *map = ov_ast_new(OV_AST_MAP, location, nullptr);
    find_map_put(map, location, OV_FIND_KEY_OP, find_string_node(location, op));
    return map;
}

// Counts one OR, AND or NOT word. Beyond the limit the word is not counted and
// the excess is reported at the first such word of the statement only.
bool count_operator(ov_parser_state *state, const ov_token *word) {
    if (state->condition_operators < OV_FIND_MAX_CONDITION_OPERATORS) {
        ++state->condition_operators;
        return true;
    }
    if (state->complexity_reported == 0) {
        state->complexity_reported = 1;
        parser_error_at(state, word, "ZRG1706",
                        "Natural Pattern condition exceeds the %u-operator complexity limit",
                        OV_FIND_MAX_CONDITION_OPERATORS);
    }
    return false;
}

// An OR or AND word between two terms; an uncounted one drops its right term.
struct pending_operator {
    const ov_token *word;
    bool counted;
};

// After a finished term: line ends, then `word` is consumed (with the line
// ends after it) and counted. Without the word the position goes back before
// the line ends, which belong to whatever follows the condition.
bool match_operator(ov_parser_state *state, const char *word, pending_operator *out) {
    uint64_t saved = state->position;
    parser_skip_eols(state);
    if (!find_current_is(state, word)) {
        state->position = saved;
        return false;
    }
    out->word = parser_advance(state);
    out->counted = count_operator(state, out->word);
    parser_skip_eols(state);
    return true;
}

// Left-associative join: the first term of a chain stands alone.
ov_ast_node *join_terms(ov_ast_node *left, const pending_operator &op, const char *plan_op,
                        ov_ast_node *right) {
    if (left == nullptr) {
        return right;
    }
    if (!op.counted) {
        ov_ast_free(right);
        return left;
    }
    return find_plan_binary(&op.word->location, plan_op, left, right);
}

// The NOT words before one not-term. Only counted words decide the parity, so
// NOT words beyond the operator limit change nothing.
struct not_prefix {
    uint64_t counted;
    const ov_token *first;
};

not_prefix parse_find_condition_not(ov_parser_state *state) {
    not_prefix prefix{0, nullptr};
    parser_skip_eols(state);
    while (find_current_is(state, "NOT")) {
        const ov_token *word = parser_advance(state);
        if (prefix.first == nullptr) {
            prefix.first = word;
        }
        if (count_operator(state, word)) {
            ++prefix.counted;
        }
        parser_skip_eols(state);
    }
    return prefix;
}

// An even number of NOT words cancels; an odd number wraps once.
ov_ast_node *apply_not(const not_prefix &prefix, ov_ast_node *plan) {
    if (prefix.counted % 2 == 0) {
        return plan;
    }
    const ov_source_location *at = &prefix.first->location;
    ov_ast_node *node = plan_map(at, OV_FIND_PLAN_NOT);
    find_map_put(node, at, OV_FIND_KEY_CHILD, plan);
    return node;
}

// A "(" at the nesting limit: reported once per statement, and everything up
// to the matching ")" (or EOF) is skipped, however far that is.
ov_ast_node *skip_too_deep_condition(ov_parser_state *state) {
    const ov_token *open = parser_current(state);
    if (state->nesting_reported == 0) {
        state->nesting_reported = 1;
        parser_error_at(state, open, "ZRG1705",
                        "Natural Pattern condition nesting exceeds the %u-level safety limit",
                        OV_FIND_MAX_CONDITION_NESTING);
    }
    uint64_t open_count = 0;
    while (!parser_check(state, OV_TOKEN_EOF)) {
        int32_t kind = parser_advance(state)->kind;
        if (kind == OV_TOKEN_LPAREN) {
            ++open_count;
        } else if (kind == OV_TOKEN_RPAREN && --open_count == 0) {
            break;
        }
    }
    return plan_map(&open->location, OV_FIND_PLAN_INVALID);
}

// Words that belong to the statement after the condition: where a test should
// start, they mean the test is missing.
constexpr const char *kStopWords[] = {"DOT",    "WITH",      "CASE", "INTO",  "LIMIT", "COUNT",
                                      "IGNORE", "MULTILINE", "AS",   "INDEX", "KEEP"};

bool is_condition_stop(const ov_parser_state *state) {
    const ov_token *token = parser_current(state);
    if (token->kind == OV_TOKEN_RPAREN || token->kind == OV_TOKEN_EOF) {
        return true;
    }
    for (const char *word : kStopWords) {
        if (find_current_is(state, word)) {
            return true;
        }
    }
    return false;
}

// Tests that compare the unit with one value: the leading word, the word that
// must follow it (none for CONTAINS and EQUALS) and the plan's op.
struct value_test {
    const char *word;
    const char *required;
    const char *message;
    const char *op;
};

constexpr value_test kValueTests[] = {
    {"ENDS", "WITH", "expected WITH after ENDS/ENDING", OV_FIND_PLAN_ENDS_WITH},
    {"ENDING", "WITH", "expected WITH after ENDS/ENDING", OV_FIND_PLAN_ENDS_WITH},
    {"CONTAINS", nullptr, nullptr, OV_FIND_PLAN_CONTAINS},
    {"STARTS", "WITH", "expected WITH after STARTS", OV_FIND_PLAN_STARTS_WITH},
    {"STARTING", "FROM", "expected FROM after STARTING", OV_FIND_PLAN_STARTS_WITH},
    {"EQUALS", nullptr, nullptr, OV_FIND_PLAN_EQUALS},
    {"MATCHES", "REGEX", "expected REGEX after MATCHES", OV_FIND_PLAN_REGEX},
};

// Atom words that take no value: the spellings and the atom they give.
struct simple_atom {
    const char *word;
    const char *atom;
};

constexpr simple_atom kSimpleAtoms[] = {
    {"LETTER", OV_FIND_ATOM_LETTER},
    {"LETTERS", OV_FIND_ATOM_LETTER},
    {"DIGIT", OV_FIND_ATOM_DIGIT},
    {"DIGITS", OV_FIND_ATOM_DIGIT},
    {"WHITESPACE", OV_FIND_ATOM_WHITESPACE},
    {"NEWLINE", OV_FIND_ATOM_NEWLINE},
    {"TAB", OV_FIND_ATOM_TAB},
};

// WORD, START OF and END OF pick their atom by the word after them.
struct atom_choice {
    const char *word;
    const char *atom;
};

// Consumes the word of the first matching choice and gives its atom; otherwise
// reports `message` (ZRG1001, no token kind) and gives INVALID.
const char *choose_atom(ov_parser_state *state, const atom_choice *choices, size_t count,
                        const char *message) {
    for (size_t i = 0; i < count; ++i) {
        if (find_match_word(state, choices[i].word)) {
            return choices[i].atom;
        }
    }
    parser_error_at(state, parser_current(state), kNaturalCode, "%s", message);
    return OV_FIND_ATOM_INVALID;
}

constexpr atom_choice kWordAtoms[] = {
    {"CHARACTER", OV_FIND_ATOM_WORD_CHARACTER},
    {"CHARACTERS", OV_FIND_ATOM_WORD_CHARACTER},
    {"BOUNDARY", OV_FIND_ATOM_WORD_BOUNDARY},
};
constexpr atom_choice kStartAtoms[] = {
    {"TEXT", OV_FIND_ATOM_START_OF_TEXT},
    {"LINE", OV_FIND_ATOM_START_OF_LINE},
};
constexpr atom_choice kEndAtoms[] = {
    {"TEXT", OV_FIND_ATOM_END_OF_TEXT},
    {"LINE", OV_FIND_ATOM_END_OF_LINE},
};

// quantifier -> AT (LEAST | MOST) value | ONE OR MORE | ZERO OR MORE
//             | BETWEEN value AND value | EXACTLY value | OPTIONAL
// Without one the kind is ONE and nothing is consumed; a lone ONE or ZERO is
// left for the atom (ONE OF ...).
ov_ast_node *parse_find_quantifier(ov_parser_state *state, const ov_source_location *at) {
    const char *kind = OV_FIND_QUANTIFIER_ONE;
    ov_ast_node *min = nullptr;
    ov_ast_node *max = nullptr;
    bool or_more = find_peek_word(state, state->position + 1, "OR") &&
                   find_peek_word(state, state->position + 2, "MORE");
    if (find_match_word(state, "AT")) {
        if (find_match_word(state, "LEAST")) {
            min = parse_equality(state);
            kind = OV_FIND_QUANTIFIER_AT_LEAST;
        } else if (find_match_word(state, "MOST")) {
            max = parse_equality(state);
            kind = OV_FIND_QUANTIFIER_AT_MOST;
        } else {
            parser_error_at(state, parser_current(state), kNaturalCode,
                            "expected LEAST or MOST after AT");
        }
    } else if (or_more && (find_current_is(state, "ONE") || find_current_is(state, "ZERO"))) {
        kind = find_current_is(state, "ONE") ? OV_FIND_QUANTIFIER_ONE_OR_MORE
                                             : OV_FIND_QUANTIFIER_ZERO_OR_MORE;
        for (int i = 0; i < 3; ++i) {
            parser_advance(state);
        }
    } else if (find_match_word(state, "BETWEEN")) {
        min = parse_equality(state);
        parser_skip_eols(state);
        find_consume_word(state, "AND", "expected AND in BETWEEN quantifier");
        parser_skip_eols(state);
        max = parse_equality(state);
        kind = OV_FIND_QUANTIFIER_BETWEEN;
    } else if (find_match_word(state, "EXACTLY")) {
        min = parse_equality(state);
        kind = OV_FIND_QUANTIFIER_EXACTLY;
    } else if (find_match_word(state, "OPTIONAL")) {
        kind = OV_FIND_QUANTIFIER_OPTIONAL;
    }
    ov_ast_node *quantifier = ov_ast_new(OV_AST_MAP, at, nullptr);
    find_map_put(quantifier, at, OV_FIND_KEY_KIND, find_string_node(at, kind));
    if (min != nullptr) {
        find_map_put(quantifier, at, OV_FIND_KEY_MIN, min);
    }
    if (max != nullptr) {
        find_map_put(quantifier, at, OV_FIND_KEY_MAX, max);
    }
    return quantifier;
}

// The atom word itself, with the values it takes (handed back through
// `value` and `value2`, null when it takes none).
const char *parse_atom_word(ov_parser_state *state, const char *unit, ov_ast_node **value,
                            ov_ast_node **value2) {
    const ov_token *token = parser_current(state);
    if (token->kind == OV_TOKEN_STRING) {
        parser_advance(state);
        *value = node_with_token_text(OV_AST_LITERAL, token);
        return OV_FIND_ATOM_LITERAL;
    }
    for (const simple_atom &simple : kSimpleAtoms) {
        if (!find_match_word(state, simple.word)) {
            continue;
        }
        if (simple.atom == OV_FIND_ATOM_NEWLINE &&
            ov_ascii_iequal_text(unit, strlen(unit), "LINES")) {
            // Lines are split at their terminators, so no line holds one.
            parser_error_at(state, token, "ZRG1104",
                            "NEWLINE cannot be matched after the input has been divided into "
                            "LINES. Use IS BLANK, or search ALL MATCHES in TEXT mode.");
        }
        return simple.atom;
    }
    if (find_match_word(state, "WORD")) {
        return choose_atom(state, kWordAtoms, sizeof kWordAtoms / sizeof kWordAtoms[0],
                           "expected CHARACTER, CHARACTERS, or BOUNDARY after WORD");
    }
    if (find_match_word(state, "ANY")) {
        find_consume_word(state, "CHARACTER", "expected CHARACTER after ANY");
        return OV_FIND_ATOM_ANY_CHARACTER;
    }
    if (find_match_word(state, "ONE")) {
        find_consume_word(state, "OF", "expected OF after ONE");
        *value = parse_equality(state);
        return OV_FIND_ATOM_ONE_OF;
    }
    if (find_match_word(state, "NONE")) {
        find_consume_word(state, "OF", "expected OF after NONE");
        *value = parse_equality(state);
        return OV_FIND_ATOM_NONE_OF;
    }
    if (find_match_word(state, "CHARACTER")) {
        find_consume_word(state, "BETWEEN", "expected BETWEEN after CHARACTER");
        *value = parse_equality(state);
        parser_skip_eols(state);
        find_consume_word(state, "AND", "expected AND in CHARACTER BETWEEN");
        parser_skip_eols(state);
        *value2 = parse_equality(state);
        return OV_FIND_ATOM_CHARACTER_BETWEEN;
    }
    if (find_match_word(state, "START")) {
        find_consume_word(state, "OF", "expected OF after START");
        return choose_atom(state, kStartAtoms, sizeof kStartAtoms / sizeof kStartAtoms[0],
                           "expected TEXT or LINE after START OF");
    }
    if (find_match_word(state, "END")) {
        find_consume_word(state, "OF", "expected OF after END");
        return choose_atom(state, kEndAtoms, sizeof kEndAtoms / sizeof kEndAtoms[0],
                           "expected TEXT or LINE after END OF");
    }
    parser_error_at(state, token, kNaturalCode, "expected a natural pattern atom; found %s",
                    ov_token_type_name(token->kind));
    // A block keyword is left for its block, like everywhere in the parser.
    if (!is_recovery_token(token->kind)) {
        parser_advance(state);
    }
    return OV_FIND_ATOM_INVALID;
}

// atom -> [CAPTURE] [quantifier] atom-word [AS name] (AS only after CAPTURE)
//
// Map entries: value, value2 (when the atom takes them), atom, quantifier,
// capture (capturing atoms only). The map, its quantifier map and all their
// entries stand at the atom's first token. An atom without CAPTURE leaves a
// following AS alone: ITERATE reads its match variable from it.
ov_ast_node *parse_find_pattern_atom(ov_parser_state *state, const char *unit) {
    parser_skip_eols(state);
    const ov_source_location *at = &parser_current(state)->location;
    bool capturing = find_match_word(state, "CAPTURE");
    if (capturing) {
        parser_skip_eols(state);
    }
    ov_ast_node *quantifier = parse_find_quantifier(state, at);
    parser_skip_eols(state);
    ov_ast_node *value = nullptr;
    ov_ast_node *value2 = nullptr;
    const char *atom = parse_atom_word(state, unit, &value, &value2);

    ov_ast_node *map = ov_ast_new(OV_AST_MAP, at, nullptr);
    if (value != nullptr) {
        find_map_put(map, at, OV_FIND_KEY_VALUE, value);
    }
    if (value2 != nullptr) {
        find_map_put(map, at, OV_FIND_KEY_VALUE2, value2);
    }
    find_map_put(map, at, OV_FIND_KEY_ATOM, find_string_node(at, atom));
    find_map_put(map, at, OV_FIND_KEY_QUANTIFIER, quantifier);
    if (capturing) {
        // An empty name asks the engine for no capture group.
        char *name = nullptr;
        if (find_match_word(state, "AS")) {
            if (parser_check(state, OV_TOKEN_IDENTIFIER)) {
                name = token_text_dup(parser_advance(state));
            } else {
                parser_error_found(state, "expected capture name after AS");
            }
        }
        find_map_put(map, at, OV_FIND_KEY_CAPTURE,
                     find_string_node(at, name != nullptr ? name : ""));
        free(name);
    }
    return map;
}

// pattern -> atom {FOLLOWED BY atom}; line ends after the pattern are consumed.
ov_ast_node *parse_find_pattern(ov_parser_state *state, const char *unit) {
    const ov_source_location *at = &parser_current(state)->location;
    ov_ast_node *items = ov_ast_new(OV_AST_ARRAY, at, nullptr);
    ov_ast_add_child(items, parse_find_pattern_atom(state, unit));
    parser_skip_eols(state);
    while (find_match_word(state, "FOLLOWED")) {
        parser_skip_eols(state);
        find_consume_word(state, "BY", "expected BY after FOLLOWED");
        parser_skip_eols(state);
        ov_ast_add_child(items, parse_find_pattern_atom(state, unit));
        parser_skip_eols(state);
    }
    ov_ast_node *plan = plan_map(at, OV_FIND_PLAN_PATTERN);
    find_map_put(plan, at, OV_FIND_KEY_ITEMS, items);
    return plan;
}

// One not-term after its NOT words, except a "(" with room below the nesting
// limit, which the caller opens as a group.
ov_ast_node *parse_find_condition_leaf(ov_parser_state *state, const char *unit) {
    const ov_token *first = parser_current(state);
    if (first->kind == OV_TOKEN_LPAREN) {
        return skip_too_deep_condition(state);
    }
    if (is_condition_stop(state)) {
        parser_error_at(state, first, kNaturalCode, "expected a condition after WHERE");
        return plan_map(&first->location, OV_FIND_PLAN_INVALID);
    }
    for (const value_test &test : kValueTests) {
        if (!find_match_word(state, test.word)) {
            continue;
        }
        if (test.required != nullptr) {
            find_consume_word(state, test.required, test.message);
        }
        return find_plan_value(&first->location, test.op, parse_equality(state));
    }
    if (find_match_word(state, "IS")) {
        // This NOT belongs to the test and is no operator.
        const char *op =
            find_match_word(state, "NOT") ? OV_FIND_PLAN_IS_NOT_BLANK : OV_FIND_PLAN_IS_BLANK;
        find_consume_word(state, "BLANK", "expected BLANK after IS");
        return find_plan_value(&first->location, op, nullptr);
    }
    return parse_find_pattern(state, unit);
}

// One parenthesised level (or the whole condition): the OR chain built so
// far, the AND chain of the and-term being read, the operators waiting for
// their right terms, and the NOT words written before its "(".
struct condition_group {
    not_prefix prefix;
    ov_ast_node *or_plan;
    ov_ast_node *and_plan;
    pending_operator or_op;
    pending_operator and_op;
};

}  // namespace

void find_condition_reset(ov_parser_state *state) {
    state->condition_depth = 0;
    state->condition_operators = 0;
    state->nesting_reported = 0;
    state->complexity_reported = 0;
}

void find_map_put(ov_ast_node *map, const ov_source_location *location, const char *key,
                  ov_ast_node *value) {
    ov_ast_node *entry = ov_ast_new(OV_AST_MAP_ENTRY, location, nullptr);
    ov_ast_add_child(entry, find_string_node(location, key));
    ov_ast_add_child(entry,
                     value != nullptr ? value : ov_ast_new(OV_AST_LITERAL, location, "NULL"));
    ov_ast_add_child(map, entry);
}

ov_ast_node *find_plan_binary(const ov_source_location *location, const char *op, ov_ast_node *left,
                              ov_ast_node *right) {
    ov_ast_node *map = plan_map(location, op);
    find_map_put(map, location, OV_FIND_KEY_LEFT, left);
    find_map_put(map, location, OV_FIND_KEY_RIGHT, right);
    return map;
}

ov_ast_node *find_plan_value(const ov_source_location *location, const char *op,
                             ov_ast_node *value) {
    ov_ast_node *map = plan_map(location, op);
    if (value != nullptr) {
        find_map_put(map, location, OV_FIND_KEY_VALUE, value);
    }
    return map;
}

// The grammar's three levels without native recursion: each "(" pushes a
// group, each finished not-term is folded into the innermost group's AND
// chain, a finished and-term into its OR chain, and a finished group into the
// enclosing one as a not-term. Line ends and operators are consumed in the
// same order as a recursive descent would, so positions and diagnostics match.
ov_ast_node *parse_find_condition_or(ov_parser_state *state, const char *unit) {
    std::vector<condition_group> groups;
    groups.push_back(condition_group{});
    for (;;) {
        not_prefix prefix = parse_find_condition_not(state);
        parser_skip_eols(state);
        if (parser_check(state, OV_TOKEN_LPAREN) &&
            state->condition_depth < OV_FIND_MAX_CONDITION_NESTING) {
            parser_advance(state);
            ++state->condition_depth;
            condition_group group{};
            group.prefix = prefix;
            groups.push_back(group);
            continue;
        }
        ov_ast_node *term = apply_not(prefix, parse_find_condition_leaf(state, unit));
        for (;;) {
            condition_group &group = groups.back();
            group.and_plan = join_terms(group.and_plan, group.and_op, OV_FIND_PLAN_AND, term);
            if (match_operator(state, "AND", &group.and_op)) {
                break;
            }
            group.or_plan = join_terms(group.or_plan, group.or_op, OV_FIND_PLAN_OR, group.and_plan);
            group.and_plan = nullptr;
            if (match_operator(state, "OR", &group.or_op)) {
                break;
            }
            ov_ast_node *result = group.or_plan;
            not_prefix outer = group.prefix;
            groups.pop_back();
            if (groups.empty()) {
                return result;
            }
            if (state->condition_depth > 0) {
                --state->condition_depth;
            }
            parser_skip_eols(state);
            if (!parser_match(state, OV_TOKEN_RPAREN)) {
                parser_error_found(state, "expected ')' after natural pattern condition");
            }
            term = apply_not(outer, result);
        }
    }
}

}  // namespace ov_compiler
