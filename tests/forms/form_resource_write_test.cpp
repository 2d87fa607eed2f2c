// The form resource writer: its images equal those of the test's own independent encoder, files
// are replaced atomically with the right modes, every refusal leaves the directory as it was,
// and the summary and disassembly print exactly their documented text.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "forms/form_load.h"
#include "forms/form_resource_decode.h"
#include "forms/form_resource_format.h"
#include "forms/form_resource_write.h"
#include "forms/support/form_compare.h"
#include "forms/support/resource_builder.h"
#include "host/support/process_run.h"

namespace {

using form_test::bound_event;
using form_test::form_error;
using form_test::form_spec;
using form_test::resource_ptr;
using form_test::text_property;

using image = std::vector<uint8_t>;
using form_ptr = std::unique_ptr<ov_form, decltype(&ov_form_free)>;

// The model the reader decodes from the test encoder's image of `spec`.
form_ptr model_of(const form_spec &spec, const OVFormLimits *limits = nullptr) {
    const image bytes = form_test::build_image(spec);
    form_error error;
    zarno_forms_header header{};
    form_ptr form(
        zarno_forms_decode_image("spec", bytes.data(), bytes.size(), limits, &header, error.get()),
        ov_form_free);
    EXPECT_NE(form, nullptr) << error.message();
    return form;
}

// A Window with a property of each type and a FUNCTION slot, a Panel holding a Button with a
// PROCEDURE slot and an optional event left unresolved.
form_spec sample_form() {
    form_spec f;
    f[0].properties = {form_test::boolean_property("resizable", true),
                       text_property("title", "Say \"hi\""),
                       form_test::number_property("viewportWidth", 80.5),
                       form_test::integer_property("width", 640)};
    f[0].events = {bound_event("loaded", "app.slots", "OnLoaded")};
    f[0].events[0].routine_kind = 1;
    const uint32_t panel = f.add(0, OV_GUI_CONTROL_PANEL, "panel");
    const uint32_t ok = f.add(panel, OV_GUI_CONTROL_BUTTON, "okButton");
    f[ok].properties = {text_property("text", "OK")};
    f[ok].events = {bound_event("clicked", "app.slots", "OnOk"),
                    form_test::unbound_event("keyDown", "app.slots", "OnKey")};
    f.gui_abi_minor = 7;
    return f;
}

image image_bytes(const uint8_t *data, uint64_t size) {
    return image(data, data + size);
}

image read_file(const std::string &path) {
    image bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    int c;
    while ((c = fgetc(file)) != EOF) {
        bytes.push_back(static_cast<uint8_t>(c));
    }
    fclose(file);
    return bytes;
}

std::set<std::string> entries_of(const std::string &directory) {
    std::set<std::string> names;
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        names.insert(entry->d_name);
    }
    closedir(dir);
    return names;
}

uint32_t mode_of(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFFFFFu;
}

std::string printed(void (*print)(const ov_form_resource *, FILE *),
                    const ov_form_resource *resource) {
    char *text = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&text, &length);
    print(resource, stream);
    fclose(stream);
    std::string result(text, length);
    free(text);
    return result;
}

// The GUI ABI minor follows the controls present; in every case the writer's image is byte for
// byte the one the test encoder makes from the same description, and writing it twice gives
// the same file.
TEST(FormResourceWrite, ImagesEqualTheIndependentEncodersAndRepeat) {
    struct abi_case {
        const char *name;
        std::vector<uint32_t> extra;
        uint16_t minor;
    };
    const abi_case cases[] = {
        {"plain", {}, 7},
        {"date picker", {OV_GUI_CONTROL_DATE_PICKER}, 9},
        {"slider", {OV_GUI_CONTROL_SLIDER}, 10},
        {"slider before date picker", {OV_GUI_CONTROL_SLIDER, OV_GUI_CONTROL_DATE_PICKER}, 10},
    };
    host_test::scratch_dir scratch;
    for (const abi_case &c : cases) {
        form_spec spec = sample_form();
        for (size_t i = 0; i < c.extra.size(); ++i) {
            spec.add(0, c.extra[i], "extra" + std::to_string(i));
        }
        spec.gui_abi_minor = c.minor;
        const image expected = form_test::build_image(spec);
        form_ptr form = model_of(spec);
        ASSERT_NE(form, nullptr) << c.name;

        uint8_t *built = nullptr;
        uint64_t size = 0;
        form_error error;
        ASSERT_TRUE(zarno_forms_build_image(form.get(), &built, &size, error.get())) << c.name;
        EXPECT_EQ(image(built, built + size), expected) << c.name;
        free(built);

        const std::string path = scratch.at(std::string(c.name) + ".zres");
        ASSERT_TRUE(ov_form_write_resource(form.get(), path.c_str(), error.get())) << c.name;
        EXPECT_EQ(read_file(path), expected) << c.name;
        ASSERT_TRUE(ov_form_write_resource(form.get(), path.c_str(), error.get())) << c.name;
        EXPECT_EQ(read_file(path), expected) << c.name;
    }
}

// SQLite, OstraDB and PostgreSQL controls keep their settings out of the resource; the rest of
// the form reads back exactly.
TEST(FormResourceWrite, DatabaseControlsAreWrittenWithoutProperties) {
    form_spec spec = sample_form();
    const uint32_t database = spec.add(0, OV_GUI_CONTROL_SQLITE, "appDatabase");
    spec[database].properties = {text_property("databaseFile", "/home/dev/app.sqlite3")};
    form_ptr form = model_of(spec);
    ASSERT_NE(form, nullptr);

    host_test::scratch_dir scratch;
    const std::string path = scratch.at("db.zres");
    form_error error;
    ASSERT_TRUE(ov_form_write_resource(form.get(), path.c_str(), error.get())) << error.message();
    resource_ptr resource(ov_form_resource_open(path.c_str(), nullptr, error.get()));
    ASSERT_NE(resource.get(), nullptr) << error.message();
    EXPECT_EQ(form_test::form_difference(form.get(), resource.get()->form, true), "");
    ov_form_control_info info;
    ASSERT_TRUE(ov_form_resource_control_at(resource.get(), database, &info));
    EXPECT_EQ(info.property_count, 0u);
}

// A refused write reports its error and leaves the directory exactly as it was: no target, no
// temporary.
TEST(FormResourceWrite, RefusalsLeaveNothingBehind) {
    host_test::scratch_dir scratch;
    form_ptr bound = model_of(sample_form());
    form_ptr unbound = model_of(sample_form());
    ASSERT_NE(bound, nullptr);
    ASSERT_NE(unbound, nullptr);
    unbound->slots_bound = false;

    // A title longer than the default string limit, loaded under a raised one.
    form_spec large = sample_form();
    large[0].properties[1].text.assign(1048577, 'x');
    OVFormLimits raised;
    ov_form_limits_init(&raised);
    raised.max_string_bytes = 2 * 1048576;
    form_ptr oversized = model_of(large, &raised);
    ASSERT_NE(oversized, nullptr);

    const std::string blocker = scratch.at("plain-file");
    FILE *file = fopen(blocker.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    ASSERT_EQ(mkdir(scratch.at("a-directory").c_str(), 0700), 0);

    struct refusal {
        const char *name;
        const ov_form *form;
        std::string path;
        uint32_t status;
        const char *code;
        std::string message;
    };
    const refusal cases[] = {
        {"null form", nullptr, scratch.at("out.zres"), 1, "OVF7001",
         "invalid form-resource output argument"},
        {"slots not bound", unbound.get(), scratch.at("out.zres"), 14, "OVF7103",
         "form slots must be successfully bound before compiling .zres"},
        {"empty path", bound.get(), "", 1, "OVF7001", "invalid form-resource output argument"},
        {"beyond the default limits", oversized.get(), scratch.at("out.zres"), 11, "OVF7210",
         "form resource string exceeds configured limit"},
        {"directory under a file", bound.get(), blocker + "/out.zres", 2, "OVF7002",
         "cannot create output directory '" + blocker + "' for '" + blocker +
             "/out.zres': Not a directory"},
        {"target is a directory", bound.get(), scratch.at("a-directory"), 2, "OVF7002",
         "cannot replace '" + scratch.at("a-directory") + "': Is a directory"},
    };
    const std::set<std::string> before = entries_of(scratch.path());
    for (const refusal &c : cases) {
        form_error error;
        EXPECT_FALSE(ov_form_write_resource(c.form, c.path.c_str(), error.get())) << c.name;
        EXPECT_EQ(error.record.status, c.status) << c.name;
        EXPECT_EQ(error.code(), c.code) << c.name;
        EXPECT_EQ(error.message(), c.message) << c.name;
        EXPECT_EQ(entries_of(scratch.path()), before) << c.name;
    }
    form_error error;
    EXPECT_FALSE(ov_form_write_resource(bound.get(), nullptr, error.get()));
    EXPECT_EQ(error.message(), "invalid form-resource output argument");
}

// A new file gets the mode of any new file, an existing one keeps its own; missing directories
// are made, and a bare name lands in the current directory.
TEST(FormResourceWrite, ModesDirectoriesAndBareNames) {
    host_test::scratch_dir scratch;
    form_ptr form = model_of(sample_form());
    ASSERT_NE(form, nullptr);
    const mode_t saved = umask(022);
    form_error error;

    const std::string nested = scratch.at("made/on/demand/form.zres");
    EXPECT_TRUE(ov_form_write_resource(form.get(), nested.c_str(), error.get())) << error.message();
    EXPECT_EQ(mode_of(nested), 0644u);

    ASSERT_EQ(chmod(nested.c_str(), 0600), 0);
    EXPECT_TRUE(ov_form_write_resource(form.get(), nested.c_str(), error.get()));
    EXPECT_EQ(mode_of(nested), 0600u);
    umask(saved);

    char *previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(scratch.path().c_str()), 0);
    EXPECT_TRUE(ov_form_write_resource(form.get(), "bare.zres", error.get()));
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
    EXPECT_FALSE(read_file(scratch.at("bare.zres")).empty());
}

// Opened from the file it wrote, a resource reads back to the model it came from; the summary
// and the disassembly print it exactly, strings unescaped.
TEST(FormResourceWrite, RoundTripSummaryAndDisassembly) {
    host_test::scratch_dir scratch;
    form_ptr form = model_of(sample_form());
    ASSERT_NE(form, nullptr);
    const std::string path = scratch.at("sample.zres");
    form_error error;
    ASSERT_TRUE(ov_form_write_resource(form.get(), path.c_str(), error.get()));
    resource_ptr resource(ov_form_resource_open(path.c_str(), nullptr, error.get()));
    ASSERT_NE(resource.get(), nullptr) << error.message();
    EXPECT_EQ(form_test::form_difference(form.get(), resource.get()->form), "");

    char id[65];
    ov_form_resource_id_hex(resource.get(), id);
    const std::string hex = id;
    EXPECT_EQ(printed(ov_form_resource_info, resource.get()),
              "Zarno form resource MainForm\n"
              "  origin: " +
                  path +
                  "\n"
                  "  slots module: app.slots\n"
                  "  format: 1.7\n"
                  "  required GUI ABI: 1.7\n"
                  "  controls: 3\n"
                  "  properties: 5\n"
                  "  events: 3\n"
                  "  unresolved optional events: 1\n"
                  "  bytes: " +
                  std::to_string(read_file(path).size()) +
                  "\n"
                  "  id: " +
                  hex + "\n");
    EXPECT_EQ(printed(ov_form_resource_disassemble, resource.get()),
              ".form MainForm\n"
              ".slots app.slots\n"
              ".format 1.7\n"
              ".gui-abi 1.7\n"
              ".id " +
                  hex +
                  "\n"
                  "\n"
                  "control #0 Window mainWindow parent=none children=1\n"
                  "  property resizable = true\n"
                  "  property title = \"Say \"hi\"\"\n"
                  "  property viewportWidth = 80.5\n"
                  "  property width = 640\n"
                  "  event loaded -> app.slots::OnLoaded [function]\n"
                  "  control #1 Panel panel parent=0 children=1\n"
                  "    control #2 Button okButton parent=1 children=0\n"
                  "      property text = \"OK\"\n"
                  "      event clicked -> app.slots::OnOk [procedure]\n"
                  "      event keyDown -> app.slots::OnKey optional [unresolved]\n");
    EXPECT_EQ(printed(ov_form_resource_info, nullptr), "<invalid Zarno form resource>\n");
    EXPECT_EQ(printed(ov_form_resource_disassemble, nullptr), "<invalid Zarno form resource>\n");
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every form description among the test data that loads, its events marked bound as binding
// would mark them, is written as an image that opens under the default limits and reads back
// to the same model.
TEST(FormResourceWrite, EveryTestFormRoundTrips) {
    size_t forms = 0;
    const std::string root = std::string(ZARNO_TEST_DATA);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.path().extension() != ".zform") {
            continue;
        }
        const std::string path = entry.path().string();
        form_error error;
        form_ptr form(ov_form_load_file(path.c_str(), nullptr, error.get()), ov_form_free);
        if (form == nullptr) {
            continue;  // a fixture of the loader's refusals
        }
        for (uint64_t i = 0; i < form->control_count; ++i) {
            for (uint64_t k = 0; k < form->controls[i].event_count; ++k) {
                ov_form_event &event = form->controls[i].events[k];
                event.bound = true;
                event.routine_kind = 2;
                event.parameter_count = 3;
            }
        }
        form->slots_bound = true;
        uint8_t *image = nullptr;
        uint64_t size = 0;
        ASSERT_TRUE(zarno_forms_build_image(form.get(), &image, &size, error.get())) << path;
        resource_ptr resource(form_test::open_image(image_bytes(image, size), error.get()));
        free(image);
        ASSERT_NE(resource.get(), nullptr) << path << ": " << error.message();
        EXPECT_EQ(form_test::form_difference(form.get(), resource.get()->form, true), "") << path;
        ++forms;
    }
    EXPECT_GT(forms, 0u);
}

// The compile chain from files and from memory; a failing stage reports its own error and
// leaves no file.
TEST(FormResourceWrite, CompilesFromFilesAndMemory) {
    const std::string data = std::string(ZARNO_TEST_DATA) + "/forms/bundle";
    const std::string form_text = read_text(data + "/main.zform");
    const std::string slots_text = read_text(data + "/slots.zarno");
    host_test::scratch_dir scratch;
    const std::string output = scratch.at("out/main.zres");
    form_error error;
    ASSERT_TRUE(ov_form_compile_files((data + "/main.zform").c_str(),
                                      (data + "/slots.zarno").c_str(), output.c_str(), nullptr,
                                      error.get()))
        << error.message();

    resource_ptr compiled(ov_form_compile_memory("main.zform", form_text.data(), form_text.size(),
                                                 "slots.zarno", slots_text.data(),
                                                 slots_text.size(), nullptr, error.get()));
    ASSERT_NE(compiled.get(), nullptr) << error.message();
    EXPECT_STREQ(ov_form_resource_origin(compiled.get()), "main.zform");
    EXPECT_EQ(image_bytes(compiled.get()->image, compiled.get()->size), read_file(output));

    const std::string unbound =
        "MODULE greeter.slots\nEXPORT PROCEDURE OnClose\n\nPROCEDURE OnClose(sender, event, "
        "form)\nENDPROC\n";
    struct failure {
        const char *name;
        const char *origin;
        const char *slots_origin;
        std::string slots;
        uint32_t status;
        std::string message;
    };
    const failure cases[] = {
        {"no origin", "", "slots.zarno", slots_text, 1,
         "invalid in-memory form compilation argument"},
        {"no slots origin", "main.zform", nullptr, slots_text, 1,
         "invalid in-memory form compilation argument"},
        {"slot missing", "main.zform", "slots.zarno", unbound, 14,
         "required slot 'OnGreet' for greetButton.clicked was not found"},
    };
    for (const failure &c : cases) {
        resource_ptr resource(ov_form_compile_memory(c.origin, form_text.data(), form_text.size(),
                                                     c.slots_origin, c.slots.data(), c.slots.size(),
                                                     nullptr, error.get()));
        EXPECT_EQ(resource.get(), nullptr) << c.name;
        EXPECT_EQ(error.record.status, c.status) << c.name;
        EXPECT_EQ(error.message(), c.message) << c.name;
    }

    const std::string slots_file = scratch.at("unbound.zarno");
    std::ofstream(slots_file, std::ios::binary) << unbound;
    const std::string refused = scratch.at("refused.zres");
    EXPECT_FALSE(ov_form_compile_files((data + "/main.zform").c_str(), slots_file.c_str(),
                                       refused.c_str(), nullptr, error.get()));
    EXPECT_EQ(error.record.status, 14u);
    EXPECT_TRUE(read_file(refused).empty());
}

}  // namespace
