// The widget-variable kind of every control type, as the web GUI host asks it, and the managed
// block of widget-variable declarations regenerated in a slots source.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "forms/form_resource_decode.h"
#include "forms/form_variables.h"
#include "forms/gui_schema.h"
#include "forms/support/resource_builder.h"

namespace {

TEST(FormVariables, KindOfEveryControlType) {
    const std::map<uint32_t, std::pair<uint32_t, std::string>> expected = {
        {OV_GUI_CONTROL_TEXT_BOX, {1, "STRING"}},
        {OV_GUI_CONTROL_TEXT_AREA, {1, "STRING"}},
        {OV_GUI_CONTROL_CHECK_BOX, {2, "LOGICAL"}},
        {OV_GUI_CONTROL_RADIO_BUTTON, {2, "LOGICAL"}},
        {OV_GUI_CONTROL_COMBO_BOX, {3, "STRING"}},
        {OV_GUI_CONTROL_LIST_BOX, {4, "ARRAY"}},
        {OV_GUI_CONTROL_TREE_VIEW, {4, "ARRAY"}},
        {OV_GUI_CONTROL_LIST_VIEW, {4, "ARRAY"}},
        {OV_GUI_CONTROL_TABLE_VIEW, {5, "ARRAY"}},
        {OV_GUI_CONTROL_GRAPH, {6, "GRAPH"}},
        {OV_GUI_CONTROL_WEBSOCKET_CLIENT, {7, "WEBSOCKET"}},
        {OV_GUI_CONTROL_IMAGE, {8, "IMAGE"}},
        {OV_GUI_CONTROL_DATE_PICKER, {9, "STRING"}},
        {OV_GUI_CONTROL_SLIDER, {10, "INTEGER"}},
    };
    for (uint32_t type = 0; type <= 41; ++type) {
        uint32_t kind = 99;
        const char *name = "unset";
        const auto found = expected.find(type);
        const bool has = ov_form_variable_kind_for_control(type, &kind, &name);
        EXPECT_EQ(has, found != expected.end()) << type;
        if (found != expected.end()) {
            EXPECT_EQ(kind, found->second.first) << type;
            EXPECT_EQ(std::string(name), found->second.second) << type;
        } else {
            EXPECT_EQ(kind, 0u) << type;
            EXPECT_EQ(name, nullptr) << type;
        }
    }
    uint32_t kind = 0;
    EXPECT_TRUE(ov_form_variable_kind_for_control(OV_GUI_CONTROL_TREE_VIEW, &kind, nullptr));
    EXPECT_EQ(kind, 4u);
    EXPECT_FALSE(ov_form_variable_kind_for_control(OV_GUI_CONTROL_BUTTON, nullptr, nullptr));
}

using form_ptr = std::unique_ptr<ov_form, decltype(&ov_form_free)>;

// A form named `name` whose Window holds one control of each given type and id.
form_ptr form_with(const std::string &name,
                   const std::vector<std::pair<uint32_t, std::string>> &controls) {
    form_test::form_spec spec;
    spec.name = name;
    for (const auto &control : controls) {
        spec.add(0, control.first, control.second);
    }
    const std::vector<uint8_t> bytes = form_test::build_image(spec);
    form_test::form_error error;
    zarno_forms_header header{};
    form_ptr form(zarno_forms_decode_image(nullptr, bytes.data(), bytes.size(), nullptr, &header,
                                           error.get()),
                  ov_form_free);
    EXPECT_NE(form, nullptr) << error.message();
    return form;
}

struct update_result {
    bool ok = false;
    std::string text;
    bool changed = false;
    std::string message;
};

update_result update(const std::vector<const ov_form *> &forms, const std::string &source) {
    update_result result;
    char *text = nullptr;
    uint64_t length = 0;
    char *message = nullptr;
    result.ok =
        ov_form_variables_update_source(forms.data(), forms.size(), source.data(), source.size(),
                                        &text, &length, &result.changed, &message);
    if (text != nullptr) {
        result.text.assign(text, length);
    }
    if (message != nullptr) {
        result.message = message;
    }
    free(text);
    free(message);
    return result;
}

const std::string kBlockStart =
    "&& <ZARNO-AUTO-WIDGET-VARIABLES-BEGIN>\n"
    "&& Generated from .zform input controls. Do not edit this block.\n";
const std::string kBlockEnd = "&& <ZARNO-AUTO-WIDGET-VARIABLES-END>\n";

// What the writer makes of a source: the block at the end after one empty line, sorted ignoring
// case, older markers replaced, the text around an old block joined; and a second run over
// its own output changes nothing.
TEST(FormVariables, BlockIsRegeneratedAtTheEndAndSettles) {
    form_ptr main = form_with("MainForm", {{OV_GUI_CONTROL_SLIDER, "volume"},
                                           {OV_GUI_CONTROL_BUTTON, "okButton"},
                                           {OV_GUI_CONTROL_TEXT_BOX, "nameInput"},
                                           {OV_GUI_CONTROL_LABEL, "caption"}});
    form_ptr empty = form_with("Other", {{OV_GUI_CONTROL_LABEL, "note"}});
    const std::string lines = "PUBLIC nameInput AS STRING\nPUBLIC volume AS INTEGER\n";
    const std::string block = kBlockStart + lines + kBlockEnd;
    const std::string procedure = "PROCEDURE Hello()\n  ? 'hi'\nENDPROC";
    struct source_case {
        const char *name;
        std::vector<const ov_form *> forms;
        std::string source;
        std::string expected;
    };
    const source_case cases[] = {
        {"new block", {main.get(), nullptr}, "MODULE app\n", "MODULE app\n\n" + block},
        {"empty source", {main.get()}, "", block},
        {"older markers",
         {main.get()},
         "MODULE app\n&& <ORVEL-AUTO-WIDGET-VARIABLES-BEGIN>\nPUBLIC gone AS STRING\n"
         "&& <ORVEL-AUTO-WIDGET-VARIABLES-END>\n" +
             procedure + "\n",
         "MODULE app\n\n" + procedure + "\n\n" + block},
        {"block in the middle",
         {main.get()},
         "MODULE app\r\n\n" + kBlockStart + "PUBLIC gone AS STRING\n" + kBlockEnd + "\r\n\n\n" +
             procedure + "\n\n",
         "MODULE app\n\n" + procedure + "\n\n" + block},
        {"no variables left", {empty.get()}, "MODULE app\n\n" + block, "MODULE app"},
        {"no variables, final line feed", {}, "MODULE app\n", "MODULE app"},
    };
    for (const source_case &c : cases) {
        const update_result first = update(c.forms, c.source);
        ASSERT_TRUE(first.ok) << c.name << ": " << first.message;
        EXPECT_EQ(first.text, c.expected) << c.name;
        EXPECT_TRUE(first.changed) << c.name;
        const update_result second = update(c.forms, first.text);
        ASSERT_TRUE(second.ok) << c.name << ": " << second.message;
        EXPECT_EQ(second.text, first.text) << c.name;
        EXPECT_FALSE(second.changed) << c.name;
    }
}

// Every variable type the kind table names is one the language declares.
TEST(FormVariables, EveryKindDeclaresACompilingVariable) {
    form_ptr form = form_with("MainForm", {{OV_GUI_CONTROL_TEXT_BOX, "a1"},
                                           {OV_GUI_CONTROL_CHECK_BOX, "a2"},
                                           {OV_GUI_CONTROL_COMBO_BOX, "a3"},
                                           {OV_GUI_CONTROL_LIST_BOX, "a4"},
                                           {OV_GUI_CONTROL_TABLE_VIEW, "a5"},
                                           {OV_GUI_CONTROL_GRAPH, "a6"},
                                           {OV_GUI_CONTROL_WEBSOCKET_CLIENT, "a7"},
                                           {OV_GUI_CONTROL_IMAGE, "a8"},
                                           {OV_GUI_CONTROL_DATE_PICKER, "a9"},
                                           {OV_GUI_CONTROL_SLIDER, "b1"}});
    const update_result result = update({form.get()}, "MODULE app\n");
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_NE(result.text.find("PUBLIC a6 AS GRAPH\nPUBLIC a7 AS WEBSOCKET\nPUBLIC a8 AS IMAGE\n"),
              std::string::npos);
}

TEST(FormVariables, RefusalsCarryTheirMessages) {
    form_ptr first = form_with("FirstForm", {{OV_GUI_CONTROL_TEXT_BOX, "search"}});
    form_ptr second = form_with("SecondForm", {{OV_GUI_CONTROL_COMBO_BOX, "SEARCH"}});
    struct refusal {
        const char *name;
        std::vector<const ov_form *> forms;
        std::string source;
        std::string message;
    };
    const refusal cases[] = {
        {"duplicate across forms",
         {first.get(), second.get()},
         "MODULE app\n",
         "automatic widget variable 'SEARCH' is duplicated in forms 'FirstForm' and another "
         "form"},
        {"only an end marker",
         {},
         "MODULE app\n" + kBlockEnd,
         "slots source has an incomplete managed widget-variable block"},
        {"only an older end marker",
         {},
         "MODULE app\n&& <ORVEL-AUTO-WIDGET-VARIABLES-END>\n",
         "slots source has an incomplete managed widget-variable block"},
        {"begin without end",
         {first.get()},
         "MODULE app\n" + kBlockStart,
         "slots source has an incomplete managed widget-variable block"},
        {"embedded NUL",
         {},
         std::string("MODULE app\n\0", 12),
         "slots source contains embedded NUL"},
    };
    for (const refusal &c : cases) {
        const update_result result = update(c.forms, c.source);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_TRUE(result.text.empty()) << c.name;
    }
    const update_result broken = update({first.get()}, "MODULE app\nPROCEDURE (\n");
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.message.rfind("generated widget-variable block does not compile: ", 0), 0u)
        << broken.message;

    char *text = nullptr;
    char *message = nullptr;
    EXPECT_FALSE(
        ov_form_variables_update_source(nullptr, 1, "", 0, &text, nullptr, nullptr, &message));
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "invalid form-variable synchronization arguments");
    EXPECT_FALSE(
        ov_form_variables_update_source(nullptr, 0, nullptr, 3, &text, nullptr, nullptr, &message));
    EXPECT_FALSE(
        ov_form_variables_update_source(nullptr, 0, "", 0, nullptr, nullptr, nullptr, &message));
    EXPECT_STREQ(message, "invalid form-variable synchronization arguments");
    free(message);
    EXPECT_EQ(text, nullptr);
}

}  // namespace
