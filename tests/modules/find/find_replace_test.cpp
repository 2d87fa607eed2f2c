// REPLACE and SPLIT: the replacement's references, the selectors over matches, empty matches,
// LIMIT, and the bounds on matches and output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/find/find_call.h"
#include "runtime/support/entered_runtime.h"

namespace {

using namespace find_call;

// Runs REPLACE and SPLIT statements over the matches of a regex and compares the resulting text.
// The replace helper returns the full outcome, so tests can also look at the error code, message,
// status and offset, while split returns only the shown text. Both put their last input into the
// statement's marker, which is the replacement for REPLACE and the choice to keep separators for
// SPLIT. The final test goes up to the bounds on matches and output and just past them.
class FindReplace : public EnteredRuntime {
protected:
    regex_call::outcome replace(const std::string &text, const char *regex, const std::string &with,
                                const char *selector = "ALL", int64_t n = 0, int64_t s = 1,
                                int64_t limit = -1) {
        statement st;
        st.source = str(text);
        st.unit = "MATCHES";
        st.operation = "REPLACE";
        st.selector = selector;
        st.n = ov_value_integer(n);
        st.s = ov_value_integer(s);
        // The default of -1 sets no limit, so the selector alone decides how many matches are
        // replaced.
        st.limit = ov_value_integer(limit);
        st.plan = leaf("REGEX", regex);
        st.marker = str(with);
        return run(context_, st);
    }
    std::string split(const std::string &text, const char *regex, bool keep, int64_t limit = -1,
                      const char *selector = "ALL", int64_t n = 0) {
        statement st;
        st.source = str(text);
        st.unit = "MATCHES";
        st.operation = "SPLIT";
        st.selector = selector;
        st.n = ov_value_integer(n);
        st.limit = ov_value_integer(limit);
        st.plan = leaf("REGEX", regex);
        // When set, each separator appears in the result as an element between the pieces it
        // divides.
        st.marker = ov_value_logical(keep ? 1 : 0);
        return run(context_, st).shown;
    }
};

// Fixes how a template is read. A dollar sign that starts no reference stays as text, and $$ gives
// one dollar sign. A group that took no part in the match inserts nothing, but a reference to a
// group the pattern does not have is an error.
TEST_F(FindReplace, ReplacementReferences) {
    struct row {
        const char *text;
        const char *regex;
        const char *with;
        const char *shown;  // result, or "error <code>"
        const char *message = "";
    };
    // Digits are read greedily: $12 means capture 12 and fails with two groups, while ${1}2 gives
    // capture 1 followed by a 2. A braced name that is not a number gets one of two errors,
    // depending on whether the pattern has named captures at all.
    const std::vector<row> rows = {
        {"ab", "(a)(b)", "$1$", "a$"},
        {"ab", "(a)(b)", "[$&$&]", "[abab]"},
        {"ab", "(a)(b)", "$$2", "$2"},
        {"ab", "(a)(b)", "${1}2", "a2"},
        {"ab", "(a)(b)", "$x", "$x"},
        {"ab", "(a)(b)", "$2$1", "ba"},
        {"a", "(a)(b)?", "<$2>", "<>"},
        {"ab", "(?<first>a)(?<second>b)", "${second}$<first>", "ba"},
        {"ab", "(a)(b)", "$12", "error ZRG1306", "replacement refers to missing capture $12"},
        {"ab", "(a)(b)", "x${1", "error ZRG1306", "unterminated replacement capture reference"},
        {"ab", "(?<w>a)", "${nope}", "error ZRG1306", "replacement refers to unknown capture 'nope'"},
        {"ab", "(a)", "${}", "error ZRG1306", "replacement has no named captures"},
        {"ab", "(a)", "${1x}", "error ZRG1306", "replacement has no named captures"},
        // The statement reads its own template syntax, not PCRE2's: the conditional forms that
        // made PCRE2 report bytes it never wrote are a reference to a name here.
        {"a", "(?<w>a)", "${0:+\\o}", "error ZRG1306", "replacement refers to unknown capture '0:+\\o'"},
        {"a", "(?<w>a)", "${w:+yes:n\\", "error ZRG1306", "unterminated replacement capture reference"},
        {"a", "a", "\\o\\", "\\o\\"},
    };
    for (const row &r : rows) {
        regex_call::outcome result = replace(r.text, r.regex, r.with);
        EXPECT_EQ(result.shown, r.shown) << r.with;
        // Only failing rows carry a message, so it is compared only for them.
        if (!result.ok) {
            EXPECT_EQ(result.message, r.message) << r.with;
        }
    }
}

// The selector picks among the matches and LIMIT then caps how many of those are replaced. Empty
// matches step by whole characters, so the two bytes of \xc3\xa9 are never separated.
TEST_F(FindReplace, SelectorsAndLimitPickMatches) {
    const std::string six = "aaaaaa";
    // FIRST 2 selects the first two matches, and the limit of 1 leaves only the first of them to
    // be replaced.
    EXPECT_EQ(replace(six, "a", "b", "FIRST", 2, 1, 1).shown, "baaaaa");
    EXPECT_EQ(replace("aaa", "a", "b", "EXCEPT_LAST", 1).shown, "bba");
    // Asking for more matches than there are selects all of them and is no error.
    EXPECT_EQ(replace("aaa", "a", "b", "LAST", 5).shown, "bbb");
    EXPECT_EQ(replace("aaa", "a", "b", "LAST", 1).shown, "aab");
    // With a start of 2, ALTERNATE takes the second, fourth and sixth match.
    EXPECT_EQ(replace(six, "a", "b", "ALTERNATE", 0, 2).shown, "ababab");
    EXPECT_EQ(replace("aaa", "a", "b", "EXCEPT_FIRST", 1).shown, "abb");
    EXPECT_EQ(replace("aaa", "a", "b", "ALL", 0, 1, 2).shown, "bba");
    // Empty matches take the replacement before, between and after the characters.
    EXPECT_EQ(replace("a\xc3\xa9", "x*", "-").shown, "-a-\xc3\xa9-");
    EXPECT_EQ(replace("abc", "z", "-").shown, "abc");
}

TEST_F(FindReplace, Split) {
    // The limit counts cuts, not pieces: one cut gives two pieces, and the second keeps its comma.
    EXPECT_EQ(split("a,b,c", ",", false, 1), "[\"a\", \"b,c\"]");
    EXPECT_EQ(split("a,b,c", ",", true), "[\"a\", \",\", \"b\", \",\", \"c\"]");
    EXPECT_EQ(split("a,b,c", ",", true, 1), "[\"a\", \",\", \"b,c\"]");
    // The selector does not narrow a split: with LAST 1 the text is still cut at both commas.
    EXPECT_EQ(split("a,b,c", ",", false, -1, "LAST", 1), "[\"a\", \"b\", \"c\"]");
    EXPECT_EQ(split("abc", ";", false), "[\"abc\"]");
    // A separator at either end of the text leaves an empty piece there.
    EXPECT_EQ(split(",a,", ",", false), "[\"\", \"a\", \"\"]");
}

TEST_F(FindReplace, Bounds) {
    // 100,000 matches with a 700-byte replacement need more than 64 MiB.
    regex_call::outcome big = replace(std::string(100000, 'a'), "a", std::string(700, 'b'));
    // The output would take 100,000 times 700, or 70,000,000 bytes, against a bound of 67,108,864.
    // The number of matches is still allowed, so the size alone causes the refusal.
    EXPECT_EQ(big.code, "ZRG1704");
    EXPECT_EQ(big.status, ZARNO_REGEX_LIMIT_EXCEEDED);
    // Exactly 100,000 separators are accepted. The first six characters are enough to tell a list
    // from an error text.
    EXPECT_EQ(split(std::string(100000, ','), ",", false).substr(0, 6), "[\"\", \"");
    regex_call::outcome many = replace(std::string(100001, 'a'), "a", "b");
    EXPECT_EQ(many.code, "ZRG1702");
    // The offset is that of the first match beyond the limit: one byte per match puts match
    // 100,001 at offset 100,000.
    EXPECT_EQ(many.offset, 100000u);

    statement boolean;
    boolean.source = str("a");
    boolean.unit = "MATCHES";
    boolean.operation = "SPLIT";
    boolean.plan = both("AND", leaf("CONTAINS", "a"), leaf("CONTAINS", "b"));
    // SPLIT refuses a condition that combines leaves, and it reports this as an error even though
    // the text "a" does not satisfy the AND.
    EXPECT_EQ(run(context_, boolean).code, "ZRG1305");
}

}  // namespace
