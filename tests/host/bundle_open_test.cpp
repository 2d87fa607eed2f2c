// Opening bundles: a created bundle opens with every accessor agreeing with
// what was given; the reader's metadata rules, each broken alone, give their
// own status, code and message; archive failures keep the archive's code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/archive.h"
#include "host/bundle.h"
#include "host/bundle_internal.h"
#include "host/support/archive_images.h"
#include "host/support/bundle_fixtures.h"
#include "host/support/package_fixtures.h"
#include "host/support/process_run.h"
#include "runtime/platform/platform.h"

namespace {

using bundle_test::bundle_error;
using bundle_test::bundle_ptr;
using bundle_test::image_entry;
using host_test::scratch_dir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using metadata_map = std::map<std::string, std::string>;

// One bundle is checked four ways: through the accessors, by opening its container as an archive,
// by extracting an entry, and by opening its bytes from memory. The expected values come from the
// three option strings and from the module file compiled here, so the written bundle is compared
// with its inputs rather than with itself.
TEST(BundleOpen, CreatedBundleRoundTrips) {
    scratch_dir dir;
    bundle_test::compile_module(dir.at("app.zbc"), "FUNCTION Main()\n  RETURN 0\nENDFUNC\n");
    bundle_test::bundle_options options("Hello", "2.3.4", "app");
    options.module(dir.at("app.zbc"));
    bundle_test::create_bundle(options, dir.at("hello.zapp"));

    bundle_error error;
    bundle_ptr bundle(ov_bundle_open(dir.at("hello.zapp").c_str(), &error));
    ASSERT_NE(bundle.get(), nullptr) << error.message();
    // This is a borrowed pointer: the smart pointer keeps ownership, so b must not be used after
    // bundle goes out of scope.
    const ov_bundle *b = bundle.get();
    EXPECT_EQ(std::string(ov_bundle_origin(b)), dir.at("hello.zapp"));
    EXPECT_STREQ(ov_bundle_application_name(b), "Hello");
    EXPECT_STREQ(ov_bundle_application_version(b), "2.3.4");
    EXPECT_STREQ(ov_bundle_entry_module(b), "app");
    // The options name an application, a version and a module but no routine, kind or target. The
    // values expected from here to the architecture are therefore filled in on the way, and a
    // changed default would show up here.
    EXPECT_STREQ(ov_bundle_entry_routine(b), "Main");
    EXPECT_STREQ(ov_bundle_application_kind(b), "console");
    EXPECT_STREQ(ov_bundle_target_operating_system(b), "macos");
    EXPECT_STREQ(ov_bundle_target_architecture(b), "arm64");
    // A setting that does not apply reads back as an empty string. EXPECT_STREQ tells "" from a
    // null pointer, so these lines also pin that callers may use the result without a null test.
    EXPECT_STREQ(ov_bundle_gui_main_form(b), "");
    EXPECT_STREQ(ov_bundle_web_entry_resource(b), "");
    EXPECT_FALSE(ov_bundle_web_open_browser(b));
    EXPECT_EQ(ov_bundle_required_capabilities(b), 0u);
    // The target is macos/arm64, yet the bundle counts as runnable on whatever host executes this:
    // it holds one module and no native entry. PortabilityDecidesWhereABundleRuns covers the other
    // combinations.
    EXPECT_TRUE(ov_bundle_is_portable(b));
    EXPECT_TRUE(ov_bundle_can_run_on_current_platform(b));
    EXPECT_FALSE(ov_bundle_is_signed(b));
    EXPECT_STREQ(ov_bundle_signer_name(b), "");
    EXPECT_FALSE(bundle_has_database_components(b));

    // ASSERT stops here on a wrong count, because the lines below read entry 0 and treat index 1
    // as the first one out of range.
    ASSERT_EQ(ov_bundle_entry_count(b), 1u);
    ov_bundle_entry_info info;
    ASSERT_TRUE(ov_bundle_entry_at(b, 0, &info));
    EXPECT_STREQ(info.path, "modules/app.zbc");
    EXPECT_EQ(info.kind, OV_BUNDLE_ENTRY_MODULE);
    EXPECT_EQ(info.attributes, 0u);
    uint64_t size = 0;
    const uint8_t *data = ov_bundle_entry_data(b, 0, &size);
    std::vector<uint8_t> module = bundle_test::read_bytes(dir.at("app.zbc"));
    // The comparison copies size bytes from the returned pointer, so it checks the reported length
    // as well as the content.
    EXPECT_EQ(std::vector<uint8_t>(data, data + size), module);
    // info and size still hold entry 0's values from the calls above. A refused index has to
    // overwrite them, path with null and size with 0, so that a caller who ignores the result does
    // not go on with the previous entry.
    EXPECT_FALSE(ov_bundle_entry_at(b, 1, &info));
    EXPECT_EQ(info.path, nullptr);
    EXPECT_EQ(ov_bundle_entry_data(b, 1, &size), nullptr);
    EXPECT_EQ(size, 0u);

    // The metadata the builder wrote, read through the container.
    ov_archive *archive = ov_archive_open_file(dir.at("hello.zapp").c_str(), 2, nullptr);
    // This is a second, independent handle on the same file. It is a raw pointer, so nothing below
    // may return before ov_archive_free without leaking it; the checks that follow are EXPECTs for
    // that reason to hold.
    ASSERT_NE(archive, nullptr);
    EXPECT_STREQ(ov_archive_metadata_get(archive, "archive.version"), "1.1");
    EXPECT_STREQ(ov_archive_metadata_get(archive, "module.count"), "1");
    EXPECT_STREQ(ov_archive_metadata_get(archive, "required.capabilities"), "0");
    // An id prints as 64 hex digits, and the 65th byte holds the terminating zero.
    char archive_id[65];
    char bundle_id[65];
    ov_archive_id_hex(archive, archive_id);
    ov_bundle_id_hex(b, bundle_id);
    // A bundle has no id of its own: it reports the id of the archive that contains it.
    EXPECT_STREQ(bundle_id, archive_id);
    ov_archive_free(archive);

    // Extraction writes the entry's bytes; a bad index is refused.
    ASSERT_TRUE(ov_bundle_extract_entry(b, 0, dir.at("out/app.zbc").c_str(), &error));
    EXPECT_EQ(bundle_test::read_bytes(dir.at("out/app.zbc")), module);
    // The bundle has one entry, so 7 is out of range. The same error object served the successful
    // calls before, and it must now carry the bundle's own code instead of an archive code.
    EXPECT_FALSE(ov_bundle_extract_entry(b, 7, dir.at("x").c_str(), &error));
    EXPECT_EQ(error.code(), "OVBND9001");
    EXPECT_EQ(error.message(), "valid bundle entry is required");

    // Opened from memory: same bundle, the memory origin.
    std::vector<uint8_t> image = bundle_test::read_bytes(dir.at("hello.zapp"));
    // A null origin selects the placeholder name checked below. image is declared before
    // from_memory, so it is destroyed after it and the bytes stay valid for as long as the bundle
    // is open.
    bundle_ptr from_memory(ov_bundle_open_memory(image.data(), image.size(), nullptr, &error));
    ASSERT_NE(from_memory.get(), nullptr) << error.message();
    EXPECT_STREQ(ov_bundle_origin(from_memory.get()), "<memory-application>");
}

// Accessors accept a null bundle and answer with the neutral value of their type: an empty string,
// a null pointer, zero or false.
TEST(BundleOpen, NullBundleAccessorsGiveEmptyValues) {
    // The buffer starts as "x" so that a call that returns without writing is noticed; the
    // function has to store the terminating zero itself.
    char id[65] = "x";
    ov_bundle_id_hex(nullptr, id);
    EXPECT_STREQ(id, "");
    EXPECT_STREQ(ov_bundle_application_kind(nullptr), "");
    EXPECT_STREQ(ov_bundle_origin(nullptr), "");
    EXPECT_EQ(ov_bundle_id(nullptr), nullptr);
    EXPECT_EQ(ov_bundle_entry_count(nullptr), 0u);
    EXPECT_FALSE(ov_bundle_can_run_on_current_platform(nullptr));
    // There is no result to compare here: the check is that closing null returns normally.
    ov_bundle_close(nullptr);
}

// One row of the rule table. change edits a valid console bundle in place before it is packed, and
// the remaining fields say how opening must end. With status 0 the code and message are not looked
// at.
struct rule_case {
    const char *name;
    // Most rows take the entries as auto &, which makes the lambda generic; storing it in this
    // function type fixes the parameter to the vector of image_entry.
    std::function<void(metadata_map &, std::vector<image_entry> &)> change;
    uint32_t status;  // 0: opens
    const char *code;
    const char *message;  // prefix of the message
};

// Several rules share each of these texts, so a message alone does not tell which rule fired. The
// case name printed on failure does.
const char kMetadata[] = "application bundle metadata is incomplete or inconsistent";
const char kGui[] = "GUI application metadata is incomplete or inconsistent";
const char kWeb[] = "web-gui application metadata is incomplete or inconsistent";
const char kModules[] =
    "bundle module set, entry module, count, or capabilities do not match metadata";

// Adds the key or overwrites it. Setting "" leaves the key present with an empty value, which is a
// different input from erasing it; the table has both forms for application.kind.
void set(metadata_map &m, const char *key, const char *value) {
    m[key] = value;
}

// Turns the console bundle into a gui bundle that passes the metadata rules.
void make_gui(metadata_map &m, std::vector<image_entry> &e) {
    // The archive version is left at its base value, with which the "gui form invalid" case gets
    // past the metadata rules and as far as the form itself.
    m["application.kind"] = "gui";
    m["required.capabilities"] = "64";
    m["gui.main-form"] = "MainForm";
    m["gui.main-resource"] = "resources/main.zres";
    m["gui.descriptor-resource"] = "resources/gui.txt";
    m["gui.backend"] = "auto";
    m["gui.headless-fallback"] = "true";
    m["gui.trace-events"] = "false";
    // The entry exists, so the reference to it holds, but its content does not parse as a form. A
    // bundle from this helper therefore fails at the form unless an earlier rule stops it.
    e.push_back(bundle_test::resource_entry("resources/main.zres", "not a form"));
    // A header without further lines would not satisfy the rule in GuiDescriptorRule, yet "gui
    // form invalid" expects the form's message, so the form has to be checked before the
    // descriptor. This entry must also stay last, because "gui resource missing" removes it with
    // pop_back.
    e.push_back(bundle_test::resource_entry("resources/gui.txt", "ORVEL-GUI-APPLICATION 1.0\n"));
}

// Extends the plain web application with the form keys and raises the archive version to 1.3,
// since the same metadata on 1.2 is refused. The form resource is present but unreadable as a
// form, so the unchanged result ends in the form error.
void make_web_form(metadata_map &m, std::vector<image_entry> &e) {
    bundle_test::make_web_application(m, e);
    m["archive.version"] = "1.3";
    m["web.main-form"] = "MainForm";
    m["web.main-resource"] = "resources/web/main.zres";
    m["web.slots-module"] = "app";
    m["web.form-bridge-version"] = "1.0";
    e.push_back(bundle_test::resource_entry("resources/web/main.zres", "not a form"));
}

// Each row changes a bundle that would otherwise open, so a failure can be put down to that one
// change. Rows expecting success mark the edge of a rule: for a console bundle, archive versions
// 1.0 and 1.3 open and 1.4 does not.
TEST(BundleOpen, MetadataRulesEachGiveTheirFailure) {
    const uint32_t kCorrupt = OV_BUNDLE_CORRUPT;
    const uint32_t kModule = OV_BUNDLE_INVALID_MODULE;
    // For numbers, "001" as a module count reads as 1, while a leading blank or plus sign is
    // refused. The value 18446744073709551616 is one more than 64 bits can hold, so it must be
    // refused as well instead of wrapping round to 0.
    std::vector<rule_case> cases = {
        {"valid", [](metadata_map &, auto &) {}, 0, "", ""},
        {"kind absent", [](metadata_map &m, auto &) { m.erase("application.kind"); }, 0, "", ""},
        {"kind empty", [](metadata_map &m, auto &) { set(m, "application.kind", ""); }, 0, "", ""},
        {"version 1.0", [](metadata_map &m, auto &) { set(m, "archive.version", "1.0"); }, 0, "",
         ""},
        {"version 1.3", [](metadata_map &m, auto &) { set(m, "archive.version", "1.3"); }, 0, "",
         ""},
        {"version 1.4", [](metadata_map &m, auto &) { set(m, "archive.version", "1.4"); }, kCorrupt,
         "OVBND9004", kMetadata},
        {"archive kind", [](metadata_map &m, auto &) { set(m, "archive.kind", "package"); },
         kCorrupt, "OVBND9004", kMetadata},
        {"empty name", [](metadata_map &m, auto &) { set(m, "application.name", ""); }, kCorrupt,
         "OVBND9004", kMetadata},
        {"loose version", [](metadata_map &m, auto &) { set(m, "application.version", "1.0"); },
         kCorrupt, "OVBND9004", kMetadata},
        {"no entry module", [](metadata_map &m, auto &) { m.erase("application.entry-module"); },
         kCorrupt, "OVBND9004", kMetadata},
        {"empty entry", [](metadata_map &m, auto &) { set(m, "application.entry", ""); }, kCorrupt,
         "OVBND9004", kMetadata},
        {"unknown kind", [](metadata_map &m, auto &) { set(m, "application.kind", "cli"); },
         kCorrupt, "OVBND9004", kMetadata},
        {"system case", [](metadata_map &m, auto &) { set(m, "target.os", "Linux"); }, kCorrupt,
         "OVBND9004", kMetadata},
        {"architecture", [](metadata_map &m, auto &) { set(m, "target.arch", "amd64"); }, kCorrupt,
         "OVBND9004", kMetadata},
        // Capability texts: one number however many leading zeros; nothing else.
        {"capabilities 064",
         [](metadata_map &m, auto &e) {
             set(m, "required.capabilities", "064");
             // The module has to declare the same capability for the bundle to open, so this row
             // also proves the base: "064" is decimal 64. Read as octal it would be 52, which does
             // not agree with the module.
             e[0] = bundle_test::module_entry("app", 64);
         },
         0, "", ""},
        {"capabilities blank",
         [](metadata_map &m, auto &) { set(m, "required.capabilities", " 0"); }, kCorrupt,
         "OVBND9004", kMetadata},
        {"capabilities plus",
         [](metadata_map &m, auto &) { set(m, "required.capabilities", "+0"); }, kCorrupt,
         "OVBND9004", kMetadata},
        {"capabilities 2^64",
         [](metadata_map &m, auto &) { set(m, "required.capabilities", "18446744073709551616"); },
         kCorrupt, "OVBND9004", kMetadata},
        {"capabilities empty", [](metadata_map &m, auto &) { set(m, "required.capabilities", ""); },
         kCorrupt, "OVBND9004", kMetadata},
        {"capabilities undeclared",
         [](metadata_map &, auto &e) { e[0] = bundle_test::module_entry("app", 64); }, kModule,
         "OVBND9006", kModules},
        // The module set.
        {"duplicate names in case",
         [](metadata_map &m, auto &e) {
             set(m, "module.count", "2");
             // The count is raised to 2 along with the second module, so the count rule holds and
             // the clash between "app" and "App" is what remains. Module names are compared
             // without regard to case.
             e.push_back(bundle_test::module_entry("App"));
         },
         kModule, "OVBND9006", "module 'app' appears more than once in the application bundle"},
        {"entry module in other case",
         [](metadata_map &m, auto &e) {
             set(m, "application.entry-module", "MAIN");
             // The metadata asks for MAIN and the module is called main. The bundle opens, so the
             // entry module is looked up without regard to case too.
             e[0] = bundle_test::module_entry("main");
         },
         0, "", ""},
        {"count 0 without modules",
         [](metadata_map &m, auto &e) {
             set(m, "module.count", "0");
             // Count and module set agree at zero here, which leaves the entry module named by the
             // metadata without a match. An empty set is not a valid bundle.
             e.clear();
         },
         kModule, "OVBND9006", kModules},
        {"count too high", [](metadata_map &m, auto &) { set(m, "module.count", "2"); }, kModule,
         "OVBND9006", kModules},
        {"count with zeros", [](metadata_map &m, auto &) { set(m, "module.count", "001"); }, 0, "",
         ""},
        {"count absent", [](metadata_map &m, auto &) { m.erase("module.count"); }, kModule,
         "OVBND9006", kModules},
        {"entry module missing",
         [](metadata_map &m, auto &) { set(m, "application.entry-module", "other"); }, kModule,
         "OVBND9006", kModules},
        {"broken module", [](metadata_map &, auto &e) { e[0].bytes.resize(40); }, kModule,
         "OVBND9006", "invalid bundle module 'modules/app.zbc': "},
        // GUI kinds: archive versions, references, the form and the capability.
        {"gui on 1.3",
         [](metadata_map &m, auto &e) {
             // A console bundle opens on version 1.3, but a gui bundle does not: which archive
             // versions are accepted depends on the application kind.
             make_gui(m, e);
             set(m, "archive.version", "1.3");
         },
         kCorrupt, "OVBND9004", kGui},
        {"gui backend",
         [](metadata_map &m, auto &e) {
             // The helper runs first because it writes gui.backend itself; in the other order its
             // "auto" would undo the broken value. The same holds for the flag in the next row.
             make_gui(m, e);
             set(m, "gui.backend", "wayland");
         },
         kCorrupt, "OVBND9004", kGui},
        {"gui flag",
         [](metadata_map &m, auto &e) {
             // Flags are compared exactly, so "TRUE" is not taken for "true".
             make_gui(m, e);
             set(m, "gui.trace-events", "TRUE");
         },
         kCorrupt, "OVBND9004", kGui},
        {"gui resource missing",
         [](metadata_map &m, auto &e) {
             make_gui(m, e);
             // Drops resources/gui.txt, the entry make_gui adds last, while the metadata still
             // refers to it. The form entry stays, so one missing resource is enough to refuse the
             // bundle.
             e.pop_back();
         },
         kCorrupt, "OVBND9004", "GUI application resources referenced by metadata are missing"},
        {"gui form invalid", [](metadata_map &m, auto &e) { make_gui(m, e); }, kCorrupt,
         "OVBND9004", "invalid GUI main form resource 'resources/main.zres': "},
        {"web on 1.1",
         [](metadata_map &m, auto &e) {
             bundle_test::make_web_application(m, e);
             set(m, "archive.version", "1.1");
         },
         kCorrupt, "OVBND9004", kWeb},
        {"web", [](metadata_map &m, auto &e) { bundle_test::make_web_application(m, e); }, 0, "", ""},
        {"web bare prefix",
         [](metadata_map &m, auto &e) {
             // The path has the right folder but no file name after it. It is refused by the
             // metadata rule, before the entries are searched; compare "web style missing", where
             // a complete path gives the missing-resource message.
             bundle_test::make_web_application(m, e);
             set(m, "web.style-resource", "resources/web/");
         },
         kCorrupt, "OVBND9004", kWeb},
        {"web half bridge",
         [](metadata_map &m, auto &e) {
             // A bridge needs its module and its routine together. Here the routine is absent;
             // KindsAndFlagsReadBack sets both and the bundle opens.
             bundle_test::make_web_application(m, e);
             set(m, "web.bridge-module", "app");
         },
         kCorrupt, "OVBND9004", kWeb},
        {"web launch mode",
         [](metadata_map &m, auto &e) {
             bundle_test::make_web_application(m, e);
             set(m, "web.launch-mode", "window");
         },
         kCorrupt, "OVBND9004", kWeb},
        {"web resource missing",
         [](metadata_map &m, auto &e) {
             bundle_test::make_web_application(m, e);
             // Relies on make_web_application adding a resource that the metadata names as its
             // last entry. A helper that appended something else at the end would make this row
             // test a different rule.
             e.pop_back();
         },
         kCorrupt, "OVBND9004", "web-gui resources referenced by metadata are missing"},
        {"web style missing",
         [](metadata_map &m, auto &e) {
             bundle_test::make_web_application(m, e);
             set(m, "web.style-resource", "resources/web/style.css");
         },
         kCorrupt, "OVBND9004", "web-gui resources referenced by metadata are missing"},
        {"web without capability",
         [](metadata_map &m, auto &e) {
             // The missing capability has a message of its own, unlike the other web metadata
             // rules, so a bundle that asks for too little can be told from one with broken keys.
             bundle_test::make_web_application(m, e);
             set(m, "required.capabilities", "0");
         },
         kCorrupt, "OVBND9004", "web-gui bundle does not declare the GUI capability"},
        {"web form on 1.2",
         [](metadata_map &m, auto &e) {
             // The helper sets version 1.3, so the lower version must be written after it. A plain
             // web application is accepted at the version its own helper leaves.
             make_web_form(m, e);
             set(m, "archive.version", "1.2");
         },
         kCorrupt, "OVBND9004", kWeb},
        {"web form incomplete",
         [](metadata_map &m, auto &e) {
             // One blank form key is enough to refuse the group, although the main form, its
             // resource and the bridge version are still given.
             make_web_form(m, e);
             set(m, "web.slots-module", "");
         },
         kCorrupt, "OVBND9004", kWeb},
        {"web form invalid", [](metadata_map &m, auto &e) { make_web_form(m, e); }, kCorrupt,
         "OVBND9004", "invalid web main form resource 'resources/web/main.zres': "},
    };
    for (const rule_case &c : cases) {
        // Metadata and entries are built anew for each row, so no change leaks into the next one.
        // Entry 0 is the module "app", which the rows that write to e[0] depend on.
        metadata_map metadata = bundle_test::console_metadata();
        std::vector<image_entry> entries = {bundle_test::module_entry("app")};
        c.change(metadata, entries);
        // The image is packed after the change, so its checksums fit the altered entries. That is
        // why a module cut to 40 bytes is reported as an invalid module and not as an archive
        // checksum failure.
        std::vector<uint8_t> image = bundle_test::application_image(metadata, entries);
        bundle_error error;
        bundle_ptr bundle(ov_bundle_open_memory(image.data(), image.size(), "case.zapp", &error));
        // Rows that must open end here; the error record is used just to explain an unexpected
        // refusal. EXPECT rather than ASSERT lets the remaining rows run after a failure.
        if (c.status == 0) {
            EXPECT_NE(bundle.get(), nullptr) << c.name << ": " << error.message();
            continue;
        }
        EXPECT_EQ(bundle.get(), nullptr) << c.name;
        EXPECT_EQ(error.status(), c.status) << c.name;
        EXPECT_EQ(error.code(), c.code) << c.name;
        // A prefix is compared because the module and form messages end in a colon followed by the
        // detail from the module or form reader.
        EXPECT_THAT(error.message(), StartsWith(c.message)) << c.name;
    }
}

// Reads the web settings back as typed values: texts as strings, flags as booleans and the
// capabilities as a number. Bridge module and routine are added together, since one without the
// other is refused.
TEST(BundleOpen, KindsAndFlagsReadBack) {
    metadata_map metadata = bundle_test::console_metadata();
    std::vector<image_entry> entries = {bundle_test::module_entry("app")};
    bundle_test::make_web_application(metadata, entries);
    metadata["web.bridge-module"] = "app";
    metadata["web.bridge-routine"] = "Bridge";
    std::vector<uint8_t> image = bundle_test::application_image(metadata, entries);
    bundle_error error;
    bundle_ptr bundle(ov_bundle_open_memory(image.data(), image.size(), "web.zapp", &error));
    ASSERT_NE(bundle.get(), nullptr) << error.message();
    const ov_bundle *b = bundle.get();
    EXPECT_STREQ(ov_bundle_application_kind(b), "web-gui");
    // The two kinds exclude each other: a web-gui application does not also answer as a gui
    // application, although it declares the same capability value, 64.
    EXPECT_TRUE(ov_bundle_is_web_gui_application(b));
    EXPECT_FALSE(ov_bundle_is_gui_application(b));
    EXPECT_FALSE(ov_bundle_web_open_browser(b));
    EXPECT_TRUE(ov_bundle_web_exit_on_disconnect(b));
    EXPECT_FALSE(ov_bundle_web_has_form_runtime(b));
    EXPECT_STREQ(ov_bundle_web_bridge_routine(b), "Bridge");
    EXPECT_STREQ(ov_bundle_web_style_resource(b), "");
    EXPECT_EQ(ov_bundle_required_capabilities(b), 64u);
}

// Two answers are checked side by side. Portable depends on whether the bundle has a native entry,
// and runnable follows from that or from a target that fits the host.
TEST(BundleOpen, PortabilityDecidesWhereABundleRuns) {
    struct portability_case {
        const char *os;
        const char *arch;
        bool native;
        bool portable;
        bool runs;
    };
    // The host's own names are asked for at run time, so the matching rows fit the machine that
    // runs the test.
    const char *host_os = ov_platform_os_id();
    const char *host_arch = ov_platform_arch_name();
    // Picks an architecture that differs from the host's: x86_64 on an arm64 host, and arm64 on
    // any other.
    const char *other_arch = std::string(host_arch) == "arm64" ? "x86_64" : "arm64";
    // In the first row nothing is native, so a windows target runs anywhere. The target
    // "portable"/"any" runs with a native entry but is still not reported as portable. "portable"
    // with the other architecture does not run, so the system wildcard does not cover the
    // architecture.
    const portability_case cases[] = {
        {"windows", "x86_64", false, true, true},  {"windows", "x86_64", true, false, false},
        {host_os, host_arch, true, false, true},   {"portable", "any", true, false, true},
        {host_os, other_arch, true, false, false}, {"portable", other_arch, true, false, false},
    };
    for (const portability_case &c : cases) {
        metadata_map metadata = bundle_test::console_metadata();
        metadata["target.os"] = c.os;
        metadata["target.arch"] = c.arch;
        std::vector<image_entry> entries = {bundle_test::module_entry("app")};
        // Three bytes are no real library, and the bundle still opens: it is the entry's kind that
        // counts here, not its content.
        if (c.native)
            entries.push_back({"native/x/lib.so", OV_BUNDLE_ENTRY_NATIVE, {1, 2, 3}});
        std::vector<uint8_t> image = bundle_test::application_image(metadata, entries);
        bundle_error error;
        bundle_ptr bundle(ov_bundle_open_memory(image.data(), image.size(), "p.zapp", &error));
        ASSERT_NE(bundle.get(), nullptr) << error.message();
        EXPECT_EQ(ov_bundle_is_portable(bundle.get()), c.portable) << c.os << c.arch << c.native;
        EXPECT_EQ(ov_bundle_can_run_on_current_platform(bundle.get()), c.runs)
            << c.os << "-" << c.arch << " native " << c.native;
    }
}

// Failures found while reading the archive come out with the archive's OVA code, while the status
// is translated into a bundle status.
TEST(BundleOpen, ArchiveFailuresKeepTheArchiveCode) {
    scratch_dir dir;
    bundle_error error;
    EXPECT_EQ(ov_bundle_open(dir.at("missing.zapp").c_str(), &error), nullptr);
    EXPECT_EQ(error.status(), OV_BUNDLE_IO_ERROR);
    EXPECT_EQ(error.code(), "OVA8002");

    std::vector<uint8_t> image = bundle_test::application_image(bundle_test::console_metadata(),
                                                                {bundle_test::module_entry("app")});
    // XOR with 0xFF flips all eight bits, so the byte is certain to change whatever it was.
    image[image.size() - 10] ^= 0xFF;  // inside the module's bytes: its digest no longer holds
    EXPECT_EQ(ov_bundle_open_memory(image.data(), image.size(), "x.zapp", &error), nullptr);
    EXPECT_EQ(error.status(), OV_BUNDLE_CORRUPT);
    EXPECT_EQ(error.code(), "OVA8009");
    // With the archive id made to fit again, the module's own digest still refuses it: the
    // modules are loaded under the digest checked here and never hashed again.
    archive_test::reseal(image);
    EXPECT_EQ(ov_bundle_open_memory(image.data(), image.size(), "x.zapp", &error), nullptr);
    EXPECT_EQ(error.status(), OV_BUNDLE_CORRUPT);
    EXPECT_EQ(error.code(), "OVA8009");
    // Both damaged images give status corrupt and code OVA8009. The message is what shows that,
    // after resealing, the entry's digest is the one that fails.
    EXPECT_EQ(error.message(), "entry checksum mismatch for 'modules/app.zbc'");

    std::string package = package_test::make_package(dir.path(), "lib.zpkg", "lib", "1.0.0");
    // A package is a well-formed archive of another type, so it fails as a bad format at the
    // archive level. A bundle whose archive.kind merely says "package" gets further and fails with
    // OVBND9004.
    EXPECT_EQ(ov_bundle_open(package.c_str(), &error), nullptr);
    EXPECT_EQ(error.status(), OV_BUNDLE_BAD_FORMAT);
    EXPECT_EQ(error.code(), "OVA8004");
}

TEST(BundleOpen, ErrorRecordPrintsCodeOffsetAndMessage) {
    bundle_error error;
    char *text = nullptr;
    size_t size = 0;
    // The stream allocates and grows the buffer behind text. Both text and size are dependable
    // after a flush or close, which is why they are read after fclose.
    FILE *stream = open_memstream(&text, &size);
    ov_bundle_error_print(&error, stream);  // status 0: nothing
    ov_bundle_error_set(&error, OV_BUNDLE_INVALID_MODULE, 12, "OVBND9006", "module '%s'", "x");
    ov_bundle_error_print(&error, stream);
    ov_bundle_error_set(&error, OV_BUNDLE_LINK_ERROR, 0, "", nullptr);
    // Removes the message to make the printer fall back on the status name. The pointer is cleared
    // as well, because the print call would otherwise read freed memory.
    free(error.record.message);
    error.record.message = nullptr;
    ov_bundle_error_print(&error, stream);
    fclose(stream);
    // The first print adds nothing. The second shows offset 12 as "at byte 12". The third has
    // offset 0, an empty code and no message, so the offset is left out, the code becomes
    // OVBND9000 and the text is the name of the status.
    EXPECT_EQ(std::string(text, size),
              "bundle: error OVBND9006 at byte 12: module 'x'\n"
              "bundle: error OVBND9000: bundle link error\n");
    // After fclose the buffer belongs to the caller and has to be released with free.
    free(text);
    EXPECT_STREQ(ov_bundle_status_name(11), "bundle capability denied");
    EXPECT_STREQ(ov_bundle_status_name(12), "unknown bundle status");
}

// The descriptor must repeat the metadata line by line, exactly once each.
TEST(BundleOpen, GuiDescriptorRule) {
    const bundle_gui_descriptor_expectation expected = {"App",  "1.0.0", "MainForm", "app.slots",
                                                        "auto", "true",  "false"};
    const std::string header = "ORVEL-GUI-APPLICATION 1.0\n";
    // The body ends without a newline, so cases can add one or append further lines. The lookups
    // by key name and the cut at the last newline below depend on this order of lines.
    const std::string body =
        "application=App\nversion=1.0.0\nmain-form=MainForm\nslots-module=app.slots\n"
        "backend=auto\nheadless-fallback=true\ntrace-events=false";
    struct descriptor_case {
        std::string text;
        bool matches;
    };
    // Values are compared exactly, including case: "application=app" does not match App. The 25
    // characters taken from the header are the full first line without its newline, with no keys
    // after it. The zero byte is added as a one-character string because a plain literal would end
    // before it.
    const descriptor_case cases[] = {
        {header + body, true},
        {header + body + "\n", true},
        {header + "# note=1\nother=x\nversion=\n" + body, true},  // other keys, empty values
        {header + body + "\nversion=1.0.0", false},               // two version lines
        {header + "version=1.0.0\r\n" + body.substr(body.find("main-form")) + "\napplication=App",
         false},                                             // a carriage return stays in the value
        {header + body.substr(0, body.rfind('\n')), false},  // trace-events missing
        {"ORVEL-GUI-APPLICATION 1.1\n" + body, false},
        {header.substr(0, 25), false},
        {header + body + std::string(1, '\0'), false},
        {header + "application=app\n" + body.substr(body.find("version")), false},
    };
    for (const descriptor_case &c : cases) {
        // Data and size are passed separately, so a zero byte inside the text is seen as part of
        // the last value and does not end the input.
        EXPECT_EQ(ov_bundle_gui_descriptor_matches((const uint8_t *)c.text.data(), c.text.size(),
                                                   &expected),
                  c.matches)
            << c.text;
    }
}

}  // namespace
