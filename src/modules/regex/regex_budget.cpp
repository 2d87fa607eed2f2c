// Budgeted matching: plain runs under the probe and charged for it, counted re-runs of the
// counting twin, the thread's JIT stack and the interpreter where JIT code runs out of it.
#include "modules/regex/regex_budget.h"

#include "modules/regex/regex.h"
#include "runtime/platform/platform.h"

namespace {

// The first pages of a thread's JIT stack; it grows from there as matches go deeper.
constexpr uint64_t kStackStart = 32 * 1024;
// A call whose longest text is at most this leaves the stack a few dozen MiB deep at most, which
// the thread keeps for its next call; after a wider one it gives the stack back.
constexpr uint64_t kKeepStackUpTo = uint64_t{1} << 20;

// The calling thread's JIT stack: reserved when a JIT match first asks for it, freed with the
// thread or after a wide call. `refused`: no reservation could be had, so JIT code keeps
// PCRE2's own 32 KiB and deeper matches run in the interpreter.
struct zrx_thread_stack {
    pcre2_jit_stack *stack = nullptr;
    bool refused = false;

    ~zrx_thread_stack() { pcre2_jit_stack_free(stack); }
};

thread_local zrx_thread_stack t_stack;

// The bytes a thread may reserve for its JIT stack, and a heap-limited interpreter may use: at
// most ZARNO_REGEX_JIT_STACK_MOST and an eighth of the memory room, so that a process under an
// address-space limit keeps room for its values.
uint64_t zrx_deep_bytes() {
    const uint64_t eighth = ov_memory_room() / 8;
    return eighth < ZARNO_REGEX_JIT_STACK_MOST ? eighth : ZARNO_REGEX_JIT_STACK_MOST;
}

// PCRE2 asks at the start of every JIT match; NULL lets it use its own 32 KiB.
pcre2_jit_stack *zrx_jit_stack(void *) {
    if (t_stack.stack == nullptr && !t_stack.refused) {
        for (uint64_t most = zrx_deep_bytes(); most >= 2 * kStackStart; most /= 2) {
            t_stack.stack = pcre2_jit_stack_create(kStackStart, most, nullptr);
            if (t_stack.stack != nullptr) {
                break;
            }
        }
        t_stack.refused = t_stack.stack == nullptr;
    }
    return t_stack.stack;
}

// The counting twin calls out before every item it tries, backtracking included, so the
// callouts follow the work a match does.
int zrx_budget_step(pcre2_callout_block *, void *data) {
    auto *budget = static_cast<zarno_regex_budget *>(data);
    if (budget->remaining < ZARNO_REGEX_STEPS_PER_CALLOUT) {
        budget->remaining = 0;
        return PCRE2_ERROR_MATCHLIMIT;
    }
    budget->remaining -= ZARNO_REGEX_STEPS_PER_CALLOUT;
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

// Takes `steps` from the budget; false when it does not hold them (the budget is then spent).
bool zrx_charge(zarno_regex_budget *budget, uint64_t steps) {
    if (steps > budget->remaining) {
        budget->remaining = 0;
        return false;
    }
    budget->remaining -= steps;
    return true;
}

uint64_t zrx_probes(uint64_t positions) {
    return positions > UINT64_MAX / ZARNO_REGEX_PROBE_LIMIT ? UINT64_MAX
                                                             : positions * ZARNO_REGEX_PROBE_LIMIT;
}

// The start positions a plain match from `offset` may have tried before it answered `rc`.
uint64_t zrx_positions_tried(int rc, const pcre2_match_data *data, uint64_t length,
                             uint64_t offset, uint32_t options) {
    if ((options & PCRE2_ANCHORED) != 0 || offset >= length) {
        return 1;
    }
    if (rc >= 0) {
        const uint64_t start = pcre2_get_ovector_pointer(const_cast<pcre2_match_data *>(data))[0];
        return start > offset && start <= length ? start - offset + 1 : 1;
    }
    return length - offset + 1;
}

// A counted run; where JIT code runs out of stack, the same run in the interpreter, whose
// frames are bounded by the heap limit in place of the depth limit (a depth limit would refuse
// exactly the deep matches that sent it here).
template <typename Run>
int zrx_counted(zarno_regex_budget *budget, Run run) {
    int rc = run(budget->counted, 0);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        pcre2_set_depth_limit(budget->counted, UINT32_MAX);
        pcre2_set_heap_limit(budget->counted, static_cast<uint32_t>(zrx_deep_bytes() / 1024));
        rc = run(budget->counted, PCRE2_NO_JIT);
        uint32_t heap = UINT32_MAX;
        (void)pcre2_config(PCRE2_CONFIG_HEAPLIMIT, &heap);
        pcre2_set_depth_limit(budget->counted, ZARNO_REGEX_DEPTH_LIMIT);
        pcre2_set_heap_limit(budget->counted, heap);
    }
    return rc;
}

bool zrx_runs_counted(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

}  // namespace

bool zarno_regex_budget_init(zarno_regex_budget *budget) {
    budget->remaining = ZARNO_REGEX_MATCH_LIMIT;
    budget->widest = 0;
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
    pcre2_jit_stack_assign(budget->plain, zrx_jit_stack, nullptr);
    pcre2_jit_stack_assign(budget->counted, zrx_jit_stack, nullptr);
    return true;
}

void zarno_regex_budget_free(zarno_regex_budget *budget) {
    pcre2_match_context_free(budget->plain);
    pcre2_match_context_free(budget->counted);
    budget->plain = nullptr;
    budget->counted = nullptr;
    budget->remaining = 0;
    if (budget->widest > kKeepStackUpTo && t_stack.stack != nullptr) {
        pcre2_jit_stack_free(t_stack.stack);
        t_stack.stack = nullptr;
    }
    budget->widest = 0;
}

void zarno_regex_budget_grant(zarno_regex_budget *budget, uint64_t bytes) {
    const uint64_t positions = bytes == UINT64_MAX ? bytes : bytes + 1;
    const uint64_t steps = positions > UINT64_MAX / ZARNO_REGEX_STEPS_PER_BYTE
                               ? UINT64_MAX
                               : positions * ZARNO_REGEX_STEPS_PER_BYTE;
    budget->remaining = steps > UINT64_MAX - budget->remaining ? UINT64_MAX
                                                                : budget->remaining + steps;
    if (bytes > budget->widest) {
        budget->widest = bytes;
    }
}

void zarno_regex_program_free(zarno_regex_program *program) {
    pcre2_code_free(program->counting);
    program->counting = nullptr;
}

int zarno_regex_budget_match(zarno_regex_budget *budget, zarno_regex_program *program,
                             const char *subject, uint64_t length, uint64_t offset,
                             uint32_t options, pcre2_match_data *data) {
    const auto *bytes = reinterpret_cast<PCRE2_SPTR>(subject);
    int rc = pcre2_match(program->code, bytes, length, offset, options, data, budget->plain);
    if (zrx_runs_counted(rc)) {
        if (budget->remaining == 0 || !zrx_program_counting(program)) {
            return PCRE2_ERROR_MATCHLIMIT;
        }
        rc = zrx_counted(budget, [&](pcre2_match_context *context, uint32_t more) {
            return pcre2_match(program->counting, bytes, length, offset, options | more, data,
                               context);
        });
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
            rc == PCRE2_ERROR_DEPTHLIMIT) {
            return rc;
        }
    }
    // The plain run examined at most the positions up to what the run that answered found.
    if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) {
        const uint64_t tried = zrx_positions_tried(rc, data, length, offset, options);
        if (!zrx_charge(budget, zrx_probes(tried))) {
            return PCRE2_ERROR_MATCHLIMIT;
        }
    }
    return rc;
}

int zarno_regex_budget_substitute(zarno_regex_budget *budget, zarno_regex_program *program,
                                  const char *subject, uint64_t length, uint32_t options,
                                  const char *replacement, uint64_t replacement_length,
                                  char *output, PCRE2_SIZE *output_length) {
    const auto *bytes = reinterpret_cast<PCRE2_SPTR>(subject);
    const auto *with = reinterpret_cast<PCRE2_SPTR>(replacement);
    auto *into = reinterpret_cast<PCRE2_UCHAR *>(output);
    const PCRE2_SIZE room = *output_length;
    int rc = pcre2_substitute(program->code, bytes, length, 0, options, nullptr, budget->plain,
                              with, replacement_length, into, output_length);
    // A global substitution tries each position once, and again after an empty match: at most
    // one more position for each substitution it made, which it counts when it succeeds.
    const uint64_t positions = length + 1;
    const uint64_t tried = rc >= 0 ? positions + static_cast<uint64_t>(rc) : 2 * positions;
    if (!zrx_charge(budget, zrx_probes(tried))) {
        return PCRE2_ERROR_MATCHLIMIT;
    }
    if (!zrx_runs_counted(rc)) {
        return rc;
    }
    if (budget->remaining == 0 || !zrx_program_counting(program)) {
        return PCRE2_ERROR_MATCHLIMIT;
    }
    return zrx_counted(budget, [&](pcre2_match_context *context, uint32_t more) {
        *output_length = room;
        return pcre2_substitute(program->counting, bytes, length, 0, options | more, nullptr,
                                context, with, replacement_length, into, output_length);
    });
}
