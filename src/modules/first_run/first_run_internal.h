// Private interface of the first-run module's files.
//
// Invariants every file keeps:
// - Everything on disk is reached through the platform's private state
//   (runtime/platform/private_file.h), which refuses links and loose directories.
// - Failures are reported as a (code, message) pair of static texts; the result slot holds
//   NULL on every failure. Nothing is printed.
// - Secrets (prompt input, private file contents, the random bytes of temporary names) are
//   wiped before their memory is freed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm/builtin_error.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace zarno_first_run {

// Largest path and argument texts.
inline constexpr size_t kMaxTextArgumentBytes = 4096;

// Sets both texts of the pair (when given) and answers false, so that failures read
// `return fail(error, "ZFR1002", "...")`.
inline bool fail(zarno_builtin_error *error, const char *code, const char *message) {
    if (error != nullptr) {
        error->code = code;
        error->message = message;
    }
    return false;
}

// The bytes of a STRING value (no other kind), NULL for anything else.
const char *string_bytes(const ov_value *value, uint64_t *length_out);
// A STRING of at least `min` and at most `max` bytes without a NUL byte.
bool is_bounded_text(const ov_value *value, uint64_t min, uint64_t max);

// Well-formed UTF-8 without a NUL byte: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool utf8_text(const char *bytes, uint64_t length);

// A MAP of at most `most` entries whose keys are STRINGs of 1 to 64 bytes without NUL, no two
// equal ASCII case-insensitively.
bool option_keys(const ov_value *map, uint64_t most);

// The built-ins, after the argument checks of the dispatch.
bool app_arguments(ov_value *out, zarno_builtin_error *error);
bool app_lock(const char *id, ov_value *out, zarno_builtin_error *error);
bool private_read(const char *path, uint64_t limit, ov_value *out, zarno_builtin_error *error);
bool private_write(const char *path, const char *bytes, uint64_t length, ov_value *out,
                   zarno_builtin_error *error);
// `options` NULL: no options.
bool prompt(const char *label, uint64_t label_length, const ov_value *options, ov_value *out,
            zarno_builtin_error *error);
bool postgres_open(ov_execution_context *context, const ov_value *options, ov_value *out,
                   zarno_builtin_error *error);

}  // namespace zarno_first_run
