// The time budget of one regular-expression call (a built-in, a REGEX method, one find
// statement), shared by this module and the find engine, and the JIT stack its matches run on.
//
// What a match costs is not what PCRE2 counts. Its match limit restarts at every start
// position, and one of its steps may scan the whole subject (a repeat of a class, a
// backreference, a lookaround), so no count of steps bounds the time a call takes, and no
// grant of steps per byte fits both a pattern of many cheap steps and one of few dear ones.
// The budget is therefore a bound in processor time, as .NET's regex match time-out is: a call
// may use ZARNO_REGEX_TIME_LIMIT_NS of its thread's processor time (more for a find statement
// that streams past the text limit, in proportion to the bytes beyond it), and a match that
// runs past it ends with ZARNO_REGEX_ERROR_TIME, which every entry point reports as ZRG1702.
//
// The clock can only be read between PCRE2 calls and in callouts, so matching is cut into
// pieces that each end soon:
//
// - Windows of start positions. An unanchored match runs as a sequence of plain calls, each
//   allowed to start a match only within a window of positions (PCRE2's offset limit), and the
//   clock is read between windows. A window is as wide as the last ones were cheap (it grows
//   while they take well under a millisecond and shrinks when they take longer), never wider
//   than what a subject of that length lets a window cost at worst, since one position may
//   scan the whole subject.
// - A probe per position. Plain calls run under a small match limit, ZARNO_REGEX_PROBE_MOST
//   steps at most (more on short subjects, where a step scans little), which ordinary patterns
//   never reach: their positions take one to six steps. A window that runs into it is halved
//   until the position that ran into it is found (or, when the window was dear, run counted as
//   a whole); that position runs alone as the pattern's counting twin: the same pattern with
//   automatic callouts, whose callouts read the clock every ZARNO_REGEX_CALLOUTS_PER_LOOK
//   calls, under the documented match limit of ZARNO_REGEX_MATCH_LIMIT. Positions after it run
//   plainly again.
// - Positions that cannot start a match (PCRE2 knows the first code unit, a set of them, or that
//   a match starts a line) are passed over between windows, and windows after a call's first
//   count only the others. The first is counted in bytes: it checks the text's UTF-8 from the
//   caller's offset, and where matches are frequent it finds one without a scan ahead.
// - A pattern whose answer depends on where a call starts (\G, and the backtracking verbs,
//   which may end a whole search or skip ahead) cannot be cut into windows: it runs counted
//   from the caller's offset.
//
// The clock is the monotonic one, which costs little to read; the thread's processor time is
// read once a call has run for a millisecond and whenever the monotonic clock says the
// allowance may be spent, so a thread that waits for a processor is not charged the wait.
//
// PCRE2 10.42's JIT code answers some patterns wrongly: an atomic group or a group under a
// possessive quantifier that holds a lazy quantifier or a capture (`(?>a+?)b` finds no match
// in "aab"; `(a)*+;` reports group 1 set from an earlier start position). Such patterns run
// in PCRE2's interpreter, plain and counted alike (zarno_regex_shape_of).
//
// JIT code keeps its backtracking on a JIT stack. Each thread reserves one, up to
// ZARNO_REGEX_JIT_STACK_MOST (less under an address-space limit or on a small machine), when a
// match first needs it, and reuses it: pages are taken only as a match goes deeper, and
// ordinary patterns over subjects at the text limit (a repeated group, the usual quoted-string
// pattern) fit. After a call on a text that may have made it deep, the thread gives the stack
// back, so that it does not keep the pages. A match that still runs out of JIT stack runs again
// in PCRE2's interpreter, whose frames live on the heap, bounded by as many bytes as the stack.
//
// The twin is compiled (and JIT-compiled) on the first run that needs it and kept with the
// program for the rest of the call.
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
// A match ended because its call's time was spent (the code callouts may return).
inline constexpr int ZARNO_REGEX_ERROR_TIME = PCRE2_ERROR_CALLOUT;
// The plain match limit per start position on long subjects; short ones get more, so that the
// steps a position may take scan about as many bytes whatever the length.
inline constexpr uint32_t ZARNO_REGEX_PROBE_MOST = 16;
inline constexpr uint32_t ZARNO_REGEX_CALLOUTS_PER_LOOK = 256;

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
    uint32_t probe;                // the plain context's match limit, as last set
    uint64_t widest;               // the longest subject; decides whether the stack is kept
    pcre2_match_context *plain;    // probe, offset limit, depth limit, the thread's JIT stack
    pcre2_match_context *counted;  // match limit, the clock-reading callout, the stack
};

// A pattern as budgeted matching runs it. Everything but `counting` is borrowed and must
// outlive the program; the pattern bytes and options are those `code` was compiled from, with
// ZARNO_REGEX_COMPILE_OPTIONS.
struct zarno_regex_program {
    const pcre2_code *code;
    const char *pattern;
    uint64_t length;
    uint32_t options;
    uint32_t shape;        // zarno_regex_shape_of
    pcre2_code *counting;  // owned; NULL until a counted run needs it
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
// Also gives the thread's JIT stack back after a call on a wide text.
void zarno_regex_budget_free(zarno_regex_budget *budget);
// Notes `bytes` more of text examined; past the text limit each byte earns the call
// ZARNO_REGEX_STREAM_NS_PER_BYTE more processor time.
void zarno_regex_budget_grant(zarno_regex_budget *budget, uint64_t bytes);

void zarno_regex_program_init(zarno_regex_program *program, const pcre2_code *code,
                              const char *pattern, uint64_t length, uint32_t options,
                              uint32_t shape);
void zarno_regex_program_free(zarno_regex_program *program);

// pcre2_match under the budget, with its arguments: its result, or ZARNO_REGEX_ERROR_TIME when
// the call's time is spent (then and afterwards), or PCRE2's match, depth or heap limit when a
// single start position passed them, or PCRE2_ERROR_MATCHLIMIT when the counting twin cannot
// be compiled.
int zarno_regex_budget_match(zarno_regex_budget *budget, zarno_regex_program *program,
                             const char *subject, uint64_t length, uint64_t offset,
                             uint32_t options, pcre2_match_data *data);
// Whether a match result is one of the execution limits (PCRE2's match, depth and heap limits,
// the call's time), which every entry point reports as ZRG1702.
bool zarno_regex_is_execution_limit(int rc);
