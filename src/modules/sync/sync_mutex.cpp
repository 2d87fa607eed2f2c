// MUTEX: a lock shared by every runtime that holds it, owned by a task execution or a plain
// thread. Not re-entrant; released only by its owner's UNLOCK or by the death of its last
// reference (counted as abandoned).
#include <cstdio>
#include <cstring>

#include "modules/sync/sync_shared.h"
#include "modules/task_identity/task_identity.h"
#include "modules/task_pool/message_slot.h"

namespace {

// A task's execution id, else the thread id with bit 63 set: two tasks on one thread are two
// owners, and a plain thread never collides with a task.
uint64_t caller_owner() {
    const uint64_t execution = zarno_task_current_execution_id();
    // The set bit also keeps a thread's id non-zero, so it never equals the 0 that `owner` holds
    // while the mutex is unlocked. Thread id 5, for example, becomes 0x8000000000000005.
    return execution != 0 ? execution : (ov_platform_current_thread_id() | (uint64_t{1} << 63));
}

// Takes the lock by looping until `locked` reads 0 under the object mutex. Being woken does not
// hand over the lock: UNLOCK only clears it, and another thread may take it first, so each round
// ends in a new check. With `limited` false, `timeout_ms` is ignored.
bool sync_mutex_lock(zarno_sync_shared *object, bool limited, uint64_t timeout_ms,
                     const zarno_sync_failure *failure) {
    const uint64_t start = ov_platform_monotonic_time_ns();
    const uint64_t owner = caller_owner();
    // Declared outside the loop because its blocking state must last across rounds, and before the
    // mutex is taken because its destructor calls the task pool. Each path below unlocks the mutex
    // before returning, so the destructor runs without it.
    zarno_sync_wait wait;
    ov_platform_mutex_lock(object->mutex);
    while (object->locked != 0) {
        // This test comes before the time-out test, so an owner that locks again gets ZSC7003 even
        // with a time-out of 0. TryLock does not turn that code into false either.
        if (object->owner == owner) {
            zarno_sync_counters.lock_errors.fetch_add(1);
            ov_platform_mutex_unlock(object->mutex);
            return zarno_sync_fail(failure, "ZSC7003", "recursive LOCK on mutex #%llu would deadlock",
                                   static_cast<unsigned long long>(object->id));
        }
        // UINT64_MAX is the value that wait.round takes as a wait for good, so it stays in place
        // only when there is no limit.
        uint64_t remaining = UINT64_MAX;
        if (limited) {
            const uint64_t elapsed = zarno_sync_elapsed_ms(start);
            // A time-out of 0 ends here on the first pass over a held mutex, before any wait. A
            // free mutex never enters the loop, so it is acquired even with a time-out of 0.
            if (elapsed >= timeout_ms) {
                object->timeouts++;
                zarno_sync_counters.mutex_timeouts.fetch_add(1);
                ov_platform_mutex_unlock(object->mutex);
                return zarno_sync_fail(failure, "ZSC7004", "LOCK wait timed out for mutex #%llu",
                                       static_cast<unsigned long long>(object->id));
            }
            // The check above guarantees elapsed < timeout_ms, so this cannot wrap and is at least
            // 1. With a time-out of 500 and 120 ms gone, the next round may wait 380 ms.
            remaining = timeout_ms - elapsed;
        }
        // The object mutex may be let go during the round, so nothing read from the object before
        // this call can be relied on after it. The loop reads `locked` and `owner` afresh.
        const zarno_sync_round round =
            wait.round(object, &object->lockers, &object->waiters, remaining);
        if (round == zarno_sync_round::deadlock) {
            const unsigned long long id = object->id;
            ov_platform_mutex_unlock(object->mutex);
            char what[48];
            // The longest text is 15 characters of prefix, 20 digits and the terminator, 36 bytes
            // in all, so it fits the buffer.
            std::snprintf(what, sizeof what, "LOCK of mutex #%llu", id);
            return zarno_sync_fail_deadlock(failure, what);
        }
        // Counts waits, not LOCK calls: a caller that is woken twice and finds the lock taken
        // again the first time adds 2. A round that answers `again` did not wait and adds nothing.
        if (round == zarno_sync_round::waited) {
            object->contentions++;
        }
    }
    // The loop ends only with `locked` at 0 and the object mutex held, so no other thread can take
    // the lock between that check and these writes.
    object->locked = 1;
    object->owner = owner;
    object->acquisitions++;
    ov_platform_mutex_unlock(object->mutex);
    return true;
}

// Only the execution or thread recorded by sync_mutex_lock may release. Another caller, or an
// unlock of a free mutex, counts as a lock error and changes nothing in the object.
bool sync_mutex_unlock(zarno_sync_shared *object, const zarno_sync_failure *failure) {
    const uint64_t owner = caller_owner();
    ov_platform_mutex_lock(object->mutex);
    if (object->locked != 0 && object->owner == owner) {
        object->locked = 0;
        object->owner = 0;
        // The waiter is picked while the mutex guards the list, but its semaphore is posted after
        // the mutex is released, so the woken thread does not run straight into a mutex still held
        // here.
        ov_platform_semaphore *next = zarno_task_pool_wake_one(&object->lockers);
        ov_platform_mutex_unlock(object->mutex);
        ov_platform_semaphore_post(next);
        return true;
    }
    zarno_sync_counters.lock_errors.fetch_add(1);
    // Both fields are copied before the mutex is released, so the choice of message and the holder
    // it names describe the same moment.
    const bool locked = object->locked != 0;
    const uint64_t holder = object->owner;
    ov_platform_mutex_unlock(object->mutex);
    if (locked) {
        return zarno_sync_fail(failure, "ZSC7005", "UNLOCK cannot release mutex #%llu owned by execution %llu",
                               static_cast<unsigned long long>(object->id),
                               static_cast<unsigned long long>(holder));
    }
    return zarno_sync_fail(failure, "ZSC7005",
                           "UNLOCK cannot release mutex #%llu because it is not locked",
                           static_cast<unsigned long long>(object->id));
}

// TryLock: acquired, or false on a time-out (still counted as one); other failures stand.
bool sync_mutex_try_lock(zarno_sync_shared *object, uint64_t timeout_ms, ov_value *out,
                         const zarno_sync_failure *failure) {
    if (sync_mutex_lock(object, true, timeout_ms, failure)) {
        *out = ov_value_logical(1);
        return true;
    }
    // The time-out is recognised by its code text, so the caller must supply a code buffer of at
    // least 8 bytes, enough for the seven characters and the terminator. Clearing the failure
    // keeps a false result from carrying an error along.
    if (failure->code != nullptr && std::strcmp(failure->code, "ZSC7004") == 0) {
        zarno_sync_clear(failure);
        *out = ov_value_logical(0);
        return true;
    }
    return false;
}

}  // namespace

// Reads all the fields under one hold of the object mutex, so the figures in the map belong
// together.
bool zarno_sync_mutex_status(zarno_sync_shared *object, ov_value *out,
                             const zarno_sync_failure *failure) {
    ov_value map = ov_value_map();
    ov_platform_mutex_lock(object->mutex);
    // The chain stops at the first entry that cannot be set, and the partly filled map is then
    // released below. A plain thread's owner id has bit 63 set, so it is stored as a NUMBER,
    // whereas zarno_sync_mutex_member gives the same id as a negative INTEGER.
    const bool ok = zarno_sync_map_set_u64(&map, "id", object->id) &&
                    zarno_sync_map_set(&map, "locked", ov_value_logical(object->locked)) &&
                    zarno_sync_map_set_u64(&map, "owner_execution_id", object->owner) &&
                    zarno_sync_map_set_u64(&map, "waiters", object->waiters) &&
                    zarno_sync_map_set_u64(&map, "acquisitions", object->acquisitions) &&
                    zarno_sync_map_set_u64(&map, "contentions", object->contentions) &&
                    zarno_sync_map_set_u64(&map, "timeouts", object->timeouts);
    ov_platform_mutex_unlock(object->mutex);
    if (!ok) {
        ov_value_release(&map);
        return zarno_sync_fail(failure, "ZSC7002", "out of memory creating MUTEXSTATUS() result");
    }
    *out = map;
    return true;
}

bool zarno_sync_builtin_mutex(ov_execution_context *context, const char *name, const ov_value *,
                              uint64_t count, ov_value *out, const zarno_sync_failure *failure) {
    if (!zarno_sync_expect_arguments(failure, name, count, 0, 0)) {
        return false;
    }
    zarno_sync_shared *object = zarno_sync_shared_new(ZARNO_SYNC_MUTEX);
    if (object == nullptr) {
        return zarno_sync_fail(failure, "ZSC7002", "out of memory creating MUTEX");
    }
    // Passing false hands the creation reference to the new value. The count stays at 1, and the
    // object dies when the last value or transfer holding it is gone.
    return zarno_sync_shared_native_value(context, object, false, out, failure);
}

namespace {

// The MUTEX a built-in names first, with `most` arguments at most.
zarno_sync_shared *mutex_argument(const zarno_sync_failure *failure, const char *name,
                                  const ov_value *arguments, uint64_t count, uint64_t most) {
    // The count is checked before arguments[0] is read, so a call without arguments never touches
    // the array.
    if (!zarno_sync_expect_arguments(failure, name, count, 1, most)) {
        return nullptr;
    }
    return zarno_sync_object_argument(failure, name, &arguments[0], ZARNO_SYNC_MUTEX);
}

}  // namespace

bool zarno_sync_builtin_lock(ov_execution_context *, const char *name, const ov_value *arguments,
                             uint64_t count, ov_value *out, const zarno_sync_failure *failure) {
    zarno_sync_shared *object = mutex_argument(failure, name, arguments, count, 2);
    if (object == nullptr) {
        return false;
    }
    bool limited = false;
    uint64_t timeout = 0;
    // The time-out is validated before the lock is tried, so a bad argument never leaves the mutex
    // locked. Without a second argument the wait has no limit. A time-out here is a failure with
    // ZSC7004, not a false result as in TryLock.
    if (!zarno_sync_timeout_argument(failure, name, count > 1 ? &arguments[1] : nullptr, &limited,
                                     &timeout) ||
        !sync_mutex_lock(object, limited, timeout, failure)) {
        return false;
    }
    *out = ov_value_logical(1);
    return true;
}

bool zarno_sync_builtin_unlock(ov_execution_context *, const char *name,
                               const ov_value *arguments, uint64_t count, ov_value *out,
                               const zarno_sync_failure *failure) {
    zarno_sync_shared *object = mutex_argument(failure, name, arguments, count, 1);
    if (object == nullptr || !sync_mutex_unlock(object, failure)) {
        return false;
    }
    *out = ov_value_logical(1);
    return true;
}

bool zarno_sync_builtin_mutexstatus(ov_execution_context *, const char *name,
                                    const ov_value *arguments, uint64_t count, ov_value *out,
                                    const zarno_sync_failure *failure) {
    zarno_sync_shared *object = mutex_argument(failure, name, arguments, count, 1);
    return object != nullptr && zarno_sync_mutex_status(object, out, failure);
}

// Copies the fields under the object mutex and compares names after releasing it, which keeps the
// hold short. Failure sets a message only, with no code.
bool zarno_sync_mutex_member(zarno_sync_shared *object, const char *name, ov_value *out,
                             char **message) {
    ov_platform_mutex_lock(object->mutex);
    const uint8_t locked = object->locked;
    const uint64_t owner = object->owner;
    const uint64_t waiters = object->waiters;
    const uint64_t acquisitions = object->acquisitions;
    ov_platform_mutex_unlock(object->mutex);
    if (ov_ascii_iequal(name, "Locked")) {
        *out = ov_value_logical(locked);
    } else if (ov_ascii_iequal(name, "OwnerThreadId") || ov_ascii_iequal(name, "OwnerExecutionId")) {
        *out = ov_value_integer(static_cast<int64_t>(owner));
    } else if (ov_ascii_iequal(name, "Waiters") || ov_ascii_iequal(name, "WaiterCount")) {
        *out = ov_value_integer(static_cast<int64_t>(waiters));
    } else if (ov_ascii_iequal(name, "Acquisitions")) {
        *out = ov_value_integer(static_cast<int64_t>(acquisitions));
    } else {
        zarno_slot::set(message, "MUTEX has no such property");
        return false;
    }
    return true;
}

bool zarno_sync_mutex_method(zarno_sync_shared *object, const char *name,
                             const ov_value *arguments, uint64_t count, ov_value *out,
                             const zarno_sync_failure *failure) {
    bool limited = false;
    uint64_t timeout = 0;
    if (ov_ascii_iequal(name, "Lock")) {
        if (!zarno_sync_expect_arguments(failure, "MUTEX.Lock", count, 0, 1) ||
            !zarno_sync_timeout_argument(failure, "MUTEX.Lock", count > 0 ? &arguments[0] : nullptr,
                                         &limited, &timeout) ||
            !sync_mutex_lock(object, limited, timeout, failure)) {
            return false;
        }
        *out = ov_value_logical(1);
        return true;
    }
    // The time-out is optional as for Lock, but leaving it out means something else, as the call
    // below shows.
    if (ov_ascii_iequal(name, "TryLock")) {
        if (!zarno_sync_expect_arguments(failure, "MUTEX.TryLock", count, 0, 1) ||
            !zarno_sync_timeout_argument(failure, "MUTEX.TryLock",
                                         count > 0 ? &arguments[0] : nullptr, &limited, &timeout)) {
            return false;
        }
        // Without an argument TryLock does not wait: TryLock() on a mutex held by another owner
        // gives false at once, and TryLock(250) waits up to 250 ms first. Lock() without an
        // argument waits without limit.
        return sync_mutex_try_lock(object, limited ? timeout : 0, out, failure);
    }
    if (ov_ascii_iequal(name, "Unlock")) {
        if (!zarno_sync_expect_arguments(failure, "MUTEX.Unlock", count, 0, 0) ||
            !sync_mutex_unlock(object, failure)) {
            return false;
        }
        *out = ov_value_logical(1);
        return true;
    }
    if (ov_ascii_iequal(name, "Status")) {
        return zarno_sync_expect_arguments(failure, "MUTEX.Status", count, 0, 0) &&
               zarno_sync_mutex_status(object, out, failure);
    }
    return zarno_sync_fail(failure, "ZSC7000", "MUTEX has no method named '%s'", name);
}
