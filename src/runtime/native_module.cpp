// Native modules: registration, loading from dynamic libraries, unloading, calls, and the
// runtime API table.
//
// Invariants:
// - A module is on its runtime's list exactly from the end of a successful registration until
//   a successful unload; the runtime's native-module count is the list's length.
// - While a module's function runs, its active-call count is above zero, and the context names
//   it as the current module so that resources created in the call count against it. A module
//   with an active call or a live resource is never unloaded, so neither its function table nor
//   the library its code lives in go away under a running call or a live finalizer.
#include "runtime/native_module.h"

#include <cstdio>

#include "runtime/decimal.h"
#include "runtime/native_module_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"

namespace {

// The context rule of every call here: entered, on top of this thread's stack, by this thread.
bool context_rule_holds(const ov_execution_context *context) {
    // Tests run left to right, so a null context is refused before any of its fields is read.
    // Being entered is not enough: if context B was entered on this thread after A, a call that
    // passes A is refused until B is left.
    return context != nullptr && context->runtime != nullptr && context->enter_depth > 0 &&
           ov_runtime_thread_top_context() == context &&
           context->thread == ov_platform_current_thread_id();
}

ov_native_module *find_module(const ov_runtime *runtime, const char *name) {
    // Walks from the newest module and compares names without regard to ASCII letter case, so a
    // lookup of "MATH" finds "Math". Callers must pass a non-null name. An empty list gives null.
    for (ov_native_module *m = runtime->native_modules_head; m != nullptr; m = m->next) {
        if (ov_ascii_iequal(m->name, name)) {
            return m;
        }
    }
    return nullptr;
}

const ov_native_function_descriptor *find_function(const ov_native_module *module,
                                                   const char *name) {
    // The scan stops at function_count, not at the allocated length of the table. copy_functions
    // depends on this: while it fills the table, a lookup sees just the entries already copied and
    // never touches a blank one.
    for (uint64_t i = 0; i < module->function_count; ++i) {
        if (ov_ascii_iequal(module->functions[i].name, name)) {
            return &module->functions[i];
        }
    }
    return nullptr;
}

// Frees a module record and every copy it holds (the first `function_count` function names).
void module_free(ov_native_module *module) {
    // Kept in a local because the record that holds it is freed last. This function works on
    // partly built modules too, but it leaves the runtime's list, the unload hook and the library
    // alone, so callers must unlink the module first and close the library afterwards.
    ov_runtime *runtime = module->runtime;
    if (module->functions != nullptr) {
        for (uint64_t i = 0; i < module->function_count; ++i) {
            ov_runtime_free(runtime, const_cast<char *>(module->functions[i].name));
        }
        ov_runtime_free(runtime, module->functions);
    }
    ov_runtime_free(runtime, module->name);
    ov_runtime_free(runtime, module->version);
    ov_runtime_free(runtime, module);
}

// Copies the function table, checking each entry as it goes.
ov_status copy_functions(ov_native_module *module, const ov_native_module_descriptor *d) {
    // A module without functions keeps a null table and a count of zero, which both find_function
    // and module_free accept.
    if (d->function_count == 0) {
        return OV_STATUS_OK;
    }
    module->functions = static_cast<ov_native_function_descriptor *>(ov_runtime_callocate(
        module->runtime, d->function_count, sizeof(ov_native_function_descriptor)));
    if (module->functions == nullptr) {
        return OV_STATUS_OUT_OF_MEMORY;
    }
    for (uint64_t i = 0; i < d->function_count; ++i) {
        const ov_native_function_descriptor &source = d->functions[i];
        // Checked before the name is used, since the duplicate search and the string copy below
        // both read it.
        if (!ov_native_function_is_valid(source)) {
            return OV_STATUS_INVALID_ARGUMENT;
        }
        // Compares against the earlier entries of the same table. For "Open", "Close", "OPEN" the
        // third entry matches the first and the copy stops with function_count at 2, so
        // module_free then frees exactly two names.
        if (find_function(module, source.name) != nullptr) {
            return OV_STATUS_ALREADY_EXISTS;
        }
        char *name = ov_runtime_strdup(module->runtime, source.name);
        if (name == nullptr) {
            return OV_STATUS_OUT_OF_MEMORY;
        }
        ov_native_function_descriptor &copy = module->functions[i];
        // The whole entry is copied first and its name replaced afterwards; in between, the copy
        // still points at the descriptor's own string, which the runtime must not free. The size
        // word is reset because just this many bytes were copied, even if the source declared
        // more.
        copy = source;
        copy.size = sizeof copy;
        copy.name = name;
        // Raised last, once the entry owns its name. If a later entry fails, module_free frees the
        // names counted here and nothing else.
        module->function_count = i + 1;
    }
    return OV_STATUS_OK;
}

// Runs an on-load or on-unload hook with the context naming the module and flagged as inside a
// hook (which forbids creating resources), restoring both afterwards.
ov_status run_hook(ov_execution_context *context, ov_native_module *module,
                   ov_native_module_hook hook) {
    // Saved rather than cleared afterwards because hooks can nest: a hook may register or unload
    // another module, and a native function may do so in the middle of its own call. The outer
    // module must be current again when the inner hook returns.
    ov_native_module *saved_module = context->current_module;
    uint8_t saved_flag = context->in_module_hook;
    context->current_module = module;
    // ov_runtime_invoke_native changes the current module but not this flag, so a function called
    // from inside a hook still runs under the hook's restrictions.
    context->in_module_hook = 1;
    ov_status status = hook(context, ov_runtime_api(), module->user_data);
    context->current_module = saved_module;
    context->in_module_hook = saved_flag;
    return status;
}

// The format must take exactly one string argument. Text that does not fit is cut and still
// terminated: with a capacity of 8, "native module returned no descriptor" becomes "native ". A
// null buffer or zero capacity drops the message.
void put_message(char *message, size_t capacity, const char *format, const char *argument) {
    if (message != nullptr && capacity > 0) {
        std::snprintf(message, capacity, format, argument);
    }
}

}  // namespace

bool ov_native_module_descriptor_is_readable(const ov_native_module_descriptor *d) {
    // The size word is tested before the later fields, so a shorter record is refused without
    // reading past its end. A larger size is accepted. A null function array is fine as long as
    // the count is zero.
    return d != nullptr && d->size >= sizeof(ov_native_module_descriptor) &&
           ov_runtime_abi_is_compatible(d->abi_version) && d->name != nullptr &&
           d->name[0] != '\0' && (d->function_count == 0 || d->functions != nullptr);
}

bool ov_native_function_is_valid(const ov_native_function_descriptor &f) {
    // Size again comes first, for the same reason as in the descriptor check. Equal bounds mean a
    // fixed argument count, so 2 and 2 is valid while a minimum of 2 with a maximum of 1 is
    // refused.
    return f.size >= sizeof(ov_native_function_descriptor) && f.name != nullptr &&
           f.name[0] != '\0' && f.function != nullptr &&
           (f.maximum_arguments == OV_NATIVE_ARGUMENTS_UNBOUNDED ||
            f.maximum_arguments >= f.minimum_arguments);
}

void ov_native_module_note_resource(ov_native_module *module, int64_t delta) {
    if (module == nullptr) {
        return;
    }
    // A negative delta is turned into its magnitude without negating it directly, because the
    // lowest int64_t has no positive counterpart. For -1 this gives -(0) + 1 = 1; for the lowest
    // value it gives the highest int64_t plus one, computed unsigned. A decrease larger than the
    // current count is ignored, so the counter cannot wrap around to a huge value and keep the
    // module busy.
    if (delta >= 0) {
        module->live_resources += static_cast<uint64_t>(delta);
    } else if (module->live_resources >= static_cast<uint64_t>(-(delta + 1)) + 1) {
        module->live_resources -= static_cast<uint64_t>(-(delta + 1)) + 1;
    }
}

ov_status ov_runtime_register_native_module(ov_execution_context *context,
                                            const ov_native_module_descriptor *d,
                                            ov_native_module **module_out) {
    if (module_out != nullptr) {
        *module_out = nullptr;
    }
    // The size is checked here, ahead of the full check below, so that abi_version can be read.
    // Splitting the checks also lets an incompatible version answer ABI_MISMATCH instead of the
    // general INVALID_ARGUMENT.
    if (!context_rule_holds(context) || d == nullptr ||
        d->size < sizeof(ov_native_module_descriptor)) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    if (!ov_runtime_abi_is_compatible(d->abi_version)) {
        return OV_STATUS_ABI_MISMATCH;
    }
    if (!ov_native_module_descriptor_is_readable(d)) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    ov_runtime *runtime = context->runtime;
    // Done before anything is allocated, so a duplicate name needs no cleanup.
    if (find_module(runtime, d->name) != nullptr) {
        return OV_STATUS_ALREADY_EXISTS;
    }
    auto *module =
        static_cast<ov_native_module *>(ov_runtime_callocate(runtime, 1, sizeof(ov_native_module)));
    if (module == nullptr) {
        return OV_STATUS_OUT_OF_MEMORY;
    }
    // Set before anything that can fail, because module_free takes the runtime from the record.
    // The fields not yet filled rely on the zeroed allocation, so that cleanup sees null pointers
    // and a zero count.
    module->runtime = runtime;
    module->name = ov_runtime_strdup(runtime, d->name);
    module->version = ov_runtime_strdup(runtime, d->version != nullptr ? d->version : "0.0.0");
    ov_status status = module->name == nullptr || module->version == nullptr
                           ? OV_STATUS_OUT_OF_MEMORY
                           : copy_functions(module, d);
    if (status != OV_STATUS_OK) {
        module_free(module);
        return status;
    }
    module->on_load = d->on_load;
    module->on_unload = d->on_unload;
    module->user_data = d->user_data;
    // The hook runs before the module is put on the list, with its table and user_data already in
    // place. Its functions therefore cannot be called by name until loading has succeeded, and a
    // failing hook leaves nothing to unlink. The unload hook is not run after such a failure.
    if (module->on_load != nullptr) {
        status = run_hook(context, module, module->on_load);
        if (status != OV_STATUS_OK) {
            module_free(module);
            return status;
        }
    }
    module->loaded = 1;
    // The list head is read after the hook, so modules that the hook itself registered stay linked
    // behind this one. Registering C on a list B, A gives C, B, A.
    module->next = runtime->native_modules_head;
    runtime->native_modules_head = module;
    runtime->native_modules++;
    if (module_out != nullptr) {
        *module_out = module;
    }
    return OV_STATUS_OK;
}

ov_status ov_runtime_load_native_module(ov_execution_context *context, const char *path,
                                        ov_native_module **module_out, char *message,
                                        size_t capacity) {
    if (module_out != nullptr) {
        *module_out = nullptr;
    }
    // Emptied before any check, so text from an earlier call cannot be taken for this one's and
    // the test for an empty message below is meaningful.
    put_message(message, capacity, "%s", "");
    if (!context_rule_holds(context) || path == nullptr || path[0] == '\0') {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    ov_platform_library *library = ov_platform_library_open(path, message, capacity);
    if (library == nullptr) {
        return OV_STATUS_NATIVE_ERROR;
    }
    void *symbol =
        ov_platform_library_symbol(library, OV_NATIVE_MODULE_ENTRY_SYMBOL, message, capacity);
    if (symbol == nullptr) {
        // Keeps the platform's own explanation when it wrote one and fills in a general message
        // otherwise.
        if (message != nullptr && capacity > 0 && message[0] == '\0') {
            put_message(message, capacity, "native module entry '%s' is missing",
                        OV_NATIVE_MODULE_ENTRY_SYMBOL);
        }
        ov_platform_library_close(library);
        return OV_STATUS_NATIVE_ERROR;
    }
    auto entry = reinterpret_cast<ov_native_module_entry>(symbol);
    // The descriptor belongs to the library, so the library must stay open until registration has
    // copied what it needs.
    const ov_native_module_descriptor *descriptor = entry();
    if (descriptor == nullptr) {
        put_message(message, capacity, "%s", "native module returned no descriptor");
        ov_platform_library_close(library);
        return OV_STATUS_NATIVE_ERROR;
    }
    ov_native_module *module = nullptr;
    // Received in a local because the library has to be attached to the record even when the
    // caller passed no module_out.
    ov_status status = ov_runtime_register_native_module(context, descriptor, &module);
    if (status != OV_STATUS_OK) {
        put_message(message, capacity, "native module registration failed: %s",
                    ov_runtime_status_name(status));
        // By now registration has already freed its partial record, and with it the pointers to
        // functions and hooks inside this library.
        ov_platform_library_close(library);
        return status;
    }
    // Registration copies names and tables, but the function and hook pointers still lead into the
    // library's code, so the module takes over the handle and unloading closes it. The field is
    // still null while the load hook runs, and stays null for modules registered directly from a
    // descriptor.
    module->library = library;
    if (module_out != nullptr) {
        *module_out = module;
    }
    return OV_STATUS_OK;
}

ov_status ov_runtime_unload_native_module(ov_execution_context *context, ov_native_module *module) {
    // The module's fields are read before the list is searched, so the handle must still refer to
    // a live record; NOT_FOUND does not cover one that was already freed.
    if (!context_rule_holds(context) || module == nullptr || module->runtime != context->runtime) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    if (module->active_calls != 0 || module->live_resources != 0) {
        return OV_STATUS_BUSY;
    }
    ov_runtime *runtime = context->runtime;
    // The link points at whichever pointer leads to the module: the list head or the previous
    // module's next field. Removal is then a single assignment in both cases.
    ov_native_module **link = &runtime->native_modules_head;
    while (*link != nullptr && *link != module) {
        link = &(*link)->next;
    }
    if (*link == nullptr) {
        return OV_STATUS_NOT_FOUND;
    }
    if (module->loaded != 0 && module->on_unload != nullptr) {
        // Counted as a call so that the hook cannot unload its own module under itself.
        module->active_calls++;
        ov_status status = run_hook(context, module, module->on_unload);
        module->active_calls--;
        // Returns before the module is unlinked, so a hook that refuses leaves it registered and
        // callable, and unloading can be tried again.
        if (status != OV_STATUS_OK) {
            return status;
        }
        // The hook may have unloaded other modules; find this one's link again.
        link = &runtime->native_modules_head;
        // The old link may lie inside a record that no longer exists. With the list C, B, A and A
        // being unloaded, it points at B's next field; if A's hook unloads B, that memory has been
        // freed. Modules registered by the hook are also passed over correctly by starting from
        // the head.
        while (*link != nullptr && *link != module) {
            link = &(*link)->next;
        }
        if (*link == nullptr) {
            return OV_STATUS_NOT_FOUND;
        }
    }
    *link = module->next;
    runtime->native_modules--;
    // Read out before module_free releases the record. The library is closed last, after the hook
    // has returned and the pointers into its code are gone.
    ov_platform_library *library = module->library;
    module_free(module);
    ov_platform_library_close(library);
    return OV_STATUS_OK;
}

ov_status ov_runtime_invoke_native(ov_execution_context *context, const char *module_name,
                                   const char *function_name, const ov_value *arguments,
                                   uint64_t argument_count, ov_value *result, ov_value *error) {
    // Both slots are set before the arguments are checked, so they hold null on an early failure
    // too. A value already in a slot is overwritten without being released; callers should pass
    // slots that own nothing.
    if (result != nullptr) {
        *result = ov_value_null();
    }
    if (error != nullptr) {
        *error = ov_value_null();
    }
    if (!context_rule_holds(context) || module_name == nullptr || function_name == nullptr ||
        (argument_count != 0 && arguments == nullptr) || result == nullptr || error == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    ov_runtime *runtime = context->runtime;
    ov_native_module *module = find_module(runtime, module_name);
    if (module == nullptr) {
        return OV_STATUS_NOT_FOUND;
    }
    const ov_native_function_descriptor *function = find_function(module, function_name);
    if (function == nullptr) {
        return OV_STATUS_NOT_FOUND;
    }
    // Both bounds are inclusive: with 1 and 3, counts of 0 and 4 are refused. The unbounded
    // maximum is the largest uint64_t, so no count exceeds it.
    if (argument_count < function->minimum_arguments ||
        argument_count > function->maximum_arguments) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    // Every argument is checked before the function starts, so a value from another runtime is
    // refused without any of the module's code having run.
    for (uint64_t i = 0; i < argument_count; ++i) {
        if (ov_runtime_value_is_foreign(runtime, arguments[i])) {
            return OV_STATUS_INVALID_ARGUMENT;
        }
    }
    // Calls can nest across modules. If a function of A calls into B, resources created in B's
    // function count against B, and restoring the saved module makes later ones count against A
    // again.
    ov_native_module *saved = context->current_module;
    context->current_module = module;
    // A counter rather than a flag, because a module can call itself again through the runtime.
    // After two nested calls the inner return leaves 1, so the module stays busy until the outer
    // call ends. This also keeps the function pointer found above valid during the call.
    module->active_calls++;
    ov_status status =
        function->function(context, arguments, argument_count, result, error, function->user_data);
    module->active_calls--;
    context->current_module = saved;
    // Checked whatever status the function returned. One foreign value is enough to release both
    // slots and replace the function's own status, so the caller does not receive half of an
    // outcome.
    if (ov_runtime_value_is_foreign(runtime, *result) ||
        ov_runtime_value_is_foreign(runtime, *error)) {
        ov_value_release(result);
        ov_value_release(error);
        return OV_STATUS_INVALID_ARGUMENT;
    }
    return status;
}

const char *ov_native_module_name(const ov_native_module *module) {
    // The string is the runtime's own copy held by the module, so it stays valid until the module
    // is unloaded. Callers that need it longer must copy it.
    return module != nullptr ? module->name : nullptr;
}

const char *ov_native_module_version(const ov_native_module *module) {
    // Has the same lifetime as the name. A descriptor without a version yields "0.0.0" here, not
    // null.
    return module != nullptr ? module->version : nullptr;
}

// The slots are named after the functions they hold and are filled in declaration order, so a
// slot out of place is a compile error rather than a module calling the wrong function.
const ov_runtime_api_table *ov_runtime_api(void) {
    // Built once and shared, so each call returns the same address. A slot omitted from this list
    // would still compile and hold null, so a new field needs its entry here as well as an update
    // of the offset assertion in the header. With 8-byte pointers the last slot sits at 8 + 52 * 8
    // = 424.
    static const ov_runtime_api_table table = {
        .size = sizeof(ov_runtime_api_table),
        .abi_version = OV_RUNTIME_ABI_VERSION,
        .value_null = ov_value_null,
        .value_logical = ov_value_logical,
        .value_integer = ov_value_integer,
        .value_number = ov_value_number,
        .value_decimal = ov_value_decimal,
        .value_string = ov_value_string,
        .value_copy = ov_value_copy,
        .value_release = ov_value_release,
        .value_kind_name = ov_value_kind_name,
        .value_to_string = ov_value_to_string,
        .value_string_free = ov_value_string_free,
        .value_equal = ov_value_equal,
        .value_length = ov_value_length,
        .value_runtime = ov_value_runtime,
        .value_object_id = ov_value_object_id,
        .value_array = ov_value_array,
        .value_map = ov_value_map,
        .array_append = ov_array_append,
        .array_set = ov_array_set,
        .array_insert = ov_array_insert,
        .array_remove = ov_array_remove,
        .array_count = ov_array_count,
        .array_at = ov_array_at,
        .map_set = ov_map_set,
        .map_has = ov_map_has,
        .map_get = ov_map_get,
        .map_remove = ov_map_remove,
        .map_count = ov_map_count,
        .value_error = ov_value_error,
        .native_resource_create = ov_native_resource_create,
        .native_resource_close = ov_native_resource_close,
        .native_resource_is_closed = ov_native_resource_is_closed,
        .native_resource_type_name = ov_native_resource_type_name,
        .native_resource_payload = ov_native_resource_payload,
        .strong_handle_create = ov_strong_handle_create,
        .strong_handle_get = ov_strong_handle_get,
        .strong_handle_release = ov_strong_handle_release,
        .weak_reference_create = ov_weak_reference_create,
        .weak_reference_retain = ov_weak_reference_retain,
        .weak_reference_release = ov_weak_reference_release,
        .weak_reference_is_alive = ov_weak_reference_is_alive,
        .weak_reference_lock = ov_weak_reference_lock,
        .runtime_allocate = ov_runtime_allocate,
        .runtime_callocate = ov_runtime_callocate,
        .runtime_reallocate = ov_runtime_reallocate,
        .runtime_free = ov_runtime_free,
        .execution_context_runtime = ov_execution_context_runtime,
        .platform_current_thread_id = ov_platform_current_thread_id,
        .runtime_get_stats = ov_runtime_get_stats,
        .runtime_collect_cycles = ov_runtime_collect_cycles,
        .runtime_request_collection = ov_runtime_request_collection,
        .execution_context_set_host_action_handler = ov_execution_context_set_host_action_handler,
        .execution_context_dispatch_host_action = ov_execution_context_dispatch_host_action,
    };
    return &table;
}
