// Interned object origins (see ov_object_origin in value.h). The table only grows: an origin
// lives as long as the process, so an object never has to keep its origin alive, and objects
// of any runtime may share one.
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/metadata.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

// Two absent names match, but an absent name and an empty one do not. The comparison is
// case-sensitive, unlike property lookup.
bool same_name(const char *a, const char *b) {
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

}  // namespace

// Scans the table under the lock, so equal ids and names yield the same pointer in every thread.
// Zero ids without a name give NULL and add no entry; zero ids with a name, even an empty one, are
// interned.
const ov_object_origin *ov_object_origin_intern(uint64_t module_id_high, uint64_t module_id_low,
                                                const char *class_name) {
    if (module_id_high == 0 && module_id_low == 0 && class_name == nullptr) {
        return nullptr;
    }
    static std::mutex guard;
    // Held by pointer and never deleted, so no destructor takes the table away at process exit.
    static auto *origins = new std::vector<const ov_object_origin *>();
    std::lock_guard<std::mutex> lock(guard);
    for (const ov_object_origin *origin : *origins) {
        if (origin->module_id_high == module_id_high && origin->module_id_low == module_id_low &&
            same_name(origin->class_name, class_name)) {
            return origin;
        }
    }
    auto *origin = static_cast<ov_object_origin *>(ov_xmalloc(sizeof(ov_object_origin)));
    origin->module_id_high = module_id_high;
    origin->module_id_low = module_id_low;
    // Copied, so the entry doesn't depend on the caller's text.
    origin->class_name = class_name != nullptr ? ov_xstrdup(class_name) : nullptr;
    origins->push_back(origin);
    return origin;
}

// Tries the runtime's last origin first; a run of requests for one module takes the lock and scans
// only once.
const ov_object_origin *ov_runtime_object_origin(ov_runtime *runtime, uint64_t module_id_high,
                                                 uint64_t module_id_low) {
    const ov_object_origin *last = runtime->last_origin;
    if (last != nullptr && last->module_id_high == module_id_high &&
        last->module_id_low == module_id_low && last->class_name == nullptr) {
        return last;
    }
    const ov_object_origin *origin = ov_object_origin_intern(module_id_high, module_id_low, nullptr);
    // Zero ids yield NULL and leave the remembered origin in place.
    if (origin != nullptr) {
        runtime->last_origin = origin;
    }
    return origin;
}

// Metadata decides alone when present: if it has no name the result is "Object", even when the
// origin has one.
const char *ov_object_node_class_name(const ov_object_node *object) {
    if (object->metadata != nullptr) {
        const char *declared = ov_class_metadata_name(object->metadata);
        return declared != nullptr ? declared : "Object";
    }
    const ov_object_origin *origin = ov_object_node_origin(object);
    return origin != nullptr && origin->class_name != nullptr ? origin->class_name : "Object";
}

// Only a node flagged OV_NODE_OWN_ORIGIN has a word for the origin right after it; without the
// flag, the node's room for records starts there (ov_object_room_start).
bool ov_object_node_set_origin(ov_object_node *object, const ov_object_origin *origin) {
    if (object == nullptr || (object->base.header.flags & OV_NODE_OWN_ORIGIN) == 0) {
        return false;
    }
    *reinterpret_cast<const ov_object_origin **>(object + 1) = origin;
    return true;
}
