// The first-run module's built-in entry points: the name test, the argument checks common to
// the seven built-ins, and the value checks the module's files share.
#include "modules/first_run/first_run.h"

#include <cstdlib>
#include <cstring>

#include "modules/first_run/first_run_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/utf8.h"

namespace zarno_first_run {

namespace {

constexpr const char *kBuiltins[] = {
    "APPDATADIR",   "APPLOCK",      "PROMPT",      "PRIVATEWRITE",
    "POSTGRESOPEN", "APPARGUMENTS", "PRIVATEREAD",
};

constexpr uint64_t kMaxOptionKeyBytes = 64;

}  // namespace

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

bool is_bounded_text(const ov_value *value, uint64_t min, uint64_t max) {
    uint64_t length = 0;
    const char *bytes = string_bytes(value, &length);
    return bytes != nullptr && length >= min && length <= max &&
           std::memchr(bytes, '\0', length) == nullptr;
}

bool utf8_text(const char *bytes, uint64_t length) {
    return std::memchr(bytes, '\0', length) == nullptr && ov_utf8_valid(bytes, length);
}

bool option_keys(const ov_value *map, uint64_t most) {
    if (map == nullptr || map->kind != OV_VALUE_MAP || map->as.node == nullptr) {
        return false;
    }
    const uint64_t count = ov_map_count(map);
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
    if (error != nullptr) {
        error->code = nullptr;
        error->message = nullptr;
    }
    if (out == nullptr) {
        return fail(error, "ZFR1001", "First-run builtin requires an output slot.");
    }
    *out = ov_value_null();
    if (!zarno_first_run::is_bounded_text(path, 1, zarno_first_run::kMaxTextArgumentBytes)) {
        return fail(error, "ZFR1002", kPathMessage);
    }
    return true;
}

}  // namespace

bool zarno_first_run_is_builtin(const char *name) {
    if (name == nullptr) {
        return false;
    }
    for (const char *builtin : zarno_first_run::kBuiltins) {
        if (ov_ascii_iequal(name, builtin)) {
            return true;
        }
    }
    return false;
}

bool zarno_first_run_builtin_invoke(ov_execution_context *context, const char *name,
                                    const ov_value *arguments, uint64_t count, ov_value *out,
                                    zarno_builtin_error *error) {
    if (error != nullptr) {
        error->code = nullptr;
        error->message = nullptr;
    }
    if (out == nullptr) {
        return fail(error, "ZFR1001", "First-run builtin requires an output slot.");
    }
    out->kind = OV_VALUE_NULL;
    out->as.word = 0;
    if (ov_ascii_iequal(name, "APPARGUMENTS")) {
        if (count != 0) {
            return fail(error, "ZFR1001", "APPARGUMENTS expects no arguments.");
        }
        return zarno_first_run::app_arguments(out, error);
    }
    if (count < 1 || count > 2 || arguments == nullptr || !zarno_first_run_is_builtin(name)) {
        return fail(error, "ZFR1001", "Invalid first-run builtin argument count.");
    }
    if (ov_ascii_iequal(name, "PROMPT")) {
        uint64_t length = 0;
        const char *label = zarno_first_run::string_bytes(&arguments[0], &length);
        if (!zarno_first_run::is_bounded_text(&arguments[0], 0,
                                              zarno_first_run::kMaxTextArgumentBytes)) {
            return fail(error, "ZFR1002", "PROMPT label must be a bounded NUL-free STRING.");
        }
        return zarno_first_run::prompt(label, length, count == 2 ? &arguments[1] : nullptr, out,
                                       error);
    }
    if (ov_ascii_iequal(name, "POSTGRESOPEN")) {
        if (count != 1) {
            return fail(error, "ZFR1001", "POSTGRESOPEN expects one options MAP.");
        }
        return zarno_first_run::postgres_open(context, &arguments[0], out, error);
    }
    // APPDATADIR, APPLOCK, PRIVATEREAD and PRIVATEWRITE take an id or a path first. It holds no
    // NUL byte, so the value's own NUL-terminated text is the whole of it.
    if (!zarno_first_run::is_bounded_text(&arguments[0], 1,
                                          zarno_first_run::kMaxTextArgumentBytes)) {
        return fail(error, "ZFR1002", kPathMessage);
    }
    const char *text = ov_value_string_data(&arguments[0]);
    if (ov_ascii_iequal(name, "PRIVATEREAD")) {
        uint64_t limit = 65536;
        if (count == 2) {
            const ov_value &value = arguments[1];
            if (value.kind != OV_VALUE_INTEGER || value.as.integer < 1) {
                return fail(error, "ZFR1003", kPrivateReadLimitMessage);
            }
            limit = static_cast<uint64_t>(value.as.integer);
        }
        return zarno_first_run_private_read(&arguments[0], limit, out, error);
    }
    if (ov_ascii_iequal(name, "PRIVATEWRITE")) {
        uint64_t length = 0;
        const char *bytes =
            count == 2 ? zarno_first_run::string_bytes(&arguments[1], &length) : nullptr;
        return zarno_first_run_private_write(&arguments[0], bytes, length, out, error);
    }
    if (count != 1) {
        return fail(error, "ZFR1001", "Application-state builtin expects one application ID.");
    }
    if (ov_ascii_iequal(name, "APPLOCK")) {
        return zarno_first_run::app_lock(text, out, error);
    }
    // APPDATADIR reports one message for every cause; the data-directory function's own
    // message is meant for the host's callers.
    char *path = zarno_first_run_app_data_dir(text, nullptr);
    if (path == nullptr) {
        return fail(error, "ZFR1004",
                    "Cannot create private application state; check application ID, ownership, "
                    "permissions and symlink-free directories.");
    }
    *out = ov_value_string(path);
    std::free(path);
    return true;
}

bool zarno_first_run_private_read(const ov_value *path, uint64_t limit, ov_value *out,
                                  zarno_builtin_error *error) {
    if (!start_private_call(path, out, error)) {
        return false;
    }
    if (limit < 1 || limit > zarno_first_run::kMaxPrivateFileBytes) {
        return fail(error, "ZFR1003", kPrivateReadLimitMessage);
    }
    return zarno_first_run::private_read(ov_value_string_data(path), limit, out, error);
}

bool zarno_first_run_private_write(const ov_value *path, const char *bytes, uint64_t length,
                                   ov_value *out, zarno_builtin_error *error) {
    if (!start_private_call(path, out, error)) {
        return false;
    }
    if (bytes == nullptr || length > zarno_first_run::kMaxPrivateFileBytes ||
        !zarno_first_run::utf8_text(bytes, length)) {
        return fail(error, "ZFR1002",
                    "PRIVATEWRITE expects a filename and a NUL-free STRING of at most 1 MiB.");
    }
    return zarno_first_run::private_write(ov_value_string_data(path), bytes, length, out, error);
}
