// A native module built as its own shared library, as a third party would build one: it links
// nothing of the runtime and reaches it only through the API table its on-load hook receives.
#include <string.h>

#include "runtime/native_module.h"

namespace {

// on_load stores the table here when the module is loaded, so it is set before a call can reach
// the functions below, which build their results through it.
const ov_runtime_api_table *g_api = nullptr;
// Holds the status on_load got for its resource attempt until HookStatus reports it; the load test
// expects OV_STATUS_BUSY.
ov_status g_resource_in_hook = OV_STATUS_OK;

ov_status on_load(ov_execution_context *context, const ov_runtime_api_table *api, void *) {
    g_api = api;
    // Resources cannot be made while the module is being loaded.
    ov_native_resource_info info{};
    info.size = sizeof info;
    info.type_name = "test.module.resource";
    ov_value value = api->native_resource_create(context, &info, &g_resource_in_hook);
    // The hook keeps the status and drops the value. It still answers OV_STATUS_OK, so the refused
    // resource does not stop the load.
    api->value_release(&value);
    return OV_STATUS_OK;
}

ov_status add(ov_execution_context *, const ov_value *args, uint64_t, ov_value *result,
              ov_value *error, void *) {
    // The descriptor fixes the arity at exactly two, so both elements exist here and just their
    // kinds need checking.
    if (args[0].kind != OV_VALUE_INTEGER || args[1].kind != OV_VALUE_INTEGER) {
        ov_source_location where{"test_module", 0, 0, 0};
        *error = g_api->value_error("TST0001", &where, "Add takes two INTEGER values");
        return OV_STATUS_INVALID_ARGUMENT;
    }
    *result = g_api->value_integer(args[0].as.integer + args[1].as.integer);
    return OV_STATUS_OK;
}

ov_status count_args(ov_execution_context *, const ov_value *, uint64_t count, ov_value *result,
                     ov_value *, void *) {
    *result = g_api->value_integer(static_cast<int64_t>(count));
    return OV_STATUS_OK;
}

// The payload is the address open_resource put in the info, so this adds one to g_finalized.
void finalize(void *payload, void *) {
    ++*static_cast<int *>(payload);
}

int g_finalized = 0;

ov_status open_resource(ov_execution_context *context, const ov_value *, uint64_t, ov_value *result,
                        ov_value *, void *) {
    ov_native_resource_info info{};
    info.size = sizeof info;
    info.type_name = "test.module.resource";
    info.payload = &g_finalized;
    info.finalizer = finalize;
    // The runtime's own verdict is passed on as the function's status, next to whatever value
    // creation returned.
    ov_status status = OV_STATUS_OK;
    *result = g_api->native_resource_create(context, &info, &status);
    return status;
}

ov_status hook_status(ov_execution_context *, const ov_value *, uint64_t, ov_value *result,
                      ov_value *, void *) {
    *result = g_api->value_integer(g_resource_in_hook);
    return OV_STATUS_OK;
}

const ov_native_function_descriptor k_functions[] = {
    {sizeof(ov_native_function_descriptor), "Add", 2, 2, 0, add, nullptr},
    {sizeof(ov_native_function_descriptor), "CountArgs", 1, OV_NATIVE_ARGUMENTS_UNBOUNDED, 0,
     count_args, nullptr},
    {sizeof(ov_native_function_descriptor), "OpenResource", 0, 0, 0, open_resource, nullptr},
    {sizeof(ov_native_function_descriptor), "HookStatus", 0, 0, 0, hook_status, nullptr},
};

// The version given here is 0x00010001 while the runtime's table reports 0x00010002, so loading
// this module also shows that the lower number is accepted.
const ov_native_module_descriptor k_module = {
    sizeof(ov_native_module_descriptor),
    0x00010001u,
    "TestMath",
    "1.2.3",
    sizeof k_functions / sizeof k_functions[0],
    k_functions,
    on_load,
    nullptr,
    nullptr,
};

}  // namespace

// C linkage keeps the symbol unmangled, so it can be looked up by name, and default visibility
// exports it even if the library is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const ov_native_module_descriptor *
orvel_native_module_v1(void) {
    return &k_module;
}
