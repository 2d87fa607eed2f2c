// Private to the interpreter: the installed modules as a call reads them, computed once per
// installation so that a call finds what serves it with one load instead of a walk of the list.
#pragma once

#include <atomic>
#include <cstddef>

#include "vm/builtins.h"
#include "vm/module_api.h"

// More than every module the registry holds, with room for the ones still to come.
inline constexpr size_t OV_VM_MODULE_MAX = 64;

// What serves one built-in id, with the bounds of its row beside the function so that a call
// reads one line: the function is never NULL (an id nothing serves has the function that
// throws "unknown built-in routine", and the bounds that let every count reach it).
struct ov_vm_builtin_route {
    // The function a call goes through: the module's own (`served`), or, when the module's
    // calls need a library that was not loaded when the table was made
    // (ov_vm_module_set_library), the id's gate (ov_vm_builtin_gate_for), which loads it first.
    ov_vm_builtin_function function;
    const ov_vm_module *module;  // NULL: the virtual machine (its own, or no one's)
    uint64_t min_args;
    uint64_t max_args;
    uint32_t flags;    // the entry's (OV_VM_BUILTIN_PURE)
    uint32_t library;  // ov_platform_lazy_library; OV_LAZY_NONE: none
    ov_vm_builtin_function served;
};

struct ov_vm_module_table {
    size_t count;
    const ov_vm_module *modules[OV_VM_MODULE_MAX];  // in the order values are asked
    // Indexed by built-in id; index 0, no built-in, routes like an id nothing serves.
    ov_vm_builtin_route routes[OV_BUILTIN_COUNT + 1];
    // The modules with native values, in list order.
    size_t value_owner_count;
    const ov_vm_module *value_owners[OV_VM_MODULE_MAX];
    // The first module with MAP hooks, and the module that runs ASYNC calls; NULL: none.
    const ov_vm_module *map_member;
    const ov_vm_module *map_method;
    const ov_vm_module *async_runner;
};

// The installed table; NULL until the first installation.
extern std::atomic<const ov_vm_module_table *> ov_vm_module_table_installed;
// The table of the virtual machine's own built-ins alone, for processes that install nothing.
const ov_vm_module_table *ov_vm_module_table_own(void);

// The table of the installed list (never NULL; the virtual machine's own built-ins alone until
// something is installed).
inline const ov_vm_module_table *ov_vm_module_table_current(void) {
    const ov_vm_module_table *table =
        ov_vm_module_table_installed.load(std::memory_order_acquire);
    return table != nullptr ? table : ov_vm_module_table_own();
}

// The route of built-in `id` (0 to OV_BUILTIN_COUNT) under the installed list.
inline const ov_vm_builtin_route *ov_vm_builtin_route_for(uint32_t id) {
    return &ov_vm_module_table_current()->routes[id];
}
