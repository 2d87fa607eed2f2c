// Opening an application: the step each failure names with the underlying error as it came,
// the options that tell the callers' rules apart, and what a success leaves open.
#include "runner/application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/support/bundle_fixtures.h"
#include "host/support/process_run.h"
#include "runtime/sha256.h"
#include "vm/bytecode.h"
#include "vm/linker.h"

namespace {

using host_test::scratch_dir;

// The smallest program that can be linked; both tests compile it to app.zbc, so a failed open
// comes from the options under test and not from the program.
const char kMain[] = "FUNCTION Main()\n  RETURN 0\nENDFUNC\n";

// One attempt at opening, closed again at scope exit. The destructor calls close whether or not
// the open succeeded, so a failed open has to leave an application that close accepts. Keep it a
// plain local: a copy would close the same application a second time.
struct opened {
    ov_application application{};
    ov_application_error error{};
    bool ok = false;

    explicit opened(const ov_application_options &options) {
        // The error is initialised before the open because the destructor frees it on both
        // outcomes.
        ov_application_error_init(&error);
        ok = ov_application_open(&options, &application, &error);
    }
    ~opened() {
        ov_application_close(&application);
        ov_application_error_free(&error);
    }
};

TEST(Application, FailuresNameTheirStepAndKeepTheUnderlyingError) {
    scratch_dir dir;
    bundle_test::compile_module(dir.at("app.zbc"), kMain);
    // Three bytes that are not a module: the file exists and can be read, so this row fails on its
    // content, unlike the missing file.
    bundle_test::write_bytes(dir.at("broken.zbc"), {'n', 'o', 't'});
    bundle_test::bundle_options bundle("App", "1.0.0", "app");
    bundle.module(dir.at("app.zbc"));
    bundle_test::create_bundle(bundle, dir.at("app.zapp"));
    bundle_test::bundle_error bundle_error;
    // The test keeps ownership of this bundle and the table only lends its raw pointer. Each row's
    // application is closed at the end of its loop pass, before this owner goes.
    bundle_test::bundle_ptr opened_bundle(ov_bundle_open(dir.at("app.zapp").c_str(), &bundle_error));

    // The expected step also tells the expected outcome: OV_APPLICATION_STEP_NONE means the open
    // must succeed, any other value that it must fail at that step.
    struct Case {
        const char *name;
        uint32_t source;
        std::string path;
        ov_bundle *bundle;
        uint8_t require_modules;
        uint32_t step;  // OV_APPLICATION_STEP_NONE: opened
    };
    const std::vector<Case> cases = {
        {"module file", OV_APPLICATION_MODULE_FILE, dir.at("app.zbc"), nullptr, 1,
         OV_APPLICATION_STEP_NONE},
        {"missing file", OV_APPLICATION_MODULE_FILE, dir.at("none.zbc"), nullptr, 1,
         OV_APPLICATION_STEP_OPEN},
        {"not bytecode", OV_APPLICATION_MODULE_FILE, dir.at("broken.zbc"), nullptr, 1,
         OV_APPLICATION_STEP_OPEN},
        {"missing bundle", OV_APPLICATION_BUNDLE_FILE, dir.at("none.zapp"), nullptr, 1,
         OV_APPLICATION_STEP_OPEN},
        {"no bundle given", OV_APPLICATION_BUNDLE, "", nullptr, 0, OV_APPLICATION_STEP_OPEN},
        {"opened bundle", OV_APPLICATION_BUNDLE, "", opened_bundle.get(), 1,
         OV_APPLICATION_STEP_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ov_application_options options{};
        options.source = c.source;
        // Points into the row's own string, which outlives the application opened from it.
        options.path = c.path.c_str();
        options.bundle = c.bundle;
        options.require_modules = c.require_modules;
        opened run(options);
        EXPECT_EQ(run.ok, c.step == OV_APPLICATION_STEP_NONE);
        EXPECT_EQ(run.error.step, c.step);
        if (run.ok) {
            EXPECT_NE(run.application.linker, nullptr);
        } else {
            // Nothing is left open after a failure.
            EXPECT_EQ(run.application.linker, nullptr);
            EXPECT_EQ(run.application.bundle, nullptr);
        }
    }
}

TEST(Application, ABundleFileOpensVerifiesLinksAndStartsASession) {
    scratch_dir dir;
    bundle_test::compile_module(dir.at("app.zbc"), kMain);
    bundle_test::bundle_options bundle("App", "1.0.0", "app");
    bundle.module(dir.at("app.zbc"));
    bundle_test::create_bundle(bundle, dir.at("app.zapp"));

    const std::string path = dir.at("app.zapp");
    // The same bundle is opened once per session mode, so only the last two checks of the loop
    // depend on the mode.
    for (uint32_t session : {OV_APPLICATION_NO_SESSION, OV_APPLICATION_SESSION_FOR_DATABASES,
                             OV_APPLICATION_SESSION_ALWAYS}) {
        SCOPED_TRACE(session);
        // Declared ahead of the opened object because the options hold its address; it is
        // destroyed after the application is closed.
        ov_bundle_verify_policy policy;
        ov_bundle_verify_policy_init(&policy);
        ov_application_options options{};
        options.source = OV_APPLICATION_BUNDLE_FILE;
        options.path = path.c_str();
        options.verify = 1;
        options.verify_policy = &policy;
        options.require_modules = 1;
        options.bind_static_natives = 1;
        options.session = session;
        opened run(options);
        // Stops the test here on failure, since the checks below use the linker. The message may
        // be null, hence the fallback to an empty string.
        ASSERT_TRUE(run.ok) << (run.error.message != nullptr ? run.error.message : "");
        EXPECT_TRUE(run.application.owns_bundle);
        EXPECT_STREQ(run.application.entry_module, "app");
        EXPECT_EQ(run.application.module_count, 1u);
        // The module takes the entry digest checked at open as its id, unhashed: the id is
        // still the digest of the module's own bytes.
        const ov_bytecode_module *module = ov_vm_linker_find_module(run.application.linker, "app");
        ASSERT_NE(module, nullptr);
        // The expected digest is computed from the compiled file on disk and not from the bundle,
        // so it is independent of the value being checked.
        std::vector<uint8_t> bytes = bundle_test::read_bytes(dir.at("app.zbc"));
        uint8_t digest[OV_SHA256_DIGEST_SIZE];
        ov_sha256(bytes.data(), bytes.size(), digest);
        EXPECT_EQ(std::vector<uint8_t>(digest, digest + sizeof digest),
                  std::vector<uint8_t>(ov_bytecode_module_id(module),
                                       ov_bytecode_module_id(module) + sizeof digest));
        // Without declared databases a session is made only when always asked for.
        EXPECT_EQ(run.application.vm != nullptr, session != OV_APPLICATION_NO_SESSION);
        // Taken with the line above: no session gives neither vm nor session, the databases mode
        // gives a vm with a null session because this bundle declares none, and the always mode
        // gives both.
        EXPECT_EQ(run.application.session != nullptr, session == OV_APPLICATION_SESSION_ALWAYS);
    }
}

}  // namespace
