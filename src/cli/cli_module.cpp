// The module commands of zarnovm: run, profile, verify, describe and list one bytecode module.
//
// Only a self-contained module runs directly: its imports would need other modules linked in,
// and those travel inside an application bundle. Each command loads its own module (header,
// checksum and structural verification under the default load options) and frees it before
// returning.
#include <cstdio>

#include "cli/cli.h"
#include "cli/cli_internal.h"
#include "runtime/value.h"
#include "vm/bytecode.h"
#include "vm/vm.h"

namespace {

// Null and the empty string count as the same absence: both give the fallback, while a text such
// as "1.2.0" comes back unchanged. The result is one of the two pointers passed in, not a copy, so
// it must not be used after the text behind it is freed.
const char *or_default(const char *text, const char *fallback) {
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// An error value that carries an error node goes to the runtime's own printer. Every other failed
// result, including an error value without a node, falls through to the plain line below.
void report_failure(const ov_vm_execution_result &result) {
    if (result.value.kind == OV_VALUE_ERROR) {
        const ov_error_node *error = ov_value_as_error(&result.value);
        if (error != nullptr) {
            ov_runtime_error_print(error, nullptr, stderr);
            return;
        }
    }
    char *text = ov_value_to_string(&result.value);
    std::fprintf(stderr, "zarnovm: execution failed: %s\n", or_default(text, "runtime error"));
    // Freed only after the print, because or_default may have handed this same buffer to fprintf.
    ov_value_string_free(text);
}

// Counters go to standard output and the complaint about a missing snapshot to standard error.
// Nothing is returned, so a failed snapshot leaves the exit status of the run as it was.
void print_profile(const ov_vm *vm) {
    ov_vm_profile profile = {};
    profile.size = sizeof(profile);
    if (!ov_vm_profile_snapshot(vm, &profile)) {
        std::fputs("zarnovm: profile snapshot is unavailable\n", stderr);
        return;
    }
    // The casts match each argument to its format, since a variadic call does not convert a
    // counter to the width that %llu or %zu reads.
    std::printf(
        "ZarnoVM profile\n  elapsed_ns: %llu\n  instructions: %zu\n  function_calls: %zu\n  "
        "function_returns: %zu\n  runtime_errors: %zu\n  maximum_call_depth: %zu\n  "
        "modules_executed: %zu\n",
        static_cast<unsigned long long>(profile.elapsed_ns),
        static_cast<size_t>(profile.instructions), static_cast<size_t>(profile.function_calls),
        static_cast<size_t>(profile.function_returns), static_cast<size_t>(profile.runtime_errors),
        static_cast<size_t>(profile.maximum_call_depth),
        static_cast<size_t>(profile.modules_executed));
}

// Runs "Main" of a loaded, self-contained module; the module stays the caller's.
int run_loaded_module(const ov_bytecode_module *module, bool profile) {
    // Tested before the environment limits are read, so a module with imports gives 1 even when a
    // limit is also malformed, which alone would give 2.
    if (ov_bytecode_module_import_count(module) != 0) {
        std::fputs(
            "zarnovm: direct Phase 6 .zbc execution requires a self-contained module; "
            "package imported modules into a verified .zapp application\n",
            stderr);
        return 1;
    }
    ov_vm_config config;
    if (!ov_application_vm_config_init(&config)) {
        return 2;
    }
    // The switches must be set after the configuration is initialised and before the VM is created
    // from it.
    if (profile) {
        config.profiling = 1;
        config.per_opcode_events = 1;
    }
    ov_status status = OV_STATUS_OK;
    ov_vm *vm = ov_vm_create(&config, &status);
    if (vm == nullptr) {
        std::fprintf(stderr, "zarnovm: cannot create VM: %s\n", ov_runtime_status_name(status));
        return 1;
    }
    ov_vm_execution_result result = ov_vm_execute(vm, module, "Main");
    // A failed run does not return here: the profile, the release of the result and the
    // destruction of the VM must still follow.
    if (!result.ok) {
        report_failure(result);
    }
    if (profile) {
        print_profile(vm);
    }
    // Copied out before the result is freed. A program ending with code 3 gives 3; a failed run
    // gives 1 whatever exit_code holds.
    const int exit_status = result.ok ? result.exit_code : 1;
    // The result's values live in the virtual machine's runtime: they go before it does.
    ov_vm_execution_result_free(&result);
    status = ov_vm_destroy(vm);
    // A failed destroy overrides the program's own code, so a run that ended with 0 still reports
    // 1.
    if (status != OV_STATUS_OK) {
        std::fprintf(stderr, "zarnovm: cannot destroy VM: %s\n", ov_runtime_status_name(status));
        return 1;
    }
    return exit_status;
}

}  // namespace

// The caller owns the returned module and must free it. Null means the reason has already been
// printed, so callers just return 1.
ov_bytecode_module *load_module(const char *path) {
    // Decided by the path's ending alone, before the file is opened. The disassemble command
    // relies on this refusal, as its dispatch does not test for bundles.
    if (path_is_bundle(path)) {
        std::fprintf(stderr, "zarnovm: '%s' is an application bundle, not bytecode\n", path);
        return nullptr;
    }
    ov_bytecode_load_options options;
    ov_bytecode_load_options_init(&options);
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    ov_bytecode_module *module = ov_bytecode_load_file(path, &options, &error);
    if (module == nullptr) {
        ov_bytecode_error_print(&error, stderr);
    }
    ov_bytecode_error_free(&error);
    return module;
}

int execute_module(const char *path, bool profile) {
    ov_bytecode_module *module = load_module(path);
    if (module == nullptr) {
        return 1;
    }
    // The VM is created and destroyed inside this call, so no VM still refers to the module when
    // it is freed.
    const int status = run_loaded_module(module, profile);
    ov_bytecode_module_free(module);
    return status;
}

int verify_module(const char *path) {
    ov_bytecode_module *module = load_module(path);
    if (module == nullptr) {
        return 1;
    }
    ov_bytecode_error error;
    ov_bytecode_error_init(&error);
    int status = 0;
    // Loading has already succeeded here; this explicit pass decides between the OK line and
    // status 1, and both outcomes reach the same two releases below.
    if (ov_bytecode_verify(module, &error)) {
        char id[65];
        ov_bytecode_module_id_hex(module, id);
        std::printf(
            "Bytecode verification OK: %s %s (format %u.%u, VM ABI %u.%u, id %s)\n",
            or_default(ov_bytecode_module_name(module), "<standalone>"),
            or_default(ov_bytecode_module_version(module), "0.0.0"),
            ov_bytecode_module_format_major(module), ov_bytecode_module_format_minor(module),
            ov_bytecode_module_vm_abi_major(module), ov_bytecode_module_vm_abi_minor(module), id);
    } else {
        ov_bytecode_error_print(&error, stderr);
        status = 1;
    }
    ov_bytecode_error_free(&error);
    ov_bytecode_module_free(module);
    return status;
}

// Modules with imports are described too, although execute_module refuses to run them, because
// nothing here is executed.
int info_module(const char *path) {
    ov_bytecode_module *module = load_module(path);
    if (module == nullptr) {
        return 1;
    }
    char id[65];
    ov_bytecode_module_id_hex(module, id);
    std::printf(
        "Zarno bytecode module\n  origin: %s\n  source: %s\n  module: %s\n  version: %s\n  "
        "format: %u.%u\n  required ZarnoVM ABI: %u.%u\n  image bytes: %zu\n  functions: %zu\n  "
        "classes: %zu\n  imports: %zu\n  exports: %zu\n  required capabilities: 0x%016llx\n  "
        "id: %s\n",
        ov_bytecode_module_origin(module), ov_bytecode_module_source_name(module),
        ov_bytecode_module_name(module), ov_bytecode_module_version(module),
        ov_bytecode_module_format_major(module), ov_bytecode_module_format_minor(module),
        ov_bytecode_module_vm_abi_major(module), ov_bytecode_module_vm_abi_minor(module),
        static_cast<size_t>(ov_bytecode_module_image_size(module)),
        ov_bytecode_module_function_count(module), ov_bytecode_module_class_count(module),
        ov_bytecode_module_import_count(module), ov_bytecode_module_export_count(module),
        static_cast<unsigned long long>(ov_bytecode_module_required_capabilities(module)), id);
    ov_bytecode_module_free(module);
    return 0;
}

int disassemble_module(const char *path) {
    ov_bytecode_module *module = load_module(path);
    if (module == nullptr) {
        return 1;
    }
    ov_bytecode_disassemble(module, stdout);
    ov_bytecode_module_free(module);
    return 0;
}
