// DATABASE values as the interpreter sees it: the module interface's hooks made from its entry
// points. A DATABASE crosses into an ASYNC task as its re-openable settings.
#include "database/core/database.h"
#include "vm/module_adapter.h"
#include "vm/module_api.h"
#include "vm/types.h"

namespace {

uint32_t database_value_type(const ov_value *) {
    return OV_TYPE_DATABASE;
}

// The database layer's reason when it gave one, else `fallback`.
void report(char **message, const zarno_database_error &error, const char *fallback) {
    // The message can be NULL even after a failure, for instance when a long text could not be
    // allocated, hence the fallback. The text belongs to the error record, so callers report first
    // and free the record afterwards.
    ov_vm_message_set(message, error.message != nullptr && error.message[0] != '\0'
                                   ? error.message
                                   : fallback);
}

void release_snapshot(void *object) {
    zarno_database_transfer_free(static_cast<zarno_database_transfer *>(object));
}

// Runs with the receiving task's context, to which the new value belongs. The snapshot is only
// read here; release_snapshot frees it separately.
ov_value materialize_snapshot(ov_execution_context *context, void *object, char **message) {
    zarno_database_error error;
    zarno_database_error_init(&error);
    ov_value value = zarno_database_transfer_materialize(
        context, static_cast<const zarno_database_transfer *>(object), &error);
    // The kind is what tells success from failure, since the call returns a value and no flag.
    if (value.kind != OV_VALUE_NATIVE_RESOURCE) {
        report(message, error, "cannot materialize transferred DATABASE value");
        ov_value_release(&value);
    }
    zarno_database_error_free(&error);
    return value;
}

// capture_snapshot hands out this table's address, so it has static lifetime and stays valid
// however long a snapshot waits.
const ov_vm_value_transfer kSnapshotTransfer{release_snapshot, materialize_snapshot};

// A value of another task or one inside a transaction is refused, and the reason reaches the
// caller through `message`. `ops` is written only on success.
void *capture_snapshot(const ov_value *value, const ov_vm_value_transfer **ops, char **message) {
    zarno_database_error error;
    zarno_database_error_init(&error);
    zarno_database_transfer *snapshot = nullptr;
    // NULL is this hook's failure answer, so a missing snapshot counts as failure even if the
    // capture reported success.
    if (!zarno_database_transfer_capture(value, &snapshot, &error) || snapshot == nullptr) {
        report(message, error, "cannot transfer DATABASE value into async task");
        zarno_database_error_free(&error);
        return nullptr;
    }
    zarno_database_error_free(&error);
    *ops = &kSnapshotTransfer;
    // Ownership moves to the caller, who gives the snapshot back through release_snapshot.
    return snapshot;
}

}  // namespace

// The two adapters are given the error record's init and free functions along with the entry
// point, so each hook can manage a record of its own.
const ov_vm_module zarno_database_module = {
    .name = "database",
    .default_code = "ZDB4100",
    .member_message = "database member access failed",
    .method_message = "database method invocation failed",
    .owns_value = zarno_database_value_is,
    .value_type = database_value_type,
    .get_member = zarno_adapt::record_member<zarno_database_error, zarno_database_error_init,
                                             zarno_database_error_free, zarno_database_get_member>,
    .invoke_method = zarno_adapt::record_method<zarno_database_error, zarno_database_error_init,
                                                zarno_database_error_free, zarno_database_invoke>,
    .capture_transfer = capture_snapshot,
};
