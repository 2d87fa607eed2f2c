// The synchronization module's own header: the shared object every MUTEX, ATOMICINTEGER and
// CHANNEL value of any runtime points at, the process counters, and the conventions the kinds
// share (failures, argument checks, waits, status maps).
//
// Invariants: the object mutex guards every field after it; no operation holds two object
// mutexes, and none holds one while it copies a value or tells the task pool it blocks. A reference is
// held by each value in any runtime and by each transfer record; the last one frees the object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "modules/sync/sync.h"
#include "modules/task_pool/task_pool.h"
#include "modules/transfer/transfer.h"
#include "runtime/platform/platform.h"

enum zarno_sync_kind : uint32_t {
    ZARNO_SYNC_MUTEX = 1,
    ZARNO_SYNC_ATOMIC_INTEGER = 2,
    ZARNO_SYNC_CHANNEL = 3,
};

// A message queued in a CHANNEL. A NULL, LOGICAL, INTEGER or NUMBER travels as its value,
// which holds nothing of any runtime; anything else as a transfer record.
struct zarno_sync_message {
    zarno_task_transfer *record;  // NULL: `scalar` is the message
    ov_value scalar;
};

struct zarno_sync_shared {
    std::atomic<int32_t> references;
    uint32_t kind;  // zarno_sync_kind
    uint64_t id;
    ov_platform_mutex *mutex;
    // MUTEX
    zarno_task_pool_wait_list lockers;  // threads waiting for the lock
    uint8_t locked;
    uint64_t owner;  // 0 when unlocked
    uint64_t waiters;  // threads waiting for the lock now
    uint64_t acquisitions;
    uint64_t contentions;
    uint64_t timeouts;
    // ATOMICINTEGER
    int64_t value;
    uint64_t operations;
    // CHANNEL
    zarno_task_pool_wait_list receivers;  // threads waiting for data
    zarno_task_pool_wait_list senders;    // threads waiting for room
    zarno_sync_message *ring;
    uint64_t capacity;
    uint64_t head;
    uint64_t tail;
    uint64_t count;
    uint64_t send_waiters;
    uint64_t receive_waiters;
    uint8_t closed;
    uint64_t sends;
    uint64_t receives;
    uint64_t send_timeouts;
    uint64_t receive_timeouts;
};

struct zarno_sync_stats {
    std::atomic<uint64_t> live_mutexes;
    std::atomic<uint64_t> live_atomic_integers;
    std::atomic<uint64_t> live_channels;
    std::atomic<uint64_t> abandoned_mutexes;
    std::atomic<uint64_t> lock_errors;
    std::atomic<uint64_t> mutex_timeouts;
    std::atomic<uint64_t> channel_timeouts;
};
extern zarno_sync_stats zarno_sync_counters;

// Where a failing operation reports: the caller's code buffer and message slot.
struct zarno_sync_failure {
    char *code;
    size_t code_capacity;
    char **message;
};

// Writes the code and the message (at most 767 characters); answers false for `return`.
bool zarno_sync_fail(const zarno_sync_failure *failure, const char *code, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Clears code and message (a TryLock time-out is no error).
void zarno_sync_clear(const zarno_sync_failure *failure);

// A zeroed object of `kind` with one reference, the next id and its mutex; the kind's live
// counter counts it. NULL when memory runs out.
zarno_sync_shared *zarno_sync_shared_new(uint32_t kind);
// A value of the object's kind in `context`. `add_reference`: the value takes a reference of
// its own; otherwise it takes over the caller's, which is dropped when no value results.
[[nodiscard]] bool zarno_sync_shared_native_value(ov_execution_context *context,
                                                  zarno_sync_shared *object, bool add_reference,
                                                  ov_value *out, const zarno_sync_failure *failure);
// The object of a value of `kind` reachable from this thread; NULL otherwise.
zarno_sync_shared *zarno_sync_payload_of(const ov_value *value, uint32_t kind);

// Argument conventions. `name` is the built-in or method as messages show it.
[[nodiscard]] bool zarno_sync_expect_arguments(const zarno_sync_failure *failure, const char *name,
                                               uint64_t count, uint64_t low, uint64_t high);
// The object argument: ZSC7000 for a value of another type, ZSC7001 when unreachable.
zarno_sync_shared *zarno_sync_object_argument(const zarno_sync_failure *failure, const char *name,
                                              const ov_value *value, uint32_t kind);
// An optional time-out: absent (`value` NULL) means no limit (*limited false).
[[nodiscard]] bool zarno_sync_timeout_argument(const zarno_sync_failure *failure, const char *name,
                                               const ov_value *value, bool *limited,
                                               uint64_t *timeout_ms);
[[nodiscard]] bool zarno_sync_integer_argument(const zarno_sync_failure *failure, const char *name,
                                               const ov_value *value, const char *role,
                                               int64_t *out);

// A wait on one of an object's wait lists, one round at a time with the object mutex held.
// Every waiter counts in the object's waiters while it waits, and a change a waiter waits for
// wakes one waiter (closing wakes all), so a round blocks until then (or the remaining time).
// On a pool thread a round first lets go of the mutex, tells the pool the thread blocks (the
// pool keeps other threads taking queued tasks) and takes the mutex again; the caller re-checks.
// Whoever wakes the thread gives its counts back. A wait without a time-out is a wait for good:
// the pool's deadlock rule may end it, and the round then says so.
enum class zarno_sync_round : uint8_t {
    again,     // did not wait: look again at what the wait is for
    waited,    // waited on the list
    deadlock,  // the deadlock rule ended the wait: fail it (zarno_sync_fail_deadlock)
};

class zarno_sync_wait {
public:
    zarno_sync_wait() = default;
    ~zarno_sync_wait();  // runs after the object mutex is let go: the thread runs again
    zarno_sync_wait(const zarno_sync_wait &) = delete;
    zarno_sync_wait &operator=(const zarno_sync_wait &) = delete;

    // `remaining_ms` UINT64_MAX: no limit, a wait for good.
    zarno_sync_round round(zarno_sync_shared *object, zarno_task_pool_wait_list *list,
                           uint64_t *waiters, uint64_t remaining_ms);

private:
    zarno_task_pool_blocking blocking_;
};
// The failure of a wait the deadlock rule ended: `what` names the wait ("LOCK of mutex #2").
bool zarno_sync_fail_deadlock(const zarno_sync_failure *failure, const char *what);
// Milliseconds since `start_ns` on the monotonic clock.
uint64_t zarno_sync_elapsed_ms(uint64_t start_ns);

// Status maps: counters as INTEGER below 2^63, as NUMBER from there on.
[[nodiscard]] bool zarno_sync_map_set_u64(ov_value *map, const char *key, uint64_t value);
[[nodiscard]] bool zarno_sync_map_set(ov_value *map, const char *key, ov_value value);

// The built-ins, one function each, as the rows of builtins.def name them (sync.cpp makes the
// module's entries from those rows): `name` is the call's spelling, for messages. True with
// the result in *out; false with the failure set.
using zarno_sync_builtin_function = bool(ov_execution_context *context, const char *name,
                                         const ov_value *arguments, uint64_t count,
                                         ov_value *out, const zarno_sync_failure *failure);
// sync_mutex.cpp
zarno_sync_builtin_function zarno_sync_builtin_mutex;
zarno_sync_builtin_function zarno_sync_builtin_lock;
zarno_sync_builtin_function zarno_sync_builtin_unlock;
zarno_sync_builtin_function zarno_sync_builtin_mutexstatus;
// sync_atomic.cpp
zarno_sync_builtin_function zarno_sync_builtin_atomicinteger;
zarno_sync_builtin_function zarno_sync_builtin_atomicget;
zarno_sync_builtin_function zarno_sync_builtin_atomicset;
zarno_sync_builtin_function zarno_sync_builtin_atomicadd;
zarno_sync_builtin_function zarno_sync_builtin_atomicinc;
zarno_sync_builtin_function zarno_sync_builtin_atomicdec;
zarno_sync_builtin_function zarno_sync_builtin_atomiccompareexchange;
// sync_channel.cpp
zarno_sync_builtin_function zarno_sync_builtin_channel;
zarno_sync_builtin_function zarno_sync_builtin_channelsend;
zarno_sync_builtin_function zarno_sync_builtin_channelreceive;
zarno_sync_builtin_function zarno_sync_builtin_channelclose;
zarno_sync_builtin_function zarno_sync_builtin_channelcount;
zarno_sync_builtin_function zarno_sync_builtin_channelcapacity;
zarno_sync_builtin_function zarno_sync_builtin_channelclosed;
zarno_sync_builtin_function zarno_sync_builtin_channelstatus;
// sync_stats.cpp
zarno_sync_builtin_function zarno_sync_builtin_syncstats;

// The kinds' members, methods and status maps (sync_mutex.cpp, sync_atomic.cpp,
// sync_channel.cpp).
[[nodiscard]] bool zarno_sync_mutex_member(zarno_sync_shared *object, const char *name,
                                           ov_value *out, char **message);
[[nodiscard]] bool zarno_sync_mutex_method(zarno_sync_shared *object, const char *name,
                                           const ov_value *arguments, uint64_t count,
                                           ov_value *out, const zarno_sync_failure *failure);
[[nodiscard]] bool zarno_sync_mutex_status(zarno_sync_shared *object, ov_value *out,
                                           const zarno_sync_failure *failure);

[[nodiscard]] bool zarno_sync_atomic_member(zarno_sync_shared *object, const char *name,
                                            ov_value *out, char **message);
[[nodiscard]] bool zarno_sync_atomic_method(zarno_sync_shared *object, const char *name,
                                            const ov_value *arguments, uint64_t count,
                                            ov_value *out, const zarno_sync_failure *failure);
[[nodiscard]] bool zarno_sync_atomic_status(zarno_sync_shared *object, ov_value *out,
                                            const zarno_sync_failure *failure);

[[nodiscard]] bool zarno_sync_channel_member(zarno_sync_shared *object, const char *name,
                                             ov_value *out, char **message);
[[nodiscard]] bool zarno_sync_channel_method(ov_execution_context *context,
                                             zarno_sync_shared *object, const char *name,
                                             const ov_value *arguments, uint64_t count,
                                             ov_value *out, const zarno_sync_failure *failure);
[[nodiscard]] bool zarno_sync_channel_status(zarno_sync_shared *object, ov_value *out,
                                             const zarno_sync_failure *failure);
// Frees what a dying channel still queues (object mutex held).
void zarno_sync_channel_drop_queue(zarno_sync_shared *object);

