// Bundles built from form descriptions and sources by the build (zarno_form_bundle, through
// zarnoc): both GUI kinds pass `zarnovm verify`, and an event of the web-gui bundle's main form
// reaches its slot routine through a dispatcher on a session over the bundle's modules. The
// form commands of zarnoc compile, describe and disassemble a form and keep the widget-variable
// block of a slots source, also through a symbolic link, and refuse inputs that are no regular
// files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "forms/form_event_dispatcher.h"
#include "forms/form_resource.h"
#include "forms/support/slot_session.h"
#include "host/bundle.h"
#include "host/support/process_run.h"

namespace {

// Checks form bundles and the form commands of zarnoc mostly from the outside: programs are run as
// processes, and their exit status and exact output are compared. One test works in process
// instead, opening the web bundle, finding its main form resource and sending an event through a
// dispatcher to the slot. The bundles it opens must already stand in the build directory, while
// the command tests write into scratch directories of their own. Many expected texts follow from
// the fixture forms and sources under kData, so a change there has to be carried over here.
const std::string kBuild = ZARNO_BUILD_DIR;
const std::string kData = std::string(ZARNO_TEST_DATA) + "/forms/bundle";
// Uses kBuild, which must stay defined above it: objects in one file are initialised in the order
// of their definitions.
const std::string kZarnoc = kBuild + "/zarnoc";

// Gives an empty string when the file cannot be opened, since the iterator of a failed stream
// equals the end iterator at once. The refusal test at the end relies on this to see that no
// bundle was written.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so a process started next finds the
// whole text. An existing file is replaced; a failed write is not reported.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(FormBundleBuild, BothKindsPassVerification) {
    for (const char *name : {"greeter-web.zapp", "greeter-gui.zapp"}) {
        const host_test::process_output run = host_test::run_process(
            host_test::zarnovm_path(), {"verify", kBuild + "/tests/forms/" + name});
        EXPECT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
    }
}

// The order of teardown matters: the dispatcher goes first, then the session at the end of the
// inner block, then the resource and last the bundle, so that nothing is closed while something
// built on it is still alive.
TEST(FormBundleBuild, AnEventOfTheMainFormReachesItsSlot) {
    ov_bundle_error bundle_error;
    ov_bundle_error_init(&bundle_error);
    ov_bundle *bundle =
        ov_bundle_open((kBuild + "/tests/forms/greeter-web.zapp").c_str(), &bundle_error);
    ASSERT_NE(bundle, nullptr) << (bundle_error.message != nullptr ? bundle_error.message : "");
    ov_bundle_error_free(&bundle_error);
    EXPECT_STREQ(ov_bundle_web_main_form(bundle), "GreeterForm");
    EXPECT_STREQ(ov_bundle_web_main_resource(bundle), "resources/web/forms/GreeterForm.zres");
    EXPECT_STREQ(ov_bundle_web_slots_module(bundle), "greeter.slots");

    ov_form_resource *resource = nullptr;
    bool about = false;
    for (uint64_t i = 0; i < ov_bundle_entry_count(bundle); ++i) {
        ov_bundle_entry_info info;
        ASSERT_TRUE(ov_bundle_entry_at(bundle, i, &info));
        // Stays true once the entry was seen, whatever comes after it. AboutForm is not the main
        // form and is not opened here, but it has to be in the bundle.
        about = about || std::string(info.path) == "resources/web/forms/AboutForm.zres";
        if (std::string(info.path) == ov_bundle_web_main_resource(bundle)) {
            uint64_t size = 0;
            // Points at bytes that are not freed here; the bundle stays open until the resource
            // has been closed.
            const uint8_t *data = ov_bundle_entry_data(bundle, i, &size);
            ov_form_error error;
            ov_form_error_init(&error);
            resource = ov_form_resource_open_memory(info.path, data, size, nullptr, &error);
            // An EXPECT, so that the error is still freed below; the ASSERT after the loop then
            // ends the test, and it also catches the case where no entry had the main form's path.
            EXPECT_NE(resource, nullptr) << (error.message != nullptr ? error.message : "");
            ov_form_error_free(&error);
        }
    }
    EXPECT_TRUE(about);
    ASSERT_NE(resource, nullptr);
    {
        form_test::slot_session slots(bundle);
        ASSERT_NE(slots.session(), nullptr);
        ov_vm_session_error error;
        ov_vm_session_error_init(&error);
        ov_form_event_dispatcher *dispatcher =
            ov_form_event_dispatcher_create(slots.session(), resource, &error);
        ASSERT_NE(dispatcher, nullptr) << (error.message != nullptr ? error.message : "");

        ov_execution_context *context = ov_vm_session_context(slots.session());
        // The sender string is made between enter and leave, and the context is left again before
        // the dispatch. It is entered a second time to release the string.
        ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
        ov_value sender = ov_value_string("greetButton");
        ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
        ov_form_dispatch_result result;
        ov_form_dispatch_result_init(&result);
        EXPECT_EQ(ov_form_event_dispatcher_dispatch(dispatcher, "greetButton", "clicked", &sender,
                                                    nullptr, nullptr, &result, &error),
                  OV_VM_SESSION_OK)
            << (error.message != nullptr ? error.message : "");
        // Looked at apart from the status, to show that a routine really ran. The text it returned
        // contains the name passed as sender, so that argument arrived as well.
        EXPECT_TRUE(result.invoked);
        EXPECT_STREQ(ov_value_string_data(&result.execution.value), "hello from greetButton");
        ov_form_dispatch_result_free(&result);
        ASSERT_EQ(ov_execution_context_enter(context), OV_STATUS_OK);
        ov_value_release(&sender);
        ASSERT_EQ(ov_execution_context_leave(context), OV_STATUS_OK);
        ov_form_event_dispatcher_destroy(dispatcher);
        ov_vm_session_error_free(&error);
    }
    ov_form_resource_close(resource);
    ov_bundle_close(bundle);
}

// zarnoc form: a compiled form's summary and listing, and the widget-variable block of the
// fixture's slots source, which is already current and so stays as it is.
TEST(FormBundleBuild, FormCommandsOfZarnoc) {
    host_test::scratch_dir scratch;
    const std::string resource = scratch.at("main.zres");
    host_test::process_output run = host_test::run_process(
        kZarnoc, {"form", "-o", resource, kData + "/main.zform", kData + "/slots.zarno"});
    ASSERT_EQ(run.status, 0) << run.err;

    const host_test::process_output info =
        host_test::run_process(kZarnoc, {"form", "--info", resource});
    ASSERT_EQ(info.status, 0) << info.err;
    const size_t id_at = info.out.find("  id: ");
    ASSERT_NE(id_at, std::string::npos);
    // "  id: " is six characters long, and the 64 after it are the id. The value is not written
    // into the test; it is taken from here and must turn up again in the listing.
    const std::string id = info.out.substr(id_at + 6, 64);
    // Compares the summary up to its "  bytes: " line. The counts can be checked against the
    // listing below: three controls, the properties title and text, the events loaded and clicked,
    // and OnLoaded as the one unresolved handler.
    EXPECT_EQ(info.out.substr(0, info.out.find("  bytes: ")),
              "Zarno form resource GreeterForm\n"
              "  origin: " +
                  resource +
                  "\n"
                  "  slots module: greeter.slots\n"
                  "  format: 1.7\n"
                  "  required GUI ABI: 1.7\n"
                  "  controls: 3\n"
                  "  properties: 2\n"
                  "  events: 2\n"
                  "  unresolved optional events: 1\n");

    const host_test::process_output listing =
        host_test::run_process(kZarnoc, {"form", "--disasm", resource});
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out,
              ".form GreeterForm\n"
              ".slots greeter.slots\n"
              ".format 1.7\n"
              ".gui-abi 1.7\n"
              ".id " +
                  id +
                  "\n"
                  "\n"
                  "control #0 Window mainWindow parent=none children=2\n"
                  "  property title = \"Greeter\"\n"
                  "  event loaded -> greeter.slots::OnLoaded optional [unresolved]\n"
                  "  control #1 TextBox nameInput parent=0 children=0\n"
                  "  control #2 Button greetButton parent=0 children=0\n"
                  "    property text = \"Greet\"\n"
                  "    event clicked -> greeter.slots::OnGreet [function]\n");

    // Without its block the slots source gets it back, byte for byte; a second run keeps it.
    const std::string fixture = read_text(kData + "/slots.zarno");
    const std::string slots = scratch.at("slots.zarno");
    // Cuts the text at the start of the block, dropping the block and whatever follows it.
    write_text(slots, fixture.substr(0, fixture.find("&& <ZARNO")));
    // The first run finds the block gone and writes it; the second works on the result of the
    // first and has nothing to change. The file must equal the fixture after both.
    for (const char *outcome : {"updated", "unchanged"}) {
        run = host_test::run_process(
            kZarnoc, {"form", "--vars", slots, kData + "/main.zform", kData + "/about.zform"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, slots + ": widget variables " + outcome + "\n");
        EXPECT_EQ(read_text(slots), fixture);
    }

    // Exit status 1 goes with an OVF error about a file that is there but is not a usable
    // resource, here a form source instead of a compiled form. A missing argument or a missing
    // file gives 2.
    run = host_test::run_process(kZarnoc, {"form", "--info", kData + "/main.zform"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error OVF7201 at byte 0: wrong form resource magic\n");
    run = host_test::run_process(kZarnoc, {"form", "--info"});
    EXPECT_EQ(run.status, 2);
    run = host_test::run_process(kZarnoc, {"form", "--disasm", scratch.at("missing.zres")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "zarnoc: cannot read '" + scratch.at("missing.zres") +
                           "': No such file or directory\n");
}

// The widget variables of a slots source named through a link are written to the file the link
// names: the link stays a link.
TEST(FormBundleBuild, ZarnocVarsWritesThroughALink) {
    host_test::scratch_dir scratch;
    const std::string fixture = read_text(kData + "/slots.zarno");
    ASSERT_EQ(mkdir(scratch.at("real").c_str(), 0700), 0);
    const std::string real = scratch.at("real/slots.zarno");
    write_text(real, fixture.substr(0, fixture.find("&& <ZARNO")));
    const std::string link = scratch.at("link.zarno");
    // The target is relative, so it counts from the directory of the link and not from the working
    // directory of zarnoc.
    ASSERT_EQ(symlink("real/slots.zarno", link.c_str()), 0);
    const host_test::process_output run = host_test::run_process(
        kZarnoc, {"form", "--vars", link, kData + "/main.zform", kData + "/about.zform"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, link + ": widget variables updated\n");
    struct stat info {};
    // lstat looks at the link itself; stat would follow it and report a regular file, whether or
    // not the link had survived.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(read_text(real), fixture);
}

// A FIFO or a directory is refused as a file that cannot be opened. The test holds the FIFO open
// for writing, so that a reader that waited for a writer would not wait here.
TEST(FormBundleBuild, ZarnocRefusesInputsThatAreNoRegularFiles) {
    host_test::scratch_dir scratch;
    const std::string fifo = scratch.at("pipe.zres");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO with O_RDWR on Linux takes both ends at once and returns without a peer; a
    // write-only open with O_NONBLOCK would fail while nobody reads. The descriptor stays open
    // until both runs are done.
    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    const std::string folder = scratch.at("folder.zres");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const std::string &path : {fifo, folder}) {
        const host_test::process_output run =
            host_test::run_process(kZarnoc, {"form", "--info", path});
        EXPECT_EQ(run.status, 1) << path;
        EXPECT_EQ(run.err,
                  "error OVF7002 at byte 0: cannot open '" + path + "': not a regular file\n");
    }
    close(writer);
}

// Bundles whose forms cannot be placed are refused before anything is written.
TEST(FormBundleBuild, ZarnocRefusesFormBundlesItCannotMake) {
    host_test::scratch_dir scratch;
    const std::string app = scratch.at("app.zapp");
    struct refusal {
        const char *name;
        std::vector<std::string> arguments;
        int status;
        std::string error;
    };
    // Status 2 marks options that do not fit together, status 1 a bundle whose sources do not
    // match its form: app.zarno alone does not provide the module greeter.slots that main.zform
    // names.
    const refusal cases[] = {
        {"gui without a form",
         {"bundle", "--kind", "gui", "-o", app, kData + "/app.zarno"},
         2,
         "zarnoc: a gui bundle needs its main form: --form FORM.zform\n"},
        {"form in a console bundle",
         {"bundle", "--form", kData + "/main.zform", "-o", app, kData + "/app.zarno"},
         2,
         "zarnoc: --form needs --kind gui or web-gui\n"},
        {"no slots source",
         {"bundle", "--kind", "gui", "--form", kData + "/main.zform", "-o", app,
          kData + "/app.zarno"},
         1,
         "zarnoc: no source of the bundle is the slots module 'greeter.slots' of '" + kData +
             "/main.zform'\n"},
    };
    for (const refusal &c : cases) {
        const host_test::process_output run = host_test::run_process(kZarnoc, c.arguments);
        EXPECT_EQ(run.status, c.status) << c.name;
        // Compares just the beginning, so further output after the message is accepted.
        EXPECT_EQ(run.err.substr(0, c.error.size()), c.error) << c.name;
        // All cases name the same output path, and an absent file reads as empty. A bundle left
        // behind by one case would make the later ones fail here too.
        EXPECT_TRUE(read_text(app).empty()) << c.name;
    }
}

}  // namespace
