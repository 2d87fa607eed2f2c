// Strong handles and weak references: how outside code holds values.
//
// A strong handle is one counted reference; the collector sees it as an outside reference, so
// whatever it holds (cycles included) survives. A weak reference holds no reference: it sits
// on its target's list and is cut (target NULL) when the target dies by reference count or in
// a collection. Weak references are counted themselves and outlive their target. A runtime
// refuses to be destroyed while either kind exists.
#include <cstring>

#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

void set_status(ov_status *out, ov_status status) {
    if (out != nullptr) {
        *out = status;
    }
}

void unlink_weak(ov_weak_reference *weak) {
    ov_value_node *target = weak->target;
    if (target == nullptr) {
        return;
    }
    if (weak->previous != nullptr) {
        weak->previous->next = weak->next;
    } else if (target->weak_references == weak) {
        target->weak_references = weak->next;
    }
    if (weak->next != nullptr) {
        weak->next->previous = weak->previous;
    }
    weak->previous = nullptr;
    weak->next = nullptr;
    weak->target = nullptr;
}

}  // namespace

ov_strong_handle *ov_strong_handle_create(ov_runtime *runtime, const ov_value *value,
                                          ov_status *status_out) {
    if (value == nullptr) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    ov_runtime *target = ov_runtime_resolve(runtime);
    if (ov_runtime_value_is_foreign(target, *value)) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    auto *handle =
        static_cast<ov_strong_handle *>(ov_runtime_callocate(target, 1, sizeof(ov_strong_handle)));
    if (handle == nullptr) {
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    handle->runtime = target;
    handle->value = ov_value_copy(*value);
    target->strong_handles++;
    set_status(status_out, OV_STATUS_OK);
    return handle;
}

ov_value ov_strong_handle_get(const ov_strong_handle *handle) {
    return handle != nullptr ? ov_value_copy(handle->value) : ov_value_null();
}

void ov_strong_handle_release(ov_strong_handle *handle) {
    if (handle == nullptr) {
        return;
    }
    ov_runtime *runtime = handle->runtime;
    ov_value_release(&handle->value);
    if (runtime->strong_handles > 0) {
        runtime->strong_handles--;
    }
    ov_runtime_free(runtime, handle);
}

ov_weak_reference *ov_weak_reference_create(ov_runtime *runtime, const ov_value *value,
                                            ov_status *status_out) {
    if (value == nullptr || !ov_value_kind_is_heap(value->kind) || value->as.node == nullptr) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    ov_runtime *target_runtime = ov_runtime_resolve(runtime);
    if (value->as.node->runtime != target_runtime) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    auto *weak = static_cast<ov_weak_reference *>(
        ov_runtime_callocate(target_runtime, 1, sizeof(ov_weak_reference)));
    if (weak == nullptr) {
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    auto *target = reinterpret_cast<ov_value_node *>(value->as.node);
    weak->runtime = target_runtime;
    weak->reference_count = 1;
    weak->target = target;
    weak->previous = nullptr;
    weak->next = target->weak_references;
    if (target->weak_references != nullptr) {
        target->weak_references->previous = weak;
    }
    target->weak_references = weak;
    target_runtime->weak_references++;
    set_status(status_out, OV_STATUS_OK);
    return weak;
}

void ov_weak_reference_retain(ov_weak_reference *weak) {
    if (weak != nullptr) {
        weak->reference_count++;
    }
}

void ov_weak_reference_release(ov_weak_reference *weak) {
    if (weak == nullptr) {
        return;
    }
    if (weak->reference_count > 1) {
        weak->reference_count--;
        return;
    }
    unlink_weak(weak);
    ov_runtime *runtime = weak->runtime;
    if (runtime->weak_references > 0) {
        runtime->weak_references--;
    }
    ov_runtime_free(runtime, weak);
}

bool ov_weak_reference_is_alive(const ov_weak_reference *weak) {
    return weak != nullptr && weak->target != nullptr &&
           (weak->target->header.flags & OV_NODE_COLLECTING) == 0;
}

ov_value ov_weak_reference_lock(const ov_weak_reference *weak) {
    if (!ov_weak_reference_is_alive(weak)) {
        return ov_value_null();
    }
    ov_value value;
    value.kind = static_cast<ov_value_kind>(weak->target->header.kind);
    value.as.node = &weak->target->header;
    return ov_value_copy(value);
}

void ov_runtime_invalidate_weak_references(ov_heap_node *node) {
    if (node == nullptr || node->node_type != OV_NODE_TYPE_VALUE) {
        return;
    }
    auto *value_node = reinterpret_cast<ov_value_node *>(node);
    while (value_node->weak_references != nullptr) {
        unlink_weak(value_node->weak_references);
    }
}
