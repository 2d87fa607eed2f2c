// Creating bundles: option refusals in their order, entry paths of modules,
// packages, resources and native files, the service guard, signing directly,
// through a provider and by attachment; and the verify policy over the
// bundles made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "host/archive.h"
#include "host/bundle.h"
#include "host/bundle_internal.h"
#include "host/package.h"
#include "host/support/bundle_fixtures.h"
#include "host/support/package_fixtures.h"
#include "host/support/process_run.h"
#include "runtime/sha256.h"
#include "vm/bytecode.h"

namespace {

using bundle_test::bundle_error;
using bundle_test::bundle_options;
using bundle_test::bundle_ptr;
using host_test::scratch_dir;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Returns the paths in stored order, which the tests compare exactly. The check inside is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector<std::string> entry_paths(const ov_bundle *bundle) {
    std::vector<std::string> paths;
    for (uint64_t i = 0; i < ov_bundle_entry_count(bundle); ++i) {
        ov_bundle_entry_info info;
        EXPECT_TRUE(ov_bundle_entry_at(bundle, i, &info));
        paths.push_back(info.path);
    }
    return paths;
}

// Reads a metadata value through the archive layer, so the tests see the stored text and not the
// bundle reader's view of it. A bundle that fails to open also gives "<absent>", so that answer
// only means something beside keys that were found.
std::string metadata(const std::string &bundle, const char *key) {
    ov_archive *archive =
        ov_archive_open_file(bundle.c_str(), OV_ARCHIVE_KIND_APPLICATION, nullptr);
    const char *value = archive != nullptr ? ov_archive_metadata_get(archive, key) : nullptr;
    // The text is copied into the string before the archive is freed on the next line.
    std::string text = value != nullptr ? value : "<absent>";
    ov_archive_free(archive);
    return text;
}

// gtest builds a new fixture for each test, so the input files are written afresh and out() names
// a file that does not exist until the test creates a bundle there.
class BundleCreate : public ::testing::Test {
protected:
    void SetUp() override {
        package_test::write_module(dir.at("app.zbc"), "app", "1.0.0");
        // The last argument is the module's capability mask. This 4 comes back as part of the 6 in
        // the entries test and as the plain bundle's mask in the policy table.
        package_test::write_module(dir.at("lib.zbc"), "my.lib", "1.0.0", 4);
        package_test::write_text(dir.at("data.txt"), "data");
    }
    std::string out() const { return dir.at("out.zapp"); }
    scratch_dir dir;
};

TEST_F(BundleCreate, OptionRefusalsComeInOrder) {
    // One way to spoil valid options and the refusal it must give. The message is matched as a
    // prefix, since some messages go on with a path inside the scratch directory.
    struct refusal {
        const char *name;
        std::function<void(bundle_options &)> change;
        uint32_t status;
        const char *message;
    };
    const char *kInvalid = "invalid application-bundle creation options";
    std::vector<refusal> cases = {
        {"size", [](bundle_options &o) { o.options.size = 8; }, 1, kInvalid},
        {"name", [](bundle_options &o) { o.options.application_name = ""; }, 1, kInvalid},
        {"version", [](bundle_options &o) { o.options.application_version = "1.0"; }, 1, kInvalid},
        {"routine", [](bundle_options &o) { o.options.entry_routine = nullptr; }, 1, kInvalid},
        {"kind", [](bundle_options &o) { o.options.application_kind = "tui"; }, 1, kInvalid},
        {"system", [](bundle_options &o) { o.options.target_os = "bsd"; }, 1, kInvalid},
        {"count without array",
         [](bundle_options &o) {
             // get() runs first and the count is set after it. The loop then passes the raw record
             // for this case without calling get() again, so a count of 2 with no array behind it
             // reaches the call.
             o.get();
             o.options.resource_count = 2;
         },
         1, kInvalid},
        {"gui portable",
         [](bundle_options &o) {
             // These options also lack the forms a GUI bundle needs. Getting the target message
             // shows that the target is checked first; the "gui incomplete" case below keeps the
             // default target and gets the other message.
             o.options.application_kind = "gui";
             o.options.target_os = "portable";
         },
         1,
         "native GUI application bundles require a concrete operating-system and architecture "
         "target"},
        {"native any",
         [&](bundle_options &o) {
             // The architecture alone is enough for this refusal: the operating system stays at
             // its default, and one native file is added.
             o.options.target_arch = "any";
             o.native(dir.at("data.txt"), "lib.so");
         },
         1, "portable/any application targets cannot contain native payload files"},
        {"gui incomplete", [](bundle_options &o) { o.options.application_kind = "gui"; }, 1,
         "GUI application bundles require main form, form resource, descriptor resource, and a "
         "valid backend"},
        {"web incomplete", [](bundle_options &o) { o.options.application_kind = "web-gui"; }, 1,
         "web-gui bundles require valid web resources, bridge version 1.0, browser launch mode, "
         "a complete optional raw bridge, and complete form-runtime metadata when a compiled "
         "form is supplied"},
        {"two signatures",
         [](bundle_options &o) {
             // The array is static because the options keep only a pointer to it, and the bundle
             // is created after this lambda has returned.
             static const uint8_t bytes[] = {1};
             o.options.signature = bytes;
             o.options.signature_length = 1;
             o.options.signing_provider = [](const uint8_t *, const char *, const char *, uint8_t *,
                                             uint64_t, void *, char *,
                                             size_t) -> uint64_t { return 1; };
         },
         1, "direct signature and signing provider are mutually exclusive"},
        {"missing module file", [&](bundle_options &o) { o.module(dir.at("none.zbc")); }, 6,
         "cannot load module '"},
        {"bad module file", [&](bundle_options &o) { o.module(dir.at("data.txt")); }, 6,
         "cannot load module '"},
        {"duplicate module", [&](bundle_options &o) { o.module(dir.at("app.zbc")); }, 6,
         "module 'app' appears more than once in the application bundle"},
        {"resource path",
         [&](bundle_options &o) { o.resource(dir.at("data.txt"), "../escape.txt"); }, 1,
         "invalid application resource at index 0"},
        {"entry module absent", [&](bundle_options &o) { o.options.entry_module = "other"; }, 6,
         "entry module 'other' is not present in the application bundle"},
        {"reserved guard name",
         [&](bundle_options &o) {
             // The module name clashes only because the resource added below asks for the guard,
             // which the host adds under this same name. Both parts are needed for the refusal.
             package_test::write_module(dir.at("guard.zbc"), OV_SERVICE_GUARD_MODULE_NAME, "1.0.0");
             o.module(dir.at("guard.zbc"));
             o.resource(dir.at("data.txt"), "service/autostart.conf");
         },
         6,
         "module 'zarno.internal.service_abi_1_11' is reserved for service/autostart.conf ABI "
         "enforcement"},
    };
    // Each case starts from new options holding only app.zbc, which make a valid bundle as they
    // stand, so a refusal comes from the case's own change.
    for (const refusal &c : cases) {
        bundle_options options;
        options.module(dir.at("app.zbc"));
        c.change(options);
        bundle_error error;
        // The name is compared through std::string because == on two char pointers would compare
        // addresses.
        ov_bundle_create_options *raw =
            c.name == std::string("count without array") ? &options.options : options.get();
        EXPECT_FALSE(ov_bundle_create(raw, out().c_str(), &error)) << c.name;
        EXPECT_EQ(error.status(), c.status) << c.name;
        // The code ends in the status, so 6 gives "OVBND9006". This way of building it works for
        // one-digit statuses only; status 10 has the code "OVBND9010", as the signing test shows.
        EXPECT_EQ(error.code(), "OVBND900" + std::to_string(c.status)) << c.name;
        EXPECT_THAT(error.message(), StartsWith(c.message)) << c.name;
        // The cases share one output path, so a file written by one case would also be reported
        // for the cases after it.
        EXPECT_NE(access(out().c_str(), F_OK), 0) << c.name << ": nothing is written";
    }
    bundle_options options;
    options.module(dir.at("app.zbc"));
    bundle_error error;
    // The options are valid this time, which leaves the empty output path as the only thing to
    // refuse.
    EXPECT_FALSE(ov_bundle_create(options.get(), "", &error));
    EXPECT_EQ(error.message(), "application-bundle output path is required");
}

TEST_F(BundleCreate, EntriesOfModulesPackagesResourcesAndNatives) {
    const std::string data = dir.at("data.txt");
    // The first field carries the record's own size. Using sizeof on the variable inside its own
    // initialiser is fine, since the operand is not evaluated.
    ov_package_resource_spec resource = {sizeof resource, data.c_str(), "r.txt"};
    // Two targets on purpose: the bundle is made for linux and x86_64, so a.so must be taken from
    // the package and b.so left out.
    ov_package_native_spec natives[] = {
        {sizeof(ov_package_native_spec), data.c_str(), "a.so", "linux", "x86_64"},
        {sizeof(ov_package_native_spec), data.c_str(), "b.so", "macos", "arm64"},
    };
    ov_package_create_options package_options;
    ov_package_create_options_init(&package_options);
    package_options.resources = &resource;
    package_options.resource_count = 1;
    package_options.natives = natives;
    package_options.native_count = 2;
    // The 2 is the package module's capability mask, chosen to share no bit with the 4 of my.lib
    // so that the joined mask shows both.
    std::string package =
        package_test::make_package(dir.path(), "pkg.zpkg", "pkg.one", "1.2.0", 2, &package_options);

    bundle_options options;
    options.options.target_os = "linux";
    options.options.target_arch = "x86_64";
    options.module(dir.at("app.zbc")).module(dir.at("lib.zbc"));
    // The two flags ask for the package's resources and native files as well as its module; the
    // bare bundle at the end passes false for both.
    options.package(package, true, true);
    // This path is what brings the guard module into the bundle. The bare bundle below has no such
    // resource and no guard.
    options.resource(dir.at("data.txt"), "service/autostart.conf");
    options.native(dir.at("data.txt"), "tool/x.so");
    bundle_test::create_bundle(options, out());

    bundle_error error;
    bundle_ptr bundle(ov_bundle_open(out().c_str(), &error));
    ASSERT_NE(bundle.get(), nullptr) << error.message();
    // The order is part of the check: entries are sorted by path, not by the order of the calls
    // above. Dots in a module name become underscores in its file name, so my.lib is stored as
    // my_lib.zbc, while the package directories keep pkg.one as it is.
    EXPECT_THAT(
        entry_paths(bundle.get()),
        ElementsAre("modules/app.zbc", "modules/my_lib.zbc", "modules/pkg_one.zbc",
                    "modules/zarno_internal_service_abi_1_11.zbc",
                    "native/linux-x86_64/pkg.one/a.so", "native/linux-x86_64/tool/x.so",
                    "packages/pkg.one/resources/r.txt", "resources/service/autostart.conf"));
    // The guard counts as a module; capabilities of modules and packages join.
    EXPECT_EQ(metadata(out(), "module.count"), "4");
    // The masks are joined with a bitwise or: 4 from my.lib and 2 from pkg.one give 6, so app and
    // the guard add nothing.
    EXPECT_EQ(ov_bundle_required_capabilities(bundle.get()), 6u);
    EXPECT_FALSE(ov_bundle_is_portable(bundle.get()));

    // The guard entry is the 620-byte image, loadable, with its one built-in import.
    uint64_t size = 0;
    // Index 3 is the guard's place in the sorted list above, counting from zero. Another module
    // whose path sorts before it would move it.
    const uint8_t *guard = ov_bundle_entry_data(bundle.get(), 3, &size);
    ASSERT_EQ(size, OV_SERVICE_GUARD_IMAGE_SIZE);
    ov_bytecode_module *module = ov_bytecode_load_memory(guard, size, nullptr, nullptr, nullptr);
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(ov_bytecode_module_version(module), "1.11.0");
    EXPECT_EQ(ov_bytecode_module_vm_abi_minor(module), 11u);
    EXPECT_EQ(ov_bytecode_module_format_minor(module), 3u);
    // Only the spans bit is tested, so other flags may be set without failing here.
    EXPECT_EQ(ov_bytecode_module_flags(module) & OV_BYTECODE_FLAG_SPANS, OV_BYTECODE_FLAG_SPANS);
    ov_bytecode_import import;
    ASSERT_TRUE(ov_bytecode_module_import_at(module, 0, &import));
    EXPECT_STREQ(import.local_name, "ReservedServiceAbiRequirement");
    EXPECT_STREQ(import.constraint, "");
    // The module is freed only after the import's strings have been compared.
    ov_bytecode_module_free(module);

    // Without asking, a package gives its module only.
    bundle_options bare;
    // The same package file is used again, so r.txt and a.so are missing because of the flags and
    // not because the package lacks them.
    bare.module(dir.at("app.zbc")).package(package, false, false);
    bundle_test::create_bundle(bare, dir.at("bare.zapp"));
    bundle_ptr opened(ov_bundle_open(dir.at("bare.zapp").c_str(), &error));
    ASSERT_NE(opened.get(), nullptr) << error.message();
    EXPECT_THAT(entry_paths(opened.get()), ElementsAre("modules/app.zbc", "modules/pkg_one.zbc"));
}

// The guard's bytes are fixed: hosts and tools compare bundles by id, so the
// same autostart bundle must always carry the same 620 bytes.
TEST(BundleGuard, ImageIsTheFixedModule) {
    uint8_t *image = nullptr;
    uint64_t size = 0;
    ASSERT_TRUE(ov_service_guard_image(&image, &size));
    EXPECT_EQ(size, OV_SERVICE_GUARD_IMAGE_SIZE);
    uint8_t digest[32];
    // The size check alone would not notice a changed byte, so the content is pinned by its
    // SHA-256. The hex buffer holds two characters for each of the 32 bytes and a closing zero, 65
    // in all.
    ov_sha256(image, size, digest);
    char hex[65];
    ov_hex_encode(digest, sizeof digest, hex, sizeof hex);
    EXPECT_STREQ(hex, "eb6436ba6061ee333284c15f3a5bb1f84105daf4cd1d8855c4974bd971d4829d");
    // The image is handed over to the caller, who releases it with free().
    free(image);
}

TEST_F(BundleCreate, DefaultsAndKindSpecificMetadata) {
    bundle_options options;
    options.module(dir.at("app.zbc"));
    bundle_test::create_bundle(options, out());
    EXPECT_EQ(metadata(out(), "archive.version"), "1.1");
    // This test sets no target, so these are the default values and do not follow the machine the
    // test runs on.
    EXPECT_EQ(metadata(out(), "target.os"), "macos");
    EXPECT_EQ(metadata(out(), "target.arch"), "arm64");
    EXPECT_EQ(metadata(out(), "application.entry"), "Main");
    EXPECT_EQ(metadata(out(), "application.kind"), "console");
    // The key must be left out altogether. A key stored with an empty value would read as "" here,
    // not as "<absent>".
    EXPECT_EQ(metadata(out(), "web.launch-mode"), "<absent>");

    // A web-gui bundle whose modules need nothing declares the GUI capability.
    bundle_options web;
    web.module(dir.at("app.zbc"));
    web.options.application_kind = "web-gui";
    // These names are full entry paths with the "resources/" prefix, while resource() below takes
    // the path without it: "web/index.html" is stored as "resources/web/index.html". The two
    // spellings have to agree.
    web.options.web_entry_resource = "resources/web/index.html";
    web.options.web_runtime_resource = "resources/web/app.js";
    web.options.web_open_browser = 0;
    web.resource(dir.at("data.txt"), "web/index.html").resource(dir.at("data.txt"), "web/app.js");
    bundle_test::create_bundle(web, dir.at("web.zapp"));
    // Metadata values are text, so the mask is compared as the decimal string "64". The app module
    // needs no capabilities, so the bit comes from the application kind alone.
    EXPECT_EQ(metadata(dir.at("web.zapp"), "required.capabilities"), "64");
    EXPECT_EQ(metadata(dir.at("web.zapp"), "archive.version"), "1.2");
    EXPECT_EQ(metadata(dir.at("web.zapp"), "web.open-browser"), "false");
    EXPECT_EQ(metadata(dir.at("web.zapp"), "web.bridge-module"), "<absent>");
    bundle_error error;
    // Opening the result shows that the reader's own checks accept the web metadata that was just
    // written.
    bundle_ptr bundle(ov_bundle_open(dir.at("web.zapp").c_str(), &error));
    EXPECT_NE(bundle.get(), nullptr) << error.message();
}

TEST_F(BundleCreate, SanitisedModuleNamesCollideInTheArchive) {
    // The module names differ, so the duplicate-module refusal does not apply. Both become
    // modules/a_b.zbc in the archive, and the refusal comes from the archive layer, which is why
    // the code starts with OVA and not OVBND.
    package_test::write_module(dir.at("dot.zbc"), "a.b", "1.0.0");
    package_test::write_module(dir.at("underscore.zbc"), "a_b", "1.0.0");
    bundle_options options;
    options.module(dir.at("app.zbc")).module(dir.at("dot.zbc")).module(dir.at("underscore.zbc"));
    bundle_error error;
    EXPECT_FALSE(ov_bundle_create(options.get(), out().c_str(), &error));
    EXPECT_EQ(error.code(), "OVA8001");
    EXPECT_EQ(error.status(), OV_BUNDLE_INVALID_ARGUMENT);
}

// What the scripted provider returns: "first" answers the size query, "second" answers the call
// that writes the signature. Different values imitate a provider that changes its mind between the
// two.
struct provider_script {
    uint64_t first;
    uint64_t second;
    const char *message;
    int calls = 0;
};

// A provider is called in two steps. With a null output it reports the signature size; with a
// buffer it fills it and returns the length written. The script travels in user_data, which must
// therefore point to a provider_script.
uint64_t scripted_provider(const uint8_t *signing_id, const char *, const char *, uint8_t *output,
                           uint64_t capacity, void *user_data, char *message, size_t capacity_m) {
    provider_script *script = static_cast<provider_script *>(user_data);
    ++script->calls;
    if (script->message != nullptr)
        snprintf(message, capacity_m, "%s", script->message);
    if (output == nullptr)
        return script->first;
    // The signature is the 32-byte signing id repeated to fill the buffer, so with a capacity of
    // 32 it is exactly the id.
    for (uint64_t i = 0; i < capacity; ++i)
        output[i] = signing_id[i % 32];
    return script->second;
}

TEST_F(BundleCreate, SigningProviderOutcomes) {
    struct provider_case {
        provider_script script;
        const char *message;  // null: signed
    };
    // The size must be above 0 and at most 16 MiB: 16777217 is one byte more than 16777216. In the
    // last two rows the size drops from 32 to 16; when the provider left a message, its text is
    // reported in place of the general reason.
    provider_case cases[] = {
        {{32, 32, nullptr}, nullptr},
        {{0, 0, nullptr}, "bundle signing provider failed: invalid signature size"},
        {{16777217, 0, nullptr}, "bundle signing provider failed: invalid signature size"},
        {{32, 16, nullptr}, "bundle signing provider failed: signature size changed"},
        {{32, 16, "key locked"}, "bundle signing provider failed: key locked"},
    };
    // The cases are taken by non-const reference because the provider counts its calls in the
    // script stored in the case.
    for (provider_case &c : cases) {
        bundle_options options;
        options.module(dir.at("app.zbc"));
        options.options.signing_provider = scripted_provider;
        options.options.signing_user_data = &c.script;
        options.options.signature_algorithm = "test-alg";
        options.options.signer_name = "tester";
        bundle_error error;
        bool created = ov_bundle_create(options.get(), out().c_str(), &error);
        if (c.message != nullptr) {
            EXPECT_FALSE(created);
            EXPECT_EQ(error.code(), "OVBND9010");
            EXPECT_EQ(error.message(), c.message);
            continue;
        }
        ASSERT_TRUE(created) << error.message();
        // One call for the size and one for the bytes, and no more.
        EXPECT_EQ(c.script.calls, 2);
        bundle_ptr bundle(ov_bundle_open(out().c_str(), &error));
        ASSERT_NE(bundle.get(), nullptr);
        EXPECT_TRUE(ov_bundle_is_signed(bundle.get()));
        EXPECT_STREQ(ov_bundle_signature_algorithm(bundle.get()), "test-alg");
        EXPECT_STREQ(ov_bundle_signer_name(bundle.get()), "tester");
    }
    bundle_options nameless;
    nameless.module(dir.at("app.zbc"));
    nameless.options.signing_provider = scripted_provider;
    bundle_error error;
    // No user data is set here, and the scripted provider would dereference it at once. The
    // refusal must come before the provider is called.
    EXPECT_FALSE(ov_bundle_create(nameless.get(), out().c_str(), &error));
    EXPECT_EQ(error.message(), "a bundle signing provider requires algorithm and signer name");
}

// A trust provider that accepts only the signature the scripted provider
// makes: the signing id repeated.
bool trust_repeated_id(const ov_bundle *, const uint8_t *signing_id, const char *, const char *,
                       const uint8_t *signature, uint64_t length, void *user_data, char *message,
                       size_t capacity) {
    *static_cast<int *>(user_data) += 1;
    // The length is tested first so that memcmp does not read past the end of a shorter signature.
    bool ok = length == 32 && memcmp(signature, signing_id, 32) == 0;
    if (!ok)
        snprintf(message, capacity, "unknown signer");
    return ok;
}

bool trust_silently_refuses(const ov_bundle *, const uint8_t *, const char *, const char *,
                            const uint8_t *, uint64_t, void *, char *, size_t) {
    // Leaves the message buffer alone, so the caller has to supply a reason of its own. It does
    // not count the call either, which is why its row in the table expects 0.
    return false;
}

TEST_F(BundleCreate, AttachedSignatureKeepsTheIdAndMeetsPolicies) {
    bundle_options options;
    options.module(dir.at("app.zbc")).module(dir.at("lib.zbc"));
    bundle_test::create_bundle(options, out());
    bundle_error error;
    bundle_ptr plain(ov_bundle_open(out().c_str(), &error));
    ASSERT_NE(plain.get(), nullptr);
    uint8_t signature[32];
    // The signing id itself serves as the signature, which is just what trust_repeated_id accepts
    // at a length of 32.
    memcpy(signature, ov_bundle_signing_id(plain.get()), 32);
    ASSERT_TRUE(ov_bundle_attach_signature(out().c_str(), dir.at("signed.zapp").c_str(), "alg",
                                           "me", signature, 32, &error))
        << error.message();
    uint8_t wrong[32] = {};
    // Attaching does not judge the signature: a wrong one is stored like any other, and the
    // difference only shows once a trust provider looks at it.
    ASSERT_TRUE(ov_bundle_attach_signature(out().c_str(), dir.at("forged.zapp").c_str(), "alg",
                                           "me", wrong, 32, &error));
    EXPECT_FALSE(ov_bundle_attach_signature(out().c_str(), dir.at("x.zapp").c_str(), "", "me",
                                            wrong, 32, &error));
    EXPECT_EQ(error.message(), "input, output, algorithm, signer and signature are required");
    bundle_ptr signed_bundle(ov_bundle_open(dir.at("signed.zapp").c_str(), &error));
    bundle_ptr forged(ov_bundle_open(dir.at("forged.zapp").c_str(), &error));
    ASSERT_NE(signed_bundle.get(), nullptr);
    ASSERT_NE(forged.get(), nullptr);
    EXPECT_TRUE(ov_bundle_is_signed(signed_bundle.get()));
    // The bundle id covers the content and not the signature, so it is the same before and after
    // attaching.
    EXPECT_EQ(memcmp(ov_bundle_id(plain.get()), ov_bundle_id(signed_bundle.get()), 32), 0);

    // The policy table: the plain bundle's mask is 4.
    struct policy_case {
        const ov_bundle *bundle;
        uint8_t require;
        uint8_t verify;
        // Bits the bundle may require. The plain bundle needs 4: a mask of 4 lets it through,
        // while 3 (bits 1 and 2) leaves the 4 uncovered and gives status 11.
        uint64_t allowed;
        ov_bundle_trust_provider provider;
        uint32_t status;  // 0: met
        const char *message;
        int provider_calls;
    };
    const ov_bundle *p = plain.get();
    const ov_bundle *s = signed_bundle.get();
    const ov_bundle *f = forged.get();
    // Requiring a signature asks only that one is present, so the forged bundle passes that rule.
    // It is examined when verification is asked for, and also when a provider is merely set, as
    // the row with both flags 0 shows. Asking for verification without a provider fails for a
    // signed bundle.
    const policy_case cases[] = {
        {p, 0, 0, UINT64_MAX, nullptr, 0, "", 0},
        {p, 0, 0, 4, nullptr, 0, "", 0},
        {p, 0, 0, 3, nullptr, 11, "bundle requires capabilities outside the allowed policy mask",
         0},
        {p, 1, 0, UINT64_MAX, nullptr, 9, "application bundle signature is required by policy", 0},
        {p, 0, 1, UINT64_MAX, trust_repeated_id, 0, "", 0},  // unsigned: nothing to examine
        {s, 1, 0, UINT64_MAX, nullptr, 0, "", 0},            // present, never examined
        {f, 1, 0, UINT64_MAX, nullptr, 0, "", 0},
        {f, 0, 1, UINT64_MAX, nullptr, 10,
         "bundle signature verification requested without a trust provider", 0},
        {s, 0, 1, UINT64_MAX, trust_repeated_id, 0, "", 1},
        {f, 0, 0, UINT64_MAX, trust_repeated_id, 10,
         "application bundle signature is not trusted: unknown signer", 1},
        {f, 0, 1, UINT64_MAX, trust_silently_refuses, 10,
         "application bundle signature is not trusted: trust provider rejected it", 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const policy_case &c = cases[i];
        int calls = 0;
        ov_bundle_verify_policy policy;
        // The init call comes first because it fills in the record's size, without which the
        // policy would be refused; the case's values are then laid over the defaults.
        ov_bundle_verify_policy_init(&policy);
        policy.require_signature = c.require;
        policy.verify_signature = c.verify;
        policy.allowed_capabilities = c.allowed;
        policy.trust_provider = c.provider;
        policy.trust_user_data = &calls;
        // The error and the call counter are new in each round, so a met policy must really report
        // status 0 and an empty message, not what an earlier row left behind.
        bundle_error verify_error;
        EXPECT_EQ(ov_bundle_verify(c.bundle, &policy, &verify_error), c.status == 0) << i;
        EXPECT_EQ(verify_error.status(), c.status) << i;
        EXPECT_EQ(verify_error.message(), c.message) << i;
        EXPECT_EQ(calls, c.provider_calls) << i;
    }
    // The default policy accepts every bundle that opened; a short record is refused.
    EXPECT_TRUE(ov_bundle_verify(f, nullptr, &error));
    ov_bundle_verify_policy short_policy;
    ov_bundle_verify_policy_init(&short_policy);
    // The size is lowered after the init call, so the short size is the only thing wrong with this
    // policy.
    short_policy.size = 4;
    EXPECT_FALSE(ov_bundle_verify(p, &short_policy, &error));
    EXPECT_EQ(error.code(), "OVBND9001");
    // A null bundle is reported as a failure and not dereferenced, even with the default policy.
    EXPECT_FALSE(ov_bundle_verify(nullptr, nullptr, &error));
}

}  // namespace
