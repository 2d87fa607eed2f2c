// Standalone executables built by zarno_add_standalone: the embedded bundle
// runs with the arguments given, the standalone commands print their texts,
// and an executable whose embedded bundle is damaged refuses every command
// that opens it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/bundle.h"
#include "cli/cli_standalone.h"
#include "cli/standalone.h"
#include "host/support/bundle_fixtures.h"
#include "host/support/process_run.h"
#include "runtime/platform/platform.h"

namespace {

using host_test::process_output;
using host_test::run_process;
using host_test::scratch_dir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both paths are fixed by the build. kBundle names a separate bundle file whose bytes also sit
// inside kApp, so expected sizes and ids can be taken from the file and compared with what the
// executable prints.
const std::string kApp = ZARNO_STANDALONE_APP;
const std::string kBundle = ZARNO_STANDALONE_BUNDLE;

// Opens the bundle file in the test process and returns its id as hex text. The buffer has room
// for 64 characters and the terminating null, on which the conversion to std::string relies.
std::string bundle_id() {
    bundle_test::bundle_error error;
    bundle_test::bundle_ptr bundle(ov_bundle_open(kBundle.c_str(), &error));
    EXPECT_NE(bundle.get(), nullptr) << error.message();
    char id[65];
    ov_bundle_id_hex(bundle.get(), id);
    return id;
}

// The system, architecture and compiler names are read in the test process, so the text matches
// kApp when both are built for the same platform with the same compiler.
std::string version_line() {
    return std::string("zarnovm 1.1.0 (") + ov_platform_os_name() + " " + ov_platform_arch_name() +
           ", built with " + ov_platform_compiler_name() +
           "; Zarno Linux adapter / ABI-1.12-01 / GUI ABI 1.10)\n";
}

TEST(Standalone, RunsTheEmbeddedApplicationWithItsArguments) {
    struct run_case {
        std::vector<std::string> arguments;
        std::string out;
        int status;
    };
    scratch_dir dir;
    const std::string db_env = dir.at("db_env.conf");
    // The embedded program prints each argument on its own line and exits with 40 plus their
    // number: "a" and "b c" give 42, and the inner space shows that an argument is not split. The
    // launcher removes --db-env and its path, so the four words of the last case leave "x" and
    // "--help", again 42. There --help is not the first word and reaches the application.
    const run_case cases[] = {
        {{}, "", 40},
        {{"a", "b c"}, "a\nb c\n", 42},
        // Words of the normal commands are the application's arguments here.
        {{"verify"}, "verify\n", 41},
        {{"info", "x.zapp"}, "info\nx.zapp\n", 42},
        {{"--db-env", db_env}, "", 40},
        {{"x", "--db-env", db_env, "--help"}, "x\n--help\n", 42},
    };
    for (const run_case &c : cases) {
        process_output result = run_process(kApp, c.arguments);
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.arguments) << result.err;
        EXPECT_EQ(result.out, c.out) << testing::PrintToString(c.arguments);
        EXPECT_EQ(result.err, "") << testing::PrintToString(c.arguments);
    }
}

TEST(Standalone, InspectionAndInformationCommands) {
    const std::string size = std::to_string(bundle_test::read_bytes(kBundle).size());
    const std::string id = bundle_id();
    struct text_case {
        std::string argument;
        std::string out;
    };
    const text_case cases[] = {
        {"--standalone-verify", "Standalone verification OK: ELF section .zarno.zapp, bundle " +
                                    size + " bytes, id " + id + "\n"},
        {"--standalone-info",
         "Zarno standalone ELF application Echo 1.2.3\n"
         "  embedding: ELF section .zarno.zapp\n"
         "  embedded bundle bytes: " +
             size +
             "\n"
             "  kind: console\n"
             "  entry: echo_args::Main\n"
             "  target: macos-arm64\n"
             "  portable bytecode application: yes\n"
             "  bundle id: " +
             id +
             "\n"
             "  launcher integrity: unsigned ELF executable\n"
             "  bundle integrity: verified Zarno .zapp identity and entry hashes\n"},
        {"--engine",
         "dedicated-bytecode-dispatch\nZarnoVM ABI 1.12; embedded format ELF .zarno.zapp\n"},
        {"engine",
         "dedicated-bytecode-dispatch\nZarnoVM ABI 1.12; embedded format ELF .zarno.zapp\n"},
        {"--version", version_line()},
        {"-h",
         "Zarno standalone Linux application\n\nUsage:\n  application\n"
         "  application --standalone-info\n  application --standalone-verify\n"
         "  application --version\n\nWeb GUI diagnostic options:\n"
         "  --no-browser --no-url --port N --timeout-ms N --keep-running --trace\n\n"
         "Database configuration:\n  --db-env PATH\n"},
    };
    for (const text_case &c : cases) {
        process_output result = run_process(kApp, {c.argument});
        EXPECT_EQ(result.status, 0) << c.argument << result.err;
        EXPECT_EQ(result.out, c.out) << c.argument;
        EXPECT_EQ(result.err, "") << c.argument;
    }
    // Only the heading is compared, so the text after it may change without breaking this test.
    process_output providers = run_process(kApp, {"providers"});
    EXPECT_EQ(providers.status, 0);
    EXPECT_THAT(providers.out, StartsWith("Zarno Linux Phase 8 providers\n"));
}

// The executable with one byte of its embedded bundle changed: the archive's
// digest no longer holds.
std::string damaged_copy(const scratch_dir &dir) {
    std::vector<uint8_t> executable = bundle_test::read_bytes(kApp);
    std::vector<uint8_t> bundle = bundle_test::read_bytes(kBundle);
    // The search needs the whole bundle to lie in the executable as one unbroken run of bytes; a
    // compressed or split copy would not be found.
    auto at = std::search(executable.begin(), executable.end(), bundle.begin(), bundle.end());
    EXPECT_NE(at, executable.end()) << "the bundle is not in the executable";
    // Leaves before the end iterator is indexed. The failure is already recorded, and the returned
    // path still names an executable.
    if (at == executable.end())
        return kApp;
    // Changes the byte eight places before the bundle's end: offset 992 of a 1000-byte bundle. XOR
    // with a nonzero value cannot leave the byte as it was, and the file keeps its length, so the
    // rest of the executable stays in place.
    at[(std::ptrdiff_t)bundle.size() - 8] ^= 0x5A;
    std::string path = dir.at("damaged");
    bundle_test::write_bytes(path, executable);
    EXPECT_EQ(chmod(path.c_str(), 0700), 0);
    return path;
}

TEST(Standalone, DamagedBundleRefusesEveryCommandThatOpensIt) {
    scratch_dir dir;
    const std::string damaged = damaged_copy(dir);
    // The empty list is a run without arguments, which would start the application. Words such as
    // "verify" and "a" belong to the application, so they too need the bundle opened first.
    const std::vector<std::vector<std::string>> refused = {
        {}, {"a"}, {"--standalone-info"}, {"--standalone-verify"}, {"verify"}, {"a", "b"}};
    for (const auto &arguments : refused) {
        process_output result = run_process(damaged, arguments);
        EXPECT_EQ(result.status, 1) << testing::PrintToString(arguments);
        EXPECT_EQ(result.out, "") << testing::PrintToString(arguments);
        EXPECT_THAT(result.err, StartsWith("bundle: error OVA8009"))
            << testing::PrintToString(arguments);
    }
    // These commands must still work on the damaged copy, so they have to be handled before the
    // bundle is opened.
    for (const char *argument :
         {"--help", "-h", "--version", "--engine", "engine", "--providers", "providers"}) {
        process_output result = run_process(damaged, {argument});
        EXPECT_EQ(result.status, 0) << argument << result.err;
        EXPECT_EQ(result.err, "") << argument;
    }
}

TEST(Standalone, PlainBuildsHaveNoEmbeddedBundle) {
    // Starts with a non-null pointer and size 1, so the checks below prove that a failed lookup
    // clears the view instead of leaving it untouched.
    zarno_embedded_bundle_view view = {reinterpret_cast<const uint8_t *>("x"), 1};
    EXPECT_FALSE(zarno_macos_current_embedded_bundle(&view));
    EXPECT_EQ(view.data, nullptr);
    EXPECT_EQ(view.size, 0u);
    EXPECT_FALSE(zarno_macos_current_embedded_bundle(nullptr));
    testing::internal::CaptureStderr();
    EXPECT_EQ(embedded_verify(&view), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zarnovm: the current executable has no embedded Zarno application\n");
}

// A bundle held in memory stands in for the section: its origin is this
// executable, so a service autostart file is refused before anything runs.
TEST(Standalone, EmbeddedBundleIsCheckedAndItsOriginIsTheExecutable) {
    std::vector<uint8_t> image = bundle_test::read_bytes(kBundle);
    // The view points into image and owns nothing, so image must outlive it and must not be
    // resized. The byte changed further down is seen through this same view.
    zarno_embedded_bundle_view view = {image.data(), image.size()};
    ov_bundle *bundle = open_embedded_bundle(&view);
    ASSERT_NE(bundle, nullptr);
    char self[4096];
    ASSERT_TRUE(ov_platform_executable_path(self, sizeof self));
    EXPECT_STREQ(ov_bundle_origin(bundle), self);
    EXPECT_TRUE(verify_loaded_embedded_bundle(bundle));
    ov_bundle_close(bundle);

    // Flips the lowest bit of the middle byte, offset 500 of 1000. Only the start of the error
    // code is compared, so the test does not depend on which check notices the change.
    image[image.size() / 2] ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_embedded_bundle(&view), nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), StartsWith("bundle: error OVA80"));
}

// A web-gui application reads every argument as a web option; this build's web
// host answers that it is not part of it, which ends a run that got that far.
TEST(Standalone, WebApplicationOptions) {
    auto metadata = bundle_test::console_metadata();
    std::vector<bundle_test::image_entry> entries = {bundle_test::module_entry("app")};
    bundle_test::make_web_application(metadata, entries);
    metadata["web.exit-on-disconnect"] = "false";
    std::vector<uint8_t> image = bundle_test::application_image(metadata, entries);
    zarno_embedded_bundle_view view = {image.data(), image.size()};
    struct option_case {
        std::vector<std::string> arguments;
        int status;
        std::string err;  // prefix
    };
    // Option errors give status 2; status 1 with a web error means the options were accepted and
    // the run reached the web host. --no-url takes no value, so in the third case --port is the
    // last word and lacks one. 70000 is above the highest port, 65535, while 4294967295, the
    // largest unsigned 32-bit number, is accepted as a timeout.
    const option_case cases[] = {
        {{"--verify"}, 2, "application: unsupported option '--verify'\n"},
        {{"verify"}, 2, "application: unsupported option 'verify'\n"},
        {{"--no-url", "--port"}, 2, "application: --port requires a value\n"},
        {{"--port", "70000"}, 2, "application: invalid numeric value '70000'\n"},
        {{"--timeout-ms", ""}, 2, "application: invalid numeric value ''\n"},
        {{"--port", "8080", "--timeout-ms", "4294967295", "--trace", "--keep-running"},
         1,
         "web: error OVW80"},
    };
    for (const option_case &c : cases) {
        // Builds a C argument vector with the program name as word 0. For two arguments words
        // holds 3 entries and argv 4, the last being the closing null, which the count passed on
        // leaves out. The pointers refer to the strings in words, so words must not change once
        // they are taken.
        std::vector<std::string> words = {"application"};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        int status = zarnovm_standalone_dispatch(&view, (int)words.size(), argv.data());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status) << testing::PrintToString(c.arguments);
        EXPECT_THAT(err, StartsWith(c.err)) << testing::PrintToString(c.arguments);
    }
}

}  // namespace
