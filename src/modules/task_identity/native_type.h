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

// True when `value` is a native resource named `name` (`mine`: the finalizer the module gives
// every resource it makes under that name and no other, or NULL).
inline bool zarno_native_type_is(const ov_value *value, ov_native_resource_finalizer mine,
                                 const char *name) {
    if (value == nullptr || value->kind != OV_VALUE_NATIVE_RESOURCE) {
        return false;
    }
    const ov_native_resource_node *node = ov_value_as_native_resource(value);
    if (node == nullptr || node->type_name == nullptr) {
        return false;
    }
    if (mine != nullptr && node->finalizer == mine) {
        return true;
    }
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
