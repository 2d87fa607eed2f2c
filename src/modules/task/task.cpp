// Entry points of the task module; the task pool is not built yet, so the module claims no
// name and no value, and starting a task fails with a message (the interpreter raises it as
// OVR3031).
#include "modules/task/task.h"

#include "modules/module_stub.h"

namespace {
constexpr const char *kModule = "the asynchronous task pool";
}

bool zarno_task_value_is(const ov_value *) {
    return false;
}

bool zarno_task_is_builtin(const char *) {
    return false;
}

bool zarno_task_builtin_invoke(const char *, const ov_value *, uint64_t, ov_value *out,
                               char **message) {
    zarno_stub::set_out_null(out);
    zarno_stub::set_message_slot(message, kModule);
    return false;
}

bool zarno_task_get_member(const ov_value *, const char *, ov_value *out, char **message) {
    zarno_stub::set_out_null(out);
    zarno_stub::set_message_slot(message, kModule);
    return false;
}

bool zarno_task_invoke(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                       uint64_t, ov_value *out, char *, size_t, char **message) {
    zarno_stub::set_out_null(out);
    zarno_stub::set_message_slot(message, kModule);
    return false;
}

ov_value zarno_task_start_vm(ov_execution_context *, const zarno_task_start_request *,
                             char **message) {
    zarno_stub::set_message_slot(message, kModule);
    ov_value none;
    zarno_stub::set_out_null(&none);
    return none;
}

bool zarno_task_await(ov_execution_context *, const ov_value *, uint64_t, ov_value *out, char *code,
                      size_t code_capacity, char **message) {
    zarno_stub::set_out_null(out);
    if (code != nullptr && code_capacity > 0) {
        std::snprintf(code, code_capacity, "%s", "OVR3030");
    }
    if (message != nullptr) {
        std::free(*message);
        *message = ov_xstrdup("AWAIT requires a TASK value and execution context");
    }
    return false;
}
