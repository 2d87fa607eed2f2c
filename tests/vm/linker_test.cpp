// The module linker: the built-in bindings, the policy checks of adding a module, import
// resolution with version constraints and optional imports, ambiguous exports, native
// bindings from static registries, and the error records and text form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/native_module.h"
#include "vm/builtins.h"
#include "vm/linker.h"
#include "vm/support/link_modules.h"

namespace {

using zt::export_row;
using zt::fn_builder;
using zt::import_row;
using zt::ir_builder;
using zt::link_error;
using zt::module_ptr;
using zt::module_spec;

// A module `name` exporting function Run (returning 1) and class Shape.
module_ptr library(const std::string &name, const std::string &version = "1.0.0") {
    // The spec leaves its exports list empty, yet both symbols come out exported: the dump in
    // ResolvedImportTable shows exports=2 for a module built here. Tests that need a narrower set
    // fill spec.exports themselves, as the module Other does.
    ir_builder b((name + ".zs").c_str());
    fn_builder run = b.function("Run");
    run.at(run.block("entry"));
    run.ret(run.integer(1));
    b.klass("Shape");
    module_spec spec;
    spec.name = name;
    spec.version = version;
    return zt::link_module(b, spec);
}

// The bindings of a new linker: every built-in under each of the two core names.
constexpr uint32_t kBuiltinBindings = 2 * OV_BUILTIN_COUNT;

// The first line of a linker's dump with `modules` modules and `bindings` bindings.
std::string dump_head(int modules, uint32_t bindings, const char *state) {
    // The trailing newline is part of the result, so a test can compare it with the whole dump of
    // a linker without modules, or append the module and import lines directly.
    return "Zarno module linker: " + std::to_string(modules) + " modules, " +
           std::to_string(bindings) + " bindings, state=" + state + "\n";
}

// Walks the built-in table by id and looks each name up under both core names, then probes the
// edges of the lookup: letter case, wrong kind, unknown symbol, null module name and null output.
TEST(LinkerTest, EveryBuiltinResolvesUnderBothCoreNames) {
    zt::linker_ptr linker = zt::new_linker();
    const char *cores[] = {"zarno.core", "ORVEL.CORE"};
    for (const char *core : cores) {
        // Built-in ids start at 1 and run up to and including OV_BUILTIN_COUNT, hence the <=
        // instead of the usual zero-based loop.
        for (uint32_t id = 1; id <= OV_BUILTIN_COUNT; ++id) {
            const char *name = ov_builtin_definition_for_id(id)->name;
            ov_vm_link_resolution resolution;
            // An assertion that stops the test, because the checks below read a resolution that is
            // only meaningful after a successful lookup.
            ASSERT_TRUE(ov_vm_linker_resolve(linker.get(), core, name, OV_MODULE_SYMBOL_BUILTIN,
                                             &resolution))
                << core << "::" << name;
            // The runtime module is zarno.core even when the lookup went through ORVEL.CORE, so
            // the second core name is an alias in front of the same runtime symbols.
            EXPECT_STREQ(resolution.runtime_module_name, "zarno.core");
            EXPECT_STREQ(resolution.runtime_symbol, name);
            // A built-in has no bytecode module behind it. The null module tells such a resolution
            // apart from a bytecode one, whose target_id can also be 0.
            EXPECT_EQ(resolution.module, nullptr);
            EXPECT_EQ(resolution.target_id, 0u);
        }
    }
    ov_vm_link_resolution resolution;
    EXPECT_TRUE(ov_vm_linker_resolve(linker.get(), "Orvel.Core", "len", OV_MODULE_SYMBOL_BUILTIN,
                                     &resolution));
    // The query was spelled "Orvel.Core" and "len", but the resolution returns the registered
    // spelling. Code that compares these strings must not expect its own letter case back.
    EXPECT_STREQ(resolution.module_name, "orvel.core");
    EXPECT_STREQ(resolution.symbol, "LEN");
    // The kind is part of the key, and a failed lookup leaves a zeroed resolution.
    EXPECT_FALSE(ov_vm_linker_resolve(linker.get(), "zarno.core", "LEN", OV_MODULE_SYMBOL_NATIVE,
                                      &resolution));
    EXPECT_EQ(resolution.symbol, nullptr);
    // The output pointer may be null when the caller only wants to know whether a binding exists.
    EXPECT_FALSE(ov_vm_linker_resolve(linker.get(), "zarno.core", "NOSUCH",
                                      OV_MODULE_SYMBOL_BUILTIN, nullptr));
    EXPECT_FALSE(
        ov_vm_linker_resolve(linker.get(), nullptr, "LEN", OV_MODULE_SYMBOL_BUILTIN, nullptr));
    // Built-ins count as bindings from the moment the linker is created, before a module is added
    // or linked. Comparing the full text also shows that nothing follows the first line when there
    // are no modules.
    std::string dump = capture_stream([&](FILE *out) { ov_vm_linker_dump(linker.get(), out); });
    EXPECT_EQ(dump, dump_head(0, kBuiltinBindings, "unlinked"));
}

TEST(LinkerTest, ConfigurationAndErrorRecords) {
    ov_vm_linker_config config;
    ov_vm_linker_config_init(&config);
    EXPECT_EQ(config.allowed_capabilities, UINT64_MAX);
    EXPECT_EQ(config.require_signature_metadata, 0);
    EXPECT_EQ(config.verifier, nullptr);
    // One byte short of the size set by the init function is enough for a refusal. Creation then
    // returns null and the reason is found only in the error record.
    config.size -= 1;
    link_error error;
    EXPECT_EQ(ov_vm_linker_create(&config, error.get()), nullptr);
    EXPECT_EQ(error.record.status, OV_VM_LINK_INVALID_ARGUMENT);
    EXPECT_EQ(error.code(), "OVL6001");
    EXPECT_EQ(error.message(), "linker configuration has an incompatible structure size");
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_vm_link_error_print(error.get(), out); }),
              "linker: error OVL6001: linker configuration has an incompatible structure size\n");

    // A record without code or message prints the defaults; a clear record prints nothing.
    ov_vm_link_error bare;
    // The record is an uninitialized local until this call, so it has to come before the first
    // print. The result is the clear state, which prints as an empty string.
    ov_vm_link_error_init(&bare);
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_vm_link_error_print(&bare, out); }), "");
    // Only the status is set, so the printed code falls back to OVL6000 and the text to the name
    // of the status, here "busy".
    bare.status = OV_VM_LINK_BUSY;
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_vm_link_error_print(&bare, out); }),
              "linker: error OVL6000: busy\n");

    // The statuses are written as plain numbers on purpose of pinning their values: reordering the
    // enumeration would break this table. 12 lies just past the last named status and takes the
    // fallback name.
    const std::pair<uint32_t, const char *> names[] = {
        {0, "ok"},
        {5, "unresolved import"},
        {9, "not linked"},
        {11, "signature invalid"},
        {12, "unknown link status"},
    };
    for (const auto &[status, name] : names) {
        EXPECT_STREQ(ov_vm_link_status_name(status), name);
    }
}

// Each refusal is tried on the same linker, which already holds App, so the final count also shows
// that a rejected module leaves nothing behind.
TEST(LinkerTest, AddingModulesChecksNameAndCapabilities) {
    ov_vm_linker_config config;
    ov_vm_linker_config_init(&config);
    // Clears the single bit 0x40 and leaves the other 63 allowed.
    config.allowed_capabilities = ~uint64_t{0x40};
    zt::linker_ptr linker = zt::new_linker(&config);
    module_ptr app = zt::trivial_module("App");
    module_ptr twin = zt::trivial_module("APP");
    link_error error;
    ASSERT_EQ(ov_vm_linker_add_module(linker.get(), app.get(), error.get()), OV_VM_LINK_OK);
    // "APP" differs from the loaded "App" only in letter case and still collides. The message
    // quotes the spelling of the module being refused, not of the one already loaded.
    EXPECT_EQ(ov_vm_linker_add_module(linker.get(), twin.get(), error.get()),
              OV_VM_LINK_DUPLICATE_MODULE);
    EXPECT_EQ(error.code(), "OVL6003");
    EXPECT_EQ(error.message(), "module name 'APP' is already loaded");
    EXPECT_EQ(ov_vm_linker_module_count(linker.get()), 1u);
    // The lookup ignores letter case and returns the very pointer that was added, not a copy of
    // the module.
    EXPECT_EQ(ov_vm_linker_find_module(linker.get(), "app"), app.get());

    ir_builder b("needs.zs");
    fn_builder main = b.function("Main");
    main.at(main.block("entry"));
    main.ret(main.integer(0));
    module_spec spec;
    spec.name = "Needs";
    // 0x41 asks for bits 0x40 and 0x01. Only 0x40 is outside the allowed mask, and the message
    // lists just the denied bits: 0x41 & 0x40 = 0x40.
    spec.capabilities = 0x41;
    module_ptr needs = zt::link_module(b, spec);
    EXPECT_EQ(ov_vm_linker_add_module(linker.get(), needs.get(), error.get()),
              OV_VM_LINK_CAPABILITY_DENIED);
    EXPECT_EQ(error.code(), "OVL6007");
    EXPECT_EQ(error.message(), "module 'Needs' requires denied capability bits 0x0000000000000040");

    EXPECT_EQ(ov_vm_linker_add_module(linker.get(), nullptr, error.get()),
              OV_VM_LINK_INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), "linker and bytecode module are required");
    // The error pointer may be null; the returned status still tells of the failure.
    EXPECT_EQ(ov_vm_linker_add_module(nullptr, app.get(), nullptr), OV_VM_LINK_INVALID_ARGUMENT);
    EXPECT_EQ(ov_vm_linker_module_count(linker.get()), 1u);
    // With one module loaded the only valid index is 0, and an index past the end gives null.
    EXPECT_EQ(ov_vm_linker_module_at(linker.get(), 1), nullptr);
}

// Shared between SignaturePolicy and test_verifier through the verifier's user data pointer. The
// test sets accept and say beforehand; the callback fills in the rest. The say pointer must not be
// null, since it is printed with "%s".
struct verifier_log {
    int calls = 0;
    bool accept = true;
    const char *say = "";
    std::string algorithm;
    std::string signer;
    size_t length = 0;
};

bool test_verifier(const ov_bytecode_module *module, const uint8_t module_id[32],
                   const char *algorithm, const char *signer, const uint8_t *, size_t length,
                   void *user_data, char *message, size_t capacity) {
    auto *log = static_cast<verifier_log *>(user_data);
    ++log->calls;
    log->algorithm = algorithm;
    log->signer = signer;
    log->length = length;
    // Compares addresses, not bytes: the callback is handed the module's own id array.
    EXPECT_EQ(module_id, ov_bytecode_module_id(module));
    // The message buffer arrives as an empty string, so a verifier that writes nothing still
    // leaves valid text behind.
    EXPECT_EQ(message[0], '\0');
    EXPECT_EQ(capacity, 384u);
    // Bounded and always terminated. An empty text yields the plain refusal message, while "bad
    // key" is appended after a colon, as the last two refusing rows of the table show.
    snprintf(message, capacity, "%s", log->say);
    return log->accept;
}

// Runs each combination of policy flags, verifier and signed or unsigned module through a new
// linker, checking both the outcome and whether the verifier was reached at all.
TEST(LinkerTest, SignaturePolicy) {
    // kNone leaves the verifier unset. kRefuses and kRefusesSaying give the same verdict and
    // differ only in whether the callback supplies a text.
    enum { kNone, kAccepts, kRefuses, kRefusesSaying };
    struct row {
        const char *name;
        bool require_metadata;
        bool require_verification;
        int verifier;
        bool is_signed;
        uint32_t status;
        const char *message;
        int verifier_calls;
    };
    // Three rules show in the rows. Either requirement rejects an unsigned module with status 8
    // before the verifier is called. A configured verifier checks a signed module even when
    // verification is not required, and its refusal counts. Without any requirement an unsigned
    // module is accepted and the verifier is skipped, so even a refusing one reports 0 calls.
    const row rows[] = {
        {"defaults, signed", false, false, kNone, true, 0, "", 0},
        {"defaults, unsigned", false, false, kNone, false, 0, "", 0},
        {"metadata, signed, no verifier", true, false, kNone, true, 0, "", 0},
        {"metadata, unsigned", true, false, kAccepts, false, 8,
         "module 'M' has no package signature metadata", 0},
        {"verification, unsigned", false, true, kAccepts, false, 8,
         "module 'M' has no package signature metadata", 0},
        {"verification, no verifier", false, true, kNone, true, 11,
         "module 'M' requires cryptographic verification, but no signature verifier is "
         "configured",
         0},
        {"verification, accepted", false, true, kAccepts, true, 0, "", 1},
        {"verifier without requirement", false, false, kRefuses, true, 11,
         "signature verification failed for module 'M'", 1},
        {"verifier message", false, false, kRefusesSaying, true, 11,
         "signature verification failed for module 'M': bad key", 1},
        {"verifier, unsigned module", false, false, kRefuses, false, 0, "", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new log per row starts the call count at zero. It is declared before the linker and so
        // outlives it, which matters because the configuration carries a raw pointer to it.
        verifier_log log;
        log.accept = r.verifier == kAccepts;
        log.say = r.verifier == kRefusesSaying ? "bad key" : "";
        ov_vm_linker_config config;
        ov_vm_linker_config_init(&config);
        config.require_signature_metadata = r.require_metadata ? 1 : 0;
        config.require_cryptographic_verification = r.require_verification ? 1 : 0;
        if (r.verifier != kNone) {
            config.verifier = test_verifier;
            config.verifier_user_data = &log;
        }
        zt::linker_ptr linker = zt::new_linker(&config);
        ir_builder b("m.zs");
        fn_builder main = b.function("Main");
        main.at(main.block("entry"));
        main.ret(main.integer(0));
        module_spec spec;
        spec.name = "M";
        if (r.is_signed) {
            // Giving the spec signature bytes is what makes the module signed. The four bytes are
            // the length of 4 checked below; the algorithm and signer checked there are not set in
            // this test but come with the module builder.
            spec.signature = {1, 2, 3, 4};
        }
        module_ptr module = zt::link_module(b, spec);
        link_error error;
        EXPECT_EQ(ov_vm_linker_add_module(linker.get(), module.get(), error.get()), r.status);
        EXPECT_EQ(error.message(), r.message);
        // The digits of the code do not follow the status number: status 8 happens to pair with
        // OVL6008, but status 11 pairs with OVL6009.
        if (r.status == 8) {
            EXPECT_EQ(error.code(), "OVL6008");
        } else if (r.status == 11) {
            EXPECT_EQ(error.code(), "OVL6009");
        }
        // The count separates a refusal by the verifier from one made before it. Both kinds can
        // carry status 11: a missing verifier gives 0 calls, a failed signature gives 1.
        EXPECT_EQ(log.calls, r.verifier_calls);
        if (log.calls > 0) {
            EXPECT_EQ(log.algorithm, "ed25519");
            EXPECT_EQ(log.signer, "tests");
            EXPECT_EQ(log.length, 4u);
        }
        EXPECT_EQ(ov_vm_linker_module_count(linker.get()), r.status == 0 ? 1u : 0u);
    }
}

// Each row links one module App, holding a single import, against Lib in the given version. Status
// 5 stands for an unresolved import and 6 for a version that does not fit.
TEST(LinkerTest, ImportsResolveByNameKindAndVersion) {
    struct row {
        const char *name;
        import_row import;
        const char *lib_version;
        uint32_t status;
        const char *message;
    };
    // The constraint is tested against the loaded version: ^1.2 stays within major 1 and so
    // refuses 2.0.0, while >=1.2 <2 needs both bounds and accepts 1.9.3. The built-in row asks for
    // ^9 and still links, since a constraint is not applied to built-ins. A symbol found under
    // another kind counts as missing, so importing the class Shape as a function gives 5, not a
    // message about kinds.
    const row rows[] = {
        {"any version", {"Lib", "Run", OV_MODULE_SYMBOL_FUNCTION}, "2.0.0", 0, ""},
        {"letter case ignored", {"LIB", "run", OV_MODULE_SYMBOL_FUNCTION, "^2"}, "2.0.0", 0, ""},
        {"caret refuses a major",
         {"Lib", "Run", OV_MODULE_SYMBOL_FUNCTION, "^1.2"},
         "2.0.0",
         6,
         "module 'App' imports Lib::Run version '^1.2', but version '2.0.0' is loaded"},
        {"range holds", {"Lib", "Run", OV_MODULE_SYMBOL_FUNCTION, ">=1.2 <2"}, "1.9.3", 0, ""},
        {"class", {"Lib", "Shape", OV_MODULE_SYMBOL_CLASS}, "1.0.0", 0, ""},
        {"kind must match",
         {"Lib", "Shape", OV_MODULE_SYMBOL_FUNCTION},
         "1.0.0",
         5,
         "module 'App' cannot resolve required function import Lib::Shape"},
        {"unknown module",
         {"Nowhere", "Run", OV_MODULE_SYMBOL_PROCEDURE},
         "1.0.0",
         5,
         "module 'App' cannot resolve required procedure import Nowhere::Run"},
        {"unknown builtin",
         {"zarno.core", "NOSUCH", OV_MODULE_SYMBOL_BUILTIN},
         "1.0.0",
         5,
         "module 'App' cannot resolve required builtin import zarno.core::NOSUCH"},
        {"unbound native",
         {"crypto", "Hash", OV_MODULE_SYMBOL_NATIVE},
         "1.0.0",
         5,
         "module 'App' cannot resolve required native import crypto::Hash"},
        {"builtins carry no version",
         {"orvel.core", "LEN", OV_MODULE_SYMBOL_BUILTIN, "^9"},
         "1.0.0",
         0,
         ""},
        {"optional and missing",
         {"Nowhere", "Run", OV_MODULE_SYMBOL_FUNCTION, "", true},
         "1.0.0",
         0,
         ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Built anew for each row because the version is fixed when the module is made. Lib is
        // loaded even in rows that import from elsewhere.
        module_ptr lib = library("Lib", r.lib_version);
        module_ptr app = zt::importer("App", {r.import});
        zt::linker_ptr linker = zt::new_linker();
        link_error error;
        EXPECT_EQ(zt::add_and_link(linker.get(), {&lib, &app}, error.get()), r.status);
        EXPECT_EQ(error.message(), r.message);
        // An optional import without a target does not keep the linker from being linked, whereas
        // any failing row leaves it unlinked.
        EXPECT_EQ(ov_vm_linker_is_linked(linker.get()), r.status == 0);
        if (r.status == 5) {
            EXPECT_EQ(error.code(), "OVL6005");
        }
    }
}

// Follows the import table of one module through its states: absent before linking, filled
// afterwards, and stale once another module is added. Imports are addressed by their position in
// the list given to the importer, 0 to 3.
TEST(LinkerTest, ResolvedImportTable) {
    module_ptr lib = library("Lib");
    module_ptr app =
        zt::importer("App", {{"Lib", "Run", OV_MODULE_SYMBOL_FUNCTION, "", false, "go"},
                             {"Gone", "Thing", OV_MODULE_SYMBOL_FUNCTION, "", true},
                             {"orvel.core", "upper", OV_MODULE_SYMBOL_BUILTIN},
                             {"Lib", "Shape", OV_MODULE_SYMBOL_CLASS}});
    zt::linker_ptr linker = zt::new_linker();
    link_error error;
    ASSERT_EQ(ov_vm_linker_add_module(linker.get(), lib.get(), error.get()), OV_VM_LINK_OK);
    ASSERT_EQ(ov_vm_linker_add_module(linker.get(), app.get(), error.get()), OV_VM_LINK_OK);
    ov_vm_link_resolution resolution;
    // Lib is already loaded and exports Run, but the table is filled only by linking, so the
    // lookup fails until then.
    EXPECT_FALSE(ov_vm_linker_resolve_import(linker.get(), app.get(), 0, &resolution));
    ASSERT_EQ(ov_vm_linker_link(linker.get(), error.get()), OV_VM_LINK_OK);

    ASSERT_TRUE(ov_vm_linker_resolve_import(linker.get(), app.get(), 0, &resolution));
    EXPECT_EQ(resolution.kind, OV_MODULE_SYMBOL_FUNCTION);
    EXPECT_EQ(resolution.module, lib.get());
    // The resolution describes the exporting side. The local name "go" does not appear in it, and
    // both symbol and target_name read "Run".
    EXPECT_STREQ(resolution.module_name, "Lib");
    EXPECT_STREQ(resolution.symbol, "Run");
    EXPECT_STREQ(resolution.target_name, "Run");
    EXPECT_EQ(resolution.target_id, 0u);
    // Runtime names belong to built-in and native bindings; a bytecode target is reached through
    // module and target_id and leaves this null.
    EXPECT_EQ(resolution.runtime_symbol, nullptr);

    // Linking succeeded although this optional import found nothing, so code that uses an optional
    // import must check this result before using the resolution.
    EXPECT_FALSE(ov_vm_linker_resolve_import(linker.get(), app.get(), 1, &resolution));
    ASSERT_TRUE(ov_vm_linker_resolve_import(linker.get(), app.get(), 2, &resolution));
    EXPECT_STREQ(resolution.runtime_symbol, "UPPER");
    ASSERT_TRUE(ov_vm_linker_resolve_import(linker.get(), app.get(), 3, &resolution));
    EXPECT_EQ(resolution.kind, OV_MODULE_SYMBOL_CLASS);
    // The class Shape has id 0, just as the function Run did above. An id therefore identifies a
    // target only together with its module and kind.
    EXPECT_EQ(resolution.target_id, 0u);
    // Position 4 is one past App's last import, and Lib has no imports, so even position 0 fails
    // for it.
    EXPECT_FALSE(ov_vm_linker_resolve_import(linker.get(), app.get(), 4, &resolution));
    EXPECT_FALSE(ov_vm_linker_resolve_import(linker.get(), lib.get(), 0, &resolution));

    // Room for the 32-byte id as 64 hexadecimal digits plus the terminator. The dump prints only
    // the first 16 digits, which is why the strings below are cut to that length.
    char id[65];
    ov_bytecode_module_id_hex(lib.get(), id);
    std::string lib_id(id, 16);
    ov_bytecode_module_id_hex(app.get(), id);
    std::string app_id(id, 16);
    // Modules are listed in the order they were added, then the imports in table order. An import
    // appears under its local name, such as "go", or under its symbol when none was given.
    EXPECT_EQ(capture_stream([&](FILE *out) { ov_vm_linker_dump(linker.get(), out); }),
              dump_head(2, kBuiltinBindings, "linked") + "  module Lib 1.0.0 id=" +
                  lib_id +
                  " imports=0 exports=2 capabilities=0x0000000000000000\n"
                  "  module App 1.0.0 id=" +
                  app_id +
                  " imports=4 exports=0 capabilities=0x0000000000000000\n"
                  "  import App:go -> resolved\n"
                  "  import App:Thing -> optional-unresolved\n"
                  "  import App:upper -> resolved\n"
                  "  import App:Shape -> resolved\n");

    EXPECT_EQ(ov_vm_linker_find_module_by_id(linker.get(), ov_bytecode_module_id_high64(app.get()),
                                             ov_bytecode_module_id_low64(app.get())),
              app.get());
    // Mixes App's high half with Lib's low half: both halves must belong to the same module for a
    // match.
    EXPECT_EQ(ov_vm_linker_find_module_by_id(linker.get(), ov_bytecode_module_id_high64(app.get()),
                                             ov_bytecode_module_id_low64(lib.get())),
              nullptr);

    // A new module makes the table stale until the next link.
    module_ptr extra = zt::trivial_module("Extra");
    ASSERT_EQ(ov_vm_linker_add_module(linker.get(), extra.get(), error.get()), OV_VM_LINK_OK);
    EXPECT_FALSE(ov_vm_linker_is_linked(linker.get()));
    EXPECT_FALSE(ov_vm_linker_resolve_import(linker.get(), app.get(), 0, &resolution));
    // Linking again is allowed and rebuilds the table, so import 0 of App resolves as before
    // without App being added again.
    EXPECT_EQ(ov_vm_linker_link(linker.get(), error.get()), OV_VM_LINK_OK);
    EXPECT_TRUE(ov_vm_linker_resolve_import(linker.get(), app.get(), 0, &resolution));
}

// Both libraries export Run and Shape, so any two of them clash on unqualified names. Whether that
// matters depends on the configuration.
TEST(LinkerTest, AmbiguousUnqualifiedExports) {
    module_ptr first = library("First");
    module_ptr second = library("Second");
    {
        // With the default configuration the shared names are accepted.
        zt::linker_ptr linker = zt::new_linker();
        link_error error;
        EXPECT_EQ(zt::add_and_link(linker.get(), {&first, &second}, error.get()), OV_VM_LINK_OK);
    }
    ov_vm_linker_config config;
    ov_vm_linker_config_init(&config);
    config.reject_ambiguous_exports = 1;
    {
        zt::linker_ptr linker = zt::new_linker(&config);
        link_error error;
        // Second is added before First, and the message names them in that order, so it follows
        // loading order and not the alphabet. Only the clash on Run is reported, although Shape
        // clashes as well.
        EXPECT_EQ(zt::add_and_link(linker.get(), {&second, &first}, error.get()),
                  OV_VM_LINK_DUPLICATE_SYMBOL);
        EXPECT_EQ(error.code(), "OVL6004");
        EXPECT_EQ(error.message(),
                  "unqualified export 'Run' is provided by both 'Second' and 'First'");
        EXPECT_FALSE(ov_vm_linker_is_linked(linker.get()));
    }
    // A FUNCTION and a CLASS of one name are no conflict.
    ir_builder b("other.zs");
    fn_builder shape = b.function("Shape");
    shape.at(shape.block("entry"));
    shape.ret(shape.integer(0));
    module_spec spec;
    spec.name = "Other";
    // The explicit list exports Shape as a function. First exports a class of that name, so the
    // two modules share the name but not the kind, and share nothing else.
    spec.exports = {{"Shape", OV_MODULE_SYMBOL_FUNCTION}};
    module_ptr other = zt::link_module(b, spec);
    zt::linker_ptr linker = zt::new_linker(&config);
    link_error error;
    EXPECT_EQ(zt::add_and_link(linker.get(), {&first, &other}, error.get()), OV_VM_LINK_OK)
        << error.message();
}

// Drives the manual binding calls through a table against one linker, then resolves two of the
// successful bindings to see what they point at.
TEST(LinkerTest, NativeAndBuiltinBindings) {
    zt::linker_ptr linker = zt::new_linker();
    ov_vm_linker *l = linker.get();
    // Applied in order: later rows meet the bindings of earlier ones.
    struct row {
        const char *name;
        // A plain function pointer, which only lambdas without captures convert to. That is why
        // the linker is passed in as a parameter.
        ov_vm_link_status (*bind)(ov_vm_linker *, ov_vm_link_error *);
        uint32_t status;
        const char *message;
    };
    // Names are compared without regard to case, so CRYPTO::hash meets the crypto::Hash bound by
    // the first row, and zarno.core::len meets the LEN present since the linker was created. The
    // row lacking a runtime module uses the unused symbol Salt, so its failure cannot come from a
    // duplicate.
    const row rows[] = {
        {"native",
         [](ov_vm_linker *l, ov_vm_link_error *e) {
             return ov_vm_linker_bind_native(l, "crypto", "Hash", "zcrypto", "sha", e);
         },
         0, ""},
        {"native without runtime module",
         [](ov_vm_linker *l, ov_vm_link_error *e) {
             return ov_vm_linker_bind_native(l, "crypto", "Salt", "", "salt", e);
         },
         1, "native runtime module name is required"},
        {"native twice",
         [](ov_vm_linker *l, ov_vm_link_error *e) {
             return ov_vm_linker_bind_native(l, "CRYPTO", "hash", "x", "y", e);
         },
         4, "binding 'CRYPTO::hash' is already registered"},
        {"builtin alias",
         [](ov_vm_linker *l, ov_vm_link_error *e) {
             return ov_vm_linker_bind_builtin(l, "text", "Upper", "UPPER", e);
         },
         0, ""},
        {"builtin over a core binding",
         [](ov_vm_linker *l, ov_vm_link_error *e) {
             return ov_vm_linker_bind_builtin(l, "zarno.core", "len", "LEN", e);
         },
         4, "binding 'zarno.core::len' is already registered"},
        {"empty symbol",
         [](ov_vm_linker *l, ov_vm_link_error *e) {
             return ov_vm_linker_bind_builtin(l, "text", "", "UPPER", e);
         },
         1, "binding names must be nonempty"},
        {"no linker",
         [](ov_vm_linker *, ov_vm_link_error *e) {
             return ov_vm_linker_bind_native(nullptr, "a", "b", "c", "d", e);
         },
         1, "linker is required"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Must be new for each row: a successful call does not clear an old record, so a shared
        // one would carry the previous row's message into the rows that expect an empty text.
        link_error error;
        EXPECT_EQ(r.bind(l, error.get()), r.status);
        EXPECT_EQ(error.message(), r.message);
        EXPECT_EQ(error.code(), r.status == 0 ? "" : r.status == 1 ? "OVL6001" : "OVL6004");
    }

    ov_vm_link_resolution resolution;
    ASSERT_TRUE(
        ov_vm_linker_resolve(linker.get(), "Crypto", "HASH", OV_MODULE_SYMBOL_NATIVE, &resolution));
    // Still the target of the first binding: the refused second attempt, with "x" and "y", did not
    // replace it. The runtime names are independent of crypto::Hash, under which the program finds
    // the function.
    EXPECT_STREQ(resolution.runtime_module_name, "zcrypto");
    EXPECT_STREQ(resolution.runtime_symbol, "sha");
    ASSERT_TRUE(
        ov_vm_linker_resolve(linker.get(), "text", "upper", OV_MODULE_SYMBOL_BUILTIN, &resolution));
    // The alias lives in the module "text", but its runtime module is zarno.core, where the
    // built-in UPPER belongs.
    EXPECT_STREQ(resolution.runtime_module_name, "zarno.core");
    EXPECT_STREQ(resolution.runtime_symbol, "UPPER");
}

// Gives the descriptors a function to point at. The tests look at how functions are bound, not at
// what they return.
ov_status native_noop(ov_execution_context *, const ov_value *, uint64_t, ov_value *, ov_value *,
                      void *) {
    return OV_STATUS_OK;
}

// Each descriptor begins with its own structure size. The number of rows must agree with the count
// of 2 given in math_entry, since a plain pointer to the array carries no length.
const ov_native_function_descriptor kMathFunctions[] = {
    {sizeof(ov_native_function_descriptor), "Add", 2, 2, 0, native_noop, nullptr},
    {sizeof(ov_native_function_descriptor), "Neg", 1, 1, 0, native_noop, nullptr},
};
const ov_native_function_descriptor kTextFunctions[] = {
    {sizeof(ov_native_function_descriptor), "Trim", 1, 1, 0, native_noop, nullptr},
};

// The descriptor is a static local, so the returned pointer stays valid after the call and is the
// same on each call.
const ov_native_module_descriptor *math_entry() {
    static const ov_native_module_descriptor descriptor = {sizeof(ov_native_module_descriptor),
                                                           OV_RUNTIME_ABI_VERSION,
                                                           "math.native",
                                                           "1.0.0",
                                                           2,
                                                           kMathFunctions,
                                                           nullptr,
                                                           nullptr,
                                                           nullptr};
    return &descriptor;
}
// Gives a null pointer where math_entry gives "1.0.0"; the registry holding it still binds.
const ov_native_module_descriptor *text_entry() {
    static const ov_native_module_descriptor descriptor = {sizeof(ov_native_module_descriptor),
                                                           OV_RUNTIME_ABI_VERSION,
                                                           "text.native",
                                                           nullptr,
                                                           1,
                                                           kTextFunctions,
                                                           nullptr,
                                                           nullptr,
                                                           nullptr};
    return &descriptor;
}
// Offers the same Trim function under the module name text.native2, which no other entry uses. If
// it were ever bound, the lookup at the end of the registry test would find it.
const ov_native_module_descriptor *math_again_entry() {
    static const ov_native_module_descriptor descriptor = {sizeof(ov_native_module_descriptor),
                                                           OV_RUNTIME_ABI_VERSION,
                                                           "text.native2",
                                                           nullptr,
                                                           1,
                                                           kTextFunctions,
                                                           nullptr,
                                                           nullptr,
                                                           nullptr};
    return &descriptor;
}

// Takes one registry through a successful binding, a repeated one, two empty cases and a failed
// validation, all on the same linker, so the bindings of the first step are still there in the
// later ones.
TEST(LinkerTest, StaticNativeModuleRegistries) {
    const ov_native_module_entry entries[] = {math_entry, text_entry};
    ov_static_native_module_registry registry;
    ov_static_native_module_registry_init(&registry);
    // The registry refers to the array through a pointer and a separate count. The two must be
    // changed together, and the array must live as long as the registry is used.
    registry.entry_count = 2;
    registry.entries = entries;

    zt::linker_ptr linker = zt::new_linker();
    link_error error;
    ASSERT_EQ(ov_vm_linker_bind_static_native_modules(linker.get(), &registry, error.get()),
              OV_VM_LINK_OK);
    const std::pair<const char *, const char *> bound[] = {
        {"math.native", "add"}, {"MATH.NATIVE", "Neg"}, {"text.native", "trim"}};
    for (const auto &[module, symbol] : bound) {
        ov_vm_link_resolution resolution;
        ASSERT_TRUE(ov_vm_linker_resolve(linker.get(), module, symbol, OV_MODULE_SYMBOL_NATIVE,
                                         &resolution))
            << module << "::" << symbol;
        // Here the runtime names equal the binding names, unlike ov_vm_linker_bind_native, which
        // takes the two pairs separately. The returned spelling is not that of the query, so the
        // comparison uses the resolution's own fields.
        EXPECT_STREQ(resolution.runtime_module_name, resolution.module_name);
        EXPECT_STREQ(resolution.runtime_symbol, resolution.symbol);
    }
    std::string dump = capture_stream([&](FILE *out) { ov_vm_linker_dump(linker.get(), out); });
    EXPECT_EQ(dump, dump_head(0, kBuiltinBindings + 3, "unlinked"));  // the three bound above

    // Binding the same registry again stops at the first duplicate, keeping what was bound.
    EXPECT_EQ(ov_vm_linker_bind_static_native_modules(linker.get(), &registry, error.get()),
              OV_VM_LINK_DUPLICATE_SYMBOL);
    EXPECT_EQ(error.message(), "binding 'math.native::Add' is already registered");

    // Nothing to bind: no registry, or none of its entries.
    EXPECT_EQ(ov_vm_linker_bind_static_native_modules(linker.get(), nullptr, error.get()),
              OV_VM_LINK_OK);
    // The entries pointer still refers to the two entries bound earlier. Reading them would end in
    // a duplicate error, so success shows that the count decides.
    registry.entry_count = 0;
    EXPECT_EQ(ov_vm_linker_bind_static_native_modules(linker.get(), &registry, error.get()),
              OV_VM_LINK_OK);

    // A registry that fails validation binds nothing.
    const ov_native_module_entry broken[] = {math_again_entry, nullptr};
    registry.entries = broken;
    registry.entry_count = 2;
    EXPECT_EQ(ov_vm_linker_bind_static_native_modules(linker.get(), &registry, error.get()),
              OV_VM_LINK_INVALID_ARGUMENT);
    // A find at position 0 is a test for the start of the text. The detail after the prefix is
    // left open, so its wording may change without breaking the test.
    EXPECT_EQ(error.message().rfind("invalid static native-module registry: ", 0), 0u)
        << error.message();
    EXPECT_FALSE(ov_vm_linker_resolve(linker.get(), "text.native2", "Trim", OV_MODULE_SYMBOL_NATIVE,
                                      nullptr));
    // The registry is still the broken one, yet the message is about the linker, so a missing
    // linker is reported ahead of registry faults.
    EXPECT_EQ(ov_vm_linker_bind_static_native_modules(nullptr, &registry, error.get()),
              OV_VM_LINK_INVALID_ARGUMENT);
    EXPECT_EQ(error.message(), "linker is required for static native-module binding");
}

TEST(LinkerTest, LongMessagesAreKeptWhole) {
    // The full message comes to 13 + 600 + 19 = 632 characters, so a record that cut text at a
    // smaller fixed size would fail the comparison below.
    const std::string name(600, 'n');
    module_ptr first = zt::trivial_module(name);
    module_ptr second = zt::trivial_module(name);
    zt::linker_ptr linker = zt::new_linker();
    link_error error;
    ASSERT_EQ(ov_vm_linker_add_module(linker.get(), first.get(), error.get()), OV_VM_LINK_OK);
    EXPECT_EQ(ov_vm_linker_add_module(linker.get(), second.get(), error.get()),
              OV_VM_LINK_DUPLICATE_MODULE);
    EXPECT_EQ(error.message(), "module name '" + name + "' is already loaded");
    // A later success leaves the last error in place.
    module_ptr third = zt::trivial_module("Third");
    EXPECT_EQ(ov_vm_linker_add_module(linker.get(), third.get(), error.get()), OV_VM_LINK_OK);
    // The code still belongs to the refused duplicate. Callers must therefore judge a call by its
    // returned status and not by whether the record is filled.
    EXPECT_EQ(error.code(), "OVL6003");
}

}  // namespace
