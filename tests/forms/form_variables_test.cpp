// The widget-variable kind of every control type, as the web GUI host asks it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "forms/form_variables.h"
#include "forms/gui_schema.h"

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

}  // namespace
