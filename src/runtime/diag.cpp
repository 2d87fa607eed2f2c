// Diagnostics list: adding entries and the two printed forms.
//
// Printed forms (the excerpt only after entries whose line exists in the text):
//
//   name:12:5: error OV1101: message
//    12 |     abc def
//       |     ^~~
//
// The excerpt's gutter is as wide as the line number. The marker line copies
// every tab that precedes the column so that the caret lands under the same
// character whatever the terminal's tab width.
#include "runtime/diag.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/platform/platform.h"
#include "runtime/text_format.h"

namespace {

const char kDefaultCode[] = "OV0000";

// Appends one entry and takes over `message` (owned, may be null).
void diag_push(ov_diag *list, ov_diag_severity severity, const char *code,
               const ov_source_location *location, uint64_t length, char *message) {
    if (list->count == list->capacity) {
        // The doubled size cannot overflow: the current array already fits in
        // memory, so twice its size stays far below SIZE_MAX.
        uint64_t capacity = list->capacity == 0 ? 8 : list->capacity * 2;
        list->entries = static_cast<ov_diag_entry *>(
            ov_xrealloc(list->entries, static_cast<size_t>(capacity) * sizeof(ov_diag_entry)));
        list->capacity = capacity;
    }
    ov_diag_entry *entry = &list->entries[list->count++];
    memset(entry, 0, sizeof *entry);
    if (location != nullptr) {
        entry->location = *location;
    }
    entry->length = length == 0 ? 1 : length;
    entry->severity = severity;
    const char *kept = code != nullptr && code[0] != '\0' ? code : kDefaultCode;
    size_t code_length = strnlen(kept, OV_DIAG_CODE_MAX);
    memcpy(entry->code, kept, code_length);
    entry->code[code_length] = '\0';
    entry->message = message;
    if (severity == OV_DIAG_ERROR) {
        list->error_count++;
    } else if (severity == OV_DIAG_WARNING) {
        list->warning_count++;
    }
}

void diag_print_line(const ov_diag_entry *entry, FILE *stream) {
    const char *name = entry->location.source_name;
    fprintf(stream, "%s:%d:%d: %s %s: %s\n", name != nullptr ? name : "<source>",
            entry->location.line, entry->location.column, ov_diag_severity_name(entry->severity),
            entry->code, entry->message != nullptr ? entry->message : "unknown diagnostic");
}

// Finds line `line` (from 1) of `source`. False when the text has fewer lines.
bool diag_find_line(const char *source, int32_t line, const char **start, size_t *length) {
    const char *cursor = source;
    for (int32_t current = 1; current < line; ++current) {
        const char *feed = strchr(cursor, '\n');
        if (feed == nullptr) {
            return false;
        }
        cursor = feed + 1;
    }
    *start = cursor;
    *length = strcspn(cursor, "\r\n");
    return true;
}

int diag_digit_count(int32_t value) {
    int digits = 1;
    for (; value >= 10; value /= 10) {
        ++digits;
    }
    return digits;
}

void diag_print_excerpt(const ov_diag_entry *entry, const char *source, FILE *stream) {
    int32_t line = entry->location.line;
    const char *text = nullptr;
    size_t text_length = 0;
    if (line < 1 || !diag_find_line(source, line, &text, &text_length)) {
        return;
    }
    int width = diag_digit_count(line);
    fprintf(stream, " %*d | ", width, line);
    fwrite(text, 1, text_length, stream);
    fputc('\n', stream);

    fprintf(stream, " %*s | ", width, "");
    size_t column = entry->location.column > 1 ? static_cast<size_t>(entry->location.column) : 1;
    size_t lead = column - 1;
    for (size_t i = 0; i < lead; ++i) {
        fputc(i < text_length && text[i] == '\t' ? '\t' : ' ', stream);
    }
    fputc('^', stream);
    // The marker never runs past the end of the line; a column at or past the
    // end still gets its caret.
    uint64_t room = lead < text_length ? text_length - lead : 1;
    uint64_t span = entry->length < room ? entry->length : room;
    for (uint64_t i = 1; i < span; ++i) {
        fputc('~', stream);
    }
    fputc('\n', stream);
}

}  // namespace

void ov_diag_init(ov_diag *list) {
    if (list != nullptr) {
        memset(list, 0, sizeof *list);
    }
}

void ov_diag_free(ov_diag *list) {
    if (list == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < list->count; ++i) {
        free(list->entries[i].message);
    }
    free(list->entries);
    memset(list, 0, sizeof *list);
}

void ov_diag_add(ov_diag *list, const ov_source_location *location, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ov_diag_add_exv(list, OV_DIAG_ERROR, nullptr, location, 1, format, args);
    va_end(args);
}

void ov_diag_add_ex(ov_diag *list, ov_diag_severity severity, const char *code,
                    const ov_source_location *location, uint64_t length, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ov_diag_add_exv(list, severity, code, location, length, format, args);
    va_end(args);
}

void ov_diag_add_exv(ov_diag *list, ov_diag_severity severity, const char *code,
                     const ov_source_location *location, uint64_t length, const char *format,
                     va_list args) {
    if (list == nullptr) {
        return;
    }
    char *message = format != nullptr ? ov_text_vformat("diagnostic formatting failed", format, args) : nullptr;
    diag_push(list, severity, code, location, length, message);
}

void ov_diag_add_text(ov_diag *list, ov_diag_severity severity, const char *code,
                      const ov_source_location *location, uint64_t length, const char *text) {
    if (list == nullptr) {
        return;
    }
    diag_push(list, severity, code, location, length, ov_xstrdup(text));
}

bool ov_diag_has_errors(const ov_diag *list) {
    return list != nullptr && list->error_count != 0;
}

bool ov_diag_has_warnings(const ov_diag *list) {
    return list != nullptr && list->warning_count != 0;
}

const char *ov_diag_severity_name(ov_diag_severity severity) {
    switch (severity) {
        case OV_DIAG_NOTE:
            return "note";
        case OV_DIAG_WARNING:
            return "warning";
        case OV_DIAG_ERROR:
            return "error";
    }
    return "diagnostic";
}

void ov_diag_print(const ov_diag *list, FILE *stream) {
    ov_diag_print_source(list, nullptr, stream);
}

void ov_diag_print_source(const ov_diag *list, const char *source, FILE *stream) {
    if (list == nullptr || stream == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < list->count; ++i) {
        diag_print_line(&list->entries[i], stream);
        if (source != nullptr) {
            diag_print_excerpt(&list->entries[i], source, stream);
        }
    }
}
