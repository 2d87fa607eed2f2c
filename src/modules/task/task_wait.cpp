// Waiting for a task, AWAIT and the joins.
//
// A pool thread that waits without a time-out for a task nobody took yet runs that task itself
// (stack permitting); otherwise it blocks until the task finishes, after telling the pool,
// which keeps other threads taking queued tasks meanwhile. Waiters park on the task's list and
// the finisher posts each, so nobody polls and a woken waiter is not counted blocked a moment
// longer than it is. A task that runs beneath the waiter on the same thread can never finish
// first, so that wait fails at once instead of hanging; a wait without limit that the pool's
// deadlock rule ends fails with the deadlock.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/task/task_shared.h"
#include "modules/task_pool/message_slot.h"

namespace {

ov_value task_error_value(const zarno_task *task) {
    const ov_source_location at{"<async>", 0, 1, 1};
    return ov_value_error(task->code[0] != '\0' ? task->code : "OVR3033", &at,
                          task->message != nullptr && task->message[0] != '\0'
                              ? task->message
                              : "async task failed");
}

// The out value is the task's failure: its code (the ERROR's own, else the task's) and message.
bool fail_with_result(const zarno_task *task, const ov_value *out, char *code,
                      size_t code_capacity, char **message) {
    const ov_error_node *error = ov_value_as_error(out);
    zarno_task_set_code(code, code_capacity,
                        error != nullptr && error->code[0] != '\0' ? error->code
                        : task->code[0] != '\0'                    ? task->code
                                                                   : "OVR3033");
    zarno_slot::set(message, error != nullptr && error->message != nullptr &&
                                     error->message[0] != '\0'
                                 ? error->message
                                 : "async task failed");
    return false;
}

// How this thread's recent spins for a task's end went.
thread_local zarno_task_pool_spin_record t_await_spins;

bool beneath_caller_locked(const zarno_task *task) {
    return task->state == ZARNO_TASK_RUNNING &&
           task->worker_thread_id == ov_platform_current_thread_id();
}

}  // namespace

bool zarno_task_wait_ready(zarno_task *task, bool limited, uint64_t timeout_ms, char *code,
                           size_t code_capacity, char **message) {
    uint64_t deadline = UINT64_MAX;
    if (limited) {
        const uint64_t start = ov_platform_monotonic_time_ns();
        deadline = timeout_ms < (UINT64_MAX - 1 - start) / 1000000u
                       ? start + timeout_ms * 1000000u
                       : UINT64_MAX - 1;
    }
    const bool pool_thread = zarno_task_pool_current_is_worker();
    if (!pool_thread) {
        zarno_task_pool_enlist();
    }
    zarno_task_pool_blocking blocking;
    enum { ready, timed_out, refused, deadlock } end = ready;
    // A wait without limit spins a moment before it sleeps: a short task is often done by then.
    bool spun = limited;
    ov_platform_mutex_lock(task->mutex);
    while (!zarno_task_finished_locked(task)) {
        if (beneath_caller_locked(task)) {
            zarno_task_set_code(code, code_capacity, "OVR3030");
            zarno_slot::setf(message,
                             "TASK wait would deadlock: task %llu is suspended beneath the caller "
                             "on this worker",
                             static_cast<unsigned long long>(task->id));
            end = refused;
            break;
        }
        if (limited && ov_platform_monotonic_time_ns() >= deadline) {
            end = timed_out;
            break;
        }
        if (pool_thread && blocking.counted.load(std::memory_order_relaxed) == 0) {
            // Only a wait without limit runs the task itself: a timed wait must end on time.
            const bool pending = task->state == ZARNO_TASK_PENDING;
            ov_platform_mutex_unlock(task->mutex);
            // A task still queued that this thread could not run needs a thread, perhaps this
            // one's place: only one that runs elsewhere already is worth a spin.
            if (!(!limited && pending && zarno_task_pool_run_queued(&task->job)) &&
                (spun || pending || !zarno_task_pool_spin_while(&task->done, 0, &t_await_spins))) {
                (void)zarno_task_pool_block_begin(&blocking);
            }
            spun = true;
            ov_platform_mutex_lock(task->mutex);
            continue;  // the task may have moved on meanwhile
        }
        if (!spun) {
            spun = true;
            ov_platform_mutex_unlock(task->mutex);
            (void)zarno_task_pool_spin_while(&task->done, 0, &t_await_spins);
            ov_platform_mutex_lock(task->mutex);
            continue;
        }
        // The finisher takes every waiter off the list and gives its counts back.
        if (zarno_task_pool_park(&task->waiters, task->mutex, &blocking, deadline, !limited) ==
            zarno_task_pool_parked::deadlock) {
            end = deadlock;
            break;
        }
    }
    const unsigned long long id = task->id;
    ov_platform_mutex_unlock(task->mutex);
    zarno_task_pool_block_end(&blocking);
    if (end == timed_out) {
        zarno_task_set_code(code, code_capacity, "OVR3032");
        zarno_slot::set(message, "async task wait timed out");
    } else if (end == deadlock) {
        char what[48];
        std::snprintf(what, sizeof what, "AWAIT of task %llu", id);
        zarno_task_set_code(code, code_capacity, ZARNO_TASK_DEADLOCK_CODE);
        zarno_task_pool_deadlock_message(message, what);
    }
    return end == ready;
}

bool zarno_task_await(ov_execution_context *context, const ov_value *value, uint64_t timeout_ms,
                      ov_value *out, char *code, size_t code_capacity, char **message) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    zarno_task_set_code(code, code_capacity, "");
    zarno_task *task = zarno_task_of(value);
    if (task == nullptr || out == nullptr || context == nullptr) {
        zarno_task_set_code(code, code_capacity, "OVR3030");
        zarno_slot::set(message, "AWAIT requires a TASK value and execution context");
        return false;
    }
    if (!zarno_task_in_creator(task, ov_execution_context_runtime(context))) {
        zarno_task_set_code(code, code_capacity, "OVR3030");
        zarno_slot::set(message, "TASK belongs to another Zarno runtime");
        return false;
    }
    if (!zarno_task_wait_ready(task, timeout_ms != ZARNO_TASK_NO_TIMEOUT, timeout_ms, code,
                               code_capacity, message)) {
        return false;
    }
    ov_platform_mutex_lock(task->mutex);
    if (task->result_materialized == 0) {
        if (task->result_transfer != nullptr) {
            char *failure = nullptr;
            task->result =
                zarno_task_transfer_materialize_value(context, task->result_transfer, &failure);
            if (zarno_slot::filled(&failure)) {
                const ov_source_location at{"<async>", 0, 1, 1};
                ov_value_release(&task->result);
                task->result = ov_value_error("OVR3031", &at, failure);
                task->faulted = 1;
            }
            std::free(failure);
        } else {
            task->result = task_error_value(task);
        }
        task->result_faulted =
            task->faulted != 0 || task->result.kind == OV_VALUE_ERROR ? 1 : 0;
        task->result_materialized = 1;
    }
    *out = ov_value_copy(task->result);
    const bool faulted = task->result_faulted != 0;
    ov_platform_mutex_unlock(task->mutex);
    return faulted ? fail_with_result(task, out, code, code_capacity, message) : true;
}

bool zarno_task_wait_only(zarno_task *task, ov_value *out, char *code, size_t code_capacity,
                          char **message) {
    if (!zarno_task_wait_ready(task, false, 0, code, code_capacity, message)) {
        return false;
    }
    ov_platform_mutex_lock(task->mutex);
    const bool completed = task->state == ZARNO_TASK_COMPLETED;
    ov_platform_mutex_unlock(task->mutex);
    *out = ov_value_logical(completed ? 1 : 0);
    return true;
}

bool zarno_task_join_dependency(ov_execution_context *context, const ov_value *value,
                                ov_value *out, char *code, size_t code_capacity, char **message) {
    zarno_task *task = zarno_task_of(value);
    if (zarno_task_in_creator(task, ov_execution_context_runtime(context))) {
        return zarno_task_await(context, value, ZARNO_TASK_NO_TIMEOUT, out, code, code_capacity,
                                message);
    }
    if (!zarno_task_wait_ready(task, false, 0, code, code_capacity, message)) {
        return false;
    }
    // The worker wrote the record and its flags before it finished; they never change again.
    ov_platform_mutex_lock(task->mutex);
    const bool faulted = task->faulted != 0;
    ov_platform_mutex_unlock(task->mutex);
    if (task->result_transfer == nullptr) {
        *out = task_error_value(task);
        return fail_with_result(task, out, code, code_capacity, message);
    }
    char *failure = nullptr;
    *out = zarno_task_transfer_materialize_value(context, task->result_transfer, &failure);
    if (zarno_slot::filled(&failure)) {
        const ov_source_location at{"<async>", 0, 1, 1};
        ov_value_release(out);
        *out = ov_value_error("OVR3031", &at, failure);
        std::free(failure);
        return fail_with_result(task, out, code, code_capacity, message);
    }
    std::free(failure);
    if (faulted || out->kind == OV_VALUE_ERROR) {
        return fail_with_result(task, out, code, code_capacity, message);
    }
    return true;
}
