/*
 * Brings up a virtual machine session for slot code, either from source text or from the modules
 * of a bundle. Both constructors hand their modules to open, which links them, creates the machine
 * and then creates the session from both; a failed step is reported through gtest and ends the
 * setup there. Teardown runs the other way round: session, machine, linker.
 */
#include "forms/support/slot_session.h"

#include <gtest/gtest.h>

#include "compiler/support/compiled_source.h"
#include "vm/bytecode.h"

namespace form_test {

namespace {

// The compiled module with one reference, or NULL after a test failure.
ov_bytecode_module *compile(const std::string &source) {
    compiled_source compiled(source, "slots.zarno");
    if (!compiled.ok()) {
        ADD_FAILURE() << "the slots source does not compile:\n" << compiled.diagnostics();
        return nullptr;
    }
    std::string error;
    ov_bytecode_module *module = compiled.load(&error);
    EXPECT_NE(module, nullptr) << error;
    return module;
}

}  // namespace

slot_session::slot_session(const std::string &source) {
    ov_bytecode_module *module = compile(source);
    if (module != nullptr) {
        // Copied into a string first, because open gives up this reference to the module.
        const std::string name = ov_bytecode_module_name(module);
        open({module}, name);
    }
}

slot_session::slot_session(const ov_bundle *bundle) {
    std::vector<ov_bytecode_module *> modules;
    ov_bytecode_load_options options;
    ov_bytecode_load_options_init(&options);
    for (uint64_t i = 0; i < ov_bundle_entry_count(bundle); ++i) {
        ov_bundle_entry_info info;
        if (!ov_bundle_entry_at(bundle, i, &info) || info.kind != OV_BUNDLE_ENTRY_MODULE) {
            continue;
        }
        uint64_t size = 0;
        const uint8_t *data = ov_bundle_entry_data(bundle, i, &size);
        ov_bytecode_error error;
        ov_bytecode_error_init(&error);
        ov_bytecode_module *module =
            ov_bytecode_load_memory(data, size, ov_bundle_origin(bundle), &options, &error);
        // A module that does not load fails the test, but the loop goes on and the remaining
        // modules are still linked.
        EXPECT_NE(module, nullptr) << (error.message != nullptr ? error.message : "");
        ov_bytecode_error_free(&error);
        if (module != nullptr) {
            modules.push_back(module);
        }
    }
    open(modules, ov_bundle_entry_module(bundle));
}

void slot_session::open(const std::vector<ov_bytecode_module *> &modules,
                        const std::string &entry) {
    ov_vm_link_error link_error;
    ov_vm_link_error_init(&link_error);
    ov_vm_linker_config linker_config;
    ov_vm_linker_config_init(&linker_config);
    linker_ = ov_vm_linker_create(&linker_config, &link_error);
    bool linked = linker_ != nullptr;
    for (ov_bytecode_module *module : modules) {
        // After the first failure the && skips further adds, while the loop still releases the
        // reference to each remaining module.
        linked = linked && ov_vm_linker_add_module(linker_, module, &link_error) == OV_VM_LINK_OK;
        ov_bytecode_module_free(module);  // the linker keeps its own reference
    }
    linked = linked && ov_vm_linker_link(linker_, &link_error) == OV_VM_LINK_OK;
    EXPECT_TRUE(linked) << (link_error.message != nullptr ? link_error.message : "");
    ov_vm_link_error_free(&link_error);
    if (!linked) {
        return;
    }
    ov_vm_config config;
    ov_vm_config_init(&config);
    vm_ = ov_vm_create(&config, nullptr);
    if (vm_ == nullptr) {
        ADD_FAILURE() << "no virtual machine";
        return;
    }
    ov_vm_session_error error;
    ov_vm_session_error_init(&error);
    session_ = ov_vm_session_create(vm_, linker_, entry.c_str(), nullptr, &error);
    EXPECT_NE(session_, nullptr) << (error.message != nullptr ? error.message : "");
    ov_vm_session_error_free(&error);
}

ov_vm_session_status slot_session::destroy(ov_vm_session_error *error) {
    const ov_vm_session_status status = ov_vm_session_destroy(session_, error);
    // The handle is cleared on success alone. After a refusal it stays set, so the caller can try
    // again and the destructor still attempts to end the session.
    if (status == OV_VM_SESSION_OK) {
        session_ = nullptr;
    }
    return status;
}

slot_session::~slot_session() {
    if (session_ != nullptr) {
        EXPECT_EQ(ov_vm_session_destroy(session_, nullptr), OV_VM_SESSION_OK);
    }
    if (vm_ != nullptr) {
        // The session has to end first, as it was created on this machine; a status other than OK
        // fails the test.
        EXPECT_EQ(ov_vm_destroy(vm_), OV_STATUS_OK) << "the runtime still holds values";
    }
    ov_vm_linker_destroy(linker_);
}

}  // namespace form_test
