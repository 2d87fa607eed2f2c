// Built-in dispatch: a call.builtin served by the module that claims it, the module's failure
// turned into an ERROR value, and what no module claims answered by the virtual machine itself.
//
// Every module reports failure through the one failure record of the module interface, so the
// program sees one convention: positional values in, one value out, or an ERROR with the
// module's code (else its default), its message (else its default), the call's location and
// the call stack. The record is initialised before and freed after each call; a partial
// result is released.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "vm/builtin_dispatch.h"
#include "vm/builtins.h"
#include "vm/module_table.h"

namespace {

const char *session_origin(const ov_vm_engine_session *session) {
    const ov_bytecode_module *module =
        session->active != nullptr ? session->active->module : session->module;
    return ov_bytecode_module_origin(module);
}

}  // namespace

ov_execution_context *ov_session_execution_context(const ov_vm_engine_session *session) {
    if (session != nullptr && session->context != nullptr) {
        return session->context;
    }
    return ov_execution_context_current();
}

void ov_vm_module_failed(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                         const ov_source_location *location, const ov_vm_module *module,
                         const char *default_message, ov_vm_module_failure *failure) {
    if (failure->thrown.kind == OV_VALUE_ERROR) {
        outcome->threw = 1;
        outcome->value = failure->thrown;
        failure->thrown = ov_vm_null();
        return;
    }
    const char *code = failure->code[0] != '\0' ? failure->code : module->default_code;
    const char *message = failure->message;
    ov_throw_runtime_message(
        outcome, session, code != nullptr ? code : "", location,
        ov_non_empty_text(message, default_message != nullptr ? default_message : ""));
}

void ov_throw_runtime_message(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                              const char *code, const ov_source_location *location,
                              const char *message) {
    outcome->threw = 1;
    outcome->value = make_runtime_error(session, code, location, "%s", message);
}

void builtin_type_error(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                        const ov_source_location *location, const char *name,
                        const char *expectation, const ov_value *argument) {
    outcome->threw = 1;
    outcome->value = make_runtime_error(
        session, "OVR3010", location, "%s() expects %s, received %s", name, expectation,
        argument != nullptr ? ov_value_kind_name(argument->kind) : "no value");
}

bool get_integer_argument(const ov_value *value, int64_t *out) {
    if (value == nullptr) {
        return false;
    }
    if (value->kind == OV_VALUE_INTEGER) {
        *out = value->as.integer;
        return true;
    }
    if (value->kind == OV_VALUE_NUMBER) {
        const double number = value->as.number;
        // 2^63 itself is outside the range; -2^63 is inside.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -0x1p63 &&
            number < 0x1p63) {
            *out = static_cast<int64_t>(number);
            return true;
        }
    }
    return false;
}

ov_value runtime_size_value(uint64_t size) {
    if (size <= static_cast<uint64_t>(INT64_MAX)) {
        return ov_value_integer(static_cast<int64_t>(size));
    }
    return ov_value_number(static_cast<double>(size));
}

bool runtime_stats_set(ov_value *map, const char *name, uint64_t size) {
    return ov_map_set(map, ov_value_string(name), runtime_size_value(size));
}

void call_builtin(ov_vm_outcome *outcome, ov_vm_engine_session *session, const char *name,
                  const ov_value *arguments, uint64_t count, const ov_source_location *location) {
    ov_call_builtin_by_id(outcome, session, ov_builtin_id_for_name(name), name, arguments, count,
                          location);
}

void ov_call_builtin_by_id(ov_vm_outcome *outcome, ov_vm_engine_session *session, uint32_t id,
                           const char *name, const ov_value *arguments, uint64_t count,
                           const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = ov_vm_null();
    if (name == nullptr) {
        name = "";
    }
    ov_vm_module_table *table = ov_vm_module_table_current();
    const ov_vm_module *module = id != 0 && id <= OV_BUILTIN_COUNT
                                     ? ov_vm_module_table_route(table, id)
                                     : ov_vm_module_table_claim(table, name);
    if (module == nullptr) {
        ov_call_own_builtin(outcome, session, id, name, arguments, count, location);
        return;
    }
    const ov_vm_module_call call{ov_session_execution_context(session), session_origin(session)};
    ov_vm_module_failure failure;
    ov_vm_module_failure_init(&failure);
    ov_value result = ov_vm_null();
    if (module->invoke_builtin(&call, name, arguments, count, &result, &failure)) {
        ov_outcome_return(outcome, result);
    } else {
        ov_value_release(&result);
        ov_vm_module_failed(outcome, session, location, module, module->builtin_message, &failure);
    }
    ov_vm_module_failure_free(&failure);
}
