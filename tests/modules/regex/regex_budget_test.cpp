// The work budget of a call, on JIT code and in PCRE2's interpreter (PCRE2_NO_JIT): both restart
// their match limit at every start position, so the budget must hold on both.
#include <gtest/gtest.h>

#include <string>

#include "modules/regex/regex.h"
#include "modules/regex/regex_budget.h"

namespace {

struct compiled {
    pcre2_code *code = nullptr;
    pcre2_match_data *data = nullptr;
    zarno_regex_program program{};

    explicit compiled(const std::string &pattern) {
        int error = 0;
        PCRE2_SIZE at = 0;
        const uint32_t options = PCRE2_UTF | PCRE2_UCP;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                             &error, &at, nullptr);
        EXPECT_NE(code, nullptr);
        EXPECT_EQ(pcre2_jit_compile(code, PCRE2_JIT_COMPLETE), 0);
        data = pcre2_match_data_create_from_pattern(code, nullptr);
        program = zarno_regex_program{code, pattern.data(), pattern.size(), options, nullptr};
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

TEST(RegexBudget, OnlyRunsBeyondTheProbeAreCounted) {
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
        EXPECT_EQ(budget.remaining, ZARNO_REGEX_MATCH_LIMIT) << e.name;
        EXPECT_EQ(plain.program.counting, nullptr) << e.name;

        EXPECT_EQ(zarno_regex_budget_match(&budget, &heavy.program, subject.data(), subject.size(),
                                           0, e.options, heavy.data),
                  1)
            << e.name;
        EXPECT_EQ(pcre2_get_ovector_pointer(heavy.data)[0], 18u) << e.name;
        EXPECT_NE(heavy.program.counting, nullptr) << e.name;
        EXPECT_LT(budget.remaining, ZARNO_REGEX_MATCH_LIMIT - 100000) << e.name;
        EXPECT_GT(budget.remaining, 0u) << e.name;
        zarno_regex_budget_free(&budget);
    }
}

}  // namespace
