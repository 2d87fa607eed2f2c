// Built-in dispatch: a call.builtin made through its id's entry in the installed table, whether
// a module or the virtual machine serves it, and a failure turned into an ERROR value.
//
// The argument count is checked here, once, against the row's bounds, so no entry checks it
// again. Every entry reports failure through the one failure record of the module interface, so
// the program sees one convention: positional values in, one value out, or an ERROR with the
// module's code (else its default), its message (else its default), the call's location and
// the call stack. The record is set up before each call and freed only after one that failed;
// a partial result is released. A call that succeeds thus costs the entry's own work and a
// few stores: no name is compared, nothing allocated or freed.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/platform/platform.h"
#include "vm/builtin_dispatch.h"
#include "vm/builtins.h"
#include "vm/module_table.h"

namespace {

const char *session_origin(const ov_vm_engine_session *session) {
    if (session == nullptr) {
        return nullptr;
    }
    const ov_bytecode_module *module =
        session->active != nullptr ? session->active->module : session->module;
    return ov_bytecode_module_origin(module);
}

// OVR3010 for a count outside the row's bounds, in the words the compiler's check uses.
[[gnu::cold]] void argument_count_error(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                                        const ov_source_location *location, const char *name,
                                        const ov_vm_builtin_route *route) {
    const size_t low = static_cast<size_t>(route->min_args);
    const size_t high = static_cast<size_t>(route->max_args);
    outcome->threw = 1;
    if (route->max_args == OV_BUILTIN_UNBOUNDED) {
        outcome->value = make_runtime_error(session, "OVR3010", location,
                                            "%s() expects at least %zu argument%s", name, low,
                                            low == 1 ? "" : "s");
    } else if (high == 0) {
        outcome->value =
            make_runtime_error(session, "OVR3010", location, "%s() expects no arguments", name);
    } else if (low == high) {
        outcome->value = make_runtime_error(session, "OVR3010", location,
                                            "%s() expects exactly %zu argument%s", name, low,
                                            low == 1 ? "" : "s");
    } else {
        outcome->value = make_runtime_error(session, "OVR3010", location,
                                            "%s() expects %zu to %zu arguments", name, low, high);
    }
}

// The way out of a call that failed: the partial result released, the failure thrown.
[[gnu::cold, gnu::noinline]] void call_failed(ov_vm_outcome *outcome,
                                              ov_vm_engine_session *session,
                                              const ov_source_location *location,
                                              const ov_vm_builtin_route *route, ov_value *result,
                                              ov_vm_module_failure *failure) {
    ov_value_release(result);
    ov_vm_module_failed(outcome, session, location, route->module,
                        route->module != nullptr ? route->module->builtin_message : nullptr,
                        failure);
    ov_vm_module_failure_free(failure);
    // A call that reported a refusal itself has been answered; the error is made.
    (void)ov_runtime_take_memory_refused();
}

}  // namespace

const char *ov_vm_module_call_origin(const ov_vm_module_call *call) {
    return call != nullptr ? session_origin(call->session) : nullptr;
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
    const char *fallback = module != nullptr ? module->default_code : "OVR3010";
    const char *code = failure->code[0] != '\0' ? failure->code : fallback;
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
    if (name == nullptr) {
        name = "";
    }
    if (id == 0 || id > OV_BUILTIN_COUNT) {
        id = ov_builtin_id_for_name(name);
    }
    const ov_vm_builtin_route *route = ov_vm_builtin_route_for(id);
    if (count < route->min_args || count > route->max_args) [[unlikely]] {
        argument_count_error(outcome, session, location, name, route);
        return;
    }
    ov_vm_module_failure failure;
    ov_value result;
    if (ov_vm_builtin_call_route(session, route, name, location, arguments, count, &result,
                                 &failure)) [[likely]] {
        if (!ov_vm_builtin_result_refused(result)) [[likely]] {
            outcome->threw = 0;
            outcome->value = result;
            return;
        }
        ov_vm_builtin_refused(route, name, &result, &failure);
    }
    call_failed(outcome, session, location, route, &result, &failure);
}

void ov_vm_builtin_drop_failure(ov_value *result, ov_vm_module_failure *failure) {
    ov_value_release(result);
    ov_vm_module_failure_free(failure);
    // The usual way calls again and meets what it meets.
    (void)ov_runtime_take_memory_refused();
}

namespace {

// The gate of a route whose library may be unloaded (ov_vm_builtin_gate_for).
bool gate_call(const ov_vm_builtin_route *route, const ov_vm_module_call *call,
               const ov_value *arguments, uint64_t count, ov_value *out,
               ov_vm_module_failure *failure) {
    const auto library = static_cast<ov_platform_lazy_library>(route->library);
    if (!ov_platform_lazy_library_loaded(library)) [[unlikely]] {
        char message[512];
        if (!ov_platform_lazy_library_ready(library, message, sizeof message)) {
            ov_vm_module_failure_set(failure, nullptr, message);
            return false;
        }
    }
    return route->served(call, arguments, count, out, failure);
}

// One gate per id, so that the gate finds its route without being told.
template <uint32_t Id>
bool gate(const ov_vm_module_call *call, const ov_value *arguments, uint64_t count,
          ov_value *out, ov_vm_module_failure *failure) {
    return gate_call(ov_vm_builtin_route_for(Id), call, arguments, count, out, failure);
}

template <uint32_t... Ids>
constexpr std::array<ov_vm_builtin_function, sizeof...(Ids)> gates_of(
    std::integer_sequence<uint32_t, Ids...>) {
    return {gate<Ids>...};
}

constexpr auto kGates = gates_of(std::make_integer_sequence<uint32_t, OV_BUILTIN_COUNT + 1>());

}  // namespace

ov_vm_builtin_function ov_vm_builtin_gate_for(uint32_t id) {
    return id <= OV_BUILTIN_COUNT ? kGates[id] : ov_vm_builtin_unknown;
}

bool ov_vm_module_refused(const ov_vm_module *module, const char *name, ov_value *result,
                          ov_vm_module_failure *failure) {
    ov_value_release(result);
    const char *code = module != nullptr && module->default_code != nullptr ? module->default_code
                                                                          : "OVR3006";
    char message[160];
    std::snprintf(message, sizeof message, "%s() ran out of memory: its result does not fit in "
                  "the memory left", name != nullptr ? name : "");
    ov_vm_module_failure_set(failure, code, message);
    return false;
}

bool ov_vm_builtin_refused(const ov_vm_builtin_route *route, const char *name, ov_value *result,
                           ov_vm_module_failure *failure) {
    return ov_vm_module_refused(route->module, name, result, failure);
}

bool ov_vm_builtin_may_be_quick(uint32_t id, uint32_t count) {
    if (id == OV_BUILTIN_ID_STR || id == OV_BUILTIN_ID_AADD) {
        return true;
    }
    const ov_vm_builtin_route *route = ov_vm_builtin_route_for(id <= OV_BUILTIN_COUNT ? id : 0);
    return (route->flags & OV_VM_BUILTIN_PURE) != 0 && count >= route->min_args &&
           count <= route->max_args;
}

bool ov_vm_builtin_unknown(const ov_vm_module_call *call, const ov_value *, uint64_t, ov_value *,
                           ov_vm_module_failure *failure) {
    failure->thrown = make_runtime_error(call->session, "OVR3010", call->location,
                                         "unknown built-in routine '%s'", call->name);
    return false;
}
