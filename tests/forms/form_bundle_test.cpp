// Bundles of the GUI kinds carry a compiled main form that the bundle reader opens and verifies:
// with a sound resource they open and pass `zarnovm verify`; a form name or slots module that
// differs from the metadata is refused with the bundle's message.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "forms/support/resource_builder.h"
#include "host/bundle.h"
#include "host/support/bundle_fixtures.h"
#include "host/support/process_run.h"

namespace {

using bundle_test::image_entry;
using metadata = std::map<std::string, std::string>;

// Compiles the spec into image bytes at the moment of the call, so a spec edited afterwards no
// longer affects the entry.
image_entry form_entry(const std::string &path, const form_test::form_spec &form) {
    return {path, OV_BUNDLE_ENTRY_RESOURCE, form_test::build_image(form)};
}

// The root window is control 0 and okButton is control 1, the index the damaged-form case edits.
// The slots module must be "app", because that is the module entry the test puts into the bundle.
form_test::form_spec main_form() {
    form_test::form_spec form;
    const uint32_t ok = form.add(0, OV_GUI_CONTROL_BUTTON, "okButton");
    form[ok].events = {form_test::bound_event("clicked", "app", "OnOk")};
    form.slots_module = "app";
    return form;
}

// The form name, backend and flags are written twice, in the metadata and in the descriptor text,
// and must be changed together. The descriptor takes its slots module from the form itself, so a
// changed slots module would stay consistent with it; a changed form name does not, since
// "MainForm" is fixed here.
void make_gui(metadata &m, std::vector<image_entry> &e, const form_test::form_spec &form) {
    m["application.kind"] = "gui";
    m["required.capabilities"] = "64";
    m["gui.main-form"] = "MainForm";
    m["gui.main-resource"] = "resources/main.zres";
    m["gui.descriptor-resource"] = "resources/gui.txt";
    m["gui.backend"] = "auto";
    m["gui.headless-fallback"] = "true";
    m["gui.trace-events"] = "false";
    e.push_back(form_entry("resources/main.zres", form));
    e.push_back(bundle_test::resource_entry(
        "resources/gui.txt",
        "ORVEL-GUI-APPLICATION 1.0\napplication=App\nversion=1.0.0\nmain-form=MainForm\n"
        "slots-module=" +
            form.slots_module + "\nbackend=auto\nheadless-fallback=true\ntrace-events=false\n"));
}

// The form is called "mainform" and its module "APP" here, while the compiled form says "MainForm"
// and "app". The plain web case still opens, so both comparisons ignore case.
void make_web(metadata &m, std::vector<image_entry> &e, const form_test::form_spec &form) {
    bundle_test::make_web_application(m, e);
    // These assignments come after the web helper so that they replace whatever it stored under
    // the same keys.
    m["archive.version"] = "1.3";
    m["web.main-form"] = "mainform";
    m["web.main-resource"] = "resources/web/main.zres";
    m["web.slots-module"] = "APP";
    m["web.form-bridge-version"] = "1.0";
    e.push_back(form_entry("resources/web/main.zres", form));
}

// One bundle variant: `change` edits the form spec, then `make` adds the metadata and entries
// around the edited form.
struct bundle_case {
    const char *name;
    void (*make)(metadata &, std::vector<image_entry> &, const form_test::form_spec &);
    void (*change)(form_test::form_spec &);
    std::string message;  // empty: opens
};

TEST(FormBundle, MainFormResourcesOpenVerifyAndMatchTheMetadata) {
    const bundle_case cases[] = {
        {"gui", make_gui, [](form_test::form_spec &) {}, ""},
        {"web-gui", make_web, [](form_test::form_spec &) {}, ""},
        {"gui form of another name", make_gui, [](form_test::form_spec &f) { f.name = "Other"; },
         "invalid GUI main form resource 'resources/main.zres': form identity or slots module "
         "does not match bundle metadata"},
        {"web form of another name", make_web, [](form_test::form_spec &f) { f.name = "Other"; },
         "invalid web main form resource 'resources/web/main.zres': form identity or slots "
         "module does not match web metadata"},
        {"web form of another slots module", make_web,
         [](form_test::form_spec &f) { f.slots_module = "app.other"; },
         "invalid web main form resource 'resources/web/main.zres': form identity or slots "
         "module does not match web metadata"},
        {"damaged gui form", make_gui,
         [](form_test::form_spec &f) { f[1].events[0].parameter_count = 2; },
         "invalid GUI main form resource 'resources/main.zres': invalid or unsorted event "
         "binding 'clicked' for control 'okButton'"},
    };
    // Shared by the cases. Only the two that open write a file, and their names, "gui" and
    // "web-gui", differ.
    host_test::scratch_dir dir;
    for (const bundle_case &c : cases) {
        SCOPED_TRACE(c.name);
        metadata m = bundle_test::console_metadata();
        std::vector<image_entry> entries = {bundle_test::module_entry("app")};
        form_test::form_spec form = main_form();
        // Must run before `make`, which compiles the form into an entry.
        c.change(form);
        c.make(m, entries, form);
        const std::vector<uint8_t> image = bundle_test::application_image(m, entries);

        bundle_test::bundle_error error;
        bundle_test::bundle_ptr bundle(
            ov_bundle_open_memory(image.data(), image.size(), "app.zapp", &error));
        // For a bundle that opens this also proves that success leaves the error message empty.
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(bundle.get() != nullptr, c.message.empty());

        // The same bytes go to disk and through the real executable, so the in-memory open and the
        // command line must agree.
        if (c.message.empty()) {
            const std::string path = dir.at(std::string(c.name) + ".zapp");
            bundle_test::write_bytes(path, image);
            const host_test::process_output run =
                host_test::run_process(host_test::zarnovm_path(), {"verify", path});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
    }
}

}  // namespace
