// The regular-expression module's entry points for the interpreter: the REGEX built-ins, the
// natural-language ZARNOFIND built-in (handed on to the find engine) and the methods of
// compiled REGEX values. The find engine shares this module's error record.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"

struct zarno_regex_error {
    uint32_t size;  // set by zarno_regex_error_init
    uint32_t status;
    int32_t engine_code;  // the pattern engine's error number, 0 when none
    uint64_t offset;      // byte offset in the pattern
    char code[16];
    char *message;  // heap, owned by the record
};

zarno_regex_error *zarno_regex_error_init(zarno_regex_error *error);
void zarno_regex_error_free(zarno_regex_error *error);
const char *zarno_regex_status_name(uint32_t status);

bool zarno_regex_value_is(const ov_value *value);
// REGEXCOMPILE ... REGEXESCAPE and ZARNOFIND.
bool zarno_regex_is_builtin(const char *name);
[[nodiscard]] bool zarno_regex_builtin_invoke(ov_execution_context *context, const char *name,
                                              const ov_value *arguments, uint64_t count,
                                              ov_value *out, zarno_regex_error *error);
[[nodiscard]] bool zarno_regex_invoke(ov_execution_context *context, const ov_value *regex,
                                      const char *name, const ov_value *arguments, uint64_t count,
                                      ov_value *out, zarno_regex_error *error);

// The module as the interpreter sees it (regex_module.cpp).
struct ov_vm_module;
extern const ov_vm_module zarno_regex_module;
