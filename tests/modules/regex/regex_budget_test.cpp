// Budgeted matching against PCRE2 itself: windows of start positions, the probe and the
// counting twin must give exactly the answers of one plain call; the time bound ends hostile
// work; the patterns PCRE2 10.42's JIT code answers wrongly run in the interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/regex/regex.h"
#include "modules/regex/regex_budget.h"

namespace {

constexpr uint32_t kOptions = PCRE2_UTF | PCRE2_UCP | ZARNO_REGEX_COMPILE_OPTIONS;

struct compiled {
    std::string text;  // the program borrows it for the counting twin
    pcre2_code *code = nullptr;
    pcre2_match_data *data = nullptr;
    zarno_regex_program program{};

    explicit compiled(const std::string &pattern, uint32_t extra = 0) : text(pattern) {
        int error = 0;
        PCRE2_SIZE at = 0;
        uint32_t shape = 0;
        bool guarded = false;
        code = zarno_regex_compile(pattern.data(), pattern.size(), kOptions | extra, &shape,
                                   &guarded, &error, &at);
        EXPECT_NE(code, nullptr) << pattern;
        data = pcre2_match_data_create_from_pattern(code, nullptr);
        zarno_regex_program_init(&program, code, text.data(), text.size(), kOptions | extra, shape,
                                 guarded);
    }
    ~compiled() {
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
};

// Every match of a subject as REGEXFINDALL walks them (the anchored retry after an empty match
// included, and PCRE2's UTF-8 check only on the first call), each as its ovector's pairs; the
// walk's last result ends the list as a number.
using run_fn = int (*)(compiled &, const std::string &, uint64_t, uint32_t, void *);

std::vector<long> walk(compiled &c, const std::string &subject, run_fn run, void *context,
                       const PCRE2_SIZE *pairs = nullptr) {
    std::vector<long> seen;
    uint64_t offset = 0;
    uint32_t options = 0;
    bool checked = false;
    for (int guard = 0; guard < 100000; ++guard) {
        const bool starts = offset >= subject.size() || (subject[offset] & 0xC0) != 0x80;
        const int rc = run(c, subject, offset,
                           options | (checked && starts ? PCRE2_NO_UTF_CHECK : 0), context);
        checked = checked || rc >= 0 || rc == PCRE2_ERROR_NOMATCH;
        if (rc == PCRE2_ERROR_NOMATCH && options != 0 && offset < subject.size()) {
            ++offset;
            while (offset < subject.size() && (subject[offset] & 0xC0) == 0x80) {
                ++offset;
            }
            options = 0;
            continue;
        }
        if (rc < 0) {
            seen.push_back(rc);
            return seen;
        }
        const PCRE2_SIZE *ov = pairs != nullptr ? pairs : pcre2_get_ovector_pointer(c.data);
        for (int i = 0; i < 2 * rc; ++i) {
            seen.push_back(ov[i] == PCRE2_UNSET ? -9 : static_cast<long>(ov[i]));
        }
        seen.push_back(-100 - rc);  // separates matches, and says how many groups were set
        if (ov[1] > ov[0]) {
            offset = ov[1];
            options = 0;
        } else if (ov[1] < subject.size()) {
            offset = ov[1];
            options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
        } else {
            return seen;
        }
    }
    return seen;
}

int run_interpreter(compiled &c, const std::string &subject, uint64_t offset, uint32_t options,
                    void *) {
    return pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                       options | PCRE2_NO_JIT, c.data, nullptr);
}

int run_budgeted(compiled &c, const std::string &subject, uint64_t offset, uint32_t options,
                 void *context) {
    return zarno_regex_budget_match(static_cast<zarno_regex_budget *>(context), &c.program,
                                    subject.data(), subject.size(), offset, options, c.data);
}

// The walk of a FindAll loop, whose later matches take the scan's quick road.
int run_scanned(compiled &, const std::string &, uint64_t offset, uint32_t options,
                void *context) {
    return zarno_regex_scan_match(static_cast<zarno_regex_scan *>(context), offset, options);
}

std::vector<long> budgeted(compiled &c, const std::string &subject, bool *counted = nullptr,
                           bool scanned = false) {
    zarno_regex_budget budget;
    EXPECT_TRUE(zarno_regex_budget_init(&budget));
    zarno_regex_scan scan;
    zarno_regex_scan_init(&scan, &budget, &c.program, subject.data(), subject.size(), c.data,
                          false);
    std::vector<long> seen = scanned ? walk(c, subject, run_scanned, &scan)
                                     : walk(c, subject, run_budgeted, &budget);
    if (counted != nullptr) {
        *counted = *counted || budget.twin != nullptr;
    }
    zarno_regex_budget_free(&budget);
    return seen;
}

TEST(RegexBudget, ShapesReadFromThePatternText) {
    struct row {
        const char *pattern;
        uint32_t shape;
    };
    constexpr uint32_t I = ZARNO_REGEX_SHAPE_INTERPRET;
    constexpr uint32_t W = ZARNO_REGEX_SHAPE_WHOLE;
    constexpr uint32_t A = ZARNO_REGEX_SHAPE_ANCHORED;
    const row rows[] = {
        {"\\w+", 0},
        {"(?:A|C|G|T){3}(?:AT|GC)+", 0},
        {"a++b", 0},          // a possessive character, not a group
        {"[)*+]x", 0},        // inside a class
        {"\\)++", 0},         // an escaped parenthesis
        {"\\Q(?>)*+\\E", 0},  // quoted
        {"\\p{L}+", 0},
        {"(?#(?>)a", 0},  // a comment
        {"(?>a+?)b", I},
        {"(a)*+;", I},
        {"(?:ab){2,3}+c", I},
        {"(ab) ?+", I},  // read with extended mode's white space, to err on the safe side
        {"x\\Gy", W},
        {"a(*SKIP)b|c", I | W},
        {"(*UTF)a", I | W},
        {"^abc", A},
        {"\\Gabc", A | W},
        {"(?m)^abc", 0},
    };
    for (const row &r : rows) {
        compiled c(r.pattern);
        EXPECT_EQ(c.program.shape, r.shape) << r.pattern;
    }
}

// The guard goes after a leading repeat of one character and the single character after it,
// where PCRE2's JIT code keeps its memory of how far the repeat ran; anything else runs
// windowed (-1), two or more leading repeats among them: they are not linear in the text.
TEST(RegexBudget, GuardsGoAfterALeadingRepeat) {
    struct row {
        const char *pattern;
        uint32_t options;
        long at;
    };
    const row rows[] = {
        {"\\w*\\d", 0, 5},          {"[^,]*[xy]", 0, 9},     {"\"[^\"]*\"", 0, 7},
        {"\\b\\w+?\\d", 0, 8},      {"a[^y]*y", 0, 7},       {"[a-z]+[a-z0-9]*[0-9]", 0, -1},
        {"[a-z]*[a-z]*[a-z]*X", 0, -1}, {"\\d*+[a-z]*?X", 0, -1},
        {"é+\\p{L}", 0, 8},          {"\\w+(x|y)", 0, -1},    {"x*", 0, -1},
        {"\\w*\\d|x", 0, -1},        {"(\\w*)\\d", 0, -1},   {"\\w{2,}\\d", 0, -1},
        {"a?b*c", 0, -1},             {"\\X*a", 0, -1},        {"abc", 0, -1},
        {"\\w*\\d", PCRE2_EXTENDED, -1}, {"(?i)\\w*\\d", 0, -1}, {"\\Qa\\E*b", 0, -1},
        {"\\w*\\d(?#(|)|x", 0, -1}, {"\\w*\\d(?#|)x", 0, 5},
    };
    for (const row &r : rows) {
        uint64_t at = 0;
        const bool guarded = zarno_regex_guard_at(r.pattern, std::strlen(r.pattern), r.options, &at);
        EXPECT_EQ(guarded ? static_cast<long>(at) : -1, r.at) << r.pattern;
    }
}

// Windows start the next plain call where the last one's window ended, passing over positions
// where no match can start, the probe sends a dear position to the counting twin alone and the
// positions after it back to plain calls; a pattern that opens with a repeated character runs
// as one call with its guard callout in it: none of it may change an answer, with JIT code or
// in the interpreter, on ASCII or multi-byte text.
TEST(RegexBudget, WindowsAndCountedPositionsAnswerAsOnePlainCallDoes) {
    std::string lines;  // longer than the first windows: a match ends where no line starts
    for (int i = 0; i < 60; ++i) {
        lines += "abc\n\ndef\n";
    }
    std::string long_text;
    for (int i = 0; i < 3000; ++i) {
        long_text += i % 7 == 0 ? "é" : i % 5 == 0 ? "b " : "a";
    }
    // Runs of "a" whose first positions cost (a+)+b more steps than the probe allows on a
    // subject of this length, among positions that cost nothing; "z" is another such position
    // for z(a+)+b|aa, whose next one matches.
    std::string dear;
    for (int i = 0; i < 11; ++i) {
        dear += std::string(200, 'x') + "z" + std::string(10, 'a') + "c";
    }
    dear += "aab";
    const std::string subjects[] = {
        "",        "a",  "aab", "xx abab ba AB aB", "xxxxxxxxxxxx AB", "é€a😀b\naab\n",
        long_text, dear, lines};
    const char *patterns[] = {
        "a",
        "ab",
        "b|$",
        "a*",
        "(?<=a)b",
        "\\bab\\b",
        "(?m)^a",
        "(?m)a$",
        "(?:a|aa)+b",
        "(a+)+b",          // dear positions among cheap ones
        "z(a+)+b|aa",      // a match right after a dear position
        "(?:a|a)+c|b",     // exponential at each run of a
        "(*NOTEMPTY)a*",   // a setting JIT code leaves to pcre2_match to apply
        // Guarded: a leading repeat, with what follows it before the guard.
        "\\w*\\d",
        "[^ ]*b",
        "a[^b]*b",
        "\\b\\w+?a",
        "é*+\\S",
        "\\p{L}+(ab|\\n)",
        "(?=(a+))a*b\\1",  // a capture set inside a lookahead
        "\\X",
        "(?>a+?)b",
        "(a)*+b",
        ".(?=é)",
        // Positions PCRE2 knows cannot start a match are passed over: by their first byte, a
        // letter in either case, a few bytes, a larger set, or the starts of lines.
        ".*",
        "é€|😀",
        "(?i)AB",
        "[xyz]b|é",
        "[b-y]b",
        ".*b",
    };
    for (const char *pattern : patterns) {
        compiled c(pattern);
        bool counted = false;
        for (const std::string &subject : subjects) {
            const std::vector<long> expected = walk(c, subject, run_interpreter, nullptr);
            if (!expected.empty() && expected.back() != PCRE2_ERROR_NOMATCH &&
                expected.back() < 0 && expected.back() > -100) {
                continue;  // the interpreter ran into a limit: nothing to compare with
            }
            EXPECT_EQ(budgeted(c, subject, &counted), expected)
                << pattern << " on " << subject.size() << " bytes";
            EXPECT_EQ(budgeted(c, subject, &counted, true), expected)
                << pattern << " on " << subject.size() << " bytes, scanned";
        }
        if (std::string(pattern) == "(a+)+b") {
            EXPECT_TRUE(counted) << "no position ran counted";
        }
    }
}

// A pattern of one character under a greedy "+" finds its matches in ASCII text by the bytes
// PCRE2 marked for it, whatever the flags make of the character; any other pattern, or one
// whose matches are not longest runs (ungreedy), is left to PCRE2.
TEST(RegexBudget, RunsOfOneRepeatedCharacterAnswerAsPcre2Does) {
    struct row {
        const char *pattern;
        uint32_t extra;  // compile options beside UTF and UCP
        bool runs;
    };
    const row rows[] = {
        {"[a-z]+", 0, true},
        {"[a-z]+", PCRE2_CASELESS, true},
        {"[a-z]+", PCRE2_UNGREEDY, false},
        {"[a-z]+", PCRE2_EXTENDED, true},
        {"[a b]+", PCRE2_EXTENDED, true},
        {"\\w+", 0, true},
        {"\\d+", 0, true},
        {"\\S+", 0, true},
        {"\\h+", 0, true},
        {".+", 0, true},
        {".+", PCRE2_DOTALL, true},
        {"[^,;\\]]+", 0, true},
        {"[[:punct:]]+", 0, true},
        {"\\p{Lu}+", 0, true},
        {"k+", PCRE2_CASELESS, true},
        {"\xc3\xa9+", PCRE2_CASELESS, true},
        {"[a-z]+?", 0, false},
        {"[a-z]++", 0, false},
        {"[a-z]{2,}", 0, false},
        {"[a-z]*", 0, false},
        {"(?i)[a-z]+", 0, false},
        {"[a-z]+b", 0, false},
    };
    std::string every;
    for (int i = 0; i < 128; ++i) {
        every += static_cast<char>(i);
    }
    const std::string subjects[] = {
        "", "a", "kK,", "Hello, World! 123 foo_bar;\n\tbaz]x ", every, every + every,
        std::string(3000, 'q') + "," + std::string(500, ' ') + "Z"};
    for (const row &r : rows) {
        compiled c(r.pattern, r.extra);
        EXPECT_EQ(c.program.runs, r.runs) << r.pattern << " " << r.extra;
        for (const std::string &subject : subjects) {
            zarno_regex_budget budget;
            ASSERT_TRUE(zarno_regex_budget_init(&budget));
            zarno_regex_scan scan;
            zarno_regex_scan_init(&scan, &budget, &c.program, subject.data(), subject.size(),
                                  c.data, true);
            EXPECT_EQ(scan.runs, r.runs);
            EXPECT_EQ(walk(c, subject, run_scanned, &scan, scan.ovector),
                      walk(c, subject, run_interpreter, nullptr))
                << r.pattern << " " << r.extra << " on " << subject.size() << " bytes";
            zarno_regex_budget_free(&budget);
        }
    }
}

// PCRE2 10.42's JIT code finds no match for (?>a+?)b in "aab", reads a group set at an earlier
// start position ((a)*+; in "ab;b" reports group 1 as "a"), and matches through a
// backreference to such a group. These run in the interpreter, which answers right.
TEST(RegexBudget, PatternsJitCodeAnswersWronglyRunInTheInterpreter) {
    struct row {
        const char *pattern;
        const char *subject;
    };
    const row rows[] = {
        {"(?>a+?)b", "aab"},
        {"(?>\\w+?);", "wo;"},
        {"(?>.+?)[ab]", "acaa;"},
        {"(?>[ab]+?)c", "bbcab"},
        {"(?>\\w+?)(?<=c)", "baacc"},
        {"(?>.+?){2}[ab]a", "bb;bcaa"},
        {"(a)*+;", "ab;b"},
        {"(;)*+(?<=b)", ";cb"},
        {"(.{2})*+(?<=a)", "ac"},
        {"(?!(.)*+;+)", ";;c"},
        {"(a+?\\w)*+\\w++", "ac"},
        {"(a)*+\\w\\1+", "a;caac;"},
        {"(?:[ab]+?){1,3}+a", "bbba"},
    };
    for (const row &r : rows) {
        compiled c(r.pattern);
        EXPECT_NE(c.program.shape & ZARNO_REGEX_SHAPE_INTERPRET, 0u) << r.pattern;
        EXPECT_EQ(budgeted(c, r.subject), walk(c, r.subject, run_interpreter, nullptr))
            << r.pattern << " on " << r.subject;
    }
    compiled atomic("(?>a+?)b");
    EXPECT_EQ(budgeted(atomic, "aab"), (std::vector<long>{1, 3, -101, PCRE2_ERROR_NOMATCH}));
    compiled group("(a)*+;");
    EXPECT_EQ(budgeted(group, "ab;b"), (std::vector<long>{2, 3, -101, PCRE2_ERROR_NOMATCH}));
}

// Hostile work under a time bound lowered to 50 ms: each shape ends with the budget's code,
// whether the dear work is one scan per position (windows), many steps at a position (the
// counting twin) or a pattern that cannot be cut into windows; and once spent, the budget
// refuses at once.
TEST(RegexBudget, HostileWorkEndsWhenItsTimeIsSpent) {
    zarno_regex_time_limit_set(50 * 1000 * 1000);
    struct row {
        const char *pattern;
        std::string subject;
    };
    const row rows[] = {
        {"(?=a*[bc])", std::string(300000, 'a')},
        {"[ab]{60000}[cd]", std::string(300000, 'b')},
        {"(a+)\\1[xy]", std::string(300000, 'a')},
        {"(?:a+)+b|X", std::string(30000, 'a')},
        {"\\G(?:a|a)+b|(*SKIP)x", std::string(300000, 'a')},
    };
    for (const row &r : rows) {
        for (const bool scanned : {false, true}) {
            compiled c(r.pattern);
            zarno_regex_budget budget;
            ASSERT_TRUE(zarno_regex_budget_init(&budget));
            zarno_regex_scan scan;
            zarno_regex_scan_init(&scan, &budget, &c.program, r.subject.data(), r.subject.size(),
                                  c.data, false);
            int rc = PCRE2_ERROR_NOMATCH;
            for (uint64_t offset = 0; offset <= r.subject.size() && rc != ZARNO_REGEX_ERROR_TIME;
                 ++offset) {
                // After the first call the text is known to be UTF-8, as in a FindAll loop.
                const uint32_t options = scanned && offset > 0 ? PCRE2_NO_UTF_CHECK : 0;
                rc = scanned ? zarno_regex_scan_match(&scan, offset, options)
                             : zarno_regex_budget_match(&budget, &c.program, r.subject.data(),
                                                        r.subject.size(), offset, options, c.data);
            }
            EXPECT_EQ(rc, ZARNO_REGEX_ERROR_TIME) << r.pattern << (scanned ? ", scanned" : "");
            EXPECT_TRUE(budget.spent) << r.pattern;
            EXPECT_EQ(zarno_regex_budget_match(&budget, &c.program, "b", 1, 0, 0, c.data),
                      ZARNO_REGEX_ERROR_TIME);
            zarno_regex_budget_free(&budget);
        }
    }
    zarno_regex_time_limit_set(0);
    EXPECT_EQ(zarno_regex_time_limit(), ZARNO_REGEX_TIME_LIMIT_NS);
}

// A find statement that streams past the text limit earns time for the bytes beyond it.
TEST(RegexBudget, StreamsPastTheTextLimitEarnTime) {
    zarno_regex_budget budget;
    ASSERT_TRUE(zarno_regex_budget_init(&budget));
    const uint64_t first = budget.allowance;
    zarno_regex_budget_grant(&budget, ZARNO_REGEX_SUBJECT_LIMIT);
    EXPECT_EQ(budget.allowance, first);
    zarno_regex_budget_grant(&budget, 1000);
    zarno_regex_budget_grant(&budget, 1000);
    EXPECT_EQ(budget.allowance, first + 2000 * ZARNO_REGEX_STREAM_NS_PER_BYTE);
    zarno_regex_budget_free(&budget);
}

// Deep matches: a repeated group keeps a backtracking point per repetition. The thread's JIT
// stack holds them over long subjects; where a JIT stack still runs out (here one of 64 KiB
// put in its place), the match runs again in the interpreter, whose frames are on the heap.
TEST(RegexBudget, DeepMatchesAnswer) {
    compiled pairs("^(?:ab)*$");
    compiled quoted("\"(?:[^\"\\\\]|\\\\.)*\"");
    std::string abs;
    for (int i = 0; i < 2000000; ++i) {
        abs += "ab";
    }
    std::string text = "\"";
    for (int i = 0; i < 100000; ++i) {
        text += i % 50 == 0 ? "\\\"" : "xy";
    }
    text += "\"";
    struct row {
        compiled *c;
        const std::string *subject;
    };
    for (const row &r : {row{&pairs, &abs}, row{&quoted, &text}}) {
        zarno_regex_budget budget;
        ASSERT_TRUE(zarno_regex_budget_init(&budget));
        EXPECT_EQ(zarno_regex_budget_match(&budget, &r.c->program, r.subject->data(),
                                           r.subject->size(), 0, 0, r.c->data),
                  1);
        EXPECT_EQ(pcre2_get_ovector_pointer(r.c->data)[1], r.subject->size());
        zarno_regex_budget_free(&budget);

        pcre2_jit_stack *small = pcre2_jit_stack_create(32 * 1024, 64 * 1024, nullptr);
        ASSERT_TRUE(zarno_regex_budget_init(&budget));
        pcre2_jit_stack_assign(budget.plain, nullptr, small);
        const std::string head = r.subject == &abs ? abs.substr(0, 200000) : text;
        pcre2_set_match_limit(budget.plain, ZARNO_REGEX_MATCH_LIMIT);
        EXPECT_EQ(pcre2_match(r.c->code, reinterpret_cast<PCRE2_SPTR>(head.data()), head.size(), 0,
                              0, r.c->data, budget.plain),
                  PCRE2_ERROR_JIT_STACKLIMIT);
        EXPECT_EQ(zarno_regex_budget_match(&budget, &r.c->program, head.data(), head.size(), 0, 0,
                                           r.c->data),
                  1);
        EXPECT_EQ(pcre2_get_ovector_pointer(r.c->data)[1], head.size());
        zarno_regex_budget_free(&budget);
        pcre2_jit_stack_free(small);
    }
}

}  // namespace
