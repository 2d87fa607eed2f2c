// The work budget of a call, on JIT code and in PCRE2's interpreter (PCRE2_NO_JIT): both restart
// their match limit at every start position, so the budget must hold on both.
#include <gtest/gtest.h>

#include <string>

#include "modules/regex/regex.h"
#include "modules/regex/regex_budget.h"

namespace {

struct compiled {
    std::string text;  // the program borrows it for the counting twin
    pcre2_code *code = nullptr;
    pcre2_match_data *data = nullptr;
    zarno_regex_program program{};

    explicit compiled(const std::string &pattern) : text(pattern) {
        int error = 0;
        PCRE2_SIZE at = 0;
        const uint32_t options = PCRE2_UTF | PCRE2_UCP;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                             &error, &at, nullptr);
        EXPECT_NE(code, nullptr);
        EXPECT_EQ(pcre2_jit_compile(code, PCRE2_JIT_COMPLETE), 0);
        data = pcre2_match_data_create_from_pattern(code, nullptr);
        program = zarno_regex_program{code, text.data(), text.size(), options, nullptr};
    }
    ~compiled() {
        zarno_regex_program_free(&program);
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
};

struct engine {
    const char *name;
    uint32_t options;
};
const engine kEngines[] = {{"JIT", 0}, {"interpreter", PCRE2_NO_JIT}};

// Every match of the subject as REGEXFINDALL walks them; the result of the call that ended the
// walk, and the number of matches before it.
int find_all(zarno_regex_budget *budget, compiled &c, const std::string &subject,
             uint32_t options, uint64_t *found) {
    uint64_t offset = 0;
    *found = 0;
    for (;;) {
        const int rc = zarno_regex_budget_match(budget, &c.program, subject.data(), subject.size(),
                                                offset, options, c.data);
        if (rc < 0) {
            return rc;
        }
        ++*found;
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(c.data);
        offset = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
        if (offset > subject.size()) {
            return PCRE2_ERROR_NOMATCH;
        }
    }
}

TEST(RegexBudget, CatastrophicWorkEndsWhenTheBudgetIsSpent) {
    std::string runs;
    for (int i = 0; i < 1000; ++i) {
        runs += std::string(21, 'a') + "X";
    }
    compiled c("(?:a+)+b|X");
    for (const engine &e : kEngines) {
        zarno_regex_budget budget;
        ASSERT_TRUE(zarno_regex_budget_init(&budget));
        zarno_regex_budget_grant(&budget, runs.size());
        uint64_t found = 0;
        EXPECT_EQ(find_all(&budget, c, runs, e.options, &found), PCRE2_ERROR_MATCHLIMIT) << e.name;
        EXPECT_EQ(budget.remaining, 0u) << e.name;
        // A run of 21 costs millions of steps: the budget of 10,000,000 plus 1,000 a byte
        // lasts a handful of runs, nowhere near the thousand.
        EXPECT_LT(found, 20u) << e.name;
        zarno_regex_budget_free(&budget);
    }
}

// Plain runs are paid for too: the probe for every start position they may have tried, so that
// work below the probe (every position a little under it) adds up to what the budget allows.
TEST(RegexBudget, PlainRunsPayTheProbeForEveryPositionTried) {
    const std::string words = "one two three four";
    compiled plain("\\w+");
    compiled heavy("(?:a+)+b|X");
    const std::string subject = std::string(18, 'a') + "X";
    for (const engine &e : kEngines) {
        zarno_regex_budget budget;
        ASSERT_TRUE(zarno_regex_budget_init(&budget));
        uint64_t found = 0;
        EXPECT_EQ(find_all(&budget, plain, words, e.options, &found), PCRE2_ERROR_NOMATCH);
        EXPECT_EQ(found, 4u);
        // Four matches at offsets 0, 3, 7 and 13 from offsets 0, 3, 7 and 13 (one position
        // each, the separators are skipped by the next offset), then a run that finds nothing
        // from 18: the end alone.
        EXPECT_EQ(ZARNO_REGEX_MATCH_LIMIT - budget.remaining,
                  (1 + 2 + 2 + 2 + 1) * ZARNO_REGEX_PROBE_LIMIT)
            << e.name;

        const uint64_t before = budget.remaining;
        EXPECT_EQ(zarno_regex_budget_match(&budget, &heavy.program, subject.data(), subject.size(),
                                           0, e.options, heavy.data),
                  1)
            << e.name;
        EXPECT_EQ(pcre2_get_ovector_pointer(heavy.data)[0], 18u) << e.name;
        EXPECT_NE(heavy.program.counting, nullptr) << e.name;
        EXPECT_LT(budget.remaining, before - 100000) << e.name;
        EXPECT_GT(budget.remaining, 0u) << e.name;
        zarno_regex_budget_free(&budget);
    }
    // Each position of (a|a){8}b costs a few hundred steps, below the old probe of 1,000: over
    // 200,000 "a" that was never counted and ran for seconds; now the budget ends it.
    compiled below("(?:a|a){8}b|X");
    const std::string as(200000, 'a');
    zarno_regex_budget budget;
    ASSERT_TRUE(zarno_regex_budget_init(&budget));
    zarno_regex_budget_grant(&budget, as.size());
    EXPECT_EQ(zarno_regex_budget_match(&budget, &below.program, as.data(), as.size(), 0, 0,
                                       below.data),
              PCRE2_ERROR_MATCHLIMIT);
    EXPECT_EQ(budget.remaining, 0u);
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
        zarno_regex_budget_grant(&budget, r.subject->size());
        EXPECT_EQ(zarno_regex_budget_match(&budget, &r.c->program, r.subject->data(),
                                           r.subject->size(), 0, 0, r.c->data),
                  1);
        EXPECT_EQ(pcre2_get_ovector_pointer(r.c->data)[1], r.subject->size());
        zarno_regex_budget_free(&budget);

        pcre2_jit_stack *small = pcre2_jit_stack_create(32 * 1024, 64 * 1024, nullptr);
        ASSERT_TRUE(zarno_regex_budget_init(&budget));
        zarno_regex_budget_grant(&budget, 200000);
        pcre2_jit_stack_assign(budget.plain, nullptr, small);
        pcre2_jit_stack_assign(budget.counted, nullptr, small);
        const std::string head = r.subject == &abs ? abs.substr(0, 200000) : text;
        EXPECT_EQ(pcre2_match(r.c->code, reinterpret_cast<PCRE2_SPTR>(head.data()), head.size(),
                              0, 0, r.c->data, budget.plain),
                  PCRE2_ERROR_JIT_STACKLIMIT);
        EXPECT_EQ(zarno_regex_budget_match(&budget, &r.c->program, head.data(), head.size(), 0,
                                           0, r.c->data),
                  1);
        EXPECT_EQ(pcre2_get_ovector_pointer(r.c->data)[1], head.size());
        zarno_regex_budget_free(&budget);
        pcre2_jit_stack_free(small);
    }
}

}  // namespace
