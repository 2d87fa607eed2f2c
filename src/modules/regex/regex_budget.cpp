// Budgeted matching: guarded patterns in one call, the clock read in their guard callout;
// windows of start positions run plainly under the probe for the others, the position that
// runs into it counted alone, the clock read between windows and in callouts; the thread's JIT
// stack and the interpreter where JIT code runs out of it.
#include "modules/regex/regex_budget.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "modules/regex/regex.h"
#include "runtime/platform/platform.h"

namespace {

// The first pages of a thread's JIT stack; it grows from there as matches go deeper.
constexpr uint64_t kStackStart = 32 * 1024;
// A call whose longest text is at most this leaves the stack a few dozen MiB deep at most, which
// the thread keeps for its next call; after a wider one it gives the stack back.
constexpr uint64_t kKeepStackUpTo = uint64_t{1} << 20;

// Windows: the first is narrow, since nothing is known yet of what a position costs (but wide
// enough that a call on a line of text reads no clock); a window that took less than
// kQuickWindowNs doubles the next, one that took more than kSlowWindowNs quarters it. However
// cheap they were, a window is never wider than 2^kWindowScanBits bytes of scanning at worst:
// each of its positions may take the probe's steps and each step may scan the whole subject,
// so this bounds the time between two readings of the clock at a few seconds even when a text
// turns dear after a cheap start.
constexpr uint64_t kFirstWindow = 256;
constexpr uint64_t kWindowLeast = 16;
constexpr uint64_t kWindowMost = uint64_t{1} << 20;
constexpr int kWindowScanBits = 32;
constexpr uint64_t kQuickWindowNs = 500 * 1000;
constexpr uint64_t kSlowWindowNs = 2 * 1000 * 1000;
// The bytes (a power of two) the probe's steps may scan at one position: a short subject gets
// more steps.
constexpr int kProbeScanBits = 20;
// A plain run that took this long is not run again to narrow down where it ran into the probe.
constexpr uint64_t kDearRunNs = 1000 * 1000;
// Processor time is read once a call has run this long (shorter calls never read it).
constexpr uint64_t kReadCpuAfterNs = 1000 * 1000;

std::atomic<uint64_t> time_limit_override{0};

uint64_t zrx_clock(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t zrx_now() {
    return zrx_clock(CLOCK_MONOTONIC);
}

// The thread's JIT stack once reserved, read by every JIT match: a thread_local without a
// destructor is read without the call that makes sure one is registered.
thread_local pcre2_jit_stack *t_stack_ready = nullptr;

// The calling thread's JIT stack: reserved when a JIT match first asks for it, freed with the
// thread or after a wide call. `refused`: no reservation could be had, so JIT code keeps
// PCRE2's own 32 KiB and deeper matches run in the interpreter.
struct zrx_thread_stack {
    pcre2_jit_stack *stack = nullptr;
    bool refused = false;

    ~zrx_thread_stack() {
        pcre2_jit_stack_free(stack);
        t_stack_ready = nullptr;
    }
};

thread_local zrx_thread_stack t_stack;

// What a thread's last regex call leaves for its next one: a program that calls a method in a
// loop would otherwise make and free them a call. The plain match context of its budget: the
// next budget sets again what a plain context is made with (depth limit, JIT stack, callout and
// its data); the match and offset limits are set before every use anyway. And its match data
// (zarno_regex_spare_data_keep), with as many pairs as `pairs`. They are held on the heap,
// made when a call first leaves something, so that the thread's storage holds one pointer.
struct zrx_spares {
    pcre2_match_context *context = nullptr;
    pcre2_match_data *data = nullptr;
    uint32_t pairs = 0;
};

struct zrx_thread_spares {
    zrx_spares *spares = nullptr;

    ~zrx_thread_spares() {
        if (spares != nullptr) {
            pcre2_match_context_free(spares->context);
            pcre2_match_data_free(spares->data);
            delete spares;
        }
    }

    // The holder, made on first use; NULL when it cannot be had (nothing is then kept).
    zrx_spares *held() {
        if (spares == nullptr) {
            spares = new (std::nothrow) zrx_spares;
        }
        return spares;
    }
};

thread_local zrx_thread_spares t_spare;

// The bytes a thread may reserve for its JIT stack, and a heap-limited interpreter may use: at
// most ZARNO_REGEX_JIT_STACK_MOST and an eighth of the memory room, so that a process under an
// address-space limit keeps room for its values.
uint64_t zrx_deep_bytes() {
    const uint64_t eighth = zarno_regex_memory_room() / 8;
    return eighth < ZARNO_REGEX_JIT_STACK_MOST ? eighth : ZARNO_REGEX_JIT_STACK_MOST;
}

[[gnu::noinline]] pcre2_jit_stack *zrx_jit_stack_reserve() {
    if (t_stack.stack == nullptr && !t_stack.refused) {
        for (uint64_t most = zrx_deep_bytes(); most >= 2 * kStackStart; most /= 2) {
            t_stack.stack = pcre2_jit_stack_create(kStackStart, most, nullptr);
            if (t_stack.stack != nullptr) {
                break;
            }
        }
        t_stack.refused = t_stack.stack == nullptr;
    }
    t_stack_ready = t_stack.stack;
    return t_stack.stack;
}

// PCRE2 asks at the start of every JIT match; NULL lets it use its own 32 KiB.
pcre2_jit_stack *zrx_jit_stack(void *) {
    pcre2_jit_stack *ready = t_stack_ready;
    return ready != nullptr ? ready : zrx_jit_stack_reserve();
}

// Whether the call may go on at monotonic time `now`. The thread's processor time is read once
// the call has run a millisecond (counting all of that millisecond as processor time), and
// again whenever the monotonic clock has moved as far as the allowance left: processor time
// never runs faster than the monotonic clock, so it cannot be spent sooner.
bool zrx_in_time(zarno_regex_budget *budget, uint64_t now) {
    if (!budget->cpu_read && now - budget->started >= kReadCpuAfterNs) {
        budget->cpu_base = static_cast<int64_t>(zrx_clock(CLOCK_THREAD_CPUTIME_ID)) -
                           static_cast<int64_t>(now - budget->started);
        budget->cpu_read = true;
    }
    if (now < budget->next_look) {
        return true;
    }
    const int64_t used =
        budget->cpu_read
            ? static_cast<int64_t>(zrx_clock(CLOCK_THREAD_CPUTIME_ID)) - budget->cpu_base
            : static_cast<int64_t>(now - budget->started);
    if (used >= 0 && static_cast<uint64_t>(used) >= budget->allowance) {
        budget->spent = true;
        return false;
    }
    budget->next_look = now + (budget->allowance - (used > 0 ? static_cast<uint64_t>(used) : 0));
    return true;
}

// A reading at the end of a window: the next window grows or shrinks with what this one took.
bool zrx_look(zarno_regex_budget *budget) {
    const uint64_t now = zrx_now();
    const uint64_t took = now - budget->last_look;
    if (took < kQuickWindowNs) {
        if (budget->window < kWindowMost) {
            budget->window *= 2;
        }
    } else if (took > kSlowWindowNs) {
        budget->window = budget->window > 4 ? budget->window / 4 : 1;
    }
    budget->last_look = now;
    budget->pending = 0;
    budget->callouts = 0;
    return zrx_in_time(budget, now);
}

// Counts start positions covered; reads the clock once a window's worth has been.
bool zrx_tick(zarno_regex_budget *budget, uint64_t positions) {
    budget->pending += positions;
    return budget->pending < budget->window || zrx_look(budget);
}

// A callout every `Per` of which reads the clock, counted in the budget's `Count`: the counting
// twin calls out before every item it tries, backtracking included; a guarded pattern at its
// one guard.
template <uint32_t zarno_regex_budget::*Count, uint32_t Per>
int zrx_callout(pcre2_callout_block *, void *data) {
    auto *budget = static_cast<zarno_regex_budget *>(data);
    if (++(budget->*Count) < Per) {
        return 0;
    }
    budget->*Count = 0;
    return zrx_in_time(budget, zrx_now()) ? 0 : ZARNO_REGEX_ERROR_TIME;
}

// The counting twin of the program, compiled on the first counted run of the call.
const pcre2_code *zrx_twin(zarno_regex_budget *budget, const zarno_regex_program *program) {
    if (budget->twin_of == program) {
        return budget->twin;
    }
    pcre2_code_free(budget->twin);
    budget->twin_of = nullptr;
    int code = 0;
    PCRE2_SIZE at = 0;
    budget->twin = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(program->pattern), program->length,
                                 program->options | PCRE2_AUTO_CALLOUT, &code, &at, nullptr);
    if (budget->twin == nullptr) {
        return nullptr;
    }
    budget->twin_of = program;
    zarno_regex_jit_compile(budget->twin, program->shape);
    return budget->twin;
}

enum class zrx_context_kind { plain, counted };

// The budget's match context of a kind, made on first use; NULL without memory. The plain one
// serves guarded calls too: its match limit is the probe or the documented limit as the run
// needs, and its callout, the guard's, is reached only by guarded code.
pcre2_match_context *zrx_context(zarno_regex_budget *budget, zrx_context_kind kind) {
    pcre2_match_context **slot =
        kind == zrx_context_kind::plain ? &budget->plain : &budget->counted;
    if (*slot != nullptr) {
        return *slot;
    }
    pcre2_match_context *context = nullptr;
    zrx_spares *spares = t_spare.spares;
    if (kind == zrx_context_kind::plain && spares != nullptr && spares->context != nullptr) {
        context = spares->context;
        spares->context = nullptr;
    } else {
        context = pcre2_match_context_create(nullptr);
    }
    if (context == nullptr) {
        return nullptr;
    }
    pcre2_set_depth_limit(context, ZARNO_REGEX_DEPTH_LIMIT);
    pcre2_jit_stack_assign(context, zrx_jit_stack, nullptr);
    if (kind == zrx_context_kind::plain) {
        budget->probe = 0;
        pcre2_set_callout(
            context, zrx_callout<&zarno_regex_budget::guards, ZARNO_REGEX_GUARDS_PER_LOOK>,
            budget);
    } else {
        pcre2_set_match_limit(context, ZARNO_REGEX_MATCH_LIMIT);
        pcre2_set_callout(
            context, zrx_callout<&zarno_regex_budget::callouts, ZARNO_REGEX_CALLOUTS_PER_LOOK>,
            budget);
    }
    *slot = context;
    return context;
}

uint32_t zrx_engine(const zarno_regex_program *program) {
    return (program->shape & ZARNO_REGEX_SHAPE_INTERPRET) != 0 ? PCRE2_NO_JIT : 0;
}

// The probe on a subject of `length` bytes: its steps may scan about 2^kProbeScanBits bytes, within
// ZARNO_REGEX_PROBE_MOST and the documented limit. Powers of two: this runs on every match.
uint32_t zrx_probe(uint64_t length) {
    const int bits = 63 - __builtin_clzll(length + 1);  // length + 1 >= 2^bits
    const int shift = kProbeScanBits - bits;
    const uint64_t steps = shift > 0 ? uint64_t{1} << shift : 1;
    return steps < ZARNO_REGEX_PROBE_MOST    ? ZARNO_REGEX_PROBE_MOST
           : steps > ZARNO_REGEX_MATCH_LIMIT ? ZARNO_REGEX_MATCH_LIMIT
                                             : static_cast<uint32_t>(steps);
}

// The widest window on such a subject: its positions' probes may scan 2^kWindowScanBits bytes.
uint64_t zrx_window_most(uint64_t length, uint32_t probe) {
    const int bits = 63 - __builtin_clzll(length + 1) + 63 - __builtin_clzll(probe);
    const uint64_t most = bits < kWindowScanBits ? uint64_t{1} << (kWindowScanBits - bits) : 1;
    return most < kWindowLeast ? kWindowLeast : most > kWindowMost ? kWindowMost : most;
}

bool zrx_in_set(const zarno_regex_program *program, unsigned char byte) {
    return (program->start_set[byte >> 3] & (1u << (byte & 7))) != 0;
}

bool zrx_candidate_byte(const zarno_regex_program *program, unsigned char byte) {
    switch (program->start_kind) {
        case ZARNO_REGEX_START_BYTE:
            return byte == program->start_byte;
        case ZARNO_REGEX_START_LETTER:
            // A byte ORed with 0x20 is the lower-case letter for that letter in either case only.
            return (byte | 0x20) == program->start_byte;
        default:
            return zrx_in_set(program, byte);
    }
}

#if defined(__SSE2__)
// The candidates among the sixteen bytes at `bytes`, a bit each (BYTE, LETTER and FEW).
uint32_t zrx_candidate_mask(const zarno_regex_program *program, const char *bytes) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
    __m128i hits;
    if (program->start_kind == ZARNO_REGEX_START_FEW) {
        hits = _mm_setzero_si128();
        for (uint32_t i = 0; i < program->start_count; ++i) {
            hits = _mm_or_si128(
                hits,
                _mm_cmpeq_epi8(text, _mm_set1_epi8(static_cast<char>(program->start_bytes[i]))));
        }
    } else {
        const __m128i folded = program->start_kind == ZARNO_REGEX_START_LETTER
                                   ? _mm_or_si128(text, _mm_set1_epi8(0x20))
                                   : text;
        hits = _mm_cmpeq_epi8(folded, _mm_set1_epi8(static_cast<char>(program->start_byte)));
    }
    return static_cast<uint32_t>(_mm_movemask_epi8(hits));
}
#endif

// The position of the `nth` (from 1) place at or after `at` where a match may start, or
// `length` + 1 when there are fewer.
uint64_t zrx_find_candidate(const zarno_regex_program *program, const char *subject,
                            uint64_t length, uint64_t at, uint64_t nth) {
    if (program->start_kind == ZARNO_REGEX_START_ANY) {
        return at <= length && length - at >= nth - 1 ? at + nth - 1 : length + 1;
    }
    if (program->start_kind == ZARNO_REGEX_START_LINE) {
        for (; at <= length; ++at) {
            if (at > 0 && subject[at - 1] != '\n') {
                const void *found = std::memchr(subject + at, '\n', length - at);
                if (found == nullptr) {
                    break;
                }
                at = static_cast<uint64_t>(static_cast<const char *>(found) - subject) + 1;
            }
            if (--nth == 0) {
                return at;
            }
        }
        return length + 1;
    }
#if defined(__SSE2__)
    if (program->start_kind != ZARNO_REGEX_START_SET) {
        for (; at + 16 <= length; at += 16) {
            uint32_t mask = zrx_candidate_mask(program, subject + at);
            const auto count = static_cast<uint64_t>(__builtin_popcount(mask));
            if (count >= nth) {
                while (--nth > 0) {
                    mask &= mask - 1;
                }
                return at + static_cast<uint64_t>(__builtin_ctz(mask));
            }
            nth -= count;
        }
    }
#endif
    for (; at < length; ++at) {
        if (zrx_candidate_byte(program, static_cast<unsigned char>(subject[at])) && --nth == 0) {
            return at;
        }
    }
    return length + 1;
}

bool zrx_escalates(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT ||
           rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT;
}

bool zrx_continuation(const char *subject, uint64_t at) {
    return (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80;
}

// The first character start at or after `at` (the end of the subject is one).
uint64_t zrx_next_start(const char *subject, uint64_t length, uint64_t at) {
    while (at < length && zrx_continuation(subject, at)) {
        ++at;
    }
    return at;
}

// The match options JIT code takes itself: pcre2_match leaves a match with any other (ANCHORED
// at match time, NO_JIT, partial matching) to its interpreter.
constexpr uint32_t kJitOptions = PCRE2_NOTBOL | PCRE2_NOTEOL | PCRE2_NOTEMPTY |
                                 PCRE2_NOTEMPTY_ATSTART | PCRE2_NO_UTF_CHECK;

// Whether pcre2_match would only check what it is handed and then call the program's JIT
// code, which may then be called straight: the text is known to be UTF-8 (NO_UTF_CHECK), the
// offset lies within it, and the options are the JIT code's.
inline bool zrx_jit_direct(const zarno_regex_program *program, const char *subject,
                           uint64_t length, uint64_t from, uint32_t options) {
    return program->jit && (options & PCRE2_NO_UTF_CHECK) != 0 && (options & ~kJitOptions) == 0 &&
           from <= length && subject != nullptr;
}

// The program's own code from `from`, as pcre2_match runs it, the JIT code called straight
// where zrx_jit_direct allows. Everything else (the offset and match limits, the callout, the
// JIT stack) comes from the context either way.
int zrx_run(zarno_regex_budget *budget, const zarno_regex_program *program, const char *subject,
            uint64_t length, uint64_t from, uint32_t options, pcre2_match_data *data,
            pcre2_match_context *context) {
    const auto *bytes = reinterpret_cast<PCRE2_SPTR>(subject);
    if (zrx_jit_direct(program, subject, length, from, options)) {
        const int rc = pcre2_jit_match(program->code, bytes, length, from, options, data, context);
        if (rc != PCRE2_ERROR_JIT_BADOPTION) {
            return rc;
        }
    }
    budget->interpreted = true;
    return pcre2_match(program->code, bytes, length, from, options | zrx_engine(program), data,
                       context);
}

// What one budgeted search runs on.
struct zrx_search {
    zarno_regex_budget *budget;
    const zarno_regex_program *program;
    const char *subject;
    uint64_t length;
    uint32_t options;
    pcre2_match_data *data;

    // The plain code under the probe, starting a match at `from` up to `last` at most
    // (PCRE2_UNSET: anywhere).
    int plain(uint64_t from, uint64_t last) const {
        pcre2_set_offset_limit(budget->plain, last);
        return zrx_run(budget, program, subject, length, from, options, data, budget->plain);
    }

    // The counting twin under the documented match limit, the clock read in its callouts.
    // Where JIT code runs out of stack, and always for a pattern that runs in the interpreter,
    // the interpreter runs it with its frames bounded by the heap limit in place of the depth
    // limit (a depth limit would refuse exactly the deep matches that sent it here).
    int counted(uint64_t from, uint64_t last) const {
        const pcre2_code *twin = zrx_twin(budget, program);
        if (twin == nullptr) {
            return PCRE2_ERROR_MATCHLIMIT;
        }
        pcre2_match_context *context = zrx_context(budget, zrx_context_kind::counted);
        if (context == nullptr) {
            return PCRE2_ERROR_NOMEMORY;
        }
        const auto *bytes = reinterpret_cast<PCRE2_SPTR>(subject);
        pcre2_set_offset_limit(context, last);
        budget->interpreted = true;
        if ((program->shape & ZARNO_REGEX_SHAPE_INTERPRET) == 0) {
            const int rc = pcre2_match(twin, bytes, length, from, options, data, context);
            if (rc != PCRE2_ERROR_JIT_STACKLIMIT) {
                return rc;
            }
        }
        pcre2_set_depth_limit(context, UINT32_MAX);
        pcre2_set_heap_limit(context, static_cast<uint32_t>(zrx_deep_bytes() / 1024));
        const int rc =
            pcre2_match(twin, bytes, length, from, options | PCRE2_NO_JIT, data, context);
        uint32_t heap = UINT32_MAX;
        (void)pcre2_config(PCRE2_CONFIG_HEAPLIMIT, &heap);
        pcre2_set_depth_limit(context, ZARNO_REGEX_DEPTH_LIMIT);
        pcre2_set_heap_limit(context, heap);
        return rc;
    }

    // A guarded pattern over the rest of the subject in one call, as a plain JIT match runs it;
    // where JIT code runs out of stack, counted.
    int guarded(uint64_t from) const {
        pcre2_match_context *context = budget->plain;
        if (budget->probe != ZARNO_REGEX_MATCH_LIMIT) {
            pcre2_set_match_limit(context, ZARNO_REGEX_MATCH_LIMIT);
            budget->probe = ZARNO_REGEX_MATCH_LIMIT;
        }
        pcre2_set_offset_limit(context, PCRE2_UNSET);
        const int rc = zrx_run(budget, program, subject, length, from, options, data, context);
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            return counted(from, PCRE2_UNSET);
        }
        return rc;
    }

    // A plain run over the start positions [lo, hi] ran into the probe. The position that did
    // is found by halving the range, each half run plainly, and runs counted alone; the
    // positions after it run plainly again. Where a plain run proves dear, running it again
    // to halve would cost more than counting: the rest of the range runs counted at once.
    // Answers a match, PCRE2_ERROR_NOMATCH for none in [lo, hi], or a failure.
    int slow(uint64_t lo, uint64_t hi) const {
        for (;;) {
            uint64_t top = hi;  // a plain run over [lo, top] runs into the probe
            bool dear = false;
            while (zrx_next_start(subject, length, lo + 1) <= top && !dear) {
                const uint64_t mid = lo + (top - lo) / 2;
                const uint64_t began = zrx_now();
                const int rc = plain(lo, mid);
                const uint64_t now = zrx_now();
                dear = now - began >= kDearRunNs;
                if (!zrx_in_time(budget, now)) {
                    return ZARNO_REGEX_ERROR_TIME;
                }
                if (rc == PCRE2_ERROR_NOMATCH) {
                    const uint64_t next = zrx_next_start(subject, length, mid + 1);
                    if (next > top) {
                        dear = true;  // cannot be: leave it to counting
                    } else {
                        lo = next;
                    }
                } else if (zrx_escalates(rc)) {
                    top = mid;
                } else {
                    return rc;
                }
            }
            const int rc = counted(lo, top);
            if (rc != PCRE2_ERROR_NOMATCH) {
                return rc;
            }
            lo = zrx_next_start(subject, length, top + 1);
            if (lo > hi || top >= length) {
                return PCRE2_ERROR_NOMATCH;
            }
            const int rest = plain(lo, hi);
            if (!zrx_escalates(rest)) {
                return rest;
            }
        }
    }
};

uint64_t zrx_match_start(int rc, pcre2_match_data *data, uint64_t from, uint64_t otherwise) {
    if (rc < 0) {
        return otherwise;
    }
    const uint64_t start = pcre2_get_ovector_pointer(data)[0];
    return start >= from ? start : from;
}

}  // namespace

uint64_t zarno_regex_memory_room(void) {
    return ov_memory_room();
}

void zarno_regex_memory_room_set(uint64_t bytes) {
    ov_memory_room_set(bytes);
}

uint64_t zarno_regex_time_limit(void) {
    const uint64_t set = time_limit_override.load(std::memory_order_relaxed);
    return set != 0 ? set : ZARNO_REGEX_TIME_LIMIT_NS;
}

void zarno_regex_time_limit_set(uint64_t nanoseconds) {
    time_limit_override.store(nanoseconds, std::memory_order_relaxed);
}

uint64_t zarno_regex_budget_clock(void) {
    return zrx_now();
}

void zarno_regex_budget_credit(zarno_regex_budget *budget, uint64_t nanoseconds) {
    budget->allowance =
        nanoseconds > UINT64_MAX - budget->allowance ? UINT64_MAX : budget->allowance + nanoseconds;
    budget->next_look =
        nanoseconds > UINT64_MAX - budget->next_look ? UINT64_MAX : budget->next_look + nanoseconds;
}

bool zarno_regex_budget_init(zarno_regex_budget *budget) {
    const uint64_t now = zrx_now();
    budget->started = now;
    budget->allowance = zarno_regex_time_limit();
    budget->streamed = 0;
    budget->cpu_base = 0;
    budget->cpu_read = false;
    budget->next_look = now + budget->allowance;
    budget->last_look = now;
    budget->window = kFirstWindow;
    budget->pending = 0;
    budget->callouts = 0;
    budget->guards = 0;
    budget->spent = false;
    budget->widest = 0;
    budget->sized = UINT64_MAX;  // no subject has as many bytes
    budget->sized_most = 0;
    budget->sized_probe = 0;
    budget->probe = 0;
    budget->plain = nullptr;
    budget->counted = nullptr;
    budget->twin = nullptr;
    budget->twin_of = nullptr;
    budget->interpreted = false;
    return zrx_context(budget, zrx_context_kind::plain) != nullptr;
}

void zarno_regex_budget_free(zarno_regex_budget *budget) {
    zrx_spares *spares = budget->plain != nullptr ? t_spare.held() : nullptr;
    if (spares != nullptr && spares->context == nullptr) {
        spares->context = budget->plain;
    } else {
        pcre2_match_context_free(budget->plain);
    }
    pcre2_match_context_free(budget->counted);
    pcre2_code_free(budget->twin);
    budget->plain = nullptr;
    budget->counted = nullptr;
    budget->twin = nullptr;
    budget->twin_of = nullptr;
    budget->spent = true;
    if (budget->widest > kKeepStackUpTo && t_stack.stack != nullptr) {
        pcre2_jit_stack_free(t_stack.stack);
        t_stack.stack = nullptr;
        t_stack_ready = nullptr;
    }
    budget->widest = 0;
}

pcre2_match_data *zarno_regex_spare_data_take(uint32_t pairs) {
    zrx_spares *spares = t_spare.spares;
    if (spares == nullptr || spares->data == nullptr || spares->pairs != pairs) {
        return nullptr;
    }
    pcre2_match_data *data = spares->data;
    spares->data = nullptr;
    return data;
}

void zarno_regex_spare_data_keep(pcre2_match_data *data, uint32_t pairs) {
    if (data == nullptr) {
        return;
    }
    zrx_spares *spares = t_spare.held();
    if (spares != nullptr && spares->data == nullptr) {
        spares->data = data;
        spares->pairs = pairs;
    } else {
        pcre2_match_data_free(data);
    }
}

void zarno_regex_budget_grant(zarno_regex_budget *budget, uint64_t bytes) {
    const uint64_t before = budget->streamed;
    budget->streamed = bytes > UINT64_MAX - before ? UINT64_MAX : before + bytes;
    const uint64_t limit = ZARNO_REGEX_SUBJECT_LIMIT;
    const uint64_t beyond = budget->streamed > limit ? budget->streamed - limit : 0;
    const uint64_t earlier = before > limit ? before - limit : 0;
    const uint64_t earned = beyond - earlier > UINT64_MAX / ZARNO_REGEX_STREAM_NS_PER_BYTE
                                ? UINT64_MAX
                                : (beyond - earlier) * ZARNO_REGEX_STREAM_NS_PER_BYTE;
    budget->allowance =
        earned > UINT64_MAX - budget->allowance ? UINT64_MAX : budget->allowance + earned;
}

pcre2_code *zarno_regex_compile(const char *pattern, uint64_t length, uint32_t options,
                                uint32_t *shape, bool *guarded, int *error_code,
                                PCRE2_SIZE *error_offset) {
    const auto *bytes = reinterpret_cast<PCRE2_SPTR>(pattern);
    pcre2_code *code = nullptr;
    *guarded = false;
    uint64_t at = 0;
    if (zarno_regex_guard_at(pattern, length, options, &at)) {
        std::string text;
        text.reserve(length + 4);
        text.append(pattern, at).append("(?C)").append(pattern + at, length - at);
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options,
                             error_code, error_offset, nullptr);
        *guarded = code != nullptr;
    }
    if (code == nullptr) {
        code = pcre2_compile(bytes, length, options, error_code, error_offset, nullptr);
        if (code == nullptr) {
            return nullptr;
        }
    }
    *shape = zarno_regex_shape_of(code, pattern, length);
    if ((*shape & (ZARNO_REGEX_SHAPE_INTERPRET | ZARNO_REGEX_SHAPE_WHOLE |
                   ZARNO_REGEX_SHAPE_ANCHORED)) != 0) {
        *guarded = false;  // the guard is not reached first: windows or one position serve
    }
    zarno_regex_jit_compile(code, *shape);
    return code;
}

namespace {

// Marks the bytes whose longest runs a one-repeat pattern matches in ASCII text: the matches of
// its code, walked as FindAll walks them, in a text of the 128 ASCII bytes in order. Each must
// be a run that no other match touches (a repeat that is lazy or bounded would cut one in
// pieces), none may be empty, and none may report a group; otherwise false, with no byte
// marked, and PCRE2 finds the pattern's matches.
bool zrx_run_bytes(const pcre2_code *code, bool *marks) {
    char text[128];  // the ASCII bytes; run_bytes' upper half stays unmarked
    for (int i = 0; i < 128; ++i) {
        text[i] = static_cast<char>(i);
    }
    pcre2_match_data *data = pcre2_match_data_create_from_pattern(code, nullptr);
    if (data == nullptr) {
        return false;
    }
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(data);
    bool ok = true;
    uint64_t offset = 0;
    uint64_t last_end = UINT64_MAX;
    while (ok && offset < sizeof(text)) {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text), sizeof(text), offset,
                                   0, data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) {
            break;
        }
        ok = rc == 1 && ov[0] >= offset && ov[1] > ov[0] && ov[1] <= sizeof(text) &&
             ov[0] != last_end;
        if (ok) {
            for (uint64_t i = ov[0]; i < ov[1]; ++i) {
                marks[i] = true;
            }
            last_end = ov[1];
            offset = ov[1];
        }
    }
    pcre2_match_data_free(data);
    if (!ok) {
        std::memset(marks, 0, 256);
    }
    return ok;
}

}  // namespace

void zarno_regex_program_init(zarno_regex_program *program, const pcre2_code *code,
                              const char *pattern, uint64_t length, uint32_t options,
                              uint32_t shape, bool guarded) {
    *program = zarno_regex_program{code,  pattern, length, options, shape, guarded,
                                   false, ZARNO_REGEX_START_ANY, 0, 0, {}, {}, false, {}};
    size_t jit_size = 0;
    program->jit = code != nullptr && (shape & ZARNO_REGEX_SHAPE_INTERPRET) == 0 &&
                   (options & PCRE2_USE_OFFSET_LIMIT) != 0 &&
                   !(length >= 2 && pattern[0] == '(' && pattern[1] == '*') &&
                   pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
    // Under a CRLF newline "." refuses "\r" only before "\n", which the probe text of every
    // ASCII byte in order never shows: a byte's mark would then depend on its neighbour.
    uint32_t newline_kind = 0;
    if (code != nullptr && zarno_regex_one_repeat(pattern, length, options) &&
        pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline_kind) == 0 &&
        newline_kind != PCRE2_NEWLINE_CRLF) {
        program->runs = zrx_run_bytes(code, program->run_bytes);
    }
    uint32_t type = 0;
    uint32_t unit = 0;
    uint32_t newline = 0;
    const uint8_t *set = nullptr;
    if (code == nullptr || pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type) != 0) {
        return;
    }
    if (type == 1 && pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0 && unit < 256) {
        // PCRE2 does not say whether the unit is caseless; under (?i) it also tries the other
        // ASCII case, so a letter stands for both.
        const uint32_t lower = unit | 0x20;
        const bool letter = lower >= 'a' && lower <= 'z';
        program->start_kind = letter ? ZARNO_REGEX_START_LETTER : ZARNO_REGEX_START_BYTE;
        program->start_byte = static_cast<uint8_t>(letter ? lower : unit);
    } else if (type == 2 && pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline) == 0 &&
               newline == PCRE2_NEWLINE_LF) {
        program->start_kind = ZARNO_REGEX_START_LINE;
    } else if (type == 0 && pcre2_pattern_info(code, PCRE2_INFO_FIRSTBITMAP, &set) == 0 &&
               set != nullptr) {
        program->start_kind = ZARNO_REGEX_START_SET;
        std::memcpy(program->start_set, set, sizeof(program->start_set));
        // A few bytes are compared sixteen at a time.
        uint32_t count = 0;
        for (uint32_t byte = 0; byte < 256; ++byte) {
            if ((set[byte >> 3] & (1u << (byte & 7))) == 0) {
                continue;
            }
            if (count == sizeof(program->start_bytes)) {
                return;  // too many: the set serves
            }
            program->start_bytes[count++] = static_cast<uint8_t>(byte);
        }
        program->start_kind = ZARNO_REGEX_START_FEW;
        program->start_count = static_cast<uint8_t>(count);
    }
}

bool zarno_regex_is_execution_limit(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
           rc == PCRE2_ERROR_HEAPLIMIT || rc == ZARNO_REGEX_ERROR_TIME;
}

namespace {

// Every search but the quick one below.
[[gnu::noinline]] int zrx_search_windows(zarno_regex_budget *budget,
                                         const zarno_regex_program *program, const char *subject,
                                         uint64_t length, uint64_t offset, uint32_t options,
                                         pcre2_match_data *data) {
    if (length > budget->widest) {
        budget->widest = length;
    }
    zrx_search search{budget, program, subject, length, options, data};
    if (program->guarded && (options & PCRE2_ANCHORED) == 0 && offset <= length) {
        return search.guarded(offset);
    }
    if (length != budget->sized) {
        budget->sized = length;
        budget->sized_probe = zrx_probe(length);
        budget->sized_most = zrx_window_most(length, budget->sized_probe);
    }
    const uint32_t probe = budget->sized_probe;
    if (probe != budget->probe) {
        pcre2_set_match_limit(budget->plain, probe);
        budget->probe = probe;
    }
    if ((options & PCRE2_ANCHORED) != 0 || (program->shape & ZARNO_REGEX_SHAPE_ANCHORED) != 0 ||
        offset > length) {
        int rc = search.plain(offset, PCRE2_UNSET);
        if (zrx_escalates(rc)) {
            rc = search.counted(offset, PCRE2_UNSET);
        }
        (void)zrx_tick(budget, 1);
        return rc;
    }
    if ((program->shape & ZARNO_REGEX_SHAPE_WHOLE) != 0) {
        const int rc = search.counted(offset, PCRE2_UNSET);
        (void)zrx_tick(budget, zrx_match_start(rc, data, offset, length) - offset + 1);
        return rc;
    }
    // A subject whose every position fits the widest window runs as one: however dear its
    // positions, they cannot cost more than a window may.
    const uint64_t most = budget->sized_most;
    uint64_t from = offset;
    for (;;) {
        const uint64_t left =
            budget->window > budget->pending ? budget->window - budget->pending : 1;
        const uint64_t room = length - from < most ? length - from + 1 : most < left ? most : left;
        uint64_t last = length - from < room ? length : from + room - 1;
        // The first window is counted in bytes: it checks the text's UTF-8 from the caller's
        // offset, which PCRE2 tries even where a match must start a line, and, where matches
        // are frequent, holds one without a scan for the candidates ahead.
        if (from != offset && last < length && program->start_kind != ZARNO_REGEX_START_ANY) {
            // The window holds `room` positions where a match may start.
            from = zrx_find_candidate(program, subject, length, from, 1);
            if (from > length) {
                (void)zrx_tick(budget, 1);
                return PCRE2_ERROR_NOMATCH;
            }
            last =
                room > 1 ? zrx_find_candidate(program, subject, length, from + 1, room - 1) : from;
            last = last < length ? last : length;
        }
        int rc = search.plain(from, last);
        if (zrx_escalates(rc)) {
            search.options |= PCRE2_NO_UTF_CHECK;  // matching began, so the text was checked
            rc = search.slow(from, last);
        }
        if (rc >= 0) {
            (void)zrx_tick(budget, zrx_match_start(rc, data, from, last) - from + 1);
            return rc;
        }
        if (rc != PCRE2_ERROR_NOMATCH) {
            return rc;
        }
        // PCRE2 checked the text from `from` to its end, so later windows need not.
        search.options |= PCRE2_NO_UTF_CHECK;
        const bool on_time = zrx_tick(budget, last - from + 1);
        if (last >= length) {
            return PCRE2_ERROR_NOMATCH;
        }
        if (!on_time) {
            return ZARNO_REGEX_ERROR_TIME;
        }
        from = zrx_next_start(subject, length, last + 1);
    }
}

// The plain run over the rest of a text from `offset` ran into the probe.
[[gnu::noinline]] int zrx_search_slow(zarno_regex_budget *budget,
                                      const zarno_regex_program *program, const char *subject,
                                      uint64_t length, uint64_t offset, uint32_t options,
                                      pcre2_match_data *data) {
    const zrx_search search{budget, program, subject, length, options, data};
    return search.slow(offset, length);
}

// The search a loop over the matches of one text makes again and again: a windowed program
// with JIT code, on a text already checked and already sized by an earlier search of the
// call, whose rest fits one window. It is the first window of the general search, run with
// nothing worked out again; PCRE2_ERROR_JIT_BADOPTION (nothing done) leaves the search to it.
int zrx_search_rest(zarno_regex_budget *budget, const zarno_regex_program *program,
                    const char *subject, uint64_t length, uint64_t offset, uint32_t options,
                    pcre2_match_data *data) {
    pcre2_set_offset_limit(budget->plain, length);
    int rc = pcre2_jit_match(program->code, reinterpret_cast<PCRE2_SPTR>(subject), length, offset,
                             options, data, budget->plain);
    if (zrx_escalates(rc)) {
        rc = zrx_search_slow(budget, program, subject, length, offset, options, data);
    }
    if (rc >= 0) {
        (void)zrx_tick(budget, zrx_match_start(rc, data, offset, length) - offset + 1);
    } else if (rc == PCRE2_ERROR_NOMATCH) {
        (void)zrx_tick(budget, length - offset + 1);
    }
    return rc;
}

// Whether the budget is sized for a subject of `length` with the probe in place, for a program
// the quick search serves: windowed, unguarded, neither whole nor anchored.
bool zrx_sized_for(const zarno_regex_budget *budget, const zarno_regex_program *program,
                   uint64_t length) {
    return !program->guarded &&
           (program->shape & (ZARNO_REGEX_SHAPE_WHOLE | ZARNO_REGEX_SHAPE_ANCHORED)) == 0 &&
           length == budget->sized && budget->probe == budget->sized_probe;
}

// Whether the plain context, as the budget last set it, serves the scan's subject as the quick
// search above would: a windowed program with JIT code, and a budget sized for a subject of
// this length with the probe in place.
bool zrx_scan_ready(const zarno_regex_scan *scan) {
    const zarno_regex_budget *budget = scan->budget;
    const zarno_regex_program *program = scan->program;
    return program->jit && scan->subject != nullptr &&
           zrx_sized_for(budget, program, scan->length);
}

}  // namespace

void zarno_regex_scan_init(zarno_regex_scan *scan, zarno_regex_budget *budget,
                           const zarno_regex_program *program, const char *subject,
                           uint64_t length, pcre2_match_data *data, bool ascii) {
    *scan = zarno_regex_scan{budget, program, subject, length, data, nullptr, false, false,
                             ascii && program->runs && subject != nullptr, {0, 0}};
    scan->ovector = scan->runs ? scan->pair : pcre2_get_ovector_pointer(data);
}

namespace {

// The first byte at or after `at` whose mark is `marked`, or `length`. Eight bytes are taken at
// a time, their marks gathered into bits: where a word ends is as good as random, and a test
// per byte would guess it wrong once a word.
uint64_t zrx_run_edge(const bool *marks, const unsigned char *text, uint64_t at, uint64_t length,
                      bool marked) {
    const uint32_t flip = marked ? 0 : 0xFF;
    for (; length - at >= 8; at += 8) {
        uint32_t bits = 0;
        for (int i = 0; i < 8; ++i) {
            bits |= static_cast<uint32_t>(marks[text[at + i]]) << i;
        }
        bits ^= flip;
        if (bits != 0) {
            return at + static_cast<uint64_t>(__builtin_ctz(bits));
        }
    }
    while (at < length && marks[text[at]] != marked) {
        ++at;
    }
    return at;
}

// The next match of a pattern of runs in ASCII text, from `offset` (or only at it, anchored),
// with the positions it passed counted as a plain search counts them.
int zrx_scan_run(zarno_regex_scan *scan, uint64_t offset, uint32_t options) {
    const auto *text = reinterpret_cast<const unsigned char *>(scan->subject);
    const bool *marks = scan->program->run_bytes;
    const uint64_t length = scan->length;
    const uint64_t start =
        (options & PCRE2_ANCHORED) == 0 ? zrx_run_edge(marks, text, offset, length, true) : offset;
    if (start >= length || !marks[text[start]]) {
        (void)zrx_tick(scan->budget, length - offset + 1);
        return PCRE2_ERROR_NOMATCH;
    }
    const uint64_t end = zrx_run_edge(marks, text, start + 1, length, false);
    scan->pair[0] = start;
    scan->pair[1] = end;
    (void)zrx_tick(scan->budget, start - offset + 1);
    return 1;
}

}  // namespace

int zarno_regex_scan_match(zarno_regex_scan *scan, uint64_t offset, uint32_t options) {
    zarno_regex_budget *budget = scan->budget;
    const uint64_t length = scan->length;
    if (scan->runs) {
        if (budget->spent) {
            return ZARNO_REGEX_ERROR_TIME;
        }
        return offset <= length ? zrx_scan_run(scan, offset, options) : PCRE2_ERROR_BADOFFSET;
    }
    if (scan->direct && (options & ~kJitOptions) == 0 && (options & PCRE2_NO_UTF_CHECK) != 0 &&
        offset <= length && length - offset < budget->sized_most) {
        if (budget->spent) {
            return ZARNO_REGEX_ERROR_TIME;
        }
        if (!scan->limited) {
            pcre2_set_offset_limit(budget->plain, length);
            scan->limited = true;
        }
        int rc = pcre2_jit_match(scan->program->code, reinterpret_cast<PCRE2_SPTR>(scan->subject),
                                 length, offset, options, scan->data, budget->plain);
        if (zrx_escalates(rc)) {
            rc = zrx_search_slow(budget, scan->program, scan->subject, length, offset, options,
                                 scan->data);
            scan->limited = false;  // the slow search sets offset limits of its own
        }
        if (rc >= 0) {
            const uint64_t start = scan->ovector[0];
            (void)zrx_tick(budget, (start >= offset ? start : offset) - offset + 1);
            return rc;
        }
        if (rc == PCRE2_ERROR_NOMATCH) {
            (void)zrx_tick(budget, length - offset + 1);
            return rc;
        }
        if (rc != PCRE2_ERROR_JIT_BADOPTION) {
            return rc;
        }
    }
    const int rc = zarno_regex_budget_match(budget, scan->program, scan->subject, length, offset,
                                            options, scan->data);
    // The search may have set the plain context for windows or a subject of its own.
    scan->direct = zrx_scan_ready(scan);
    scan->limited = false;
    return rc;
}

int zarno_regex_budget_match(zarno_regex_budget *budget, const zarno_regex_program *program,
                             const char *subject, uint64_t length, uint64_t offset,
                             uint32_t options, pcre2_match_data *data) {
    if (budget->spent) {
        return ZARNO_REGEX_ERROR_TIME;
    }
    if (zrx_jit_direct(program, subject, length, offset, options) &&
        zrx_sized_for(budget, program, length) && length - offset < budget->sized_most) {
        const int rc = zrx_search_rest(budget, program, subject, length, offset, options, data);
        if (rc != PCRE2_ERROR_JIT_BADOPTION) {
            return rc;
        }
    }
    return zrx_search_windows(budget, program, subject, length, offset, options, data);
}
