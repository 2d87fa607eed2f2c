// The regular-expression module's entry points for the interpreter: the REGEX built-ins, the
// natural-language ZARNOFIND built-in (handed on to the find engine) and the methods of
// compiled REGEX values. Patterns are PCRE2's, 8-bit, always in UTF mode. The find engine shares
// this module's error record, statuses and codes.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

struct zarno_regex_error {
    uint32_t size;  // set by zarno_regex_error_init
    uint32_t status;
    int32_t engine_code;  // what the failed step reported: a PCRE2 code, a flag byte, an errno
    uint64_t offset;      // a byte position or count belonging to the failure, else 0
    char code[16];        // "ZRG" and four digits; empty until a failure is recorded
    char *message;        // heap, owned by the record
};

enum zarno_regex_status : uint32_t {
    ZARNO_REGEX_OK = 0,
    ZARNO_REGEX_INVALID_ARGUMENT = 1,
    ZARNO_REGEX_TYPE_ERROR = 2,
    ZARNO_REGEX_INVALID_FLAGS = 3,
    ZARNO_REGEX_COMPILE_ERROR = 4,
    ZARNO_REGEX_MATCH_ERROR = 5,
    ZARNO_REGEX_REPLACE_ERROR = 6,
    ZARNO_REGEX_LIMIT_EXCEEDED = 7,
    ZARNO_REGEX_FILE_ERROR = 8,
    ZARNO_REGEX_RESOURCE_CLOSED = 9,
    ZARNO_REGEX_OUT_OF_MEMORY = 10,
    ZARNO_REGEX_RUNTIME_ERROR = 11,
};

// Limits shared with the find engine. The match and depth limits bound every PCRE2 match
// call; the others bound pattern text, subjects, delivered matches and produced text.
inline constexpr uint32_t ZARNO_REGEX_PATTERN_LIMIT = 65536;
inline constexpr uint32_t ZARNO_REGEX_SUBJECT_LIMIT = 67108864;
inline constexpr uint32_t ZARNO_REGEX_MATCH_LIMIT = 10000000;
inline constexpr uint32_t ZARNO_REGEX_DEPTH_LIMIT = 1000;
inline constexpr uint32_t ZARNO_REGEX_RESULT_LIMIT = 100000;

zarno_regex_error *zarno_regex_error_init(zarno_regex_error *error);
// Records a failure in place of the one before (NULL record: nothing): status, engine code,
// offset, code ("ZRG1000" when NULL) and the formatted message (`fallback` when `format` is
// NULL). When the message cannot be allocated the record holds `fallback` with status 10 and
// "ZRG1600".
void zarno_regex_error_vset(zarno_regex_error *error, uint32_t status, int32_t engine_code,
                            uint64_t offset, const char *code, const char *fallback,
                            const char *format, va_list args) __attribute__((format(printf, 7, 0)));
void zarno_regex_error_free(zarno_regex_error *error);
// A match that ran into an execution limit, whatever the entry point: PCRE2's match, depth or
// heap limit at one start position ("%s exceeded the configured RegEx execution limit"), or the
// call's time budget ("%s exceeded the RegEx time limit of %.3g seconds of processor time"),
// recorded with status 7, "ZRG1702", `engine_code` = `rc`, and `offset`. False, recording
// nothing, for any other result.
bool zarno_regex_limit_failure(zarno_regex_error *error, int rc, uint64_t offset, const char *what);
const char *zarno_regex_status_name(uint32_t status);
uint32_t zarno_regex_abi_version(void);  // 0x00010000
bool zarno_regex_abi_is_compatible(uint32_t version);

bool zarno_regex_value_is(const ov_value *value);
// REGEXCOMPILE ... REGEXESCAPE and ZARNOFIND.
bool zarno_regex_is_builtin(const char *name);
[[nodiscard]] bool zarno_regex_builtin_invoke(ov_execution_context *context, const char *name,
                                              const ov_value *arguments, uint64_t count,
                                              ov_value *out, zarno_regex_error *error);
[[nodiscard]] bool zarno_regex_invoke(ov_execution_context *context, const ov_value *regex,
                                      const char *name, const ov_value *arguments, uint64_t count,
                                      ov_value *out, zarno_regex_error *error);

// A flag text read as the module reads it: separators (tab, LF, CR, space, ",", ";", "|")
// skipped, the letters u a i m s x U n. On success OUT options holds PCRE2's compile options
// (UTF always) and OUT canonical the canonical text ("u" or "a", then i m s x U n as set; at
// least 16 bytes). On failure *bad_index is the offending byte's index, or the text's length
// when "a" and "u" were both given.
[[nodiscard]] bool zarno_regex_parse_flags(const char *flags, uint64_t length, uint32_t *options,
                                           char *canonical, uint64_t *bad_index);

// ZARNOFIND goes on, unchanged, to the entry attached here (the find engine, which builds on
// this module and so cannot be named by it). The registry attaches it before the first run;
// until then ZARNOFIND fails as a runtime error.
using zarno_regex_find_entry = bool (*)(ov_execution_context *context, const ov_value *arguments,
                                        uint64_t count, ov_value *out, zarno_regex_error *error);
void zarno_regex_attach_find_engine(zarno_regex_find_entry entry);

// The module as the interpreter sees it (regex_module.cpp), and the entries of its built-ins
// (regex.cpp, from builtins.def).
extern const ov_vm_module zarno_regex_module;
extern const ov_vm_builtin_entry zarno_regex_builtins[];
