// Reading and writing the grid text of a TableView.
#include "forms/controls/table_grid.h"

#include <cstdlib>
#include <cstring>

#include "forms/controls/control_support.h"
#include "runtime/platform/platform.h"

namespace {

// Splits a grid text into rows and cells and writes rows back in their stored form. A cursor set
// by zarno_table_rows_begin hands out one non-empty line after another, and the scan for a wanted
// row is built on it. Spans point into the scanned text, so that text must outlive them. The
// writing functions append to a buffer of the caller; when one fails, zarno_table_append_line may
// have left part of a row there, so the caller has to drop the buffer.
constexpr const char *kSeparatorInCell =
    "TableView cells cannot contain a newline or the '|' separator";
constexpr const char *kCellTooLong = "TableView cell exceeds the maximum string size";

void append(ov_text_buffer *buffer, const char *bytes, uint64_t length) {
    // A zero length writes nothing, so an empty replacement may come with a null pointer.
    if (length != 0) {
        text_buffer_append_n(buffer, bytes, length);
    }
}

}  // namespace

void zarno_table_rows_begin(zarno_table_row_cursor *cursor, const char *text, uint64_t length) {
    cursor->next = text;
    cursor->end = text + length;
}

// Leaves row and length untouched when it returns false. For "a\r\n\r\nb" it yields "a", passes
// over the line that holds just a carriage return, then yields "b".
bool zarno_table_next_row(zarno_table_row_cursor *cursor, const char **row, uint64_t *length) {
    while (cursor->next < cursor->end) {
        const char *start = cursor->next;
        const auto remaining = static_cast<size_t>(cursor->end - start);
        const char *feed = static_cast<const char *>(std::memchr(start, '\n', remaining));
        const char *stop = feed != nullptr ? feed : cursor->end;
        // The cursor moves on before the line is judged, so a skipped empty line cannot be met
        // again and the loop ends.
        cursor->next = feed != nullptr ? feed + 1 : cursor->end;
        // One carriage return before the line feed, or at the very end, belongs to the line
        // end (texts written on Windows, or pasted from there).
        if (stop > start && stop[-1] == '\r') {
            --stop;
        }
        if (stop > start) {
            *row = start;
            *length = static_cast<uint64_t>(stop - start);
            return true;
        }
    }
    return false;
}

bool zarno_table_rows_view(const ov_value *rows, int64_t wanted, zarno_table_rows *view,
                           zarno_form_control_error *error) {
    *view = zarno_table_rows{};
    // The view was cleared first, so a failure here leaves found false and the count 0.
    if (!zarno_form_control_is_string(rows)) {
        zarno_form_control_error_set(error, "ZFC5201", "TableView Rows must be STRING");
        return false;
    }
    const char *data = ov_value_string_data(rows);
    view->text = data != nullptr ? data : "";
    view->length = ov_value_string_length(rows);
    zarno_table_row_cursor cursor;
    zarno_table_rows_begin(&cursor, view->text, view->length);
    const char *row = nullptr;
    uint64_t length = 0;
    while (zarno_table_next_row(&cursor, &row, &length)) {
        // Tested before the row is counted: exactly the limit passes, and one row more fails.
        if (view->count == ZARNO_FORM_CONTROL_MAX_ENTRIES) {
            zarno_form_control_error_set(error, "ZFC5202", "TableView Rows exceeds the row limit");
            return false;
        }
        // Before the increment, count is the zero-based index of the current row: with wanted 2
        // the third row matches. The scan goes on after a match, because the full count and the
        // limit check need the rest.
        if (wanted >= 0 && view->count == static_cast<uint64_t>(wanted)) {
            view->found = true;
            view->row = row;
            view->row_length = length;
        }
        ++view->count;
    }
    return true;
}

bool zarno_table_cell_span(const char *row, uint64_t length, uint64_t index, const char **cell,
                           uint64_t *cell_length) {
    const char *start = row;
    const char *end = row + length;
    for (uint64_t i = 0; i < index; ++i) {
        const char *bar =
            static_cast<const char *>(std::memchr(start, '|', static_cast<size_t>(end - start)));
        // The row ended before cell `index` was reached. "a|b|" has cells 0 to 2, the last one
        // empty; asking for index 3 ends here.
        if (bar == nullptr) {
            return false;
        }
        start = bar + 1;
    }
    const char *bar =
        static_cast<const char *>(std::memchr(start, '|', static_cast<size_t>(end - start)));
    *cell = start;
    *cell_length = static_cast<uint64_t>((bar != nullptr ? bar : end) - start);
    return true;
}

void zarno_table_trim(const char **cell, uint64_t *length) {
    const char *start = *cell;
    const char *end = start + *length;
    // The cast keeps bytes above 127 from turning negative where char is signed. A span of nothing
    // but white space ends with start equal to end, hence length 0, and the second loop has
    // nothing to do.
    while (start < end && ov_ascii_is_space(static_cast<unsigned char>(*start))) {
        ++start;
    }
    while (end > start && ov_ascii_is_space(static_cast<unsigned char>(end[-1]))) {
        --end;
    }
    *cell = start;
    *length = static_cast<uint64_t>(end - start);
}

void zarno_table_end_row(ov_text_buffer *buffer, uint64_t row_start) {
    // row_start must be the buffer length taken after the line feed and before the first cell;
    // otherwise an empty row would look filled. The space is trimmed off again when the cell is
    // read.
    if (buffer->length == row_start) {
        append(buffer, " ", 1);
    }
}

bool zarno_table_append_line(ov_text_buffer *buffer, const char *row, uint64_t length,
                             const zarno_table_row_edit &edit, zarno_form_control_error *error) {
    const uint64_t row_start = buffer->length;
    const char *start = row;
    const char *end = row + length;
    // Tells whether a cell has been written yet, which differs from index 0 when cell 0 is left
    // out: "a|b" without its first cell becomes "b", not "|b".
    bool first = true;
    for (uint64_t index = 0;; ++index) {
        const char *bar =
            static_cast<const char *>(std::memchr(start, '|', static_cast<size_t>(end - start)));
        const char *stop = bar != nullptr ? bar : end;
        // Indexes count the cells of the old row. A row too short to have the cell to remove or
        // replace keeps its cells, and kNone is an index the loop does not reach.
        if (index != edit.remove_cell) {
            if (!first) {
                append(buffer, "|", 1);
            }
            first = false;
            // The old text of a replaced cell is neither trimmed nor checked, so SetCell can
            // overwrite a cell that would fail below.
            if (index == edit.replace_cell) {
                append(buffer, edit.replacement, edit.replacement_length);
            } else {
                const char *cell = start;
                uint64_t cell_length = static_cast<uint64_t>(stop - start);
                zarno_table_trim(&cell, &cell_length);
                if (cell_length > ZARNO_FORM_CONTROL_MAX_TEXT) {
                    zarno_form_control_error_set(error, "ZFC5202", "%s", kCellTooLong);
                    return false;
                }
                // Splitting already keeps line feeds and "|" out of a cell, so a carriage return
                // in mid-text is what remains to be refused.
                if (std::memchr(cell, '\r', static_cast<size_t>(cell_length)) != nullptr) {
                    zarno_form_control_error_set(error, "ZFC5201", "%s", kSeparatorInCell);
                    return false;
                }
                append(buffer, cell, cell_length);
            }
        }
        if (bar == nullptr) {
            break;
        }
        start = bar + 1;
    }
    // Added after the last old cell: "a" becomes "a|", and a single empty cell becomes "|", which
    // reads as two empty cells.
    if (edit.append_empty) {
        append(buffer, "|", 1);
    }
    zarno_table_end_row(buffer, row_start);
    return true;
}

bool zarno_table_append_cell_text(ov_text_buffer *buffer, const ov_value *value,
                                  zarno_form_control_error *error) {
    // Success with nothing appended is how an empty cell is written; the separators come from the
    // caller.
    if (value == nullptr || value->kind == OV_VALUE_NULL) {
        return true;
    }
    const char *text = nullptr;
    uint64_t length = 0;
    char *owned = nullptr;
    if (value->kind == OV_VALUE_STRING) {
        text = ov_value_string_data(value);
        length = ov_value_string_length(value);
        if (text == nullptr) {
            return true;
        }
    } else {
        // Other kinds are turned into a text that belongs to this function and is freed at the
        // end, on failure too. A STRING lends its own bytes instead.
        owned = ov_value_to_string(value);
        text = owned;
        length = std::strlen(owned);
    }
    bool ok = true;
    // The checks come before the append, so a refused text leaves the buffer as it was. Outer
    // white space is kept here; GetCell trims it when reading.
    if (std::memchr(text, '\n', static_cast<size_t>(length)) != nullptr ||
        std::memchr(text, '\r', static_cast<size_t>(length)) != nullptr ||
        std::memchr(text, '|', static_cast<size_t>(length)) != nullptr) {
        zarno_form_control_error_set(error, "ZFC5201", "%s", kSeparatorInCell);
        ok = false;
    } else if (length > ZARNO_FORM_CONTROL_MAX_TEXT) {
        zarno_form_control_error_set(error, "ZFC5202", "%s", kCellTooLong);
        ok = false;
    } else {
        append(buffer, text, length);
    }
    ov_value_string_free(owned);
    return ok;
}
