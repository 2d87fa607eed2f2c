// The REGEX built-ins and compiled REGEX values: flag texts, the match loop's empty matches,
// splitting, replacement, escaping, the limits and the life of a REGEX value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/file/file.h"
#include "modules/file/file_call.h"
#include "modules/regex/regex.h"
#include "modules/regex/regex_call.h"
#include "runtime/support/entered_runtime.h"

namespace {

using regex_call::builtin;
using regex_call::method;
using regex_call::str;

using RegexModule = EnteredRuntime;

TEST_F(RegexModule, FlagTexts) {
    struct row {
        const char *flags;
        const char *canonical;  // Flags of the compiled value, or the failure code
        int32_t engine_code;
        uint64_t offset;
    };
    for (const row &r : {row{"", "u", 0, 0}, row{"mi", "uim", 0, 0}, row{"i, m", "uim", 0, 0},
                         row{"i|m", "uim", 0, 0}, row{" im ", "uim", 0, 0},
                         row{"xsUnii", "uisxUn", 0, 0}, row{"a", "a", 0, 0},
                         row{"a;i", "ai", 0, 0}, row{"ua", "ZRG1003", 0, 0},
                         row{"iq", "ZRG1003", 'q', 1}, row{"I", "ZRG1003", 'I', 0}}) {
        regex_call::outcome compiled =
            builtin(context_, "REGEXCOMPILE", {str("a"), str(r.flags)}, true);
        if (!compiled.ok) {
            EXPECT_EQ(compiled.code, r.canonical) << r.flags;
            EXPECT_EQ(compiled.engine_code, r.engine_code) << r.flags;
            EXPECT_EQ(compiled.offset, r.offset) << r.flags;
            continue;
        }
        EXPECT_EQ(method(context_, compiled.value, "Flags", {}).shown, r.canonical) << r.flags;
        ov_value_release(&compiled.value);
    }
    // Unicode properties follow "u" and "a".
    EXPECT_EQ(builtin(context_, "REGEXMATCH", {str("^\\w$"), str("\xc3\xa9")}).shown, ".T.");
    EXPECT_EQ(builtin(context_, "REGEXMATCH", {str("^\\w$"), str("\xc3\xa9"), str("a")}).shown, ".F.");
    EXPECT_EQ(builtin(context_, "REGEXMATCH", {str("A"), str("xa"), str("i")}).shown, ".T.");
}

TEST_F(RegexModule, Operations) {
    struct row {
        const char *name;
        std::vector<std::string> arguments;
        const char *shown;
    };
    const std::vector<row> rows = {
        {"REGEXFIND", {"x*", "abc"}, ""},
        {"REGEXFIND", {"z", "abc"}, "NULL"},
        {"regexfind", {"b+", "abbbc"}, "bbb"},
        {"REGEXFINDALL", {"a*", "baa"}, "[\"\", \"aa\", \"\"]"},
        // Empty matches step over a whole character, never into it.
        {"REGEXFINDALL", {"x*", "\xc3\xa9"}, "[\"\", \"\"]"},
        {"REGEXFINDALL", {"\\w+", "abcdefghijklmnopq \xc3\xa9 r"},
         "[\"abcdefghijklmnopq\", \"\xc3\xa9\", \"r\"]"},
        {"REGEXFINDALL", {"\\d", "a1b22"}, "[\"1\", \"2\", \"2\"]"},
        // One repeated character in ASCII text: its runs, found without PCRE2.
        {"REGEXFINDALL", {"[a-z]+", "Ab, cD e", "i"}, "[\"Ab\", \"cD\", \"e\"]"},
        {"REGEXFIND", {"\\d+", "ab 123 4"}, "123"},
        {"REGEXSPLIT", {"[,;]+", ",a,;b;"}, "[\"\", \"a\", \"b\", \"\"]"},
        {"REGEXSPLIT", {"", "abc"}, "[\"\", \"a\", \"b\", \"c\", \"\"]"},
        {"REGEXSPLIT", {",", "a,b,,c"}, "[\"a\", \"b\", \"\", \"c\"]"},
        {"REGEXSPLIT", {";", "a,b"}, "[\"a,b\"]"},
        {"REGEXREPLACE", {"(a)(b)?", "a-ab", "[$2$1]"}, "[a]-[ba]"},
        {"REGEXREPLACE", {"(a)", "a", "<$9>"}, "<>"},
        {"REGEXREPLACE", {"(?<w>\\w+)", "hi yo", "${w}!"}, "hi! yo!"},
        {"REGEXREPLACE", {"A", "aA", "x", "i"}, "xx"},
        {"REGEXESCAPE", {"a.b c"}, "a\\.b\\ c"},
        {"REGEXESCAPE", {"\xc3\xa9_1"}, "\xc3\xa9_1"},
        {"REGEXMATCH", {"b", "abc"}, ".T."},
    };
    for (const row &r : rows) {
        std::vector<ov_value> arguments;
        for (const std::string &a : r.arguments) {
            arguments.push_back(str(a));
        }
        EXPECT_EQ(builtin(context_, r.name, arguments).shown, r.shown)
            << r.name << " " << testing::PrintToString(r.arguments);
    }
}

TEST_F(RegexModule, RefusedCalls) {
    struct row {
        const char *name;
        std::vector<ov_value> (*arguments)();
        const char *code;
        uint32_t status;
    };
    const row rows[] = {
        {"REGEXMATCH", [] { return std::vector<ov_value>{str("a")}; }, "ZRG1001", 1},
        {"REGEXESCAPE", [] { return std::vector<ov_value>{}; }, "ZRG1001", 1},
        {"REGEXMATCH", [] { return std::vector<ov_value>{ov_value_integer(1), str("a")}; },
         "ZRG1002", 2},
        {"REGEXMATCH", [] { return std::vector<ov_value>{str("a"), ov_value_integer(1)}; },
         "ZRG1002", 2},
        {"REGEXMATCH", [] { return std::vector<ov_value>{str("("), str("a")}; }, "ZRG1100", 4},
        {"REGEXMATCH", [] { return std::vector<ov_value>{str("a"), str("\xff")}; }, "ZRG1200", 5},
        {"REGEXFINDALL", [] { return std::vector<ov_value>{str("a"), str("a\xff")}; }, "ZRG1200", 5},
        // ASCII text is matched unchecked; a fault after a run of it, within a sixteen-byte
        // block or in the bytes after the last one, is still found.
        {"REGEXFINDALL",
         [] { return std::vector<ov_value>{str("a"), str(std::string(20, 'a') + "\xc3")}; },
         "ZRG1200", 5},
        {"REGEXFINDALL",
         [] { return std::vector<ov_value>{str("a"), str(std::string(5, 'a') + "\xed\xa0\x80" + std::string(30, 'a'))}; },
         "ZRG1200", 5},
        {"REGEXREPLACE", [] { return std::vector<ov_value>{str("a"), str("\xff"), str("b")}; },
         "ZRG1300", 6},
        {"REGEXREPLACE", [] { return std::vector<ov_value>{str("a"), str("a"), ov_value_null()}; },
         "ZRG1002", 2},
        {"REGEXNOPE", [] { return std::vector<ov_value>{}; }, "ZRG1000", 1},
    };
    for (const row &r : rows) {
        regex_call::outcome result = builtin(context_, r.name, r.arguments());
        EXPECT_EQ(result.code, r.code) << r.name << " " << result.message;
        EXPECT_EQ(result.status, r.status) << r.name;
    }
    regex_call::outcome long_pattern =
        builtin(context_, "REGEXMATCH", {str(std::string(65537, 'a')), str("a")});
    EXPECT_EQ(long_pattern.code, "ZRG1700");
    EXPECT_EQ(long_pattern.offset, 65537u);
    EXPECT_EQ(builtin(context_, "REGEXFIND", {str("a"), str("a"), str("q")}).message,
              "unknown RegEx flag 'q' at byte 1; expected u, a, i, m, s, x, U, or n");
}

TEST_F(RegexModule, MatchCountAndOutputLimits) {
    EXPECT_TRUE(builtin(context_, "REGEXFINDALL", {str("a"), str(std::string(100000, 'a'))}).ok);
    regex_call::outcome over = builtin(context_, "REGEXSPLIT", {str("a"), str(std::string(100001, 'a'))});
    EXPECT_EQ(over.code, "ZRG1703");
    EXPECT_EQ(over.offset, 100000u);
    // 2 MiB of "a", each replaced by 40 bytes: 80 MiB needed. The replacement stops where the
    // output would pass the limit, and says how long it would have been there.
    regex_call::outcome big = builtin(
        context_, "REGEXREPLACE", {str("a"), str(std::string(2 << 20, 'a')), str(std::string(40, 'b'))});
    EXPECT_EQ(big.code, "ZRG1704");
    EXPECT_GT(big.offset, uint64_t{ZARNO_REGEX_SUBJECT_LIMIT});
    EXPECT_LE(big.offset, uint64_t{ZARNO_REGEX_SUBJECT_LIMIT} + 40);
    // Nested quantifiers over a subject that cannot match run into the match limit at the first
    // start position; each entry point reports it as its own execution limit.
    const std::string hard = std::string(40, 'a') + "!";
    for (const char *name : {"REGEXMATCH", "REGEXFINDALL", "REGEXREPLACE"}) {
        std::vector<ov_value> arguments = {str("^(a+)+$"), str(hard)};
        if (std::string(name) == "REGEXREPLACE") {
            arguments.push_back(str(""));
        }
        const regex_call::outcome limited = builtin(context_, name, arguments);
        const regex_call::spent expected = regex_call::spent_limit(name);
        EXPECT_EQ(limited.code, expected.code) << name;
        EXPECT_EQ(limited.engine_code, PCRE2_ERROR_MATCHLIMIT) << name;
        EXPECT_EQ(limited.message, expected.message) << name;
    }
}

// PCRE2 10.42 reads a conditional's branches ahead of use and, on an escape it cannot read there,
// reported success with a length over bytes it never wrote (heap and JIT code). Such templates
// are refused as any bad escape is; conditionals and escapes that PCRE2 reads still work.
TEST_F(RegexModule, ReplacementsReturnOnlyWrittenBytes) {
    struct row {
        const char *pattern;
        const char *subject;
        const char *with;
        const char *shown;  // the result, or the failure code
    };
    const row rows[] = {
        {"a", "a", "${0:+\\o}", "ZRG1300"},
        {"a", "aaa", "${0:+\\o}", "ZRG1300"},
        {"(?<w>a)", "a", "${w:+yes:n\\", "ZRG1300"},
        {"a", "a", "${1:-\\o}", "ZRG1300"},
        {"a", "a", "${0:+${1:+\\x{110000}}}", "ZRG1300"},
        {"a", "a", "${0:+ok:\\10}", "ZRG1300"},
        {"a", "a", "${0:+\\d}", "ZRG1300"},
        {"a", "ab", "${0:+\\x41:no}", "Ab"},
        {"(a)|b", "ab", "${1:+\\U$1\\E:-}", "A-"},
        {"a", "a", "x: \\t", "x: \t"},
    };
    for (const row &r : rows) {
        regex_call::outcome result =
            builtin(context_, "REGEXREPLACE", {str(r.pattern), str(r.subject), str(r.with)});
        EXPECT_EQ(result.ok ? result.shown : result.code, r.shown) << r.with << " " << result.message;
        if (!result.ok) {
            EXPECT_EQ(result.status, ZARNO_REGEX_REPLACE_ERROR) << r.with;
        }
    }
    EXPECT_EQ(builtin(context_, "REGEXREPLACE", {str("a"), str("a"), str("${0:+\\o}")}).message,
              "REGEXREPLACE() failed: bad escape sequence in replacement string");
}

// REGEXREPLACE walks the matches itself and expands templates of text and numbered groups
// without PCRE2: every template must still read as PCRE2's global substitution reads it (here
// in its interpreter), empty matches, unset and unknown groups, braces and stray dollars
// included. One difference is meant: PCRE2 carries case forcing or quoting left open at the end
// of one replacement into the next, while every match is expanded alike here.
TEST_F(RegexModule, ReplacementsReadAsPcre2Substitutes) {
    struct row {
        const char *pattern;
        const char *subject;
        const char *with;
    };
    const row rows[] = {
        {"(a)", "aAb ", "$92}]"},     {"(a)(b)?", "ab-a", "$1x"},  {"(a)(b)?", "ab-a", "${1}0"},
        {"(a)(b)?", "ab-a", "$10"},   {"(a)(b)?", "ab-a", "<$2>"}, {"(a)", "aa", "$$1$"},
        {"(a)", "aa", "$"},           {"(a)", "aa", "${1"},        {"(?<n>a)", "aa", "$n${n}"},
        {"x*", "aé\r\nb", "-"},       {"(?m)$", "a\nb\n", "$0!"},  {"a|", "baac", "[$0]"},
        {"(*CRLF)x*", "a\r\nb", "-"}, {"(a)", "a", "\\u$1"},       {"é", "éé", "${0}e"},
    };
    constexpr uint32_t kOptions = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED |
                                  PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_UNKNOWN_UNSET |
                                  PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    for (const row &r : rows) {
        int error = 0;
        PCRE2_SIZE at = 0;
        pcre2_code *code =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP, &error, &at, nullptr);
        ASSERT_NE(code, nullptr) << r.pattern;
        PCRE2_UCHAR out[256];
        PCRE2_SIZE length = sizeof(out);
        const int rc =
            pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(r.subject), PCRE2_ZERO_TERMINATED,
                             0, kOptions, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(r.with),
                             PCRE2_ZERO_TERMINATED, out, &length);
        pcre2_code_free(code);
        const regex_call::outcome result =
            builtin(context_, "REGEXREPLACE", {str(r.pattern), str(r.subject), str(r.with)}, true);
        if (rc < 0) {
            EXPECT_EQ(result.code, "ZRG1300") << r.pattern << " " << r.with;
            EXPECT_EQ(result.engine_code, rc) << r.pattern << " " << r.with;
            continue;
        }
        ASSERT_TRUE(result.ok) << r.pattern << " " << r.with << ": " << result.message;
        EXPECT_EQ(
            std::string(ov_value_string_data(&result.value), ov_value_string_length(&result.value)),
            std::string(reinterpret_cast<const char *>(out), length))
            << r.pattern << " " << r.with;
        ov_value value = result.value;
        ov_value_release(&value);
    }
    struct open_end {
        const char *with;
        const char *shown;  // PCRE2 gives "aA", "ax$1\\Qx" and "aA"
    };
    for (const open_end &r :
         {open_end{"$1\\U", "aa"}, open_end{"$1\\Qx", "axax"}, open_end{"$1\\u", "aa"}}) {
        EXPECT_EQ(builtin(context_, "REGEXREPLACE", {str("(a)"), str("aa"), str(r.with)}).shown,
                  r.shown)
            << r.with;
    }
}

// Nested quantifiers over 1,000 runs of 21 "a" and an "X": every start position inside a run
// costs about 2^k steps, so without a budget for the whole call one REGEXFINDALL ran for
// seconds and a REGEXMATCH that fails at every position for longer still. Each call now stops
// when its time is spent (lowered here to a tenth of a second), as PCRE2's match limit stops
// it: ZRG1702 with "... exceeded the configured RegEx execution limit", and in REGEXREPLACE
// ZRG1300 with PCRE2's message.
TEST_F(RegexModule, CatastrophicPatternsSpendTheCallsBudget) {
    regex_call::time_limit lowered(100);
    std::string runs;
    for (int i = 0; i < 1000; ++i) {
        runs += std::string(21, 'a') + "X";
    }
    struct row {
        const char *name;
        const char *pattern;
        std::string subject;
    };
    const row rows[] = {
        {"REGEXFINDALL", "(?:a+)+b|X", runs},
        {"REGEXSPLIT", "(?:a+)+b|X", runs},
        {"REGEXMATCH", "(?:a+)+b", runs + "b"},
        {"REGEXFIND", "(?:a+)+b", runs + "b"},
        // A few hundred steps at every position.
        {"REGEXMATCH", "(?:a|a){8}b|X", std::string(200000, 'a')},
        {"REGEXREPLACE", "(?:a+)+b|X", runs},
    };
    for (const row &r : rows) {
        std::vector<ov_value> arguments = {str(r.pattern), str(r.subject)};
        if (std::string(r.name) == "REGEXREPLACE") {
            arguments.push_back(str("-"));
        }
        const regex_call::outcome result = builtin(context_, r.name, arguments);
        const regex_call::spent expected = regex_call::spent_limit(r.name);
        EXPECT_EQ(result.code, expected.code) << r.name << " " << result.message;
        EXPECT_EQ(result.status, expected.status) << r.name;
        EXPECT_EQ(result.engine_code, PCRE2_ERROR_MATCHLIMIT) << r.name;
        EXPECT_EQ(result.message, expected.message) << r.name;
    }
    // A compiled REGEX spends the budget of each call alike, its methods named as the
    // built-ins they stand for.
    struct use {
        const char *name;
        const char *pattern;
        std::string subject;
    };
    const use uses[] = {
        {"FindAll", "(?:a+)+b|X", runs}, {"Split", "(?:a+)+b|X", runs},
        {"Replace", "(?:a+)+b|X", runs}, {"IsMatch", "(?:a+)+b", runs + "b"},
        {"Find", "(?:a+)+b", runs + "b"},
    };
    for (const use &u : uses) {
        regex_call::outcome compiled = builtin(context_, "REGEXCOMPILE", {str(u.pattern)}, true);
        ASSERT_TRUE(compiled.ok);
        std::vector<ov_value> arguments = {str(u.subject)};
        if (std::string(u.name) == "Replace") {
            arguments.push_back(str("-"));
        }
        const regex_call::outcome result = method(context_, compiled.value, u.name, arguments);
        const regex_call::spent expected = regex_call::spent_limit(u.name);
        EXPECT_EQ(result.code, expected.code) << u.name;
        EXPECT_EQ(result.message, expected.message) << u.name;
        ov_value_release(&compiled.value);
    }
}

// A repeated group keeps a backtracking point per repetition on the JIT stack: with PCRE2's own
// 32 KiB these failed from about 12 KB of subject with "JIT stack limit reached" (ZRG1200).
TEST_F(RegexModule, DeepOrdinaryPatternsAnswerOnLongSubjects) {
    const char *pairs = "^(?:ab)*$";
    const char *quoted = "\"(?:[^\"\\\\]|\\\\.)*\"";
    for (const size_t bytes : {size_t{100000}, size_t{4} << 20}) {
        std::string abs;
        std::string text = "\"";
        while (abs.size() < bytes) {
            abs += "ab";
            text += abs.size() % 100 == 0 ? "\\\"" : "xy";
        }
        text += "\"";
        EXPECT_EQ(builtin(context_, "REGEXMATCH", {str(pairs), str(abs)}).shown, ".T.") << bytes;
        EXPECT_EQ(builtin(context_, "REGEXMATCH", {str(pairs), str(abs + "a")}).shown, ".F.")
            << bytes;
        EXPECT_EQ(builtin(context_, "REGEXMATCH", {str(quoted), str(text)}).shown, ".T.") << bytes;
        regex_call::outcome all =
            builtin(context_, "REGEXFINDALL", {str(quoted), str("x " + text + " y")}, true);
        ASSERT_TRUE(all.ok) << all.message;
        ASSERT_EQ(ov_array_count(&all.value), 1u);
        EXPECT_EQ(ov_value_string_length(ov_array_at(&all.value, 0)), text.size());
        ov_value_release(&all.value);
        EXPECT_EQ(builtin(context_, "REGEXREPLACE", {str(quoted), str("x " + text + " y"), str("S")})
                      .shown,
                  "x S y")
            << bytes;
    }
}

// Work that passes the cheap first run's probe is run again and counted; what it finds must
// be what the pattern finds, in every operation. 18 "a" before the "X" cost far more than the
// probe at the first positions and far less than the call's budget.
TEST_F(RegexModule, CountedRunsFindWhatThePatternFinds) {
    const std::string subject = "c" + std::string(18, 'a') + "X" + std::string(18, 'a') + "X";
    EXPECT_EQ(builtin(context_, "REGEXMATCH", {str("(?:a+)+b|X"), str(subject)}).shown, ".T.");
    EXPECT_EQ(builtin(context_, "REGEXFIND", {str("(?:a+)+b|(a)X"), str(subject)}).shown, "aX");
    EXPECT_EQ(builtin(context_, "REGEXFINDALL", {str("(?:a+)+b|X"), str(subject)}).shown,
              "[\"X\", \"X\"]");
    EXPECT_EQ(builtin(context_, "REGEXSPLIT", {str("(?:a+)+b|X"), str(subject)}).shown,
              "[\"c" + std::string(18, 'a') + "\", \"" + std::string(18, 'a') + "\", \"\"]");
    EXPECT_EQ(builtin(context_, "REGEXREPLACE", {str("(?:a+)+b|a(X)"), str(subject), str("<$1>")})
                  .shown,
              "c" + std::string(17, 'a') + "<X>" + std::string(17, 'a') + "<X>");
    // Ordinary work on a large subject never runs short: exactly 100,000 words.
    std::string words;
    for (int i = 0; i < 100000; ++i) {
        words += "word" + std::to_string(i % 10) + " ";
    }
    regex_call::outcome all = builtin(context_, "REGEXFINDALL", {str("\\w+"), str(words)}, true);
    ASSERT_TRUE(all.ok) << all.message;
    EXPECT_EQ(ov_array_count(&all.value), 100000u);
    ov_value_release(&all.value);
}

TEST_F(RegexModule, CompiledValuesLiveUntilClosed) {
    regex_call::outcome compiled = builtin(context_, "REGEXCOMPILE", {str("(\\d+)"), str("m i")}, true);
    ASSERT_TRUE(compiled.ok);
    const ov_value &regex = compiled.value;
    EXPECT_TRUE(zarno_regex_value_is(&regex));
    EXPECT_EQ(method(context_, regex, "Pattern", {}).shown, "(\\d+)");
    EXPECT_EQ(method(context_, regex, "flags", {}).shown, "uim");
    EXPECT_EQ(method(context_, regex, "Test", {str("x12")}).shown, ".T.");
    EXPECT_EQ(method(context_, regex, "FindAll", {str("1 22")}).shown, "[\"1\", \"22\"]");
    EXPECT_EQ(method(context_, regex, "Replace", {str("a1"), str("<$1>")}).shown, "a<1>");
    EXPECT_EQ(builtin(context_, "REGEXFIND", {ov_value_copy(regex), str("a7")}).shown, "7");
    EXPECT_EQ(builtin(context_, "REGEXFIND", {ov_value_copy(regex), str("a7"), str("i")}).code,
              "ZRG1001");
    regex_call::outcome wrong = method(context_, regex, "isMatch", {});
    EXPECT_EQ(wrong.message, "isMatch() expects exactly 1 argument");
    EXPECT_EQ(method(context_, regex, "Nope", {}).code, "ZRG1004");
    EXPECT_EQ(method(context_, regex, "IsClosed", {}).shown, ".F.");
    EXPECT_EQ(method(context_, regex, "Close", {}).shown, ".T.");
    regex_call::outcome closed = method(context_, regex, "Replace", {str("a"), str("b")});
    EXPECT_EQ(closed.code, "ZRG1500");
    EXPECT_EQ(closed.status, 9u);
    EXPECT_EQ(method(context_, regex, "IsClosed", {}).shown, ".T.");
    EXPECT_EQ(method(context_, regex, "Close", {}).shown, ".T.");
    ov_value not_regex = ov_value_integer(1);
    EXPECT_EQ(method(context_, not_regex, "Test", {str("a")}).code, "ZRG1002");
    ov_value_release(&compiled.value);
}

TEST_F(RegexModule, FileSubjectsAreReadFromTheirPosition) {
    file_call::scratch dir;
    const std::string path = dir.file("s.txt", "head\nbody 42\n");
    file_call::outcome opened =
        file_call::call(context_, "OPEN", {str(path), ov_value_string("r")});
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(file_call::text(file_call::call(context_, "READLINE", {ov_value_copy(opened.value)})),
              "head");
    EXPECT_EQ(builtin(context_, "REGEXFIND", {str("\\d+"), ov_value_copy(opened.value)}).shown, "42");
    // The first call read to the end; the second sees the empty rest.
    EXPECT_EQ(builtin(context_, "REGEXMATCH", {str("^$"), ov_value_copy(opened.value)}).shown, ".T.");
    EXPECT_EQ(file_call::text(file_call::call(context_, "CLOSEFILE", {ov_value_copy(opened.value)})),
              "<NULL>");
    EXPECT_EQ(builtin(context_, "REGEXMATCH", {str("a"), ov_value_copy(opened.value)}).code, "ZRG1400");
    ov_value_release(&opened.value);
}

}  // namespace
