// Automatic widget variables: the kind of each input control, and the managed block of their
// declarations in a slots source.
//
// The block, each line ending in a line feed ("&&" starts a comment of the language):
//   && <ZARNO-AUTO-WIDGET-VARIABLES-BEGIN>
//   && Generated from .zform input controls. Do not edit this block.
//   PUBLIC <control id> AS <type name>          one line per variable, sorted by name
//   && <ZARNO-AUTO-WIDGET-VARIABLES-END>
// A block between the older ORVEL markers is recognised and replaced by one of this form. The
// block always stands at the end of the source, after one empty line.
#include "forms/form_variables.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/compile.h"
#include "forms/form.h"
#include "forms/form_text.h"
#include "forms/gui_schema.h"
#include "runtime/diag.h"
#include "runtime/platform/platform.h"
#include "runtime/text_append.h"

namespace {

struct variable_row {
    uint32_t control_type;
    uint32_t kind;
    const char *type_name;
};

constexpr variable_row kVariables[] = {
    {OV_GUI_CONTROL_TEXT_BOX, OV_FORM_VARIABLE_TEXT, "STRING"},
    {OV_GUI_CONTROL_TEXT_AREA, OV_FORM_VARIABLE_TEXT, "STRING"},
    {OV_GUI_CONTROL_CHECK_BOX, OV_FORM_VARIABLE_CHECKED, "LOGICAL"},
    {OV_GUI_CONTROL_RADIO_BUTTON, OV_FORM_VARIABLE_CHECKED, "LOGICAL"},
    {OV_GUI_CONTROL_COMBO_BOX, OV_FORM_VARIABLE_SELECTION, "STRING"},
    {OV_GUI_CONTROL_LIST_BOX, OV_FORM_VARIABLE_ITEMS, "ARRAY"},
    {OV_GUI_CONTROL_TREE_VIEW, OV_FORM_VARIABLE_ITEMS, "ARRAY"},
    {OV_GUI_CONTROL_LIST_VIEW, OV_FORM_VARIABLE_ITEMS, "ARRAY"},
    {OV_GUI_CONTROL_TABLE_VIEW, OV_FORM_VARIABLE_ROWS, "ARRAY"},
    {OV_GUI_CONTROL_GRAPH, OV_FORM_VARIABLE_GRAPH, "GRAPH"},
    {OV_GUI_CONTROL_WEBSOCKET_CLIENT, OV_FORM_VARIABLE_WEBSOCKET, "WEBSOCKET"},
    {OV_GUI_CONTROL_IMAGE, OV_FORM_VARIABLE_IMAGE, "IMAGE"},
    {OV_GUI_CONTROL_DATE_PICKER, OV_FORM_VARIABLE_DATE, "STRING"},
    {OV_GUI_CONTROL_SLIDER, OV_FORM_VARIABLE_SLIDER, "INTEGER"},
};

}  // namespace

bool ov_form_variable_kind_for_control(uint32_t control_type, uint32_t *out_kind,
                                       const char **out_type_name) {
    const variable_row *found = nullptr;
    for (const variable_row &row : kVariables) {
        if (row.control_type == control_type) {
            found = &row;
            break;
        }
    }
    if (out_kind != nullptr) {
        *out_kind = found != nullptr ? found->kind : OV_FORM_VARIABLE_NONE;
    }
    if (out_type_name != nullptr) {
        *out_type_name = found != nullptr ? found->type_name : nullptr;
    }
    return found != nullptr;
}

namespace {

constexpr char kBegin[] = "&& <ZARNO-AUTO-WIDGET-VARIABLES-BEGIN>";
constexpr char kEnd[] = "&& <ZARNO-AUTO-WIDGET-VARIABLES-END>";
constexpr char kOlderBegin[] = "&& <ORVEL-AUTO-WIDGET-VARIABLES-BEGIN>";
constexpr char kOlderEnd[] = "&& <ORVEL-AUTO-WIDGET-VARIABLES-END>";
constexpr char kNotice[] = "&& Generated from .zform input controls. Do not edit this block.";
constexpr char kCheckName[] = "<slots-with-widget-variables>";

// One variable; every text is borrowed from the forms, which outlive the call.
struct variable_entry {
    const char *name;  // the control id as written in its form
    const char *type_name;
    const char *form_name;
    uint32_t control_type;
    uint32_t kind;
};

struct variable_list {
    variable_entry *entries = nullptr;
    uint64_t count = 0;
    uint64_t capacity = 0;

    ~variable_list() { std::free(entries); }

    bool add(const variable_entry &entry) {
        if (count == capacity) {
            const uint64_t grown = capacity == 0 ? 8 : capacity * 2;
            void *bigger = std::realloc(entries, static_cast<size_t>(grown) * sizeof *entries);
            if (bigger == nullptr) {
                return false;
            }
            entries = static_cast<variable_entry *>(bigger);
            capacity = grown;
        }
        entries[count++] = entry;
        return true;
    }
};

// The names collected so far, by case-folded hash: a slot holds an entry number + 1, 0 when
// empty, and the table is sized once for every control of the forms, so it stays at most half
// full. Finding duplicates stays linear where pairwise comparison would be quadratic.
struct name_set {
    uint64_t *slots = nullptr;
    uint64_t mask = 0;

    ~name_set() { std::free(slots); }

    bool reserve(uint64_t count) {
        uint64_t capacity = 16;
        while (capacity < count * 2) {
            capacity *= 2;
        }
        slots = static_cast<uint64_t *>(std::calloc(capacity, sizeof *slots));
        mask = capacity - 1;
        return slots != nullptr;
    }

    // Adds entry `entry` of the list, or returns the entry already present under an equal name
    // ignoring ASCII case (adding nothing); UINT64_MAX when added.
    uint64_t insert(const variable_list &list, uint64_t entry, const char *name) {
        for (uint64_t at = ov_ascii_folded_hash(name, std::strlen(name)) & mask;; at = (at + 1) & mask) {
            if (slots[at] == 0) {
                slots[at] = entry + 1;
                return UINT64_MAX;
            }
            if (ov_ascii_iequal(list.entries[slots[at] - 1].name, name)) {
                return slots[at] - 1;
            }
        }
    }
};

void set_message(char **out_message, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A heap message at its exact length; left NULL when memory fails.
void set_message(char **out_message, const char *format, ...) {
    if (out_message == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length >= 0) {
        auto *text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
        if (text != nullptr) {
            std::vsnprintf(text, static_cast<size_t>(length) + 1, format, arguments);
            *out_message = text;
        }
    }
    va_end(arguments);
}

// Memory failure: false, no message. A duplicate: false with the message.
bool collect(const ov_form *const *forms, uint64_t form_count, variable_list *list,
             char **out_message) {
    uint64_t total = 0;
    for (uint64_t f = 0; f < form_count; ++f) {
        total += forms[f] != nullptr ? forms[f]->control_count : 0;
    }
    name_set seen;
    if (!seen.reserve(total)) {
        return false;
    }
    for (uint64_t f = 0; f < form_count; ++f) {
        const ov_form *form = forms[f];
        for (uint64_t i = 0; form != nullptr && i < form->control_count; ++i) {
            const ov_form_control &control = form->controls[i];
            variable_entry entry{control.id, nullptr, form->name, control.type, 0};
            if (!ov_form_variable_kind_for_control(control.type, &entry.kind, &entry.type_name)) {
                continue;
            }
            const uint64_t first = seen.insert(*list, list->count, control.id);
            if (first != UINT64_MAX) {
                set_message(out_message,
                            "automatic widget variable '%s' is duplicated in forms '%s' and "
                            "another form",
                            control.id, list->entries[first].form_name);
                return false;
            }
            if (!list->add(entry)) {
                return false;
            }
        }
    }
    return true;
}

// Letters folded to lower case; a name that is a prefix of another comes first.
int compare_names(const void *left, const void *right) {
    const auto *a =
        reinterpret_cast<const unsigned char *>(static_cast<const variable_entry *>(left)->name);
    const auto *b =
        reinterpret_cast<const unsigned char *>(static_cast<const variable_entry *>(right)->name);
    for (;; ++a, ++b) {
        const int ca = ov_ascii_to_lower(*a);
        const int cb = ov_ascii_to_lower(*b);
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
}

const char *find_text(const char *from, const char *end, const char *needle) {
    const size_t length = std::strlen(needle);
    if (from == nullptr || static_cast<size_t>(end - from) < length) {
        return nullptr;
    }
    return static_cast<const char *>(memmem(from, static_cast<size_t>(end - from), needle, length));
}

bool is_line_break(char c) {
    return c == '\r' || c == '\n';
}

// Where the managed block lies: [*begin, *after) runs from its BEGIN marker to just past its
// END marker. Both NULL when the source has none; false when a block is incomplete.
bool locate_block(const char *source, const char *end, const char **begin, const char **after) {
    *begin = nullptr;
    *after = nullptr;
    const char *end_marker = kEnd;
    const char *found = find_text(source, end, kBegin);
    if (found == nullptr) {
        found = find_text(source, end, kOlderBegin);
        end_marker = kOlderEnd;
    }
    if (found == nullptr) {
        return find_text(source, end, kEnd) == nullptr &&
               find_text(source, end, kOlderEnd) == nullptr;
    }
    const char *closing = find_text(found, end, end_marker);
    if (closing == nullptr) {
        return false;
    }
    *begin = found;
    *after = closing + std::strlen(end_marker);
    return true;
}

// The source without its block: the text before it and the text after it joined by one empty
// line, and no line breaks at the end.
bool append_kept_text(ov_text_buffer *out, const char *source, const char *end, const char *begin,
                      const char *after) {
    const char *head_end = begin != nullptr ? begin : end;
    while (head_end > source && is_line_break(head_end[-1])) {
        --head_end;
    }
    if (begin == nullptr) {
        return ov_text_buffer_try_append_n(out, source, static_cast<uint64_t>(head_end - source));
    }
    const char *rest = after;
    while (rest < end && is_line_break(*rest)) {
        ++rest;
    }
    const char *rest_end = end;
    while (rest_end > rest && is_line_break(rest_end[-1])) {
        --rest_end;
    }
    const bool join = head_end > source && rest_end > rest;
    return ov_text_buffer_try_append_n(out, source, static_cast<uint64_t>(head_end - source)) &&
           (!join || ov_text_buffer_try_append(out, "\n\n")) &&
           ov_text_buffer_try_append_n(out, rest, static_cast<uint64_t>(rest_end - rest));
}

bool append_block(ov_text_buffer *out, const variable_list &list) {
    if (list.count == 0) {
        return true;
    }
    bool ok = (out->length == 0 || ov_text_buffer_try_append(out, "\n\n")) &&
              ov_text_buffer_try_append(out, kBegin) && ov_text_buffer_try_append(out, "\n") &&
              ov_text_buffer_try_append(out, kNotice) && ov_text_buffer_try_append(out, "\n");
    for (uint64_t i = 0; ok && i < list.count; ++i) {
        ok = ov_text_buffer_try_append(out, "PUBLIC ") &&
             ov_text_buffer_try_append(out, list.entries[i].name) &&
             ov_text_buffer_try_append(out, " AS ") &&
             ov_text_buffer_try_append(out, list.entries[i].type_name) &&
             ov_text_buffer_try_append(out, "\n");
    }
    return ok && ov_text_buffer_try_append(out, kEnd) && ov_text_buffer_try_append(out, "\n");
}

// Lexes, parses and analyses the new text; false with the first diagnostic on any error.
bool check_compiles(const char *text, char **out_message) {
    ov_diag diagnostics;
    ov_diag_init(&diagnostics);
    ov_compile_unit unit{};
    const bool ok = ov_compile_unit_analyze(&unit, kCheckName, text, &diagnostics);
    if (!ok) {
        const ov_diag_entry *first = diagnostics.count > 0 ? &diagnostics.entries[0] : nullptr;
        set_message(
            out_message, "generated widget-variable block does not compile: %s: %s",
            first != nullptr ? first->code : "ORVEL",
            first != nullptr && first->message != nullptr ? first->message : " invalid source");
    }
    ov_compile_unit_free(&unit);
    ov_diag_free(&diagnostics);
    return ok;
}

}  // namespace

bool ov_form_variables_update_source(const ov_form *const *forms, uint64_t form_count,
                                     const char *source, uint64_t source_length, char **out_text,
                                     uint64_t *out_length, bool *out_changed, char **out_message) {
    if (out_text != nullptr) {
        *out_text = nullptr;
    }
    if (out_length != nullptr) {
        *out_length = 0;
    }
    if (out_changed != nullptr) {
        *out_changed = false;
    }
    if (out_message != nullptr) {
        std::free(*out_message);
        *out_message = nullptr;
    }
    if (out_text == nullptr || (source == nullptr && source_length > 0) ||
        (forms == nullptr && form_count > 0)) {
        set_message(out_message, "invalid form-variable synchronization arguments");
        return false;
    }
    if (source_length > 0 && std::memchr(source, '\0', static_cast<size_t>(source_length))) {
        set_message(out_message, "slots source contains embedded NUL");
        return false;
    }
    variable_list list;
    if (!collect(forms, form_count, &list, out_message)) {
        return false;
    }
    if (list.count > 1) {
        std::qsort(list.entries, static_cast<size_t>(list.count), sizeof *list.entries,
                   compare_names);
    }
    const char *text = source != nullptr ? source : "";
    const char *end = text + source_length;
    const char *begin = nullptr;
    const char *after = nullptr;
    if (!locate_block(text, end, &begin, &after)) {
        set_message(out_message, "slots source has an incomplete managed widget-variable block");
        return false;
    }
    ov_text_buffer out{};
    if (!append_kept_text(&out, text, end, begin, after) || !append_block(&out, list) ||
        !ov_text_buffer_try_append(&out, "")) {
        ov_text_buffer_free(&out);
        return false;
    }
    if (!check_compiles(out.data, out_message)) {
        ov_text_buffer_free(&out);
        return false;
    }
    if (out_changed != nullptr) {
        *out_changed = out.length != source_length ||
                       (source_length > 0 && std::memcmp(out.data, text, source_length) != 0);
    }
    if (out_length != nullptr) {
        *out_length = out.length;
    }
    *out_text = out.data;
    return true;
}
