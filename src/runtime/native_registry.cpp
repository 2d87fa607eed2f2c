// Static registries of native modules: entry functions linked into an executable, validated as
// a whole and registered in order, with every registration undone when one fails.
//
// Validation calls the entries (earlier ones again, to compare names) and applies the checks
// registration applies, so a registry that validates can only fail to register through memory,
// an on-load hook, or a module of the same name registered in the runtime before.
#include <cstdarg>
#include <cstdio>

#include "runtime/native_module.h"
#include "runtime/native_module_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Checks a table of entry functions, each returning a module descriptor, then registers those
// modules with a context or unloads them again. Registration validates first and then calls every
// entry afresh, so what was checked holds only if an entry gives an equivalent descriptor on each
// call. Modules go in from first to last and come out from last to first, in the rollback as well
// as in unregistering. The caller's handle array carries the state between the two: a NULL slot
// means there is nothing to unload.
bool registry_is_acceptable(const ov_static_native_module_registry *registry) {
    return registry != nullptr && registry->size >= sizeof(ov_static_native_module_registry) &&
           registry->abi_version == OV_STATIC_NATIVE_REGISTRY_ABI;
}

// The attribute makes the compiler check the variadic arguments (from parameter 4) against the
// format string (parameter 3). It sits on a separate declaration because GCC does not accept it in
// this place on a definition.
bool problem(char *message, size_t capacity, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The result is false on every path, so a failed check can write its message and leave the
// validator in one return statement. A message longer than the buffer is cut short but still
// terminated.
bool problem(char *message, size_t capacity, const char *format, ...) {
    if (message != nullptr && capacity > 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, capacity, format, args);
        va_end(args);
    }
    return false;
}

}  // namespace

// Leaves a registry that validates and registers as empty; the caller then sets the entry table
// and its count.
void ov_static_native_module_registry_init(ov_static_native_module_registry *registry) {
    if (registry == nullptr) {
        return;
    }
    registry->size = sizeof(ov_static_native_module_registry);
    registry->abi_version = OV_STATIC_NATIVE_REGISTRY_ABI;
    registry->entry_count = 0;
    registry->entries = nullptr;
}

bool ov_static_native_module_registry_validate(const ov_static_native_module_registry *registry,
                                               char *message, size_t capacity) {
    // Emptied before any check, so a caller that reads the buffer after success finds an empty
    // string and not old contents.
    if (message != nullptr && capacity > 0) {
        message[0] = '\0';
    }
    // Having nothing to link in is not an error. Registration relies on this answer to return OK
    // for a NULL registry.
    if (registry == nullptr || registry->entry_count == 0) {
        return true;
    }
    if (registry->size < sizeof(ov_static_native_module_registry)) {
        return problem(message, capacity, "static native-module registry structure is too small");
    }
    if (registry->abi_version != OV_STATIC_NATIVE_REGISTRY_ABI) {
        return problem(message, capacity, "unsupported static native-module registry ABI 0x%08x",
                       registry->abi_version);
    }
    if (registry->entries == nullptr) {
        return problem(message, capacity, "static native-module registry has no entry table");
    }
    for (uint64_t i = 0; i < registry->entry_count; ++i) {
        // The messages print positions with %zu, which takes a size_t and not the uint64_t of the
        // counter.
        const size_t index = static_cast<size_t>(i);
        if (registry->entries[i] == nullptr) {
            return problem(message, capacity, "static native-module entry %zu is null", index);
        }
        const ov_native_module_descriptor *d = registry->entries[i]();
        if (!ov_native_module_descriptor_is_readable(d)) {
            return problem(message, capacity,
                           "static native-module entry %zu returned an invalid descriptor", index);
        }
        // Descriptors are not stored, so earlier entries are called again for each later one. With
        // 3 entries, entry 0 is called three times, entry 1 twice and entry 2 once, and
        // registration adds one more call each. Names are compared without regard to ASCII case,
        // so "Math" and "math" collide.
        for (uint64_t j = 0; j < i; ++j) {
            const ov_native_module_descriptor *earlier = registry->entries[j]();
            if (earlier != nullptr && ov_ascii_iequal(earlier->name, d->name)) {
                return problem(message, capacity, "duplicate static native-module name '%s'",
                               d->name);
            }
        }
        // The readable check above already guarantees a function array, so indexing it needs no
        // further test.
        for (uint64_t f = 0; f < d->function_count; ++f) {
            const ov_native_function_descriptor &function = d->functions[f];
            if (!ov_native_function_is_valid(function)) {
                return problem(message, capacity,
                               "static native module '%s' has invalid function %zu", d->name,
                               static_cast<size_t>(f));
            }
            // Functions before f have passed the validity check, so their names can be compared
            // without testing them again.
            for (uint64_t g = 0; g < f; ++g) {
                if (ov_ascii_iequal(d->functions[g].name, function.name)) {
                    return problem(message, capacity,
                                   "static native module '%s' has duplicate function '%s'", d->name,
                                   function.name);
                }
            }
        }
    }
    return true;
}

// An unacceptable registry counts as empty. The entries themselves are not examined, so a count
// above 0 does not mean that the registry validates.
uint64_t ov_static_native_module_count(const ov_static_native_module_registry *registry) {
    return registry_is_acceptable(registry) ? registry->entry_count : 0;
}

// Calls the entry each time and passes on its result without checking it, so the caller has to
// handle a NULL or unreadable descriptor.
const ov_native_module_descriptor *ov_static_native_module_descriptor_at(
    const ov_static_native_module_registry *registry, uint64_t index) {
    if (!registry_is_acceptable(registry) || index >= registry->entry_count ||
        registry->entries == nullptr || registry->entries[index] == nullptr) {
        return nullptr;
    }
    return registry->entries[index]();
}

ov_status ov_static_native_modules_register(ov_execution_context *context,
                                            const ov_static_native_module_registry *registry,
                                            ov_native_module **modules, uint64_t capacity,
                                            uint64_t *count_out) {
    if (count_out != nullptr) {
        *count_out = 0;
    }
    // No buffer is passed: the caller learns only the status and must call the validator itself to
    // get the reason.
    if (context == nullptr || !ov_static_native_module_registry_validate(registry, nullptr, 0)) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    // Tested before the handle array, so a caller with nothing to register may pass NULL modules
    // and a capacity of 0.
    if (!registry_is_acceptable(registry) || registry->entry_count == 0) {
        return OV_STATUS_OK;
    }
    if (modules == nullptr || capacity < registry->entry_count) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    // Clears the whole capacity, not just the slots about to be filled. With capacity 8 and 3
    // entries, slots 3 to 7 are NULL, and unregistering skips them even when given 8 as its count.
    for (uint64_t i = 0; i < capacity; ++i) {
        modules[i] = nullptr;
    }
    for (uint64_t i = 0; i < registry->entry_count; ++i) {
        ov_status status =
            ov_runtime_register_native_module(context, registry->entries[i](), &modules[i]);
        if (status != OV_STATUS_OK) {
            // Slot i is the one that failed, so undoing starts just below it: a failure at i = 2
            // unloads slot 1, then slot 0. The first error is what the caller gets, and the count
            // stays 0.
            for (uint64_t j = i; j > 0; --j) {
                (void)ov_runtime_unload_native_module(context, modules[j - 1]);
                modules[j - 1] = nullptr;
            }
            return status;
        }
    }
    if (count_out != nullptr) {
        *count_out = registry->entry_count;
    }
    return OV_STATUS_OK;
}

ov_status ov_static_native_modules_unregister(ov_execution_context *context,
                                              ov_native_module **modules, uint64_t count,
                                              uint64_t *unloaded_out) {
    if (unloaded_out != nullptr) {
        *unloaded_out = 0;
    }
    if (context == nullptr || (modules == nullptr && count != 0)) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    uint64_t unloaded = 0;
    ov_status status = OV_STATUS_OK;
    // Counts down with i one above the slot, since an unsigned index could not go below 0 to end
    // the loop.
    for (uint64_t i = count; i > 0; --i) {
        if (modules[i - 1] == nullptr) {
            continue;
        }
        status = ov_runtime_unload_native_module(context, modules[i - 1]);
        // Stops at the first refusal and leaves that slot and the lower ones as they are, so a
        // later call can resume. With 3 modules and slot 1 refusing, slot 2 is NULL, the unloaded
        // count is 1, and a retry skips slot 2.
        if (status != OV_STATUS_OK) {
            break;
        }
        modules[i - 1] = nullptr;
        unloaded++;
    }
    if (unloaded_out != nullptr) {
        *unloaded_out = unloaded;
    }
    return status;
}

// An executable that links native modules in defines a strong version of this hook; the host
// links none, so the library's answer is none.
extern "C" __attribute__((weak)) const ov_static_native_module_registry *
orvel_static_native_module_registry_v1(void) {
    return nullptr;
}
