// The task module as the interpreter sees it: the module interface's hooks made from its entry
// points.
#include "vm/module_adapter.h"
#include "modules/task/task.h"
#include "vm/module_api.h"
#include "vm/types.h"

namespace {

// Fits the task module to the interpreter's module interface. The hooks for starting and awaiting
// call the module's entry points and turn their separate code and message results into one failure
// record, while the member and method hooks are made by adapter templates. The table at the end
// ties these together, and no state is kept between calls.
uint32_t task_value_type(const ov_value *) {
    return OV_TYPE_TASK;
}

ov_value start(ov_execution_context *context, const ov_vm_async_request *request,
               ov_vm_module_failure *failure) {
    char *message = nullptr;
    const char *code = nullptr;
    ov_value task = zarno_task_start_vm(context, request, &code, &message);
    ov_vm_module_failure_set(failure, code, nullptr);
    // Hands the heap text over to the failure record, which is why it is not freed here as it is
    // in await.
    ov_vm_module_failure_take_message(failure, message);
    return task;
}

// The routine's own ERROR, left in *out, is thrown as it is.
bool await(ov_execution_context *context, const ov_value *task, uint64_t timeout_ms, ov_value *out,
           ov_vm_module_failure *failure) {
    char code[16] = {0};
    char *message = nullptr;
    const bool ok = zarno_task_await(context, task, timeout_ms, out, code, sizeof(code), &message);
    if (!ok) {
        if (out->kind == OV_VALUE_ERROR) {
            failure->thrown = *out;
            // The ERROR moves to failure->thrown. Clearing *out keeps two places from owning the
            // same reference.
            zarno_adapt::set_null(out);
        } else {
            zarno_adapt::set_from_buffers(failure, code, message);
        }
    }
    std::free(message);
    return ok;
}

}  // namespace

const ov_vm_module zarno_task_module = {
    .name = "task",
    .default_code = "OVR3030",
    .builtin_message = "named-thread inspection failed",
    .member_message = "TASK member access failed",
    .method_message = "TASK method invocation failed",
    .builtins = zarno_task_builtins,
    .owns_value = zarno_task_value_is,
    .value_type = task_value_type,
    .get_member = zarno_adapt::message_member<zarno_task_get_member>,
    .invoke_method = zarno_adapt::coded_method<zarno_task_invoke>,
    .start_async = start,
    .await_async = await,
};
