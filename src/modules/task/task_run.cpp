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

void task_pool_run_payload(zarno_task_pool_job *job) {
    auto *task = reinterpret_cast<zarno_task *>(job);
    zarno_task_execution_scope scope(task->id);
    ov_platform_mutex_lock(task->mutex);
    task->worker_thread_id = ov_platform_current_thread_id();
    task->state = ZARNO_TASK_RUNNING;
    if (task->created_ns == 0) {
        task->created_ns = ov_platform_monotonic_time_ns();
    }
    // No broadcast here: every waiter waits for the end, and a wake-up now would only send it
    // back to sleep.
    ov_platform_mutex_unlock(task->mutex);

    char *message = nullptr;
    ov_runtime_config config;
    ov_runtime_config_init(&config);
    ov_runtime *runtime = ov_runtime_create(&config, nullptr);
    if (runtime == nullptr) {
        zarno_slot::set(&message, "cannot create async worker runtime");
        finish(task, false, "OVR3033", &message);
        return;
    }
    ov_execution_context *context = ov_execution_context_create(runtime, nullptr);
    if (context == nullptr || ov_execution_context_enter(context) != OV_STATUS_OK) {
        ov_execution_context_destroy(context);
        (void)ov_runtime_destroy(runtime);
        zarno_slot::set(&message, "cannot enter async worker context");
        finish(task, false, "OVR3033", &message);
        return;
    }
    ov_vm_engine_options options{};
    options.entry_name = "";
    options.output = task->output;
    options.error = task->error;
    options.instruction_budget = task->instruction_budget;
    options.call_depth_limit = task->call_depth_limit;
    options.trace_dispatch = task->trace_dispatch;
    options.runtime = runtime;
    options.context = context;
    ov_value session_error = ov_value_null();
    ov_vm_engine_session *session =
        ov_vm_engine_session_create(context, task->module, &options, &session_error);
    const char *failure_code = nullptr;
    if (session == nullptr) {
        take_error_text(&session_error, &message, "cannot create async worker VM session");
        failure_code = "OVR3033";
    } else {
        ov_value_release(&session_error);
        run_in_session(task, context, session, &message);
        (void)ov_vm_engine_session_destroy(session);
    }
    (void)ov_execution_context_leave(context);
    ov_execution_context_destroy(context);
    (void)ov_runtime_destroy(runtime);
    finish(task, failure_code == nullptr && message != nullptr, failure_code, &message);
    std::free(message);
}

// The pool will never run the task (no thread could take it): it fails as a failed start does.
void refuse_job(zarno_task_pool_job *job, const char *text) {
    char *message = nullptr;
    zarno_slot::set(&message, text);
    finish(reinterpret_cast<zarno_task *>(job), false, "OVR3031", &message);
    std::free(message);
}

void retain_job(zarno_task_pool_job *job) {
    zarno_task_retain(reinterpret_cast<zarno_task *>(job));
}

void release_job(zarno_task_pool_job *job) {
    zarno_task_release(reinterpret_cast<zarno_task *>(job));
}

}  // namespace

const zarno_task_pool_job_ops zarno_task_job_ops{task_pool_run_payload, refuse_job, retain_job,
                                                 release_job};
