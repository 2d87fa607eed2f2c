// Condition plans to patterns: the text each leaf generates, the refusals of malformed plans,
// evaluation with captures, and the bound on operator nodes that keeps a hostile plan from
// exhausting the stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "modules/find/find_call.h"
#include "modules/find/find_internal.h"
#include "runtime/support/entered_runtime.h"

namespace {

using namespace find_call;

// Checks condition plans at two levels. The generated helper turns one leaf into its pattern and
// flags, or into an error text, so tables of plans can be compared with exact strings. The
// lines_where helper runs a whole statement over the lines of a text and returns the result as
// text, which shows how leaves, AND, OR and NOT evaluate and which captures survive. Both take
// over the plan they are given, so a test builds a new node or copies a value for each call. The
// last test drives run directly, because it needs the error code, status and message.
class FindPatterns : public EnteredRuntime {
protected:
    // The generated pattern and flags ("pattern | flags"), or "error <code>: <message>".
    std::string generated(ov_value node, const char *flags = "u", bool validate = false) {
        zarno_regex_error error;
        zarno_regex_error_init(&error);
        // The outputs start as null so that the two frees below are valid even when the call fails
        // before it has written them.
        char *pattern = nullptr;
        uint64_t length = 0;
        char *leaf_flags = nullptr;
        std::string shown;
        if (zf_leaf_pattern(context_, &node, flags, validate, &pattern, &length, &leaf_flags,
                            &error)) {
            // The length comes from the engine and not from a terminator, so a NUL inside a
            // generated pattern would show up in the comparison.
            shown = std::string(pattern, length) + " | " + leaf_flags;
        } else {
            // The message pointer may be null, and building a std::string from null is undefined,
            // so an empty text takes its place.
            shown = std::string("error ") + error.code + ": " + (error.message ? error.message : "");
        }
        std::free(pattern);
        std::free(leaf_flags);
        zarno_regex_error_free(&error);
        // The node's reference ends here on success and on failure alike. A caller that needs the
        // value again has to pass a copy.
        ov_value_release(&node);
        return shown;
    }

    // INTO over the lines of a text, as the text form of the result.
    std::string lines_where(const char *text, ov_value plan, bool details = false,
                            const char *flags = "u") {
        statement st;
        st.source = str(text);
        st.plan = plan;
        st.flags = flags;
        // For INTO the marker is the switch for details: with it each result carries Groups and
        // NamedGroups, without it the result is a plain list of lines.
        st.marker = ov_value_logical(details ? 1 : 0);
        return run(context_, st).shown;
    }
};

// Pins the exact pattern text, because a quantifier binds only to the item just before it: "ab"
// repeated has to become (?:ab)+, as ab+ would repeat only the b. A one-byte literal needs no
// group, while classes and escapes such as \p{Nd} are grouped even when taken once. Anchors and
// boundaries stay bare.
TEST_F(FindPatterns, GeneratedText) {
    struct row {
        const char *name;
        ov_value node;
        const char *expected;
        // Validation has to cover the whole text, so patterns and regexes are wrapped in
        // \A(?:...)\z. The inner group matters for alternation: a|b without it would read as \Aa
        // or b\z. A predicate such as CONTAINS is left as it is, which the last row shows.
        bool validate = false;
    };
    // Where a row gives bounds, the quantifier kind decides how they are written: BETWEEN 1 and 2
    // gives {1,2}, AT_LEAST 2 gives {2,} and AT_MOST 4 gives {0,4}. Inside a character class the
    // hyphen, closing bracket, caret and backslash are escaped, and the opening bracket is not.
    const std::vector<row> rows = {
        {"contains escapes metacharacters", leaf("CONTAINS", "a.b(c)"), "a\\.b\\(c\\) | u"},
        {"space and # pass unescaped", leaf("contains", "a b#"), "a b# | u"},
        {"starts with", leaf("STARTS_WITH", "x"), "\\Ax | u"},
        {"ends with", leaf("ENDS_WITH", "x"), "x\\z | u"},
        {"equals the empty text", leaf("EQUALS", ""), "\\A\\z | u"},
        {"blank", leaf("IS_BLANK"), "\\A\\z | u"},
        {"not blank", leaf("IS_NOT_BLANK"), "(?s:\\A.+\\z) | u"},
        {"regex text unchanged", leaf("REGEX", "a|b"), "a|b | u"},
        {"literal of two bytes is grouped",
         pattern({atom({"LITERAL", quantifier("ONE_OR_MORE"), "ab"})}), "(?:ab)+ | u"},
        {"literal of one byte stays bare",
         pattern({atom({"LITERAL", quantifier("ONE_OR_MORE"), "a"})}), "a+ | u"},
        {"digit exactly 3", pattern({atom({"DIGIT", quantifier("EXACTLY", 3)})}),
         "(?:\\p{Nd}){3} | u"},
        {"digit once is still grouped", pattern({atom({"DIGIT", quantifier("ONE")})}),
         "(?:\\p{Nd}) | u"},
        {"named capture",
         pattern({atom({"LETTER", quantifier("ONE_OR_MORE"), nullptr, nullptr, "w"})}),
         "(?<w>(?:\\p{L})+) | u"},
        {"unnamed capture", pattern({atom({"TAB", quantifier("OPTIONAL"), nullptr, nullptr, ""})}),
         "((?:\\t)?) | u"},
        {"boundary once", pattern({atom({"WORD_BOUNDARY", quantifier("ONE")})}), "\\b | u"},
        {"class escapes", pattern({atom({"ONE_OF", quantifier("ONE"), "a-]^\\["})}),
         "(?:[a\\-\\]\\^\\\\[]) | u"},
        {"none of", pattern({atom({"NONE_OF", quantifier("ZERO_OR_MORE"), "xy"})}),
         "(?:[^xy])* | u"},
        {"between", pattern({atom({"CHARACTER_BETWEEN", quantifier("between", 1, 2), "a", "z"})}),
         "(?:[a-z]){1,2} | u"},
        {"between multi-byte ends",
         pattern({atom({"CHARACTER_BETWEEN", quantifier("AT_LEAST", 2), "\xc3\xa0", "\xc3\xbf"})}),
         "(?:[\xc3\xa0-\xc3\xbf]){2,} | u"},
        {"at most, lower-case optional",
         pattern({atom({"ANY_CHARACTER", quantifier("AT_MOST", -1, 4)}),
                  atom({"NEWLINE", quantifier("optional")})}),
         "(?:(?s:.)){0,4}(?:\\R)? | u"},
        {"anchors", pattern({atom({"START_OF_LINE", quantifier("ONE")}),
                             atom({"WHITESPACE", quantifier("ONE")}),
                             atom({"END_OF_TEXT", quantifier("ONE")})}),
         "^(?:\\s)\\z | u"},
        {"validate wraps a pattern", pattern({atom({"DIGIT", quantifier("ONE_OR_MORE")})}),
         "\\A(?:(?:\\p{Nd})+)\\z | u", true},
        {"validate wraps a regex", leaf("REGEX", "a"), "\\A(?:a)\\z | u", true},
        {"validate keeps a predicate", leaf("CONTAINS", "a"), "a | u", true},
    };
    for (const row &r : rows) {
        // This call releases the row's node, so a row can be generated only once, and a second
        // check on the same plan needs its own copy.
        EXPECT_EQ(generated(r.node, "u", r.validate), r.expected) << r.name;
    }
}

TEST_F(FindPatterns, MalformedPlansAreRefused) {
    struct row {
        const char *name;
        ov_value node;
        const char *expected;  // code and message prefix
    };
    // Some rows fix the order of the checks. A lower-case "one" on END_OF_LINE is reported as a
    // quantified anchor (ZRG1203), but on LETTER as an unknown quantifier (ZRG1200), so anchors
    // are tested before the quantifier's kind is looked up. The limits are probed from just
    // outside: 1000001 against a maximum of 1000000, and a minimum of 3 against a maximum of 2.
    // The literal with a NUL is built with an explicit length of 3, since a C string would end
    // after the "a".
    const std::vector<row> rows = {
        {"unknown op", leaf("NEAR", "x"), "error ZRG1200: unknown natural condition 'NEAR'"},
        {"predicate without value", leaf("CONTAINS"),
         "error ZRG1200: natural string predicate requires a STRING value"},
        {"NUL in a literal",
         map_of({{"op", ov_value_string("CONTAINS")}, {"value", str(std::string("a\0b", 3))}}),
         "error ZRG1600: generated natural pattern is too large"},
        {"empty items", map_of({{"op", ov_value_string("PATTERN")}, {"items", ov_value_array()}}),
         "error ZRG1200: PATTERN condition requires at least one atom"},
        {"regex of a number", map_of({{"op", ov_value_string("REGEX")}, {"value", ov_value_integer(1)}}),
         "error ZRG1200: MATCHES REGEX requires STRING or REGEX"},
        {"atom not a map", pattern({ov_value_integer(1)}),
         "error ZRG1200: natural-pattern atom must be a MAP"},
        {"atom without quantifier", pattern({map_of({{"atom", ov_value_string("DIGIT")}})}),
         "error ZRG1200: natural-pattern atom is incomplete"},
        {"unknown atom", pattern({atom({"EMOJI", quantifier("ONE")})}),
         "error ZRG1200: unknown natural-pattern atom 'EMOJI'"},
        {"empty set", pattern({atom({"NONE_OF", quantifier("ONE"), ""})}),
         "error ZRG1201: ONE OF/NONE OF character set cannot be empty"},
        {"set with a line feed", pattern({atom({"ONE_OF", quantifier("ONE"), "a\n"})}),
         "error ZRG1600: cannot build natural pattern"},
        {"two characters as an end", pattern({atom({"CHARACTER_BETWEEN", quantifier("ONE"), "ab", "z"})}),
         "error ZRG1201: CHARACTER BETWEEN endpoints must each be one Unicode character"},
        {"quantified boundary", pattern({atom({"WORD_BOUNDARY", quantifier("OPTIONAL")})}),
         "error ZRG1203: anchors and boundaries cannot be quantified"},
        {"lower-case one on an anchor", pattern({atom({"END_OF_LINE", quantifier("one")})}),
         "error ZRG1203: anchors and boundaries cannot be quantified"},
        {"lower-case one on a letter", pattern({atom({"LETTER", quantifier("one")})}),
         "error ZRG1200: unknown natural-pattern quantifier 'one'"},
        {"min above max", pattern({atom({"DIGIT", quantifier("BETWEEN", 3, 2)})}),
         "error ZRG1202: BETWEEN quantifier minimum exceeds maximum"},
        {"max beyond the limit", pattern({atom({"DIGIT", quantifier("AT_MOST", -1, 1000001)})}),
         "error ZRG1202: quantifier max must be between 0 and 1000000"},
        {"missing min", pattern({atom({"DIGIT", quantifier("EXACTLY")})}),
         "error ZRG1000: missing min"},
        {"bad capture name", pattern({atom({"DIGIT", quantifier("ONE"), nullptr, nullptr, "1x"})}),
         "error ZRG1203: CAPTURE name must be a 1-128 character identifier"},
    };
    for (const row &r : rows) {
        // Searching backwards from position 0 can only find a match at the very start, so this is
        // a prefix test. Text that follows the expected prefix in a message may change freely.
        EXPECT_EQ(generated(r.node).rfind(r.expected, 0), 0u) << r.name << ": " << r.expected;
    }
    // Counts: a NUMBER 2.0 is 2, 2.5 is refused.
    ov_value q = map_of({{"kind", ov_value_string("EXACTLY")}, {"min", ov_value_number(2.0)}});
    EXPECT_EQ(generated(pattern({atom({"DIGIT", q})})), "(?:\\p{Nd}){2} | u");
    q = map_of({{"kind", ov_value_string("EXACTLY")}, {"min", ov_value_number(2.5)}});
    EXPECT_EQ(generated(pattern({atom({"DIGIT", q})})).rfind("error ZRG1002", 0), 0u);
}

TEST_F(FindPatterns, RegexValuesBringTheirFlags) {
    regex_call::outcome compiled =
        regex_call::builtin(context_, "REGEXCOMPILE", {str("\\w+"), str("a i")}, true);
    // The rest of the test works on the compiled value, so a failure here has to stop it at once.
    ASSERT_TRUE(compiled.ok);
    // The node holds a copy because generated releases the node, while the compiled value is still
    // needed for the nodes below and for Close.
    ov_value node = map_of({{"op", ov_value_string("REGEX")}, {"value", ov_value_copy(compiled.value)}});
    // The regex's own choice wins over the statement's "u": from "ums" only m and s remain, and
    // the regex's a and i are added after them, giving "msai".
    EXPECT_EQ(generated(node, "ums"), "\\w+ | msai");
    // Without Unicode properties, \w is ASCII only even though the statement asks for "u".
    node = map_of({{"op", ov_value_string("REGEX")}, {"value", ov_value_copy(compiled.value)}});
    EXPECT_EQ(lines_where("\xc3\xa9\xc3\xa9\nab", node), "[\"ab\"]");
    EXPECT_EQ(regex_call::method(context_, compiled.value, "Close", {}).shown, ".T.");
    node = map_of({{"op", ov_value_string("REGEX")}, {"value", ov_value_copy(compiled.value)}});
    // Once the regex is closed, a plan that refers to it has to fail with an error of its own
    // rather than yield a pattern.
    EXPECT_EQ(generated(node).rfind("error ZRG1500", 0), 0u);
    ov_value_release(&compiled.value);
}

// Covers what the pattern text alone cannot show: which lines a condition selects and whose
// captures a combined condition reports.
TEST_F(FindPatterns, EvaluationAndCaptures) {
    EXPECT_EQ(lines_where("a.b\naxb", leaf("CONTAINS", "a.b")), "[\"a.b\"]");
    // Blank means empty here. The line of two spaces is not selected, and the next check finds it
    // among the lines that are not blank.
    EXPECT_EQ(lines_where("\n  \nx", leaf("IS_BLANK")), "[\"\"]");
    EXPECT_EQ(lines_where("\n  \nx", leaf("IS_NOT_BLANK")), "[\"  \", \"x\"]");
    // The space in the value reaches the pattern unescaped, so extended mode ignores it: "a b"
    // searches for ab and selects the line without the space.
    EXPECT_EQ(lines_where("ab\na b", leaf("CONTAINS", "a b"), false, "ux"), "[\"ab\"]");
    EXPECT_EQ(lines_where("Ab\nab", leaf("STARTS_WITH", "a"), false, "ui"), "[\"Ab\", \"ab\"]");
    ov_value left = pattern({atom({"DIGIT", quantifier("ONE_OR_MORE"), nullptr, nullptr, "n"})});
    ov_value right = pattern({atom({"LETTER", quantifier("ONE_OR_MORE"), nullptr, nullptr, "w"})});
    const std::string anded = lines_where("x1", both("AND", left, right), true);
    // Both sides match "x1", the left one the digit and the right one the letter, but an AND
    // reports only the captures of its left side. The first group is the whole match and the
    // second is n, hence "1" twice.
    EXPECT_NE(anded.find("\"Groups\": [\"1\", \"1\"], \"NamedGroups\": {\"n\": \"1\"}"),
              std::string::npos) << anded;
    left = pattern({atom({"DIGIT", quantifier("ONE_OR_MORE"), nullptr, nullptr, "n"})});
    right = pattern({atom({"LETTER", quantifier("ONE_OR_MORE"), nullptr, nullptr, "w"})});
    const std::string ored = lines_where("xy", both("or", left, right), true);
    // The digit pattern on the left fails on "xy", so the captures come from the right side, the
    // one that matched.
    EXPECT_NE(ored.find("\"Groups\": [\"xy\", \"xy\"], \"NamedGroups\": {\"w\": \"xy\"}"),
              std::string::npos) << ored;
    const std::string negated = lines_where("xy", negate(leaf("CONTAINS", "z")), true);
    // A NOT succeeds because its child did not match, so there is no match from which groups could
    // come.
    EXPECT_NE(negated.find("\"Groups\": [], \"NamedGroups\": {}"), std::string::npos) << negated;
}

TEST_F(FindPatterns, PlansThatWouldExhaustTheStackAreRefused) {
    // A NOT chain a hundred thousand deep.
    ov_value chain = leaf("CONTAINS", "a");
    // Each step wraps the chain so far, which the new node then owns, so only the outermost node
    // is handed to the statement.
    for (int i = 0; i < 100000; ++i) {
        chain = negate(chain);
    }
    statement st;
    st.source = str("a");
    st.plan = chain;
    regex_call::outcome deep = run(context_, st);
    EXPECT_EQ(deep.code, "ZRG1706");
    EXPECT_EQ(deep.status, ZARNO_REGEX_LIMIT_EXCEEDED);
    EXPECT_EQ(deep.message, "Natural Pattern condition exceeds the 2048-operator complexity limit");

    // A plan that contains itself: its NOT's child is the plan.
    ov_value cyclic = map_of({{"op", ov_value_string("NOT")}});
    // The copy is one more reference to the same map, not a duplicate of it, and that is what
    // closes the cycle.
    EXPECT_TRUE(ov_map_set(&cyclic, ov_value_string("child"), ov_value_copy(cyclic)));
    statement again;
    again.source = str("a");
    // The statement gets a reference of its own, so the map is still held here when the cycle has
    // to be undone.
    again.plan = ov_value_copy(cyclic);
    // Walking this plan never reaches a leaf, so only the count of operators can end it.
    EXPECT_EQ(run(context_, again).code, "ZRG1706");
    // Break the cycle so that the runtime can free it by reference count.
    ov_value removed = ov_value_null();
    ov_value key = ov_value_string("child");
    // This has to come before the last release: while the map holds a reference to itself, its
    // count cannot fall to zero. The removed child is handed back and released separately.
    EXPECT_TRUE(ov_map_remove(&cyclic, &key, &removed));
    ov_value_release(&removed);
    ov_value_release(&key);
    ov_value_release(&cyclic);

    // 2,048 operators are within the limit.
    ov_value within = leaf("CONTAINS", "a");
    // Exactly 2,048 NOT nodes are built, and the leaf beneath them does not count as an operator.
    // The number is even, so the negations cancel out and the line "a" is still selected.
    for (int i = 0; i < 2048; ++i) {
        within = negate(within);
    }
    statement ok;
    ok.source = str("a");
    ok.plan = within;
    EXPECT_EQ(run(context_, ok).shown, "[\"a\"]");
}

}  // namespace
