// The work budget of one regular-expression call (a built-in, a REGEX method, one find
// statement), shared by this module and the find engine, and the JIT stack its matches run on.
//
// PCRE2 counts its match limit from zero again at every start position of a match call, with
// the interpreter and with JIT code alike, and reports no count of the steps it used. A limit
// per match call therefore bounds nothing: a subject of n bytes costs up to n times the limit
// in one call, and a loop over the matches of a subject repeats that for every call. The budget
// counts instead, in steps, all the work of the call:
//
// - A call starts with ZARNO_REGEX_MATCH_LIMIT steps and gains ZARNO_REGEX_STEPS_PER_BYTE for
//   every start position it examines (each byte of the whole subject of a built-in, of each
//   unit a find leaf tests, and the end of each), so that work may grow with the input but not
//   faster.
// - Each match first runs plainly under a probe limit of ZARNO_REGEX_PROBE_LIMIT steps per
//   start position, and is charged the probe for every start position it may have tried: those
//   from its offset to the start of what it found, or to the end of the subject. That is what it
//   can have spent at most, so a plain run that passes the probe nowhere is still paid for.
// - A match that runs into the probe runs again, from the same offset, as the pattern's
//   counting twin: the same pattern compiled with automatic callouts, whose callouts each take
//   ZARNO_REGEX_STEPS_PER_CALLOUT steps from the budget, under the documented limit of
//   ZARNO_REGEX_MATCH_LIMIT per start position. A spent budget ends the match with PCRE2's
//   match-limit code, which each caller reports as it reports the match limit.
//
// A walk over a text tries each position at most twice (again where an empty match was found),
// and a replacement runs its substitution at most twice, so plain runs alone never spend more
// than four probes a byte, which the grant covers; ordinary walks spend one or two, and the
// rest is left to counted work (ordinary patterns that go counted take one to four callouts a
// byte, each ZARNO_REGEX_STEPS_PER_CALLOUT steps). The grant is sized by time: a callout costs
// about 20 ns of processor time on the machines this was measured on (the JIT's callout
// glue, not the count) and a plain step a small part of that, so a subject at the 64 MiB text
// limit spends its budget in about eight seconds of processor time at most.
//
// JIT code keeps its backtracking on a JIT stack. Each thread reserves one, up to
// ZARNO_REGEX_JIT_STACK_MOST (less under an address-space limit or on a small machine), when a
// match first needs it, and reuses it: pages are taken only as a match goes deeper, and
// ordinary patterns over subjects at the text limit (a repeated group, the usual quoted-string
// pattern) fit. After a call on a text that may have made it deep, the thread gives the stack
// back, so that it does not keep the pages. A match that still runs out of JIT stack runs again
// in PCRE2's interpreter, whose frames live on the heap, bounded by as many bytes as the stack
// and counted by the budget as any counted run.
//
// The twin is compiled (and JIT-compiled) on the first run that needs it and kept with the
// program for the rest of the call.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstdint>

// Steps a start position earns; plain runs are charged the probe for each position they may
// have tried, at most four times a byte (two tries of a position, two substitution passes).
inline constexpr uint64_t ZARNO_REGEX_STEPS_PER_BYTE = 12;
inline constexpr uint32_t ZARNO_REGEX_PROBE_LIMIT = 3;
static_assert(4 * ZARNO_REGEX_PROBE_LIMIT <= ZARNO_REGEX_STEPS_PER_BYTE);
// What one callout of a counted run takes from the budget: a callout costs several times what
// a plain step does, so counted work earns fewer of them a byte (six) than plain runs earn
// probes.
inline constexpr uint64_t ZARNO_REGEX_STEPS_PER_CALLOUT = 2;

// The most a thread's JIT stack may grow to (reserved address space; pages come with use).
inline constexpr uint64_t ZARNO_REGEX_JIT_STACK_MOST = uint64_t{2} << 30;

// Lives where it was initialised: its match contexts point back at it.
struct zarno_regex_budget {
    uint64_t remaining;            // steps left
    uint64_t widest;               // the longest text granted; decides whether the stack is kept
    pcre2_match_context *plain;    // probe limit, depth limit, the thread's JIT stack
    pcre2_match_context *counted;  // match limit, depth limit, the counting callout, the stack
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
// Also gives the thread's JIT stack back after a call on a wide text.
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
// Each call is charged anew: a second pass over the same subject is work as the first was.
int zarno_regex_budget_substitute(zarno_regex_budget *budget, zarno_regex_program *program,
                                  const char *subject, uint64_t length, uint32_t options,
                                  const char *replacement, uint64_t replacement_length,
                                  char *output, PCRE2_SIZE *output_length);
