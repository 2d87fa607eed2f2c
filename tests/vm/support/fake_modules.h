// Fake library modules for the interpreter's tests: a copy of the module table that a test
// edits (a module that claims names, fails in a given way, or owns a kind of native resource),
// installed for the test's scope, and native resources of made-up types for the fakes to own.
#ifndef ZARNO_TESTS_VM_SUPPORT_FAKE_MODULES_H
#define ZARNO_TESTS_VM_SUPPORT_FAKE_MODULES_H

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_services.h"

namespace zt {

class module_fakes {
public:
    module_fakes();   // starts as a copy of the modules' own table
    ~module_fakes();  // the modules' own table comes back
    module_fakes(const module_fakes &) = delete;
    module_fakes &operator=(const module_fakes &) = delete;

    // Installs `services` as it is now (the built-in routes are computed again).
    void install();

    ov_vm_module_services services;
};

// A native resource of `type_name` in the context's runtime, with a payload and no finalizer.
ov_value fake_resource(ov_execution_context *context, const char *type_name);
// True for a native resource whose type name is `type_name`.
bool fake_resource_is(const ov_value *value, const char *type_name);

}  // namespace zt

#endif  // ZARNO_TESTS_VM_SUPPORT_FAKE_MODULES_H
