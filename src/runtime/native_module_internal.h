// Private to the native-module files: the checks that registration and static-registry
// validation share, so that a registry that validates is one that registers.
#pragma once

#include "runtime/native_module.h"

// A descriptor the runtime can read: not NULL, full size, compatible ABI, a non-empty name and
// an array for its functions.
bool ov_native_module_descriptor_is_readable(const ov_native_module_descriptor *descriptor);

// Full size, a non-empty name, a function, and a maximum that is unbounded or at least the
// minimum.
bool ov_native_function_is_valid(const ov_native_function_descriptor &function);
