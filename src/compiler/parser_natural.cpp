// The natural-language statements FIND, REPLACE, SPLIT, VALIDATE and ITERATE.
//
//   REPLACE  FROM source [selection] WHERE condition WITH value {option} INTO target
//   SPLIT    FROM source WHERE condition {option | KEEP DELIMITERS} INTO target
//   VALIDATE FROM source WHERE condition {option} INTO target
//   ITERATE  FROM source [selection] WHERE condition {option}
//            AS name [WITH INDEX name | INDEX name] EOL body (ENDITERATE | END ITERATE) [name]
//   FIND     FROM source selection unit WHERE condition {option}
//            (INTO name | COUNT TO name)
//   source   -> FILE value | TEXT value | STRING
//   option   -> CASE SENSITIVE | IGNORE CASE | MULTILINE | DOT MATCHES NEWLINE
//             | LIMIT value (not in VALIDATE) | WITH DETAILS (FIND only)
//
// Each statement becomes ordinary nodes: an Assign of a ZARNOFIND call to the
// target, or for ITERATE a ForEach over that call, so later stages need no
// knowledge of these statements. The call always has the eleven arguments of
// find_contract.h; what the statement leaves out is filled with its default.
// The statements may be spread over lines: line ends are skipped around
// almost every word. Every node the parser makes up stands at the statement
// word, except FIND's unit, which stands at the unit word.
//
// The parsers never return null and never leave a shape incomplete: missing
// parts become "<error>" identifiers or defaults, next to their diagnostic.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vm/find_contract.h"
#include "compiler/parser_natural.h"
#include "runtime/platform/platform.h"

namespace ov_compiler {

// ---------------------------------------------------------------------------
// Words.

bool find_peek_word(const ov_parser_state *state, uint64_t position, const char *word) {
    const ov_token_array *tokens = state->tokens;
    const ov_token *token =
        position < tokens->count ? &tokens->items[position] : &tokens->items[tokens->count - 1];
    return ov_ascii_iequal_text(token->text, token->length, word);
}

bool find_current_is(const ov_parser_state *state, const char *word) {
    return find_peek_word(state, state->position, word);
}

bool find_match_word(ov_parser_state *state, const char *word) {
    if (!find_current_is(state, word)) {
        return false;
    }
    parser_advance(state);
    return true;
}

bool find_consume_word(ov_parser_state *state, const char *word, const char *message) {
    if (find_match_word(state, word)) {
        return true;
    }
    const ov_token *token = parser_current(state);
    parser_error_at(state, token, kNaturalCode, "%s; found %s", message,
                    ov_token_type_name(token->kind));
    return false;
}

namespace {

// A unit word and the unit it names.
struct unit_word {
    const char *word;
    const char *unit;
};

constexpr unit_word kUnitWords[] = {
    {"LINE", OV_FIND_UNIT_LINES},    {"LINES", OV_FIND_UNIT_LINES},
    {"WORD", OV_FIND_UNIT_WORDS},    {"WORDS", OV_FIND_UNIT_WORDS},
    {"MATCH", OV_FIND_UNIT_MATCHES}, {"MATCHES", OV_FIND_UNIT_MATCHES},
    {"TEXT", OV_FIND_UNIT_TEXT},
};

// The unit the token at `position` names, or null.
const char *unit_at(const ov_parser_state *state, uint64_t position) {
    for (const unit_word &entry : kUnitWords) {
        if (find_peek_word(state, position, entry.word)) {
            return entry.unit;
        }
    }
    return nullptr;
}

}  // namespace

bool find_is_unit_token(const ov_parser_state *state, uint64_t position) {
    return unit_at(state, position) != nullptr;
}

// ---------------------------------------------------------------------------
// Nodes the parser makes up.

ov_ast_node *find_string_node(const ov_source_location *location, const char *value) {
    size_t length = 2;
    for (const char *p = value; *p != '\0'; ++p) {
        length += strchr("\t\n\r\"\\", *p) != nullptr ? 2 : 1;
    }
    char *text = static_cast<char *>(ov_xmalloc(length + 1));
    size_t at = 0;
    text[at++] = '"';
    for (const char *p = value; *p != '\0'; ++p) {
        char escaped = 0;
        switch (*p) {
            case '\t':
                escaped = 't';
                break;
            case '\n':
                escaped = 'n';
                break;
            case '\r':
                escaped = 'r';
                break;
            case '"':
            case '\\':
                escaped = *p;
                break;
            default:
                break;
        }
        if (escaped != 0) {
            text[at++] = '\\';
            text[at++] = escaped;
        } else {
            text[at++] = *p;
        }
    }
    text[at++] = '"';
    text[at] = '\0';
    ov_ast_node *node = ov_ast_new(OV_AST_LITERAL, location, nullptr);
    node->text = text;
    return node;
}

ov_ast_node *find_integer_node(const ov_source_location *location, int64_t value) {
    char text[24];
    snprintf(text, sizeof text, "%" PRId64, value);
    return ov_ast_new(OV_AST_LITERAL, location, text);
}

ov_ast_node *find_logical_node(const ov_source_location *location, bool value) {
    return ov_ast_new(OV_AST_LITERAL, location, value ? ".T." : ".F.");
}

ov_ast_node *find_error_identifier(const ov_source_location *location) {
    return ov_ast_new(OV_AST_IDENTIFIER, location, "<error>");
}

namespace {

// ---------------------------------------------------------------------------
// Working records of one statement.

struct natural_statement {
    const char *word;              // canonical spelling, used in messages
    const ov_source_location *at;  // the statement word's location
};

// Consumes the statement word.
natural_statement begin_statement(ov_parser_state *state, const char *word) {
    return natural_statement{word, &parser_advance(state)->location};
}

struct natural_source {
    ov_ast_node *source;
    const char *kind;
};

// The selector word, its count and the alternate start; a node a later word
// replaces is freed.
struct natural_selector {
    const char *word;
    ov_ast_node *count;
    ov_ast_node *start;
};

natural_selector selector_defaults(const natural_statement &st) {
    return natural_selector{OV_FIND_SELECTOR_ALL, find_integer_node(st.at, OV_FIND_DEFAULT_COUNT),
                            find_integer_node(st.at, OV_FIND_DEFAULT_ALTERNATE_START)};
}

void replace_node(ov_ast_node **slot, ov_ast_node *node) {
    ov_ast_free(*slot);
    *slot = node;
}

// Options shared by the five statements. The limit node belongs to the record
// until the call is built.
struct natural_options {
    bool ignore_case;
    bool case_sensitive;
    bool multiline;
    bool dot_matches_newline;
    bool limit_seen;
    ov_ast_node *limit;
};

natural_options options_defaults(const natural_statement &st) {
    natural_options options{};
    options.limit = find_integer_node(st.at, OV_FIND_NO_LIMIT);
    return options;
}

// Puts the position back over the line ends just before the current token, so
// that an error about a missing clause stands at the end of the statement's
// line and the next line is left for the next statement.
void rewind_line_ends(ov_parser_state *state) {
    while (state->position > 0 && state->tokens->items[state->position - 1].kind == OV_TOKEN_EOL) {
        --state->position;
    }
}

// ---------------------------------------------------------------------------
// Shared parts.

// source -> FILE value | TEXT value | STRING, after FROM.
natural_source parse_natural_source_form(ov_parser_state *state, const natural_statement &st) {
    if (find_match_word(state, "FILE")) {
        parser_skip_eols(state);
        return natural_source{parse_equality(state), OV_FIND_SOURCE_FILE};
    }
    if (find_match_word(state, "TEXT")) {
        parser_skip_eols(state);
        return natural_source{parse_equality(state), OV_FIND_SOURCE_TEXT};
    }
    const ov_token *token = parser_current(state);
    if (token->kind == OV_TOKEN_STRING) {
        parser_advance(state);
        return natural_source{node_with_token_text(OV_AST_LITERAL, token), OV_FIND_SOURCE_PATH};
    }
    parser_error_at(state, token, kNaturalCode,
                    "%s FROM expects a quoted filename, FILE expression, or TEXT expression",
                    st.word);
    // A block keyword is left for its block, like everywhere in the parser.
    if (!is_statement_boundary(token->kind)) {
        parser_advance(state);
    }
    return natural_source{find_string_node(&token->location, ""), OV_FIND_SOURCE_PATH};
}

// FROM source, for REPLACE, SPLIT, VALIDATE and ITERATE.
natural_source parse_natural_source(ov_parser_state *state, const natural_statement &st) {
    parser_skip_eols(state);
    if (!parser_check(state, OV_TOKEN_FROM)) {
        parser_error_found(state, "expected FROM after Natural Pattern operation");
        return natural_source{find_string_node(st.at, ""), OV_FIND_SOURCE_PATH};
    }
    parser_advance(state);
    parser_skip_eols(state);
    return parse_natural_source_form(state, st);
}

// The count after FIRST, LAST or EXCEPT in REPLACE and ITERATE: MATCH or
// MATCHES right away means one.
ov_ast_node *parse_match_count(ov_parser_state *state, const natural_statement &st) {
    if (find_current_is(state, "MATCH") || find_current_is(state, "MATCHES")) {
        return find_integer_node(st.at, 1);
    }
    return parse_equality(state);
}

// FIRST or LAST, consumed with the line ends after it; null, with nothing
// consumed, for any other word.
const char *match_first_or_last(ov_parser_state *state) {
    const char *selector = find_current_is(state, "FIRST")  ? OV_FIND_SELECTOR_FIRST
                           : find_current_is(state, "LAST") ? OV_FIND_SELECTOR_LAST
                                                            : nullptr;
    if (selector != nullptr) {
        parser_advance(state);
        parser_skip_eols(state);
    }
    return selector;
}

// EXCEPT (FIRST | LAST) and the line ends around the second word, with EXCEPT
// consumed; a missing word gives EXCEPT_LAST.
const char *parse_except_word(ov_parser_state *state) {
    parser_skip_eols(state);
    const char *word = match_first_or_last(state);
    if (word == OV_FIND_SELECTOR_FIRST) {
        return OV_FIND_SELECTOR_EXCEPT_FIRST;
    }
    if (word == nullptr) {
        parser_error_at(state, parser_current(state), kNaturalCode,
                        "expected FIRST or LAST after EXCEPT");
        parser_skip_eols(state);
    }
    return OV_FIND_SELECTOR_EXCEPT_LAST;
}

// selection -> (ALL | FIRST n | LAST n | ALTERNATE | EXCEPT (FIRST | LAST) [n])
//              (MATCHES | MATCH) [STARTING WITH value]
// for REPLACE and ITERATE; WHERE right away keeps the defaults.
void parse_natural_match_selector(ov_parser_state *state, const natural_statement &st,
                                  natural_selector *selector) {
    static constexpr char kExpects[] =
        "%s expects ALL, FIRST, LAST, ALTERNATE, or EXCEPT match selection";
    parser_skip_eols(state);
    const char *first_or_last = nullptr;
    if (parser_check(state, OV_TOKEN_EOF)) {
        parser_error_at(state, parser_current(state), kNaturalCode, kExpects, st.word);
    } else if (find_current_is(state, "WHERE")) {
        return;
    } else if (find_match_word(state, "ALL")) {
        selector->word = OV_FIND_SELECTOR_ALL;
    } else if ((first_or_last = match_first_or_last(state)) != nullptr) {
        selector->word = first_or_last;
        replace_node(&selector->count, parse_match_count(state, st));
    } else if (find_match_word(state, "ALTERNATE")) {
        selector->word = OV_FIND_SELECTOR_ALTERNATE;
    } else if (find_match_word(state, "EXCEPT")) {
        selector->word = parse_except_word(state);
        replace_node(&selector->count, parse_match_count(state, st));
    } else {
        parser_error_at(state, parser_current(state), kNaturalCode, kExpects, st.word);
    }
    parser_skip_eols(state);
    if (!find_match_word(state, "MATCHES") && !find_match_word(state, "MATCH")) {
        parser_error_at(state, parser_current(state), kNaturalCode,
                        "%s selection must be followed by MATCHES", st.word);
    }
    parser_skip_eols(state);
    if (selector->word == OV_FIND_SELECTOR_ALTERNATE && find_match_word(state, "STARTING")) {
        parser_skip_eols(state);
        find_consume_word(state, "WITH", "expected WITH after ALTERNATE MATCHES STARTING");
        parser_skip_eols(state);
        replace_node(&selector->start, parse_equality(state));
    }
}

// CASE SENSITIVE and IGNORE CASE set opposite flags; writing both is reported
// at the last word of the second, and both stay set.
void parse_case_option(ov_parser_state *state, const char *second, const char *message, bool *flag,
                       bool other_flag, const char *conflict) {
    const ov_token *last = parser_advance(state);  // CASE or IGNORE
    parser_skip_eols(state);
    if (find_current_is(state, second)) {
        last = parser_current(state);
    }
    find_consume_word(state, second, message);
    *flag = true;
    if (other_flag) {
        parser_error_at(state, last, "ZRG1005", "%s", conflict);
    }
}

// One option at the current token (line ends already skipped); false, with
// nothing consumed, when the token starts none. LIMIT counts only where
// `allow_limit` is set.
bool parse_natural_common_option(ov_parser_state *state, const natural_statement &st,
                                 natural_options *options, bool allow_limit) {
    if (find_current_is(state, "CASE")) {
        parse_case_option(state, "SENSITIVE", "expected SENSITIVE after CASE",
                          &options->case_sensitive, options->ignore_case,
                          "CASE SENSITIVE conflicts with IGNORE CASE");
        return true;
    }
    if (find_current_is(state, "IGNORE")) {
        parse_case_option(state, "CASE", "expected CASE after IGNORE", &options->ignore_case,
                          options->case_sensitive, "IGNORE CASE conflicts with CASE SENSITIVE");
        return true;
    }
    if (find_match_word(state, "MULTILINE")) {
        options->multiline = true;
        return true;
    }
    if (find_match_word(state, "DOT")) {
        parser_skip_eols(state);
        find_consume_word(state, "MATCHES", "expected MATCHES after DOT");
        parser_skip_eols(state);
        find_consume_word(state, "NEWLINE", "expected NEWLINE after DOT MATCHES");
        options->dot_matches_newline = true;
        return true;
    }
    if (allow_limit && find_current_is(state, "LIMIT")) {
        const ov_token *word = parser_advance(state);
        if (options->limit_seen) {
            parser_error_at(state, word, "ZRG1006", "LIMIT may appear only once in a %s statement",
                            st.word);
        }
        parser_skip_eols(state);
        replace_node(&options->limit, parse_equality(state));
        options->limit_seen = true;
        return true;
    }
    return false;
}

// The option loop of REPLACE, SPLIT, VALIDATE and ITERATE. `keep_delimiters`
// (SPLIT only) also accepts KEEP DELIMITERS.
void parse_natural_options(ov_parser_state *state, const natural_statement &st,
                           natural_options *options, bool allow_limit, bool *keep_delimiters) {
    for (;;) {
        parser_skip_eols(state);
        if (parse_natural_common_option(state, st, options, allow_limit)) {
            continue;
        }
        if (keep_delimiters == nullptr || !find_current_is(state, "KEEP")) {
            return;
        }
        const ov_token *keep = parser_advance(state);
        if (*keep_delimiters) {
            parser_error_at(state, keep, "ZRG1006",
                            "KEEP DELIMITERS may appear only once in a SPLIT statement");
        }
        parser_skip_eols(state);
        find_consume_word(state, "DELIMITERS", "expected DELIMITERS after KEEP");
        *keep_delimiters = true;
    }
}

// "u" and then the letters the options ask for, in the contract's order.
ov_ast_node *flags_node(const natural_statement &st, const natural_options &options) {
    char flags[5];
    size_t at = 0;
    flags[at++] = OV_FIND_FLAG_UNICODE;
    if (options.ignore_case) {
        flags[at++] = OV_FIND_FLAG_IGNORE_CASE;
    }
    if (options.multiline) {
        flags[at++] = OV_FIND_FLAG_MULTILINE;
    }
    if (options.dot_matches_newline) {
        flags[at++] = OV_FIND_FLAG_DOT_MATCHES_NEWLINE;
    }
    flags[at] = '\0';
    return find_string_node(st.at, flags);
}

// The ZARNOFIND call with its eleven arguments. Takes over every node: the
// source, the selector's count and start, `unit`, `plan`, the options' limit
// and `marker`.
ov_ast_node *make_natural_operation_call(const natural_statement &st, natural_source source,
                                         natural_selector selector, ov_ast_node *unit,
                                         ov_ast_node *plan, natural_options *options,
                                         ov_ast_node *marker, const char *operation) {
    ov_ast_node *arguments[OV_FIND_ARGUMENT_COUNT];
    arguments[OV_FIND_ARG_SOURCE] = source.source;
    arguments[OV_FIND_ARG_SOURCE_KIND] = find_string_node(st.at, source.kind);
    arguments[OV_FIND_ARG_SELECTOR] = find_string_node(st.at, selector.word);
    arguments[OV_FIND_ARG_SELECTOR_COUNT] = selector.count;
    arguments[OV_FIND_ARG_ALTERNATE_START] = selector.start;
    arguments[OV_FIND_ARG_UNIT] = unit;
    arguments[OV_FIND_ARG_PLAN] = plan;
    arguments[OV_FIND_ARG_FLAGS] = flags_node(st, *options);
    arguments[OV_FIND_ARG_LIMIT] = options->limit;
    arguments[OV_FIND_ARG_MARKER] = marker;
    arguments[OV_FIND_ARG_OPERATION] = find_string_node(st.at, operation);
    options->limit = nullptr;
    ov_ast_node *call = ov_ast_new(OV_AST_CALL, st.at, OV_FIND_BUILTIN_NAME);
    for (ov_ast_node *argument : arguments) {
        ov_ast_add_child(call, argument);
    }
    return call;
}

// WHERE condition, with the condition limits reset for this statement.
ov_ast_node *parse_where_condition(ov_parser_state *state, const char *where_message,
                                   const char *unit) {
    parser_skip_eols(state);
    find_consume_word(state, "WHERE", where_message);
    parser_skip_eols(state);
    find_condition_reset(state);
    return parse_find_condition_or(state, unit);
}

// ---------------------------------------------------------------------------
// REPLACE, SPLIT and VALIDATE: one rule with three variants.

struct into_statement {
    const char *word;
    const char *where_message;
    const char *unit;
    bool has_selection;    // REPLACE: a match selection before WHERE
    bool has_replacement;  // REPLACE: WITH value after the condition
    bool allow_limit;      // not VALIDATE: LIMIT ends its options
    bool keep_delimiters;  // SPLIT: KEEP DELIMITERS among the options
    const char *what;      // for the statement end check
};

constexpr into_statement kReplace = {OV_FIND_OPERATION_REPLACE,
                                     "expected WHERE in REPLACE",
                                     OV_FIND_UNIT_MATCHES,
                                     true,
                                     true,
                                     true,
                                     false,
                                     "REPLACE statement"};
constexpr into_statement kSplit = {OV_FIND_OPERATION_SPLIT,
                                   "expected WHERE in SPLIT",
                                   OV_FIND_UNIT_MATCHES,
                                   false,
                                   false,
                                   true,
                                   true,
                                   "SPLIT statement"};
constexpr into_statement kValidate = {OV_FIND_OPERATION_VALIDATE,
                                      "expected WHERE in VALIDATE",
                                      OV_FIND_UNIT_TEXT,
                                      false,
                                      false,
                                      false,
                                      false,
                                      "VALIDATE statement"};

// INTO target. Without INTO the statement ends where its line ends and
// `*ended` is set (no statement end check follows); a token that cannot start
// a target gives "<error>".
ov_ast_node *parse_natural_into_target(ov_parser_state *state, const natural_statement &st,
                                       bool *ended) {
    *ended = false;
    if (!find_match_word(state, "INTO")) {
        rewind_line_ends(state);
        parser_error_at(state, parser_current(state), "ZRG1501", "%s requires INTO <destination>",
                        st.word);
        *ended = true;
        return find_error_identifier(st.at);
    }
    parser_skip_eols(state);
    if (parser_check(state, OV_TOKEN_IDENTIFIER)) {
        return parse_assignment_target(state);
    }
    parser_error_at(state, parser_current(state), "ZRG1501",
                    "%s INTO requires a variable, indexed value, map member, or object property",
                    st.word);
    return find_error_identifier(st.at);
}

ov_ast_node *parse_into_statement(ov_parser_state *state, const into_statement &rule) {
    natural_statement st = begin_statement(state, rule.word);
    natural_source source = parse_natural_source(state, st);
    natural_selector selector = selector_defaults(st);
    if (rule.has_selection) {
        parse_natural_match_selector(state, st, &selector);
    }
    ov_ast_node *plan = parse_where_condition(state, rule.where_message, rule.unit);
    ov_ast_node *marker = nullptr;
    if (rule.has_replacement) {
        parser_skip_eols(state);
        find_consume_word(state, "WITH", "expected WITH replacement expression");
        parser_skip_eols(state);
        marker = parse_equality(state);
    }
    natural_options options = options_defaults(st);
    bool keep_delimiters = false;
    parse_natural_options(state, st, &options, rule.allow_limit,
                          rule.keep_delimiters ? &keep_delimiters : nullptr);
    if (marker == nullptr) {
        // SPLIT passes KEEP DELIMITERS; VALIDATE a fixed true.
        marker = find_logical_node(st.at, rule.keep_delimiters ? keep_delimiters : true);
    }
    bool ended = false;
    ov_ast_node *target = parse_natural_into_target(state, st, &ended);
    ov_ast_node *call =
        make_natural_operation_call(st, source, selector, find_string_node(st.at, rule.unit), plan,
                                    &options, marker, rule.word);
    ov_ast_node *node = ov_ast_new(OV_AST_ASSIGN, st.at, rule.word);
    ov_ast_add_child(node, target);
    ov_ast_add_child(node, call);
    if (!ended) {
        require_statement_end(state, rule.what);
    }
    return node;
}

// ---------------------------------------------------------------------------
// ITERATE.

// An IDENTIFIER as a loop variable, or null after reporting "<message>; found
// <kind>" (OV1101).
ov_ast_node *parse_loop_variable(ov_parser_state *state, const char *message) {
    if (parser_check(state, OV_TOKEN_IDENTIFIER)) {
        return node_with_token_text(OV_AST_IDENTIFIER, parser_advance(state));
    }
    parser_error_found(state, message);
    return nullptr;
}

// [WITH INDEX name | INDEX name] after the match variable; null when absent
// (the line ends looked past are left).
ov_ast_node *parse_index_variable(ov_parser_state *state) {
    uint64_t saved = state->position;
    parser_skip_eols(state);
    if (find_match_word(state, "INDEX")) {
        parser_skip_eols(state);
        return parse_loop_variable(state, "expected index variable after INDEX");
    }
    if (find_match_word(state, "WITH")) {
        parser_skip_eols(state);
        find_consume_word(state, "INDEX", "expected INDEX after WITH");
        parser_skip_eols(state);
        return parse_loop_variable(state, "expected index variable after WITH INDEX");
    }
    state->position = saved;
    return nullptr;
}

// (ENDITERATE | END ITERATE) [name], at one of them. A name that differs from
// the match variable is reported (ZRG1009) and otherwise ignored.
void parse_iterate_end(ov_parser_state *state, const char *match_name) {
    if (!find_match_word(state, "ENDITERATE")) {
        find_consume_word(state, "END", "expected ENDITERATE");
        find_consume_word(state, "ITERATE", "expected ITERATE after END");
    }
    if (parser_check(state, OV_TOKEN_IDENTIFIER)) {
        const ov_token *name = parser_advance(state);
        if (!ov_ascii_iequal_text(name->text, name->length, match_name)) {
            char *text = token_text_dup(name);
            parser_error_at(state, name, "ZRG1009", "ENDITERATE variable '%s' does not match '%s'",
                            text, match_name);
            free(text);
        }
    }
    require_statement_end(state, "ENDITERATE");
}

bool at_iterate_end(const ov_parser_state *state) {
    return find_current_is(state, "ENDITERATE") ||
           (find_current_is(state, "END") && find_peek_word(state, state->position + 1, "ITERATE"));
}

// The body up to ENDITERATE: statements go into `block`; a block keyword or
// EOF before the end is reported and left for the enclosing block.
void parse_iterate_body(ov_parser_state *state, ov_ast_node *block, const char *match_name) {
    static constexpr char kUnclosed[] = "expected ENDITERATE to close ITERATE block";
    for (;;) {
        parser_skip_eols(state);
        const ov_token *token = parser_current(state);
        if (token->kind == OV_TOKEN_EOF || is_block_keyword(token->kind)) {
            parser_error_at(state, token, kNaturalCode, kUnclosed);
            return;
        }
        if (at_iterate_end(state)) {
            parse_iterate_end(state, match_name);
            return;
        }
        uint64_t start = state->position;
        ov_ast_node *statement = parse_statement(state);
        if (statement != nullptr) {
            ov_ast_add_child(block, statement);
        }
        if (state->position == start) {
            parser_error_at(state, token, kNaturalCode,
                            "unable to parse statement inside ITERATE block");
            parser_advance(state);
        }
    }
}

}  // namespace

ov_ast_node *parse_natural_replace_statement(ov_parser_state *state) {
    return parse_into_statement(state, kReplace);
}

ov_ast_node *parse_natural_split_statement(ov_parser_state *state) {
    return parse_into_statement(state, kSplit);
}

ov_ast_node *parse_natural_validate_statement(ov_parser_state *state) {
    return parse_into_statement(state, kValidate);
}

// ForEach "ITERATE": [index Identifier], match Identifier, call, Block. Lowering
// runs it as FOR EACH over the call's result, whose elements are detail maps.
ov_ast_node *parse_natural_iterate_statement(ov_parser_state *state) {
    natural_statement st = begin_statement(state, OV_FIND_OPERATION_ITERATE);
    natural_source source = parse_natural_source(state, st);
    natural_selector selector = selector_defaults(st);
    parse_natural_match_selector(state, st, &selector);
    ov_ast_node *plan =
        parse_where_condition(state, "expected WHERE in ITERATE", OV_FIND_UNIT_MATCHES);
    natural_options options = options_defaults(st);
    parse_natural_options(state, st, &options, true, nullptr);

    ov_ast_node *match = nullptr;
    ov_ast_node *index = nullptr;
    if (find_match_word(state, "AS")) {
        parser_skip_eols(state);
        match = parse_loop_variable(state, "expected match variable after AS");
        index = parse_index_variable(state);
    } else {
        rewind_line_ends(state);
        parser_error_at(state, parser_current(state), "ZRG1501",
                        "ITERATE requires AS <match-variable> [WITH INDEX <index-variable>]");
    }
    ov_ast_node *call = make_natural_operation_call(
        st, source, selector, find_string_node(st.at, OV_FIND_UNIT_MATCHES), plan, &options,
        find_logical_node(st.at, true), OV_FIND_OPERATION_ITERATE);
    ov_ast_node *node = ov_ast_new(OV_AST_FOR_EACH, st.at, OV_FIND_OPERATION_ITERATE);
    ov_ast_node *block = ov_ast_new(OV_AST_BLOCK, st.at, nullptr);
    if (match == nullptr) {
        // Without a loop variable the header ends here and no body is read:
        // the following lines parse as the enclosing block's statements.
        ov_ast_free(index);
        ov_ast_add_child(node, find_error_identifier(st.at));
        ov_ast_add_child(node, call);
        ov_ast_add_child(node, block);
        return node;
    }
    require_statement_end(state, "ITERATE header");
    parse_iterate_body(state, block, match->text);
    ov_ast_add_child(node, index);  // null is ignored
    ov_ast_add_child(node, match);
    ov_ast_add_child(node, call);
    ov_ast_add_child(node, block);
    return node;
}

// ---------------------------------------------------------------------------
// FIND.

namespace {

// selection -> ALL | FIRST value | LAST value | ALTERNATE [STARTING WITH value]
//            | EXCEPT (FIRST | LAST) [value]
// FIRST and LAST always read a count; EXCEPT right before a unit word means one.
void parse_find_selection(ov_parser_state *state, const natural_statement &st,
                          natural_selector *selector) {
    parser_skip_eols(state);
    const char *first_or_last = nullptr;
    if (find_match_word(state, "ALL")) {
        selector->word = OV_FIND_SELECTOR_ALL;
    } else if ((first_or_last = match_first_or_last(state)) != nullptr) {
        selector->word = first_or_last;
        replace_node(&selector->count, parse_equality(state));
    } else if (find_match_word(state, "ALTERNATE")) {
        selector->word = OV_FIND_SELECTOR_ALTERNATE;
        parser_skip_eols(state);
        if (find_match_word(state, "STARTING")) {
            parser_skip_eols(state);
            find_consume_word(state, "WITH", "expected WITH after ALTERNATE STARTING");
            parser_skip_eols(state);
            replace_node(&selector->start, parse_equality(state));
        }
    } else if (find_match_word(state, "EXCEPT")) {
        selector->word = parse_except_word(state);
        if (find_is_unit_token(state, state->position)) {
            replace_node(&selector->count, find_integer_node(st.at, 1));
        } else {
            replace_node(&selector->count, parse_equality(state));
        }
    } else {
        parser_error_at(state, parser_current(state), kNaturalCode,
                        "expected ALL, FIRST, LAST, ALTERNATE, or EXCEPT selection");
    }
}

// The unit word as a string node at that word; LINES at the statement word
// after reporting a missing one.
ov_ast_node *parse_find_unit(ov_parser_state *state, const natural_statement &st,
                             const char **unit) {
    parser_skip_eols(state);
    *unit = unit_at(state, state->position);
    if (*unit != nullptr) {
        return find_string_node(&parser_advance(state)->location, *unit);
    }
    parser_error_at(state, parser_current(state), kNaturalCode,
                    "expected LINES, WORDS, MATCHES, or TEXT after selection");
    *unit = OV_FIND_UNIT_LINES;
    return find_string_node(st.at, *unit);
}

// A plain variable after INTO or COUNT TO, or "<error>" after reporting
// "<message>; found <kind>" (OV1101).
ov_ast_node *parse_find_target(ov_parser_state *state, const natural_statement &st,
                               const char *message) {
    parser_skip_eols(state);
    ov_ast_node *target = parse_loop_variable(state, message);
    return target != nullptr ? target : find_error_identifier(st.at);
}

}  // namespace

ov_ast_node *parse_find_statement(ov_parser_state *state) {
    const ov_token *word = parser_current(state);
    natural_statement st = begin_statement(state, "FIND");
    parser_skip_eols(state);
    if (!parser_check(state, OV_TOKEN_FROM)) {
        parser_error_found(state, "expected FROM after FIND");
        synchronize_to_eol(state);
        return node_at(OV_AST_EXPR_STMT, word, nullptr);
    }
    parser_advance(state);
    parser_skip_eols(state);
    natural_source source = parse_natural_source_form(state, st);
    natural_selector selector = selector_defaults(st);
    parse_find_selection(state, st, &selector);
    const char *unit = nullptr;
    ov_ast_node *unit_node = parse_find_unit(state, st, &unit);
    parser_skip_eols(state);
    if (selector.word == OV_FIND_SELECTOR_ALTERNATE && find_match_word(state, "STARTING")) {
        parser_skip_eols(state);
        find_consume_word(state, "WITH", "expected WITH after ALTERNATE unit STARTING");
        parser_skip_eols(state);
        replace_node(&selector.start, parse_equality(state));
    }
    ov_ast_node *plan = parse_where_condition(state, "expected WHERE after FIND unit", unit);

    natural_options options = options_defaults(st);
    bool details = false;
    const char *operation = OV_FIND_OPERATION_INTO;
    ov_ast_node *target = nullptr;
    while (target == nullptr) {
        parser_skip_eols(state);
        if (parse_natural_common_option(state, st, &options, true)) {
            continue;
        }
        if (find_match_word(state, "WITH")) {
            parser_skip_eols(state);
            find_consume_word(state, "DETAILS", "expected DETAILS after WITH");
            details = true;
        } else if (find_match_word(state, "INTO")) {
            target = parse_find_target(state, st, "expected result variable after INTO");
        } else if (find_match_word(state, "COUNT")) {
            parser_skip_eols(state);
            if (!find_match_word(state, "TO")) {
                parser_error_found(state, "expected TO after COUNT");
            }
            target = parse_find_target(state, st, "expected numeric variable after COUNT TO");
            operation = OV_FIND_OPERATION_COUNT;
        } else {
            // A statement without INTO or COUNT ends with its line (or at a
            // block keyword): the next line is never taken apart token by
            // token, and no enclosing block loses its end.
            rewind_line_ends(state);
            const ov_token *token = parser_current(state);
            parser_error_at(state, token, "ZRG1501",
                            "FIND requires INTO <variable> or COUNT TO <variable>");
            if (is_statement_boundary(token->kind)) {
                target = find_error_identifier(st.at);
            } else {
                parser_advance(state);
            }
        }
    }
    ov_ast_node *call = make_natural_operation_call(st, source, selector, unit_node, plan, &options,
                                                    find_logical_node(st.at, details), operation);
    ov_ast_node *node = ov_ast_new(OV_AST_ASSIGN, st.at, "FIND");
    ov_ast_add_child(node, target);
    ov_ast_add_child(node, call);
    require_statement_end(state, "FIND statement");
    return node;
}

}  // namespace ov_compiler
