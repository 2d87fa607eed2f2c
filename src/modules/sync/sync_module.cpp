// The synchronisation module as the interpreter sees it: the module interface's hooks made from its
// entry points.
#include "vm/module_adapter.h"
#include "modules/sync/sync.h"
#include "vm/module_api.h"
#include "vm/types.h"

namespace {

// A value of none of the three kinds gives OV_TYPE_ANY, so this answers for every value and has no
// failure result.
uint32_t sync_value_type(const ov_value *value) {
    if (zarno_mutex_value_is(value)) {
        return OV_TYPE_MUTEX;
    }
    if (zarno_atomic_integer_value_is(value)) {
        return OV_TYPE_ATOMICINTEGER;
    }
    return zarno_channel_value_is(value) ? OV_TYPE_CHANNEL : OV_TYPE_ANY;
}

// A MUTEX, ATOMICINTEGER or CHANNEL crosses into an ASYNC task as the object itself, shared.
void release_shared(void *object) {
    zarno_sync_shared_release(static_cast<zarno_sync_shared *>(object));
}

// The new value takes a reference of its own, so the captured one stays with whoever holds the
// transfer and still has to be dropped through release_shared.
ov_value materialize_shared(ov_execution_context *context, void *object, char **message) {
    return zarno_sync_shared_materialize(context, static_cast<zarno_sync_shared *>(object),
                                         message);
}

const ov_vm_value_transfer kSharedTransfer{release_shared, materialize_shared};

// A non-null result already carries one reference, taken by zarno_sync_shared_capture, which
// release_shared gives back. On failure no reference is taken, *ops is left untouched and the
// reason is in *message.
void *capture_shared(const ov_value *value, const ov_vm_value_transfer **ops, char **message) {
    zarno_sync_shared *object = zarno_sync_shared_capture(value, message);
    if (object != nullptr) {
        *ops = &kSharedTransfer;
    }
    return object;
}

}  // namespace

// Member access reports failures through a message alone, while methods also set a code, hence the
// two different adapters.
const ov_vm_module zarno_sync_module = {
    .name = "sync",
    .default_code = "ZSC7000",
    .builtin_message = "synchronization operation failed",
    .member_message = "synchronization member access failed",
    .method_message = "synchronization method invocation failed",
    .builtins = zarno_sync_builtins,
    .owns_value = zarno_sync_value_is,
    .value_type = sync_value_type,
    .get_member = zarno_adapt::message_member<zarno_sync_get_member>,
    .invoke_method = zarno_adapt::coded_method<zarno_sync_invoke>,
    .capture_transfer = capture_shared,
};
