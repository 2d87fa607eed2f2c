// Running bundles: ov_bundle_run in this process (exit codes, entry failures,
// link failures, the database set-up), the host's road through zarnovm
// (arguments, verify and info texts, the platform check), and the service
// autostart file (its format, and what a bundle carrying one does).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/bundle.h"
#include "cli/service_autostart.h"
#include "cli/cli_bundle.h"
#include "runner/bundle_run.h"
#include "host/support/bundle_fixtures.h"
#include "host/support/process_run.h"
#include "runtime/platform/platform.h"

namespace {

using bundle_test::bundle_error;
using bundle_test::bundle_options;
using bundle_test::bundle_ptr;
using host_test::process_output;
using host_test::run_process;
using host_test::scratch_dir;
using host_test::zarnovm_path;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns 40 plus the argument count, so one exit status shows both that Main ran and how many
// arguments reached it: 40 with none, 42 for "a" and "b".
const char kEcho[] =
    "FUNCTION Main()\n"
    "  LOCAL arg\n"
    "  FOR EACH arg IN APPARGUMENTS()\n"
    "    ? arg\n"
    "  NEXT\n"
    "  RETURN 40 + LEN(APPARGUMENTS())\n"
    "ENDFUNC\n";

// The divisor is a variable, so the source still compiles into a module and the division fails
// when Main runs.
const char kFails[] =
    "FUNCTION Main()\n"
    "  LOCAL a, b\n"
    "  a = 1\n"
    "  b = 0\n"
    "  RETURN a / b\n"
    "ENDFUNC\n";

// A bundle "app" whose Main has `source`; extra resources as (source text, bundle path).
std::string make_app(const scratch_dir &dir, const std::string &file, const std::string &source,
                     const std::vector<std::pair<std::string, std::string>> &resources = {}) {
    // The module file has a fixed name, so a later call in the same directory overwrites it.
    // Bundles that must exist side by side need different `file` names.
    bundle_test::compile_module(dir.at("app.zbc"), source);
    bundle_options options("App", "1.0.0", "app");
    options.module(dir.at("app.zbc"));
    int n = 0;
    for (const auto &[text, path] : resources) {
        // The scratch name is numbered, because `path` is the place inside the bundle and may hold
        // directories that do not exist on disk.
        std::string resource = dir.at("resource" + std::to_string(n++));
        bundle_test::write_bytes(resource, std::vector<uint8_t>(text.begin(), text.end()));
        options.resource(resource, path);
    }
    bundle_test::create_bundle(options, dir.at(file));
    return dir.at(file);
}

// Ties the result's init and free to one scope, so texts the run stores in it last until the test
// has compared them, also when an ASSERT leaves the test early.
struct run_outcome {
    uint32_t status;
    bundle_test::bundle_error error;
    ov_bundle_run_result result;
    run_outcome() { ov_bundle_run_result_init(&result); }
    ~run_outcome() { ov_bundle_run_result_free(&result); }
};

// Returns void because ASSERT_NE leaves by a plain return, hence the `out` pointer. The opening
// error stays local, so `out->error` holds what the run itself reported. The bundle handle is gone
// by the time callers look at the outcome.
void run_bundle(const std::string &path, run_outcome *out) {
    bundle_error error;
    bundle_ptr bundle(ov_bundle_open(path.c_str(), &error));
    ASSERT_NE(bundle.get(), nullptr) << error.message();
    out->status = ov_bundle_run(bundle.get(), nullptr, &out->result, &out->error);
}

TEST(BundleRun, EntryRoutineResultAndFailures) {
    scratch_dir dir;
    run_outcome three;
    run_bundle(make_app(dir, "three.zapp", "FUNCTION Main()\n  RETURN 3\nENDFUNC\n"), &three);
    // Two numbers must not be mixed up: `status` says whether the call worked, and `exit_status`
    // is what Main returned. Here they are 0 and 3.
    EXPECT_EQ(three.status, 0u) << three.error.message();
    EXPECT_EQ(three.result.succeeded, 1);
    EXPECT_EQ(three.result.exit_status, 3);
    EXPECT_STREQ(three.result.result_text, "3");
    EXPECT_EQ(three.result.error_text, nullptr);
    EXPECT_GT(three.result.instructions, 0u);

    run_outcome failing;
    run_bundle(make_app(dir, "fails.zapp", kFails), &failing);
    EXPECT_EQ(failing.status, (uint32_t)OV_BUNDLE_EXECUTION_ERROR);
    EXPECT_EQ(failing.error.code(), "OVBND9008");
    EXPECT_THAT(failing.error.message(), StartsWith("application entry failed: "));
    EXPECT_EQ(failing.result.succeeded, 0);
    // Main returned nothing, so the exit status falls to 1, which a host can hand on as an
    // ordinary failure.
    EXPECT_EQ(failing.result.exit_status, 1);
    // Must be an ASSERT: the matcher below builds a string from this pointer, which is undefined
    // for null.
    ASSERT_NE(failing.result.error_text, nullptr);
    EXPECT_THAT(failing.error.message(), EndsWith(failing.result.error_text));

    // The entry is named as declared, not by the linked program's reserved name.
    run_outcome with_parameters;
    run_bundle(make_app(dir, "args.zapp", "FUNCTION Main(args)\n  RETURN 0\nENDFUNC\n"),
               &with_parameters);
    // The cast gives both sides the same unsigned type; the constant alone could bring a signed
    // and unsigned comparison warning.
    EXPECT_EQ(with_parameters.status, (uint32_t)OV_BUNDLE_EXECUTION_ERROR);
    EXPECT_THAT(with_parameters.error.message(),
                EndsWith("OVR3002: entry routine 'app::Main' must not declare parameters"));

    // The database set-up is asked for when the bundle declares components;
    // without a reachable configuration the run fails before the entry.
    run_outcome databases;
    // The resource's path is what asks for the set-up. kEcho would give exit status 40 if it were
    // reached.
    run_bundle(make_app(dir, "db.zapp", kEcho, {{"[x]\n", "database/components.conf"}}),
               &databases);
    EXPECT_EQ(databases.status, (uint32_t)OV_BUNDLE_EXECUTION_ERROR);
    EXPECT_THAT(databases.error.message(), StartsWith("cannot initialize application databases: "));
    EXPECT_THAT(databases.error.message(),
                EndsWith("; check ZARNO_DB_ENV or db_env.conf beside the application"));
    // The status is the general execution error, but the code keeps its ZDB prefix instead of
    // becoming OVBND9008, so a caller can tell a database failure from a failing entry.
    EXPECT_THAT(databases.error.code(), StartsWith("ZDB"));
}

TEST(BundleRun, LinksEveryModuleAndReportsLinkFailures) {
    scratch_dir dir;
    bundle_test::compile_module(dir.at("util.zbc"),
                                "MODULE app.util\nEXPORT FUNCTION Helper\n"
                                "FUNCTION Helper()\n  RETURN 7\nENDFUNC\n");
    bundle_test::compile_module(dir.at("main.zbc"),
                                "MODULE app.main\nIMPORT FUNCTION Helper FROM app.util\n"
                                "FUNCTION Main()\n  RETURN Helper()\nENDFUNC\n");
    // The third argument names the module that holds Main. It is needed here because the bundle
    // has two modules.
    bundle_options linked("App", "1.0.0", "app.main");
    linked.module(dir.at("main.zbc")).module(dir.at("util.zbc"));
    bundle_test::create_bundle(linked, dir.at("linked.zapp"));
    run_outcome outcome;
    run_bundle(dir.at("linked.zapp"), &outcome);
    EXPECT_EQ(outcome.status, 0u) << outcome.error.message();
    // The 7 is written in app.util alone, so this exit status proves that the import in app.main
    // was bound across modules.
    EXPECT_EQ(outcome.result.exit_status, 7);

    // The same main.zbc without the module it imports from. Creating and opening this bundle both
    // succeed; the unresolved import shows when the run links the modules.
    bundle_options missing("App", "1.0.0", "app.main");
    missing.module(dir.at("main.zbc"));
    bundle_test::create_bundle(missing, dir.at("missing.zapp"));
    run_outcome unlinked;
    run_bundle(dir.at("missing.zapp"), &unlinked);
    EXPECT_EQ(unlinked.status, (uint32_t)OV_BUNDLE_LINK_ERROR);
    EXPECT_EQ(unlinked.error.code(), "OVBND9007");
    EXPECT_THAT(unlinked.error.message(), HasSubstr("Helper"));
}

TEST(BundleRun, RefusesMissingRecordsAndGuiKinds) {
    scratch_dir dir;
    bundle_error error;
    bundle_ptr bundle(ov_bundle_open(make_app(dir, "a.zapp", kEcho).c_str(), &error));
    ASSERT_NE(bundle.get(), nullptr);
    // A null result is refused before anything runs: kEcho would otherwise end with exit status
    // 40.
    EXPECT_EQ(ov_bundle_run(bundle.get(), nullptr, nullptr, &error), 1u);
    EXPECT_EQ(error.message(), "bundle and initialized execution result are required");
    ov_bundle_run_result small;
    ov_bundle_run_result_init(&small);
    // The struct holds two text pointers and more, so it cannot fit in 4 bytes. The run takes such
    // a size as a result that was not initialized and refuses it with the same status 1 as a null
    // one.
    small.size = 4;
    EXPECT_EQ(ov_bundle_run(bundle.get(), nullptr, &small, &error), 1u);

    // Starts from a console application's metadata and one module, then turns both into a web
    // application, so that the image is well formed apart from being of a kind this runner does
    // not take.
    auto metadata = bundle_test::console_metadata();
    std::vector<bundle_test::image_entry> entries = {bundle_test::module_entry("app")};
    bundle_test::make_web_application(metadata, entries);
    metadata["web.open-browser"] = "true";
    std::vector<uint8_t> image = bundle_test::application_image(metadata, entries);
    bundle_ptr web(ov_bundle_open_memory(image.data(), image.size(), nullptr, &error));
    // The image has to open, otherwise the refusal below would say nothing about ov_bundle_run.
    ASSERT_NE(web.get(), nullptr) << error.message();
    ov_bundle_run_result result;
    ov_bundle_run_result_init(&result);
    EXPECT_EQ(ov_bundle_run(web.get(), nullptr, &result, &error), 8u);
    EXPECT_EQ(error.message(), "GUI application bundles require their GUI-specific runner");
    ov_bundle_run_result_free(&result);
}

TEST(BundleRun, CommandLineRunsVerifiesAndDescribes) {
    scratch_dir dir;
    const std::string app = make_app(dir, "echo.zapp", kEcho);
    // Room for 64 hex digits and the terminating null.
    char id[65];
    {
        // The expected texts below contain the id, so it is read from the bundle itself. The inner
        // scope ends the use of the file here before zarnovm opens it.
        bundle_error error;
        bundle_ptr bundle(ov_bundle_open(app.c_str(), &error));
        ov_bundle_id_hex(bundle.get(), id);
    }
    struct command_case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    };
    // Run cases expect Main's own return value as the process status. For verify and info, status
    // 0 also shows that Main was not run, since kEcho returns 40 or more. The info case expects a
    // fixed target and still "runnable on this host: yes", because a bundle of bytecode alone is
    // portable; its one entry is the module.
    const command_case cases[] = {
        {{app}, 40, ""},
        {{app, "a", "b"}, 42, "a\nb\n"},
        {{"verify", app},
         0,
         std::string("Bundle verification OK: App 1.0.0 (entry app::Main, id ") + id + ")\n"},
        {{"info", app},
         0,
         std::string("Zarno application bundle App 1.0.0\n  kind: console\n  entry: app::Main\n"
                     "  target: macos-arm64\n  portable bytecode application: yes\n"
                     "  runnable on this host: yes\n  entries: 1\n  id: ") +
             id + "\n"},
    };
    for (const command_case &c : cases) {
        process_output result = run_process(zarnovm_path(), c.arguments);
        // The arguments are printed on a mismatch, as nothing else tells which case of the loop
        // failed.
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.arguments) << result.err;
        EXPECT_EQ(result.out, c.out) << testing::PrintToString(c.arguments);
        EXPECT_EQ(result.err, "") << testing::PrintToString(c.arguments);
    }

    // The same failure as in the in-process test, now as the host shows it: code and message on
    // standard error, and exit status 1.
    process_output failed = run_process(zarnovm_path(), {make_app(dir, "fails.zapp", kFails)});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, StartsWith("bundle: error OVBND9008: application entry failed: "));

    // Native files for another system: the platform check comes first.
    bundle_test::compile_module(dir.at("app.zbc"), kEcho);
    bundle_options native("App", "1.0.0", "app");
    native.options.target_os = "windows";
    native.options.target_arch = "x86_64";
    // A native file ties the bundle to its target, unlike the portable one above. Its content does
    // not matter, since the target alone decides the refusal, so the module's bytes serve for
    // x.dll too.
    native.module(dir.at("app.zbc")).native(dir.at("app.zbc"), "x.dll");
    bundle_test::create_bundle(native, dir.at("windows.zapp"));
    process_output refused = run_process(zarnovm_path(), {dir.at("windows.zapp")});
    EXPECT_EQ(refused.status, 1);
    // The host's half of the message is asked from the platform layer, so the expected text fits
    // whichever machine runs the test.
    EXPECT_EQ(refused.err, std::string("zarnovm: application target windows-x86_64 is not "
                                       "runnable on ") +
                               ov_platform_os_id() + "-" + ov_platform_arch_name() + "\n");
    // Verifying does not run the application, so a bundle for another system still passes.
    EXPECT_EQ(run_process(zarnovm_path(), {"verify", dir.at("windows.zapp")}).status, 0);
}

TEST(ServiceAutostart, FileFormat) {
    // The last two members are compared for valid texts; the refused cases leave them empty.
    struct format_case {
        std::string text;
        bool valid;
        const char *state_id;
        const char *config_file;
    };
    // The second case collects what is tolerated: both comment signs, blank lines, blanks around
    // the section, a carriage return, keys in either order and "=" without spaces. Most later
    // cases spoil one thing: a key before the section, a repeated section or key, a wrong letter
    // case, an unknown or missing key, a missing "=", or a name with a slash, a leading dot or two
    // dots in a row. The 129-letter name is one over the limit, and the text padded with 4096
    // spaces is 4138 bytes long.
    const format_case cases[] = {
        {"[service]\nstate_id = Alpha\nconfig_file = server.conf\n", true, "Alpha", "server.conf"},
        {"# comment\n; other\n\n  [service]  \r\n\tconfig_file=b_1.conf\nstate_id=a-b.c\n", true,
         "a-b.c", "b_1.conf"},
        {"# only comments\n", false, "", ""},
        {"state_id = Alpha\nconfig_file = server.conf\n", false, "", ""},
        {"[service]\n[service]\nstate_id = Alpha\nconfig_file = s.conf\n", false, "", ""},
        {"[service]\nstate_id = 1Alpha\nconfig_file = s.conf\n", false, "", ""},
        {"[service]\nstate_id = Al..pha\nconfig_file = s.conf\n", false, "", ""},
        {"[service]\nState_Id = Alpha\nconfig_file = s.conf\n", false, "", ""},
        {"[service]\nstate_id = Alpha\nstate_id = Beta\nconfig_file = s.conf\n", false, "", ""},
        {"[service]\nstate_id = Alpha\n", false, "", ""},
        {"[service]\nstate_id = Alpha\nconfig_file = ../s.conf\n", false, "", ""},
        {"[service]\nstate_id = Alpha\nconfig_file = .hidden\n", false, "", ""},
        {"[service]\nstate_id = Alpha\nconfig_file\n", false, "", ""},
        {"[service]\nstate_id = Alpha\nconfig_file = s.conf\nport = 1\n", false, "", ""},
        {"[service]\nstate_id = " + std::string(129, 'a') + "\nconfig_file = s\n", false, "", ""},
        {"[service]\nstate_id = Alpha\nconfig_file = s" + std::string(4096, ' '), false, "", ""},
        {std::string("[service]\nstate_id = Alpha\0\nconfig_file = s\n", 42), false, "", ""},
        {"", false, "", ""},
    };
    for (const format_case &c : cases) {
        service_autostart_config config;
        bool valid =
            zarnovm_service_autostart_parse((const uint8_t *)c.text.data(), c.text.size(), &config);
        EXPECT_EQ(valid, c.valid) << c.text;
        // The fields are compared when the text was accepted and should have been; a wrong verdict
        // has already been reported above.
        if (valid && c.valid) {
            EXPECT_STREQ(config.state_id, c.state_id);
            EXPECT_STREQ(config.config_file, c.config_file);
        }
    }
    EXPECT_TRUE(service_safe_name("_x"));
    // A hyphen is refused as the first character only: "a-b.c" is accepted in the table above.
    EXPECT_FALSE(service_safe_name("-x"));
    EXPECT_FALSE(service_safe_name("a/b"));
    // 128 characters is the longest name accepted; the table refuses 129.
    EXPECT_TRUE(service_safe_name(std::string(128, 'a').c_str()));
    EXPECT_FALSE(service_safe_name(""));
}

TEST(ServiceAutostart, BundleWithAutostartRunsThenServes) {
    scratch_dir dir;
    const std::string conf = "[service]\nstate_id = Alpha\nconfig_file = server.conf\n";
    // Puts the service's state below the scratch directory, so the test leaves the user's own
    // application data alone.
    const std::vector<std::string> environment = {"ZARNO_APP_DATA_HOME=" + dir.at("data")};
    std::string five = make_app(dir, "five.zapp", "FUNCTION Main()\n  RETURN 5\nENDFUNC\n",
                                {{conf, "service/autostart.conf"}});
    // A nonzero return ends the process with that status and the service is not started, so
    // standard error stays empty.
    process_output not_served = run_process(zarnovm_path(), {five}, environment);
    EXPECT_EQ(not_served.status, 5);
    EXPECT_EQ(not_served.err, "");

    // Returning 0 starts the service on the private state directory, which
    // holds no server.conf here.
    std::string zero =
        make_app(dir, "zero.zapp", "FUNCTION Main()\n  ? 'ran'\n  RETURN 0\nENDFUNC\n",
                 {{conf, "service/autostart.conf"}});
    process_output served = run_process(zarnovm_path(), {zero}, environment);
    EXPECT_EQ(served.out, "ran\n");
    // The path joins the data directory, the state_id and the config_file: data, Alpha,
    // server.conf. Native 2 is the system's "no such file" error.
    EXPECT_EQ(served.err, "zarno backend: cannot open backend configuration '" +
                              dir.at("data/Alpha/server.conf") +
                              "': No such file or directory [ZBE1501] (native 2)\n");
    // Main returned 0, so this 1 comes from the service that failed to start after it.
    EXPECT_EQ(served.status, 1);
    struct stat st;
    // The test never makes this directory. It exists because the run created it before looking for
    // the configuration in it.
    EXPECT_EQ(stat(dir.at("data/Alpha").c_str(), &st), 0);

    // A data directory that cannot be had stops the service with one fixed line.
    process_output no_directory =
        run_process(zarnovm_path(), {zero}, {"ZARNO_APP_DATA_HOME=relative/data"});
    EXPECT_EQ(no_directory.status, 1);
    EXPECT_EQ(no_directory.err,
              "zarnovm: cannot open the private service state directory; check application data "
              "directory permissions\n");

    // An invalid file stops the bundle before it runs.
    std::string invalid = make_app(
        dir, "invalid.zapp", "FUNCTION Main()\n  ? 'ran'\n  RETURN 0\nENDFUNC\n",
        {{"[service]\nState_Id = Alpha\nconfig_file = s.conf\n", "service/autostart.conf"}});
    process_output refused = run_process(zarnovm_path(), {invalid}, environment);
    EXPECT_EQ(refused.status, 1);
    // Main would have printed "ran", so empty output shows that the check comes before the entry.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "zarnovm: invalid service/autostart.conf; a console .zapp requires one [service] "
              "section, state_id and a config_file basename\n");

    // From memory the origin is no .zapp path, so a valid file is refused too.
    std::vector<uint8_t> image = bundle_test::read_bytes(zero);
    bundle_error error;
    // These are the bytes of the bundle that ran from its file above, so only the origin can cause
    // the refusal.
    bundle_ptr bundle(ov_bundle_open_memory(image.data(), image.size(), nullptr, &error));
    ASSERT_NE(bundle.get(), nullptr) << error.message();
    // The next call runs in this process, not in a child, so its message has to be captured from
    // the test's own standard error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(process_loaded_bundle(bundle.get(), true, false, nullptr), 1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                StartsWith("zarnovm: invalid service/autostart.conf"));
}

}  // namespace
