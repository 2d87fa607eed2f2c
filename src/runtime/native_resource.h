// Native resources: objects that live outside the value heap (database connections, files,
// compiled expressions, sockets, tasks, locks, keys) wrapped as NATIVE_RESOURCE values.
//
// A resource carries a type name by which modules recognise their own values, a payload, a
// finalizer that releases the payload exactly once (at close or at the value's death,
// whichever comes first, by reference count or in a cycle collection), and a thread affinity
// deciding which threads may touch the payload. Modules fetch the payload on every use: NULL
// means closed, foreign or wrong thread, and the module reports its own error.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"

enum ov_native_resource_affinity : uint32_t {
    OV_NATIVE_AFFINITY_ANY = 0,             // any thread inside the owning runtime
    OV_NATIVE_AFFINITY_CREATOR_THREAD = 1,  // the creating thread (created on the owner thread)
    OV_NATIVE_AFFINITY_OWNER_THREAD = 2,    // the runtime's owner thread
};

// Caller-filled request; set `size` to sizeof(ov_native_resource_info).
struct ov_native_resource_info {
    uint32_t size;
    const char *type_name;  // copied
    void *payload;
    ov_native_resource_finalizer finalizer;  // may be NULL
    void *finalizer_context;
    uint32_t affinity;  // below 3
};

// A NATIVE_RESOURCE with one reference, or the NULL value with the status: INVALID_ARGUMENT
// (NULL context, record or type name, short record, affinity 3 or more); WRONG_THREAD (the
// context is not entered on top of this thread's stack by this thread, or affinity 1 off the
// owner thread); BUSY inside a native module's load or unload hook; OUT_OF_MEMORY. On refusal
// the payload is untouched and still the caller's.
[[nodiscard]] ov_value ov_native_resource_create(ov_execution_context *context,
                                                 const ov_native_resource_info *info,
                                                 ov_status *status_out);

// The payload of an open resource when this thread's current context is entered and of the
// resource's runtime and the affinity allows the thread; else NULL. Changes nothing.
void *ov_native_resource_payload(const ov_value *value);
// The type name (readable after close); NULL for any other value.
const char *ov_native_resource_type_name(const ov_value *value);
// True when closed, and for a value that is not a native resource.
bool ov_native_resource_is_closed(const ov_value *value);

// Runs the finalizer once and marks the resource closed; closing again is OK and does
// nothing. INVALID_ARGUMENT for a NULL context, a value that is not a native resource or one of
// another runtime; WRONG_THREAD when the context is not this thread's entered top context or
// the affinity refuses the thread.
[[nodiscard]] ov_status ov_native_resource_close(ov_execution_context *context, ov_value *value);

// The node builder behind ov_native_resource_create; `runtime` must be the runtime of this
// thread's current context.
[[nodiscard]] ov_value ov_value_native_resource_internal(ov_runtime *runtime,
                                                         const ov_native_resource_info *info,
                                                         ov_status *status_out);
