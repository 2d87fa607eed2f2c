// The work budget of one regular-expression call (a built-in, a REGEX method, one find
// statement), shared by this module and the find engine.
//
// PCRE2 counts its match limit from zero again at every start position of a match call, with
// the interpreter and with JIT code alike, and reports no count of the steps it used. A limit
// per match call therefore bounds nothing: a subject of n bytes costs up to n times the limit
// in one call, and a loop over the matches of a subject repeats that for every call. The budget
// counts instead:
//
// - A call starts with ZARNO_REGEX_MATCH_LIMIT steps and gains ZARNO_REGEX_STEPS_PER_BYTE for
//   every start position it examines (each byte of the whole subject of a built-in, of each
//   unit a find leaf tests, and the end of each), so that work may grow with the input but not
//   faster.
// - Each match first runs plainly under a probe limit of ZARNO_REGEX_PROBE_LIMIT steps per
//   start position. The probe is never above the steps a start position earns, and a walk
//   over a text tries each position at most twice (again where an empty match was found, or
//   in the counted re-run below), so plain runs together stay within twice what their bytes
//   have earned, and ordinary matching pays nothing for the count.
// - A match that runs into the probe runs again, from the same offset, as the pattern's
//   counting twin: the same pattern compiled with automatic callouts, whose callouts each take
//   one step from the budget, under the documented limit of ZARNO_REGEX_MATCH_LIMIT per start
//   position. A spent budget ends the match with PCRE2's match-limit code, which each caller
//   reports as it reports the match limit.
//
// The twin is compiled (and JIT-compiled) on the first run that needs it and kept with the
// program for the rest of the call.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstdint>

// Steps a start position earns; the probe of a plain run is never above it, so that plain runs
// never outspend what their positions earn.
inline constexpr uint64_t ZARNO_REGEX_STEPS_PER_BYTE = 1000;
inline constexpr uint32_t ZARNO_REGEX_PROBE_LIMIT = 1000;
static_assert(ZARNO_REGEX_PROBE_LIMIT <= ZARNO_REGEX_STEPS_PER_BYTE);

// Lives where it was initialised: its match contexts point back at it.
struct zarno_regex_budget {
    uint64_t remaining;            // steps left to counted runs
    pcre2_match_context *plain;    // probe limit, depth limit
    pcre2_match_context *counted;  // match limit, depth limit, the counting callout
};

// A pattern as budgeted matching runs it. Everything but `counting` is borrowed and must
// outlive the program; the pattern bytes and options are those `code` was compiled from.
struct zarno_regex_program {
    const pcre2_code *code;
    const char *pattern;
    uint64_t length;
    uint32_t options;
    pcre2_code *counting;  // owned; NULL until a counted run needs it
};

// False when a match context cannot be had (nothing is left to free).
[[nodiscard]] bool zarno_regex_budget_init(zarno_regex_budget *budget);
void zarno_regex_budget_free(zarno_regex_budget *budget);
// Adds the steps that a text of `bytes` bytes earns: those of its bytes + 1 start positions
// (saturating).
void zarno_regex_budget_grant(zarno_regex_budget *budget, uint64_t bytes);

void zarno_regex_program_free(zarno_regex_program *program);

// pcre2_match under the budget: its result, PCRE2_ERROR_MATCHLIMIT when the budget is spent (or
// the counting twin cannot be compiled).
int zarno_regex_budget_match(zarno_regex_budget *budget, zarno_regex_program *program,
                             const char *subject, uint64_t length, uint64_t offset,
                             uint32_t options, pcre2_match_data *data);
// pcre2_substitute under the budget, with the arguments of pcre2_substitute (no match data).
// `output_length` is in and out as there; a counted run starts from the caller's value again.
int zarno_regex_budget_substitute(zarno_regex_budget *budget, zarno_regex_program *program,
                                  const char *subject, uint64_t length, uint32_t options,
                                  const char *replacement, uint64_t replacement_length,
                                  char *output, PCRE2_SIZE *output_length);
