// The first-run module's built-in entry points: the name test, the argument checks common to
// the seven built-ins, and the value checks the module's files share.
#include "modules/first_run/first_run.h"

#include <cstdlib>
#include <cstring>

#include "modules/first_run/first_run_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/private_file.h"
#include "vm/module_adapter.h"
#include "runtime/utf8.h"

namespace zarno_first_run {

namespace {

// Checks the arguments of the first-run built-ins and hands the work to the module's other
// functions. A call arrives through the VM table or by name through
// zarno_first_run_builtin_invoke; both tables are generated from the same definition list. Each
// built-in first runs a chain of begin helpers that clear the error, set the result to NULL and
// then check count and path, so a failure there leaves a NULL result. Private reads and writes can
// also be called directly, so their exported functions repeat the path check.
constexpr uint64_t kMaxOptionKeyBytes = 64;

}  // namespace

// Returns null for a missing value or another kind, and then leaves `*length_out` alone, so
// callers set the length to 0 beforehand.
const char *string_bytes(const ov_value *value, uint64_t *length_out) {
    if (value == nullptr || value->kind != OV_VALUE_STRING) {
        return nullptr;
    }
    const char *data = ov_value_string_data(value);
    if (data != nullptr) {
        *length_out = ov_value_string_length(value);
    }
    return data;
}

// `min` of 0 admits the empty string. Refusing NUL bytes lets later code treat the value's data as
// a complete C string.
bool is_bounded_text(const ov_value *value, uint64_t min, uint64_t max) {
    uint64_t length = 0;
    const char *bytes = string_bytes(value, &length);
    return bytes != nullptr && length >= min && length <= max &&
           std::memchr(bytes, '\0', length) == nullptr;
}

// `bytes` must not be null; zarno_first_run_private_write tests that before it calls here.
bool utf8_text(const char *bytes, uint64_t length) {
    return std::memchr(bytes, '\0', length) == nullptr && ov_utf8_valid(bytes, length);
}

// Accepts a MAP with at most `most` entries whose keys are STRINGs of 1 to 64 bytes and differ
// from each other under ov_ascii_iequal. It checks keys only: their values and whether a key is
// known are left to the caller.
bool option_keys(const ov_value *map, uint64_t most) {
    if (map == nullptr || map->kind != OV_VALUE_MAP || map->as.node == nullptr) {
        return false;
    }
    const uint64_t count = ov_map_count(map);
    // Comes before the loop, so `most` also bounds the pairwise comparison below.
    if (count > most) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(map, i);
        if (entry == nullptr || !is_bounded_text(&entry->key, 1, kMaxOptionKeyBytes)) {
            return false;
        }
        // Keys hold no NUL (checked above), so the NUL-terminated comparison sees them whole.
        for (uint64_t j = 0; j < i; ++j) {
            if (ov_ascii_iequal(ov_value_string_data(&entry->key),
                                ov_value_string_data(&ov_map_entry_item(map, j)->key))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace zarno_first_run

using zarno_first_run::fail;

namespace {

constexpr const char kPrivateReadLimitMessage[] =
    "PRIVATEREAD byte limit must be an INTEGER from 1 to 1048576.";
constexpr const char kPathMessage[] =
    "Application ID or path must be a nonempty bounded NUL-free STRING.";

// What PRIVATEREAD and PRIVATEWRITE check first, in the built-ins' order: the error cleared, an
// output slot (set to NULL) and a bounded path.
bool start_private_call(const ov_value *path, ov_value *out, zarno_builtin_error *error) {
    // Clears what an earlier call may have left, so a code found afterwards belongs to this call.
    // A null `error` is allowed.
    if (error != nullptr) {
        error->code = nullptr;
        error->message = nullptr;
    }
    if (out == nullptr) {
        return fail(error, "ZFR1001", "First-run builtin requires an output slot.");
    }
    *out = ov_value_null();
    // On the way through PRIVATEREAD or PRIVATEWRITE this check has already passed once; it is
    // here for callers that use the exported functions directly.
    if (!zarno_first_run::is_bounded_text(path, 1, zarno_first_run::kMaxTextArgumentBytes)) {
        return fail(error, "ZFR1002", kPathMessage);
    }
    return true;
}

}  // namespace

namespace {

// What every built-in of the module does first: the pair cleared and an output slot, set to
// NULL.
bool first_run_begin(ov_value *out, zarno_builtin_error *error) {
    if (error != nullptr) {
        error->code = nullptr;
        error->message = nullptr;
    }
    if (out == nullptr) {
        return fail(error, "ZFR1001", "First-run builtin requires an output slot.");
    }
    // Overwrites the slot without releasing what it held, so it must not own a value on entry. It
    // must not be one of the arguments either, since those are read only after this.
    out->kind = OV_VALUE_NULL;
    out->as.word = 0;
    return true;
}

// The start of every built-in but APPARGUMENTS: one or two arguments.
bool first_run_begin_with_arguments(const ov_value *arguments, uint64_t count, ov_value *out,
                                    zarno_builtin_error *error) {
    if (!first_run_begin(out, error)) {
        return false;
    }
    // This is only the range common to the built-ins with arguments; those that take exactly one
    // narrow it themselves.
    if (count < 1 || count > 2 || arguments == nullptr) {
        return fail(error, "ZFR1001", "Invalid first-run builtin argument count.");
    }
    return true;
}

// APPDATADIR, APPLOCK, PRIVATEREAD and PRIVATEWRITE take an id or a path first. It holds no
// NUL byte, so the value's own NUL-terminated text is the whole of it.
bool first_run_begin_with_path(const ov_value *arguments, uint64_t count, ov_value *out,
                               zarno_builtin_error *error) {
    if (!first_run_begin_with_arguments(arguments, count, out, error)) {
        return false;
    }
    // Reads arguments[0], which the count check above has made valid.
    if (!zarno_first_run::is_bounded_text(&arguments[0], 1,
                                          zarno_first_run::kMaxTextArgumentBytes)) {
        return fail(error, "ZFR1002", kPathMessage);
    }
    return true;
}

// APPDATADIR and APPLOCK take the application id alone.
bool first_run_begin_with_id(const ov_value *arguments, uint64_t count, ov_value *out,
                             zarno_builtin_error *error) {
    if (!first_run_begin_with_path(arguments, count, out, error)) {
        return false;
    }
    // The path is checked before the count, so two arguments with a bad id report ZFR1002 and not
    // ZFR1001.
    if (count != 1) {
        return fail(error, "ZFR1001", "Application-state builtin expects one application ID.");
    }
    return true;
}

bool first_run_apparguments(ov_execution_context *, const char *, const ov_value *,
                            uint64_t count, ov_value *out, zarno_builtin_error *error) {
    if (!first_run_begin(out, error)) {
        return false;
    }
    if (count != 0) {
        return fail(error, "ZFR1001", "APPARGUMENTS expects no arguments.");
    }
    return zarno_first_run::app_arguments(out, error);
}

bool first_run_prompt(ov_execution_context *, const char *, const ov_value *arguments,
                      uint64_t count, ov_value *out, zarno_builtin_error *error) {
    if (!first_run_begin_with_arguments(arguments, count, out, error)) {
        return false;
    }
    uint64_t length = 0;
    // The label may be null here when the argument is no STRING; the check that follows refuses
    // that case before the label is used.
    const char *label = zarno_first_run::string_bytes(&arguments[0], &length);
    if (!zarno_first_run::is_bounded_text(&arguments[0], 0,
                                          zarno_first_run::kMaxTextArgumentBytes)) {
        return fail(error, "ZFR1002", "PROMPT label must be a bounded NUL-free STRING.");
    }
    // The second argument is passed on unchecked, and null stands for its absence.
    return zarno_first_run::prompt(label, length, count == 2 ? &arguments[1] : nullptr, out,
                                   error);
}

bool first_run_postgresopen(ov_execution_context *context, const char *,
                            const ov_value *arguments, uint64_t count, ov_value *out,
                            zarno_builtin_error *error) {
    if (!first_run_begin_with_arguments(arguments, count, out, error)) {
        return false;
    }
    if (count != 1) {
        return fail(error, "ZFR1001", "POSTGRESOPEN expects one options MAP.");
    }
    // Of the built-ins here, only this one passes the execution context on. The argument's kind is
    // not checked at this point.
    return zarno_first_run::postgres_open(context, &arguments[0], out, error);
}

bool first_run_privateread(ov_execution_context *, const char *, const ov_value *arguments,
                           uint64_t count, ov_value *out, zarno_builtin_error *error) {
    if (!first_run_begin_with_path(arguments, count, out, error)) {
        return false;
    }
    // The limit in bytes when the call names none.
    uint64_t limit = 65536;
    if (count == 2) {
        const ov_value &value = arguments[1];
        // Only the kind and the lower bound are checked here, before the cast to unsigned. The
        // upper bound is left to zarno_first_run_private_read, which reports the same code and
        // message.
        if (value.kind != OV_VALUE_INTEGER || value.as.integer < 1) {
            return fail(error, "ZFR1003", kPrivateReadLimitMessage);
        }
        limit = static_cast<uint64_t>(value.as.integer);
    }
    return zarno_first_run_private_read(&arguments[0], limit, out, error);
}

bool first_run_privatewrite(ov_execution_context *, const char *, const ov_value *arguments,
                            uint64_t count, ov_value *out, zarno_builtin_error *error) {
    if (!first_run_begin_with_path(arguments, count, out, error)) {
        return false;
    }
    uint64_t length = 0;
    // A missing second argument and one that is no STRING both become null bytes, which
    // zarno_first_run_private_write refuses with ZFR1002. A call with a filename alone therefore
    // fails there and not in the count check.
    const char *bytes = count == 2 ? zarno_first_run::string_bytes(&arguments[1], &length) : nullptr;
    return zarno_first_run_private_write(&arguments[0], bytes, length, out, error);
}

bool first_run_applock(ov_execution_context *, const char *, const ov_value *arguments,
                       uint64_t count, ov_value *out, zarno_builtin_error *error) {
    // The && order matters: the id is read as a C string only once it is known to be a STRING
    // without NUL bytes.
    return first_run_begin_with_id(arguments, count, out, error) &&
           zarno_first_run::app_lock(ov_value_string_data(&arguments[0]), out, error);
}

bool first_run_appdatadir(ov_execution_context *, const char *, const ov_value *arguments,
                          uint64_t count, ov_value *out, zarno_builtin_error *error) {
    if (!first_run_begin_with_id(arguments, count, out, error)) {
        return false;
    }
    // APPDATADIR reports one message for every cause; the data-directory function's own
    // message is meant for the host's callers.
    char *path = ov_private_app_data_dir(ov_value_string_data(&arguments[0]), nullptr);
    // A null path is the only sign of failure here, because no error slot was passed to the call.
    if (path == nullptr) {
        return fail(error, "ZFR1004",
                    "Cannot create private application state; check application ID, ownership, "
                    "permissions and symlink-free directories.");
    }
    *out = ov_value_string(path);
    // The path is allocated memory that this function owns, so it is freed once the result has
    // been made from it.
    std::free(path);
    return true;
}

using first_run_function = bool (*)(ov_execution_context *, const char *, const ov_value *,
                                    uint64_t, ov_value *, zarno_builtin_error *);

// Serves the lookup by name, keeping each plain function beside its id. A new built-in needs a
// line in builtins.def and its function defined above this table.
constexpr zarno_adapt::builtin_row<first_run_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) {id, function},
#include "modules/first_run/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

// The VM's table over the same list. Each function is wrapped by pair_builtin at compile time, and
// the end marker has to stay last.
const ov_vm_builtin_entry zarno_first_run_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, zarno_adapt::pair_builtin<zarno_builtin_error, function>},
#include "modules/first_run/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

bool zarno_first_run_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

bool zarno_first_run_builtin_invoke(ov_execution_context *context, const char *name,
                                    const ov_value *arguments, uint64_t count, ov_value *out,
                                    zarno_builtin_error *error) {
    // The row's function does its own clearing and checks, so nothing is prepared here.
    if (const auto *row = zarno_adapt::row_for_name(kRows, name)) {
        return row->function(context, name, arguments, count, out, error);
    }
    // For a name without a row, the begin step still clears the error and sets the result to NULL
    // before the failure is recorded; this path returns false in every case.
    return first_run_begin(out, error) &&
           fail(error, "ZFR1001", "Invalid first-run builtin argument count.");
}

bool zarno_first_run_private_read(const ov_value *path, uint64_t limit, ov_value *out,
                                  zarno_builtin_error *error) {
    if (!start_private_call(path, out, error)) {
        return false;
    }
    // Repeats the lower bound for direct callers and adds the upper one; both ends are allowed, so
    // a limit of 1 or of exactly OV_PRIVATE_FILE_MAX_BYTES passes.
    if (limit < 1 || limit > OV_PRIVATE_FILE_MAX_BYTES) {
        return fail(error, "ZFR1003", kPrivateReadLimitMessage);
    }
    return zarno_first_run::private_read(ov_value_string_data(path), limit, out, error);
}

bool zarno_first_run_private_write(const ov_value *path, const char *bytes, uint64_t length,
                                   ov_value *out, zarno_builtin_error *error) {
    if (!start_private_call(path, out, error)) {
        return false;
    }
    // The order counts: the null test protects the scan in utf8_text, and the size test keeps that
    // scan from running over oversized input.
    if (bytes == nullptr || length > OV_PRIVATE_FILE_MAX_BYTES ||
        !zarno_first_run::utf8_text(bytes, length)) {
        return fail(error, "ZFR1002",
                    "PRIVATEWRITE expects a filename and a NUL-free STRING of at most 1 MiB.");
    }
    // The path goes on as a C string, which is the whole value because the check above refused NUL
    // bytes; the content keeps its explicit length.
    return zarno_first_run::private_write(ov_value_string_data(path), bytes, length, out, error);
}
