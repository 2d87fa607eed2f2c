// Running a task on a pool thread: a fresh runtime, context and engine session on the starter's
// module, the starter's globals, receiver and arguments restored from their copies, the routine
// called, its result copied out, and everything of the worker's runtime destroyed again.
#include <cstdlib>
#include <cstring>

#include "modules/task/task_shared.h"
#include "modules/task_identity/task_identity.h"
#include "modules/task_pool/message_slot.h"
#include "vm/bytecode.h"
#include "vm/engine_session.h"

namespace {

// The text of an ERROR value (its message), for a session that refused to start or a global
// that refused its value.
void take_error_text(ov_value *error, char **message, const char *fallback) {
    const ov_error_node *node = ov_value_as_error(error);
    zarno_slot::set(message, node != nullptr && node->message != nullptr && node->message[0] != '\0'
                                 ? node->message
                                 : fallback);
    ov_value_release(error);
}

void finish(zarno_task *task, bool failed_transfer, const char *failure_code, char **message) {
    ov_platform_mutex_lock(task->mutex);
    if (failed_transfer || failure_code != nullptr) {
        task->faulted = 1;
        task->state = ZARNO_TASK_FAULTED;
        zarno_task_set_code(task->code, sizeof(task->code),
                            failure_code != nullptr ? failure_code : "OVR3031");
        std::free(task->message);
        task->message = *message != nullptr ? *message : nullptr;
        if (task->message == nullptr) {
            char *text = nullptr;
            zarno_slot::set(&text, "async value transfer failed");
            task->message = text;
        }
        *message = nullptr;
    } else if (task->faulted != 0) {
        task->state = ZARNO_TASK_FAULTED;
        if (task->code[0] == '\0') {
            zarno_task_set_code(task->code, sizeof(task->code), "OVR3033");
        }
    } else {
        task->state = ZARNO_TASK_COMPLETED;
    }
    task->finished_ns = ov_platform_monotonic_time_ns();
    task->done.store(1, std::memory_order_release);
    zarno_task_pool_waiter *waiters = zarno_task_pool_take_all(&task->waiters);
    ov_platform_mutex_unlock(task->mutex);
    // The pool's reference keeps the task alive until the run returns.
    zarno_task_pool_post_all(waiters);
}

// Steps inside the worker's session; leaves a message on failure.
void run_in_session(zarno_task *task, ov_execution_context *context, ov_vm_engine_session *session,
                    char **message) {
    for (uint64_t i = 0; i < task->global_count && !zarno_slot::filled(message); ++i) {
        ov_value value =
            zarno_task_transfer_materialize_value(context, task->globals[i].value, message);
        if (zarno_slot::filled(message)) {
            break;
        }
        ov_value error = ov_value_null();
        const ov_status status =
            ov_vm_engine_session_set_global(session, task->globals[i].name, &value, &error);
        ov_value_release(&value);
        if (status != OV_STATUS_OK && status != OV_STATUS_NOT_FOUND) {
            take_error_text(&error, message, "cannot restore async global");
        }
        ov_value_release(&error);
    }
    ov_value receiver = ov_value_null();
    ov_value *arguments = nullptr;
    uint64_t made = 0;
    if (!zarno_slot::filled(message) && task->receiver != nullptr) {
        receiver = zarno_task_transfer_materialize_value(context, task->receiver, message);
    }
    if (!zarno_slot::filled(message) && task->argument_count != 0) {
        arguments = static_cast<ov_value *>(std::calloc(task->argument_count, sizeof(ov_value)));
        if (arguments == nullptr) {
            zarno_slot::set(message, "out of memory creating async arguments");
        }
    }
    for (; !zarno_slot::filled(message) && made < task->argument_count; ++made) {
        arguments[made] = zarno_task_transfer_materialize_value(context, task->arguments[made],
                                                                message);
    }
    const ov_ir_module *ir = ov_bytecode_ir_module(task->module);
    if (!zarno_slot::filled(message) &&
        (ir == nullptr || ir->functions == nullptr || task->function_index >= ir->function_count)) {
        zarno_slot::set(message, "async function is not present in worker module");
    }
    ov_vm_execution_result result{};
    result.value = ov_value_null();
    if (!zarno_slot::filled(message)) {
        result = ov_vm_engine_session_call_with_receiver(
            session, &ir->functions[task->function_index],
            task->receiver != nullptr ? &receiver : nullptr, arguments, task->argument_count);
        zarno_task_transfer *captured = zarno_task_capture_shared(&result.value, message);
        const ov_error_node *error = ov_value_as_error(&result.value);
        ov_platform_mutex_lock(task->mutex);
        task->result_transfer = captured;
        task->faulted = result.ok == 0 || error != nullptr ? 1 : 0;
        if (error != nullptr) {
            zarno_task_set_code(task->code, sizeof(task->code), error->code);
            std::free(task->message);
            task->message = nullptr;
            zarno_slot::set(&task->message, error->message != nullptr && error->message[0] != '\0'
                                                ? error->message
                                                : "async task failed");
        }
        ov_platform_mutex_unlock(task->mutex);
    }
    for (uint64_t i = 0; i < made; ++i) {
        ov_value_release(&arguments[i]);
    }
    std::free(arguments);
    ov_value_release(&receiver);
    ov_vm_execution_result_free(&result);
}

// What a task's run needs, made before the pool thread takes the task for good: its runtime,
// context (entered) and engine session. Making them runs none of the task's code, so a thread
// that drops them when an awaiter takes the task over has done nothing the task would show.
struct prepared_run {
    ov_runtime *runtime;
    ov_execution_context *context;
    ov_vm_engine_session *session;
    char *message;             // why they could not be made
};

void tear_down(prepared_run *prepared) {
    if (prepared->session != nullptr) {
        (void)ov_vm_engine_session_destroy(prepared->session);
    }
    if (prepared->context != nullptr) {
        (void)ov_execution_context_leave(prepared->context);
        ov_execution_context_destroy(prepared->context);
    }
    if (prepared->runtime != nullptr) {
        (void)ov_runtime_destroy(prepared->runtime);
    }
    std::free(prepared->message);
    std::free(prepared);
}

void *prepare_job(zarno_task_pool_job *job) {
    auto *task = reinterpret_cast<zarno_task *>(job);
    auto *prepared = static_cast<prepared_run *>(std::calloc(1, sizeof(prepared_run)));
    if (prepared == nullptr) {
        return nullptr;  // the run reports it
    }
    ov_runtime_config config;
    ov_runtime_config_init(&config);
    prepared->runtime = ov_runtime_create(&config, nullptr);
    if (prepared->runtime == nullptr) {
        zarno_slot::set(&prepared->message, "cannot create async worker runtime");
        return prepared;
    }
    ov_execution_context *context = ov_execution_context_create(prepared->runtime, nullptr);
    if (context == nullptr || ov_execution_context_enter(context) != OV_STATUS_OK) {
        ov_execution_context_destroy(context);
        zarno_slot::set(&prepared->message, "cannot enter async worker context");
        return prepared;
    }
    prepared->context = context;
    ov_vm_engine_options options{};
    options.entry_name = "";
    options.output = task->output;
    options.error = task->error;
    options.instruction_budget = task->instruction_budget;
    options.call_depth_limit = task->call_depth_limit;
    options.trace_dispatch = task->trace_dispatch;
    options.runtime = prepared->runtime;
    options.context = context;
    ov_value session_error = ov_value_null();
    prepared->session =
        ov_vm_engine_session_create(context, task->module, &options, &session_error);
    if (prepared->session == nullptr) {
        take_error_text(&session_error, &prepared->message,
                        "cannot create async worker VM session");
    } else {
        ov_value_release(&session_error);
    }
    return prepared;
}

void abandon_job(zarno_task_pool_job *, void *prepared) {
    if (prepared != nullptr) {
        tear_down(static_cast<prepared_run *>(prepared));
    }
}

void run_job(zarno_task_pool_job *job, void *prepared_memory) {
    auto *task = reinterpret_cast<zarno_task *>(job);
    auto *prepared = static_cast<prepared_run *>(prepared_memory);
    zarno_task_execution_scope scope(task->id);
    ov_platform_mutex_lock(task->mutex);
    task->worker_thread_id = ov_platform_current_thread_id();
    task->state = ZARNO_TASK_RUNNING;
    if (task->created_ns == 0) {
        task->created_ns = ov_platform_monotonic_time_ns();
    }
    // No wake-up here: every waiter waits for the end.
    ov_platform_mutex_unlock(task->mutex);

    char *message = nullptr;
    if (prepared == nullptr || prepared->session == nullptr) {
        zarno_slot::set(&message, prepared != nullptr ? prepared->message
                                                      : "cannot create async worker runtime");
        if (prepared != nullptr) {
            tear_down(prepared);
        }
        finish(task, false, "OVR3033", &message);
        std::free(message);
        return;
    }
    run_in_session(task, prepared->context, prepared->session, &message);
    tear_down(prepared);
    finish(task, message != nullptr, nullptr, &message);
    std::free(message);
}

// The pool will never run the task (no thread could take it): it fails as a failed start does,
// or with the deadlock's code when every thread of the program waited.
void refuse_job(zarno_task_pool_job *job, const char *code, const char *text) {
    char *message = nullptr;
    zarno_slot::set(&message, text);
    finish(reinterpret_cast<zarno_task *>(job), false, code != nullptr ? code : "OVR3031",
           &message);
    std::free(message);
}

void retain_job(zarno_task_pool_job *job) {
    zarno_task_retain(reinterpret_cast<zarno_task *>(job));
}

void release_job(zarno_task_pool_job *job) {
    zarno_task_release(reinterpret_cast<zarno_task *>(job));
}

}  // namespace

const zarno_task_pool_job_ops zarno_task_job_ops{prepare_job, run_job,    abandon_job,
                                                 refuse_job,  retain_job, release_job};
