/*
 * Checks the semantic-version functions against tables of cases: strict parsing, ordering,
 * matching a version against a constraint, and the constraint grammar alone. Each test walks its
 * own table with EXPECT checks, so one wrong row does not hide the rows after it. Versions and
 * constraints follow different rules: "1.2" and "1.2.3." are refused as versions but accepted as
 * constraints, so a change to shared number parsing has to satisfy both sets of rows.
 */
#include "runtime/semver.h"

#include <gtest/gtest.h>

namespace {

// A version is exactly three dot-separated decimal numbers without leading zeros, and only ASCII
// whitespace around the whole text is skipped. Each part may reach 2^64 - 1. The refused
// 99999999999999999999 has 20 digits, as many as the largest accepted part, so counting digits
// cannot replace a real overflow check.
TEST(Semver, StrictParse) {
    const struct {
        const char *text;
        bool valid;
        // Rows with valid set to false leave this empty, since the loop then compares against the
        // starting value instead.
        ov_semver version;
    } cases[] = {
        {"1.2.3", true, {1, 2, 3}},
        {" 1.2.3 ", true, {1, 2, 3}},
        {"\t\n\v\f\r0.10.200\r\n", true, {0, 10, 200}},
        {"0.0.0", true, {0, 0, 0}},
        {"18446744073709551615.18446744073709551615.18446744073709551615",
         true,
         {UINT64_MAX, UINT64_MAX, UINT64_MAX}},
        {"18446744073709551616.0.0", false, {}},  // 2^64
        {"0.99999999999999999999.0", false, {}},
        {"1.2", false, {}},
        {"1", false, {}},
        {"01.2.3", false, {}},
        {"1.02.3", false, {}},
        {"1.2.03", false, {}},
        {"1.2.3-beta", false, {}},
        {"1.2.3+build", false, {}},
        {"1.2.3.4", false, {}},
        {"1.2.3.", false, {}},
        {"1..3", false, {}},
        {".1.2.3", false, {}},
        {"v1.2.3", false, {}},
        {"+1.2.3", false, {}},
        {"-1.2.3", false, {}},
        {"1 .2.3", false, {}},
        {"1.2.3 4", false, {}},
        {"1.x.3", false, {}},
        {"\xc2\xa0"
         "1.2.3",
         false,
         {}},  // a non-ASCII blank is not whitespace
        {"", false, {}},
        {"   ", false, {}},
    };
    for (const auto &c : cases) {
        ov_semver out{7, 7, 7};
        EXPECT_EQ(ov_semver_parse(c.text, &out), c.valid) << "'" << c.text << "'";
        // The validity check must agree with the parser on every row, so the two cannot drift
        // apart.
        EXPECT_EQ(ov_semver_is_valid(c.text), c.valid) << "'" << c.text << "'";
        ov_semver expected = c.valid ? c.version : ov_semver{7, 7, 7};  // untouched on failure
        EXPECT_EQ(out.major, expected.major) << c.text;
        EXPECT_EQ(out.minor, expected.minor) << c.text;
        EXPECT_EQ(out.patch, expected.patch) << c.text;
    }
    // Null text is a plain failure, even when there is no output to fill in.
    EXPECT_FALSE(ov_semver_parse(nullptr, nullptr));
    EXPECT_FALSE(ov_semver_is_valid(nullptr));
    // The output pointer is optional: a caller may pass null just to learn whether the text
    // parses.
    EXPECT_TRUE(ov_semver_parse("4.5.6", nullptr));
}

// The first differing part decides, whatever follows it: 1.3.0 is above 1.2.99 because 3 > 2
// settles it before the patches are looked at. The UINT64_MAX rows rule out comparing by
// subtraction: 0 - UINT64_MAX wraps to 1 in unsigned arithmetic, which would order 0.0.0 above the
// larger version.
TEST(Semver, CompareOrdersByMajorMinorPatch) {
    const struct {
        ov_semver a;
        ov_semver b;
        // Compared for equality, so the result must be exactly -1, 0 or 1; another negative or
        // positive number fails.
        int32_t order;
    } cases[] = {
        {{1, 2, 3}, {1, 2, 3}, 0},
        {{1, 2, 3}, {1, 2, 4}, -1},
        {{1, 3, 0}, {1, 2, 99}, 1},
        {{2, 0, 0}, {1, 99, 99}, 1},
        {{0, 0, 0}, {UINT64_MAX, 0, 0}, -1},
        {{UINT64_MAX, UINT64_MAX, UINT64_MAX}, {UINT64_MAX, UINT64_MAX, UINT64_MAX - 1}, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ov_semver_compare(c.a, c.b), c.order);
        // Swapping the arguments must flip the sign, which covers both directions from one row;
        // for equal versions 0 stays 0.
        EXPECT_EQ(ov_semver_compare(c.b, c.a), -c.order);
    }
}

// One row of the matching table. Either string may be null: a null constraint admits every valid
// version, while a null version never satisfies.
struct MatchCase {
    const char *constraint;
    const char *version;
    bool satisfied;
};

// The same number can give different ranges depending on how it is written. "<2" is an ordinary
// bound, read as below 2.0.0, so 1.5.0 passes; "<2.x" is a prefix match on major 2, so 1.5.0 fails
// and 2.3.0 passes. Caret on zeros narrows in the same literal way: "^0" fills up to 0.0.0 and has
// no non-zero part, so the patch is the one raised and only 0.0.0 lies below the bound 0.0.1.
TEST(Semver, Satisfies) {
    const MatchCase cases[] = {
        // Every comparator must hold; blanks or one comma separate them.
        {">=1.2.0 <2.0.0", "1.4.0", true},
        {">=1.2.0 <2.0.0", "2.0.0", false},
        {">=1.2.0 <2.0.0", "1.1.9", false},
        {">=1.2.0, <2.0.0", "1.4.0", true},
        {">=1.2.0, <2.0.0", "2.0.0", false},
        {">=1.2.0 ,<2.0.0", "1.2.0", true},
        {">=1.2.0\t,\n<2.0.0", "1.9.9", true},
        {"1.0.0 2.0.0", "1.0.0", false},
        {"1.0.0,", "1.0.0", true},
        // Prefix matches: a wildcard, or a short version with no operator or "=".
        {"1.x", "1.9.9", true},
        {"1", "1.9.9", true},
        {"=1", "1.9.9", true},
        {"1.*.*", "1.9.9", true},
        {"1.x", "2.0.0", false},
        {"1", "2.0.0", false},
        {"=1", "2.0.0", false},
        {"1.*.*", "2.0.0", false},
        {"1.X", "1.0.0", true},
        {"1.2", "1.2.7", true},
        {"1.2", "1.3.0", false},
        {"1.2.", "1.2.7", true},
        {"x", "9.9.9", true},
        {"*.*.*", "0.0.0", true},
        {"<2.x", "1.5.0", false},  // the operator before a wildcard is not applied
        {"<2.x", "2.3.0", true},
        {">1.x", "1.0.0", true},
        {"^1.x", "1.0.0", true},
        // Operators against a short version take missing parts as 0.
        {"<2", "1.5.0", true},
        {"<2", "2.0.0", false},
        {">=1.2", "1.2.0", true},
        {">=1.2", "1.1.9", false},
        {">1", "1.0.1", true},
        {"<=1.2.3", "1.2.3", true},
        {"<=1.2.3", "1.2.4", false},
        {">1.2.3", "1.2.3", false},
        {">1.2.3", "1.2.4", true},
        {"=1.2.3", "1.2.3", true},
        {"=1.2.3", "1.2.4", false},
        {"1.2.3", "1.2.3", true},
        {"1.2.3", "1.2.30", false},
        // Caret: up to the next change of the first non-zero part.
        {"^1.2.3", "1.2.3", true},
        {"^1.2.3", "1.99.0", true},
        {"^1.2.3", "2.0.0", false},
        {"^1.2.3", "1.2.2", false},
        {"^0.2.3", "0.2.3", true},
        {"^0.2.3", "0.2.99", true},
        {"^0.2.3", "0.3.0", false},
        {"^0.0.3", "0.0.3", true},
        {"^0.0.3", "0.0.4", false},
        {"^0.0.3", "0.0.2", false},
        {"^0", "0.0.0", true},
        {"^0", "0.0.1", false},
        {"^0.0", "0.0.0", true},
        {"^0.0", "0.0.1", false},
        {"^1", "1.5.0", true},
        {"^1", "2.0.0", false},
        // Tilde: up to the next minor, or the next major when only it was given.
        {"~1.2", "1.2.0", true},
        {"~1.2", "1.2.9", true},
        {"~1.2", "1.3.0", false},
        {"~1.2", "1.1.9", false},
        {"~1.2.3", "1.2.3", true},
        {"~1.2.3", "1.2.2", false},
        {"~1.2.3", "1.3.0", false},
        {"~1", "1.0.0", true},
        {"~1", "1.99.99", true},
        {"~1", "2.0.0", false},
        // An upper bound past the largest part fails instead of wrapping to 0.
        {"^18446744073709551615.0.0", "18446744073709551615.0.0", false},
        {"^0.18446744073709551615.0", "0.18446744073709551615.1", false},
        {"^0.0.18446744073709551615", "0.0.18446744073709551615", false},
        {"~1.18446744073709551615", "1.18446744073709551615.0", false},
        {"~18446744073709551615", "18446744073709551615.0.0", false},
        {"^18446744073709551614", "18446744073709551614.5.0", true},
        // Empty, blank or a lone star admit every version.
        {"", "3.1.4", true},
        {"   \t", "3.1.4", true},
        {"*", "3.1.4", true},
        {"  *  ", "0.0.0", true},
        {nullptr, "3.1.4", true},
        // An invalid version or constraint never satisfies.
        {"", "1.2", false},
        {"*", "01.0.0", false},
        {nullptr, nullptr, false},
        {"1.0.0 x.1", "1.0.0", false},
        {">= 1.2.3", "1.2.3", false},
    };
    for (const MatchCase &c : cases) {
        // The function takes the version first, the reverse of the field order in the row; both
        // are C strings, so swapping them would still compile.
        EXPECT_EQ(ov_semver_satisfies(c.version, c.constraint), c.satisfied)
            << (c.version ? c.version : "(null)") << " against '"
            << (c.constraint ? c.constraint : "(null)") << "'";
    }
}

// Validity is judged without a version, so a constraint can be valid and still match nothing. One
// comma may follow a comparator, even at the end, but never lead or be doubled; in the same way
// one dot may trail a number, so "1.2.3." passes and "1.2.3.." does not. After a wildcard only
// further wildcards may come, up to three parts in all: "1.x.x" is fine, "1.x.3" is not.
TEST(Semver, ConstraintGrammar) {
    const struct {
        const char *constraint;
        bool valid;
    } cases[] = {
        {nullptr, true},
        {"", true},
        {" \t\n", true},
        {"*", true},
        {" * ", true},
        {">=1.2.3", true},
        {">=1.2.0 <2.0.0", true},
        {">=1.2.0, <2.0.0", true},
        {">=1.2.0 , <2.0.0", true},
        {"1.0.0,", true},
        {"1.0.0 , ", true},
        {"1.", true},
        {"1.2.3.", true},
        {"x.X.*", true},
        {"1.x.x", true},
        {"=0", true},
        {"~0", true},
        {"^18446744073709551615.0.0", true},  // valid; it only fails to match
        {"* 1.0.0", true},
        {">= 1.2.3", false},  // blank between operator and version
        {">=", false},
        {"^", false},
        {"~ 1", false},
        {"1.0.0,,2.0.0", false},
        {"1.0.0, ,2.0.0", false},
        {",1.0.0", false},
        {",", false},
        {"1.0.0,,", false},
        {"1..2", false},
        {".1", false},
        {"1.2..", false},
        {"1.2.3..", false},
        {"x.1", false},  // a number after a wildcard
        {"1.x.3", false},
        {"x.x.x.x", false},
        {"1.2.3.4", false},
        {"01.0.0", false},
        {"1.00", false},
        {"18446744073709551616", false},
        {"1.2.3-beta", false},
        {"==1.0.0", false},
        {"=>1.0.0", false},
        {"!1.0.0", false},
        {"1.0.0 || 2.0.0", false},
        {"**", false},
        {"xx", false},
        {"1x", false},
        {"a", false},
    };
    for (const auto &c : cases) {
        // Null counts as valid here, unlike a null version, because an absent constraint means no
        // restriction.
        EXPECT_EQ(ov_semver_constraint_is_valid(c.constraint), c.valid)
            << "'" << (c.constraint ? c.constraint : "(null)") << "'";
    }
}

}  // namespace
