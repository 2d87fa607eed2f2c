// The grid text of a TableView, the member "Rows": the whole grid in one text that the browser
// reads and writes.
//
//   part    | rule
//   --------+------------------------------------------------------------------------------
//   row     | the text between line feeds; a carriage return right before a line feed, or at
//           | the very end of the text, is not part of it; an empty line (also one holding
//           | only a carriage return) is no row; at most 10000 rows, numbered from 0
//   cell    | the text between "|" separators of a row; white space at either end (ASCII)
//           | is not part of it; a row ending in "|" has an empty last cell; a row may hold
//           | fewer or more cells than there are columns; at most 1 MiB, and never a line
//           | feed, a carriage return or "|" inside
//   written | rows joined by one line feed without a final one, cells by "|" without padding;
//           | a row whose only cell is empty is written as one space, since an empty line
//           | would be no row; the empty grid is the empty text
//
// Row methods work on this text directly: one scan finds the wanted row and counts, one pass
// writes the new text. Nothing here builds arrays of cells.
#pragma once

#include <cstdint>

#include "forms/controls/form_control.h"
#include "runtime/value.h"

// Walks the rows of a grid text, skipping empty lines.
struct zarno_table_row_cursor {
    const char *next;
    const char *end;
};

void zarno_table_rows_begin(zarno_table_row_cursor *cursor, const char *text, uint64_t length);
// The next row (without its carriage return); false at the end of the text.
bool zarno_table_next_row(zarno_table_row_cursor *cursor, const char **row, uint64_t *length);

// What one scan of "Rows" tells: the row count and where the wanted row lies.
struct zarno_table_rows {
    const char *text;  // lent from the STRING that was scanned
    uint64_t length;
    uint64_t count;
    bool found;  // the wanted row exists
    const char *row;
    uint64_t row_length;
};

// Scans a "Rows" value for the row count and, when `wanted` is among the rows, that row.
// Fails when the value is no STRING or holds more than 10000 rows.
[[nodiscard]] bool zarno_table_rows_view(const ov_value *rows, int64_t wanted,
                                         zarno_table_rows *view, zarno_form_control_error *error);

// Cell `index` of a row, outer white space included; false when the row has fewer cells.
bool zarno_table_cell_span(const char *row, uint64_t length, uint64_t index, const char **cell,
                           uint64_t *cell_length);
// Narrows a span to its text without the white space at either end.
void zarno_table_trim(const char **cell, uint64_t *length);

// How a row is changed while it is written again; all-default writes it as it is.
struct zarno_table_row_edit {
    static constexpr uint64_t kNone = UINT64_MAX;
    uint64_t remove_cell = kNone;   // leave this cell out
    uint64_t replace_cell = kNone;  // write `replacement` in this cell's place
    const char *replacement = nullptr;
    uint64_t replacement_length = 0;
    bool append_empty = false;  // add an empty last cell
};

// Ends a row begun at `row_start` of the buffer: one that came out empty becomes " ", so that
// the row stays a row (a single empty cell) instead of vanishing as an empty line.
void zarno_table_end_row(ov_text_buffer *buffer, uint64_t row_start);

// Appends a row in the written form: each cell trimmed and checked (too long: ZFC5202; a
// carriage return inside: ZFC5201), joined by "|".
[[nodiscard]] bool zarno_table_append_line(ov_text_buffer *buffer, const char *row, uint64_t length,
                                           const zarno_table_row_edit &edit,
                                           zarno_form_control_error *error);

// Appends the cell text of a value: NULL (or absent) is empty, any other value its text form.
// A text with a line feed, a carriage return or "|" fails (ZFC5201), as does one over 1 MiB
// (ZFC5202).
[[nodiscard]] bool zarno_table_append_cell_text(ov_text_buffer *buffer, const ov_value *value,
                                                zarno_form_control_error *error);
