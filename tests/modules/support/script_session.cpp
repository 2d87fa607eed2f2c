/*
 * Turns source text into a running session and reports host-side failures as test failures. The
 * constructor compiles, loads, links, creates the VM and opens the session in that order, and
 * stops at the first stage that fails; later members stay null, which ok() reports and the
 * destructor allows for. The VM prints into one temporary file, from which call() cuts the part
 * that each call added. The other methods use the session unchecked, so a test must see ok()
 * return true first.
 */
#include "modules/support/script_session.h"

#include <gtest/gtest.h>

#include "compiler/support/compiled_source.h"
#include "modules/registry.h"
#include "vm/bytecode.h"

namespace zt {

script_session::script_session(const std::string &source, const char *module_name)
    : module_(module_name) {
    zarno_registry_install();
    compiled_source compiled(source, "script.zarno");
    if (!compiled.ok()) {
        ADD_FAILURE() << "the source does not compile:\n" << compiled.diagnostics();
        return;
    }
    std::string load_error;
    ov_bytecode_module *module = compiled.load(&load_error);
    if (module == nullptr) {
        ADD_FAILURE() << load_error;
        return;
    }
    ov_vm_link_error link_error;
    ov_vm_link_error_init(&link_error);
    ov_vm_linker_config linker_config;
    ov_vm_linker_config_init(&linker_config);
    linker_ = ov_vm_linker_create(&linker_config, &link_error);
    // The chain stops at the first failure, so link_error describes the stage that failed. The
    // module is freed whatever the outcome, while a linker that was created stays for the
    // destructor.
    const bool linked = linker_ != nullptr &&
                        ov_vm_linker_add_module(linker_, module, &link_error) == OV_VM_LINK_OK &&
                        ov_vm_linker_link(linker_, &link_error) == OV_VM_LINK_OK;
    EXPECT_TRUE(linked) << (link_error.message != nullptr ? link_error.message : "");
    ov_vm_link_error_free(&link_error);
    ov_bytecode_module_free(module);  // the linker keeps its own reference
    if (!linked) {
        return;
    }
    output_ = std::tmpfile();
    ov_vm_config config;
    ov_vm_config_init(&config);
    config.output = output_;
    // Output and errors share one stream, so a call's captured text holds both.
    config.error = output_;
    vm_ = ov_vm_create(&config, nullptr);
    if (vm_ == nullptr) {
        ADD_FAILURE() << "no virtual machine";
        return;
    }
    ov_vm_session_error error;
    ov_vm_session_error_init(&error);
    session_ = ov_vm_session_create(vm_, linker_, module_name, nullptr, &error);
    EXPECT_NE(session_, nullptr) << (error.message != nullptr ? error.message : "");
    ov_vm_session_error_free(&error);
}

// The session goes before the VM and linker it was created from, and the file is closed last
// because the VM holds it as its output. Values obtained from read() must be released earlier, or
// destroying the VM fails the test.
script_session::~script_session() {
    if (session_ != nullptr) {
        EXPECT_EQ(ov_vm_session_destroy(session_, nullptr), OV_VM_SESSION_OK);
    }
    if (vm_ != nullptr) {
        EXPECT_EQ(ov_vm_destroy(vm_), OV_STATUS_OK) << "the runtime still holds values";
    }
    ov_vm_linker_destroy(linker_);
    if (output_ != nullptr) {
        std::fclose(output_);
    }
}

void script_session::enter() {
    // A failed ASSERT returns from this method only; the calling test carries on.
    ASSERT_EQ(ov_execution_context_enter(context()), OV_STATUS_OK);
}

void script_session::leave() {
    ASSERT_EQ(ov_execution_context_leave(context()), OV_STATUS_OK);
}

bool script_session::publish(const char *name, const ov_value &value) {
    ov_vm_session_error error;
    ov_vm_session_error_init(&error);
    const ov_vm_session_status status =
        ov_vm_session_set_public(session_, module_.c_str(), name, &value, &error);
    EXPECT_EQ(status, OV_VM_SESSION_OK) << (error.message != nullptr ? error.message : "");
    ov_vm_session_error_free(&error);
    return status == OV_VM_SESSION_OK;
}

ov_value script_session::read(const char *name) {
    // Starts as NULL, so the caller gets an initialised value even when the lookup fails.
    ov_value value = ov_value_null();
    ov_vm_session_error error;
    ov_vm_session_error_init(&error);
    EXPECT_EQ(ov_vm_session_get_public(session_, module_.c_str(), name, &value, &error),
              OV_VM_SESSION_OK)
        << (error.message != nullptr ? error.message : "");
    ov_vm_session_error_free(&error);
    return value;
}

session_call script_session::call(const char *routine) {
    session_call result;
    std::fflush(output_);
    // The file keeps growing across calls. With 10 bytes already there and a routine printing
    // "7\n", start is 10 and end is 12, so two bytes are read back.
    const long start = std::ftell(output_);
    ov_vm_session_error error;
    ov_vm_session_error_init(&error);
    ov_vm_execution_result run =
        ov_vm_session_call_entry(session_, module_.c_str(), routine, &error);
    result.ok = run.ok != 0;
    if (!result.ok) {
        if (const ov_error_node *node = ov_value_as_error(&run.value)) {
            // The strings are copied here because the node belongs to run.value, which is freed
            // below. The session's own message serves when the failure carries no ERROR value.
            result.error_code = node->code;
            result.error_message = node->message != nullptr ? node->message : "";
        } else if (error.message != nullptr) {
            result.error_message = error.message;
        }
    }
    ov_vm_execution_result_free(&run);
    ov_vm_session_error_free(&error);
    std::fflush(output_);
    const long end = std::ftell(output_);
    result.output.resize(static_cast<size_t>(end - start));
    std::fseek(output_, start, SEEK_SET);
    const size_t got = std::fread(result.output.data(), 1, result.output.size(), output_);
    result.output.resize(got);
    // Back to the end, so that the next call appends and measures from there; C also requires a
    // reposition between reading and writing one stream.
    std::fseek(output_, 0, SEEK_END);
    return result;
}

}  // namespace zt
