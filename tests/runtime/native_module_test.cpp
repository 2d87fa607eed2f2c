// Native modules: registration refusals and rollback, calls by name in any letter case with
// arity and runtime checks, resources that pin their module, hooks, static registries, and a
// module loaded from a shared library that the test build makes.
#include "runtime/native_module.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/native_resource.h"
#include "support/entered_runtime.h"

namespace {

// ---------------------------------------------------------------------------
// In-process modules.

ov_status return_first(ov_execution_context *, const ov_value *args, uint64_t count,
                       ov_value *result, ov_value *, void *) {
    *result = count > 0 ? ov_value_copy(args[0]) : ov_value_null();
    return OV_STATUS_OK;
}

// Leaves the result alone and sets only the error, so a test can check that the status and the
// error object both travel back to the caller.
ov_status fail_with_error(ov_execution_context *, const ov_value *, uint64_t, ov_value *,
                          ov_value *error, void *) {
    *error = ov_value_error("TST0002", nullptr, "refused on purpose");
    return OV_STATUS_NATIVE_ERROR;
}

// Returns the value the user data points at (a copy), whatever runtime it belongs to.
ov_status return_user_value(ov_execution_context *, const ov_value *, uint64_t, ov_value *result,
                            ov_value *, void *user_data) {
    *result = ov_value_copy(*static_cast<ov_value *>(user_data));
    return OV_STATUS_OK;
}

// Value initialisation leaves the payload and finalizer null, so these resources carry no data and
// need no cleanup code.
ov_native_resource_info resource_info() {
    ov_native_resource_info info{};
    info.size = sizeof info;
    info.type_name = "test.resource";
    return info;
}

// The resource is created without naming a module. The runtime ties it to the module whose
// function is running, which the Files test checks through the owner field.
ov_status make_resource(ov_execution_context *context, const ov_value *, uint64_t, ov_value *result,
                        ov_value *, void *) {
    ov_native_resource_info info = resource_info();
    ov_status status = OV_STATUS_OK;
    *result = ov_native_resource_create(context, &info, &status);
    return status;
}

// Hooks record what creating a resource answered inside them, and answer `*user_data`.
ov_status g_hook_resource_status = OV_STATUS_OK;
// Shared by every recording_hook call in the process, so a test that counts calls must reset it
// first.
int g_hook_calls = 0;

// Serves as both on-load and on-unload hook. The answer is read through the pointer at call time,
// so a test can change it after registration; a null pointer means success.
ov_status recording_hook(ov_execution_context *context, const ov_runtime_api_table *api,
                         void *user_data) {
    ++g_hook_calls;
    // Compares addresses, not contents: the hook must receive the very table that ov_runtime_api
    // returns.
    EXPECT_EQ(api, ov_runtime_api());
    ov_native_resource_info info = resource_info();
    ov_value value = ov_native_resource_create(context, &info, &g_hook_resource_status);
    ov_value_release(&value);
    return user_data != nullptr ? *static_cast<ov_status *>(user_data) : OV_STATUS_OK;
}

// Both bounds are inclusive. The descriptor stores the name pointer as given, so the string must
// outlive it; the tests pass literals.
ov_native_function_descriptor function(const char *name, uint64_t minimum, uint64_t maximum,
                                       ov_native_function fn = return_first,
                                       void *user_data = nullptr) {
    return {sizeof(ov_native_function_descriptor), name, minimum, maximum, 0, fn, user_data};
}

// Owns the function array that its descriptor points into, so it must outlive every use of the
// descriptor. Moving a Module keeps the vector's buffer and the pointer valid, but a copy's
// descriptor would still point at the source's array.
struct Module {
    std::vector<ov_native_function_descriptor> functions;
    ov_native_module_descriptor descriptor{};

    explicit Module(const char *name, std::vector<ov_native_function_descriptor> fns = {})
        : functions(std::move(fns)) {
        descriptor.size = sizeof descriptor;
        descriptor.abi_version = OV_RUNTIME_ABI_VERSION;
        descriptor.name = name;
        descriptor.function_count = functions.size();
        // An empty vector's data() need not be null, so null is set explicitly. The "functions
        // without array" case depends on it when it raises the count to 1.
        descriptor.functions = functions.empty() ? nullptr : functions.data();
    }
};

// Adds shorthand for registering, unloading and calling on top of the base fixture's runtime and
// entered context. Tests unload what they register, and module_count lets them check that nothing
// stayed behind.
class NativeModules : public EnteredRuntime {
protected:
    uint64_t module_count() const { return stats().native_modules; }

    // Uses EXPECT because a fatal ASSERT needs a function that returns void. After a failed
    // registration the test therefore goes on with whatever the runtime left in the pointer.
    ov_native_module *must_register(const ov_native_module_descriptor &d) {
        ov_native_module *module = nullptr;
        EXPECT_EQ(ov_runtime_register_native_module(context_, &d, &module), OV_STATUS_OK);
        return module;
    }

    void unload(ov_native_module *module) {
        EXPECT_EQ(ov_runtime_unload_native_module(context_, module), OV_STATUS_OK);
    }

    // An empty list is passed as a null pointer with count 0. The vector does not release its
    // values, so a caller that passes a counted one, such as a string, must still release it.
    ov_status invoke(const char *module, const char *fn, std::vector<ov_value> args,
                     ov_value *result, ov_value *error) {
        return ov_runtime_invoke_native(context_, module, fn, args.empty() ? nullptr : args.data(),
                                        args.size(), result, error);
    }
};

// Each case spoils one property of an otherwise valid descriptor, so the expected status can be
// traced to that property.
TEST_F(NativeModules, MalformedDescriptorsRegisterNothing) {
    struct Case {
        const char *what;
        ov_native_module_descriptor descriptor;
        ov_status expected;
    };
    // The cases keep descriptors that point into these modules' function arrays, so the modules
    // must live until the loop ends. Twelve are made, within the sixteen reserved, so no reference
    // returned by the lambda is invalidated by growth.
    std::vector<Module> modules;
    modules.reserve(16);
    auto module = [&](std::vector<ov_native_function_descriptor> fns) -> Module & {
        return modules.emplace_back("M", std::move(fns));
    };
    std::vector<Case> cases;
    ov_native_module_descriptor d = module({}).descriptor;
    d.size -= 1;
    cases.push_back({"short descriptor", d, OV_STATUS_INVALID_ARGUMENT});
    // 0x00010003 is one above the 0x00010002 reported by the API table, while the other two differ
    // in the upper half. All three must give the ABI status, not the general argument error.
    for (uint32_t abi : {0x00010003u, 0x00020000u, 0x00000002u}) {
        d = module({}).descriptor;
        d.abi_version = abi;
        cases.push_back({"abi", d, OV_STATUS_ABI_MISMATCH});
    }
    d = module({}).descriptor;
    d.name = nullptr;
    cases.push_back({"no name", d, OV_STATUS_INVALID_ARGUMENT});
    d = module({}).descriptor;
    d.name = "";
    cases.push_back({"empty name", d, OV_STATUS_INVALID_ARGUMENT});
    d = module({}).descriptor;
    // The array pointer is null because the module has no functions, so a count of 1 promises an
    // element that does not exist.
    d.function_count = 1;
    cases.push_back({"functions without array", d, OV_STATUS_INVALID_ARGUMENT});
    cases.push_back(
        {"max below min", module({function("F", 2, 1)}).descriptor, OV_STATUS_INVALID_ARGUMENT});
    // The unnamed function stands second, after a valid one, so validation has to look beyond the
    // first element to refuse it.
    ov_native_function_descriptor unnamed = function("", 0, 0);
    cases.push_back({"empty function name", module({function("G", 0, 0), unnamed}).descriptor,
                     OV_STATUS_INVALID_ARGUMENT});
    ov_native_function_descriptor no_code = function("F", 0, 0);
    no_code.function = nullptr;
    cases.push_back({"no function", module({no_code}).descriptor, OV_STATUS_INVALID_ARGUMENT});
    ov_native_function_descriptor short_function = function("F", 0, 0);
    // Eight bytes cannot cover the name and the fields after it, so the size alone must be enough
    // for a refusal.
    short_function.size = 8;
    cases.push_back(
        {"short function", module({short_function}).descriptor, OV_STATUS_INVALID_ARGUMENT});
    // Function names are compared without regard to letter case, so "Sum" and "sUM" collide. The
    // answer is the name-taken status, although both functions are well formed on their own.
    cases.push_back({"duplicate function",
                     module({function("Sum", 0, 1), function("sUM", 0, 1)}).descriptor,
                     OV_STATUS_ALREADY_EXISTS});

    for (const Case &c : cases) {
        // The pointer starts as a non-null dummy, so finding null afterwards proves that a refused
        // registration wrote to it.
        ov_native_module *out = reinterpret_cast<ov_native_module *>(1);
        EXPECT_EQ(ov_runtime_register_native_module(context_, &c.descriptor, &out), c.expected)
            << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    // A null descriptor is refused even when the caller asks for no module pointer back.
    EXPECT_EQ(ov_runtime_register_native_module(context_, nullptr, nullptr),
              OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(module_count(), 0u);

    // A module of the same name in another letter case is refused; the first stays.
    Module first("Geometry");
    Module second("GEOMETRY");
    ov_native_module *registered = must_register(first.descriptor);
    EXPECT_EQ(ov_runtime_register_native_module(context_, &second.descriptor, nullptr),
              OV_STATUS_ALREADY_EXISTS);
    EXPECT_STREQ(ov_native_module_name(registered), "Geometry");
    // The Module helper leaves the version null, and the runtime reports "0.0.0" in its place.
    EXPECT_STREQ(ov_native_module_version(registered), "0.0.0");
    EXPECT_EQ(module_count(), 1u);
    unload(registered);
    EXPECT_EQ(ov_native_module_name(nullptr), nullptr);
}

TEST_F(NativeModules, CallsFindNamesInAnyCaseAndCheckArity) {
    Module m("Tools", {function("First", 1, 2), function("Any", 0, OV_NATIVE_ARGUMENTS_UNBOUNDED),
                       function("Fail", 0, 0, fail_with_error)});
    m.descriptor.version = "2.0.1";
    ov_native_module *module = must_register(m.descriptor);
    EXPECT_STREQ(ov_native_module_version(module), "2.0.1");

    // Both start with a value that the call must overwrite: the result becomes 7 and the error
    // becomes null, even though the function never touches its error argument.
    ov_value result = ov_value_integer(99);
    ov_value error = ov_value_integer(99);
    EXPECT_EQ(invoke("tOOLS", "FIRST", {ov_value_integer(7)}, &result, &error), OV_STATUS_OK);
    EXPECT_EQ(result.kind, OV_VALUE_INTEGER);
    EXPECT_EQ(result.as.integer, 7);
    EXPECT_EQ(error.kind, OV_VALUE_NULL);

    struct Case {
        const char *module;
        const char *function;
        size_t count;
        ov_status expected;
    };
    // First takes one or two arguments, so 0 and 3 fall just outside its range and 2 sits on the
    // limit. Any has no upper bound, so 40 passes. Unknown names give not-found, while null names
    // count as bad arguments.
    const Case cases[] = {
        {"Tools", "First", 0, OV_STATUS_INVALID_ARGUMENT},
        {"Tools", "First", 2, OV_STATUS_OK},
        {"Tools", "First", 3, OV_STATUS_INVALID_ARGUMENT},
        {"Tools", "any", 0, OV_STATUS_OK},
        {"Tools", "any", 40, OV_STATUS_OK},
        {"Tools", "Missing", 0, OV_STATUS_NOT_FOUND},
        {"Nowhere", "First", 1, OV_STATUS_NOT_FOUND},
        {nullptr, "First", 1, OV_STATUS_INVALID_ARGUMENT},
        {"Tools", nullptr, 1, OV_STATUS_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        std::vector<ov_value> args(c.count, ov_value_integer(1));
        // Set to 5 before each call, so a null kind after a refusal shows that the call cleared
        // the result and did not merely leave it alone.
        result = ov_value_integer(5);
        EXPECT_EQ(invoke(c.module, c.function, args, &result, &error), c.expected)
            << (c.function != nullptr ? c.function : "(null)") << " with " << c.count;
        if (c.expected != OV_STATUS_OK) {
            EXPECT_EQ(result.kind, OV_VALUE_NULL);
        }
        ov_value_release(&result);
    }
    // Any accepts one argument, so the refusal comes from a count of 1 with no array behind it.
    // The next call is well formed except that it gives nowhere to put the result.
    EXPECT_EQ(ov_runtime_invoke_native(context_, "Tools", "Any", nullptr, 1, &result, &error),
              OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ov_runtime_invoke_native(context_, "Tools", "Any", nullptr, 0, nullptr, &error),
              OV_STATUS_INVALID_ARGUMENT);

    // A failing function's status and error value come back as it left them.
    EXPECT_EQ(invoke("tools", "fail", {}, &result, &error), OV_STATUS_NATIVE_ERROR);
    ASSERT_EQ(error.kind, OV_VALUE_ERROR);
    EXPECT_STREQ(ov_value_as_error(&error)->code, "TST0002");
    // The error object now belongs to the caller, who has to release it.
    ov_value_release(&error);
    unload(module);
}

TEST_F(NativeModules, ValuesOfAnotherRuntimeNeverCross) {
    ov_status status = OV_STATUS_OK;
    ov_runtime *other = ov_runtime_create(nullptr, &status);
    ov_execution_context *other_context = ov_execution_context_create(other, &status);
    // A string belongs to the runtime whose context is entered when it is made. The other context
    // is therefore entered just for this one value, then left so that the fixture's context is on
    // top again.
    ASSERT_EQ(ov_execution_context_enter(other_context), OV_STATUS_OK);
    ov_value foreign = ov_value_string("elsewhere");
    ASSERT_EQ(ov_execution_context_leave(other_context), OV_STATUS_OK);

    // Leak receives the address of the foreign value as user data, so that variable has to stay
    // alive and unreleased until the calls are done.
    Module m("Bridge",
             {function("Echo", 0, 1), function("Leak", 0, 0, return_user_value, &foreign)});
    ov_native_module *module = must_register(m.descriptor);
    ov_value result;
    ov_value error;
    // Here the foreign value is an argument, so it is stopped on the way in.
    EXPECT_EQ(invoke("Bridge", "Echo", {foreign}, &result, &error), OV_STATUS_INVALID_ARGUMENT);
    // Here the function itself succeeds and returns a foreign copy, so the runtime must check
    // results too. It turns the success into a refusal and hands the caller null values.
    EXPECT_EQ(invoke("Bridge", "Leak", {}, &result, &error), OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(result.kind, OV_VALUE_NULL);
    EXPECT_EQ(error.kind, OV_VALUE_NULL);

    // Calls with a context that is not this thread's entered top context are refused.
    EXPECT_EQ(
        ov_runtime_invoke_native(other_context, "Bridge", "Echo", nullptr, 0, &result, &error),
        OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ov_runtime_register_native_module(other_context, &m.descriptor, nullptr),
              OV_STATUS_INVALID_ARGUMENT);

    // With the other context entered, the call no longer fails for using the wrong context, so the
    // refusal must come from the module belonging to another runtime.
    ASSERT_EQ(ov_execution_context_enter(other_context), OV_STATUS_OK);
    EXPECT_EQ(ov_runtime_unload_native_module(other_context, module), OV_STATUS_INVALID_ARGUMENT)
        << "a module of another runtime";
    // Released while its own runtime is entered, and before that runtime is destroyed below.
    ov_value_release(&foreign);
    // The fixture's context must be back on top before unload, which would otherwise be refused
    // like the calls above.
    ASSERT_EQ(ov_execution_context_leave(other_context), OV_STATUS_OK);
    unload(module);
    // The context goes before its runtime. With the string released as well, destroying the
    // runtime is expected to answer OK.
    ov_execution_context_destroy(other_context);
    EXPECT_EQ(ov_runtime_destroy(other), OV_STATUS_OK);
}

TEST_F(NativeModules, OpenResourcesPinTheirModule) {
    Module m("Files", {function("Open", 0, 0, make_resource)});
    ov_native_module *module = must_register(m.descriptor);
    ov_value resource;
    ov_value error;
    ASSERT_EQ(invoke("files", "open", {}, &resource, &error), OV_STATUS_OK);
    ASSERT_EQ(resource.kind, OV_VALUE_NATIVE_RESOURCE);
    // The owner is what pins the module: as long as this resource is open, unloading answers busy.
    EXPECT_EQ(ov_value_as_native_resource(&resource)->owner, module);
    EXPECT_EQ(ov_runtime_unload_native_module(context_, module), OV_STATUS_BUSY);
    // Closing lifts the pin although the value is still held. The module can then be unloaded
    // first and the closed handle released afterwards.
    EXPECT_EQ(ov_native_resource_close(context_, &resource), OV_STATUS_OK);
    unload(module);
    ov_value_release(&resource);

    // A resource that dies with its last reference frees the module as well.
    module = must_register(m.descriptor);
    ASSERT_EQ(invoke("Files", "Open", {}, &resource, &error), OV_STATUS_OK);
    EXPECT_EQ(ov_runtime_unload_native_module(context_, module), OV_STATUS_BUSY);
    // This time there is no explicit close. Dropping the sole reference must end the resource and
    // lift the pin, or the unload below would fail.
    ov_value_release(&resource);
    unload(module);
}

TEST_F(NativeModules, HooksRunWithResourcesForbiddenAndCanRefuse) {
    ov_status refuse = OV_STATUS_INTERNAL_ERROR;
    ov_status accept = OV_STATUS_OK;
    Module m("Hooked", {function("F", 0, 0)});
    m.descriptor.on_load = recording_hook;
    m.descriptor.on_unload = recording_hook;

    // The on-load hook will answer with this error, which must come back as the status of the
    // registration itself.
    m.descriptor.user_data = &refuse;
    g_hook_calls = 0;
    EXPECT_EQ(ov_runtime_register_native_module(context_, &m.descriptor, nullptr),
              OV_STATUS_INTERNAL_ERROR);
    // One call means that only the on-load hook ran: a module whose load was refused does not get
    // its on-unload hook called.
    EXPECT_EQ(g_hook_calls, 1);
    EXPECT_EQ(g_hook_resource_status, OV_STATUS_BUSY);
    EXPECT_EQ(module_count(), 0u);

    // The module keeps the user data it was registered with: switch it through the pointer.
    ov_status answer = OV_STATUS_OK;
    m.descriptor.user_data = &answer;
    ov_native_module *module = must_register(m.descriptor);
    // Cleared after the load hook has run, so the busy status checked below can only have been
    // written by the unload hook.
    g_hook_resource_status = OV_STATUS_OK;
    answer = OV_STATUS_NATIVE_ERROR;
    // A refusing unload hook keeps the module in place. Its status is returned, the count stays at
    // 1, and the call below still finds the function.
    EXPECT_EQ(ov_runtime_unload_native_module(context_, module), OV_STATUS_NATIVE_ERROR);
    EXPECT_EQ(g_hook_resource_status, OV_STATUS_BUSY);
    EXPECT_EQ(module_count(), 1u);
    ov_value result;
    ov_value error;
    EXPECT_EQ(invoke("hooked", "f", {}, &result, &error), OV_STATUS_OK) << "still registered";
    answer = accept;
    unload(module);
    // The four calls are the refused load, the accepted load, the refused unload and the accepted
    // unload.
    EXPECT_EQ(g_hook_calls, 4);
    EXPECT_EQ(module_count(), 0u);
    // Outside the hooks the context is as it was: resources can be made again.
    ov_native_resource_info info = resource_info();
    // Starts as an error so that the OK checked below must have been written by the call.
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_value value = ov_native_resource_create(context_, &info, &status);
    EXPECT_EQ(status, OV_STATUS_OK);
    // This resource is made outside any module function, so it has no owner and pins nothing.
    EXPECT_EQ(ov_value_as_native_resource(&value)->owner, nullptr);
    ov_value_release(&value);
}

TEST_F(NativeModules, ApiTableHoldsTheCoreFunctionsInOrder) {
    const ov_runtime_api_table *api = ov_runtime_api();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api, ov_runtime_api());
    EXPECT_EQ(api->size, sizeof(ov_runtime_api_table));
    EXPECT_EQ(api->abi_version, 0x00010002u);
    // Every slot is filled, and the first and last hold what their place says.
    auto slots = reinterpret_cast<void *const *>(reinterpret_cast<const char *>(api) + 8);
    // The slots begin 8 bytes into the table and are read as one array of 53 pointers. If the
    // table grows, this count must grow too, or the added slots go unchecked.
    for (int i = 0; i < 53; ++i) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
    }
    EXPECT_EQ(reinterpret_cast<void *>(api->value_null), slots[0]);
    // Calling through a few slots catches functions stored under the wrong name, which the null
    // checks cannot see.
    ov_value v = api->value_integer(41);
    EXPECT_EQ(v.as.integer, 41);
    EXPECT_STREQ(api->value_kind_name(OV_VALUE_MAP), "MAP");
    EXPECT_EQ(api->execution_context_runtime(context_), runtime_);
    // No host action named "Main" has been set up here, so not-found is the expected answer and
    // shows that the slot leads to working code.
    EXPECT_EQ(api->execution_context_dispatch_host_action(context_, 1, "Main", nullptr, 0),
              OV_STATUS_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Static registries.

Module g_alpha("Alpha", {function("One", 0, 0)});
// Differs from g_alpha in letter case only, so the two cannot be in one registry. These modules
// are globals because the entry functions take no arguments and return pointers that must stay
// valid.
Module g_alpha_again("ALPHA");
Module g_beta("Beta", {function("Two", 0, 0)});
// The fault is in the second function, whose minimum of 3 exceeds its maximum of 2. Validation
// counts from zero and reports it as function 1.
Module g_bad_function("Gamma", {function("Ok", 0, 0), function("Bad", 3, 2)});
Module g_twin_functions("Delta", {function("Same", 0, 0), function("SAME", 0, 0)});
Module g_refusing("Refusing");
ov_status g_refusal = OV_STATUS_NATIVE_ERROR;

const ov_native_module_descriptor *alpha() {
    return &g_alpha.descriptor;
}
const ov_native_module_descriptor *alpha_again() {
    return &g_alpha_again.descriptor;
}
const ov_native_module_descriptor *beta() {
    return &g_beta.descriptor;
}
const ov_native_module_descriptor *bad_function() {
    return &g_bad_function.descriptor;
}
const ov_native_module_descriptor *twin_functions() {
    return &g_twin_functions.descriptor;
}
// A callable entry that yields no descriptor, which validation reports differently from an entry
// that is itself null.
const ov_native_module_descriptor *nothing() {
    return nullptr;
}
// The hook and user data are set on every call. Repeated calls store the same values, so it does
// not matter how often the registry code asks for the descriptor.
const ov_native_module_descriptor *refusing() {
    g_refusing.descriptor.on_load = recording_hook;
    g_refusing.descriptor.user_data = &g_refusal;
    return &g_refusing.descriptor;
}

// The registry only points at the vector's storage and copies its size. The vector must outlive
// the registry, and after a change in length the registry has to be built again.
ov_static_native_module_registry registry_of(std::vector<ov_native_module_entry> &entries) {
    ov_static_native_module_registry registry;
    ov_static_native_module_registry_init(&registry);
    registry.entry_count = entries.size();
    registry.entries = entries.data();
    return registry;
}

TEST_F(NativeModules, StaticRegistryValidationNamesTheFirstProblem) {
    // The lists are named variables, not temporaries, because the registries in the cases point
    // into them.
    std::vector<ov_native_module_entry> good = {alpha, beta};
    std::vector<ov_native_module_entry> with_null = {alpha, nullptr};
    std::vector<ov_native_module_entry> with_nothing = {alpha, beta, nothing};
    std::vector<ov_native_module_entry> duplicate = {alpha, beta, alpha_again};
    std::vector<ov_native_module_entry> bad = {bad_function};
    std::vector<ov_native_module_entry> twins = {beta, twin_functions};

    struct Case {
        ov_static_native_module_registry registry;
        const char *expected;  // "" when valid
    };
    std::vector<Case> cases = {
        {registry_of(good), ""},
        {registry_of(with_null), "static native-module entry 1 is null"},
        {registry_of(with_nothing), "static native-module entry 2 returned an invalid descriptor"},
        {registry_of(duplicate), "duplicate static native-module name 'ALPHA'"},
        {registry_of(bad), "static native module 'Gamma' has invalid function 1"},
        {registry_of(twins), "static native module 'Delta' has duplicate function 'SAME'"},
    };
    ov_static_native_module_registry small = registry_of(good);
    small.size -= 1;
    cases.push_back({small, "static native-module registry structure is too small"});
    ov_static_native_module_registry newer = registry_of(good);
    // Only the version differs from a valid registry. The same value is also used further down,
    // where the accessors must treat this registry as empty.
    newer.abi_version = 0x00010002;
    cases.push_back({newer, "unsupported static native-module registry ABI 0x00010002"});
    ov_static_native_module_registry no_table = registry_of(good);
    // The count is still 2, so a missing table is an error. The next case sets both count and
    // table to zero and null, which is valid.
    no_table.entries = nullptr;
    cases.push_back({no_table, "static native-module registry has no entry table"});
    ov_static_native_module_registry empty = registry_of(good);
    empty.entry_count = 0;
    empty.entries = nullptr;
    cases.push_back({empty, ""});

    for (const Case &c : cases) {
        // Prefilled so that a valid registry must clear the buffer to pass the comparison with the
        // empty string.
        char message[128] = "stale";
        bool valid =
            ov_static_native_module_registry_validate(&c.registry, message, sizeof message);
        EXPECT_EQ(valid, c.expected[0] == '\0') << c.expected;
        EXPECT_STREQ(message, c.expected);
    }
    // A null registry counts as valid, and the message buffer may be left out as well.
    EXPECT_TRUE(ov_static_native_module_registry_validate(nullptr, nullptr, 0));

    ov_static_native_module_registry registry = registry_of(good);
    EXPECT_EQ(ov_static_native_module_count(&registry), 2u);
    EXPECT_EQ(ov_static_native_module_descriptor_at(&registry, 1), beta());
    // With two entries the valid indexes are 0 and 1, so index 2 is the first one past the end and
    // gives null.
    EXPECT_EQ(ov_static_native_module_descriptor_at(&registry, 2), nullptr);
    // The table still has two entries, but an unsupported version makes the accessors report none
    // of them.
    EXPECT_EQ(ov_static_native_module_count(&newer), 0u);
    EXPECT_EQ(ov_static_native_module_descriptor_at(&newer, 0), nullptr);
    EXPECT_EQ(ov_static_native_module_count(nullptr), 0u);
    EXPECT_EQ(orvel_static_native_module_registry_v1(), nullptr);
}

TEST_F(NativeModules, StaticRegistrationIsAllOrNothing) {
    // The refusing module comes last, so two good modules precede it and both must be gone again
    // once its hook has failed.
    std::vector<ov_native_module_entry> entries = {alpha, beta, refusing};
    ov_static_native_module_registry registry = registry_of(entries);
    // Left uninitialised, with the count at 7, so the checks after the failure prove that all four
    // slots and the count were written, including the slot beyond the three entries.
    ov_native_module *slots[4];
    uint64_t count = 7;
    EXPECT_EQ(ov_static_native_modules_register(context_, &registry, slots, 4, &count),
              OV_STATUS_NATIVE_ERROR);
    EXPECT_EQ(count, 0u);
    for (ov_native_module *slot : slots) {
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_EQ(module_count(), 0u);

    EXPECT_EQ(ov_static_native_modules_register(context_, &registry, slots, 2, &count),
              OV_STATUS_INVALID_ARGUMENT)
        << "room for fewer modules than entries";
    // Registering the second name alone would answer already-exists. Here the registry is refused
    // as a whole, with the argument error.
    std::vector<ov_native_module_entry> duplicate = {alpha, alpha_again};
    ov_static_native_module_registry invalid = registry_of(duplicate);
    EXPECT_EQ(ov_static_native_modules_register(context_, &invalid, slots, 4, &count),
              OV_STATUS_INVALID_ARGUMENT);

    // Drops the refusing entry. The registry is rebuilt because its count was copied when there
    // were still three entries.
    entries.pop_back();
    registry = registry_of(entries);
    ASSERT_EQ(ov_static_native_modules_register(context_, &registry, slots, 4, &count),
              OV_STATUS_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(ov_native_module_name(slots[0]), "Alpha");
    EXPECT_STREQ(ov_native_module_name(slots[1]), "Beta");
    ov_value result;
    ov_value error;
    EXPECT_EQ(invoke("beta", "two", {}, &result, &error), OV_STATUS_OK);
    uint64_t unloaded = 0;
    // Unregistering also sets the slots to null, so the caller is not left holding pointers to
    // unloaded modules.
    EXPECT_EQ(ov_static_native_modules_unregister(context_, slots, count, &unloaded), OV_STATUS_OK);
    EXPECT_EQ(unloaded, 2u);
    EXPECT_EQ(slots[0], nullptr);
    EXPECT_EQ(module_count(), 0u);

    std::vector<ov_native_module_entry> none;
    ov_static_native_module_registry empty = registry_of(none);
    // With nothing to register, a null slot array with room for 0 is acceptable, and so is having
    // no registry at all in the next call.
    EXPECT_EQ(ov_static_native_modules_register(context_, &empty, nullptr, 0, &count),
              OV_STATUS_OK);
    EXPECT_EQ(ov_static_native_modules_register(context_, nullptr, nullptr, 0, &count),
              OV_STATUS_OK);
    EXPECT_EQ(ov_static_native_modules_register(nullptr, &registry, slots, 4, &count),
              OV_STATUS_INVALID_ARGUMENT);
    // A count of 1 without an array is refused, as it is for the arguments of a call.
    EXPECT_EQ(ov_static_native_modules_unregister(context_, nullptr, 1, nullptr),
              OV_STATUS_INVALID_ARGUMENT);
}

// ---------------------------------------------------------------------------
// A module from a shared library.

TEST_F(NativeModules, LoadsAndCallsAModuleFromASharedLibrary) {
    char message[512];
    ov_native_module *module = nullptr;
    // The macro is not defined in this source, so the build has to supply the library's location.
    // The message is printed on failure because the status alone does not tell why loading failed.
    ASSERT_EQ(ov_runtime_load_native_module(context_, ZARNO_TEST_NATIVE_MODULE, &module, message,
                                            sizeof message),
              OV_STATUS_OK)
        << message;
    EXPECT_STREQ(message, "");
    EXPECT_STREQ(ov_native_module_name(module), "TestMath");
    EXPECT_STREQ(ov_native_module_version(module), "1.2.3");
    // The library handle is set for a module that came from a file; it is what keeps the module's
    // code mapped while it is registered.
    EXPECT_NE(module->library, nullptr);

    ov_value result;
    ov_value error;
    EXPECT_EQ(
        invoke("testmath", "ADD", {ov_value_integer(40), ov_value_integer(2)}, &result, &error),
        OV_STATUS_OK);
    EXPECT_EQ(result.as.integer, 42);
    // One argument breaks the arity of exactly two. The status equals the one Add itself uses for
    // wrong kinds, so the next call looks at the error code as well.
    EXPECT_EQ(invoke("TestMath", "Add", {ov_value_integer(1)}, &result, &error),
              OV_STATUS_INVALID_ARGUMENT);
    ov_value text = ov_value_string("x");
    // The count is right this time, so the call reaches Add, and the code TST0001 proves that the
    // refusal came from inside the library.
    EXPECT_EQ(invoke("TestMath", "Add", {text, ov_value_integer(1)}, &result, &error),
              OV_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(error.kind, OV_VALUE_ERROR);
    EXPECT_STREQ(ov_value_as_error(&error)->code, "TST0001");
    ov_value_release(&error);
    ov_value_release(&text);
    // CountArgs has no upper bound and never looks at the values, so nine nulls come back as the
    // number 9.
    EXPECT_EQ(
        invoke("TestMath", "countargs", std::vector<ov_value>(9, ov_value_null()), &result, &error),
        OV_STATUS_OK);
    EXPECT_EQ(result.as.integer, 9);
    EXPECT_EQ(invoke("TestMath", "HookStatus", {}, &result, &error), OV_STATUS_OK);
    EXPECT_EQ(result.as.integer, OV_STATUS_BUSY) << "a resource made inside the on-load hook";

    // Loading the same library again finds the name taken; the first registration stays.
    EXPECT_EQ(ov_runtime_load_native_module(context_, ZARNO_TEST_NATIVE_MODULE, nullptr, message,
                                            sizeof message),
              OV_STATUS_ALREADY_EXISTS);
    EXPECT_EQ(module_count(), 1u);

    ov_value resource;
    ASSERT_EQ(invoke("TestMath", "OpenResource", {}, &resource, &error), OV_STATUS_OK);
    // The pin works for a loaded library as it does for an in-process module; here it also keeps
    // the finalizer's code from being unmapped too early.
    EXPECT_EQ(ov_runtime_unload_native_module(context_, module), OV_STATUS_BUSY);
    ov_value_release(&resource);  // the finalizer runs inside the library, which is still open
    unload(module);
    EXPECT_EQ(module_count(), 0u);
}

TEST_F(NativeModules, LibrariesThatAreNotModulesAreRefused) {
    char message[512];
    // Starts as a non-null dummy so that a failed load must reset it to pass the check below.
    ov_native_module *module = reinterpret_cast<ov_native_module *>(1);
    // The C math library can be opened but does not export the entry symbol. The message must name
    // that symbol, which tells this failure apart from a file that cannot be opened.
    EXPECT_EQ(
        ov_runtime_load_native_module(context_, "libm.so.6", &module, message, sizeof message),
        OV_STATUS_NATIVE_ERROR);
    EXPECT_EQ(module, nullptr);
    EXPECT_NE(std::string(message).find("orvel_native_module_v1"), std::string::npos) << message;

    // Nothing exists at this path, so opening fails with the same status as above; here the
    // message has to name the file.
    EXPECT_EQ(ov_runtime_load_native_module(context_, "/nonexistent/libnothing.so", nullptr,
                                            message, sizeof message),
              OV_STATUS_NATIVE_ERROR);
    EXPECT_NE(std::string(message).find("libnothing.so"), std::string::npos) << message;
    // An empty path counts as a bad argument, not as a library that failed to load, so the status
    // differs from the two cases above.
    EXPECT_EQ(ov_runtime_load_native_module(context_, "", nullptr, message, sizeof message),
              OV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(module_count(), 0u);
}

}  // namespace
