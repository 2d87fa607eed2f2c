// The shared object's life, its values, and the conventions every kind uses.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/task_identity/native_type.h"
#include "modules/sync/sync_shared.h"
#include "modules/task_pool/message_slot.h"
#include "modules/task_pool/task_pool.h"
#include "runtime/native_resource.h"

// Static storage starts every counter at zero. The counters are atomic because objects with
// different mutexes update them at the same time.
zarno_sync_stats zarno_sync_counters;

namespace {

// One sequence serves all three kinds, so a mutex and a channel never share an id. It starts at 1.
std::atomic<uint64_t> sync_next_id{1};

// Indexed by zarno_sync_kind, whose values start at 1, hence the null first entry. This table and
// the next must keep the order of the enum.
const char *const kTypeNames[] = {nullptr, "zarno.mutex", "zarno.atomic_integer",
                                  "zarno.channel"};
const char *const kKindNames[] = {nullptr, "MUTEX", "ATOMICINTEGER", "CHANNEL"};

std::atomic<uint64_t> &live_counter(uint32_t kind) {
    switch (kind) {
        case ZARNO_SYNC_MUTEX:
            return zarno_sync_counters.live_mutexes;
        case ZARNO_SYNC_ATOMIC_INTEGER:
            return zarno_sync_counters.live_atomic_integers;
        // Any other kind is counted as a channel, so a new kind needs a case of its own here.
        default:
            return zarno_sync_counters.live_channels;
    }
}

// Drops the one reference its value holds. Its address also serves as part of the type test in
// type_is.
void sync_resource_finalizer(void *payload, void *) {
    zarno_sync_shared_release(static_cast<zarno_sync_shared *>(payload));
}

// Each kind's tag, given as the finalizer context of every resource made of that kind: the
// kinds share one finalizer, and the tag tells them apart without reading the name.
const char kKindTags[ZARNO_SYNC_CHANNEL + 1] = {};

// `kind` must lie between ZARNO_SYNC_MUTEX and ZARNO_SYNC_CHANNEL because it indexes both tables.
// A match settles the type only: the payload can still be out of reach, which payload_if_kind
// checks.
bool type_is(const ov_value *value, uint32_t kind) {
    return zarno_native_type_is_tagged(value, sync_resource_finalizer, &kKindTags[kind],
                                       kTypeNames[kind]);
}

// The shared object behind a value already known to be of `kind`'s type.
zarno_sync_shared *payload_if_kind(const ov_value *value, uint32_t kind) {
    auto *object = static_cast<zarno_sync_shared *>(ov_native_resource_payload(value));
    return object != nullptr && object->kind == kind ? object : nullptr;
}

uint32_t kind_of_value(const ov_value *value) {
    for (uint32_t kind = ZARNO_SYNC_MUTEX; kind <= ZARNO_SYNC_CHANNEL; ++kind) {
        if (type_is(value, kind)) {
            return kind;
        }
    }
    // No kind has the value 0, so it can stand for a value that is not this module's.
    return 0;
}

}  // namespace

bool zarno_sync_fail(const zarno_sync_failure *failure, const char *code, const char *format, ...) {
    // The code is optional: zarno_sync_shared_materialize passes no buffer for it and receives the
    // message alone.
    if (failure->code != nullptr && failure->code_capacity > 0) {
        std::snprintf(failure->code, failure->code_capacity, "%s", code);
    }
    char text[768];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    zarno_slot::set(failure->message, text);
    return false;
}

void zarno_sync_clear(const zarno_sync_failure *failure) {
    if (failure->code != nullptr && failure->code_capacity > 0) {
        failure->code[0] = '\0';
    }
    // The slot owns its text. Setting it to null after the free lets a later failure fill it again
    // without freeing the same text twice.
    if (failure->message != nullptr) {
        std::free(*failure->message);
        *failure->message = nullptr;
    }
}

zarno_sync_shared *zarno_sync_shared_new(uint32_t kind) {
    // The creator may act on the object from now on: the deadlock rule must count it.
    zarno_task_pool_enlist();
    // The zeroed memory is already the right start for the plain fields: unlocked, no owner, no
    // ring and all counts at 0. Only the atomic and the wait lists need constructing below.
    auto *object = static_cast<zarno_sync_shared *>(std::calloc(1, sizeof(zarno_sync_shared)));
    if (object == nullptr) {
        return nullptr;
    }
    new (&object->references) std::atomic<int32_t>(1);
    new (&object->lockers) zarno_task_pool_wait_list();
    new (&object->receivers) zarno_task_pool_wait_list();
    new (&object->senders) zarno_task_pool_wait_list();
    object->kind = kind;
    // Relaxed order is enough, since the id only has to be unique and orders no other memory.
    object->id = sync_next_id.fetch_add(1, std::memory_order_relaxed);
    object->mutex = ov_platform_mutex_create();
    // The object is not yet in the live counter at this point, so freeing the memory undoes the
    // creation. The id already drawn is simply skipped.
    if (object->mutex == nullptr) {
        std::free(object);
        return nullptr;
    }
    live_counter(kind).fetch_add(1);
    return object;
}

void zarno_sync_shared_retain(zarno_sync_shared *object) {
    if (object != nullptr) {
        // Relaxed order is enough because the caller must already hold a reference, or otherwise
        // know that one exists, so the object cannot be freed during this call.
        object->references.fetch_add(1, std::memory_order_relaxed);
    }
}

void zarno_sync_shared_release(zarno_sync_shared *object) {
    // fetch_sub gives the count before the decrement, so 1 marks the last reference. With two
    // references, the first release reads 2 and returns, and the second reads 1 and goes on to
    // free the object. The acquire-release order makes the other holders' earlier writes visible
    // to the thread that tears it down.
    if (object == nullptr || object->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Nobody waits here any more: a waiter holds a value of the object.
    ov_platform_mutex_lock(object->mutex);
    if (object->kind == ZARNO_SYNC_CHANNEL) {
        object->closed = 1;
        // zarno_sync_channel_drop_queue requires the object mutex, which is why the teardown takes
        // it although no other reference is left.
        zarno_sync_channel_drop_queue(object);
    } else if (object->kind == ZARNO_SYNC_MUTEX && object->locked != 0) {
        zarno_sync_counters.abandoned_mutexes.fetch_add(1);
        object->locked = 0;
        object->owner = 0;
    }
    // The mutex has to be released before it is destroyed, and `kind` is read for the live counter
    // before the object is freed. Kinds other than CHANNEL have no ring, and freeing a null
    // pointer does nothing.
    ov_platform_mutex_unlock(object->mutex);
    std::free(object->ring);
    ov_platform_mutex_destroy(object->mutex);
    live_counter(object->kind).fetch_sub(1);
    std::free(object);
}

bool zarno_sync_shared_native_value(ov_execution_context *context, zarno_sync_shared *object,
                                    bool add_reference, ov_value *out,
                                    const zarno_sync_failure *failure) {
    if (context == nullptr || object == nullptr) {
        return zarno_sync_fail(failure, "ZSC7002",
                               "synchronization resource requires an active execution context");
    }
    // The kind indexes kTypeNames and kKindTags below, so it has to be in range before either is
    // read.
    if (object->kind < ZARNO_SYNC_MUTEX || object->kind > ZARNO_SYNC_CHANNEL) {
        return zarno_sync_fail(failure, "ZSC7002", "unknown synchronization resource kind");
    }
    // The reference is taken before the resource exists, because the finalizer drops one whenever
    // such a value dies.
    if (add_reference) {
        zarno_sync_shared_retain(object);
    }
    ov_native_resource_info info{};
    info.size = sizeof(info);
    info.type_name = kTypeNames[object->kind];
    info.payload = object;
    info.finalizer = sync_resource_finalizer;
    // The address of the tag is what type_is compares later. The cast only fits the type of the
    // field.
    info.finalizer_context = const_cast<char *>(&kKindTags[object->kind]);
    info.affinity = OV_NATIVE_AFFINITY_ANY;
    ov_status status = OV_STATUS_OK;
    ov_value value = ov_native_resource_create(context, &info, &status);
    // Failure shows in the kind of the value returned. The release undoes the retain above or,
    // without add_reference, uses up the caller's reference: a fresh object goes from 1 to 0 and
    // is freed, so the caller must not touch it afterwards.
    if (value.kind != OV_VALUE_NATIVE_RESOURCE) {
        zarno_sync_shared_release(object);
        return zarno_sync_fail(failure, "ZSC7002", "cannot create synchronization resource: %s",
                               ov_runtime_status_name(status));
    }
    *out = value;
    return true;
}

zarno_sync_shared *zarno_sync_payload_of(const ov_value *value, uint32_t kind) {
    // The range test comes first because type_is indexes its tables with `kind` unchecked.
    if (kind < ZARNO_SYNC_MUTEX || kind > ZARNO_SYNC_CHANNEL || !type_is(value, kind)) {
        return nullptr;
    }
    return payload_if_kind(value, kind);
}

bool zarno_sync_expect_arguments(const zarno_sync_failure *failure, const char *name,
                                 uint64_t count, uint64_t low, uint64_t high) {
    if (count >= low && count <= high) {
        return true;
    }
    // Equal bounds get the exact wording: three arguments where one is due give "expects 1
    // argument, received 3". A range of 0 to 1 with two arguments falls to the message below.
    if (low == high) {
        return zarno_sync_fail(failure, "ZSC7000", "%s() expects %zu argument%s, received %zu",
                               name, static_cast<size_t>(low), low == 1 ? "" : "s",
                               static_cast<size_t>(count));
    }
    return zarno_sync_fail(failure, "ZSC7000",
                           "%s() expects between %zu and %zu arguments, received %zu", name,
                           static_cast<size_t>(low), static_cast<size_t>(high),
                           static_cast<size_t>(count));
}

// `kind` is not range-checked here, so callers must pass one of the three kinds. After a null
// result the failure is already set, and the caller just returns false.
zarno_sync_shared *zarno_sync_object_argument(const zarno_sync_failure *failure, const char *name,
                                              const ov_value *value, uint32_t kind) {
    // One tag compare for the module's own values: every send and receive comes through here.
    if (!type_is(value, kind)) {
        zarno_sync_fail(failure, "ZSC7000", "%s() expects a %s value", name, kKindNames[kind]);
        return nullptr;
    }
    zarno_sync_shared *object = payload_if_kind(value, kind);
    if (object == nullptr) {
        zarno_sync_fail(failure, "ZSC7001", "%s() synchronization resource is unavailable", name);
    }
    return object;
}

bool zarno_sync_timeout_argument(const zarno_sync_failure *failure, const char *name,
                                 const ov_value *value, bool *limited, uint64_t *timeout_ms) {
    *limited = false;
    *timeout_ms = UINT64_MAX;
    // An absent time-out succeeds with the defaults set above: no limit, and the UINT64_MAX that a
    // round reads as a wait for good.
    if (value == nullptr) {
        return true;
    }
    if (value->kind != OV_VALUE_INTEGER) {
        return zarno_sync_fail(failure, "ZSC7000", "%s() %s must be an INTEGER", name, "timeout");
    }
    // Negative numbers must be refused before the conversion to unsigned, where -1 would become
    // UINT64_MAX, the mark of a wait without limit. Zero is valid and means not to wait.
    if (value->as.integer < 0) {
        return zarno_sync_fail(failure, "ZSC7000",
                               "%s() timeout must be zero or a positive number of milliseconds",
                               name);
    }
    *limited = true;
    *timeout_ms = static_cast<uint64_t>(value->as.integer);
    return true;
}

bool zarno_sync_integer_argument(const zarno_sync_failure *failure, const char *name,
                                 const ov_value *value, const char *role, int64_t *out) {
    // An absent argument is reported like one of the wrong type, and *out is written only on
    // success.
    if (value == nullptr || value->kind != OV_VALUE_INTEGER) {
        return zarno_sync_fail(failure, "ZSC7000", "%s() %s must be an INTEGER", name, role);
    }
    *out = value->as.integer;
    return true;
}

uint64_t zarno_sync_elapsed_ms(uint64_t start_ns) {
    // The division rounds down, so 1999999 ns count as 1 ms and a time-out is never reported
    // early.
    return (ov_platform_monotonic_time_ns() - start_ns) / 1000000u;
}

zarno_sync_wait::~zarno_sync_wait() {
    // This runs for each wait object, even when no round took place, as in a LOCK that finds the
    // mutex free.
    zarno_task_pool_block_end(&blocking_);
}

// Must be entered with the object mutex held, and returns with it held. A caller loops: it checks
// its condition, calls this, and checks again unless the answer is `deadlock`.
zarno_sync_round zarno_sync_wait::round(zarno_sync_shared *object,
                                        zarno_task_pool_wait_list *list, uint64_t *waiters,
                                        uint64_t remaining_ms) {
    const bool for_good = remaining_ms == UINT64_MAX;
    if (zarno_task_pool_current_is_worker()) {
        // Zero means the pool does not count this thread as blocked. The first round on a pool
        // thread therefore only announces the block and answers `again`, since the object may have
        // changed while its mutex was free. The next round parks. A wake-up gives the counts back,
        // so a later round may have to announce the block once more.
        if (blocking_.counted.load(std::memory_order_relaxed) == 0) {
            // The pool mutex is never taken under an object mutex.
            ov_platform_mutex_unlock(object->mutex);
            (void)zarno_task_pool_block_begin(&blocking_);
            ov_platform_mutex_lock(object->mutex);
            return zarno_sync_round::again;
        }
    } else {
        // A thread outside the pool is enlisted before it waits, so that the deadlock rule counts
        // it among the threads that may act on objects.
        zarno_task_pool_enlist();
        if (for_good && !zarno_task_pool_running()) {
            // Only the pool's watch can tell a wait for good that can never end: it must run.
            ov_platform_mutex_unlock(object->mutex);
            (void)zarno_task_pool_size();
            ov_platform_mutex_lock(object->mutex);
            if (zarno_task_pool_running()) {
                return zarno_sync_round::again;
            }
        }
    }
    uint64_t deadline = UINT64_MAX;
    if (!for_good) {
        const uint64_t now = ov_platform_monotonic_time_ns();
        // Dividing the room left on the clock, instead of multiplying first, keeps the product
        // from wrapping. At now = 2000000 ns with 5 ms remaining, the deadline is 7000000 ns. A
        // limit too long to represent becomes UINT64_MAX - 1, because UINT64_MAX stands for no
        // deadline.
        deadline = remaining_ms < (UINT64_MAX - 1 - now) / 1000000u ? now + remaining_ms * 1000000u
                                                                    : UINT64_MAX - 1;
    }
    (*waiters)++;
    // The waiter count is raised before parking and lowered after it, both under the object mutex,
    // so a status read by another thread meanwhile includes this one.
    const zarno_task_pool_parked parked =
        zarno_task_pool_park(list, object->mutex, &blocking_, deadline, for_good);
    (*waiters)--;
    // A wake-up and an expired deadline both come back as `waited`. The caller tells them apart by
    // checking its condition and its own clock again.
    return parked == zarno_task_pool_parked::deadlock ? zarno_sync_round::deadlock
                                                      : zarno_sync_round::waited;
}

bool zarno_sync_fail_deadlock(const zarno_sync_failure *failure, const char *what) {
    char *message = nullptr;
    zarno_task_pool_deadlock_message(&message, what);
    // The text goes through "%s" so that a percent sign in it is not read as a format.
    // zarno_sync_fail formats it into its own buffer, so it can be freed right after.
    zarno_sync_fail(failure, ZARNO_TASK_DEADLOCK_CODE, "%s", message != nullptr ? message : "");
    std::free(message);
    return false;
}

bool zarno_sync_map_set(ov_value *map, const char *key, ov_value value) {
    return ov_map_set(map, ov_value_string(key), value);
}

// From 2^63 on, neighbouring doubles lie 2048 apart, so large values are rounded: 2^63 + 5 is
// stored as 2^63.
bool zarno_sync_map_set_u64(ov_value *map, const char *key, uint64_t value) {
    return zarno_sync_map_set(map, key,
                              value < (uint64_t{1} << 63)
                                  ? ov_value_integer(static_cast<int64_t>(value))
                                  : ov_value_number(static_cast<double>(value)));
}

// Finds the kind first and the payload second, so a value of a foreign type and a resource out of
// reach get different messages. A reference is taken only on success, and it belongs to the
// caller.
zarno_sync_shared *zarno_sync_shared_capture(const ov_value *value, char **message) {
    const uint32_t kind = kind_of_value(value);
    if (kind == 0) {
        zarno_slot::set(message, "expected a shareable synchronization resource");
        return nullptr;
    }
    zarno_sync_shared *object = zarno_sync_payload_of(value, kind);
    if (object == nullptr) {
        zarno_slot::set(message, "synchronization resource is unavailable in the current runtime");
        return nullptr;
    }
    zarno_sync_shared_retain(object);
    return object;
}

ov_value zarno_sync_shared_materialize(ov_execution_context *context, zarno_sync_shared *object,
                                       char **message) {
    ov_value out = ov_value_null();
    const zarno_sync_failure failure{nullptr, 0, message};
    // Passing true gives the new value its own reference, so the caller's reference on `object`
    // stays valid whether or not this succeeds. On failure the result is a null value and the
    // reason is in *message.
    if (!zarno_sync_shared_native_value(context, object, true, &out, &failure)) {
        return ov_value_null();
    }
    return out;
}

// Tests the type alone, so it can be true for a value whose object zarno_sync_payload_of cannot
// reach.
bool zarno_sync_value_is(const ov_value *value) {
    return kind_of_value(value) != 0;
}

bool zarno_mutex_value_is(const ov_value *value) {
    return type_is(value, ZARNO_SYNC_MUTEX);
}

bool zarno_atomic_integer_value_is(const ov_value *value) {
    return type_is(value, ZARNO_SYNC_ATOMIC_INTEGER);
}

bool zarno_channel_value_is(const ov_value *value) {
    return type_is(value, ZARNO_SYNC_CHANNEL);
}

const char *zarno_sync_value_type_name(const ov_value *value) {
    const uint32_t kind = kind_of_value(value);
    // Gives the language's name for the kind, not the resource type name, and null for any value
    // that is not this module's.
    return kind != 0 ? kKindNames[kind] : nullptr;
}

uint32_t zarno_sync_abi_version(void) {
    return 0x00010000u;
}

bool zarno_sync_abi_is_compatible(uint32_t version) {
    // Only the exact version matches: 0x00010001 would be refused. This constant has to change
    // together with the one in zarno_sync_abi_version.
    return version == 0x00010000u;
}
