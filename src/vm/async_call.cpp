// ASYNC calls and AWAIT: what the interpreter hands to the task module and takes back.
//
// A task runs in a fresh runtime on a pool thread; the only thing it shares with the caller is
// the reference-counted bytecode module. Everything else crosses as values the task module
// copies before its start hook returns: the receiver, the arguments and a snapshot of the
// session's globals taken now, so the task sees the globals as they were at the call and its
// own changes never flow back.
//
// The snapshot leaves out globals that are still NULL (a fresh session holds NULL anyway, and a
// typed global such as INTEGER refuses NULL when the task restores it, which would stop the
// task before it starts) and the values of modules that keep them in the session that made
// them (GRAPH, IMAGE, WEBSOCKET and FILE), which cannot cross.
#include <cstdlib>

#include "vm/builtin_dispatch.h"
#include "vm/module_table.h"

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

bool snapshot_takes(const ov_value &value) {
    if (value.kind == OV_VALUE_NULL) {
        return false;
    }
    const ov_vm_module *module = ov_vm_module_for_value(&value);
    return module == nullptr || (module->flags & OV_VM_MODULE_VALUES_STAY) == 0;
}

}  // namespace

void ov_start_async_call(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                         const ov_ir_function *routine, const ov_value *receiver,
                         const ov_value *arguments, uint64_t count,
                         const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    const ov_vm_module *runner = ov_vm_module_table_current()->async_runner;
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
        if (snapshot_takes(entry.cell->value)) {
            ++taken;
        }
    }
    if (taken > SIZE_MAX / sizeof(ov_vm_async_global)) {
        fail(outcome, session, location, "async global snapshot allocation overflow");
        return;
    }
    ov_vm_async_global *pairs = nullptr;
    if (taken != 0) {
        pairs = static_cast<ov_vm_async_global *>(
            std::malloc(static_cast<size_t>(taken) * sizeof(ov_vm_async_global)));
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
        if (!snapshot_takes(entry.cell->value)) {
            continue;
        }
        if (filled >= taken) {
            std::free(pairs);
            fail(outcome, session, location,
                 "async global snapshot changed while being constructed");
            return;
        }
        pairs[filled++] = ov_vm_async_global{entry.name, &entry.cell->value};
    }
    if (filled != taken) {
        std::free(pairs);
        fail(outcome, session, location,
             "async global snapshot count changed while being constructed");
        return;
    }
    ov_vm_async_request request{};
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
    ov_vm_module_failure failure;
    ov_vm_module_failure_init(&failure);
    ov_value task = runner != nullptr ? runner->start_async(session->context, &request, &failure)
                                      : ov_vm_null();
    std::free(pairs);
    if (runner != nullptr && ov_vm_module_for_value(&task) == runner) {
        ov_vm_module_failure_free(&failure);
        ov_outcome_return(outcome, task);
        return;
    }
    ov_value_release(&task);
    // A task that did not start is the interpreter's own error, unless the start waited for
    // room and ended with a code of the module's own (the deadlock's).
    ov_throw_runtime_message(outcome, session, ov_non_empty_text(failure.code, "OVR3031"), location,
                             ov_non_empty_text(failure.message, "cannot start async task"));
    ov_vm_module_failure_free(&failure);
}

void ov_await_task_value(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                         const ov_value *task, const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    const ov_vm_module *runner = ov_vm_module_table_current()->async_runner;
    ov_vm_module_failure failure;
    ov_vm_module_failure_init(&failure);
    ov_value result = ov_vm_null();
    if (runner != nullptr && runner->await_async != nullptr &&
        runner->await_async(session->context, task, OV_VM_AWAIT_NO_TIMEOUT, &result, &failure)) {
        ov_outcome_return(outcome, result);
    } else if (failure.thrown.kind == OV_VALUE_ERROR) {
        // The routine's own error, thrown as it is: the caller's CATCH sees its code.
        ov_value_release(&result);
        outcome->threw = 1;
        outcome->value = failure.thrown;
        failure.thrown = ov_vm_null();
    } else {
        ov_value_release(&result);
        ov_throw_runtime_message(outcome, session, ov_non_empty_text(failure.code, "OVR3030"),
                                 location, ov_non_empty_text(failure.message, "AWAIT failed"));
    }
    ov_vm_module_failure_free(&failure);
}
