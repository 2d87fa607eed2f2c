// SYNCSTATS: the process counters, or the status of one object of any kind.
#include "modules/sync/sync_shared.h"

namespace {

// Answers SYNCSTATS in two shapes: a map of process-wide counters when called without an argument,
// or the status of one object when given a value. The built-in checks the argument count first,
// then either builds the map or finds which kind of payload the value holds and hands over to that
// kind's status function. The map is built in a local value and reaches *out once it is complete.
bool sync_global_stats(ov_value *out, const zarno_sync_failure *failure) {
    ov_value map = ov_value_map();
    const zarno_sync_stats &c = zarno_sync_counters;
    // The && chain stops at the first entry that cannot be added, leaving a partly filled map for
    // the branch below to release. The counters are loaded one after another, so the figures need
    // not belong to the same instant.
    const bool ok = zarno_sync_map_set_u64(&map, "live_mutexes", c.live_mutexes.load()) &&
                    zarno_sync_map_set_u64(&map, "live_atomic_integers",
                                           c.live_atomic_integers.load()) &&
                    zarno_sync_map_set_u64(&map, "live_channels", c.live_channels.load()) &&
                    zarno_sync_map_set_u64(&map, "abandoned_mutexes", c.abandoned_mutexes.load()) &&
                    zarno_sync_map_set_u64(&map, "lock_errors", c.lock_errors.load()) &&
                    zarno_sync_map_set_u64(&map, "mutex_timeouts", c.mutex_timeouts.load()) &&
                    zarno_sync_map_set_u64(&map, "channel_timeouts", c.channel_timeouts.load());
    if (!ok) {
        ov_value_release(&map);
        return zarno_sync_fail(failure, "ZSC7002", "out of memory creating SYNCSTATS() result");
    }
    *out = map;
    return true;
}

}  // namespace

bool zarno_sync_builtin_syncstats(ov_execution_context *, const char *, const ov_value *arguments,
                                  uint64_t count, ov_value *out,
                                  const zarno_sync_failure *failure) {
    if (!zarno_sync_expect_arguments(failure, "SYNCSTATS", count, 0, 1)) {
        return false;
    }
    if (count == 0) {
        return sync_global_stats(out, failure);
    }
    const ov_value *value = &arguments[0];
    const uint32_t kinds[] = {ZARNO_SYNC_MUTEX, ZARNO_SYNC_ATOMIC_INTEGER, ZARNO_SYNC_CHANNEL};
    // Tries the value as each kind in turn. A channel misses twice and matches on the third pass,
    // so the default case below means a channel.
    for (uint32_t kind : kinds) {
        zarno_sync_shared *object = zarno_sync_payload_of(value, kind);
        if (object == nullptr) {
            continue;
        }
        switch (kind) {
            case ZARNO_SYNC_MUTEX:
                return zarno_sync_mutex_status(object, out, failure);
            case ZARNO_SYNC_ATOMIC_INTEGER:
                return zarno_sync_atomic_status(object, out, failure);
            default:
                return zarno_sync_channel_status(object, out, failure);
        }
    }
    return zarno_sync_fail(failure, "ZSC7000",
                           "SYNCSTATS() expects a MUTEX, ATOMICINTEGER, or CHANNEL value");
}
