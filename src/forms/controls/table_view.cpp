// TableView members and methods. Row methods rewrite the grid text in one pass; column methods,
// which touch every row anyway, also make new caption and id arrays.
#include "forms/controls/table_view.h"

#include <cstring>

#include "forms/controls/control_support.h"
#include "forms/controls/table_grid.h"
#include "runtime/platform/platform.h"

namespace {

// Answers member reads and method calls for a table whose state lies in a MAP: caption and id
// arrays, the grid text in "Rows", and "SelectedRow". zarno_table_invoke turns a name into a
// method, reads the columns and hands over to column_method or row_method. Both scan "Rows" first,
// check the arguments, build the new text in a local buffer and store it at the end. Columns and
// rows found on the way are lent from the MAP, so they have to be used before the new values are
// stored. A lookup that finds no such row or column is a normal result, not an error.
enum class method {
    none,
    add_column,
    remove_column,
    clear_columns,
    add_row,
    update_row,
    remove_row,
    clear_rows,
    get_cell,
    set_cell
};

// A name without an entry gives method::none. A new row method also needs its own case in
// row_arguments_valid, whose default branch checks for the arguments of GetCell and SetCell.
constexpr zarno_form_control_method<method> kMethods[] = {
    {"AddColumn", method::add_column},       {"RemoveColumn", method::remove_column},
    {"ClearColumns", method::clear_columns}, {"AddRow", method::add_row},
    {"UpdateRow", method::update_row},       {"RemoveRow", method::remove_row},
    {"ClearRows", method::clear_rows},       {"GetCell", method::get_cell},
    {"SetCell", method::set_cell},
};

// A growable text that frees itself.
struct text {
    // Starts out zeroed, so a text that was never written to counts as empty and the destructor
    // can run on early returns. Pass the object by reference, as store_state takes it, because the
    // destructor of each object frees its buffer.
    ov_text_buffer buffer{};
    ~text() { ov_text_buffer_free(&buffer); }
    ov_value to_string() const { return ov_value_string_n(buffer.data, buffer.length); }
    // Copies a finished row to the end of another buffer. With one column, a row built from NULL
    // has no bytes at all; ending the row here turns it into one space, so it still counts as a
    // row.
    void append_row_to(ov_text_buffer *other) const {
        const uint64_t row_start = other->length;
        if (buffer.length != 0) {
            text_buffer_append_n(other, buffer.data, buffer.length);
        }
        zarno_table_end_row(other, row_start);
    }
};

// Captions and ids of the columns, lent by the MAP.
struct columns {
    const ov_value *captions;
    const ov_value *ids;  // the captions when the id member is not usable
    // Holds for both arrays, so one index gives the caption and the id of the same column.
    uint64_t count;
};

// Captions must be valid, or the call fails. Identifiers are optional: when they are absent,
// malformed or different in number, the captions stand in for them, as with three captions and two
// ids.
bool read_columns(const ov_value *map, columns *out, zarno_form_control_error *error) {
    const ov_value *captions = zarno_form_control_map_get(map, "Columns");
    if (!zarno_table_string_array_valid(captions, "Columns", error)) {
        return false;
    }
    out->captions = captions;
    out->count = ov_array_count(captions);
    const ov_value *ids = zarno_form_control_map_get(map, "__ZarnoTableColumnIds");
    // The null error record keeps a failed check of the ids from being reported, since falling
    // back to the captions is a normal outcome. Equal counts are required because both arrays are
    // read with the same index.
    const bool usable = ids != nullptr && ids->kind == OV_VALUE_ARRAY &&
                        ov_array_count(ids) == out->count &&
                        zarno_table_string_array_valid(ids, "column identifiers", nullptr);
    out->ids = usable ? ids : captions;
    return true;
}

bool names_column(const ov_value *name, const char *key, uint64_t key_length) {
    return ov_ascii_iequal_bytes(ov_value_string_data(name), ov_value_string_length(name), key,
                                 key_length);
}

// The column a key names, -1 for none.
int64_t column_index(const columns &cols, const ov_value *key) {
    // An INTEGER is a position, not a name: with three columns 2 is accepted, while 3 and -1 give
    // -1. A STRING such as "1" is compared with the names instead.
    if (key->kind == OV_VALUE_INTEGER) {
        return key->as.integer >= 0 && static_cast<uint64_t>(key->as.integer) < cols.count
                   ? key->as.integer
                   : -1;
    }
    if (key->kind != OV_VALUE_STRING) {
        return -1;
    }
    const char *data = ov_value_string_data(key);
    const uint64_t length = ov_value_string_length(key);
    // Caption and id are compared column by column, so the lowest index wins whichever of the two
    // matches. With captions "A", "B" and ids "B", "x", the key "b" gives column 0.
    for (uint64_t i = 0; i < cols.count; ++i) {
        if (names_column(ov_array_at(cols.captions, i), data, length) ||
            names_column(ov_array_at(cols.ids, i), data, length)) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// A new ARRAY with the same STRINGs, leaving out entry `skip`.
bool copy_string_array(const ov_value *from, uint64_t skip, const char *name, ov_value *copy,
                       zarno_form_control_error *error) {
    *copy = ov_value_array();
    const uint64_t count = ov_array_count(from);
    for (uint64_t i = 0; i < count; ++i) {
        // Passing kNone as skip copies the whole array, since no index reaches it. On failure the
        // partial copy is released here, so the caller has to release just the arrays it got
        // earlier.
        if (i != skip && !ov_array_append(copy, ov_value_copy(*ov_array_at(from, i)))) {
            ov_value_release(copy);
            zarno_form_control_error_set(error, "ZFC5203", "out of memory copying TableView %s",
                                         name);
            return false;
        }
    }
    return true;
}

// The member of a row MAP for a column: exact key, else ignoring case.
const ov_value *row_member(const ov_value *row, const ov_value *name) {
    return zarno_table_map_get_case_insensitive(row, ov_value_string_data(name));
}

// Writes a row built from method arguments: one cell per column, joined by "|".
bool build_row(const columns &cols, const ov_value *arguments, uint64_t count, const char *method,
               ov_text_buffer *row, zarno_form_control_error *error) {
    if (method == nullptr) {
        method = "row operation";
    }
    // Without columns there is no cell to write, so AddRow and UpdateRow fail before looking at
    // the shape of the row.
    if (cols.count == 0) {
        zarno_form_control_error_set(error, "ZFC5204",
                                     "%s() requires at least one TableView column", method);
        return false;
    }
    const ov_value *array = nullptr;
    const ov_value *map = nullptr;
    // A lone ARRAY or MAP is the whole row. In other cases each argument is one cell, so an ARRAY
    // beside a second argument is written as cell text.
    if (count == 1 && arguments[0].kind == OV_VALUE_ARRAY) {
        array = &arguments[0];
        if (ov_array_count(array) > cols.count) {
            zarno_form_control_error_set(error, "ZFC5201", "%s() row has more cells than columns",
                                         method);
            return false;
        }
    } else if (count == 1 && arguments[0].kind == OV_VALUE_MAP) {
        map = &arguments[0];
    } else if (count > cols.count) {
        zarno_form_control_error_set(error, "ZFC5201", "%s() received more cells than columns",
                                     method);
        return false;
    }
    // Runs over the columns, not over the values given, so the row gets one cell per column. With
    // three columns, AddRow("x", "y") writes "x|y|".
    for (uint64_t i = 0; i < cols.count; ++i) {
        if (i != 0) {
            ov_text_buffer_append_char(row, '|');
        }
        const ov_value *cell = nullptr;
        if (array != nullptr) {
            cell = ov_array_at(array, i);
        } else if (map != nullptr) {
            // The id is tried before the caption. A member found under the id counts even when its
            // value is NULL; the caption is then not consulted. Members of the MAP that match no
            // column are ignored.
            cell = row_member(map, ov_array_at(cols.ids, i));
            if (cell == nullptr) {
                cell = row_member(map, ov_array_at(cols.captions, i));
            }
        } else if (i < count) {
            cell = &arguments[i];
        }
        // A refused cell leaves part of the row in the buffer; row_method then stores nothing, and
        // the buffer is freed with its owner.
        if (!zarno_table_append_cell_text(row, cell, error)) {
            return false;
        }
    }
    return true;
}

// Column methods: every row written again with one edit. The whole new text is made before
// anything is stored, so a failure leaves the control as it was.
bool rewrite_all(const zarno_table_rows &view, const zarno_table_row_edit &edit,
                 ov_text_buffer *out, zarno_form_control_error *error) {
    // The view must still point at the text that was scanned, so this has to run before "Rows" is
    // replaced.
    zarno_table_row_cursor cursor;
    zarno_table_rows_begin(&cursor, view.text, view.length);
    const char *row = nullptr;
    uint64_t length = 0;
    bool first = true;
    while (zarno_table_next_row(&cursor, &row, &length)) {
        // The line feed goes in front of each row but the first, which leaves none at the end of
        // the text.
        if (!first) {
            ov_text_buffer_append_char(out, '\n');
        }
        first = false;
        // One row that cannot be written stops the whole column change, for example a carriage
        // return in the middle of a cell of some other column.
        if (!zarno_table_append_line(out, row, length, edit, error)) {
            return false;
        }
    }
    return true;
}

// Takes over captions and ids, so callers must not release them afterwards, whatever the result.
// Each is handed to the MAP setter; ids is released here just in the case where storing the
// captions failed and it was not handed on yet.
bool store_state(const ov_value *map, ov_value captions, ov_value ids, const text &rows,
                 zarno_form_control_error *error) {
    if (!zarno_form_control_map_set(map, "Columns", captions)) {
        ov_value_release(&ids);
        zarno_form_control_error_set(error, "ZFC5203", "cannot update TableView Columns");
        return false;
    }
    if (!zarno_form_control_map_set(map, "__ZarnoTableColumnIds", ids)) {
        zarno_form_control_error_set(error, "ZFC5203",
                                     "cannot update TableView column identifiers");
        return false;
    }
    if (!zarno_form_control_map_set(map, "Rows", rows.to_string())) {
        zarno_form_control_error_set(error, "ZFC5203", "cannot update TableView Rows");
        return false;
    }
    return true;
}

constexpr auto failed = zarno_form_control_failed;
constexpr auto done = zarno_form_control_done;

int column_method(const ov_value *map, method which, const columns &cols, const ov_value *arguments,
                  uint64_t count, ov_value *out, zarno_form_control_error *error) {
    // The wanted index -1 asks for no particular row; the scan checks the row limit and lends the
    // text. It comes before the argument checks, so unusable "Rows" are reported first.
    zarno_table_rows view;
    if (!zarno_table_rows_view(zarno_form_control_map_get(map, "Rows"), -1, &view, error)) {
        return failed();
    }
    // Freed by its destructor on each return below, so the failure paths have to release just the
    // two arrays.
    text rows;
    if (which == method::clear_columns) {
        if (count != 0) {
            zarno_form_control_error_set(error, "ZFC5201", "ClearColumns() expects no arguments");
            return failed();
        }
        // The row text is still empty at this point, so clearing the columns also clears the rows.
        // The selection goes to -1 because no row is left to select.
        if (!store_state(map, ov_value_array(), ov_value_array(), rows, error) ||
            !zarno_form_control_map_set(map, "SelectedRow", ov_value_integer(-1))) {
            return failed();
        }
        return done(out, ov_value_logical(1));
    }
    if (which == method::remove_column) {
        // The kinds are limited here because column_index answers -1 for others, which would make
        // a wrong argument look like a column that does not exist.
        if (count != 1 ||
            (arguments[0].kind != OV_VALUE_INTEGER && arguments[0].kind != OV_VALUE_STRING)) {
            zarno_form_control_error_set(
                error, "ZFC5201",
                "RemoveColumn() expects a zero-based INTEGER index or column name");
            return failed();
        }
        const int64_t index = column_index(cols, &arguments[0]);
        // An unknown name or an index out of range returns false and leaves the control unchanged.
        if (index < 0) {
            return done(out, ov_value_logical(0));
        }
        zarno_table_row_edit edit;
        // Removing column 1 turns "a|b|c" into "a|c". A row that holds just "a" keeps it.
        edit.remove_cell = static_cast<uint64_t>(index);
        if (!rewrite_all(view, edit, &rows.buffer, error)) {
            return failed();
        }
        ov_value captions;
        ov_value ids;
        if (!copy_string_array(cols.captions, edit.remove_cell, "Columns", &captions, error)) {
            return failed();
        }
        // The captions were copied already and have not been handed to store_state, so they must
        // be released if the second copy fails.
        if (!copy_string_array(cols.ids, edit.remove_cell, "column identifiers", &ids, error)) {
            ov_value_release(&captions);
            return failed();
        }
        return store_state(map, captions, ids, rows, error) ? done(out, ov_value_logical(1))
                                                            : failed();
    }
    // AddColumn(id [, caption [, width [, alignment]]]): width and alignment are the browser's
    // and only checked here.
    const bool arguments_ok = count >= 1 && count <= 4 && arguments[0].kind == OV_VALUE_STRING &&
                              (count < 2 || arguments[1].kind == OV_VALUE_STRING) &&
                              (count < 3 || arguments[2].kind == OV_VALUE_INTEGER ||
                               arguments[2].kind == OV_VALUE_NUMBER) &&
                              (count < 4 || arguments[3].kind == OV_VALUE_STRING);
    // The count is tested before each argument is looked at, so no optional argument is read
    // beyond the end of the list.
    if (!arguments_ok) {
        zarno_form_control_error_set(error, "ZFC5201",
                                     "AddColumn() expects id AS STRING [, caption AS STRING [, "
                                     "width AS NUMBER [, alignment AS STRING]]]");
        return failed();
    }
    const ov_value &id = arguments[0];
    // With the id alone, the same text serves as caption: AddColumn("qty") stores "qty" in both
    // arrays.
    const ov_value &caption = count >= 2 ? arguments[1] : arguments[0];
    // The new id must match neither an id nor a caption of an existing column, ignoring ASCII
    // case, because lookups accept both and would otherwise find the older column. The new caption
    // is not compared.
    if (column_index(cols, &id) >= 0) {
        zarno_form_control_error_set(error, "ZFC5205", "TableView column '%s' already exists",
                                     ov_value_string_data(&id));
        return failed();
    }
    // Keeps the arrays within the limit that zarno_table_string_array_valid enforces; one entry
    // more would make the next call refuse "Columns".
    if (cols.count >= ZARNO_FORM_CONTROL_MAX_ENTRIES) {
        zarno_form_control_error_set(error, "ZFC5203", "cannot append TableView column");
        return failed();
    }
    zarno_table_row_edit edit;
    // Each row grows by one empty cell at its end: "a|b" becomes "a|b|".
    edit.append_empty = true;
    if (!rewrite_all(view, edit, &rows.buffer, error)) {
        return failed();
    }
    ov_value captions;
    ov_value ids;
    if (!copy_string_array(cols.captions, zarno_table_row_edit::kNone, "Columns", &captions,
                           error)) {
        return failed();
    }
    if (!copy_string_array(cols.ids, zarno_table_row_edit::kNone, "column identifiers", &ids,
                           error)) {
        ov_value_release(&captions);
        return failed();
    }
    // Both arrays grow at the same position, which keeps their counts equal; read_columns would
    // otherwise ignore the ids. Copies are stored because the arguments stay with the caller.
    if (!ov_array_append(&captions, ov_value_copy(caption)) ||
        !ov_array_append(&ids, ov_value_copy(id))) {
        ov_value_release(&captions);
        ov_value_release(&ids);
        zarno_form_control_error_set(error, "ZFC5203", "cannot append TableView column");
        return failed();
    }
    // The result is the new number of columns, not the index of the new one: adding to two columns
    // returns 3.
    const int64_t new_count = static_cast<int64_t>(cols.count + 1);
    return store_state(map, captions, ids, rows, error) ? done(out, ov_value_integer(new_count))
                                                        : failed();
}

// Checks the arguments of a row method; false with the record filled.
bool row_arguments_valid(method which, const char *name, const ov_value *arguments, uint64_t count,
                         zarno_form_control_error *error) {
    switch (which) {
        case method::add_row:
            // The number of cells is left to build_row, which knows the columns.
            if (count == 0) {
                zarno_form_control_error_set(error, "ZFC5201",
                                             "AddRow() expects a row MAP, ARRAY, or cell values");
                return false;
            }
            return true;
        case method::update_row:
            // The kind of the second argument is not tested here. A plain value passes and
            // build_row takes it as the first cell: with three columns, UpdateRow(0, "x") writes
            // "x||".
            if (count != 2 || arguments[0].kind != OV_VALUE_INTEGER) {
                zarno_form_control_error_set(
                    error, "ZFC5201",
                    "UpdateRow() expects zero-based INTEGER index and a row MAP or ARRAY");
                return false;
            }
            return true;
        case method::remove_row:
            if (count != 1 || arguments[0].kind != OV_VALUE_INTEGER) {
                zarno_form_control_error_set(error, "ZFC5201",
                                             "RemoveRow() expects one zero-based INTEGER index");
                return false;
            }
            return true;
        case method::clear_rows:
            if (count != 0) {
                zarno_form_control_error_set(error, "ZFC5201", "ClearRows() expects no arguments");
                return false;
            }
            return true;
        // Reached by GetCell and SetCell, which differ just in the value at the end: two arguments
        // for the first, three for the second. row_method relies on this when it reads
        // arguments[1] and arguments[2].
        default: {
            const uint64_t expected = which == method::get_cell ? 2 : 3;
            if (count != expected || arguments[0].kind != OV_VALUE_INTEGER ||
                (arguments[1].kind != OV_VALUE_INTEGER && arguments[1].kind != OV_VALUE_STRING)) {
                zarno_form_control_error_set(
                    error, "ZFC5201", "%s() expects zero-based row index, column index/name%s",
                    name, which == method::set_cell ? ", and value" : "");
                return false;
            }
            return true;
        }
    }
}

int row_method(const ov_value *map, method which, const char *name, const columns &cols,
               const ov_value *arguments, uint64_t count, ov_value *out,
               zarno_form_control_error *error) {
    // Taken before the arguments are checked, so that one scan can both count and find the row;
    // hence the tests of count and kind. A negative index is never found. AddRow(5) also sets it
    // to 5, without effect, since that method does not use the row found.
    const int64_t wanted =
        count > 0 && arguments[0].kind == OV_VALUE_INTEGER ? arguments[0].as.integer : -1;
    zarno_table_rows view;
    if (!zarno_table_rows_view(zarno_form_control_map_get(map, "Rows"), wanted, &view, error)) {
        return failed();
    }
    if (!row_arguments_valid(which, name, arguments, count, error)) {
        return failed();
    }
    // The scan accepts a grid that is exactly full, so adding to it has to be refused here. The
    // other methods add no rows and still work on such a grid.
    if (which == method::add_row && view.count >= ZARNO_FORM_CONTROL_MAX_ENTRIES) {
        zarno_form_control_error_set(error, "ZFC5202", "TableView row limit reached");
        return failed();
    }
    // The cell that GetCell and SetCell address.
    const char *cell = nullptr;
    uint64_t cell_length = 0;
    int64_t column = -1;
    if (which == method::get_cell || which == method::set_cell) {
        column = column_index(cols, &arguments[1]);
        // The order matters: the row span is set when the row was found, and a negative column
        // must not be cast to unsigned. A row may also have fewer cells than there are columns.
        // For column 1 of the row "a", GetCell returns NULL and SetCell returns false.
        if (!view.found || column < 0 ||
            !zarno_table_cell_span(view.row, view.row_length, static_cast<uint64_t>(column), &cell,
                                   &cell_length)) {
            return done(out, which == method::get_cell ? ov_value_null() : ov_value_logical(0));
        }
        if (which == method::get_cell) {
            // The span lies in the stored text with its outer white space, so it is narrowed
            // before the result is made from it.
            zarno_table_trim(&cell, &cell_length);
            return done(out, ov_value_string_n(cell, cell_length));
        }
    }
    // Comes before the new row is built, so UpdateRow on a row that does not exist returns false
    // even when the values given could not be written.
    if ((which == method::update_row || which == method::remove_row) && !view.found) {
        return done(out, ov_value_logical(0));
    }

    // Holds the new row, or the new cell for SetCell. It is made before the grid is written, so
    // unusable values stop the call before "Rows" is touched.
    text built;
    bool ok = true;
    if (which == method::add_row) {
        ok = build_row(cols, arguments, count, name, &built.buffer, error);
    } else if (which == method::update_row) {
        // Steps over the row index and passes exactly one value, so an ARRAY or MAP is taken as
        // the whole row.
        ok = build_row(cols, &arguments[1], 1, name, &built.buffer, error);
    } else if (which == method::set_cell) {
        ok = zarno_table_append_cell_text(&built.buffer, &arguments[2], error);
    }

    text rows;
    // ClearRows skips the pass, which leaves the text empty, and that is the empty grid.
    if (ok && which != method::clear_rows) {
        zarno_table_row_cursor cursor;
        zarno_table_rows_begin(&cursor, view.text, view.length);
        const char *row = nullptr;
        uint64_t length = 0;
        bool first = true;
        while (ok && zarno_table_next_row(&cursor, &row, &length)) {
            // The cursor walks the same bytes the view was made from, so equal pointers mean the
            // same row, even when other rows have the same content. Walking a copy of the text
            // would break this.
            const bool is_wanted = view.found && row == view.row;
            // Skipped before the line feed is written and before `first` changes: "a\nb" without
            // row 0 becomes "b", with no empty line in front.
            if (is_wanted && which == method::remove_row) {
                continue;
            }
            if (!first) {
                ov_text_buffer_append_char(&rows.buffer, '\n');
            }
            first = false;
            // The old row is not parsed at all, so it can be replaced even if its cells could not
            // be written again, and cells beyond the last column disappear.
            if (is_wanted && which == method::update_row) {
                built.append_row_to(&rows.buffer);
                continue;
            }
            zarno_table_row_edit edit;
            if (is_wanted && which == method::set_cell) {
                // Just this one cell changes; the others are written again as they are, trimmed.
                // The replacement is lent from the built text, which lives until the method
                // returns.
                edit.replace_cell = static_cast<uint64_t>(column);
                edit.replacement = built.buffer.data;
                edit.replacement_length = built.buffer.length;
            }
            // Rows that are not the target are trimmed and checked as well, so a cell in one of
            // them that cannot be written makes the whole call fail.
            ok = zarno_table_append_line(&rows.buffer, row, length, edit, error);
        }
        if (ok && which == method::add_row) {
            // On an empty grid no row has been written yet, so the new row gets no line feed in
            // front.
            if (!first) {
                ov_text_buffer_append_char(&rows.buffer, '\n');
            }
            built.append_row_to(&rows.buffer);
        }
    }
    // The view lends from the text being replaced here, so its pointers must not be read after
    // this; the result below uses just its count.
    if (ok && !zarno_form_control_map_set(map, "Rows", rows.to_string())) {
        zarno_form_control_error_set(error, "ZFC5203", "cannot update TableView Rows");
        ok = false;
    }
    // With no rows left, an old selection would point at nothing.
    if (ok && which == method::clear_rows &&
        !zarno_form_control_map_set(map, "SelectedRow", ov_value_integer(-1))) {
        ok = false;
    }
    if (!ok) {
        // A step that failed without filling the record, such as storing the selection, gets a
        // general code here. A code set earlier is more exact and stays.
        if (error != nullptr && error->code[0] == '\0') {
            zarno_form_control_error_set(error, "ZFC5203", "out of memory updating TableView Rows");
        }
        return failed();
    }
    if (which == method::add_row) {
        // The old row count is the zero-based index of the new row: with three rows before, the
        // result is 3.
        return done(out, ov_value_integer(static_cast<int64_t>(view.count)));
    }
    return done(out, ov_value_logical(1));
}

}  // namespace

// Shared by both column arrays. A null error record is used when the caller just wants the answer,
// as read_columns does for the ids. An empty ARRAY is valid and means no columns.
bool zarno_table_string_array_valid(const ov_value *value, const char *name,
                                    zarno_form_control_error *error) {
    if (name == nullptr) {
        name = "member";
    }
    if (value == nullptr || value->kind != OV_VALUE_ARRAY) {
        zarno_form_control_error_set(error, "ZFC5201",
                                     "TableView %s must be an ARRAY of STRING values", name);
        return false;
    }
    const uint64_t count = ov_array_count(value);
    if (count > ZARNO_FORM_CONTROL_MAX_ENTRIES) {
        zarno_form_control_error_set(error, "ZFC5202",
                                     "TableView %s exceeds the limit of %u entries", name,
                                     static_cast<unsigned>(ZARNO_FORM_CONTROL_MAX_ENTRIES));
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *entry = ov_array_at(value, i);
        if (!zarno_form_control_is_string(entry) ||
            ov_value_string_length(entry) > ZARNO_FORM_CONTROL_MAX_TEXT) {
            // The message counts entries from 1, so index 0 is reported as entry 1.
            zarno_form_control_error_set(error, "ZFC5201", "TableView %s entry %zu must be STRING",
                                         name, static_cast<size_t>(i + 1));
            return false;
        }
    }
    return true;
}

int zarno_table_get_member(const ov_value *map, const char *name, ov_value *out,
                           zarno_form_control_error *error) {
    const ov_value *captions = zarno_form_control_map_get(map, "Columns");
    // Checked before the name is looked at, so unusable "Columns" make the call fail even for a
    // member that is not handled here.
    if (!zarno_table_string_array_valid(captions, "Columns", error)) {
        return failed();
    }
    if (name == nullptr) {
        return ZARNO_FORM_CONTROL_NOT_MINE;
    }
    if (ov_ascii_iequal(name, "ColumnCount")) {
        return done(out, ov_value_integer(static_cast<int64_t>(ov_array_count(captions))));
    }
    // Counted from the text on each read, so the number cannot drift from "Rows"; empty lines do
    // not count.
    if (ov_ascii_iequal(name, "RowCount")) {
        zarno_table_rows view;
        if (!zarno_table_rows_view(zarno_form_control_map_get(map, "Rows"), -1, &view, error)) {
            return failed();
        }
        return done(out, ov_value_integer(static_cast<int64_t>(view.count)));
    }
    if (ov_ascii_iequal(name, "SelectedRow")) {
        const ov_value *selected = zarno_form_control_map_get(map, "SelectedRow");
        // An absent selection is an error too, not read as -1. The value itself is not compared
        // with the number of rows.
        if (selected == nullptr || selected->kind != OV_VALUE_INTEGER) {
            zarno_form_control_error_set(error, "ZFC5201", "TableView SelectedRow must be INTEGER");
            return failed();
        }
        return done(out, ov_value_copy(*selected));
    }
    return ZARNO_FORM_CONTROL_NOT_MINE;
}

int zarno_table_invoke(const ov_value *map, const char *name, const ov_value *arguments,
                       uint64_t count, ov_value *out, zarno_form_control_error *error) {
    const method which = zarno_form_control_method_of(name, kMethods, method::none);
    // Decided before the state is read, so an unknown method name is passed on even when "Columns"
    // could not be used.
    if (which == method::none) {
        return ZARNO_FORM_CONTROL_NOT_MINE;
    }
    columns cols{};
    // Valid captions are required for the row methods as well, including ClearRows, which does not
    // use them.
    if (!read_columns(map, &cols, error)) {
        return failed();
    }
    if (which == method::add_column || which == method::remove_column ||
        which == method::clear_columns) {
        return column_method(map, which, cols, arguments, count, out, error);
    }
    return row_method(map, which, name, cols, arguments, count, out, error);
}
