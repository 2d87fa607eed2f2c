// Object properties: named, typed slots of an OBJECT, found by ASCII case-insensitive name.
//
// Objects are small (their class declares the properties), so lookups scan. A property is
// never redefined; whoever holds the record from ov_object_find_property replaces its value
// in place.
#include <cstring>

#include "runtime/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/value.h"

namespace {

ov_object_node *object_of(const ov_value *object) {
    if (object == nullptr || object->kind != OV_VALUE_OBJECT || object->as.node == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<ov_object_node *>(object->as.node);
}

ov_object_property *find(ov_object_node *node, const char *name) {
    if (node == nullptr || name == nullptr) {
        return nullptr;
    }
    for (uint64_t i = 0; i < node->property_count; ++i) {
        if (ov_ascii_iequal(node->properties[i].name, name)) {
            return &node->properties[i];
        }
    }
    return nullptr;
}

}  // namespace

ov_object_property *ov_object_find_property(ov_value *object, const char *name) {
    return find(object_of(object), name);
}

const ov_object_property *ov_object_find_property_const(const ov_value *object, const char *name) {
    return find(object_of(object), name);
}

bool ov_object_define_property(ov_value *object, const char *name, const char *type_name,
                               ov_value value) {
    ov_object_node *node = object_of(object);
    if (node == nullptr || name == nullptr || find(node, name) != nullptr ||
        runtime_value_is_foreign(node->base.header.runtime, value)) {
        ov_value_release(&value);
        return false;
    }
    ov_runtime *runtime = node->base.header.runtime;
    if (node->property_count == node->property_capacity) {
        void *properties = node->properties;
        if (!runtime_grow_table(runtime, &properties, &node->property_capacity,
                                node->property_count, sizeof(ov_object_property))) {
            ov_value_release(&value);
            return false;
        }
        node->properties = static_cast<ov_object_property *>(properties);
    }
    char *name_copy = ov_runtime_strdup(runtime, name);
    char *type_copy = type_name != nullptr ? ov_runtime_strdup(runtime, type_name) : nullptr;
    if (name_copy == nullptr || (type_name != nullptr && type_copy == nullptr)) {
        ov_runtime_free(runtime, name_copy);
        ov_runtime_free(runtime, type_copy);
        ov_value_release(&value);
        return false;
    }
    ov_object_property *property = &node->properties[node->property_count++];
    property->name = name_copy;
    property->type_name = type_copy;
    property->value = value;
    return true;
}
