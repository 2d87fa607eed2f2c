// Fake library modules for the interpreter's tests: module records a test fills in (a module
// that serves built-ins, fails in a given way, or owns a kind of native resource), installed as
// the module list for the test's scope, and native resources of made-up types for the fakes
// to own.
#ifndef ZARNO_TESTS_VM_SUPPORT_FAKE_MODULES_H
#define ZARNO_TESTS_VM_SUPPORT_FAKE_MODULES_H

#include <deque>
#include <string>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

namespace zt {

class module_fakes {
public:
    module_fakes() = default;
    ~module_fakes();  // the empty list comes back
    module_fakes(const module_fakes &) = delete;
    module_fakes &operator=(const module_fakes &) = delete;

    // A new empty module named `name` at the end of the list (values are asked in the order of
    // the calls); the reference stays valid for the object's life.
    ov_vm_module &add(const char *name);

    // Installs the modules as they are now (the built-in table is built again), leaving ids no
    // fake serves to the virtual machine. False, the installed list kept, when the table refuses
    // them, with the reason in *refusal (when given).
    bool install(std::string *refusal = nullptr);

private:
    std::deque<ov_vm_module> modules_;
};

// A native resource of `type_name` in the context's runtime, with a payload and no finalizer.
ov_value fake_resource(ov_execution_context *context, const char *type_name);
// True for a native resource whose type name is `type_name`.
bool fake_resource_is(const ov_value *value, const char *type_name);

}  // namespace zt

#endif  // ZARNO_TESTS_VM_SUPPORT_FAKE_MODULES_H
