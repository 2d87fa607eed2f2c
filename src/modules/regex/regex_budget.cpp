// Budgeted matching: plain runs under the probe, counted re-runs of the counting twin.
#include "modules/regex/regex_budget.h"

#include "modules/regex/regex.h"

namespace {

// One step per automatic callout: the counting twin calls out before every item it tries,
// backtracking included, so the callouts follow the work a match does.
int zrx_budget_step(pcre2_callout_block *, void *data) {
    auto *budget = static_cast<zarno_regex_budget *>(data);
    if (budget->remaining == 0) {
        return PCRE2_ERROR_MATCHLIMIT;
    }
    --budget->remaining;
    return 0;
}

bool zrx_program_counting(zarno_regex_program *program) {
    if (program->counting != nullptr) {
        return true;
    }
    int code = 0;
    PCRE2_SIZE at = 0;
    program->counting =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(program->pattern), program->length,
                      program->options | PCRE2_AUTO_CALLOUT, &code, &at, nullptr);
    if (program->counting == nullptr) {
        return false;
    }
    (void)pcre2_jit_compile(program->counting, PCRE2_JIT_COMPLETE);  // faster, not needed
    return true;
}

}  // namespace

bool zarno_regex_budget_init(zarno_regex_budget *budget) {
    budget->remaining = ZARNO_REGEX_MATCH_LIMIT;
    budget->plain = pcre2_match_context_create(nullptr);
    budget->counted = pcre2_match_context_create(nullptr);
    if (budget->plain == nullptr || budget->counted == nullptr) {
        zarno_regex_budget_free(budget);
        return false;
    }
    pcre2_set_match_limit(budget->plain, ZARNO_REGEX_PROBE_LIMIT);
    pcre2_set_depth_limit(budget->plain, ZARNO_REGEX_DEPTH_LIMIT);
    pcre2_set_match_limit(budget->counted, ZARNO_REGEX_MATCH_LIMIT);
    pcre2_set_depth_limit(budget->counted, ZARNO_REGEX_DEPTH_LIMIT);
    pcre2_set_callout(budget->counted, zrx_budget_step, budget);
    return true;
}

void zarno_regex_budget_free(zarno_regex_budget *budget) {
    pcre2_match_context_free(budget->plain);
    pcre2_match_context_free(budget->counted);
    budget->plain = nullptr;
    budget->counted = nullptr;
    budget->remaining = 0;
}

void zarno_regex_budget_grant(zarno_regex_budget *budget, uint64_t bytes) {
    const uint64_t positions = bytes == UINT64_MAX ? bytes : bytes + 1;
    const uint64_t steps = positions > UINT64_MAX / ZARNO_REGEX_STEPS_PER_BYTE
                               ? UINT64_MAX
                               : positions * ZARNO_REGEX_STEPS_PER_BYTE;
    budget->remaining = steps > UINT64_MAX - budget->remaining ? UINT64_MAX
                                                                : budget->remaining + steps;
}

void zarno_regex_program_free(zarno_regex_program *program) {
    pcre2_code_free(program->counting);
    program->counting = nullptr;
}

int zarno_regex_budget_match(zarno_regex_budget *budget, zarno_regex_program *program,
                             const char *subject, uint64_t length, uint64_t offset,
                             uint32_t options, pcre2_match_data *data) {
    const auto *bytes = reinterpret_cast<PCRE2_SPTR>(subject);
    const int rc =
        pcre2_match(program->code, bytes, length, offset, options, data, budget->plain);
    if (rc != PCRE2_ERROR_MATCHLIMIT) {
        return rc;
    }
    if (budget->remaining == 0 || !zrx_program_counting(program)) {
        return PCRE2_ERROR_MATCHLIMIT;
    }
    return pcre2_match(program->counting, bytes, length, offset, options, data, budget->counted);
}

int zarno_regex_budget_substitute(zarno_regex_budget *budget, zarno_regex_program *program,
                                  const char *subject, uint64_t length, uint32_t options,
                                  const char *replacement, uint64_t replacement_length,
                                  char *output, PCRE2_SIZE *output_length) {
    const auto *bytes = reinterpret_cast<PCRE2_SPTR>(subject);
    const auto *with = reinterpret_cast<PCRE2_SPTR>(replacement);
    auto *into = reinterpret_cast<PCRE2_UCHAR *>(output);
    const PCRE2_SIZE room = *output_length;
    const int rc = pcre2_substitute(program->code, bytes, length, 0, options, nullptr,
                                    budget->plain, with, replacement_length, into, output_length);
    if (rc != PCRE2_ERROR_MATCHLIMIT) {
        return rc;
    }
    if (budget->remaining == 0 || !zrx_program_counting(program)) {
        return PCRE2_ERROR_MATCHLIMIT;
    }
    *output_length = room;
    return pcre2_substitute(program->counting, bytes, length, 0, options, nullptr,
                            budget->counted, with, replacement_length, into, output_length);
}
