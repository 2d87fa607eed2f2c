// Whether a native value is of a module's type, as the modules' type tests ask it on every call
// and the interpreter asks every module in turn to find a value's owner.
//
// A resource carries its own copy of the type name it was created under, so the name is what
// decides: a value made by another instance of a module (a copy linked into a native module, a
// test's stand-in) under the same name is that module's value. The finalizer a module gives
// its own resources answers for them without reading the name; any other value is compared a
// byte at a time, which tells a different type apart at its first differing byte (most differ
// at the first) and never reads past the shorter text.
//
// It stands beside the task identity, which every module that owns native values links (the
// file, task and sync modules directly, regex through file).
#pragma once

#include "runtime/value.h"

// The name test alone, for a resource whose own finalizer did not answer.
inline bool zarno_native_type_name_is(const ov_native_resource_node *node, const char *name) {
    const char *type = node->type_name;
    for (size_t i = 0;; ++i) {
        if (type[i] != name[i]) {
            return false;
        }
        if (name[i] == '\0') {
            return true;
        }
    }
}

// The resource node of a native value with a type name, or NULL.
inline const ov_native_resource_node *zarno_native_type_node(const ov_value *value) {
    if (value == nullptr || value->kind != OV_VALUE_NATIVE_RESOURCE) {
        return nullptr;
    }
    const ov_native_resource_node *node = ov_value_as_native_resource(value);
    return node != nullptr && node->type_name != nullptr ? node : nullptr;
}

// True when `value` is a native resource named `name` (`mine`: the finalizer the module gives
// every resource it makes under that name and no other, or NULL).
inline bool zarno_native_type_is(const ov_value *value, ov_native_resource_finalizer mine,
                                 const char *name) {
    const ov_native_resource_node *node = zarno_native_type_node(value);
    if (node == nullptr) {
        return false;
    }
    if (mine != nullptr && node->finalizer == mine) {
        return true;
    }
    return zarno_native_type_name_is(node, name);
}

// The same for a module whose types share one finalizer and tell themselves apart by the
// finalizer context, a static tag per type: a resource of the module's own is of the type when
// its tag is that type's (one pointer compare, as two of its types may share a name's first
// bytes); any other resource is judged by the name.
inline bool zarno_native_type_is_tagged(const ov_value *value, ov_native_resource_finalizer mine,
                                        const void *tag, const char *name) {
    const ov_native_resource_node *node = zarno_native_type_node(value);
    if (node == nullptr) {
        return false;
    }
    if (node->finalizer == mine) {
        return node->finalizer_context == tag;
    }
    return zarno_native_type_name_is(node, name);
}
