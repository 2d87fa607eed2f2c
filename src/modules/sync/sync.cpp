// The module's entry points: which names are its built-ins, and the routing of built-ins,
// member reads and method calls to the kind that serves them.
#include "modules/sync/sync.h"

#include <cstring>

#include "modules/sync/sync_shared.h"
#include "modules/task_pool/message_slot.h"
#include "runtime/native_resource.h"

namespace {

enum family : uint8_t { MUTEX_FAMILY, ATOMIC_FAMILY, CHANNEL_FAMILY, STATS_FAMILY };

struct builtin_row {
    const char *name;
    family served_by;
};

const builtin_row kBuiltins[] = {
    {"MUTEX", MUTEX_FAMILY},
    {"LOCK", MUTEX_FAMILY},
    {"UNLOCK", MUTEX_FAMILY},
    {"MUTEXSTATUS", MUTEX_FAMILY},
    {"ATOMICINTEGER", ATOMIC_FAMILY},
    {"ATOMICGET", ATOMIC_FAMILY},
    {"ATOMICSET", ATOMIC_FAMILY},
    {"ATOMICADD", ATOMIC_FAMILY},
    {"ATOMICINC", ATOMIC_FAMILY},
    {"ATOMICDEC", ATOMIC_FAMILY},
    {"ATOMICCOMPAREEXCHANGE", ATOMIC_FAMILY},
    {"CHANNEL", CHANNEL_FAMILY},
    {"CHANNELSEND", CHANNEL_FAMILY},
    {"CHANNELRECEIVE", CHANNEL_FAMILY},
    {"CHANNELCLOSE", CHANNEL_FAMILY},
    {"CHANNELCOUNT", CHANNEL_FAMILY},
    {"CHANNELCAPACITY", CHANNEL_FAMILY},
    {"CHANNELCLOSED", CHANNEL_FAMILY},
    {"CHANNELSTATUS", CHANNEL_FAMILY},
    {"SYNCSTATS", STATS_FAMILY},
};

const builtin_row *find_builtin(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const builtin_row &row : kBuiltins) {
        if (ov_ascii_iequal(name, row.name)) {
            return &row;
        }
    }
    return nullptr;
}

void clear_out(ov_value *out) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
}

uint32_t kind_of(const ov_value *value) {
    if (zarno_mutex_value_is(value)) {
        return ZARNO_SYNC_MUTEX;
    }
    if (zarno_atomic_integer_value_is(value)) {
        return ZARNO_SYNC_ATOMIC_INTEGER;
    }
    if (zarno_channel_value_is(value)) {
        return ZARNO_SYNC_CHANNEL;
    }
    return 0;
}

}  // namespace

bool zarno_sync_is_builtin(const char *name) {
    return find_builtin(name) != nullptr;
}

bool zarno_sync_builtin_invoke(ov_execution_context *context, const char *name,
                               const ov_value *arguments, uint64_t count, ov_value *out,
                               char *code, size_t code_capacity, char **message) {
    clear_out(out);
    const zarno_sync_failure failure{code, code_capacity, message};
    const builtin_row *row = find_builtin(name);
    if (out == nullptr || context == nullptr || row == nullptr) {
        return zarno_sync_fail(&failure, "ZSC7000", "unknown synchronization function");
    }
    switch (row->served_by) {
        case MUTEX_FAMILY:
            return zarno_sync_mutex_builtin(context, name, arguments, count, out, &failure);
        case ATOMIC_FAMILY:
            return zarno_sync_atomic_builtin(context, name, arguments, count, out, &failure);
        case CHANNEL_FAMILY:
            return zarno_sync_channel_builtin(context, name, arguments, count, out, &failure);
        default:
            return zarno_sync_stats_builtin(arguments, count, out, &failure);
    }
}

bool zarno_sync_get_member(const ov_value *value, const char *name, ov_value *out,
                           char **message) {
    clear_out(out);
    const uint32_t kind = kind_of(value);
    if (out == nullptr || name == nullptr || kind == 0) {
        zarno_slot::set(message, "synchronization member access requires a synchronization value");
        return false;
    }
    zarno_sync_shared *object = zarno_sync_payload_of(value, kind);
    if (object == nullptr) {
        zarno_slot::set(message, "synchronization resource is unavailable");
        return false;
    }
    switch (kind) {
        case ZARNO_SYNC_MUTEX:
            return zarno_sync_mutex_member(object, name, out, message);
        case ZARNO_SYNC_ATOMIC_INTEGER:
            return zarno_sync_atomic_member(object, name, out, message);
        default:
            return zarno_sync_channel_member(object, name, out, message);
    }
}

bool zarno_sync_invoke(ov_execution_context *context, const ov_value *value, const char *name,
                       const ov_value *arguments, uint64_t count, ov_value *out, char *code,
                       size_t code_capacity, char **message) {
    clear_out(out);
    const zarno_sync_failure failure{code, code_capacity, message};
    const uint32_t kind = kind_of(value);
    if (out == nullptr || context == nullptr || name == nullptr || kind == 0) {
        return zarno_sync_fail(&failure, "ZSC7000",
                               "synchronization method invocation requires a valid receiver");
    }
    zarno_sync_shared *object = zarno_sync_payload_of(value, kind);
    if (object == nullptr) {
        return zarno_sync_fail(&failure, "ZSC7001", "synchronization resource is unavailable");
    }
    switch (kind) {
        case ZARNO_SYNC_MUTEX:
            return zarno_sync_mutex_method(object, name, arguments, count, out, &failure);
        case ZARNO_SYNC_ATOMIC_INTEGER:
            return zarno_sync_atomic_method(object, name, arguments, count, out, &failure);
        default:
            return zarno_sync_channel_method(context, object, name, arguments, count, out,
                                             &failure);
    }
}
