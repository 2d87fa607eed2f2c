// Entry points of the synchronisation module; the module itself is not built yet, so it claims
// no name and no value.
#include "modules/sync/sync.h"

#include "modules/module_stub.h"

namespace {
constexpr const char *kModule = "the synchronization module";
}

bool zarno_sync_value_is(const ov_value *) {
    return false;
}

bool zarno_mutex_value_is(const ov_value *) {
    return false;
}

bool zarno_atomic_integer_value_is(const ov_value *) {
    return false;
}

bool zarno_channel_value_is(const ov_value *) {
    return false;
}

const char *zarno_sync_value_type_name(const ov_value *) {
    return nullptr;
}

bool zarno_sync_is_builtin(const char *) {
    return false;
}

bool zarno_sync_builtin_invoke(ov_execution_context *, const char *, const ov_value *, uint64_t,
                               ov_value *out, char *, size_t, char **message) {
    zarno_stub::set_out_null(out);
    zarno_stub::set_message_slot(message, kModule);
    return false;
}

bool zarno_sync_get_member(const ov_value *, const char *, ov_value *out, char **message) {
    zarno_stub::set_out_null(out);
    zarno_stub::set_message_slot(message, kModule);
    return false;
}

bool zarno_sync_invoke(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                       uint64_t, ov_value *out, char *, size_t, char **message) {
    zarno_stub::set_out_null(out);
    zarno_stub::set_message_slot(message, kModule);
    return false;
}
