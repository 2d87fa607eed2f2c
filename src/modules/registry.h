// The module registry: every library module, provider and network part of this build, and their
// installation as the interpreter's module list.
#pragma once

#include <cstddef>
#include <cstdint>

struct ov_vm_module;

// The modules in the order values are asked (borrowed, static) and their number.
const ov_vm_module *const *zarno_registry_modules(size_t *count_out);

// Installs the registry's modules for every virtual machine of the process, every built-in id
// served once; a list that does not (a build fault) ends the process with a "fatal: " line.
// Called once at start-up, before the first virtual machine runs; calling it again changes
// nothing.
void zarno_registry_install(void);

// Hands the application's arguments (what APPARGUMENTS answers) to the module that keeps them:
// copies of the texts replace the ones kept; false, the kept ones staying, beyond its limits. A
// count of 0 empties the store. The host calls it before the program runs.
[[nodiscard]] bool zarno_registry_set_arguments(uint32_t count, const char *const *arguments);
