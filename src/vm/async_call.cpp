// ASYNC calls and AWAIT: what the interpreter hands to the task module and takes back.
//
// A task runs in a fresh runtime on a pool thread; the only thing it shares with the caller is
// the reference-counted bytecode module. Everything else crosses as values the task module
// copies before zarno_task_start_vm returns: the receiver, the arguments and a snapshot of the
// session's globals taken now, so the task sees the globals as they were at the call and its
// own changes never flow back.
//
// The snapshot leaves out globals that are still NULL (a fresh session holds NULL anyway, and a
// typed global such as INTEGER refuses NULL when the task restores it, which would stop the
// task before it starts) and GRAPH, IMAGE, WEBSOCKET and FILE values, which belong to the
// caller's session and cannot cross.
#include <cstdlib>

#include "vm/builtin_dispatch.h"
#include "vm/module_services.h"

namespace {

template <typename... Args>
void fail(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_source_location *location,
          const char *format, Args... values) {
    outcome->threw = 1;
    outcome->value = make_runtime_error(session, "OVR3031", location, format, values...);
}

bool entry_complete(const ov_vm_persistent_cell &entry) {
    return entry.name != nullptr && entry.name[0] != '\0' && entry.cell != nullptr;
}

bool snapshot_takes(const ov_vm_module_services &s, const ov_value &value) {
    if (value.kind == OV_VALUE_NULL) {
        return false;
    }
    if (value.kind != OV_VALUE_NATIVE_RESOURCE) {
        return true;
    }
    return !(s.graph_value_is(&value) || s.image_value_is(&value) || s.websocket_value_is(&value) ||
             s.file_value_is(&value));
}

}  // namespace

void start_async_call(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                      const ov_ir_function *routine, const ov_value *receiver,
                      const ov_value *arguments, uint64_t count,
                      const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = vm_null();
    const ov_vm_module_services &s = *ov_vm_module_services_current();
    const ov_vm_cell_table &globals = session->active->globals;
    if (globals.count != 0 && globals.entries == nullptr) {
        fail(outcome, session, location,
             "async global table is missing from the active VM session");
        return;
    }
    uint64_t taken = 0;
    for (uint64_t i = 0; i < globals.count; ++i) {
        const ov_vm_persistent_cell &entry = globals.entries[i];
        if (!entry_complete(entry)) {
            fail(outcome, session, location, "async global metadata is incomplete at index %zu",
                 static_cast<size_t>(i));
            return;
        }
        if (snapshot_takes(s, entry.cell->value)) {
            ++taken;
        }
    }
    if (taken > SIZE_MAX / sizeof(zarno_task_global)) {
        fail(outcome, session, location, "async global snapshot allocation overflow");
        return;
    }
    zarno_task_global *pairs = nullptr;
    if (taken != 0) {
        pairs = static_cast<zarno_task_global *>(
            std::malloc(static_cast<size_t>(taken) * sizeof(zarno_task_global)));
        if (pairs == nullptr) {
            fail(outcome, session, location, "out of memory capturing async globals");
            return;
        }
    }
    // The table is not expected to change between the passes; the checks guard the pair array.
    uint64_t filled = 0;
    for (uint64_t i = 0; i < globals.count; ++i) {
        const ov_vm_persistent_cell &entry = globals.entries[i];
        if (!entry_complete(entry)) {
            std::free(pairs);
            fail(outcome, session, location,
                 "async global metadata changed while capturing index %zu", static_cast<size_t>(i));
            return;
        }
        if (!snapshot_takes(s, entry.cell->value)) {
            continue;
        }
        if (filled >= taken) {
            std::free(pairs);
            fail(outcome, session, location,
                 "async global snapshot changed while being constructed");
            return;
        }
        pairs[filled++] = zarno_task_global{entry.name, &entry.cell->value};
    }
    if (filled != taken) {
        std::free(pairs);
        fail(outcome, session, location,
             "async global snapshot count changed while being constructed");
        return;
    }
    zarno_task_start_request request{};
    request.module = session->active->module;
    request.function_index = routine->id;
    request.receiver = receiver;
    request.arguments = arguments;
    request.argument_count = count;
    request.globals = pairs;
    request.global_count = taken;
    request.output = session->options.output;
    request.error = session->options.error;
    request.instruction_budget = session->options.instruction_budget;
    request.call_depth_limit = session->options.call_depth_limit;
    request.trace_dispatch = session->options.trace_dispatch;
    char *message = nullptr;
    ov_value task = s.task_start_vm(session->context, &request, &message);
    std::free(pairs);
    if (task.kind == OV_VALUE_NATIVE_RESOURCE && s.task_value_is(&task)) {
        std::free(message);
        outcome_return(outcome, task);
        return;
    }
    ov_value_release(&task);
    throw_runtime_message(outcome, session, "OVR3031", location,
                          non_empty_text(message, "cannot start async task"));
    std::free(message);
}

void await_task_value(ov_vm_outcome *outcome, ov_vm_engine_session *session, const ov_value *task,
                      const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = vm_null();
    const ov_vm_module_services &s = *ov_vm_module_services_current();
    char code[16] = {0};
    char *message = nullptr;
    ov_value result = vm_null();
    if (s.task_await(session->context, task, ZARNO_TASK_NO_TIMEOUT, &result, code, sizeof(code),
                     &message)) {
        outcome_return(outcome, result);
    } else if (result.kind == OV_VALUE_ERROR) {
        // The routine's own error, thrown as it is: the caller's CATCH sees its code.
        outcome->threw = 1;
        outcome->value = result;
    } else {
        ov_value_release(&result);
        code[sizeof(code) - 1] = '\0';
        throw_runtime_message(outcome, session, non_empty_text(code, "OVR3030"), location,
                              non_empty_text(message, "AWAIT failed"));
    }
    std::free(message);
}
