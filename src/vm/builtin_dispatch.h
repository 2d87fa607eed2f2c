// Private header of the built-in family: the routing rows, the call that routes a built-in by
// its id, the virtual machine's own built-ins, and the argument helpers they share.
#pragma once

#include <cstdint>

#include "vm/interp.h"

struct ov_vm_module_services;

// Routing rows, in the order a built-in name is offered to the modules.
enum : uint8_t {
    OV_VM_ROUTE_NONE = 0,
    OV_VM_ROUTE_SYNC = 1,
    OV_VM_ROUTE_TASK = 2,
    OV_VM_ROUTE_VORNDB = 3,
    OV_VM_ROUTE_FILE = 4,
    OV_VM_ROUTE_REGEX = 5,
    OV_VM_ROUTE_SCRIPT_IO = 6,
    OV_VM_ROUTE_FIRST_RUN = 7,
    OV_VM_ROUTE_BINARY = 8,
    OV_VM_ROUTE_CRYPTO_V2 = 9,
    OV_VM_ROUTE_WS_SERVER = 10,
    OV_VM_ROUTE_CRYPTO = 11,
    OV_VM_ROUTE_TOTP = 12,
    OV_VM_ROUTE_URL = 13,
    OV_VM_ROUTE_STATISTICS = 14,
    OV_VM_ROUTE_MATH = 15,
    OV_VM_ROUTE_OWN = 16,
};

// The routes of ids 0 to 161 under the installed table (borrowed), and that table.
const uint8_t *vm_builtin_routes(const ov_vm_module_services **services_out);

// The first routing row whose module claims `name` under `services`; OV_VM_ROUTE_OWN when none.
uint8_t vm_builtin_route_for_name(const ov_vm_module_services *services, const char *name);

// call_builtin with the id of the name in the built-in table already known (the prepared
// instruction carries it); id 0 routes by name.
void call_builtin_by_id(ov_vm_outcome *outcome, ov_vm_engine_session *session, uint32_t id,
                        const char *name, const ov_value *arguments, uint64_t count,
                        const ov_source_location *location);

// The virtual machine's own built-ins (ids 1 to 38 and 109 to 111); any other id gives OVR3010
// "unknown built-in routine '%s'".
void call_own_builtin(ov_vm_outcome *outcome, ov_vm_engine_session *session, uint32_t id,
                      const char *name, const ov_value *arguments, uint64_t count,
                      const ov_source_location *location);

// The execution context handed to modules: the session's, else the thread's current one.
ov_execution_context *session_execution_context(const ov_vm_engine_session *session);

// OVR3010 "%s() expects %s, received %s" with the kind of `argument` ("no value" when NULL).
void builtin_type_error(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                        const ov_source_location *location, const char *name,
                        const char *expectation, const ov_value *argument);

// An INTEGER, or a finite integral NUMBER within [-2^63, 2^63).
[[nodiscard]] bool get_integer_argument(const ov_value *value, int64_t *out);

// INTEGER up to INT64_MAX, else NUMBER.
ov_value runtime_size_value(uint64_t size);

// Sets the STRING key `name` of a MAP to runtime_size_value(size).
[[nodiscard]] bool runtime_stats_set(ov_value *map, const char *name, uint64_t size);

// Sets the outcome to {1, make_runtime_error(code, "%s", message)}.
void throw_runtime_message(ov_vm_outcome *outcome, ov_vm_engine_session *session, const char *code,
                           const ov_source_location *location, const char *message);

// `text` unless it is NULL or empty, else `fallback`.
inline const char *non_empty_text(const char *text, const char *fallback) {
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// Sets the outcome to {0, value}, taking over the value.
inline void outcome_return(ov_vm_outcome *outcome, ov_value value) {
    outcome->threw = 0;
    outcome->value = value;
}
