// The shared task's life and its TASK values, and how native values cross into a task's
// transfer records: TASK values here, every other one through its module's capture_transfer
// hook.
#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/task_identity/native_type.h"
#include "modules/task/task_shared.h"
#include "modules/task_identity/task_identity.h"
#include "modules/task_pool/message_slot.h"
#include "runtime/native_resource.h"
#include "vm/bytecode.h"
#include "vm/module_api.h"

namespace {

// Manages the life of the shared task record, which is counted in two ways. References keep the
// record itself alive across threads and runtimes; handles count the TASK values in the creator
// runtime and decide when the materialized result is dropped. Each TASK value owns one reference,
// taken over in zarno_task_native_value and given back by task_finalizer. When a value crosses
// into another task, a transfer record holds a reference of its own and later makes a new TASK
// value from it.
constexpr char kTaskType[] = "zarno.task";

// A TASK value dies: in the creator runtime it gives up its handle, and the last handle there
// drops the materialized result (values of a runtime die on its owner thread, as this does).
void task_finalizer(void *payload, void *runtime) {
    auto *task = static_cast<zarno_task *>(payload);
    ov_value result = ov_value_null();
    ov_platform_mutex_lock(task->mutex);
    // Values in other runtimes skip the handle count and give back just their reference. With two
    // handles in the creator runtime, the first death goes from 2 to 1 and keeps the result; the
    // second reaches 0 and takes it out.
    if (zarno_task_in_creator(task, static_cast<ov_runtime *>(runtime)) &&
        task->handle_count > 0 && --task->handle_count == 0) {
        result = task->result;
        task->result = ov_value_null();
        task->result_materialized = 0;
    }
    ov_platform_mutex_unlock(task->mutex);
    // Released after the unlock, because dropping a result can run further finalizers, and these
    // should not run under this task's mutex.
    ov_value_release(&result);
    // Must come last and outside the lock: it may be the final reference, and then the mutex is
    // destroyed with the record.
    zarno_task_release(task);
}

void release_task_object(void *object) {
    zarno_task_release(static_cast<zarno_task *>(object));
}

ov_value materialize_task(ov_execution_context *context, void *object, char **message) {
    auto *task = static_cast<zarno_task *>(object);
    // The new TASK value needs a reference of its own, as the transfer record keeps the one that
    // release_task_object gives back. If making the value fails, this reference is dropped in
    // there and out stays null.
    zarno_task_retain(task);
    ov_value out = ov_value_null();
    (void)zarno_task_native_value(context, task, &out, message);
    return out;
}

const zarno_task_transfer_shared_ops kTaskOps{release_task_object, materialize_task};

zarno_task_transfer *task_native_capture(const ov_value *value, char **message) {
    if (zarno_task *task = zarno_task_of(value)) {
        // Taken for the transfer record, so the task outlives the captured value if that dies
        // first.
        zarno_task_retain(task);
        return zarno_task_transfer_shared(ZARNO_TRANSFER_TASK, &kTaskOps, task);
    }
    // Every other native value crosses as its own module says, or not at all.
    if (const ov_vm_module *owner = ov_vm_module_for_value(value);
        owner != nullptr && owner->capture_transfer != nullptr) {
        const ov_vm_value_transfer *ops = nullptr;
        void *object = owner->capture_transfer(value, &ops, message);
        // The module's hook refused the value; the message slot was passed to it, so nothing is
        // added here.
        if (object == nullptr) {
            return nullptr;
        }
        return zarno_task_transfer_shared(ZARNO_TRANSFER_SHARED, ops, object);
    }
    const char *type = ov_native_resource_type_name(value);
    zarno_slot::setf(message, "native resource '%s' cannot cross an async task boundary",
                     type != nullptr ? type : "<unknown>");
    return nullptr;
}

}  // namespace

zarno_task_transfer *zarno_task_capture_shared(const ov_value *value, char **message) {
    return zarno_task_transfer_capture(value, task_native_capture, message);
}

zarno_task *zarno_task_new(ov_runtime *creator) {
    // Zeroed memory gives empty lists and null pointers, which lets zarno_task_release work on a
    // task that was never given arguments, globals or a module.
    auto *task = static_cast<zarno_task *>(std::calloc(1, sizeof(zarno_task)));
    if (task == nullptr) {
        return nullptr;
    }
    // calloc does not construct objects, so the atomics and the wait list are built in place. The
    // reference count starts at 1, which belongs to the caller.
    new (&task->job.claimed) std::atomic<uint8_t>(0);
    new (&task->references) std::atomic<int32_t>(1);
    new (&task->done) std::atomic<uint8_t>(0);
    new (&task->waiters) zarno_task_pool_wait_list();
    task->job.ops = &zarno_task_job_ops;
    task->id = zarno_task_take_execution_id();
    task->mutex = ov_platform_mutex_create();
    task->creator = creator;
    task->creator_id = ov_runtime_id(creator);
    task->result = ov_value_null();
    task->created_ns = ov_platform_monotonic_time_ns();
    // Checked after the result has been set to null, so that the release finds a valid value to
    // drop.
    if (task->mutex == nullptr) {
        zarno_task_release(task);
        return nullptr;
    }
    return task;
}

void zarno_task_retain(zarno_task *task) {
    if (task != nullptr) {
        // Relaxed order is enough, since the caller already holds a reference and the count cannot
        // reach zero meanwhile.
        task->references.fetch_add(1, std::memory_order_relaxed);
    }
}

void zarno_task_release(zarno_task *task) {
    // fetch_sub returns the count before the subtraction, so 1 marks the last owner. The
    // acquire-release order makes the other owners' writes visible before the record is torn down.
    if (task == nullptr || task->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    ov_platform_mutex_destroy(task->mutex);
    // Normally gone already: the last TASK value of the creator runtime dropped it.
    ov_value_release(&task->result);
    zarno_task_transfer_release(task->result_transfer);
    zarno_task_transfer_release(task->receiver);
    for (uint64_t i = 0; i < task->argument_count; ++i) {
        zarno_task_transfer_release(task->arguments[i]);
    }
    std::free(task->arguments);
    for (uint64_t i = 0; i < task->global_count; ++i) {
        std::free(task->globals[i].name);
        zarno_task_transfer_release(task->globals[i].value);
    }
    std::free(task->globals);
    std::free(task->message);
    ov_bytecode_module_free(task->module);
    std::free(task);
}

zarno_task *zarno_task_of(const ov_value *value) {
    // Both the finalizer and the type name must match before the payload is cast to a task.
    if (!zarno_native_type_is(value, task_finalizer, kTaskType)) {
        return nullptr;
    }
    return static_cast<zarno_task *>(ov_native_resource_payload(value));
}

// Takes over one reference from the caller, on failure as well as on success.
bool zarno_task_native_value(ov_execution_context *context, zarno_task *task, ov_value *out,
                             char **message) {
    ov_runtime *runtime = ov_execution_context_runtime(context);
    if (zarno_task_in_creator(task, runtime)) {
        ov_platform_mutex_lock(task->mutex);
        // Counted before the resource exists, so that the failure path below can undo it through
        // the ordinary finalizer.
        task->handle_count++;
        ov_platform_mutex_unlock(task->mutex);
    }
    ov_native_resource_info info{};
    info.size = sizeof(info);
    info.type_name = kTaskType;
    info.payload = task;
    info.finalizer = task_finalizer;
    // The runtime comes back as the finalizer's second argument, which is how it tells whether the
    // dying value counted as a creator handle.
    info.finalizer_context = runtime;
    info.affinity = OV_NATIVE_AFFINITY_OWNER_THREAD;
    ov_status status = OV_STATUS_OK;
    ov_value value = ov_native_resource_create(context, &info, &status);
    if (value.kind != OV_VALUE_NATIVE_RESOURCE) {
        // Undoes both the handle and the reference, just as the death of a finished TASK value
        // would.
        task_finalizer(task, runtime);
        zarno_slot::setf(message, "cannot create TASK value: %s", ov_runtime_status_name(status));
        return false;
    }
    *out = value;
    return true;
}

bool zarno_task_value_is(const ov_value *value) {
    return zarno_task_of(value) != nullptr;
}

void zarno_task_set_code(char *code, size_t capacity, const char *text) {
    if (code != nullptr && capacity > 0) {
        // Cuts a code that does not fit and still ends it with a zero: a buffer of 16 holds at
        // most 15 characters.
        std::snprintf(code, capacity, "%s", text);
    }
}

uint32_t zarno_task_abi_version(void) {
    return 0x00010003u;
}

bool zarno_task_abi_is_compatible(uint32_t version) {
    // Both ends are accepted: 0x00010002 passes, 0x00010004 does not. The upper bound equals the
    // number returned above, so the two must be changed together.
    return version >= 0x00010000u && version <= 0x00010003u;
}
