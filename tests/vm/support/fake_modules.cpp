/*
 * Keeps a test's module records, installs them as the virtual machine's module list, and makes
 * native resources for those modules to own. A test calls add(), fills in the returned record and
 * then calls install(), which passes on the addresses of the records; the destructor installs an
 * empty list. The pointer list is one static shared by every module_fakes object.
 */
#include "vm/support/fake_modules.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/native_resource.h"

namespace zt {

namespace {
int g_payload;  // fakes own no memory: every payload points here
}  // namespace

module_fakes::~module_fakes() {
    const bool installed = ov_vm_modules_install(nullptr, 0, OV_VM_INSTALL_PARTIAL, nullptr);
    (void)installed;  // the empty list is always whole
}

ov_vm_module &module_fakes::add(const char *name) {
    ov_vm_module &module = modules_.emplace_back();
    module.name = name;
    return module;
}

bool module_fakes::install(std::string *refusal) {
    static std::vector<const ov_vm_module *> list;  // must outlive the installation
    list.clear();
    for (const ov_vm_module &module : modules_) {
        list.push_back(&module);
    }
    char *message = nullptr;
    const bool installed =
        ov_vm_modules_install(list.data(), list.size(), OV_VM_INSTALL_PARTIAL, &message);
    if (refusal != nullptr) {
        *refusal = message != nullptr ? message : "";
    }
    // The text is copied into *refusal before it is freed here; free() does nothing with a null
    // pointer.
    std::free(message);
    return installed;
}

ov_value fake_resource(ov_execution_context *context, const char *type_name) {
    ov_native_resource_info info;
    // Zeroing first means that the fields not set below stay zero.
    std::memset(&info, 0, sizeof(info));
    info.size = sizeof(info);
    info.type_name = type_name;
    info.payload = &g_payload;
    info.affinity = OV_NATIVE_AFFINITY_ANY;
    return ov_native_resource_create(context, &info, nullptr);
}

bool fake_resource_is(const ov_value *value, const char *type_name) {
    const char *name = ov_native_resource_type_name(value);
    return name != nullptr && std::strcmp(name, type_name) == 0 &&
           ov_native_resource_payload(value) != nullptr;
}

}  // namespace zt
