// The time budget at the entry points: ordinary work answers in full at 1 MB and 8 MB (the
// build before the time bound refused several of these rows), and hostile work at 300 KB ends
// with ZRG1702 at every entry point, the time lowered to a tenth of a second so that it ends
// soon. bench/regex_budget.py times both tables up to the 64 MiB text limit.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "modules/find/find_call.h"
#include "modules/regex/regex.h"
#include "modules/regex/regex_call.h"
#include "runtime/support/entered_runtime.h"

namespace {

using find_call::leaf;
using find_call::run;
using find_call::statement;
using regex_call::builtin;
using regex_call::method;
using regex_call::str;

using RegexBudgetTables = EnteredRuntime;

constexpr uint32_t kFlags = PCRE2_UTF | PCRE2_UCP;
const char *const kTokenizer = "\\s*(?:(\\d+\\.?\\d*)|([A-Za-z_]\\w*)|(==|!=|<=|>=|[-+*/()<>=]))";

// Text from a fixed sequence (the same on every run and machine).
struct lcg {
    uint64_t state = 7;
    uint32_t next(uint32_t below) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33) % below;
    }
};

std::string dna(size_t size) {
    lcg random;
    std::string text(size, 'A');
    for (char &c : text) {
        c = "ACGT"[random.next(4)];
    }
    return text;
}

std::string fasta(size_t size) {
    lcg random;
    std::string text;
    while (text.size() < size) {
        for (int i = 0; i < 60; ++i) {
            text += "ACGT"[random.next(4)];
        }
        text += '\n';
    }
    return text;
}

std::string expressions(size_t size) {
    static const char *const kParts[] = {"x1", "+", "12.5", "*", "(",  "foo_bar", ")",
                                         "==", "3", "-",    "y", "<=", "7"};
    lcg random;
    std::string text;
    while (text.size() < size) {
        text += kParts[random.next(13)];
        if (random.next(2) == 0) {
            text += ' ';
        }
    }
    return text;
}

std::string repeated(const std::string &unit, size_t size) {
    std::string text;
    text.reserve(size + unit.size());
    while (text.size() < size) {
        text += unit;
    }
    return text;
}

// PCRE2's own answers, as references: a global substitution, and the matches of a pattern (in
// each line when `lines`), without any budget.
struct reference {
    pcre2_code *code = nullptr;

    explicit reference(const char *pattern) {
        int error = 0;
        PCRE2_SIZE at = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, kFlags,
                             &error, &at, nullptr);
        EXPECT_NE(code, nullptr);
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
    ~reference() { pcre2_code_free(code); }

    uint64_t replaced_length(const std::string &subject, const char *with) const {
        PCRE2_SIZE length = 0;
        PCRE2_UCHAR none[1];
        const int rc = pcre2_substitute(
            code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                PCRE2_SUBSTITUTE_UNKNOWN_UNSET | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
            nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(with), PCRE2_ZERO_TERMINATED, none,
            &length);
        EXPECT_EQ(rc, PCRE2_ERROR_NOMEMORY);
        return length - 1;
    }

    uint64_t matching_lines(const std::string &text) const {
        pcre2_match_data *data = pcre2_match_data_create_from_pattern(code, nullptr);
        uint64_t count = 0;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end;
            count += pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data() + start),
                                 end - start, 0, 0, data, nullptr) > 0;
            start = end + 1;
        }
        pcre2_match_data_free(data);
        return count;
    }
};

statement find_count(const std::string &text, const char *unit, const char *pattern) {
    statement st;
    st.source = str(text);
    st.unit = unit;
    st.operation = "COUNT";
    st.plan = leaf("REGEX", pattern);
    return st;
}

TEST_F(RegexBudgetTables, OrdinaryWorkAnswersInFull) {
    for (const size_t size : {size_t{1000000}, size_t{8000000}}) {
        const std::string genes = dna(size);
        const std::string lines = fasta(size);
        const std::string code = expressions(size);
        // One identifier in 700 bytes, so that the pieces stay under the match limit.
        const std::string sparse = repeated("alpha " + std::string(693, '#') + "\n", size);
        const std::string words = repeated("ordering 2026 shipments alphabetic note\n", size);
        const std::string prose =
            repeated("order 2026-01-05 shipped alpha 12345 gamma error note\nbeta\n", size);
        const std::string quotes =
            repeated("print(\"say \\\"hi\\\"\") + x; s = \"a\\\\b\";\n", size);
        std::string one_quote = "\"" + repeated(std::string(49, 'x') + "\\\"", size) + "\"";
        const std::string pairs = repeated("ab", size);

        struct row {
            const char *name;
            std::function<regex_call::outcome()> call;
            std::string expected;
        };
        const row rows[] = {
            {"DNA REGEXREPLACE",
             [&] {
                 return builtin(context_, "REGEXREPLACE",
                                {str("(?:A|C|G|T){3}(?:AT|GC)+"), str(genes), str("-")}, true);
             },
             std::to_string(reference("(?:A|C|G|T){3}(?:AT|GC)+").replaced_length(genes, "-"))},
            {"FASTA lines FIND COUNT",
             [&] {
                 return run(context_, find_count(lines, "LINES", "(?:A|C|G|T){3}(?:AT|GC){3}"));
             },
             std::to_string(reference("(?:A|C|G|T){3}(?:AT|GC){3}").matching_lines(lines))},
            {"tokenizer REGEXREPLACE",
             [&] {
                 return builtin(context_, "REGEXREPLACE",
                                {str(kTokenizer), str(code), str("$1$2$3")}, true);
             },
             std::to_string(reference(kTokenizer).replaced_length(code, "$1$2$3"))},
            {"tokenizer REGEXSPLIT",
             [&] {
                 return builtin(context_, "REGEXSPLIT", {str(kTokenizer), str(sparse)}, true);
             },
             std::to_string(sparse.size() / 700 + 1)},
            {"\\w+ FIND COUNT", [&] { return run(context_, find_count(words, "MATCHES", "\\w+")); },
             std::to_string(words.size() / 40 * 5)},
            {"plain lines FIND COUNT",
             [&] { return run(context_, find_count(prose, "LINES", "err[o]r")); },
             std::to_string(prose.size() / 59)},
            {"quoted strings REGEXREPLACE",
             [&] {
                 return builtin(context_, "REGEXREPLACE",
                                {str("\"(?:[^\"\\\\]|\\\\.)*\""), str(quotes), str("Q")}, true);
             },
             std::to_string(quotes.size() / 37 * 21)},  // two strings in 37 bytes, 21 left
            {"one quoted string REGEXMATCH",
             [&] {
                 return builtin(context_, "REGEXMATCH",
                                {str("^\"(?:[^\"\\\\]|\\\\.)*\"$"), str(one_quote)});
             },
             ".T."},
            {"^(?:ab)*$ REGEXMATCH",
             [&] {
                 return builtin(context_, "REGEXMATCH", {str("^(?:ab)*$"), str(pairs)});
             },
             ".T."},
        };
        for (const row &r : rows) {
            regex_call::outcome result = r.call();
            ASSERT_TRUE(result.ok) << r.name << " at " << size << ": " << result.message;
            std::string answer = result.shown;
            if (result.value.kind == OV_VALUE_STRING) {
                answer = std::to_string(ov_value_string_length(&result.value));
            } else if (result.value.kind == OV_VALUE_ARRAY) {
                answer = std::to_string(ov_array_count(&result.value));
            }
            ov_value_release(&result.value);
            EXPECT_EQ(answer, r.expected) << r.name << " at " << size;
        }
    }
}

// A leading repeat that can backtrack, with no required literal, over one long run of text:
// PCRE2's JIT code skips the start positions the repeat already covered, so one match answers
// at memory speed, and every entry point must too. Cut into several calls they cost a scan of
// the rest of the run each, and the build before spent ten seconds on 64 KiB of them; here a
// tenth of that answers a MiB.
TEST_F(RegexBudgetTables, LinearShapesAnswerAtAMebibyte) {
    regex_call::time_limit lowered(1000);
    const std::string as(size_t{1} << 20, 'a');
    const std::string genes = dna(size_t{1} << 20);
    auto statement_of = [](const std::string &text, const char *unit, const char *operation,
                           const char *pattern) {
        statement st;
        st.source = str(text);
        st.unit = unit;
        st.operation = operation;
        st.plan = leaf("REGEX", pattern);
        return st;
    };
    struct row {
        const char *name;
        std::function<regex_call::outcome()> call;
        const char *shown;
    };
    const row rows[] = {
        {"REGEXMATCH \\w*\\d",
         [&] { return builtin(context_, "REGEXMATCH", {str("\\w*\\d"), str(as)}); }, ".F."},
        {"REGEXMATCH \\S+\\d",
         [&] { return builtin(context_, "REGEXMATCH", {str("\\S+\\d"), str(as)}); }, ".F."},
        {"REGEXMATCH [^,]*[xy]",
         [&] { return builtin(context_, "REGEXMATCH", {str("[^,]*[xy]"), str(as)}); }, ".F."},
        {"REGEXFIND \\b\\w+\\d",
         [&] { return builtin(context_, "REGEXFIND", {str("\\b\\w+\\d"), str(as)}); }, "NULL"},
        {"REGEXFINDALL \\w+\\d over ACGT",
         [&] { return builtin(context_, "REGEXFINDALL", {str("\\w+\\d"), str(genes)}); }, "[]"},
        {"REGEXREPLACE \\w*\\d",
         [&] {
             regex_call::outcome r =
                 builtin(context_, "REGEXREPLACE", {str("\\w*\\d"), str(as), str("-")}, true);
             r.shown = std::to_string(ov_value_string_length(&r.value));
             ov_value_release(&r.value);
             return r;
         },
         "1048576"},
        {"REGEXSPLIT [^,]*[xy]",
         [&] {
             regex_call::outcome r =
                 builtin(context_, "REGEXSPLIT", {str("[^,]*[xy]"), str(as)}, true);
             r.shown = std::to_string(ov_array_count(&r.value));
             ov_value_release(&r.value);
             return r;
         },
         "1"},
        {"FIND COUNT MATCHES \\S+\\d",
         [&] { return run(context_, statement_of(as, "MATCHES", "COUNT", "\\S+\\d")); }, "0"},
        {"FIND INTO LINES [a-z]+[0-9]",
         [&] { return run(context_, statement_of(as, "LINES", "INTO", "[a-z]+[0-9]")); }, "[]"},
        {"SPLIT \\w*\\d",
         [&] {
             regex_call::outcome r =
                 run(context_, statement_of(as, "MATCHES", "SPLIT", "\\w*\\d"), true);
             r.shown = std::to_string(ov_array_count(&r.value));
             ov_value_release(&r.value);
             return r;
         },
         "1"},
        {"REPLACE [^,]*[xy]",
         [&] {
             statement st = statement_of(as, "MATCHES", "REPLACE", "[^,]*[xy]");
             st.marker = str("-");
             regex_call::outcome r = run(context_, st, true);
             r.shown = std::to_string(ov_value_string_length(&r.value));
             ov_value_release(&r.value);
             return r;
         },
         "1048576"},
    };
    for (const row &r : rows) {
        const regex_call::outcome result = r.call();
        EXPECT_TRUE(result.ok) << r.name << ": " << result.message;
        EXPECT_EQ(result.shown, r.shown) << r.name;
    }
}

// The hostile rows: a lookahead that rescans the rest of the text at every position, a long
// class repeat, a long lookbehind, \X over one long cluster, two backreferences, nested
// quantifiers and overlapping alternation. Each runs through one entry point, and two of them
// through every one, all ending with that entry point's code for a spent execution limit.
TEST_F(RegexBudgetTables, HostileWorkEndsWithTheBudgetsCodeAtEveryEntryPoint) {
    regex_call::time_limit lowered(100);
    constexpr size_t kSize = 300000;
    const std::string as(kSize, 'a');
    const std::string bs(kSize, 'b');
    std::string marks = "e";
    while (marks.size() < kSize) {
        marks += "\xcc\x81";  // U+0301 COMBINING ACUTE ACCENT
    }
    const std::string runs = repeated(std::string(21, 'a') + "X", kSize);

    using entry = std::function<regex_call::outcome(const char *, const std::string &)>;
    auto with_builtin = [&](const char *name) -> entry {
        return [this, name](const char *pattern, const std::string &subject) {
            std::vector<ov_value> arguments = {str(pattern), str(subject)};
            if (std::string(name) == "REGEXREPLACE") {
                arguments.push_back(str("-"));
            }
            return builtin(context_, name, arguments);
        };
    };
    auto with_statement = [&](const char *unit, const char *operation) -> entry {
        return [this, unit, operation](const char *pattern, const std::string &subject) {
            statement st;
            st.source = str(subject);
            st.unit = unit;
            st.operation = operation;
            st.plan = leaf("REGEX", pattern);
            if (std::string(operation) == "REPLACE") {
                st.marker = str("-");
            }
            return run(context_, st);
        };
    };
    const entry is_match = [this](const char *pattern, const std::string &subject) {
        regex_call::outcome compiled = builtin(context_, "REGEXCOMPILE", {str(pattern)}, true);
        EXPECT_TRUE(compiled.ok) << compiled.message;
        regex_call::outcome result = method(context_, compiled.value, "IsMatch", {str(subject)});
        ov_value_release(&compiled.value);
        return result;
    };
    struct entry_point {
        const char *name;
        entry call;
    };
    const entry_point entries[] = {
        {"REGEXMATCH", with_builtin("REGEXMATCH")},
        {"REGEXFIND", with_builtin("REGEXFIND")},
        {"REGEXFINDALL", with_builtin("REGEXFINDALL")},
        {"REGEXREPLACE", with_builtin("REGEXREPLACE")},
        {"REGEXSPLIT", with_builtin("REGEXSPLIT")},
        {"IsMatch", is_match},
        {"FIND COUNT MATCHES", with_statement("MATCHES", "COUNT")},
        {"FIND INTO LINES", with_statement("LINES", "INTO")},
        {"REPLACE", with_statement("MATCHES", "REPLACE")},
        {"SPLIT", with_statement("MATCHES", "SPLIT")},
        {"VALIDATE", with_statement("TEXT", "VALIDATE")},
    };
    struct hostile {
        const char *pattern;
        const std::string *subject;
    };
    const hostile rows[] = {
        {"(?=a*[bc])", &as},   {"[ab]{60000}[cd]", &bs}, {"(?<=[ab]{59999}a)[bc]", &bs},
        {"\\X[bc]", &marks},   {"(a+)\\1[xy]", &as},     {"(?i)(.+)\\1[xy]", &as},
        {"(?:a+)+b|X", &runs}, {"(?:a|aa)+c|X", &as},
    };
    const size_t count = sizeof(entries) / sizeof(entries[0]);
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        const entry_point &e = entries[i % count];
        const regex_call::outcome result = e.call(rows[i].pattern, *rows[i].subject);
        EXPECT_EQ(result.code, regex_call::spent_limit(e.name).code)
            << rows[i].pattern << " in " << e.name << ": " << result.shown << " " << result.message;
    }
    // Dear positions everywhere (cut into windows), and one dear position (counted): VALIDATE
    // anchors its pattern to the whole text, where the lookahead costs one scan. Overlapping
    // leading repeats before a character that never comes try every split of each word at
    // every start, and the budget must end them though their work starts the same way as the
    // linear shapes' above. Their texts are longer than the others: PCRE2's JIT code looks for
    // a missing required character only within about 500 KB, and fails at once when it may.
    const std::string words = repeated(std::string(2000, 'a') + " ", size_t{1} << 20);
    const std::string short_words = repeated(std::string(300, 'a') + " ", size_t{1} << 20);
    const hostile everywhere[] = {
        {"(?=a*[bc])", &as},
        {"(a+)\\1[xy]", &as},
        {"[a-z]+[a-z0-9]*[0-9]", &as},
        {"[a-z]*[a-z]*[a-z]*X", &words},
        {"[a-z]*[a-z]*[a-z]*[a-z]*X", &short_words},
    };
    for (const entry_point &e : entries) {
        for (const hostile &h : everywhere) {
            const char *pattern = h.pattern;
            if (std::string(e.name) == "VALIDATE" && pattern[1] == '?') {
                continue;
            }
            const regex_call::outcome result = e.call(pattern, *h.subject);
            const regex_call::spent expected = regex_call::spent_limit(e.name);
            EXPECT_EQ(result.code, expected.code)
                << pattern << " in " << e.name << ": " << result.shown;
            EXPECT_EQ(result.status, expected.status) << e.name;
            EXPECT_EQ(result.message, expected.message) << e.name;
            EXPECT_EQ(result.engine_code, PCRE2_ERROR_MATCHLIMIT) << e.name;
        }
    }
}

// 100,000 matches is the most REGEXFINDALL, REGEXSPLIT and their methods deliver (ZRG1703),
// and the most the REPLACE and SPLIT statements collect (ZRG1702); REGEXREPLACE and FIND's
// MATCHES have no such limit.
TEST_F(RegexBudgetTables, TooManyMatchesAtEveryEntryPoint) {
    const std::string exactly(100000, 'a');
    const std::string over(100001, 'a');
    regex_call::outcome compiled = builtin(context_, "REGEXCOMPILE", {str("a")}, true);
    ASSERT_TRUE(compiled.ok);
    auto statement_of = [](const std::string &text, const char *operation) {
        statement st;
        st.source = str(text);
        st.unit = "MATCHES";
        st.operation = operation;
        st.plan = leaf("REGEX", "a");
        if (std::string(operation) == "REPLACE") {
            st.marker = str("b");
        }
        return st;
    };
    struct row {
        const char *name;
        std::function<regex_call::outcome(const std::string &)> call;
        const char *code;  // past the limit; "" when it answers
        const char *message;
    };
    const char *const kDelivered = "RegEx result exceeds the 100000-match limit";
    const char *const kCollected = "Natural Pattern operation exceeds the 100000-match limit";
    const row rows[] = {
        {"REGEXFINDALL",
         [&](const std::string &s) { return builtin(context_, "REGEXFINDALL", {str("a"), str(s)}); },
         "ZRG1703", kDelivered},
        {"REGEXSPLIT",
         [&](const std::string &s) { return builtin(context_, "REGEXSPLIT", {str("a"), str(s)}); },
         "ZRG1703", kDelivered},
        {"FindAll", [&](const std::string &s) { return method(context_, compiled.value, "FindAll", {str(s)}); },
         "ZRG1703", kDelivered},
        {"Split", [&](const std::string &s) { return method(context_, compiled.value, "Split", {str(s)}); },
         "ZRG1703", kDelivered},
        {"REPLACE", [&](const std::string &s) { return run(context_, statement_of(s, "REPLACE")); },
         "ZRG1702", kCollected},
        {"SPLIT", [&](const std::string &s) { return run(context_, statement_of(s, "SPLIT")); },
         "ZRG1702", kCollected},
        {"REGEXREPLACE",
         [&](const std::string &s) {
             return builtin(context_, "REGEXREPLACE", {str("a"), str(s), str("b")});
         },
         "", ""},
        {"FIND COUNT MATCHES", [&](const std::string &s) { return run(context_, statement_of(s, "COUNT")); },
         "", ""},
    };
    for (const row &r : rows) {
        EXPECT_TRUE(r.call(exactly).ok) << r.name;
        const regex_call::outcome result = r.call(over);
        if (r.code[0] == '\0') {
            EXPECT_TRUE(result.ok) << r.name << ": " << result.message;
            continue;
        }
        EXPECT_EQ(result.code, r.code) << r.name;
        EXPECT_EQ(result.status, ZARNO_REGEX_LIMIT_EXCEEDED) << r.name;
        EXPECT_EQ(result.message, r.message) << r.name;
        EXPECT_EQ(result.offset, 100000u) << r.name;
    }
    ov_value_release(&compiled.value);
}

}  // namespace
