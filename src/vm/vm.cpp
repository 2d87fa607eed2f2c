// The virtual machine handle: configuration, creation with its runtime, context and static
// native modules, one-shot execution, destruction, and the internal operations persistent
// sessions attach through.
//
// Destruction may fail (live values in an owned runtime) and be tried again later, so every
// step records that it is done: the native modules are unregistered once, the owned context is
// destroyed once, and a machine whose context is gone can no longer execute (entering the
// missing context fails with OVR3016).
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "vm/bytecode.h"
#include "vm/bytecode_prepared.h"
#include "vm/engine_session.h"
#include "vm/vm.h"

// Keeps one record that ties a configuration, a runtime and an execution context together and
// passes them to the bytecode engine. Creation normalises the caller's configuration, then borrows
// or makes the runtime and context and registers the native modules in that context. One-shot
// execution and attached sessions get their engine options from the same helper, so both see the
// same limits, hooks and profile block. The executing flag admits one run at a time, whether
// one-shot or a session call. Together with the session count it also holds off destruction, so
// each begin needs its end and each attach its detach.
struct ov_vm {
    ov_vm_config config;  // as accepted, size set to the full record
    ov_runtime *runtime;
    ov_execution_context *context;
    uint8_t owns_runtime;
    uint8_t owns_context;
    uint8_t executing;
    uint64_t session_count;
    ov_native_module **modules;
    uint64_t module_count;
    ov_vm_profile profile;
};

namespace {

// Builds the result for a run refused before the engine starts. The result is zero-initialised, so
// ok and instructions stay 0, and the ERROR value belongs to the caller like that of any other
// result.
ov_vm_execution_result failed(const ov_bytecode_module *module, const char *code,
                              const char *message) {
    const ov_ir_module *ir = ov_bytecode_ir_module(module);
    const ov_source_location location{
        ir != nullptr && ir->source_name != nullptr ? ir->source_name : "<bytecode>", 0, 1, 1};
    ov_vm_execution_result result{};
    result.value = ov_value_error(code, &location, message);
    result.exit_code = 1;
    return result;
}

// The record is a snapshot of the configuration plus pointers back into the virtual machine.
// Because profile points at the block inside vm, counters written by the engine show up in
// ov_vm_profile_snapshot, and the options must not be used after vm is freed.
void fill_engine_options(ov_vm *vm, const char *entry_name, ov_vm_engine_options *options) {
    std::memset(options, 0, sizeof(*options));
    options->entry_name = entry_name != nullptr && entry_name[0] != '\0' ? entry_name : "Main";
    options->output = vm->config.output;
    options->error = vm->config.error;
    options->instruction_budget = vm->config.instruction_budget;
    options->call_depth_limit = vm->config.call_depth_limit;
    options->trace_dispatch = vm->config.trace_dispatch;
    options->runtime = vm->runtime;
    options->context = vm->context;
    options->vm = vm;
    options->debug_hook = vm->config.debug_hook;
    options->debug_user_data = vm->config.debug_user_data;
    options->debug_step_events = vm->config.debug_step_events;
    options->profiling = vm->config.profiling;
    options->profile_hook = vm->config.profile_hook;
    options->profile_user_data = vm->config.profile_user_data;
    options->per_opcode_events = vm->config.per_opcode_events;
    options->profile = &vm->profile;
}

// The size is written again after the clearing, because a snapshot copies the whole block, size
// included.
void reset_profile(ov_vm *vm) {
    std::memset(&vm->profile, 0, sizeof(vm->profile));
    vm->profile.size = sizeof(vm->profile);
}

// Runs `work` in the virtual machine's context under the entering rule shared by creation and
// destruction: directly when it is current, entered and left when no context is current,
// WRONG_THREAD when another one is.
template <typename Work>
ov_status in_context(ov_execution_context *context, Work &&work) {
    // The current context is compared first, since a caller already inside this context must
    // neither enter it again nor leave it on the way out.
    ov_execution_context *current = ov_execution_context_current();
    if (current == context) {
        return work();
    }
    if (current != nullptr) {
        return OV_STATUS_WRONG_THREAD;
    }
    ov_status status = ov_execution_context_enter(context);
    if (status != OV_STATUS_OK) {
        return status;
    }
    // The context is left even when the work failed, so the thread does not stay in it. The status
    // of the work takes precedence, and a failure to leave is reported only when the work
    // succeeded.
    status = work();
    const ov_status left = ov_execution_context_leave(context);
    return status != OV_STATUS_OK ? status : left;
}

// Undoes a partly finished creation. The ownership flags are set only after the matching object
// exists, so this can be called at any failure point and leaves borrowed objects alone. The
// context goes before the runtime it was created in.
void destroy_owned(ov_vm *vm) {
    if (vm->owns_context) {
        ov_execution_context_destroy(vm->context);
    }
    if (vm->owns_runtime) {
        (void)ov_runtime_destroy(vm->runtime);
    }
}

}  // namespace

ov_vm_config *ov_vm_config_init(ov_vm_config *config) {
    if (config == nullptr) {
        return nullptr;
    }
    std::memset(config, 0, sizeof(*config));
    config->size = sizeof(*config);
    config->output = stdout;
    config->error = stderr;
    config->instruction_budget = OV_VM_DEFAULT_INSTRUCTION_BUDGET;
    config->call_depth_limit = OV_VM_DEFAULT_CALL_DEPTH;
    config->verify_before_execute = 1;
    config->registry = orvel_static_native_module_registry_v1();
    return config;
}

ov_vm *ov_vm_create(const ov_vm_config *config, ov_status *status_out) {
    ov_status ignored = OV_STATUS_OK;
    ov_status &status = status_out != nullptr ? *status_out : ignored;
    ov_vm_config accepted;
    ov_vm_config_init(&accepted);
    if (config != nullptr) {
        // The size is checked before anything else is read from the record. It must reach at least
        // the start of registry, and a shorter record gives ABI_MISMATCH.
        if (config->size < offsetof(ov_vm_config, registry)) {
            status = OV_STATUS_ABI_MISMATCH;
            return nullptr;
        }
        // Copies the smaller of the two sizes over the defaults. A record that ends just before
        // registry therefore keeps the default registry, and the extra tail of a longer record is
        // ignored.
        const size_t bytes =
            config->size < sizeof(ov_vm_config) ? config->size : sizeof(ov_vm_config);
        std::memcpy(&accepted, config, bytes);
        accepted.size = sizeof(ov_vm_config);
    }
    // The copy above may have replaced defaults with the caller's zeros, so null streams and zero
    // limits are turned into defaults once more. A budget of 0 becomes 10000000 and a call depth
    // of 0 becomes 256.
    if (accepted.output == nullptr) {
        accepted.output = stdout;
    }
    if (accepted.error == nullptr) {
        accepted.error = stderr;
    }
    if (accepted.instruction_budget == 0) {
        accepted.instruction_budget = OV_VM_DEFAULT_INSTRUCTION_BUDGET;
    }
    if (accepted.call_depth_limit == 0) {
        accepted.call_depth_limit = OV_VM_DEFAULT_CALL_DEPTH;
    }

    // The zeroed memory matters: ownership flags, module count and session count all start at 0,
    // which the failure paths below depend on.
    auto *vm = static_cast<ov_vm *>(std::calloc(1, sizeof(ov_vm)));
    if (vm == nullptr) {
        status = OV_STATUS_OUT_OF_MEMORY;
        return nullptr;
    }
    vm->config = accepted;
    reset_profile(vm);

    if (accepted.context != nullptr) {
        // A given context decides the runtime. A runtime given along with it must be the same one,
        // otherwise creation fails. Both stay borrowed, so destruction leaves them in place.
        ov_runtime *runtime = ov_execution_context_runtime(accepted.context);
        if (runtime == nullptr || (accepted.runtime != nullptr && accepted.runtime != runtime)) {
            std::free(vm);
            status = OV_STATUS_INVALID_ARGUMENT;
            return nullptr;
        }
        vm->runtime = runtime;
        vm->context = accepted.context;
    } else {
        if (accepted.runtime != nullptr) {
            vm->runtime = accepted.runtime;
        } else {
            ov_runtime_config runtime_config;
            ov_runtime_config_init(&runtime_config);
            ov_status created = OV_STATUS_OK;
            vm->runtime = ov_runtime_create(&runtime_config, &created);
            if (vm->runtime == nullptr) {
                std::free(vm);
                // A null result must never be paired with OK, so a creation that gave no reason is
                // reported as OUT_OF_MEMORY.
                status = created != OV_STATUS_OK ? created : OV_STATUS_OUT_OF_MEMORY;
                return nullptr;
            }
            vm->owns_runtime = 1;
        }
        ov_status created = OV_STATUS_OK;
        vm->context = ov_execution_context_create(vm->runtime, &created);
        if (vm->context == nullptr) {
            destroy_owned(vm);
            std::free(vm);
            status = created != OV_STATUS_OK ? created : OV_STATUS_OUT_OF_MEMORY;
            return nullptr;
        }
        vm->owns_context = 1;
    }

    // An empty registry skips this whole block, leaving modules null and module_count 0. Otherwise
    // the registry is validated before memory is taken or a module registered. The validator's
    // message is not passed on; the caller sees INVALID_ARGUMENT.
    const uint64_t count = ov_static_native_module_count(accepted.registry);
    if (count > 0) {
        char message[256];
        if (!ov_static_native_module_registry_validate(accepted.registry, message,
                                                       sizeof(message))) {
            destroy_owned(vm);
            std::free(vm);
            status = OV_STATUS_INVALID_ARGUMENT;
            return nullptr;
        }
        vm->modules =
            static_cast<ov_native_module **>(std::calloc(count, sizeof(ov_native_module *)));
        if (vm->modules == nullptr) {
            destroy_owned(vm);
            std::free(vm);
            status = OV_STATUS_OUT_OF_MEMORY;
            return nullptr;
        }
        // Registration runs inside the machine's context. If the calling thread is in a different
        // context, this gives WRONG_THREAD and the creation is undone.
        const ov_status registered = in_context(vm->context, [&] {
            return ov_static_native_modules_register(vm->context, accepted.registry, vm->modules,
                                                     count, &vm->module_count);
        });
        if (registered != OV_STATUS_OK) {
            std::free(vm->modules);
            destroy_owned(vm);
            std::free(vm);
            status = registered;
            return nullptr;
        }
    }
    status = OV_STATUS_OK;
    return vm;
}

ov_vm_execution_result ov_vm_execute(ov_vm *vm, const ov_bytecode_module *module,
                                     const char *entry_name) {
    if (vm == nullptr) {
        return failed(module, "OVR3020", "a OVM instance is required");
    }
    // A debug or profile hook receives this vm while it runs; calling back into ov_vm_execute from
    // there ends here with an error value.
    if (vm->executing) {
        return failed(module, "OVR3020", "the OVM instance is already executing");
    }
    if (module == nullptr || ov_bytecode_ir_module(module) == nullptr ||
        ov_bytecode_prepared_module(module) == nullptr) {
        return failed(module, "OVR3020", "a prepared bytecode module is required");
    }
    if (vm->config.verify_before_execute) {
        ov_bytecode_error error;
        ov_bytecode_error_init(&error);
        if (!ov_bytecode_verify(module, &error)) {
            char message[640];
            const bool has_code = error.code[0] != '\0';
            int length = std::snprintf(message, sizeof(message),
                                       "bytecode verification failed%s%s%s", has_code ? " (" : "",
                                       has_code ? error.code : "", has_code ? ")" : "");
            // The detail is appended only if it fits whole, counting ": " and the final NUL.
            // Without a code the prefix has 28 characters, so a detail of up to 609 fits in the
            // 640 bytes; a longer one is left out.
            if (error.message != nullptr && length > 0 &&
                static_cast<size_t>(length) + 2 + std::strlen(error.message) < sizeof(message)) {
                std::snprintf(message + length, sizeof(message) - static_cast<size_t>(length),
                              ": %s", error.message);
            }
            ov_bytecode_error_free(&error);
            return failed(module, "OVR3021", message);
        }
        ov_bytecode_error_free(&error);
    }
    // The reset comes after every check, so a refused call leaves the profile of the previous run
    // readable.
    reset_profile(vm);
    ov_vm_engine_options options;
    fill_engine_options(vm, entry_name, &options);
    // While the flag is set, ov_vm_destroy, attaching a session and beginning a session call all
    // answer BUSY.
    vm->executing = 1;
    ov_vm_execution_result result = ov_vm_engine_execute_in_context(vm->context, module, &options);
    vm->executing = 0;
    return result;
}

void ov_vm_execution_result_free(ov_vm_execution_result *result) {
    if (result == nullptr) {
        return;
    }
    ov_value_release(&result->value);
    // Clearing the record leaves no pointer to the released value behind.
    std::memset(result, 0, sizeof(*result));
}

ov_runtime *ov_vm_runtime(const ov_vm *vm) {
    return vm != nullptr ? vm->runtime : nullptr;
}

ov_execution_context *ov_vm_context(const ov_vm *vm) {
    return vm != nullptr ? vm->context : nullptr;
}

const char *ov_vm_engine_name(void) {
    return "dedicated-bytecode-dispatch";
}

bool ov_vm_profile_snapshot(const ov_vm *vm, ov_vm_profile *out) {
    // The caller must set out->size before the call. The copy then overwrites it with the size of
    // this block.
    if (vm == nullptr || out == nullptr || out->size < sizeof(ov_vm_profile)) {
        return false;
    }
    std::memcpy(out, &vm->profile, sizeof(ov_vm_profile));
    return true;
}

ov_status ov_vm_destroy(ov_vm *vm) {
    if (vm == nullptr) {
        return OV_STATUS_OK;
    }
    // Sessions hold options that point into vm, so it must outlive them all.
    if (vm->executing || vm->session_count > 0) {
        return OV_STATUS_BUSY;
    }
    // Modules are unregistered while their context still exists. The count drops to 0 only on
    // success, so a failure returns with the context and runtime untouched, and a retry after
    // success skips this step.
    if (vm->module_count > 0) {
        const ov_status status = in_context(vm->context, [&] {
            return ov_static_native_modules_unregister(vm->context, vm->modules, vm->module_count,
                                                       nullptr);
        });
        if (status != OV_STATUS_OK) {
            return status;
        }
        vm->module_count = 0;
    }
    std::free(vm->modules);
    vm->modules = nullptr;
    if (vm->owns_context && vm->context != nullptr) {
        ov_execution_context_destroy(vm->context);
        vm->context = nullptr;
    }
    // Values held only by reference cycles would still count as live, so cycles are collected
    // before the runtime is destroyed. The collection results are ignored because the destroy
    // status decides. On failure vm stays allocated with its context already gone, and a later
    // call resumes at this step.
    if (vm->owns_runtime && vm->runtime != nullptr) {
        (void)ov_runtime_request_collection(vm->runtime);
        (void)ov_runtime_collect_cycles(vm->runtime, nullptr);
        const ov_status status = ov_runtime_destroy(vm->runtime);
        if (status != OV_STATUS_OK) {
            return status;
        }
        vm->runtime = nullptr;
    }
    std::free(vm);
    return OV_STATUS_OK;
}

// NUMBER 3.0 gives 3, while 2.5, NaN and infinities give 0, as does a null pointer or a value of
// another kind.
int32_t vm_entry_process_exit_code(const ov_value *value) {
    if (value == nullptr) {
        return 0;
    }
    int64_t integer = 0;
    if (value->kind == OV_VALUE_INTEGER) {
        integer = value->as.integer;
    } else if (value->kind == OV_VALUE_NUMBER) {
        const double number = value->as.number;
        // 2^63 is exact as a double; the range test must not convert out-of-range values.
        if (!std::isfinite(number) || number != std::trunc(number) ||
            number < -9223372036854775808.0 || number >= 9223372036854775808.0) {
            return 0;
        }
        integer = static_cast<int64_t>(number);
    } else {
        return 0;
    }
    // The remainder takes the sign of the dividend, so negatives are shifted into 0 to 255: 300
    // gives 44, -1 gives 255 and -256 gives 0.
    int64_t remainder = integer % 256;
    if (remainder < 0) {
        remainder += 256;
    }
    return static_cast<int32_t>(remainder);
}

ov_status ov_vm_internal_attach_session(ov_vm *vm, ov_vm_engine_options *options) {
    if (vm == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    if (vm->executing) {
        return OV_STATUS_BUSY;
    }
    // Wrapping to 0 would let ov_vm_destroy free the machine under attached sessions.
    if (vm->session_count == UINT64_MAX) {
        return OV_STATUS_OUT_OF_MEMORY;
    }
    if (options != nullptr) {
        fill_engine_options(vm, "Main", options);
    }
    ++vm->session_count;
    return OV_STATUS_OK;
}

void ov_vm_internal_detach_session(ov_vm *vm) {
    // The guard keeps an extra detach from wrapping the count below 0, which would make
    // destruction answer BUSY from then on.
    if (vm != nullptr && vm->session_count > 0) {
        --vm->session_count;
    }
}

ov_status ov_vm_internal_begin_session_call(ov_vm *vm) {
    if (vm == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    if (vm->executing) {
        return OV_STATUS_BUSY;
    }
    // Session calls bypass ov_vm_execute, so the profile reset and the executing flag are handled
    // here. Only a begin that answered OK may be paired with an end, since an end after BUSY would
    // clear the flag of the run in progress.
    reset_profile(vm);
    vm->profile.modules_executed = 1;
    vm->executing = 1;
    return OV_STATUS_OK;
}

void ov_vm_internal_end_session_call(ov_vm *vm) {
    if (vm != nullptr) {
        vm->executing = 0;
    }
}

uint64_t ov_vm_internal_session_count(const ov_vm *vm) {
    return vm != nullptr ? vm->session_count : 0;
}
