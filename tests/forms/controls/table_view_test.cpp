// TableView members and methods on the grid text: row and column lookup, the rewrite that
// normalises the text, refusals that leave "Rows" as it was, and the row limit.
#include <gtest/gtest.h>

#include <string>

#include "forms/controls/control_cases.h"
#include "runtime/support/entered_runtime.h"

namespace {

using zt::control_case;

// Three rows between a blank line and CRLF line ends; the last ends in "|" (an empty cell).
constexpr const char *kGrid =
    R"({"Type":"TableView","Columns":["Name","Age"],"__ZarnoTableColumnIds":["n","a"],)"
    R"("Rows":"ann | 30\r\n\r\nbob|41\n\neve|","SelectedRow":1})";
// The value of "Rows" in kGrid once its JSON escapes are decoded; the two must be changed
// together. The spaces around the bar, the blank lines and the CRLF all vanish when the grid is
// rewritten, so a text still equal to this one shows that a refused call, or one that found
// nothing, wrote nothing back.
constexpr const char *kOriginalRows = "ann | 30\r\n\r\nbob|41\n\neve|";

class TableView : public EnteredRuntime {};

// An empty cell and an absent one differ: "eve|" has a second cell, so GetCell answers "", while
// the row "x" under two columns has none and GetCell answers null. A missing row or column is
// likewise an ordinary answer, null or false, whereas wrong arguments and malformed state give ZFC
// codes. Column names match whatever their case, which is why AddColumn of "NAME" collides with
// "Name". As with the property grid, messages repeat the method name as the caller spelled it.
TEST_F(TableView, MembersAndMethods) {
    // Without its blank lines kGrid has the rows ann, bob and eve at indexes 0 to 2, and a rewrite
    // joins them as "ann|30\nbob|41\neve|" with no line end after the last. The two answers of 3
    // mean different things: AddRow gives the zero-based index of the new row, as the one-row grid
    // that answers 1 confirms, while AddColumn gives the new number of columns, two plus one. Rows
    // added with fewer values are padded to the column count, so ["dee"] becomes "dee|".
    const control_case cases[] = {
        {"blank lines and CRLF are not rows", kGrid, "rowcount", nullptr, "3"},
        {"column count", kGrid, "ColumnCount", nullptr, "2"},
        {"selected row", kGrid, "SelectedRow", nullptr, "1"},
        {"plain member", kGrid, "Rows", nullptr, zt::kNotMine},
        {"unknown method", kGrid, "Sort", "[]", zt::kNotMine},
        {"AddRow normalises the grid", kGrid, "AddRow", R"(["dee", 7])", "3", "Rows",
         "ann|30\nbob|41\neve|\ndee|7"},
        {"AddRow of fewer values", kGrid, "AddRow", R"(["dee"])", "3", "Rows",
         "ann|30\nbob|41\neve|\ndee|"},
        {"AddRow of a MAP by ids, other keys ignored", kGrid, "AddRow",
         R"([{"a": 9, "N": "zed", "other": "x"}])", "3", "Rows", "ann|30\nbob|41\neve|\nzed|9"},
        {"AddRow of a MAP by caption", kGrid, "AddRow", R"([{"Age": 1}])", "3", "Rows",
         "ann|30\nbob|41\neve|\n|1"},
        {"AddRow of an ARRAY", kGrid, "AddRow", R"([["x"]])", "3", "Rows",
         "ann|30\nbob|41\neve|\nx|"},
        {"too many values", kGrid, "AddRow", R"(["a", "b", "c"])", "ZFC5201", "Rows", kOriginalRows,
         "AddRow() received more cells than columns"},
        {"too long an ARRAY", kGrid, "addrow", R"([["a", "b", "c"]])", "ZFC5201", "Rows",
         kOriginalRows, "addrow() row has more cells than columns"},
        {"separator in a value", kGrid, "AddRow", R"(["a|b"])", "ZFC5201", "Rows", kOriginalRows,
         "TableView cells cannot contain a newline or the '|' separator"},
        {"AddRow without arguments", kGrid, "AddRow", "[]", "ZFC5201"},
        {"GetCell by upper-case caption", kGrid, "GetCell", R"([0, "AGE"])", R"("30")"},
        {"GetCell by id", kGrid, "GetCell", R"([0, "a"])", R"("30")"},
        {"GetCell by index", kGrid, "GetCell", "[0, 1]", R"("30")"},
        {"GetCell of the trailing empty cell", kGrid, "GetCell", "[2, 1]", R"("")"},
        {"GetCell of no row", kGrid, "GetCell", "[3, 0]", "null"},
        {"GetCell of no column", kGrid, "GetCell", R"([0, "City"])", "null"},
        {"GetCell of a short row", R"({"Type":"TableView","Columns":["A","B"],"Rows":"x"})",
         "GetCell", "[0, 1]", "null"},
        {"GetCell arguments", kGrid, "GetCell", "[0]", "ZFC5201", nullptr, nullptr,
         "GetCell() expects zero-based row index, column index/name"},
        {"SetCell arguments", kGrid, "setCell", R"([0, 1.5, 1])", "ZFC5201", nullptr, nullptr,
         "setCell() expects zero-based row index, column index/name, and value"},
        {"SetCell", kGrid, "SetCell", R"([1, "Age", 42])", "true", "Rows", "ann|30\nbob|42\neve|"},
        {"SetCell of no row", kGrid, "SetCell", R"([5, 0, "x"])", "false", "Rows", kOriginalRows},
        {"UpdateRow", kGrid, "UpdateRow", R"([1, ["x", 1]])", "true", "Rows", "ann|30\nx|1\neve|"},
        {"UpdateRow of a single value", kGrid, "UpdateRow", R"([0, "x"])", "true", "Rows",
         "x|\nbob|41\neve|"},
        {"UpdateRow of no row", kGrid, "UpdateRow", R"([5, ["x"]])", "false", "Rows",
         kOriginalRows},
        {"RemoveRow", kGrid, "RemoveRow", "[0]", "true", "Rows", "bob|41\neve|"},
        {"RemoveRow of -1", kGrid, "RemoveRow", "[-1]", "false", "Rows", kOriginalRows},
        {"ClearRows", kGrid, "ClearRows", "[]", "true", "SelectedRow", "-1"},
        {"AddColumn extends every row", kGrid, "AddColumn", R"(["c", "City", 80, "left"])", "3",
         "Rows", "ann|30|\nbob|41|\neve||"},
        {"AddColumn keeps the ids parallel", kGrid, "AddColumn", R"(["c", "City"])", "3",
         "__ZarnoTableColumnIds", R"(["n","a","c"])"},
        {"AddColumn of a taken name", kGrid, "AddColumn", R"(["NAME"])", "ZFC5205", "Columns",
         R"(["Name","Age"])", "TableView column 'NAME' already exists"},
        {"AddColumn of a bad width", kGrid, "AddColumn", R"(["c", "City", "wide"])", "ZFC5201"},
        {"RemoveColumn of an unknown name", kGrid, "RemoveColumn", R"(["City"])", "false"},
        {"RemoveColumn of a middle column leaves short rows",
         R"({"Type":"TableView","Columns":["A","B","C"],"Rows":"1|2|3\n4"})", "RemoveColumn", "[1]",
         "true", "Rows", "1|3\n4"},
        // An empty line is no row, so a row of one empty cell is written as a space.
        {"an empty single-cell row stays a row",
         R"({"Type":"TableView","Columns":["A"],"Rows":"x"})", "AddRow", R"([""])", "1", "Rows",
         "x\n "},
        {"removing the only cell of a row keeps the row",
         R"({"Type":"TableView","Columns":["A","B"],"Rows":"1|2\n3\n4"})", "RemoveColumn",
         R"(["A"])", "true", "Rows", "2\n \n "},
        {"ClearColumns", kGrid, "ClearColumns", "[]", "true", "Columns", "[]"},
        {"AddRow without columns", R"({"Type":"TableView","Columns":[],"Rows":""})", "AddRow",
         "[1]", "ZFC5204", nullptr, nullptr, "AddRow() requires at least one TableView column"},
        {"ids of the wrong length are not used",
         R"({"Type":"TableView","Columns":["A","B"],"__ZarnoTableColumnIds":["x"],"Rows":"1|2"})",
         "GetCell", R"([0, "x"])", "null"},
        {"missing Columns fails plain members too", R"({"Type":"TableView","Rows":""})", "Rows",
         nullptr, "ZFC5201", nullptr, nullptr,
         "TableView Columns must be an ARRAY of STRING values"},
        {"missing Columns fails methods", R"({"Type":"TableView","Rows":""})", "ClearRows", "[]",
         "ZFC5201", nullptr, nullptr, "TableView Columns must be an ARRAY of STRING values"},
        {"Rows of another kind", R"({"Type":"TableView","Columns":[],"Rows":1})", "RowCount",
         nullptr, "ZFC5201", nullptr, nullptr, "TableView Rows must be STRING"},
        {"SelectedRow of another kind", R"({"Type":"TableView","Columns":[],"Rows":""})",
         "SelectedRow", nullptr, "ZFC5201"},
        // A carriage return inside a cell cannot be written back: the column is not added
        // either, so captions and rows stay in step.
        {"a bad old cell refuses AddColumn whole",
         R"({"Type":"TableView","Columns":["A"],"Rows":"a\rb"})", "AddColumn", R"(["B"])",
         "ZFC5201", "Columns", R"(["A"])"},
    };
    for (const control_case &c : cases) {
        // Decodes the control from the row's own JSON and releases it afterwards, so the many rows
        // that share kGrid all start from the same state.
        zt::run_case(c);
    }
}

// One call has to reset four members together: Columns, which the table above checks, and Rows,
// the column ids and SelectedRow, checked here. A case has room for a single member to look at
// afterwards, so the control is kept by the test and the other two are read from it directly.
TEST_F(TableView, ClearColumnsEmptiesEverything) {
    ov_value control = zt::decode(kGrid);
    // Rows is a STRING and is compared as raw text, hence the empty expectation; the ids and
    // SelectedRow go through the JSON encoder and read "[]" and "-1".
    zt::run_case_on(control, {"clear", nullptr, "ClearColumns", "[]", "true", "Rows", ""});
    EXPECT_EQ(zt::member_text(control, "__ZarnoTableColumnIds"), "[]");
    // kGrid starts with row 1 selected. With the rows gone that index would point at nothing, so
    // -1 stands for no selection, as it does after ClearRows.
    EXPECT_EQ(zt::member_text(control, "SelectedRow"), "-1");
    ov_value_release(&control);
}

// A grid of exactly the limit is read and changed, one row more is refused by every row method.
TEST_F(TableView, RowLimit) {
    std::string rows;
    // Gives r0 to r9999, so the last row has index 9999. The line end after that last row does not
    // start another one: the count expected below is exactly 10000.
    for (int i = 0; i < 10000; ++i) {
        rows += "r" + std::to_string(i) + "|x\n";
    }
    // The rows contain real line ends, which a JSON string may not hold as they are; escape_json
    // turns them into \n and decoding the control turns them back.
    const std::string full =
        R"({"Type":"TableView","Columns":["A","B"],"Rows":")" + zt::escape_json(rows) + R"("})";
    // The rows already end in a line end, so "one more" stands on a line of its own and becomes
    // row 10001. It has one cell for two columns, which is allowed, so the row limit is the reason
    // for the refusals.
    const std::string over = R"({"Type":"TableView","Columns":["A","B"],"Rows":")" +
                             zt::escape_json(rows + "one more") + R"("})";
    // SetCell on the full grid succeeds because the number of rows stays the same, while AddRow
    // would make it 10001. On the grid that is over the limit even ClearRows is refused, although
    // its result would be empty: the existing rows are checked before the method does its work.
    // The rows borrow their control text from full and over, which must therefore outlive the
    // loop.
    const control_case cases[] = {
        {"full: count", full.c_str(), "RowCount", nullptr, "10000"},
        {"full: last cell", full.c_str(), "GetCell", "[9999, 0]", R"("r9999")"},
        {"full: SetCell", full.c_str(), "SetCell", R"([9999, 1, "y"])", "true"},
        {"full: AddRow", full.c_str(), "AddRow", R"(["x"])", "ZFC5202", nullptr, nullptr,
         "TableView row limit reached"},
        {"over: count", over.c_str(), "RowCount", nullptr, "ZFC5202", nullptr, nullptr,
         "TableView Rows exceeds the row limit"},
        {"over: GetCell", over.c_str(), "GetCell", "[0, 0]", "ZFC5202"},
        {"over: ClearRows", over.c_str(), "ClearRows", "[]", "ZFC5202"},
    };
    for (const control_case &c : cases) {
        zt::run_case(c);
    }
}

}  // namespace
