// The time budget of one regular-expression call (a built-in, a REGEX method, one find
// statement), shared by this module and the find engine, and the JIT stack its matches run on.
//
// What a match costs is not what PCRE2 counts. Its match limit restarts at every start
// position, and one of its steps may scan the whole subject (a repeat of a class, a
// backreference, a lookaround), so no count of steps bounds the time a call takes. The budget
// is therefore a bound in processor time, as .NET's regex match time-out is: a call may use
// ZARNO_REGEX_TIME_LIMIT_NS of its thread's processor time (more for a find statement that
// streams past the text limit, in proportion to the bytes beyond it). A match that runs past
// it ends as PCRE2's match limit ends one, and every entry point reports it as it reports that
// limit.
//
// The clock can only be read between PCRE2 calls and in callouts, and a callout costs about
// as much as trying a start position, so the clock is read where it costs nothing the answer
// notices. Patterns take one of two roads, chosen when they are compiled:
//
// - Guarded: a pattern that opens with one repeated single character and then one single
//   character (`\w*\d`, `[^,]*[xy]`, `"[^"]*"`), with only zero-width assertions and single
//   characters before the repeat. PCRE2's JIT code remembers how far such a repeat ran and
//   failed and skips the start positions it has already covered, which makes a search over a
//   long run of text linear; cutting the search into several calls would forget that and make
//   it quadratic. Two or more leading repeats are not linear at one start position (they try
//   every split of a run between them) and run windowed. The pattern is compiled with a callout
//   after the character that follows the repeat (zarno_regex_guard_at), where PCRE2 keeps that
//   memory and a failing search seldom arrives, and runs as one call over the rest of the
//   subject, under the documented match limit per start position, as a plain JIT match does;
//   the callout reads the clock every ZARNO_REGEX_GUARDS_PER_LOOK arrivals. What runs before
//   the callout is linear in the subject, whatever the text.
// - Windowed: any other. An unanchored match runs as a sequence of plain calls, each allowed to
//   start a match only within a window of positions (PCRE2's offset limit), and the clock is
//   read between windows. Such patterns keep no memory from one start position to the next,
//   so nothing is lost between windows. A window is as wide as the last ones were cheap, never
//   wider than what a subject of that length lets a window cost at worst, since one position
//   may scan the whole subject. Plain calls run under a small match limit, the probe, which
//   ordinary patterns never reach at a position; a window that runs into it is halved until
//   the position that did is found (or, when the window was dear, run counted as a whole), and
//   that position runs alone as the pattern's counting twin: the pattern with automatic
//   callouts, whose callouts read the clock every ZARNO_REGEX_CALLOUTS_PER_LOOK calls, under
//   the documented match limit. Positions where a match cannot start (PCRE2 knows the first
//   code unit, a set of them, or that a match starts a line) are passed over between windows.
//   A pattern whose answer depends on where a call starts (\G, and the backtracking verbs)
//   runs counted from the caller's offset.
//
// The clock is the monotonic one, which costs little to read; the thread's processor time is
// read once a call has run for a millisecond and whenever the monotonic clock says the
// allowance may be spent, so a thread that waits for a processor is not charged the wait. Time
// a caller spends between matches building results (detail MAPs) is handed back to the budget
// (zarno_regex_budget_credit): results are bounded by memory, not by the regex time.
//
// PCRE2 10.42's JIT code answers some patterns wrongly: an atomic group or a group under a
// possessive quantifier that holds a lazy quantifier or a capture (`(?>a+?)b` finds no match
// in "aab"; `(a)*+;` reports group 1 set from an earlier start position). Such patterns run
// in PCRE2's interpreter, windowed, plain and counted alike (zarno_regex_shape_of).
//
// JIT code keeps its backtracking on a JIT stack. Each thread reserves one, up to
// ZARNO_REGEX_JIT_STACK_MOST (less under an address-space limit or on a small machine), when a
// match first needs it, and reuses it: pages are taken only as a match goes deeper, and
// ordinary patterns over subjects at the text limit (a repeated group, the usual quoted-string
// pattern) fit. After a call on a text that may have made it deep, the thread gives the stack
// back, so that it does not keep the pages. A match that still runs out of JIT stack runs again
// counted, in PCRE2's interpreter where JIT code runs out, whose frames live on the heap,
// bounded by as many bytes as the stack.
//
// Everything a pattern's matching needs that does not depend on the subject (its shape, where
// a match may start, its guard) is worked out once, when it is compiled (zarno_regex_compile,
// zarno_regex_program_init); the counting twin is compiled on the first run of a call that
// needs it and kept with the budget for the rest of the call.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstdint>

// Processor time a call may use, unless a test has set another (zarno_regex_time_limit_set).
inline constexpr uint64_t ZARNO_REGEX_TIME_LIMIT_NS = uint64_t{10} * 1000 * 1000 * 1000;
// What a find statement that streams more than the text limit (64 MiB) earns for every byte
// beyond it: ordinary conditions take a few nanoseconds a byte, so linear work over a large
// file always answers, while work that grows faster than the input still ends.
inline constexpr uint64_t ZARNO_REGEX_STREAM_NS_PER_BYTE = 250;
// A match ended because its call's time was spent: PCRE2's own match limit, which the entry
// points report as their execution limit.
inline constexpr int ZARNO_REGEX_ERROR_TIME = PCRE2_ERROR_MATCHLIMIT;
// The plain match limit per start position on long subjects; short ones get more, so that the
// steps a position may take scan about as many bytes whatever the length.
inline constexpr uint32_t ZARNO_REGEX_PROBE_MOST = 16;
inline constexpr uint32_t ZARNO_REGEX_CALLOUTS_PER_LOOK = 256;
// A guarded pattern's callout is reached at most once per step of its leading repeat; between
// two of them a start position may spend up to the documented match limit.
inline constexpr uint32_t ZARNO_REGEX_GUARDS_PER_LOOK = 16;

// Compile options every pattern that budgeted matching runs needs (windows are offset limits).
inline constexpr uint32_t ZARNO_REGEX_COMPILE_OPTIONS = PCRE2_USE_OFFSET_LIMIT;

// The most a thread's JIT stack may grow to (reserved address space; pages come with use).
inline constexpr uint64_t ZARNO_REGEX_JIT_STACK_MOST = uint64_t{2} << 30;

// How a pattern is run, from its text and its compiled code (zarno_regex_shape_of).
enum zarno_regex_shape : uint32_t {
    ZARNO_REGEX_SHAPE_INTERPRET = 1,  // JIT code may answer it wrongly
    ZARNO_REGEX_SHAPE_WHOLE = 2,      // its answer depends on the start offset: no windows
    ZARNO_REGEX_SHAPE_ANCHORED = 4,   // one start position per call
};

struct zarno_regex_program;

// Lives where it was initialised: its match contexts point back at it.
struct zarno_regex_budget {
    uint64_t started;    // monotonic nanoseconds when the call began
    uint64_t allowance;  // processor nanoseconds the call may use
    uint64_t streamed;   // bytes granted, which may raise the allowance
    int64_t cpu_base;    // the thread's processor time counted as the call's start
    bool cpu_read;       // cpu_base is known (read once the call has run a millisecond)
    uint64_t next_look;  // monotonic time at which processor time is read next
    uint64_t last_look;  // monotonic time of the last reading
    uint64_t window;     // start positions between readings
    uint64_t pending;    // start positions covered since the last reading
    uint32_t callouts;   // counting callouts since the last reading
    bool spent;
    uint32_t guards;     // guard callouts since the last reading
    uint32_t probe;      // the plain context's match limit, as last set
    uint64_t widest;     // the longest subject; decides whether the stack is kept
    // The probe and the widest window for subjects of `sized` bytes: a call that matches
    // again and again in one subject works them out once.
    uint64_t sized;
    uint64_t sized_most;
    uint32_t sized_probe;
    // Freed with the budget; the counted one is made when a match first needs it.
    pcre2_match_context *plain;    // probe or match limit, offset limit, depth limit, the
                                   // guard callout, the thread's JIT stack
    pcre2_match_context *counted;  // match limit, the clock-reading callout, the stack
    pcre2_code *twin;                       // owned: the counting twin of `twin_of`
    const zarno_regex_program *twin_of;
    // A match of the call went through pcre2_match, whose interpreter may have grown heap
    // frames in the match data (kept there since PCRE2 10.41); JIT code grows none.
    bool interpreted;
};

// A pattern as budgeted matching runs it, made once when the pattern is compiled and only read
// afterwards (a REGEX value serves several threads). Everything is borrowed and must outlive
// the program; the pattern bytes and options are those `code` was compiled from, with
// ZARNO_REGEX_COMPILE_OPTIONS.
struct zarno_regex_program {
    const pcre2_code *code;
    const char *pattern;
    uint64_t length;
    uint32_t options;
    uint32_t shape;  // zarno_regex_shape_of
    bool guarded;    // `code` holds the guard callout: it runs as one call
    // `code` has JIT code, its shape lets it run, and it opens with no setting of its own
    // ("(*"): a match whose text is known to be UTF-8 calls the JIT code straight, without
    // pcre2_match's checks of what it is handed.
    bool jit;
    // The positions where a match may start, from what PCRE2 knows of the pattern's first code
    // unit: any, those holding `start_byte`, those holding it in either ASCII case (a letter),
    // those holding one of the `start_count` bytes of `start_bytes`, those whose byte is in
    // `start_set` (a bit per value), or the starts of lines. Windows count only these, as
    // PCRE2 tries only these.
    uint8_t start_kind;
    uint8_t start_byte;
    uint8_t start_count;
    uint8_t start_bytes[8];
    uint8_t start_set[32];
    // A pattern of one repeated character (zarno_regex_one_repeat) whose every match in ASCII
    // text is a longest run of the bytes marked here: the scan finds its matches in such text
    // itself, as a byte table finds them, with the answers PCRE2 gives. The marks are PCRE2's
    // own, read from the matches of the code in a text of every ASCII byte.
    bool runs;
    bool run_bytes[256];  // the bytes from 0x80 never marked
};

enum zarno_regex_start_kind : uint8_t {
    ZARNO_REGEX_START_ANY = 0,
    ZARNO_REGEX_START_BYTE = 1,
    ZARNO_REGEX_START_LETTER = 2,
    ZARNO_REGEX_START_FEW = 3,
    ZARNO_REGEX_START_SET = 4,
    ZARNO_REGEX_START_LINE = 5,
};

// The shape of a compiled pattern. INTERPRET: an atomic group, a verb, or a group under a
// possessive quantifier (PCRE2 10.42's JIT code answers some of them wrongly; the text is read
// conservatively, so a few patterns that are safe run in the interpreter too). WHOLE: \G or a
// verb. ANCHORED: PCRE2 anchored the pattern.
uint32_t zarno_regex_shape_of(const pcre2_code *code, const char *pattern, uint64_t length);
// JIT-compiles the code for complete matching unless its shape runs in the interpreter; a JIT
// failure leaves the interpreter to serve.
void zarno_regex_jit_compile(pcre2_code *code, uint32_t shape);
// Where a pattern compiled with `options` takes the guard callout: true with the byte offset in
// OUT at when it opens with a repeated single character (and has no alternation outside its
// groups, and is not read in extended mode), false for a pattern that runs windowed.
bool zarno_regex_guard_at(const char *pattern, uint64_t length, uint32_t options, uint64_t *at);
// Whether a pattern's text is one single character (a literal, ".", an escape or a class) under
// a greedy "+" and nothing else, read as zarno_regex_guard_at reads it.
bool zarno_regex_one_repeat(const char *pattern, uint64_t length, uint32_t options);
// Compiles a pattern for budgeted matching (`options` with ZARNO_REGEX_COMPILE_OPTIONS): the
// code, with the guard callout where the pattern takes one, JIT-compiled unless its shape runs
// in the interpreter, with its shape and whether it is guarded in OUT shape and OUT guarded.
// NULL when the pattern does not compile, with PCRE2's error code and offset in the pattern.
pcre2_code *zarno_regex_compile(const char *pattern, uint64_t length, uint32_t options,
                                uint32_t *shape, bool *guarded, int *error_code,
                                PCRE2_SIZE *error_offset);

// The memory the process may still take: the room left under its address-space limit, when it
// has one, and at most the machine's memory. What a call may hold beyond the ordinary (a deep
// JIT stack, gathered results) is sized from it. Tests may pretend to another room (0: the
// real one).
uint64_t zarno_regex_memory_room(void);
void zarno_regex_memory_room_set(uint64_t bytes);

// The processor time a call may use: ZARNO_REGEX_TIME_LIMIT_NS, or what a test set (0: back to
// the default). Read when a budget is initialised.
uint64_t zarno_regex_time_limit(void);
void zarno_regex_time_limit_set(uint64_t nanoseconds);

// Starts the call's clock. False when a match context cannot be had (nothing is left to free).
[[nodiscard]] bool zarno_regex_budget_init(zarno_regex_budget *budget);
// The monotonic clock the budget reads, and time handed back to it: what a caller spent between
// matches on other work (building results) is not the call's regex time.
uint64_t zarno_regex_budget_clock(void);
void zarno_regex_budget_credit(zarno_regex_budget *budget, uint64_t nanoseconds);
// Also gives the thread's JIT stack back after a call on a wide text.
void zarno_regex_budget_free(zarno_regex_budget *budget);
// Match data kept for the thread's next call, so that a call on each line of a text does not
// make and free its own. Only data that JIT code alone has used may be kept: PCRE2's
// interpreter leaves the heap frames it grew in the match data (10.41 on), and a spare would
// hold a deep match's memory for the thread's lifetime (zarno_regex_budget.interpreted says
// which). Take gives the spare (the caller owns it) when it has `pairs` pairs, as data made
// from a pattern with pairs - 1 groups has, else NULL; keep takes `data` over and holds it
// when the thread has no spare, else frees it.
pcre2_match_data *zarno_regex_spare_data_take(uint32_t pairs);
void zarno_regex_spare_data_keep(pcre2_match_data *data, uint32_t pairs);
// Notes `bytes` more of text examined; past the text limit each byte earns the call
// ZARNO_REGEX_STREAM_NS_PER_BYTE more processor time.
void zarno_regex_budget_grant(zarno_regex_budget *budget, uint64_t bytes);

void zarno_regex_program_init(zarno_regex_program *program, const pcre2_code *code,
                              const char *pattern, uint64_t length, uint32_t options,
                              uint32_t shape, bool guarded);

// pcre2_match under the budget, with its arguments: its result, or ZARNO_REGEX_ERROR_TIME when
// the call's time is spent (then and afterwards), or PCRE2's match, depth or heap limit when a
// single start position passed them, or PCRE2_ERROR_MATCHLIMIT when the counting twin cannot
// be compiled, or PCRE2_ERROR_NOMEMORY when a match context cannot be had.
int zarno_regex_budget_match(zarno_regex_budget *budget, const zarno_regex_program *program,
                             const char *subject, uint64_t length, uint64_t offset,
                             uint32_t options, pcre2_match_data *data);
// One subject's matches in turn, as a loop over them asks for them (FindAll, Split, Replace):
// zarno_regex_budget_match's answers, with what holds for the whole subject settled once. The
// first search sizes the budget for the subject; from then on, while the plain context stays
// set for it, a match whose options the JIT code takes calls it with nothing checked or set
// again, and its start positions count towards the budget's clock readings as before. Lives
// on the caller's stack for one subject; the budget, program, subject and match data are
// borrowed.
struct zarno_regex_scan {
    zarno_regex_budget *budget;
    const zarno_regex_program *program;
    const char *subject;
    uint64_t length;
    pcre2_match_data *data;
    const PCRE2_SIZE *ovector;  // where a match's pair is read: data's, or `pair`
    bool direct;   // the plain context holds the probe for this subject
    bool limited;  // and its offset limit, the subject's length
    bool runs;     // the program's runs are found in this subject without PCRE2
    PCRE2_SIZE pair[2];
};

// `ascii`: the subject is ASCII and the caller reads no more of a match than its pair from
// `ovector` (not the match data), so that a pattern of runs may be matched without PCRE2.
void zarno_regex_scan_init(zarno_regex_scan *scan, zarno_regex_budget *budget,
                           const zarno_regex_program *program, const char *subject,
                           uint64_t length, pcre2_match_data *data, bool ascii);
// zarno_regex_budget_match on the scan's subject from `offset`.
int zarno_regex_scan_match(zarno_regex_scan *scan, uint64_t offset, uint32_t options);

// Whether a match result is one of the execution limits (PCRE2's match, depth and heap limits,
// the call's time).
bool zarno_regex_is_execution_limit(int rc);
