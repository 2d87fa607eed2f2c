// The regular-expression module over PCRE2: flags and compilation, REGEX values, the match-based
// built-ins and methods, and the hand-off of ZARNOFIND to the find engine.
//
// UTF-8 is checked once per subject. PCRE2 checks from the start offset to the end of the
// subject on every match call, which would make a loop over the matches of one subject
// quadratic; the first call on a subject runs with the check (so a subject that is not UTF-8
// fails with PCRE2's code), and later calls skip it whenever they start on a character start.
// A subject of ASCII bytes alone, the common text, is known to be UTF-8 and never checked.
//
// All the matching of one operation runs under one time budget (regex_budget.h); a spent
// budget ends an operation as PCRE2's match limit does: ZRG1702 in the match-based built-ins
// and methods, ZRG1300 with PCRE2's message in REGEXREPLACE.
//
// A STRING pattern is compiled on its first use by a thread and kept, with the flags it was
// compiled under, in a small cache of that thread's most recently used patterns, as Python's
// re keeps its patterns: a loop that matches with the same STRING pattern compiles it once.
// Nothing a program sees changes: a pattern that does not compile is never kept and fails on
// every call, the limits are checked before the cache is asked, and a kept pattern answers as
// a fresh one would.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

#include "modules/file/file.h"
#include "modules/task_identity/native_type.h"
#include "vm/module_text.h"
#include "modules/regex/regex.h"
#include "modules/regex/regex_budget.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"
#include "runtime/utf8.h"
#include "vm/module_adapter.h"

namespace {

constexpr const char *kTypeName = "ZARNO.REGEX";

constexpr const char *kStatusNames[] = {
    "OK",           "INVALID_ARGUMENT", "TYPE_ERROR",      "INVALID_FLAGS",
    "COMPILE_ERROR", "MATCH_ERROR",     "REPLACE_ERROR",   "LIMIT_EXCEEDED",
    "FILE_ERROR",   "RESOURCE_CLOSED",  "OUT_OF_MEMORY",   "RUNTIME_ERROR",
};

std::atomic<zarno_regex_find_entry> find_engine{nullptr};

// The compiled state: the payload of a REGEX value, or a built-in's temporary.
struct zrx_compiled_regex {
    pcre2_code *code;
    char *pattern;  // NUL-terminated copy; may hold NUL bytes, the length rules
    uint64_t pattern_length;
    char flags[16];  // canonical flag text
    uint32_t options;
    zarno_regex_program program;  // how budgeted matching runs it (regex_budget.h)
    uint32_t pairs;               // ovector pairs its match data has: its groups and the match
    bool utf;
};

void zrx_error_set(zarno_regex_error *error, uint32_t status, int32_t engine_code,
                   uint64_t offset, const char *code, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

void zrx_error_set(zarno_regex_error *error, uint32_t status, int32_t engine_code,
                   uint64_t offset, const char *code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zarno_regex_error_vset(error, status, engine_code, offset, code, "regular-expression failure",
                           format, args);
    va_end(args);
}

bool zrx_string_value(const ov_value *value, const char **bytes, uint64_t *length) {
    if (value == nullptr || value->kind != OV_VALUE_STRING) {
        return false;
    }
    *bytes = ov_value_string_data(value);
    *length = ov_value_string_length(value);
    if (*bytes == nullptr) {
        *bytes = "";
    }
    return true;
}

void zrx_state_free(zrx_compiled_regex *state) {
    if (state != nullptr) {
        pcre2_code_free(state->code);
        std::free(state->pattern);
        std::free(state);
    }
}

void zrx_finalizer(void *payload, void *) {
    zrx_state_free(static_cast<zrx_compiled_regex *>(payload));
}

void pcre2_message(int code, char *buffer, size_t size, const char *fallback) {
    if (pcre2_get_error_message(code, reinterpret_cast<PCRE2_UCHAR *>(buffer), size) < 0 ||
        buffer[0] == '\0') {
        std::snprintf(buffer, size, "%s", fallback);
    }
}

zrx_compiled_regex *zrx_compile_options(const char *pattern, uint64_t length, uint32_t options,
                                        const char *canonical, zarno_regex_error *error);

// What is checked before a pattern is compiled: its presence and length, and the flag text (a
// value: NULL for none), read into compile options and the canonical text (16 bytes).
bool zrx_read_flags(const char *pattern, uint64_t length, const ov_value *flags,
                    uint32_t *options_out, char *canonical, zarno_regex_error *error) {
    if (pattern == nullptr) {
        zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000",
                      "a RegEx pattern is required");
        return false;
    }
    if (length > ZARNO_REGEX_PATTERN_LIMIT) {
        zrx_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, length, "ZRG1700",
                      "RegEx pattern exceeds the %u-byte limit", ZARNO_REGEX_PATTERN_LIMIT);
        return false;
    }
    if (flags == nullptr) {
        *options_out = PCRE2_UTF | PCRE2_UCP;  // as the empty flag text reads
        std::memcpy(canonical, "u", 2);
        return true;
    }
    const char *flag_text = "";
    uint64_t flag_length = 0;
    if (!zrx_string_value(flags, &flag_text, &flag_length)) {
        zrx_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                      "RegEx flags must be a STRING");
        return false;
    }
    uint32_t options = 0;
    uint64_t bad = 0;
    if (!zarno_regex_parse_flags(flag_text, flag_length, &options, canonical, &bad)) {
        if (bad >= flag_length) {
            zrx_error_set(error, ZARNO_REGEX_INVALID_FLAGS, 0, 0, "ZRG1003",
                          "RegEx flags 'a' and 'u' are mutually exclusive");
        } else {
            const auto byte = static_cast<unsigned char>(flag_text[bad]);
            zrx_error_set(error, ZARNO_REGEX_INVALID_FLAGS, byte, bad, "ZRG1003",
                          "unknown RegEx flag '%c' at byte %zu; expected u, a, i, m, s, x, U, or n",
                          byte >= ' ' && byte <= '~' ? static_cast<char>(byte) : '?',
                          static_cast<size_t>(bad + 1));
        }
        return false;
    }
    *options_out = options;
    return true;
}

// Compiles pattern bytes under an optional flag text (a value: NULL for none).
zrx_compiled_regex *zrx_compile_bytes(const char *pattern, uint64_t length, const ov_value *flags,
                                      zarno_regex_error *error) {
    uint32_t options = 0;
    char canonical[16];
    if (!zrx_read_flags(pattern, length, flags, &options, canonical, error)) {
        return nullptr;
    }
    return zrx_compile_options(pattern, length, options, canonical, error);
}

// Compiles pattern bytes under compile options already read from a flag text.
zrx_compiled_regex *zrx_compile_options(const char *pattern, uint64_t length, uint32_t options,
                                        const char *canonical, zarno_regex_error *error) {
    int code = 0;
    PCRE2_SIZE at = 0;
    options |= ZARNO_REGEX_COMPILE_OPTIONS;
    uint32_t shape = 0;
    bool guarded = false;
    pcre2_code *compiled =
        zarno_regex_compile(pattern, length, options, &shape, &guarded, &code, &at);
    if (compiled == nullptr) {
        char message[256];
        pcre2_message(code, message, sizeof(message), "unknown PCRE2 compilation failure");
        zrx_error_set(error, ZARNO_REGEX_COMPILE_ERROR, code, at, "ZRG1100",
                      "invalid regular expression at byte %zu: %s", static_cast<size_t>(at + 1),
                      message);
        return nullptr;
    }
    auto *state = static_cast<zrx_compiled_regex *>(std::calloc(1, sizeof(zrx_compiled_regex)));
    if (state == nullptr) {
        pcre2_code_free(compiled);
        zrx_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                      "cannot allocate compiled RegEx state");
        return nullptr;
    }
    state->code = compiled;
    state->pattern = static_cast<char *>(std::malloc(length + 1));
    if (state->pattern == nullptr) {
        zrx_state_free(state);
        zrx_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                      "cannot retain the RegEx pattern");
        return nullptr;
    }
    std::memcpy(state->pattern, pattern, length);
    state->pattern[length] = '\0';
    state->pattern_length = length;
    std::memcpy(state->flags, canonical, sizeof(state->flags));
    state->options = options;
    zarno_regex_program_init(&state->program, state->code, state->pattern, length, options, shape,
                             guarded);
    uint32_t groups = 0;
    (void)pcre2_pattern_info(state->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    state->pairs = groups + 1;
    state->utf = true;
    return state;
}

// The calling thread's most recently used STRING patterns, compiled. The oldest gives way to a
// new one; the states are freed with the thread.
constexpr size_t kCachedPatterns = 16;

struct zrx_pattern_cache {
    struct entry {
        zrx_compiled_regex *state = nullptr;
        uint64_t used = 0;  // `clock` when last used
    };
    entry entries[kCachedPatterns];
    uint64_t clock = 0;
    size_t last = 0;  // the entry used last, asked first: a loop asks for one pattern

    ~zrx_pattern_cache() {
        for (entry &e : entries) {
            zrx_state_free(e.state);
        }
    }
};

thread_local zrx_pattern_cache t_patterns;

// The compiled state of a STRING pattern under its flags, from the thread's cache or compiled
// and kept there; borrowed until the thread's next STRING pattern.
const zrx_compiled_regex *zrx_cached(const char *pattern, uint64_t length, const ov_value *flags,
                                     zarno_regex_error *error) {
    uint32_t options = 0;
    char canonical[16];
    if (!zrx_read_flags(pattern, length, flags, &options, canonical, error)) {
        return nullptr;
    }
    options |= ZARNO_REGEX_COMPILE_OPTIONS;
    zrx_pattern_cache &cache = t_patterns;
    auto holds = [&](const zrx_compiled_regex *state) {
        return state != nullptr && state->options == options && state->pattern_length == length &&
               (length == 0 || std::memcmp(state->pattern, pattern, length) == 0);
    };
    if (holds(cache.entries[cache.last].state)) {
        return cache.entries[cache.last].state;
    }
    size_t oldest = 0;
    for (size_t i = 0; i < kCachedPatterns; ++i) {
        zrx_pattern_cache::entry &e = cache.entries[i];
        if (holds(e.state)) {
            e.used = ++cache.clock;
            cache.last = i;
            return e.state;
        }
        const zrx_pattern_cache::entry &o = cache.entries[oldest];
        if (e.state == nullptr || (o.state != nullptr && e.used < o.used)) {
            oldest = i;
        }
    }
    zrx_compiled_regex *state = zrx_compile_options(pattern, length, options, canonical, error);
    if (state == nullptr) {
        return nullptr;
    }
    zrx_state_free(cache.entries[oldest].state);
    cache.entries[oldest].state = state;
    cache.entries[oldest].used = ++cache.clock;
    cache.last = oldest;
    return state;
}

bool zrx_create_resource(ov_execution_context *context, zrx_compiled_regex *state, ov_value *out,
                         zarno_regex_error *error) {
    if (context == nullptr) {
        zrx_state_free(state);
        zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000",
                      "cannot create compiled REGEX without an execution context");
        return false;
    }
    ov_native_resource_info info{};
    info.size = sizeof(info);
    info.type_name = kTypeName;
    info.payload = state;
    info.finalizer = zrx_finalizer;
    info.affinity = OV_NATIVE_AFFINITY_ANY;
    ov_status status = OV_STATUS_OK;
    ov_value value = ov_native_resource_create(context, &info, &status);
    if (!zarno_regex_value_is(&value)) {
        ov_value_release(&value);
        zrx_state_free(state);
        zrx_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, static_cast<int32_t>(status), 0,
                      "ZRG1501", "cannot create compiled REGEX resource: %s",
                      ov_runtime_status_name(status));
        return false;
    }
    *out = value;
    return true;
}

// The state of a REGEX value; `typed`: the caller has checked that it is one. A closed value
// has no payload, so an open one is known by its payload alone.
zrx_compiled_regex *zrx_payload(const ov_value *value, zarno_regex_error *error,
                                bool typed = false) {
    if (!typed && !zarno_regex_value_is(value)) {
        zrx_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                      "expected a compiled REGEX value");
        return nullptr;
    }
    auto *state = static_cast<zrx_compiled_regex *>(ov_native_resource_payload(value));
    if (state != nullptr) {
        return state;
    }
    if (ov_native_resource_is_closed(value)) {
        zrx_error_set(error, ZARNO_REGEX_RESOURCE_CLOSED, 0, 0, "ZRG1500",
                      "compiled REGEX is already closed");
    } else {
        zrx_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, 0, 0, "ZRG1501",
                      "compiled REGEX is unavailable in the current runtime or thread");
    }
    return nullptr;
}

void match_failure(zarno_regex_error *error, int code, const char *what) {
    if (zarno_regex_limit_failure(error, code, 0, what)) {
        return;
    }
    char message[256];
    pcre2_message(code, message, sizeof(message), "unknown PCRE2 match failure");
    zrx_error_set(error, ZARNO_REGEX_MATCH_ERROR, code, 0, "ZRG1200", "%s failed: %s", what,
                  message);
}

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The match-time state of one operation: match data, the call's time budget, the subject, and
// whether the subject's UTF-8 has been checked already (an ASCII subject needs no check).
// The budget and the scan are set by prepare, which every operation calls first: a call on a
// short text would spend a good part of its set-up clearing them.
struct zrx_matcher {
    const zrx_compiled_regex *regex;
    pcre2_match_data *data = nullptr;
    zarno_regex_budget budget;
    zarno_regex_scan scan;
    const char *subject;
    uint64_t length;
    bool checked = false;

    zrx_matcher(const zrx_compiled_regex *compiled, const char *text, uint64_t text_length)
        : regex(compiled), subject(text), length(text_length) {}
    zrx_matcher(const zrx_matcher &) = delete;
    zrx_matcher &operator=(const zrx_matcher &) = delete;

    ~zrx_matcher() {
        if (budget.interpreted) {
            pcre2_match_data_free(data);
        } else {
            zarno_regex_spare_data_keep(data, regex->pairs);
        }
        zarno_regex_budget_free(&budget);
    }

    // `pairs_only`: the operation reads no more of a match than its pair from ovector().
    bool prepare(zarno_regex_error *error, bool pairs_only) {
        if (!zarno_regex_budget_init(&budget)) {
            zrx_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                          "cannot allocate RegEx match context");
            return false;
        }
        zarno_regex_budget_grant(&budget, length);
        checked = ov_ascii_prefix(subject, length) == length;
        data = zarno_regex_spare_data_take(regex->pairs);
        if (data == nullptr) {
            data = pcre2_match_data_create_from_pattern(regex->code, nullptr);
        }
        if (data == nullptr) {
            zrx_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                          "cannot allocate RegEx match workspace");
            return false;
        }
        zarno_regex_scan_init(&scan, &budget, &regex->program, subject, length, data,
                              checked && pairs_only);
        return true;
    }

    int match(uint64_t offset, uint32_t options) {
        if (checked && (offset >= length || !continuation(subject[offset]))) {
            options |= PCRE2_NO_UTF_CHECK;
        }
        const int rc = zarno_regex_scan_match(&scan, offset, options);
        if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) {
            checked = true;
        }
        return rc;
    }

    const PCRE2_SIZE *ovector() const { return scan.ovector; }
};

// The match loop of REGEXFINDALL and REGEXSPLIT, `visit(start, end, error)` called for each
// match. After an empty match at p the next call is anchored at p and may not be empty, so a
// non-empty match that starts where the empty one did is still found; when there is none the
// loop steps past the whole character at p.
template <typename Visit>
bool zrx_iterate(zrx_matcher &m, Visit visit, zarno_regex_error *error) {
    uint64_t offset = 0;
    uint32_t options = 0;
    bool previous_empty = false;
    uint64_t delivered = 0;
    const PCRE2_SIZE *ov = m.ovector();
    for (;;) {
        const int rc = m.match(offset, options);
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (previous_empty && offset < m.length) {
                ++offset;
                while (offset < m.length && continuation(m.subject[offset])) {
                    ++offset;
                }
                options = 0;
                previous_empty = false;
                continue;
            }
            return true;
        }
        if (rc < 0) {
            match_failure(error, rc, "regular-expression matching");
            return false;
        }
        const uint64_t start = ov[0];
        const uint64_t end = ov[1];
        if (end < start || end > m.length) {
            zrx_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, 0, 0, "ZRG1501",
                          "RegEx engine returned an invalid match range");
            return false;
        }
        if (delivered == ZARNO_REGEX_RESULT_LIMIT) {
            zrx_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, ZARNO_REGEX_RESULT_LIMIT,
                          "ZRG1703", "RegEx result exceeds the %u-match limit",
                          ZARNO_REGEX_RESULT_LIMIT);
            return false;
        }
        ++delivered;
        if (!visit(start, end, error)) {
            return false;
        }
        if (end > start) {
            offset = end;
            options = 0;
            previous_empty = false;
        } else if (start < m.length) {
            offset = start;
            options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
            previous_empty = true;
        } else {
            return true;
        }
    }
}

bool zrx_find_all(zrx_matcher &m, ov_value *out, zarno_regex_error *error) {
    ov_value array = ov_value_array();
    const char *subject = m.subject;
    auto visit = [&array, subject](uint64_t start, uint64_t end, zarno_regex_error *failure) {
        if (!ov_array_append(&array, ov_value_string_n(subject + start, end - start))) {
            zrx_error_set(failure, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                          "cannot append REGEXFINDALL() result");
            return false;
        }
        return true;
    };
    if (!zrx_iterate(m, visit, error)) {
        ov_value_release(&array);
        return false;
    }
    *out = array;
    return true;
}

bool zrx_split(zrx_matcher &m, ov_value *out, zarno_regex_error *error) {
    ov_value array = ov_value_array();
    const char *subject = m.subject;
    uint64_t previous = 0;
    auto visit = [&array, &previous, subject](uint64_t start, uint64_t end,
                                               zarno_regex_error *failure) {
        ov_value piece = start > previous ? ov_value_string_n(subject + previous, start - previous)
                                          : ov_value_string_n(nullptr, 0);
        if (!ov_array_append(&array, piece)) {
            zrx_error_set(failure, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                          "cannot append REGEXSPLIT() result");
            return false;
        }
        if (end > previous) {
            previous = end;
        }
        return true;
    };
    if (!zrx_iterate(m, visit, error)) {
        ov_value_release(&array);
        return false;
    }
    if (!ov_array_append(&array, ov_value_string_n(m.subject + previous, m.length - previous))) {
        ov_value_release(&array);
        zrx_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                      "cannot append final REGEXSPLIT() result");
        return false;
    }
    *out = array;
    return true;
}

// PCRE2 reads both branches of a conditional substitution (`${n:+set:unset}`, `${n:-default}`)
// when it meets one, before it uses either; an escape it cannot read there, or a backslash that
// ends the template, ends the substitution with the escape's compile-error code, which is
// positive, and with the template offset in place of the output length: the caller sees
// success and a result of bytes nobody wrote (PCRE2 10.42). Such a template is refused before
// the real substitution: it is read once on a stand-in match (the empty pattern on the empty
// subject), which reaches every outer conditional, and any answer but one substitution or a
// failure of its own is the misread escape. Escapes are read alike under every compile option
// the module uses besides UTF, so one stand-in serves every pattern.
bool zrx_template_misread(const char *with, uint64_t length) {
    if (std::memchr(with, '\\', length) == nullptr || std::memchr(with, ':', length) == nullptr) {
        return false;  // no conditional can hold an escape
    }
    static pcre2_code *const kStandIn = [] {
        int code = 0;
        PCRE2_SIZE at = 0;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(""), 0, PCRE2_UTF, &code, &at, nullptr);
    }();
    if (kStandIn == nullptr) {
        return true;  // cannot tell: refuse rather than risk it
    }
    PCRE2_UCHAR scratch[64];
    PCRE2_SIZE room = sizeof(scratch);
    const int rc = pcre2_substitute(
        kStandIn, reinterpret_cast<PCRE2_SPTR>(""), 0, 0,
        PCRE2_SUBSTITUTE_EXTENDED | PCRE2_SUBSTITUTE_UNSET_EMPTY | PCRE2_SUBSTITUTE_UNKNOWN_UNSET |
            PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
        nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(with), length, scratch, &room);
    return rc > 1;
}

// The output of REGEXREPLACE, grown by doubling up to the output limit.
struct zrx_output {
    char *data = nullptr;
    uint64_t used = 0;
    uint64_t capacity = 0;
    uint64_t needed = 0;  // the length an append that passed the limit asked for

    ~zrx_output() { std::free(data); }

    enum result { fits, too_long, no_memory };

    result append(const char *bytes, uint64_t count) {
        if (count > ZARNO_REGEX_SUBJECT_LIMIT - used) {
            needed = used + count;
            return too_long;
        }
        if (used + count > capacity) {
            uint64_t grown = capacity < 256 ? 256 : capacity;
            while (grown < used + count) {
                grown *= 2;
            }
            if (grown > ZARNO_REGEX_SUBJECT_LIMIT) {
                grown = ZARNO_REGEX_SUBJECT_LIMIT;
            }
            auto *bigger = static_cast<char *>(std::realloc(data, grown));
            if (bigger == nullptr) {
                return no_memory;
            }
            data = bigger;
            capacity = grown;
        }
        if (count > 0) {
            std::memcpy(data + used, bytes, count);
        }
        used += count;
        return fits;
    }
};

constexpr uint32_t kSubstituteOptions = PCRE2_SUBSTITUTE_EXTENDED | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                                        PCRE2_SUBSTITUTE_UNKNOWN_UNSET |
                                        PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;

// The template expanded for the match held in the matcher's match data, by PCRE2's own
// substitution (extended syntax) on that match: its result, the expansion in `scratch`.
int zrx_expand(zrx_matcher &m, const char *with, uint64_t with_length, std::string *scratch) {
    const auto *bytes = reinterpret_cast<PCRE2_SPTR>(m.subject);
    const auto *text = reinterpret_cast<PCRE2_SPTR>(with);
    constexpr uint32_t kOptions =
        kSubstituteOptions | PCRE2_SUBSTITUTE_MATCHED | PCRE2_SUBSTITUTE_REPLACEMENT_ONLY;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (scratch->size() < 64) {
            scratch->resize(64);
        }
        PCRE2_SIZE produced = scratch->size();
        auto *into = reinterpret_cast<PCRE2_UCHAR *>(scratch->data());
        // The code serves for its groups and names only, which the counting twin, which may
        // have found the match, shares.
        const int rc = pcre2_substitute(m.regex->code, bytes, m.length, 0, kOptions, m.data,
                                        nullptr, text, with_length, into, &produced);
        if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0 && produced <= ZARNO_REGEX_SUBJECT_LIMIT) {
            scratch->resize(produced);  // `produced` is the length needed, its NUL included
            continue;
        }
        if (rc >= 0) {
            scratch->resize(produced);
        }
        return rc;
    }
    return PCRE2_ERROR_NOMEMORY;
}

// Whether a template holds only literal text and numbered groups ($n, ${n} with up to five
// digits, $$ for a dollar): such a template is expanded without PCRE2 (zrx_expand_simple),
// which reads it alike; any other (escapes, names, marks, conditionals, a stray dollar) is left
// to PCRE2's substitution.
bool zrx_template_simple(const char *with, uint64_t length) {
    if (std::memchr(with, '\\', length) != nullptr) {
        return false;
    }
    for (uint64_t i = 0; i < length; ++i) {
        if (with[i] != '$') {
            continue;
        }
        uint64_t at = i + 1;
        if (at < length && with[at] == '$') {
            i = at;
            continue;
        }
        const bool braced = at < length && with[at] == '{';
        at += braced ? 1 : 0;
        const uint64_t digits = at;
        while (at < length && ov_ascii_is_digit(static_cast<unsigned char>(with[at]))) {
            ++at;
        }
        if (at == digits || at - digits > 5 || (braced && (at >= length || with[at] != '}'))) {
            return false;
        }
        i = braced ? at : at - 1;
    }
    return true;
}

// Appends the expansion of a simple template for the match `rc`, `ov` of the matcher: a group
// that is unset, or that the pattern does not have, gives nothing (as PCRE2 gives with the
// options the module uses).
zrx_output::result zrx_expand_simple(zrx_output *output, const char *with, uint64_t length,
                                     const char *subject, int rc, const PCRE2_SIZE *ov) {
    uint64_t i = 0;
    while (i < length) {
        uint64_t end = i;
        while (end < length && with[end] != '$') {
            ++end;
        }
        zrx_output::result written = output->append(with + i, end - i);
        if (written != zrx_output::fits || end == length) {
            return written;
        }
        i = end + 1;
        if (with[i] == '$') {
            written = output->append("$", 1);
            ++i;
        } else {
            const bool braced = with[i] == '{';
            i += braced ? 1 : 0;
            uint64_t group = 0;
            while (i < length && ov_ascii_is_digit(static_cast<unsigned char>(with[i]))) {
                group = group * 10 + static_cast<uint64_t>(with[i] - '0');
                ++i;
            }
            i += braced ? 1 : 0;  // the closing brace, which zrx_template_simple checked
            if (group < static_cast<uint64_t>(rc) && ov[2 * group] != PCRE2_UNSET &&
                ov[2 * group + 1] >= ov[2 * group]) {
                written =
                    output->append(subject + ov[2 * group], ov[2 * group + 1] - ov[2 * group]);
            }
        }
        if (written != zrx_output::fits) {
            return written;
        }
    }
    return zrx_output::fits;
}

// Every failure of the substitution, its execution limits and the time budget included.
void zrx_replace_failure(zarno_regex_error *error, int rc) {
    char message[256];
    pcre2_message(rc, message, sizeof(message), "invalid replacement");
    zrx_error_set(error, ZARNO_REGEX_REPLACE_ERROR, rc, 0, "ZRG1300", "REGEXREPLACE() failed: %s",
                  message);
}

// Every match replaced by the template, found as REGEXFINDALL finds them (PCRE2's global
// substitution walks alike: after an empty match, a non-empty one at the same position, else
// one character on, a CR LF pair as one where CR LF is a newline), so that the walk runs under
// the call's budget; the template is expanded by PCRE2 for each match. Output beyond the limit
// ends the call when it is reached, with the length asked for at that point in `offset`.
bool zrx_replace(const zrx_compiled_regex *regex, const char *subject, uint64_t length,
                 const ov_value *replacement, ov_value *out, zarno_regex_error *error) {
    const char *with = nullptr;
    uint64_t with_length = 0;
    if (!zrx_string_value(replacement, &with, &with_length)) {
        zrx_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                      "REGEXREPLACE() replacement must be a STRING");
        return false;
    }
    if (zrx_template_misread(with, with_length)) {
        zrx_replace_failure(error, PCRE2_ERROR_BADREPESCAPE);
        return false;
    }
    zrx_matcher m{regex, subject, length};
    if (!m.prepare(error, false)) {
        return false;
    }
    const bool simple = zrx_template_simple(with, with_length);
    uint32_t newline = 0;
    (void)pcre2_pattern_info(regex->code, PCRE2_INFO_NEWLINE, &newline);
    const bool crlf = newline == PCRE2_NEWLINE_CRLF || newline == PCRE2_NEWLINE_ANY ||
                      newline == PCRE2_NEWLINE_ANYCRLF;
    zrx_output output;
    std::string scratch;
    uint64_t offset = 0;
    uint64_t copied = 0;
    uint32_t options = 0;
    zrx_output::result written = zrx_output::fits;
    for (;;) {
        const int rc = m.match(offset, options);
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (options == 0 || offset >= length) {
                break;
            }
            uint64_t next = offset + 1;
            if (crlf && subject[offset] == '\r' && next < length && subject[next] == '\n') {
                ++next;
            }
            while (next < length && continuation(subject[next])) {
                ++next;
            }
            offset = next;
            options = 0;
            continue;
        }
        if (rc < 0) {
            zrx_replace_failure(error, rc);
            return false;
        }
        const PCRE2_SIZE *ov = m.ovector();
        const uint64_t start = ov[0];
        const uint64_t end = ov[1];
        if (end < start || start < offset || end > length) {
            zrx_replace_failure(error, PCRE2_ERROR_BADSUBSPATTERN);
            return false;
        }
        written = output.append(subject + copied, start - copied);
        if (written == zrx_output::fits && simple) {
            written = zrx_expand_simple(&output, with, with_length, subject, rc, ov);
        } else if (written == zrx_output::fits) {
            const int expanded = zrx_expand(m, with, with_length, &scratch);
            if (expanded < 0) {
                zrx_replace_failure(error, expanded);
                return false;
            }
            written = output.append(scratch.data(), scratch.size());
        }
        if (written != zrx_output::fits) {
            break;
        }
        copied = end;
        offset = end;
        if (start < end) {
            options = 0;
        } else if (end < length) {
            options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
        } else {
            break;
        }
    }
    if (written == zrx_output::fits) {
        written = output.append(subject + copied, length - copied);
    }
    if (written == zrx_output::too_long) {
        zrx_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, PCRE2_ERROR_NOMEMORY, output.needed,
                      "ZRG1704", "REGEXREPLACE() output exceeds the %u-byte limit",
                      ZARNO_REGEX_SUBJECT_LIMIT);
        return false;
    }
    if (written == zrx_output::no_memory) {
        zrx_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                      "cannot grow REGEXREPLACE() output");
        return false;
    }
    if (!ov_utf8_valid(output.data, output.used)) {
        zrx_error_set(error, ZARNO_REGEX_REPLACE_ERROR, 0, output.used, "ZRG1300",
                      "REGEXREPLACE() failed: the result is not valid UTF-8");
        return false;
    }
    if (!ov_value_string_in(nullptr, output.data, output.used, out)) {
        zrx_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                      "cannot allocate REGEXREPLACE() result");
        return false;
    }
    return true;
}

enum class operation { none, match, find, find_all, replace, split };

// Pattern and subject resolution and the match-based operations. `name` is how messages show
// the call; `flags` NULL: none given; `replacement` is the REPLACE argument (NULL for the
// others); `compiled`: the state of `pattern`, a REGEX value a method already resolved, or NULL.
bool zrx_operation(ov_execution_context *context, operation op, const char *name,
                   const ov_value *pattern, const ov_value *subject, const ov_value *flags,
                   const ov_value *replacement, ov_value *out, zarno_regex_error *error,
                   const zrx_compiled_regex *compiled = nullptr) {
    if (op == operation::none) {
        zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000",
                      "unsupported RegEx operation '%s'", name);
        return false;
    }
    const zrx_compiled_regex *regex = compiled;
    if (regex != nullptr) {
        // a method's receiver, resolved by the method call (which takes no flags)
    } else if (pattern != nullptr && zarno_regex_value_is(pattern)) {
        if (flags != nullptr) {
            zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1001",
                          "%s() cannot apply flags to an already compiled REGEX", name);
            return false;
        }
        regex = zrx_payload(pattern, error);
        if (regex == nullptr) {
            return false;
        }
    } else if (pattern != nullptr && pattern->kind == OV_VALUE_STRING) {
        regex = zrx_cached(ov_value_string_data(pattern), ov_value_string_length(pattern), flags,
                           error);
        if (regex == nullptr) {
            return false;
        }
    } else {
        zrx_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                      "%s() pattern must be a STRING or compiled REGEX", name);
        return false;
    }
    ov_value read = ov_value_null();
    const char *text = nullptr;
    uint64_t length = 0;
    bool ok = true;
    if (subject == nullptr) {
        zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000",
                      "a STRING or FILE RegEx subject is required");
        ok = false;
    } else if (subject->kind == OV_VALUE_STRING) {
        zrx_string_value(subject, &text, &length);
    } else if (zarno_file_value_is(subject)) {
        zarno_file_error file_error;
        zarno_file_error_init(&file_error);
        if (!zarno_file_builtin_invoke(context, "READ", subject, 1, &read, &file_error)) {
            zrx_error_set(error, ZARNO_REGEX_FILE_ERROR, file_error.system_error, 0, "ZRG1400",
                          "cannot read RegEx FILE subject: %s",
                          file_error.message != nullptr && file_error.message[0] != '\0'
                              ? file_error.message
                              : zarno_file_status_name(file_error.status));
            ok = false;
        } else if (read.kind != OV_VALUE_STRING) {
            zrx_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, 0, 0, "ZRG1400",
                          "FILE read did not return text");
            ok = false;
        } else {
            zrx_string_value(&read, &text, &length);
        }
        zarno_file_error_free(&file_error);
    } else {
        zrx_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                      "RegEx subject must be STRING or FILE, received %s",
                      ov_value_kind_name(subject->kind));
        ok = false;
    }
    if (ok && length > ZARNO_REGEX_SUBJECT_LIMIT) {
        zrx_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, length, "ZRG1701",
                      "RegEx subject exceeds the %u-byte limit", ZARNO_REGEX_SUBJECT_LIMIT);
        ok = false;
    }
    if (ok) {
        if (op == operation::replace) {
            ok = zrx_replace(regex, text, length, replacement, out, error);
        } else {
            zrx_matcher m{regex, text, length};
            ok = m.prepare(error, true);
            if (ok && (op == operation::match || op == operation::find)) {
                const int rc = m.match(0, 0);
                const char *what = op == operation::match ? "REGEXMATCH()" : "REGEXFIND()";
                if (rc == PCRE2_ERROR_NOMATCH) {
                    *out = op == operation::match ? ov_value_logical(0) : ov_value_null();
                } else if (rc < 0) {
                    match_failure(error, rc, what);
                    ok = false;
                } else if (op == operation::match) {
                    *out = ov_value_logical(1);
                } else {
                    const PCRE2_SIZE *ov = m.ovector();
                    const uint64_t start = ov[0] <= length ? ov[0] : length;
                    const uint64_t end = ov[1] >= start && ov[1] <= length ? ov[1] : start;
                    *out = ov_value_string_n(text + start, end - start);
                }
            } else if (ok && op == operation::find_all) {
                ok = zrx_find_all(m, out, error);
            } else if (ok) {
                ok = zrx_split(m, out, error);
            }
        }
    }
    ov_value_release(&read);
    return ok;
}

bool count_error(zarno_regex_error *error, const char *name, uint64_t low, uint64_t high) {
    if (low == high) {
        zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1001",
                      "%s() expects exactly %zu argument%s", name, static_cast<size_t>(low),
                      low == 1 ? "" : "s");
    } else {
        zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1001",
                      "%s() expects %zu to %zu arguments", name, static_cast<size_t>(low),
                      static_cast<size_t>(high));
    }
    return false;
}

bool zrx_escape(const ov_value *arguments, uint64_t count, const char *name, ov_value *out,
                zarno_regex_error *error) {
    if (count != 1) {
        return count_error(error, name, 1, 1);
    }
    const char *text = nullptr;
    uint64_t length = 0;
    if (!zrx_string_value(&arguments[0], &text, &length)) {
        zrx_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                      "REGEXESCAPE() expects a STRING");
        return false;
    }
    if (length > ZARNO_REGEX_PATTERN_LIMIT) {
        zrx_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, length, "ZRG1700",
                      "REGEXESCAPE() input exceeds the pattern limit");
        return false;
    }
    auto *buffer = static_cast<char *>(std::malloc(length * 2 + 1));
    if (buffer == nullptr) {
        zrx_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                      "cannot allocate REGEXESCAPE() result");
        return false;
    }
    uint64_t used = 0;
    for (uint64_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 && !ov_ascii_is_alnum(c) && c != '_') {
            buffer[used++] = '\\';
        }
        buffer[used++] = static_cast<char>(c);
    }
    *out = ov_value_string_n(buffer, used);
    std::free(buffer);
    return true;
}

void clear(zarno_regex_error *error, ov_value *out) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    if (error != nullptr) {
        std::free(error->message);
        const uint32_t size = error->size;
        std::memset(error, 0, sizeof(*error));
        error->size = size;
    }
}

}  // namespace

void zarno_regex_error_vset(zarno_regex_error *error, uint32_t status, int32_t engine_code,
                            uint64_t offset, const char *code, const char *fallback,
                            const char *format, va_list args) {
    if (error == nullptr) {
        return;
    }
    std::free(error->message);
    error->status = status;
    error->engine_code = engine_code;
    error->offset = offset;
    std::snprintf(error->code, sizeof(error->code), "%s", code != nullptr ? code : "ZRG1000");
    error->message = format != nullptr ? zarno_module_text::vformat(format, args) : nullptr;
    if (error->message == nullptr) {
        error->message = ov_try_strndup(fallback, std::strlen(fallback));
        if (format != nullptr) {
            error->status = ZARNO_REGEX_OUT_OF_MEMORY;
            std::snprintf(error->code, sizeof(error->code), "ZRG1600");
        }
    }
}

bool zarno_regex_limit_failure(zarno_regex_error *error, int rc, uint64_t offset,
                               const char *what) {
    if (zarno_regex_is_execution_limit(rc)) {
        zrx_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, rc, offset, "ZRG1702",
                      "%s exceeded the configured RegEx execution limit", what);
        return true;
    }
    return false;
}

zarno_regex_error *zarno_regex_error_init(zarno_regex_error *error) {
    if (error != nullptr) {
        std::memset(error, 0, sizeof(*error));
        error->size = sizeof(*error);
    }
    return error;
}

void zarno_regex_error_free(zarno_regex_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        std::memset(error, 0, sizeof(*error));
    }
}

const char *zarno_regex_status_name(uint32_t status) {
    return status < sizeof(kStatusNames) / sizeof(kStatusNames[0]) ? kStatusNames[status]
                                                                     : "UNKNOWN";
}

uint32_t zarno_regex_abi_version(void) {
    return 0x00010000;
}

bool zarno_regex_abi_is_compatible(uint32_t version) {
    return version == 0x00010000;
}

bool zarno_regex_parse_flags(const char *flags, uint64_t length, uint32_t *options,
                             char *canonical, uint64_t *bad_index) {
    // The letters in canonical order after the u/a lead, with their compile options.
    static const struct {
        char letter;
        uint32_t option;
    } kLetters[] = {
        {'i', PCRE2_CASELESS}, {'m', PCRE2_MULTILINE},    {'s', PCRE2_DOTALL},
        {'x', PCRE2_EXTENDED}, {'U', PCRE2_UNGREEDY},     {'n', PCRE2_NO_AUTO_CAPTURE},
    };
    bool ascii = false;
    bool unicode = false;
    bool set[6] = {};
    for (uint64_t i = 0; i < length; ++i) {
        const char c = flags[i];
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';' || c == '|') {
            continue;
        }
        if (c == 'u') {
            unicode = true;
            continue;
        }
        if (c == 'a') {
            ascii = true;
            continue;
        }
        bool known = false;
        for (size_t k = 0; k < 6; ++k) {
            if (kLetters[k].letter == c) {
                set[k] = known = true;
            }
        }
        if (!known) {
            *bad_index = i;
            return false;
        }
    }
    if (ascii && unicode) {
        *bad_index = length;
        return false;
    }
    uint32_t result = PCRE2_UTF | (ascii ? 0 : PCRE2_UCP);
    size_t used = 0;
    canonical[used++] = ascii ? 'a' : 'u';
    for (size_t k = 0; k < 6; ++k) {
        if (set[k]) {
            result |= kLetters[k].option;
            canonical[used++] = kLetters[k].letter;
        }
    }
    canonical[used] = '\0';
    *options = result;
    return true;
}

void zarno_regex_attach_find_engine(zarno_regex_find_entry entry) {
    find_engine.store(entry, std::memory_order_release);
}

bool zarno_regex_value_is(const ov_value *value) {
    return zarno_native_type_is(value, zrx_finalizer, kTypeName);
}

namespace {

using regex_function = bool (*)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                                ov_value *, zarno_regex_error *);

// What every built-in of the module checks first: the record cleared, *out NULL, and a call
// with an out value, a name and its arguments.
bool regex_call_begin(const char *name, const ov_value *arguments, uint64_t count, ov_value *out,
                      zarno_regex_error *error) {
    clear(error, out);
    if (out == nullptr || name == nullptr || (count > 0 && arguments == nullptr)) {
        zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000",
                      "invalid RegEx built-in invocation");
        return false;
    }
    return true;
}

// The function a row names: the call's checks, then the built-in's own work; a failure leaves
// no partial result behind.
template <regex_function Work>
bool regex_builtin(ov_execution_context *context, const char *name, const ov_value *arguments,
                   uint64_t count, ov_value *out, zarno_regex_error *error) {
    if (!regex_call_begin(name, arguments, count, out, error)) {
        return false;
    }
    const bool ok = Work(context, name, arguments, count, out, error);
    if (!ok) {
        ov_value_release(out);
    }
    return ok;
}

// ZARNOFIND goes on, unchanged, to the attached find engine.
bool regex_zarnofind(ov_execution_context *context, const char *, const ov_value *arguments,
                     uint64_t count, ov_value *out, zarno_regex_error *error) {
    const zarno_regex_find_entry entry = find_engine.load(std::memory_order_acquire);
    if (entry == nullptr) {
        zrx_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, 0, 0, "ZRG1000",
                      "the find engine is not attached");
        return false;
    }
    return entry(context, arguments, count, out, error);
}

bool regex_compile(ov_execution_context *context, const char *name, const ov_value *arguments,
                   uint64_t count, ov_value *out, zarno_regex_error *error) {
    if (count < 1 || count > 2) {
        return count_error(error, name, 1, 2);
    }
    if (arguments[0].kind != OV_VALUE_STRING) {
        zrx_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                      "REGEXCOMPILE() pattern must be a STRING");
        return false;
    }
    zrx_compiled_regex *state =
        zrx_compile_bytes(ov_value_string_data(&arguments[0]),
                          ov_value_string_length(&arguments[0]),
                          count == 2 ? &arguments[1] : nullptr, error);
    return state != nullptr && zrx_create_resource(context, state, out, error);
}

bool regex_escape(ov_execution_context *, const char *name, const ov_value *arguments,
                  uint64_t count, ov_value *out, zarno_regex_error *error) {
    return zrx_escape(arguments, count, name, out, error);
}

bool regex_replace(ov_execution_context *context, const char *name, const ov_value *arguments,
                   uint64_t count, ov_value *out, zarno_regex_error *error) {
    if (count < 3 || count > 4) {
        return count_error(error, name, 3, 4);
    }
    return zrx_operation(context, operation::replace, name, &arguments[0], &arguments[1],
                         count == 4 ? &arguments[3] : nullptr, &arguments[2], out, error);
}

// REGEXMATCH, REGEXFIND, REGEXFINDALL and REGEXSPLIT: pattern, subject and optional flags.
template <operation Op>
bool regex_match_operation(ov_execution_context *context, const char *name,
                           const ov_value *arguments, uint64_t count, ov_value *out,
                           zarno_regex_error *error) {
    if (count < 2 || count > 3) {
        return count_error(error, name, 2, 3);
    }
    return zrx_operation(context, Op, name, &arguments[0], &arguments[1],
                         count == 3 ? &arguments[2] : nullptr, nullptr, out, error);
}

constexpr zarno_adapt::builtin_row<regex_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, regex_builtin<function>},
#include "modules/regex/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

const ov_vm_builtin_entry zarno_regex_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function)                   \
    {id, zarno_adapt::record_builtin<zarno_regex_error, zarno_regex_error_init,              \
                                     zarno_regex_error_free, zarno_regex_status_name,        \
                                     regex_builtin<function>>},
#include "modules/regex/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_regex_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

bool zarno_regex_builtin_invoke(ov_execution_context *context, const char *name,
                                const ov_value *arguments, uint64_t count, ov_value *out,
                                zarno_regex_error *error) {
    if (const auto *row = zarno_adapt::row_for_name(kRows, name)) {
        return row->function(context, name, arguments, count, out, error);
    }
    if (regex_call_begin(name, arguments, count, out, error)) {
        zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000",
                      "unknown RegEx built-in '%s'", name);
    }
    return false;
}

bool zarno_regex_invoke(ov_execution_context *context, const ov_value *regex, const char *name,
                        const ov_value *arguments, uint64_t count, ov_value *out,
                        zarno_regex_error *error) {
    clear(error, out);
    if (context == nullptr || regex == nullptr || name == nullptr || out == nullptr ||
        (count > 0 && arguments == nullptr)) {
        zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1000",
                      "invalid compiled REGEX method invocation");
        return false;
    }
    if (!zarno_regex_value_is(regex)) {
        zrx_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                      "method receiver is not a compiled REGEX");
        return false;
    }
    // The methods that match first: they are the ones called in loops. `op` none: a method
    // of the value itself, told apart by `which`.
    enum class own { none, is_closed, close, pattern, flags };
    struct method {
        const char *name;
        uint64_t arguments;
        operation op;
        own which;
    };
    static const method kMethods[] = {
        {"FindAll", 1, operation::find_all, own::none}, {"IsMatch", 1, operation::match, own::none},
        {"Test", 1, operation::match, own::none},       {"Find", 1, operation::find, own::none},
        {"Split", 1, operation::split, own::none},      {"Replace", 2, operation::replace, own::none},
        {"IsClosed", 0, operation::none, own::is_closed},
        {"Close", 0, operation::none, own::close},
        {"Pattern", 0, operation::none, own::pattern},
        {"Flags", 0, operation::none, own::flags},
    };
    // A program names a method as it is written, so the exact spelling is looked for first,
    // by bytes; any other spelling of the same letters is as good.
    const method *found = nullptr;
    for (const method &m : kMethods) {
        if (name[0] == m.name[0] && std::strcmp(name, m.name) == 0) {
            found = &m;
            break;
        }
    }
    for (const method *m = kMethods; found == nullptr && m != std::end(kMethods); ++m) {
        if (ov_ascii_iequal(name, m->name)) {
            found = m;
        }
    }
    if (found == nullptr) {
        zrx_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1004",
                      "compiled REGEX has no method named '%s'", name);
        return false;
    }
    if (count != found->arguments) {
        return count_error(error, name, found->arguments, found->arguments);
    }
    if (found->which == own::is_closed) {
        *out = ov_value_logical(ov_native_resource_is_closed(regex) ? 1 : 0);
        return true;
    }
    if (found->which == own::close) {
        ov_value copy = *regex;
        const ov_status status = ov_native_resource_close(context, &copy);
        if (status != OV_STATUS_OK) {
            zrx_error_set(error, ZARNO_REGEX_RUNTIME_ERROR, static_cast<int32_t>(status), 0,
                          "ZRG1501", "cannot close compiled REGEX: %s",
                          ov_runtime_status_name(status));
            return false;
        }
        *out = ov_value_logical(1);
        return true;
    }
    const zrx_compiled_regex *state = zrx_payload(regex, error, true);
    if (state == nullptr) {
        return false;
    }
    if (found->which == own::pattern) {
        *out = ov_value_string_n(state->pattern, state->pattern_length);
        return true;
    }
    if (found->which == own::flags) {
        *out = ov_value_string(state->flags);
        return true;
    }
    const bool ok = zrx_operation(context, found->op, found->name, regex, &arguments[0], nullptr,
                                  count == 2 ? &arguments[1] : nullptr, out, error, state);
    if (!ok) {
        ov_value_release(out);
    }
    return ok;
}
