// Private interface of the first-run module's files.
//
// Invariants every file keeps:
// - Everything on disk is reached from "/" one component at a time with O_NOFOLLOW, so a
//   symbolic link anywhere on the way is refused rather than followed; the directory that holds
//   private state must belong to the effective user and grant nothing to group or others.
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

// Largest application id, label, path and argument texts.
inline constexpr size_t kMaxIdBytes = 128;
inline constexpr size_t kMaxTextArgumentBytes = 4096;
inline constexpr uint64_t kMaxPrivateFileBytes = 1048576;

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

// Opens the directory `path` (absolute, shorter than 4096 bytes, no "." or ".." component) one
// component at a time without following links, creating missing components with mode 0700 when
// `create`; the last one must belong to the effective user and have no group or other
// permission bits. The descriptor (close-on-exec), or -1 with errno: EINVAL for a bad path,
// EACCES for a foreign or loose final directory, the system's errno otherwise.
int open_directory(const char *path, bool create);

// Splits an absolute file path into its directory and file name: the path begins with '/', its
// last slash is not its first character, and the name is neither empty, "." nor "..". The
// directory goes into `directory` (of `size` bytes) and *name_out points into `path`.
bool split_private_path(const char *path, char *directory, size_t size, const char **name_out);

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
