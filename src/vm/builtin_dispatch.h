// Private header of the built-in family: the call of a built-in through its id, the virtual
// machine's own built-ins, and the argument helpers they share.
#pragma once

#include <cstdint>

#include "vm/builtins.h"
#include "vm/interp.h"
#include "vm/module_api.h"
#include "vm/module_table.h"

// call_builtin with the id of the name in the built-in table already known (the prepared
// instruction carries it); id 0 looks the name up first. The call goes through the id's entry
// in the installed table (vm/module_table.h) after its count is checked against the row.
void ov_call_builtin_by_id(ov_vm_outcome *outcome, ov_vm_engine_session *session, uint32_t id,
                           const char *name, const ov_value *arguments, uint64_t count,
                           const ov_source_location *location);

// Whether the call of built-in `id` with the one `argument` is STR of an INTEGER: the way
// inner loops build keys and pieces of text, which the dispatch loop then answers without an
// argument list, an outcome or a call. (STR is the virtual machine's own: the table refuses a
// module that serves an id the virtual machine serves.)
inline bool ov_vm_builtin_is_str_of_integer(uint32_t id, const ov_value *argument) {
    return id == OV_BUILTIN_ID_STR && argument->kind == OV_VALUE_INTEGER;
}

// The answer to a built-in call of one or two arguments that needs no argument list and no
// outcome, when the virtual machine serves `id` itself: STR of an INTEGER
// (ov_vm_builtin_is_str_of_integer), and AADD of an ARRAY (which the call changes, as the usual
// way does). `second` is the second argument when `count` is 2. True with the result in *out;
// false, nothing changed, when the call must take the usual way, which then gives the same
// answer or the error.
[[nodiscard]] bool ov_vm_builtin_quick(uint32_t id, uint32_t count, const ov_value *first,
                                       const ov_value *second, ov_value *out);

// The execution context handed to modules: the session's, else the thread's current one.
inline ov_execution_context *ov_session_execution_context(const ov_vm_engine_session *session) {
    return session != nullptr && session->context != nullptr ? session->context
                                                             : ov_execution_context_current();
}

// The function of built-in `id`'s route when its module needs a library that was not loaded
// when the table was made (ov_vm_builtin_route): each call asks for the library (a flag once it
// is there) and calls the module's function; a library that cannot be loaded fails the call with
// a message that names it, and the next call tries again.
ov_vm_builtin_function ov_vm_builtin_gate_for(uint32_t id);

// A call of `module` (NULL: the virtual machine's own) named `name` succeeded while memory
// was refused for a value it made (noted on the thread, runtime/runtime.h): its result is
// released and the call fails with the module's code (OVR3006 for the virtual machine's own)
// and a message that says so. False. The refusal stays noted until the failure is thrown (or
// dropped), so that the error is made from the margin.
[[gnu::cold]] bool ov_vm_module_refused(const ov_vm_module *module, const char *name,
                                        ov_value *result, ov_vm_module_failure *failure);
// ov_vm_module_refused for the module that serves `route`.
[[gnu::cold]] bool ov_vm_builtin_refused(const ov_vm_builtin_route *route, const char *name,
                                         ov_value *result, ov_vm_module_failure *failure);

// Calls the function of `route` for a call of `name` at `location` from `session`, *result set
// to NULL and *failure set up first (on the caller's stack: nothing is allocated). True on
// success, the failure record then as it was (a caller then asks
// ov_vm_builtin_result_refused).
inline bool ov_vm_builtin_call_route(ov_vm_engine_session *session,
                                     const ov_vm_builtin_route *route, const char *name,
                                     const ov_source_location *location,
                                     const ov_value *arguments, uint64_t count, ov_value *result,
                                     ov_vm_module_failure *failure) {
    const ov_vm_module_call call{ov_session_execution_context(session), name, session, location};
    failure->code[0] = '\0';
    failure->message = nullptr;
    failure->thrown.kind = OV_VALUE_NULL;
    failure->thrown.as.word = 0;
    result->kind = OV_VALUE_NULL;
    result->as.word = 0;
    return route->function(&call, arguments, count, result, failure);
}

// Whether a call that succeeded was refused memory on the way (runtime/runtime.h): a value it
// made is not whole, or a table it grew for an argument did not grow. Whatever its result, the
// call fails then, so that the refusal is raised by it and not by the next value handed on. A
// call starts with nothing noted (each boundary closes its refusal, a thrown error answers what
// was noted while it was made), so this test after the call is all it pays.
inline bool ov_vm_builtin_result_refused(const ov_value &) {
    return ov_runtime_memory_refused();
}
// The same for a pure call, which makes no value but its result: only a result that holds heap
// memory can have been refused, so that the calls that answer a number pay nothing more than
// the test of their result's kind they make anyway.
inline bool ov_vm_builtin_pure_result_refused(const ov_value &result) {
    return ov_value_kind_is_heap(result.kind) && ov_runtime_memory_refused();
}
// ov_vm_builtin_result_refused for a hook of `module` (a member or a method of its values, of a
// MAP it recognises) that succeeded: when refused, its result is released and *failure set
// (ov_vm_module_refused). True when so.
inline bool ov_vm_module_call_refused(const ov_vm_module *module, const char *name,
                                      ov_value *result, ov_vm_module_failure *failure) {
    return ov_runtime_memory_refused() && !ov_vm_module_refused(module, name, result, failure);
}

// A pure call that failed leaves nothing behind: the result and the failure go.
[[gnu::cold]] void ov_vm_builtin_drop_failure(ov_value *result, ov_vm_module_failure *failure);

// The call of a built-in through `route` with `count` arguments read in place, when its entry
// is OV_VM_BUILTIN_PURE and the count lies within its row; `name` and `location` are the
// call's. True with the result in *out; false, nothing changed, when the call must take the
// usual way: not such an entry, or a call that failed (the usual way calls it again and throws
// what it meets).
inline bool ov_vm_builtin_call_pure(ov_vm_engine_session *session,
                                    const ov_vm_builtin_route *route, const char *name,
                                    const ov_source_location *location, const ov_value *arguments,
                                    uint32_t count, ov_value *out) {
    if ((route->flags & OV_VM_BUILTIN_PURE) == 0 || count < route->min_args ||
        count > route->max_args) {
        return false;
    }
    ov_vm_module_failure failure;
    ov_value result;
    if (ov_vm_builtin_call_route(session, route, name, location, arguments, count, &result,
                                 &failure)) [[likely]] {
        if (!ov_vm_builtin_pure_result_refused(result)) [[likely]] {
            *out = result;
            return true;
        }
    }
    ov_vm_builtin_drop_failure(&result, &failure);
    return false;
}

// Whether a call of built-in `id` with `count` arguments is one ov_vm_builtin_quick or
// ov_vm_builtin_call_pure may answer under the installed modules (the decoder makes such a call
// a run of its own).
bool ov_vm_builtin_may_be_quick(uint32_t id, uint32_t count);

// The entries of the virtual machine's own built-ins (the rows of vm/builtins.def), ended by
// OV_VM_BUILTINS_END; the module table starts from them.
extern const ov_vm_builtin_entry ov_vm_own_builtins[];

// The function of an id nothing serves: OVR3010 "unknown built-in routine '%s'".
bool ov_vm_builtin_unknown(const ov_vm_module_call *call, const ov_value *arguments,
                           uint64_t count, ov_value *out, ov_vm_module_failure *failure);

// Throws the failure of a call into `module`: the ERROR the module handed over, as it is (the
// record gives it up); else an ERROR with the module's code (else its default code) and
// message (else `default_message`, else nothing).
void ov_vm_module_failed(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                         const ov_source_location *location, const ov_vm_module *module,
                         const char *default_message, ov_vm_module_failure *failure);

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
void ov_throw_runtime_message(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                              const char *code, const ov_source_location *location,
                              const char *message);

// `text` unless it is NULL or empty, else `fallback`.
inline const char *ov_non_empty_text(const char *text, const char *fallback) {
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// Sets the outcome to {0, value}, taking over the value.
inline void ov_outcome_return(ov_vm_outcome *outcome, ov_value value) {
    outcome->threw = 0;
    outcome->value = value;
}
