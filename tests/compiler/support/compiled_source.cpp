/*
 * Takes source text through compiling, encoding, loading and execution, and turns the outcome into
 * strings and flags that tests can compare. A compiled_source builds its unit once, in the
 * constructor, and load() makes a bytecode module from it on request. run_program and
 * run_linked_program both load modules that way and hand execution to run_on_vm, which fills their
 * program_run. A failure before execution goes to compile_errors and leaves the other fields at
 * their defaults.
 */
#include "compiler/support/compiled_source.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>

#include "runtime/support/capture_stream.h"
#include "runtime/value.h"
#include "vm/ir_print.h"
#include "vm/link_image.h"
#include "vm/linker.h"
#include "vm/vm.h"

// The text is copied into source_ first, so the pointer given to the build stays valid as long as
// unit_ does.
compiled_source::compiled_source(const std::string &source, const char *name) : source_(source) {
    ov_diag_init(&diagnostics_);
    ok_ = ov_compile_unit_build(&unit_, name, source_.c_str(), &diagnostics_);
}

compiled_source::~compiled_source() {
    ov_compile_unit_free(&unit_);
    ov_diag_free(&diagnostics_);
}

std::string compiled_source::listing() const {
    if (unit_.module == nullptr) {
        return "";
    }
    return capture_stream([&](FILE *stream) { ov_ir_print(unit_.module, stream); });
}

std::string compiled_source::diagnostics() const {
    return capture_stream([&](FILE *stream) { ov_diag_print(&diagnostics_, stream); });
}

// `error` is left untouched on success, so run_linked_program can pass one string for every source
// and test it for emptiness afterwards.
ov_bytecode_module *compiled_source::load(std::string *error) const {
    if (!ok_) {
        *error = diagnostics();
        return nullptr;
    }
    ov_compile_write_plan plan;
    ov_compile_write_plan_init(&plan, unit_.model);
    ov_bytecode_error record;
    ov_bytecode_error_init(&record);
    ov_bytecode_module *module = ov_bytecode_from_ir(unit_.module, &plan.options, nullptr, &record);
    if (module == nullptr) {
        *error =
            std::string(record.code) + ": " + (record.message != nullptr ? record.message : "");
    }
    ov_bytecode_error_free(&record);
    ov_compile_write_plan_free(&plan);
    return module;
}

namespace {

// Runs `execute` on a new virtual machine whose output is captured; the
// machine must be destroyable afterwards (no value left alive).
template <typename Execute>
void run_on_vm(program_run &run, Execute execute, uint64_t instruction_budget = 0) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *output = open_memstream(&buffer, &size);
    ov_vm_config config;
    ov_vm_config_init(&config);
    if (instruction_budget != 0) {
        config.instruction_budget = instruction_budget;
    }
    config.output = output;
    // Both streams share one buffer, so whatever the machine writes to either of them ends up in
    // run.output.
    config.error = output;
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_vm *vm = ov_vm_create(&config, &status);
    EXPECT_EQ(status, OV_STATUS_OK);
    if (vm != nullptr) {
        ov_vm_execution_result result = execute(vm);
        run.ok = result.ok != 0;
        run.exit_code = result.exit_code;
        // The error is reached through result.value, so its code and message are copied before the
        // result is freed. The result must in turn be freed before ov_vm_destroy, whose status is
        // expected to show that no value is left alive.
        const ov_error_node *error = ov_value_as_error(&result.value);
        if (error != nullptr) {
            run.error_code = error->code;
            run.error_message = error->message != nullptr ? error->message : "";
        }
        ov_vm_execution_result_free(&result);
        EXPECT_EQ(ov_vm_destroy(vm), OV_STATUS_OK) << "the runtime still holds values";
    }
    // The buffer and size of open_memstream are reliable only after a flush or close, so the
    // stream is closed before they are read. Passing the size keeps NUL bytes in the output.
    fclose(output);
    run.output.assign(buffer != nullptr ? buffer : "", size);
    free(buffer);
}

}  // namespace

program_run run_program(const std::string &source, uint64_t instruction_budget) {
    program_run run;
    compiled_source compiled(source);
    ov_bytecode_module *module = compiled.load(&run.compile_errors);
    if (module == nullptr) {
        return run;
    }
    run_on_vm(
        run, [&](ov_vm *vm) { return ov_vm_execute(vm, module, "Main"); }, instruction_budget);
    ov_bytecode_module_free(module);
    return run;
}

program_run run_linked_program(const std::vector<program_source> &sources,
                               const char *entry_module) {
    program_run run;
    ov_vm_link_error link_error;
    ov_vm_link_error_init(&link_error);
    ov_vm_linker *linker = ov_vm_linker_create(nullptr, &link_error);
    EXPECT_NE(linker, nullptr);
    for (const program_source &source : sources) {
        compiled_source compiled(source.text, source.name);
        ov_bytecode_module *module = compiled.load(&run.compile_errors);
        if (module == nullptr) {
            break;
        }
        // The fallback text "add" keeps compile_errors non-empty when there is no message, and
        // that is what skips linking and running below.
        if (ov_vm_linker_add_module(linker, module, &link_error) != OV_VM_LINK_OK) {
            run.compile_errors = link_error.message != nullptr ? link_error.message : "add";
        }
        ov_bytecode_module_free(module);  // the linker keeps its own reference
    }
    if (run.compile_errors.empty() && ov_vm_linker_link(linker, &link_error) != OV_VM_LINK_OK) {
        run.compile_errors = std::string(link_error.code) + ": " +
                             (link_error.message != nullptr ? link_error.message : "");
    }
    if (run.compile_errors.empty()) {
        run_on_vm(
            run, [&](ov_vm *vm) { return ov_vm_execute_linked(vm, linker, entry_module, "Main"); });
    }
    ov_vm_linker_destroy(linker);
    ov_vm_link_error_free(&link_error);
    return run;
}
