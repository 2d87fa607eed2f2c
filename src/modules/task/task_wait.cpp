// Waiting for a task, AWAIT and the joins.
//
// A pool thread that waits without a time-out for a task nobody took yet runs that task itself
// (stack permitting); otherwise it blocks until the task finishes, after telling the pool,
// which keeps other threads taking queued tasks meanwhile. A task that runs beneath the
// waiter on the same thread can never finish first, so that wait fails at once instead of
// hanging.
#include <cstdlib>
#include <cstring>

#include "modules/task/task_shared.h"
#include "modules/task_pool/message_slot.h"

namespace {

uint64_t elapsed_ms(uint64_t start_ns) {
    return (ov_platform_monotonic_time_ns() - start_ns) / 1000000u;
}

// The semaphore a thread sleeps on while it waits without a time-out. Such a waiter leaves
// only once posted and the finisher posts each waiter once, so the count is always 0 between
// waits. Waking through it instead of the completion condition saves the woken thread the
// task mutex: glibc hands it back marked contended, and its unlock would make a system call
// for nobody.
struct thread_parker {
    ov_platform_semaphore *semaphore = nullptr;
    ~thread_parker() { ov_platform_semaphore_destroy(semaphore); }
};
thread_local thread_parker t_parker;

ov_platform_semaphore *parker() {
    if (t_parker.semaphore == nullptr) {
        t_parker.semaphore = ov_platform_semaphore_create();
    }
    return t_parker.semaphore;
}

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

bool beneath_caller_locked(const zarno_task *task) {
    return task->state == ZARNO_TASK_RUNNING &&
           task->worker_thread_id == ov_platform_current_thread_id();
}

}  // namespace

bool zarno_task_wait_ready(zarno_task *task, bool limited, uint64_t timeout_ms, char *code,
                           size_t code_capacity, char **message) {
    const uint64_t start = ov_platform_monotonic_time_ns();
    const bool pool_thread = zarno_task_pool_current_is_worker();
    bool blocked = false;
    enum { waiting, ready, timed_out, refused } end = waiting;
    while (end == waiting) {
        ov_platform_mutex_lock(task->mutex);
        const bool finished = zarno_task_finished_locked(task);
        const bool beneath = !finished && beneath_caller_locked(task);
        const bool pending = task->state == ZARNO_TASK_PENDING;
        ov_platform_mutex_unlock(task->mutex);
        if (finished) {
            end = ready;
            break;
        }
        if (beneath) {
            zarno_task_set_code(code, code_capacity, "OVR3030");
            zarno_slot::setf(message,
                             "TASK wait would deadlock: task %llu is suspended beneath the caller "
                             "on this worker",
                             static_cast<unsigned long long>(task->id));
            end = refused;
            break;
        }
        if (limited && elapsed_ms(start) >= timeout_ms) {
            end = timed_out;
            break;
        }
        // Only a wait without limit runs the task itself: a timed wait must end on time.
        if (pool_thread && !blocked && !limited && pending &&
            zarno_task_pool_run_queued(&task->job)) {
            continue;
        }
        if (pool_thread && !blocked) {
            if (!zarno_task_pool_block_begin(!limited && pending, message)) {
                zarno_task_set_code(code, code_capacity, "OVR3031");
                end = refused;
                break;
            }
            blocked = true;
            continue;  // the task may have moved on while the pool was told
        }
        ov_platform_semaphore *wake = limited ? nullptr : parker();
        ov_platform_mutex_lock(task->mutex);
        end = ready;
        if (wake != nullptr) {
            if (zarno_task_finished_locked(task)) {
                ov_platform_mutex_unlock(task->mutex);
                break;
            }
            zarno_task_waiter waiter{wake, task->waiters};
            task->waiters = &waiter;
            ov_platform_mutex_unlock(task->mutex);
            ov_platform_semaphore_wait(wake);  // posted by the finisher only
            break;
        }
        task->condition_waiters++;
        while (!zarno_task_finished_locked(task)) {
            if (!limited) {
                ov_platform_condition_wait(task->completion, task->mutex);
                continue;
            }
            const uint64_t elapsed = elapsed_ms(start);
            if (elapsed >= timeout_ms) {
                end = timed_out;
                break;
            }
            (void)ov_platform_condition_wait_ms(task->completion, task->mutex,
                                                timeout_ms - elapsed);
        }
        task->condition_waiters--;
        ov_platform_mutex_unlock(task->mutex);
    }
    if (blocked) {
        zarno_task_pool_block_end();
    }
    if (end == timed_out) {
        zarno_task_set_code(code, code_capacity, "OVR3032");
        zarno_slot::set(message, "async task wait timed out");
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
