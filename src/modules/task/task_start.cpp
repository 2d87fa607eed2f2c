// Starting a task: the request checked, the receiver, arguments and globals copied, the TASK
// value made in the starter's runtime and the task queued.
#include <cstdlib>
#include <cstring>

#include "modules/task/task_shared.h"
#include "modules/task_pool/message_slot.h"
#include "vm/bytecode.h"

namespace {

// Pairs the failure text with the null value, so a check in zarno_task_start_vm can report and
// leave in one statement.
ov_value refuse(char **message, const char *text) {
    zarno_slot::set(message, text);
    return ov_value_null();
}

// Copies every value the task needs; false with *message.
bool capture_inputs(zarno_task *task, const zarno_task_start_request *request, char **message) {
    // Without a receiver, task->receiver stays null, and run_in_session then makes the call with
    // no receiver. Copies made before a failure stay in the task, for its release to free.
    if (request->receiver != nullptr &&
        (task->receiver = zarno_task_capture_shared(request->receiver, message)) == nullptr) {
        return false;
    }
    if (request->argument_count != 0) {
        task->arguments = static_cast<zarno_task_transfer **>(
            std::calloc(request->argument_count, sizeof(zarno_task_transfer *)));
        if (task->arguments == nullptr) {
            // No message is set when the array cannot be allocated; zarno_task_start_vm supplies
            // the out-of-memory text when it finds the slot empty.
            return false;
        }
    }
    for (uint64_t i = 0; i < request->argument_count; ++i) {
        task->arguments[i] = zarno_task_capture_shared(&request->arguments[i], message);
        if (task->arguments[i] == nullptr) {
            return false;
        }
        // The count rises only after a copy succeeds, so it never covers a null slot: if the copy
        // at index 2 fails, it stays at 2, for indexes 0 and 1.
        task->argument_count = i + 1;
    }
    if (request->global_count != 0) {
        task->globals = static_cast<zarno_task_global_transfer *>(
            std::calloc(request->global_count, sizeof(zarno_task_global_transfer)));
        if (task->globals == nullptr) {
            return false;
        }
    }
    for (uint64_t i = 0; i < request->global_count; ++i) {
        zarno_task_global_transfer &global = task->globals[i];
        // Counted before it is filled, unlike an argument, because an entry owns two things: if
        // the value's copy fails, the name already duplicated is still within the count. calloc
        // left the unfilled parts null.
        task->global_count = i + 1;
        global.name = strdup(request->globals[i].name);
        if (global.name == nullptr) {
            return false;
        }
        global.value = zarno_task_capture_shared(request->globals[i].value, message);
        if (global.value == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

ov_value zarno_task_start_vm(ov_execution_context *context,
                             const zarno_task_start_request *request, const char **code,
                             char **message) {
    // Cleared before any check, so a refused request leaves no stale code; only the submit below
    // is handed this pointer.
    if (code != nullptr) {
        *code = nullptr;
    }
    // The starter may act on what it shares with the task from now on.
    zarno_task_pool_enlist();
    if (context == nullptr || request == nullptr || request->module == nullptr) {
        return refuse(message, "valid async VM task specification is required");
    }
    if (request->argument_count > 0 && request->arguments == nullptr) {
        return refuse(message, "async VM task argument count requires an argument array");
    }
    if (request->global_count > 0 && request->globals == nullptr) {
        return refuse(message, "async VM task global count requires a global array");
    }
    // Keeps the array sizes within 64 bits: 2^61 pointers of 8 bytes, or 2^60 name and value pairs
    // of 16 bytes, would come to 2^64.
    if (request->argument_count >= (uint64_t{1} << 61) ||
        request->global_count >= (uint64_t{1} << 60)) {
        return refuse(message, "async VM task input size overflow");
    }
    // Checked before a task exists, since capture_inputs passes each name straight to strdup,
    // which must not get null.
    for (uint64_t i = 0; i < request->global_count; ++i) {
        const zarno_task_global &global = request->globals[i];
        if (global.name == nullptr || global.name[0] == '\0' || global.value == nullptr) {
            return refuse(message, "async VM task contains incomplete global metadata");
        }
    }
    const ov_ir_module *ir = ov_bytecode_ir_module(request->module);
    if (ir == nullptr || request->function_index >= ir->function_count) {
        return refuse(message, "async function ID is invalid");
    }
    zarno_task *task = zarno_task_new(ov_execution_context_runtime(context));
    if (task == nullptr) {
        return refuse(message, "out of memory creating async TASK");
    }
    // The module is shared read-only with the worker; the task keeps it alive.
    task->module = ov_bytecode_module_retain(const_cast<ov_bytecode_module *>(request->module));
    task->function_index = request->function_index;
    task->output = request->output;
    task->error = request->error;
    task->instruction_budget = request->instruction_budget;
    task->call_depth_limit = request->call_depth_limit;
    task->trace_dispatch = request->trace_dispatch;
    if (!capture_inputs(task, request, message)) {
        if (!zarno_slot::filled(message)) {
            zarno_slot::set(message, "out of memory preparing async task values");
        }
        // This is still the only reference, so it frees the task with whatever was captured.
        zarno_task_release(task);
        return ov_value_null();
    }
    ov_value value = ov_value_null();
    // No release on failure here: the call takes over the reference even when it makes no value.
    if (!zarno_task_native_value(context, task, &value, message)) {
        return ov_value_null();
    }
    // Comes last because a pool thread may start at once and reads the inputs without the mutex.
    // On failure, releasing the value gives up the starter's hold on the task.
    if (!zarno_task_pool_submit(&task->job, message, code)) {
        ov_value_release(&value);
        return ov_value_null();
    }
    return value;
}
