// Private to the interpreter: the installed modules as a call reads them. Computed once per
// installation so that a call finds its module with one load instead of walking the list.
#pragma once

#include <atomic>
#include <cstddef>

#include "vm/builtins.h"
#include "vm/module_api.h"

// More than every module the registry holds, with room for the ones still to come.
inline constexpr size_t OV_VM_MODULE_MAX = 64;

struct ov_vm_module_table {
    size_t count;
    const ov_vm_module *modules[OV_VM_MODULE_MAX];  // in routing order
    // The module serving each built-in id; NULL: the virtual machine's own (and id 0). Found
    // at the first call of each id, so that a program pays only for the built-ins it calls
    // (a start-up that offered all of them to every module would cost more than a small
    // program's run); OV_VM_ROUTE_UNRESOLVED until then. Threads that resolve one id at the
    // same time store the same module.
    std::atomic<const ov_vm_module *> route[OV_BUILTIN_COUNT + 1];
    // The modules with native values, in list order.
    size_t value_owner_count;
    const ov_vm_module *value_owners[OV_VM_MODULE_MAX];
    // The first module with MAP hooks, and the module that runs ASYNC calls; NULL: none.
    const ov_vm_module *map_member;
    const ov_vm_module *map_method;
    const ov_vm_module *async_runner;
};

// What an id's route holds until its first call.
extern const ov_vm_module ov_vm_route_unresolved;
#define OV_VM_ROUTE_UNRESOLVED (&ov_vm_route_unresolved)

// The table of the installed list (never NULL; empty until something is installed).
ov_vm_module_table *ov_vm_module_table_current(void);

// The first module of `table` that claims built-in `name`; NULL when none does.
const ov_vm_module *ov_vm_module_table_claim(const ov_vm_module_table *table, const char *name);

// The module serving built-in `id` (1 to OV_BUILTIN_COUNT) under `table`, resolved at its
// first call.
inline const ov_vm_module *ov_vm_module_table_route(ov_vm_module_table *table, uint32_t id) {
    const ov_vm_module *module = table->route[id].load(std::memory_order_relaxed);
    if (module == OV_VM_ROUTE_UNRESOLVED) [[unlikely]] {
        module = ov_vm_module_table_claim(table, ov_builtin_definitions[id - 1].name);
        table->route[id].store(module, std::memory_order_relaxed);
    }
    return module;
}
