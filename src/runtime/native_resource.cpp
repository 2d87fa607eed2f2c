// Native resources: creation under the context and affinity rules, payload access, closing,
// and the one finalizer run shared by close and death.
#include "runtime/native_resource.h"

#include <cstring>

#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"

namespace {

// Wraps a payload in a value node, hands it out only to permitted threads, and releases it through
// a finalizer. The public create call checks context, thread and hook state, then leaves the
// building to the internal one, which repeats only the argument checks and the runtime match. Each
// node records its affinity and, when a module is current, that module as owner. The closed flag
// is the shared state: finishing sets it, and from then on the payload cannot be fetched and
// finishing again does nothing.
void set_status(ov_status *out, ov_status status) {
    if (out != nullptr) {
        *out = status;
    }
}

// The context rule: entered, on top of this thread's stack, entered by this thread.
bool context_is_current(const ov_execution_context *context, uint64_t self) {
    return context->enter_depth != 0 && ov_runtime_thread_top_context() == context &&
           context->thread == self;
}

// The creator's thread is fixed in the node at creation, while the owner thread is read from the
// runtime at each call. A value outside the enum refuses every thread.
bool affinity_allows(const ov_native_resource_node *node, uint64_t self) {
    switch (node->affinity) {
        case OV_NATIVE_AFFINITY_ANY:
            return true;
        case OV_NATIVE_AFFINITY_CREATOR_THREAD:
            return node->creator_thread == self;
        case OV_NATIVE_AFFINITY_OWNER_THREAD:
            return node->base.header.runtime->owner_thread == self;
        default:
            return false;
    }
}

ov_value null_value() {
    ov_value value;
    value.kind = OV_VALUE_NULL;
    value.as.word = 0;
    return value;
}

}  // namespace

// The flag is set and the payload field cleared before the finalizer runs, so a finalizer that
// closes or queries the same resource finds it closed and cannot start a second run. The payload
// therefore has to be kept in a local first.
void ov_native_resource_finish(ov_native_resource_node *node) {
    if (node->closed) {
        return;
    }
    node->closed = 1;
    void *payload = node->payload;
    node->payload = nullptr;
    // The finalizer is called even for a NULL payload, and only a finalizer that really ran is
    // noted with the runtime.
    if (node->finalizer != nullptr) {
        node->finalizer(payload, node->finalizer_context);
        ov_runtime_note_finalizer(node->base.header.runtime);
    }
    // Done after the finalizer, so the resource still counts against its module while the
    // finalizer runs.
    if (node->owner != nullptr) {
        ov_native_module *owner = node->owner;
        node->owner = nullptr;
        ov_native_module_note_resource(owner, -1);
    }
}

// Does not test the hook state, the enter depth or the owner-thread rule for creator affinity; a
// caller that comes here directly must have settled those.
ov_value ov_value_native_resource_internal(ov_runtime *runtime, const ov_native_resource_info *info,
                                           ov_status *status_out) {
    ov_execution_context *context = ov_runtime_thread_top_context();
    if (runtime == nullptr || info == nullptr || info->size < sizeof(ov_native_resource_info) ||
        info->type_name == nullptr || info->affinity > OV_NATIVE_AFFINITY_OWNER_THREAD) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return null_value();
    }
    // The owner is taken from this context's current module further down, so the context has to
    // belong to the same runtime as the node.
    if (context == nullptr || context->runtime != runtime) {
        set_status(status_out, OV_STATUS_WRONG_THREAD);
        return null_value();
    }
    // Copied before the node is made, so a failed copy has nothing to undo and a failed node has
    // only this string to free.
    char *type_name = ov_runtime_strdup(runtime, info->type_name);
    if (type_name == nullptr) {
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return null_value();
    }
    // Nothing can fail after the node exists, so a refused create leaves nothing behind.
    auto *node = reinterpret_cast<ov_native_resource_node *>(ov_runtime_try_new_value_node(
        runtime, sizeof(ov_native_resource_node), OV_VALUE_NATIVE_RESOURCE));
    if (node == nullptr) {
        ov_runtime_free(runtime, type_name);
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return null_value();
    }
    node->type_name = type_name;
    node->payload = info->payload;
    node->finalizer = info->finalizer;
    node->finalizer_context = info->finalizer_context;
    node->affinity = info->affinity;
    node->creator_thread = ov_platform_current_thread_id();
    node->closed = 0;
    ov_runtime_note_native_resource(runtime, 1);
    // Pairs with the -1 in ov_native_resource_finish, which treats a NULL owner as having no
    // module count to lower.
    if (context->current_module != nullptr) {
        node->owner = context->current_module;
        ov_native_module_note_resource(node->owner, 1);
    }
    ov_value value;
    value.kind = OV_VALUE_NATIVE_RESOURCE;
    value.as.node = &node->base.header;
    set_status(status_out, OV_STATUS_OK);
    return value;
}

ov_value ov_native_resource_create(ov_execution_context *context,
                                   const ov_native_resource_info *info, ov_status *status_out) {
    if (context == nullptr || context->runtime == nullptr || info == nullptr ||
        info->size < sizeof(ov_native_resource_info) || info->type_name == nullptr ||
        info->affinity > OV_NATIVE_AFFINITY_OWNER_THREAD) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return null_value();
    }
    const uint64_t self = ov_platform_current_thread_id();
    if (!context_is_current(context, self)) {
        set_status(status_out, OV_STATUS_WRONG_THREAD);
        return null_value();
    }
    if (context->in_module_hook != 0) {
        set_status(status_out, OV_STATUS_BUSY);
        return null_value();
    }
    // Only creator affinity is tied to the owner thread here. A resource with owner affinity may
    // be created on another thread, but that thread then gets NULL when it asks for the payload
    // and WRONG_THREAD when it tries to close it.
    if (info->affinity == OV_NATIVE_AFFINITY_CREATOR_THREAD &&
        self != context->runtime->owner_thread) {
        set_status(status_out, OV_STATUS_WRONG_THREAD);
        return null_value();
    }
    return ov_value_native_resource_internal(context->runtime, info, status_out);
}

// An open resource created with a NULL payload also gives NULL here; ov_native_resource_is_closed
// tells the two apart.
void *ov_native_resource_payload(const ov_value *value) {
    const ov_native_resource_node *node = ov_value_as_native_resource(value);
    if (node == nullptr || node->closed) {
        return nullptr;
    }
    const ov_execution_context *context = ov_runtime_thread_top_context();
    if (context == nullptr || context->enter_depth == 0 ||
        context->runtime != node->base.header.runtime) {
        return nullptr;
    }
    return affinity_allows(node, ov_platform_current_thread_id()) ? node->payload : nullptr;
}

// The string belongs to the node, so the pointer must not be used after the value has died.
const char *ov_native_resource_type_name(const ov_value *value) {
    const ov_native_resource_node *node = ov_value_as_native_resource(value);
    return node != nullptr ? node->type_name : nullptr;
}

bool ov_native_resource_is_closed(const ov_value *value) {
    const ov_native_resource_node *node = ov_value_as_native_resource(value);
    return node == nullptr || node->closed != 0;
}

// The checks come before the closed test, so closing an already closed resource from a refused
// thread still reports WRONG_THREAD. The value stays a resource and the caller's reference is not
// dropped.
ov_status ov_native_resource_close(ov_execution_context *context, ov_value *value) {
    ov_native_resource_node *node = ov_value_as_native_resource(value);
    if (context == nullptr || node == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    const uint64_t self = ov_platform_current_thread_id();
    if (!context_is_current(context, self)) {
        return OV_STATUS_WRONG_THREAD;
    }
    if (context->runtime != node->base.header.runtime) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    if (!affinity_allows(node, self)) {
        return OV_STATUS_WRONG_THREAD;
    }
    ov_native_resource_finish(node);
    return OV_STATUS_OK;
}
