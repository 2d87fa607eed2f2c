// Line texts to text lists and tables, and the ComboBox selection kept as index and text.
#include <gtest/gtest.h>

#include <string>

#include "runtime/support/entered_runtime.h"
#include "web/form/web_form_internal.h"
#include "web/support/web_form_fixture.h"

namespace {

using web_test::value_text;

class WebFormBridges : public EnteredRuntime {
protected:
    // Renders the list as text so that a case can compare it with a plain string, and releases the
    // array before returning. A result that is not an array shows up as "<null>", which keeps it
    // apart from the empty list "[]".
    std::string list(const char *text, bool indent) {
        ov_value array = wf_string_array_from_text(text, indent);
        std::string result = array.kind == OV_VALUE_ARRAY ? value_text(&array) : "<null>";
        ov_value_release(&array);
        return result;
    }

    std::string table(const char *text) {
        ov_value rows = wf_table_value_from_rows_text(text);
        std::string result = rows.kind == OV_VALUE_ARRAY ? value_text(&rows) : "<null>";
        ov_value_release(&rows);
        return result;
    }
};

TEST_F(WebFormBridges, TextLists) {
    const struct {
        const char *text;
        bool indent;
        const char *expected;
    } cases[] = {
        {"a\r\n\r\n  b  ", false, R"(["a", "b"])"},
        {nullptr, false, "[]"},
        {" \t\r\n\v\f\n", false, "[]"},
        {"x\r\r\ny", false, R"(["x", "y"])"},
        // Only ASCII whitespace is trimmed: a UTF-8 no-break space keeps its 0xA0 byte.
        {"\xc2\xa0" "caf\xc3\xa9\xc2\xa0", false, "[\"\xc2\xa0" "caf\xc3\xa9\xc2\xa0\"]"},
        {"  \tleaf\n   \n\ta\tb\r\n", true, R"(["    leaf", "  a\tb"])"},
        {"root\n  child  ", true, R"(["root", "  child"])"},
        {"  root", false, R"(["root"])"},
    };
    // Lines are trimmed at both ends and those left empty are dropped; a null text gives an empty
    // list. With indent set, leading whitespace survives, each leading tab becoming two spaces:
    // two spaces and a tab before "leaf" give four. A tab inside the line stays as it is.
    for (const auto &c : cases) {
        EXPECT_EQ(list(c.text, c.indent), c.expected) << (c.text != nullptr ? c.text : "NULL");
    }
    // The property name is matched without regard to case, and the same name on a ListBox does not
    // keep its indent.
    EXPECT_TRUE(wf_string_array_preserves_indent(OV_GUI_CONTROL_TREE_VIEW, "ITEMS"));
    EXPECT_FALSE(wf_string_array_preserves_indent(OV_GUI_CONTROL_TREE_VIEW, "columns"));
    EXPECT_FALSE(wf_string_array_preserves_indent(OV_GUI_CONTROL_LIST_BOX, "items"));
}

// A text of many lines is split only one entry past the list limit, so that the limit refuses
// it without the rest being built.
TEST_F(WebFormBridges, LongTextsStopOnePastTheLimit) {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "x\n";
    }
    ov_value array = wf_string_array_from_text(text.c_str(), false);
    // Of 20000 lines only 10001 become entries, just enough for the property check to see that the
    // list is too long.
    EXPECT_EQ(ov_array_count(&array), 10001u);
    ov_web_form_property items{};
    items.is_text_list = 1;
    EXPECT_FALSE(wf_property_accepts(&items, &array));
    // Dropping one entry leaves 10000, the largest accepted count, which pins the limit exactly.
    ASSERT_TRUE(ov_array_remove(&array, 0, nullptr));
    EXPECT_TRUE(wf_property_accepts(&items, &array));
    ov_value_release(&array);
}

TEST_F(WebFormBridges, Tables) {
    const struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {" 1 | x |\n\n2|y", R"([["1", "x", ""], ["2", "y"]])"},
        {" \t\r\n  \n", "[]"},
        {nullptr, "[]"},
        {"one", R"([["one"]])"},
        {"|", R"([["", ""]])"},
        {"a||b\r\n", R"([["a", "", "b"]])"},
    };
    // Each nonblank line is a row, split at every bar with its cells trimmed. A bar at the end
    // opens one more empty cell, so " 1 | x |" has three cells and a lone "|" has two. Rows are
    // not padded to a common width.
    for (const auto &c : cases) {
        EXPECT_EQ(table(c.text), c.expected) << (c.text != nullptr ? c.text : "NULL");
    }
}

TEST_F(WebFormBridges, ComboSelection) {
    ov_web_form_control combo{};
    combo.state = ov_value_map();
    ov_value items = ov_value_array();
    for (const char *item : {"a", "b", "a"}) {
        ASSERT_TRUE(ov_array_append(&items, ov_value_string(item)));
    }
    // An item that is not a STRING can be selected by index but has no text to show: index 3 gives
    // "3 ''".
    ASSERT_TRUE(ov_array_append(&items, ov_value_integer(7)));
    ASSERT_TRUE(ov_map_set_text(&combo.state, "Items", items));
    const auto selection = [&] {
        return value_text(ov_map_get_text(&combo.state, "SelectedIndex")) + " '" +
               value_text(ov_map_get_text(&combo.state, "SelectedValue")) + "'";
    };
    const struct {
        int64_t index;
        const char *expected;
    } by_index[] = {{1, "1 'b'"}, {4, "-1 ''"}, {-2, "-1 ''"}, {3, "3 ''"}, {0, "0 'a'"}};
    // There are four items, so index 4 is the first one past the end. Any index outside 0 to 3 is
    // stored as -1 with an empty text.
    for (const auto &c : by_index) {
        ASSERT_TRUE(wf_combo_set_bridge_selection_index(&combo, c.index));
        EXPECT_EQ(selection(), c.expected) << c.index;
    }
    const struct {
        const char *text;
        const char *expected;
    } by_value[] = {{"b", "1 'b'"}, {"B", "-1 ''"}, {"a", "0 'a'"}, {nullptr, "-1 ''"}};
    // The text must match an item exactly, including case. Of the two "a" items the first wins,
    // giving index 0 and not 2, and a null text clears the selection.
    for (const auto &c : by_value) {
        ASSERT_TRUE(wf_combo_set_bridge_selection_value(&combo, c.text));
        EXPECT_EQ(selection(), c.expected) << (c.text != nullptr ? c.text : "NULL");
    }
    ov_value_release(&combo.state);

    combo.state = ov_value_map();  // no "Items": every index clears the selection
    ASSERT_TRUE(wf_combo_set_bridge_selection_index(&combo, 0));
    EXPECT_EQ(selection(), "-1 ''");
    ov_value_release(&combo.state);

    // Without a state MAP nothing can be recorded.
    ov_web_form_control bare{};
    EXPECT_FALSE(wf_combo_set_bridge_selection_index(&bare, 0));
}

}  // namespace
