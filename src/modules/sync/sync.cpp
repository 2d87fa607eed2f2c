// The module's entry points: its built-ins (the entries made from builtins.def, and the public
// functions that take a built-in's name), and the routing of member reads and method calls to
// the kind that serves them.
#include "modules/sync/sync.h"

#include <cstring>

#include "modules/sync/sync_shared.h"
#include "modules/task_pool/message_slot.h"
#include "runtime/native_resource.h"
#include "vm/module_adapter.h"

namespace {

// Accepts a null slot so that callers can run it ahead of their own null checks. Every refusal
// after it then leaves null in the slot instead of whatever the caller had there.
void clear_out(ov_value *out) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
}

// Turns the three type predicates into one number that the callers can switch on. Zero means none
// of them matched, and both callers refuse it before they switch.
uint32_t kind_of(const ov_value *value) {
    if (zarno_mutex_value_is(value)) {
        return ZARNO_SYNC_MUTEX;
    }
    if (zarno_atomic_integer_value_is(value)) {
        return ZARNO_SYNC_ATOMIC_INTEGER;
    }
    if (zarno_channel_value_is(value)) {
        return ZARNO_SYNC_CHANNEL;
    }
    return 0;
}

}  // namespace

namespace {

// The function a row names: the call's checks, then the built-in's own.
template <zarno_sync_builtin_function *Builtin>
bool sync_builtin(ov_execution_context *context, const char *name, const ov_value *arguments,
                  uint64_t count, ov_value *out, char *code, size_t code_capacity,
                  char **message) {
    // Clearing comes before the check below, so a call refused for a null context still resets the
    // result.
    clear_out(out);
    // Bundles the caller's code buffer, its capacity and the message slot, so that the built-in
    // reports errors through one pointer. It lives on this stack frame and is valid only during
    // the call.
    const zarno_sync_failure failure{code, code_capacity, message};
    if (out == nullptr || context == nullptr) {
        return zarno_sync_fail(&failure, "ZSC7000", "unknown synchronization function");
    }
    return Builtin(context, name, arguments, count, out, &failure);
}

using sync_row_function = bool (*)(ov_execution_context *, const char *, const ov_value *,
                                   uint64_t, ov_value *, char *, size_t, char **);

// Each function is a template argument, so every row gets its own instantiation of the checking
// wrapper and no built-in is reached through this table without it.
constexpr zarno_adapt::builtin_row<sync_row_function> kRows[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, sync_builtin<function>},
#include "modules/sync/builtins.def"
#undef OV_BUILTIN
};

}  // namespace

// Expands the same list as kRows, so a row added to builtins.def reaches both the interpreter and
// the lookup by name. The adapter wraps the same checked function, and the end marker must stay
// last.
const ov_vm_builtin_entry zarno_sync_builtins[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {id, zarno_adapt::coded_builtin<sync_builtin<function>>},
#include "modules/sync/builtins.def"
#undef OV_BUILTIN
    OV_VM_BUILTINS_END,
};

// Searches the table that zarno_sync_builtin_invoke dispatches from, so a name accepted here also
// finds its row there.
bool zarno_sync_is_builtin(const char *name) {
    return zarno_adapt::row_for_name(kRows, name) != nullptr;
}

bool zarno_sync_builtin_invoke(ov_execution_context *context, const char *name,
                               const ov_value *arguments, uint64_t count, ov_value *out,
                               char *code, size_t code_capacity, char **message) {
    // The row's function clears the result and builds the failure record itself, so this path does
    // neither.
    if (const auto *row = zarno_adapt::row_for_name(kRows, name)) {
        return row->function(context, name, arguments, count, out, code, code_capacity, message);
    }
    // Reached only when no row matches. The code and text equal those of the wrapper's null check,
    // so a caller cannot tell the two cases apart by them.
    clear_out(out);
    const zarno_sync_failure failure{code, code_capacity, message};
    return zarno_sync_fail(&failure, "ZSC7000", "unknown synchronization function");
}

// Failures here carry a message but no code, unlike method calls.
bool zarno_sync_get_member(const ov_value *value, const char *name, ov_value *out,
                           char **message) {
    clear_out(out);
    const uint32_t kind = kind_of(value);
    if (out == nullptr || name == nullptr || kind == 0) {
        zarno_slot::set(message, "synchronization member access requires a synchronization value");
        return false;
    }
    // The kind found above goes along with the value. A null result is reported separately, since
    // the value has the right type but its object cannot be had.
    zarno_sync_shared *object = zarno_sync_payload_of(value, kind);
    if (object == nullptr) {
        zarno_slot::set(message, "synchronization resource is unavailable");
        return false;
    }
    switch (kind) {
        case ZARNO_SYNC_MUTEX:
            return zarno_sync_mutex_member(object, name, out, message);
        case ZARNO_SYNC_ATOMIC_INTEGER:
            return zarno_sync_atomic_member(object, name, out, message);
        // Kind 0 was refused above, so only a channel is left for this branch.
        default:
            return zarno_sync_channel_member(object, name, out, message);
    }
}

// For an atomic integer, kind_of fails the mutex test, matches the second one, and the switch
// hands the object to zarno_sync_atomic_method. The context is required for every kind, although
// only channel methods receive it.
bool zarno_sync_invoke(ov_execution_context *context, const ov_value *value, const char *name,
                       const ov_value *arguments, uint64_t count, ov_value *out, char *code,
                       size_t code_capacity, char **message) {
    clear_out(out);
    const zarno_sync_failure failure{code, code_capacity, message};
    const uint32_t kind = kind_of(value);
    if (out == nullptr || context == nullptr || name == nullptr || kind == 0) {
        return zarno_sync_fail(&failure, "ZSC7000",
                               "synchronization method invocation requires a valid receiver");
    }
    zarno_sync_shared *object = zarno_sync_payload_of(value, kind);
    if (object == nullptr) {
        // A different code from the check above separates an unavailable object from a call with a
        // wrong receiver or a null argument.
        return zarno_sync_fail(&failure, "ZSC7001", "synchronization resource is unavailable");
    }
    switch (kind) {
        case ZARNO_SYNC_MUTEX:
            return zarno_sync_mutex_method(object, name, arguments, count, out, &failure);
        case ZARNO_SYNC_ATOMIC_INTEGER:
            return zarno_sync_atomic_method(object, name, arguments, count, out, &failure);
        // Channels take this branch, as in the member switch; a fourth kind added to kind_of would
        // also land here unless it got its own case.
        default:
            return zarno_sync_channel_method(context, object, name, arguments, count, out,
                                             &failure);
    }
}
