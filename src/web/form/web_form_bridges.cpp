/*
 * Turns plain text into the array values that lists and tables hold, and keeps a combo box's
 * selected index and selected text in step. Both parsers walk their input with the same line
 * cursor, which yields spans into the caller's text, so bytes are copied only when an entry is
 * built. When an entry cannot be made or appended, the partly built array is released and a NULL
 * value is returned in its place. Selection works on the control's state: picking by text looks up
 * the index in Items and then goes through picking by index, which writes both members.
 */
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "web/form/web_form_internal.h"

namespace {

// One past the most entries a text list may hold: a longer text is cut there and the list is
// then refused by its length, without splitting megabytes of further lines first.
constexpr uint64_t kMaxListEntries = 10001;

// ASCII whitespace only: the locale's classification would count bytes such as 0xA0 in a
// Latin-1 locale and cut them out of UTF-8 text.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A half-open range inside the caller's text: end is one past the last byte and no NUL stands
// there, so lengths come from end - start.
struct line_span {
    const char *start;
    const char *end;
};

// The next line from *cursor (without its line feed and one carriage return); false at the end.
bool next_line(const char **cursor, line_span *line) {
    const char *start = *cursor;
    // A text ending in a line feed yields no extra empty line: "a\n" gives one line, "a\n\n" gives
    // "a" and one empty line.
    if (*start == '\0') {
        return false;
    }
    const char *end = start + strcspn(start, "\n");
    *cursor = *end == '\n' ? end + 1 : end;
    // The end > start test keeps end[-1] inside this line; on an empty first line it would read
    // before the text.
    if (end > start && end[-1] == '\r') {
        --end;
    }
    line->start = start;
    line->end = end;
    return true;
}

void trim(line_span *line) {
    // The right end goes first, so a span of blanks only collapses to an empty one at its start
    // and the second loop does nothing.
    while (line->end > line->start && is_space(line->end[-1])) {
        --line->end;
    }
    while (line->start < line->end && is_space(*line->start)) {
        ++line->start;
    }
}

// The entry with its leading spaces and tabs turned into columns (a tab counts two), built in
// *scratch (grown with realloc); NULL value when memory runs out.
ov_value indented_entry(line_span line, char **scratch, uint64_t *room) {
    uint64_t columns = 0;
    const char *rest = line.start;
    while (rest < line.end && (*rest == ' ' || *rest == '\t')) {
        columns += *rest == '\t' ? 2 : 1;
        ++rest;
    }
    // A tab, a space and "x" give 2 + 1 = 3 columns and 1 remaining byte, so an entry of 4 bytes.
    const uint64_t rest_length = static_cast<uint64_t>(line.end - rest);
    const uint64_t length = columns + rest_length;
    // The buffer only grows and is reused from line to line. If realloc fails, the old block stays
    // in *scratch for the caller to free.
    if (length > *room) {
        char *grown = static_cast<char *>(realloc(*scratch, length));
        if (grown == nullptr) {
            return ov_value_null();
        }
        *scratch = grown;
        *room = length;
    }
    memset(*scratch, ' ', columns);
    memcpy(*scratch + columns, rest, rest_length);
    return ov_value_string_n(*scratch, length);
}

bool append_string(ov_value *array, const char *bytes, uint64_t length) {
    ov_value entry = ov_value_string_n(bytes, length);
    return entry.kind == OV_VALUE_STRING && ov_array_append(array, entry);
}

bool set_selection(ov_web_form_control *control, int64_t index, const char *text,
                   uint64_t length) {
    // The two members are written as a pair so that they describe the same item; index -1 goes
    // with an empty text.
    if (!ov_map_set_text(&control->state, "SelectedIndex", ov_value_integer(index))) {
        return false;
    }
    ov_value selected = ov_value_string_n(text, length);
    return selected.kind == OV_VALUE_STRING &&
           ov_map_set_text(&control->state, "SelectedValue", selected);
}

}  // namespace

ov_value wf_string_array_from_text(const char *text, bool preserve_indent) {
    ov_value array = ov_value_array();
    if (array.kind != OV_VALUE_ARRAY) {
        return ov_value_null();
    }
    // A null text counts as empty and gives an empty array, which callers can tell from the NULL
    // value of a failure.
    const char *cursor = text != nullptr ? text : "";
    char *scratch = nullptr;
    uint64_t room = 0;
    line_span line{};
    bool ok = true;
    uint64_t entries = 0;
    while (ok && entries < kMaxListEntries && next_line(&cursor, &line)) {
        // Only the right end is trimmed here, because the leading blanks must still be measured
        // when the indent is kept.
        while (line.end > line.start && is_space(line.end[-1])) {
            --line.end;
        }
        // Blank lines are skipped before the count goes up, so they use up none of the entry
        // limit.
        if (line.end == line.start) {
            continue;
        }
        if (preserve_indent) {
            ov_value entry = indented_entry(line, &scratch, &room);
            ok = entry.kind == OV_VALUE_STRING && ov_array_append(&array, entry);
        } else {
            trim(&line);
            ok = append_string(&array, line.start, static_cast<uint64_t>(line.end - line.start));
        }
        ++entries;
    }
    free(scratch);
    if (!ok) {
        ov_value_release(&array);
        return ov_value_null();
    }
    return array;
}

bool wf_string_array_preserves_indent(uint32_t control_type, const char *property_name) {
    return control_type == OV_GUI_CONTROL_TREE_VIEW && ov_ascii_iequal(property_name, "items");
}

ov_value wf_table_value_from_rows_text(const char *text) {
    ov_value table = ov_value_array();
    if (table.kind != OV_VALUE_ARRAY) {
        return ov_value_null();
    }
    const char *cursor = text != nullptr ? text : "";
    line_span line{};
    bool ok = true;
    while (ok && next_line(&cursor, &line)) {
        trim(&line);
        if (line.end == line.start) {
            continue;
        }
        ov_value row = ov_value_array();
        ok = row.kind == OV_VALUE_ARRAY;
        const char *cell_start = line.start;
        while (ok) {
            // The search is bounded by the line's end. "a | b|" gives the cells "a", "b" and "":
            // after the last bar zero bytes are searched, and the empty rest becomes a cell.
            const char *bar = static_cast<const char *>(
                memchr(cell_start, '|', static_cast<size_t>(line.end - cell_start)));
            line_span cell{cell_start, bar != nullptr ? bar : line.end};
            trim(&cell);
            ok = append_string(&row, cell.start, static_cast<uint64_t>(cell.end - cell.start));
            if (bar == nullptr) {
                break;
            }
            cell_start = bar + 1;
        }
        if (ok) {
            // The table takes the row over; it is released here only when it was never handed on.
            ok = ov_array_append(&table, row);
        } else {
            ov_value_release(&row);
        }
    }
    if (!ok) {
        ov_value_release(&table);
        return ov_value_null();
    }
    return table;
}

bool wf_combo_set_bridge_selection_index(ov_web_form_control *control, int64_t index) {
    if (control == nullptr) {
        return false;
    }
    const ov_value *items = ov_map_item_text(&control->state, "Items");
    // Missing items, a negative index and one past the end all clear the selection: with three
    // items, index 3 ends as -1 and "".
    if (items != nullptr && items->kind == OV_VALUE_ARRAY && index >= 0 &&
        static_cast<uint64_t>(index) < ov_array_count(items)) {
        const ov_value *item = ov_array_at(items, static_cast<uint64_t>(index));
        if (item->kind == OV_VALUE_STRING) {
            return set_selection(control, index, ov_value_string_data(item),
                                 ov_value_string_length(item));
        }
        return set_selection(control, index, "", 0);
    }
    return set_selection(control, -1, "", 0);
}

bool wf_combo_set_bridge_selection_value(ov_web_form_control *control, const char *text) {
    if (control == nullptr) {
        return false;
    }
    const char *wanted = text != nullptr ? text : "";
    const ov_value *items = ov_map_item_text(&control->state, "Items");
    const uint64_t count = items != nullptr && items->kind == OV_VALUE_ARRAY ? ov_array_count(items) : 0;
    for (uint64_t i = 0; i < count; ++i) {
        const ov_value *item = ov_array_at(items, i);
        const char *bytes = ov_value_string_data(item);
        // The first match wins: in "a", "b", "b" the text "b" selects index 1.
        if (item->kind == OV_VALUE_STRING && bytes != nullptr && strcmp(bytes, wanted) == 0) {
            return wf_combo_set_bridge_selection_index(control, static_cast<int64_t>(i));
        }
    }
    return wf_combo_set_bridge_selection_index(control, -1);
}
