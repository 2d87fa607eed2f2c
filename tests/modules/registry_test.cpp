// The module registry: a built-in table that serves every id once (and the refusal of one that
// does not), descriptors the interpreter can use, and programs that reach the modules of this
// build through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "modules/math/math.h"
#include "modules/registry.h"
#include "vm/builtins.h"
#include "vm/module_api.h"
#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::program_result;

// The registry's list as a vector a test can change.
std::vector<const ov_vm_module *> registry_list() {
    size_t count = 0;
    const ov_vm_module *const *modules = zarno_registry_modules(&count);
    return std::vector<const ov_vm_module *>(modules, modules + count);
}

// Installs `list` demanding every id be served: "" when the table takes it, else its refusal.
// The registry's own list is installed again afterwards.
std::string refusal_of(const std::vector<const ov_vm_module *> &list) {
    char *message = nullptr;
    const bool installed =
        ov_vm_modules_install(list.data(), list.size(), OV_VM_INSTALL_EVERY_BUILTIN, &message);
    std::string refusal = installed ? "" : (message != nullptr ? message : "(no reason)");
    std::free(message);
    const std::vector<const ov_vm_module *> registry = registry_list();
    EXPECT_TRUE(ov_vm_modules_install(registry.data(), registry.size(),
                                      OV_VM_INSTALL_EVERY_BUILTIN, nullptr));
    return refusal;
}

TEST(RegistryTest, EveryBuiltinIsServedOnce) {
    EXPECT_EQ(refusal_of(registry_list()), "");
    // Each id of the table has its server: a module's entry, or the virtual machine's own.
    size_t served_by_modules = 0;
    for (const ov_vm_module *module : registry_list()) {
        for (const ov_vm_builtin_entry *entry = module->builtins;
             entry != nullptr && entry->id != 0; ++entry) {
            ++served_by_modules;
        }
    }
    size_t own = 0;
    for (uint32_t id = 1; id <= OV_BUILTIN_COUNT; ++id) {
        own += ov_vm_module_for_builtin(id) == nullptr ? 1 : 0;
    }
    EXPECT_EQ(served_by_modules + own, OV_BUILTIN_COUNT);
}

// A second server of SQRT, whose row the math module's builtins.def holds.
bool other_sqrt(const ov_vm_module_call *, const ov_value *, uint64_t, ov_value *,
                ov_vm_module_failure *) {
    return false;
}

TEST(RegistryTest, AnIdServedTwiceOrByNoModuleIsRefusedWhenTheTableIsBuilt) {
    static const ov_vm_builtin_entry kSqrt[] = {{OV_BUILTIN_ID_SQRT, other_sqrt},
                                                OV_VM_BUILTINS_END};
    static const ov_vm_module kOther = {.name = "other", .builtins = kSqrt};
    std::vector<const ov_vm_module *> twice = registry_list();
    twice.push_back(&kOther);
    EXPECT_EQ(refusal_of(twice), "built-in SQRT (id 45) is served twice: by math and by other");

    // The math module left out of the list: its first row has no server.
    std::vector<const ov_vm_module *> without_math;
    for (const ov_vm_module *module : registry_list()) {
        if (module != &zarno_math_module) {
            without_math.push_back(module);
        }
    }
    EXPECT_EQ(refusal_of(without_math),
              "built-in SIGN (id 39) is served by no installed module");
}

TEST(RegistryTest, EveryDescriptorIsWhole) {
    size_t count = 0;
    const ov_vm_module *const *modules = zarno_registry_modules(&count);
    for (size_t i = 0; i < count; ++i) {
        const ov_vm_module &m = *modules[i];
        SCOPED_TRACE(m.name);
        // A module the interpreter calls has its defaults; one that only sets itself up has
        // nothing else.
        const bool called = m.builtins != nullptr || m.owns_value != nullptr ||
                            m.map_member != nullptr || m.map_method != nullptr ||
                            m.start_async != nullptr;
        EXPECT_TRUE(called || m.install != nullptr);
        if (called) {
            EXPECT_NE(m.default_code, nullptr);
        }
        // Hooks come in the pairs the interpreter calls together.
        EXPECT_EQ(m.owns_value != nullptr, m.value_type != nullptr);
        EXPECT_EQ(m.start_async != nullptr, m.await_async != nullptr);
        if (m.get_member != nullptr || m.invoke_method != nullptr) {
            EXPECT_NE(m.owns_value, nullptr);
        }
        for (size_t j = 0; j < i; ++j) {
            EXPECT_STRNE(modules[j]->name, m.name);
        }
    }
}

// Main returns `make`'s value; the registry is installed first, as the host does at start-up.
program_result run_with_registry(zt::reg (*make)(fn_builder &, uint32_t)) {
    zarno_registry_install();
    ir_builder b;
    fn_builder f = b.function("Main");
    fn_builder work = b.function("Work");
    work.async();
    work.at(work.block("entry"));
    work.ret(work.null());
    f.at(f.block("entry"));
    f.ret(make(f, work.id()));
    return zt::run_program(b);
}

TEST(RegistryTest, ProgramsReachTheModulesOfThisBuild) {
    // TOTP is served by its module, which refuses a secret of one Base32 character.
    program_result result = run_with_registry(
        [](fn_builder &f, uint32_t) { return f.call_builtin("totp", {f.string("x")}); });
    EXPECT_EQ(result.code, "ZTOTP1002");
    EXPECT_EQ(result.text, "TOTP secret has an invalid Base32 length");
    // ASYNC reaches the task module, which runs the routine on its pool.
    result = run_with_registry(
        [](fn_builder &f, uint32_t work) { return f.await(f.call_async(work)); });
    EXPECT_TRUE(result.ok) << result.code << " " << result.text;
    EXPECT_EQ(result.kind, static_cast<uint32_t>(OV_VALUE_NULL));
    // A built-in no module of this build serves is the virtual machine's own.
    result = run_with_registry(
        [](fn_builder &f, uint32_t) { return f.call_builtin("LEN", {f.string("abc")}); });
    EXPECT_EQ(result.text, "3");
}

}  // namespace
