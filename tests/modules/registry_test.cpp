// The module registry: the language's routing order, descriptors the interpreter can use, and
// programs that reach the modules of this build through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "modules/registry.h"
#include "vm/builtins.h"
#include "vm/module_api.h"
#include "vm/support/ir_builder.h"
#include "vm/support/program_run.h"

namespace {

using zt::fn_builder;
using zt::ir_builder;
using zt::program_result;

TEST(RegistryTest, ModulesStandInRoutingOrder) {
    size_t count = 0;
    const ov_vm_module *const *modules = zarno_registry_modules(&count);
    std::vector<std::string> builtin_modules;
    for (size_t i = 0; i < count; ++i) {
        if (modules[i]->claims_builtin != nullptr) {
            builtin_modules.push_back(modules[i]->name);
        }
    }
    // The language's modules keep this order among themselves (a name two of them claim goes
    // to the first); a module added later may stand anywhere between them.
    const std::vector<std::string> expected = {
        "sync",      "task",      "vorndb", "file", "regex", "script_io",  "first_run", "binary",
        "crypto_v2", "ws_server", "crypto", "totp", "url",   "statistics", "math"};
    std::vector<std::string> known;
    for (const std::string &name : builtin_modules) {
        if (std::find(expected.begin(), expected.end(), name) != expected.end()) {
            known.push_back(name);
        }
    }
    EXPECT_EQ(known, expected);
}

TEST(RegistryTest, EveryDescriptorIsWhole) {
    size_t count = 0;
    const ov_vm_module *const *modules = zarno_registry_modules(&count);
    for (size_t i = 0; i < count; ++i) {
        const ov_vm_module &m = *modules[i];
        SCOPED_TRACE(m.name);
        // A module the interpreter calls has its defaults; one that only sets itself up has
        // nothing else.
        const bool called = m.claims_builtin != nullptr || m.owns_value != nullptr ||
                            m.map_member != nullptr || m.map_method != nullptr ||
                            m.start_async != nullptr;
        EXPECT_TRUE(called || m.install != nullptr);
        if (called) {
            EXPECT_NE(m.default_code, nullptr);
        }
        // Hooks come in the pairs the interpreter calls together.
        EXPECT_EQ(m.claims_builtin != nullptr, m.invoke_builtin != nullptr);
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
    // TOTP is claimed by its module, which refuses a secret of one Base32 character.
    program_result result = run_with_registry(
        [](fn_builder &f, uint32_t) { return f.call_builtin("totp", {f.string("x")}); });
    EXPECT_EQ(result.code, "ZTOTP1002");
    EXPECT_EQ(result.text, "TOTP secret has an invalid Base32 length");
    // ASYNC reaches the task module, which runs the routine on its pool.
    result = run_with_registry(
        [](fn_builder &f, uint32_t work) { return f.await(f.call_async(work)); });
    EXPECT_TRUE(result.ok) << result.code << " " << result.text;
    EXPECT_EQ(result.kind, static_cast<uint32_t>(OV_VALUE_NULL));
    // A name no module of this build claims is the virtual machine's own.
    result = run_with_registry(
        [](fn_builder &f, uint32_t) { return f.call_builtin("LEN", {f.string("abc")}); });
    EXPECT_EQ(result.text, "3");
}

}  // namespace
