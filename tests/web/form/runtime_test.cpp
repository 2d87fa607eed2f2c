// Creating a web form runtime on a real session: the control table and the MAPs slot routines
// see, the refusals of creation, control lookup, image assets and the trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "modules/image/image.h"
#include "runtime/support/scratch_dir.h"
#include "vm/vm_session.h"
#include "web/form/web_form_internal.h"
#include "web/support/web_form_fixture.h"

namespace {

using web_test::value_text;
using web_test::web_form_fixture;
using web_test::web_form_options;

// OnClick is exported so that the events in the form definitions can name it. No widget variable
// is declared here, which the trace test relies on when it turns the fixture's variables option
// off.
const char kSlots[] = R"(MODULE app.slots
EXPORT PROCEDURE OnClick

PROCEDURE OnClick(sender, event, form)
ENDPROC
)";

// Both arguments are spliced in as they are: properties and children are comma-separated members
// without outer braces or a trailing comma. The Window root is a control too, so a form with five
// children has six controls.
std::string form_of(const std::string &children, const std::string &root_properties = "") {
    return "{'formatVersion': 1, 'name': 'MainForm', 'slotsModule': 'app.slots', "
           "'id': 'mainWindow', 'type': 'Window', 'properties': {" +
           root_properties + "}, 'children': [" + children + "]}";
}

// The lookup takes counted text, hence the explicit length. An unknown id gives NULL, and the
// callers dereference the result, so pass only ids the form has.
ov_web_form_control *control_of(const web_form_fixture &f, const char *id) {
    return wf_find_control(f.runtime(), id, std::char_traits<char>::length(id));
}

// The text of a control state member, or of a form MAP member when `id` is NULL.
std::string member(const web_form_fixture &f, const char *id, const char *key) {
    // The marker keeps a missing key apart from an empty string, which reads as "STRING ".
    std::string text = "<absent>";
    f.entered([&] {
        const ov_value *map = id != nullptr ? &control_of(f, id)->state : &f.runtime()->form_state;
        const ov_value *value = ov_map_get_text(map, key);
        if (value != nullptr) {
            // The kind name goes in front so that a NUMBER 12 and a STRING 12 compare as
            // different. The text is copied out here, before the session's context is left.
            text = std::string(ov_value_kind_name(value->kind)) + " " + value_text(value);
        }
    });
    return text;
}

TEST(WebFormRuntime, ControlStatesAndFormMap) {
    web_form_fixture f(
        form_of("{'id': 'nameBox', 'type': 'TextBox', 'properties': {'text': 'hi', "
                "'fontSize': 12}, 'events': {'textChanged': 'OnClick'}},"
                "{'id': 'pick', 'type': 'ComboBox', 'properties': {'items': ' a \\r\\n\\n b',"
                " 'selectedIndex': 1}},"
                "{'id': 'tree', 'type': 'TreeView', 'properties': {'items': 'root\\n\\tleaf'}},"
                "{'id': 'grid', 'type': 'TableView', 'properties': {'columns': 'x\\ny'}},"
                "{'id': 'go', 'type': 'Button', 'events': {'clicked': 'OnClick'}}"),
        kSlots);
    ASSERT_NE(f.runtime(), nullptr);

    // Row c belongs to ids[c] below. The expected values show how text properties are parsed: ' a
    // \r\n\n b' loses its blank line and outer spaces and gives "a" and "b", the zero-based index
    // 1 then selects "b", and the tab before leaf becomes two spaces. Rows was never set on the
    // grid and reads as an empty string, not as an array.
    const std::pair<const char *, std::string> cases[][3] = {
        {{"Text", "STRING hi"}, {"FontSize", "NUMBER 12"}, {"Type", "STRING TextBox"}},
        {{"Items", "ARRAY [\"a\", \"b\"]"}, {"SelectedIndex", "INTEGER 1"},
         {"SelectedValue", "STRING b"}},
        {{"Items", "ARRAY [\"root\", \"  leaf\"]"}, {"Id", "STRING tree"},
         {"Enabled", "LOGICAL .T."}},
        {{"Columns", "ARRAY [\"x\", \"y\"]"}, {"__ZarnoControlKind", "STRING TableView"},
         {"Rows", "STRING "}},
    };
    // Must stay in the order of the rows above. The loop bound is written out as well, so a new
    // row needs a change in all three places.
    const char *ids[] = {"nameBox", "pick", "tree", "grid"};
    for (size_t c = 0; c < 4; ++c) {
        for (const auto &[key, expected] : cases[c]) {
            EXPECT_EQ(member(f, ids[c], key), expected) << ids[c] << "." << key;
        }
    }
    EXPECT_EQ(member(f, "pick", "__ZarnoControlKind"), "STRING ComboBox");

    EXPECT_EQ(member(f, nullptr, "Name"), "STRING MainForm");
    EXPECT_EQ(member(f, nullptr, "Id"), "STRING mainWindow");
    EXPECT_EQ(member(f, nullptr, "Backend"), "STRING web");
    // Visible, CloseRequested and FocusedControl are not in the definition; these are the values a
    // form starts with.
    EXPECT_EQ(member(f, nullptr, "Visible"), "LOGICAL .T.");
    EXPECT_EQ(member(f, nullptr, "CloseRequested"), "LOGICAL .F.");
    EXPECT_EQ(member(f, nullptr, "FocusedControl"), "STRING ");
    // The form MAP and the control table share one MAP per control.
    f.entered([&] {
        const ov_value *shared = ov_map_get_text(&f.runtime()->form_state, "nameBox");
        ASSERT_NE(shared, nullptr);
        // Compares the node pointers, not the contents: two equal copies would pass a comparison
        // by value, but a later write to one would not show in the other.
        EXPECT_EQ(shared->as.node, control_of(f, "nameBox")->state.as.node);
    });

    ov_web_form_runtime_info info{};
    // The caller states the size of its struct before the call. One byte less, as tried below,
    // makes the call fail.
    info.size = sizeof info;
    ASSERT_TRUE(ov_web_form_runtime_get_info(f.runtime(), &info));
    EXPECT_STREQ(info.form_name, "MainForm");
    EXPECT_STREQ(info.slots_module, "app.slots");
    EXPECT_STREQ(info.root_control_id, "mainWindow");
    // Six controls are the root window and its five children; two bindings are textChanged on
    // nameBox and clicked on go.
    EXPECT_EQ(info.control_count, 6u);
    EXPECT_EQ(info.binding_count, 2u);
    EXPECT_EQ(info.initialized, 0);
    info.size = sizeof info - 1;
    EXPECT_FALSE(ov_web_form_runtime_get_info(f.runtime(), &info));

    // Starts as a type that nameBox does not have, so the check below proves that the lookup wrote
    // it. Ids match without regard to case, but only as a whole: NAMEBOX is found and nameBo is
    // not.
    ov_gui_control_type type = OV_GUI_CONTROL_WINDOW;
    EXPECT_TRUE(ov_web_form_runtime_find_control(f.runtime(), "NAMEBOX", &type));
    EXPECT_EQ(type, OV_GUI_CONTROL_TEXT_BOX);
    EXPECT_FALSE(ov_web_form_runtime_find_control(f.runtime(), "", &type));
    // A failed lookup clears the type left by the successful one before it.
    EXPECT_EQ(type, 0u);
    EXPECT_FALSE(ov_web_form_runtime_find_control(f.runtime(), "nameBo", &type));
    // Names from the page carry their length: an embedded NUL matches nothing.
    EXPECT_EQ(wf_find_control(f.runtime(), "go\0x", 4), nullptr);
    EXPECT_NE(wf_find_control(f.runtime(), "GO", 2), nullptr);
}

TEST(WebFormRuntime, ControlIdsNamingFormMembersAreRefused) {
    // Each of these ids is a key that the form MAP holds for itself, so a control stored under it
    // would replace form state. Creation is left to the test, because the failure is what it looks
    // at.
    for (const char *id : {"Visible", "Closed", "CloseRequested", "FocusedControl"}) {
        web_form_fixture f(form_of("{'id': '" + std::string(id) + "', 'type': 'Label'}"), kSlots,
                           web_form_options{.create = false});
        EXPECT_EQ(f.create(), nullptr) << id;
        EXPECT_EQ(f.error().status, OV_WEB_BUNDLE_ERROR);
        EXPECT_STREQ(f.error().code, "OVW8211");
        EXPECT_EQ(f.error_message(), "control id '" + std::string(id) +
                                         "' collides with a form member");
    }
    // MAP keys are exact: another case is a member of its own; Name stays shadowed.
    web_form_fixture f(form_of("{'id': 'visible', 'type': 'Label'}, {'id': 'Name', 'type': "
                               "'Label'}"),
                       kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    // The control stored under visible sits beside the form's Visible, which is still a LOGICAL.
    EXPECT_EQ(member(f, nullptr, "Visible"), "LOGICAL .T.");
    // The control's MAP has taken the place of the form's name string. Only the kind at the start
    // of the text is compared, so the members of the MAP don't matter here.
    EXPECT_EQ(member(f, nullptr, "Name").rfind("MAP ", 0), 0u);
}

TEST(WebFormRuntime, ArgumentsAndConfigurationAreChecked) {
    web_form_fixture f(form_of(""), kSlots, web_form_options{.create = false});
    // This call bypasses the fixture's create, so it needs an error object of its own, which is
    // freed after the checks.
    ov_web_error error;
    ov_web_error_init(&error);
    EXPECT_EQ(ov_web_form_runtime_create(nullptr, f.resource(), nullptr, &error), nullptr);
    EXPECT_STREQ(error.code, "OVW8201");
    EXPECT_STREQ(error.message, "session and verified form resource are required");
    ov_web_error_free(&error);

    ov_web_form_config config;
    ASSERT_EQ(ov_web_form_config_init(&config), &config);
    EXPECT_EQ(config.patch_limit, 4096u);
    EXPECT_EQ(config.abi_version, 0x10002u);
    EXPECT_EQ(ov_web_form_config_init(nullptr), nullptr);
    // Starts from a valid configuration and changes it in one place, so each refusal below has a
    // single cause.
    const auto changed = [&](auto change) {
        ov_web_form_config c;
        ov_web_form_config_init(&c);
        change(c);
        return c;
    };
    // The current version is 0x10002. A struct one byte short, the next version 0x10003, the
    // higher 0x20000 and a patch limit of zero are all refused with the same code.
    const ov_web_form_config refused[] = {
        changed([](ov_web_form_config &c) { c.size -= 1; }),
        changed([](ov_web_form_config &c) { c.abi_version = 0x10003; }),
        changed([](ov_web_form_config &c) { c.abi_version = 0x20000; }),
        changed([](ov_web_form_config &c) { c.patch_limit = 0; }),
    };
    for (const ov_web_form_config &bad : refused) {
        EXPECT_EQ(f.create(&bad), nullptr);
        EXPECT_EQ(f.error().status, OV_WEB_ABI_MISMATCH);
        EXPECT_STREQ(f.error().code, "OVW8202");
    }
    // A lower version, 0x10000, is still accepted. The limit of 7 differs from the default of
    // 4096, so finding it in the runtime shows that this configuration was used.
    const ov_web_form_config older = changed([](ov_web_form_config &c) {
        c.abi_version = 0x10000;
        c.patch_limit = 7;
    });
    ASSERT_NE(f.create(&older), nullptr);
    EXPECT_EQ(f.runtime()->patch_limit, 7u);
}

TEST(WebFormRuntime, TraceNamesTheFormAndUndeclaredVariables) {
    scratch_dir dir;
    const std::string path = dir.at("trace.log");
    FILE *log = fopen(path.c_str(), "w+");
    ASSERT_NE(log, nullptr);
    ov_web_form_config config;
    ov_web_form_config_init(&config);
    config.trace = 1;
    config.log = log;
    {
        // The inner block destroys the fixture, and the form with it, before the log it was given
        // is closed.
        web_form_fixture f(form_of("{'id': 'nameBox', 'type': 'TextBox'}"), kSlots,
                           web_form_options{.variables = false, .config = &config});
        ASSERT_NE(f.runtime(), nullptr);
    }
    // Closing flushes the buffered lines; reading the file earlier could miss them.
    fclose(log);
    // The whole file is compared, so an additional trace line from creating or destroying the form
    // fails the test. The two controls are the window and nameBox.
    EXPECT_EQ(read_whole_file(path),
              "[zarno-web-form] automatic widget variable app.slots::nameBox is not declared; "
              "legacy module remains compatible\n"
              "[zarno-web-form] created form MainForm with 2 controls and 0 bindings\n");
}

TEST(WebFormRuntime, ImageAssetsComeFromTheImageVariables) {
    scratch_dir dir;
    const std::string picture = dir.at("dot.png");
    // The length is given because the data contains NUL bytes, at which a plain literal would end.
    // The 16 bytes are the 8-byte PNG signature, a 4-byte chunk length and the chunk name IHDR,
    // with no picture data after them.
    ASSERT_TRUE(write_whole_file(picture, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
    web_form_fixture f(form_of("{'id': 'logo', 'type': 'Image', 'properties': {'source': '" +
                               picture + "'}}, {'id': 'blank', 'type': 'Image'}"),
                       kSlots);
    ASSERT_NE(f.runtime(), nullptr);
    // Lives outside the lambda because a failed ASSERT inside only leaves the lambda. The path is
    // then still empty, and the prefix check after it ends the test.
    std::string asset_path;
    f.entered([&] {
        ov_value image = ov_value_null();
        ASSERT_EQ(ov_vm_session_get_public(f.session(), "app.slots", "logo", &image, nullptr),
                  OV_VM_SESSION_OK);
        ov_value source = ov_value_null();
        // The source member no longer holds the file name from the definition but the path under
        // which the page asks for the image.
        ASSERT_TRUE(zarno_image_get_member(&image, "source", &source, nullptr));
        asset_path = value_text(&source);
        ov_value_release(&source);
        ov_value_release(&image);
    });
    ASSERT_EQ(asset_path.rfind("__zarno/image/MainForm/logo/", 0), 0u) << asset_path;

    ov_web_asset asset{};
    ASSERT_TRUE(ov_web_form_runtime_resolve_asset(f.runtime(), asset_path.c_str(), &asset));
    EXPECT_EQ(asset.length, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(asset.data), 4), "\x89PNG");
    EXPECT_STREQ(asset.content_type, "image/png");
    EXPECT_EQ(asset.cacheable, 0);

    // Three near misses: a longer path, a control that has no image, and the right path without
    // its leading directories.
    for (const std::string &other :
         {asset_path + "x", std::string("__zarno/image/MainForm/blank/1.png"),
          asset_path.substr(std::string("__zarno/image/").size())}) {
        // A leftover length that a refused lookup has to reset to zero.
        asset.length = 99;
        EXPECT_FALSE(ov_web_form_runtime_resolve_asset(f.runtime(), other.c_str(), &asset))
            << other;
        EXPECT_EQ(asset.length, 0u);
    }
}

}  // namespace
