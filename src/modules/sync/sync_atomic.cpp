// ATOMICINTEGER: a signed 64-bit counter shared by every runtime that holds it; each operation
// runs entirely under the object mutex and counts itself, except an add that would overflow.
#include <climits>

#include "modules/sync/sync_shared.h"
#include "modules/task_pool/message_slot.h"

namespace {

// Copies the value to a local before unlocking, so the answer is the counter at one moment.
// Another runtime may change it before the caller looks, so a Get followed by a Set is not one
// atomic step.
int64_t sync_atomic_get(zarno_sync_shared *object) {
    ov_platform_mutex_lock(object->mutex);
    const int64_t value = object->value;
    object->operations++;
    ov_platform_mutex_unlock(object->mutex);
    return value;
}

// Returns the value that was replaced, which is why kMethods can send both "Set" and "Exchange"
// here. With 5 stored, setting 9 answers 5 and leaves 9.
int64_t sync_atomic_set(zarno_sync_shared *object, int64_t value) {
    ov_platform_mutex_lock(object->mutex);
    const int64_t previous = object->value;
    object->value = value;
    object->operations++;
    ov_platform_mutex_unlock(object->mutex);
    return previous;
}

// On overflow the value, the operation count and *sum stay as they were, and the failure text is
// written only after the mutex is let go.
bool sync_atomic_add(zarno_sync_shared *object, int64_t amount, int64_t *sum,
                     const zarno_sync_failure *failure) {
    ov_platform_mutex_lock(object->mutex);
    const int64_t value = object->value;
    // The test comes before the addition because signed overflow is undefined in C++. With value
    // INT64_MAX - 2, amount 3 is refused since INT64_MAX - 3 is smaller than value, while amount 2
    // passes and lands exactly on INT64_MAX. The sign tests keep the subtractions themselves in
    // range.
    if ((amount > 0 && value > INT64_MAX - amount) || (amount < 0 && value < INT64_MIN - amount)) {
        ov_platform_mutex_unlock(object->mutex);
        return zarno_sync_fail(failure, "ZSC7015", "ATOMICINTEGER arithmetic overflow");
    }
    object->value = value + amount;
    object->operations++;
    *sum = object->value;
    ov_platform_mutex_unlock(object->mutex);
    return true;
}

// Compares and writes under one lock, so no other operation can slip in between. The answer says
// only whether the swap happened, so a caller that wants to retry has to read the current value
// again.
bool sync_atomic_compare_exchange(zarno_sync_shared *object, int64_t expected, int64_t desired) {
    ov_platform_mutex_lock(object->mutex);
    const bool exchanged = object->value == expected;
    if (exchanged) {
        object->value = desired;
    }
    // A comparison that did not match counts as an operation too.
    object->operations++;
    ov_platform_mutex_unlock(object->mutex);
    return exchanged;
}

// The shared tail of increment, decrement and add: *out is written only when the sum fitted, so a
// failed call leaves it untouched.
bool answer_add(zarno_sync_shared *object, int64_t amount, ov_value *out,
                const zarno_sync_failure *failure) {
    int64_t sum = 0;
    if (!sync_atomic_add(object, amount, &sum, failure)) {
        return false;
    }
    *out = ov_value_integer(sum);
    return true;
}

// The operations shared by the built-ins and the methods.
enum class atomic_op { get, inc, dec, set, add, compare_exchange };

// One operation on checked arguments. `name` is how messages show the call; `values` are the
// INTEGER operands after the object; `method`: a method's call, whose compare-exchange names
// its first operand "expected value".
bool operate(zarno_sync_shared *object, atomic_op operation, bool method, const char *name,
             const ov_value *values, uint64_t count, ov_value *out,
             const zarno_sync_failure *failure) {
    int64_t first = 0;
    int64_t second = 0;
    // Each branch checks the argument count before it touches `values`, because a method call may
    // arrive with none.
    if (operation == atomic_op::get) {
        if (!zarno_sync_expect_arguments(failure, name, count, 0, 0)) {
            return false;
        }
        *out = ov_value_integer(sync_atomic_get(object));
        return true;
    }
    // Both are additions of 1 or -1, so they share the overflow check: a decrement at INT64_MIN
    // fails with ZSC7015 instead of wrapping round.
    if (operation == atomic_op::inc || operation == atomic_op::dec) {
        return zarno_sync_expect_arguments(failure, name, count, 0, 0) &&
               answer_add(object, operation == atomic_op::inc ? 1 : -1, out, failure);
    }
    // Set and add take the same single operand but answer differently. With 5 stored, add 3
    // answers the new sum 8, while set 3 answers the old value 5.
    if (operation == atomic_op::set || operation == atomic_op::add) {
        if (!zarno_sync_expect_arguments(failure, name, count, 1, 1) ||
            !zarno_sync_integer_argument(failure, name, &values[0], "value", &first)) {
            return false;
        }
        if (operation == atomic_op::add) {
            return answer_add(object, first, out, failure);
        }
        *out = ov_value_integer(sync_atomic_set(object, first));
        return true;
    }
    // Only compare_exchange gets this far, as the branches above have returned for the other
    // operations. A new atomic_op needs its own branch before this point, or it would run as a
    // compare-exchange. The || chain stops at a wrong count, before values[0] or values[1] is
    // read.
    if (!zarno_sync_expect_arguments(failure, name, count, 2, 2) ||
        !zarno_sync_integer_argument(failure, name, &values[0],
                                     method ? "expected value" : "value", &first) ||
        !zarno_sync_integer_argument(failure, name, &values[1], "desired value", &second)) {
        return false;
    }
    *out = ov_value_logical(sync_atomic_compare_exchange(object, first, second) ? 1 : 0);
    return true;
}

// One row of the method table. Names are matched without regard to ASCII case, and two names may
// share an operation.
struct atomic_route {
    const char *name;
    atomic_op operation;
};

// Method names and the operation each one runs.
const atomic_route kMethods[] = {
    {"Get", atomic_op::get}, {"Increment", atomic_op::inc},
    {"Decrement", atomic_op::dec}, {"Set", atomic_op::set},
    {"Exchange", atomic_op::set}, {"Add", atomic_op::add},
    {"CompareExchange", atomic_op::compare_exchange},
};

}  // namespace

// Builds the map under the mutex so that "value" and "operations" belong to the same moment.
// Asking for the status does not raise the operation count.
bool zarno_sync_atomic_status(zarno_sync_shared *object, ov_value *out,
                              const zarno_sync_failure *failure) {
    ov_value map = ov_value_map();
    ov_platform_mutex_lock(object->mutex);
    // Reads the fields directly, because sync_atomic_get would take the mutex a second time and
    // count an operation. The && chain stops at the first entry that cannot be stored.
    const bool ok = zarno_sync_map_set_u64(&map, "id", object->id) &&
                    zarno_sync_map_set(&map, "value", ov_value_integer(object->value)) &&
                    zarno_sync_map_set_u64(&map, "operations", object->operations);
    ov_platform_mutex_unlock(object->mutex);
    // A half-filled map is released here and *out is left alone.
    if (!ok) {
        ov_value_release(&map);
        return zarno_sync_fail(failure, "ZSC7002", "out of memory creating ATOMICINTEGER status");
    }
    *out = map;
    return true;
}

// Creates the counter, starting from the optional argument or from 0 when there is none.
bool zarno_sync_builtin_atomicinteger(ov_execution_context *context, const char *name,
                                      const ov_value *arguments, uint64_t count, ov_value *out,
                                      const zarno_sync_failure *failure) {
    int64_t initial = 0;
    // arguments[0] is looked at only when count is 1. The checks run before the object is created,
    // so a bad argument leaves nothing to undo.
    if (!zarno_sync_expect_arguments(failure, name, count, 0, 1) ||
        (count == 1 &&
         !zarno_sync_integer_argument(failure, name, &arguments[0], "initial value", &initial))) {
        return false;
    }
    zarno_sync_shared *object = zarno_sync_shared_new(ZARNO_SYNC_ATOMIC_INTEGER);
    if (object == nullptr) {
        return zarno_sync_fail(failure, "ZSC7002", "out of memory creating ATOMICINTEGER");
    }
    // Written without the mutex because no value refers to the new object yet. This has to stay
    // ahead of the next call, which makes it reachable.
    object->value = initial;
    return zarno_sync_shared_native_value(context, object, false, out, failure);
}

namespace {

// An ATOMICINTEGER built-in: the object, then the operation's `operands` INTEGER arguments.
bool atomic_builtin(atomic_op operation, uint64_t operands, const char *name,
                    const ov_value *arguments, uint64_t count, ov_value *out,
                    const zarno_sync_failure *failure) {
    // The count names the whole call, the object included.
    if (!zarno_sync_expect_arguments(failure, name, count, operands + 1, operands + 1)) {
        return false;
    }
    zarno_sync_shared *object =
        zarno_sync_object_argument(failure, name, &arguments[0], ZARNO_SYNC_ATOMIC_INTEGER);
    if (object == nullptr) {
        return false;
    }
    // Steps over the object so that `operate` sees operands only: ATOMICADD(c, 5) arrives with
    // count 2 and goes on with count 1 and values[0] = 5. The count check above ensures count - 1
    // cannot wrap below zero.
    return operate(object, operation, false, name, arguments + 1, count - 1, out, failure);
}

}  // namespace

bool zarno_sync_builtin_atomicget(ov_execution_context *, const char *name,
                                  const ov_value *arguments, uint64_t count, ov_value *out,
                                  const zarno_sync_failure *failure) {
    return atomic_builtin(atomic_op::get, 0, name, arguments, count, out, failure);
}

// Answers the value before the change, unlike ATOMICADD, which answers the one after it.
bool zarno_sync_builtin_atomicset(ov_execution_context *, const char *name,
                                  const ov_value *arguments, uint64_t count, ov_value *out,
                                  const zarno_sync_failure *failure) {
    return atomic_builtin(atomic_op::set, 1, name, arguments, count, out, failure);
}

bool zarno_sync_builtin_atomicadd(ov_execution_context *, const char *name,
                                  const ov_value *arguments, uint64_t count, ov_value *out,
                                  const zarno_sync_failure *failure) {
    return atomic_builtin(atomic_op::add, 1, name, arguments, count, out, failure);
}

bool zarno_sync_builtin_atomicinc(ov_execution_context *, const char *name,
                                  const ov_value *arguments, uint64_t count, ov_value *out,
                                  const zarno_sync_failure *failure) {
    return atomic_builtin(atomic_op::inc, 0, name, arguments, count, out, failure);
}

bool zarno_sync_builtin_atomicdec(ov_execution_context *, const char *name,
                                  const ov_value *arguments, uint64_t count, ov_value *out,
                                  const zarno_sync_failure *failure) {
    return atomic_builtin(atomic_op::dec, 0, name, arguments, count, out, failure);
}

// Answers a logical, true when the swap took place. A mismatch is an ordinary false answer, not a
// failure.
bool zarno_sync_builtin_atomiccompareexchange(ov_execution_context *, const char *name,
                                              const ov_value *arguments, uint64_t count,
                                              ov_value *out, const zarno_sync_failure *failure) {
    return atomic_builtin(atomic_op::compare_exchange, 2, name, arguments, count, out, failure);
}

// Copies both fields in one locked section and compares names afterwards, which keeps the lock
// short. Reading a property is not counted as an operation, whereas calling Get is.
bool zarno_sync_atomic_member(zarno_sync_shared *object, const char *name, ov_value *out,
                              char **message) {
    ov_platform_mutex_lock(object->mutex);
    const int64_t value = object->value;
    const uint64_t operations = object->operations;
    ov_platform_mutex_unlock(object->mutex);
    if (ov_ascii_iequal(name, "Value")) {
        *out = ov_value_integer(value);
    } else if (ov_ascii_iequal(name, "Operations")) {
        *out = ov_value_integer(static_cast<int64_t>(operations));
    } else {
        zarno_slot::set(message, "ATOMICINTEGER has no such property");
        return false;
    }
    return true;
}

bool zarno_sync_atomic_method(zarno_sync_shared *object, const char *name,
                              const ov_value *arguments, uint64_t count, ov_value *out,
                              const zarno_sync_failure *failure) {
    // Handled ahead of the table because it answers a map rather than running an atomic_op.
    if (ov_ascii_iequal(name, "Status")) {
        return zarno_sync_atomic_status(object, out, failure);  // arguments ignored
    }
    for (const atomic_route &route : kMethods) {
        if (ov_ascii_iequal(name, route.name)) {
            // Messages show the method as the caller spelled it, except for Get, which has a fixed
            // text. The `true` makes a compare-exchange call its first operand "expected value".
            return operate(object, route.operation, true,
                           route.operation == atomic_op::get ? "ATOMICINTEGER.Get" : name,
                           arguments, count, out, failure);
        }
    }
    return zarno_sync_fail(failure, "ZSC7000", "ATOMICINTEGER has no method named '%s'", name);
}
