// Diagnostics list: adding entries and the two printed forms.
//
// Printed forms (the excerpt only after entries whose line exists in the text):
//
//   name:12:5: error OV1101: message
//    12 |     abc def
//       |     ^~~
//
// The excerpt's gutter is as wide as the line number. A long line shows a
// window around the column, cut ends marked "...":
//
//   name:1:4001: error OV1001: message
//    1 | ...<80 bytes before the column><80 bytes from it>...
//      |    <80 blanks>^
//
// A listing cut after its first diagnostics of a source ends with
//
//   name: note: 3900 more diagnostics were suppressed after the first 100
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

// ---------------------------------------------------------------------------
// Printing.
//
// A listing may be written to an unbuffered stream (standard error), so every
// byte goes through one buffer and reaches the stream in large writes. Its size
// is bounded by the input whatever the input holds:
// - the lines of the source are indexed once per listing, so an excerpt costs
//   the length of what it prints, not a scan from the top of the text;
// - an excerpt of a line longer than kWholeLine bytes, or of a column beyond
//   it, shows a window of the line around the column, so a run of errors on
//   one long line (a line of refused bytes) costs a constant per error;
// - after kShownPerSource diagnostics of one source the rest are counted, and
//   one closing line says how many were left out.
// Ordinary lines and listings print exactly as they always have.

// Diagnostics printed for one source before the rest are only counted; a
// cascade this long is read from its start, never from its tail.
constexpr uint64_t kShownPerSource = 100;
// Lines up to this length, with columns inside it, print whole.
constexpr size_t kWholeLine = 512;
// Bytes shown on each side of the column in a window.
constexpr size_t kWindowSide = 80;
const char kEllipsis[] = "...";
constexpr size_t kEllipsisLength = sizeof kEllipsis - 1;

class diag_output {
public:
    explicit diag_output(FILE *stream) : stream_(stream) {}
    ~diag_output() { flush(); }
    diag_output(const diag_output &) = delete;
    diag_output &operator=(const diag_output &) = delete;

    void bytes(const char *data, size_t length) {
        if (length > sizeof buffer_ - used_) {
            flush();
            if (length >= sizeof buffer_) {
                (void)fwrite(data, 1, length, stream_);
                return;
            }
        }
        memcpy(buffer_ + used_, data, length);
        used_ += length;
    }
    void text(const char *data) { bytes(data, strlen(data)); }
    void byte(char c) { bytes(&c, 1); }
    void repeat(char c, size_t count) {
        while (count > 0) {
            if (used_ == sizeof buffer_) {
                flush();
            }
            size_t room = sizeof buffer_ - used_;
            size_t part = count < room ? count : room;
            memset(buffer_ + used_, c, part);
            used_ += part;
            count -= part;
        }
    }
    void number(long long value) {
        char digits[24];
        int length = snprintf(digits, sizeof digits, "%lld", value);
        bytes(digits, length > 0 ? static_cast<size_t>(length) : 0);
    }
    // printf " %*s | " with `width`: the gutter, with the number or blank.
    void gutter(int width, int32_t line) {
        char digits[16];
        int length = line > 0 ? snprintf(digits, sizeof digits, "%d", line) : 0;
        byte(' ');
        repeat(' ', width > length ? static_cast<size_t>(width - length) : 0);
        bytes(digits, length > 0 ? static_cast<size_t>(length) : 0);
        bytes(" | ", 3);
    }

private:
    void flush() {
        if (used_ != 0) {
            (void)fwrite(buffer_, 1, used_, stream_);
            used_ = 0;
        }
    }

    FILE *stream_;
    size_t used_ = 0;
    char buffer_[16384];
};

// Where each line of a source starts and how long it is (up to the first NUL,
// line feed or carriage return). Built on the first excerpt of a listing.
class diag_line_index {
public:
    explicit diag_line_index(const char *source) : source_(source) {}
    ~diag_line_index() { free(lines_); }
    diag_line_index(const diag_line_index &) = delete;
    diag_line_index &operator=(const diag_line_index &) = delete;

    // Line `line` (from 1); false when the text has fewer lines.
    bool find(int32_t line, const char **start, size_t *length) {
        if (lines_ == nullptr) {
            build();
        }
        if (line < 1 || static_cast<uint64_t>(line) > count_) {
            return false;
        }
        const span &found = lines_[line - 1];
        *start = source_ + found.start;
        *length = found.length;
        return true;
    }

private:
    struct span {
        size_t start;
        size_t length;
    };

    void add(size_t start, size_t length) {
        if (count_ == capacity_) {
            capacity_ = capacity_ == 0 ? 64 : capacity_ * 2;
            lines_ = static_cast<span *>(ov_xrealloc(lines_, capacity_ * sizeof(span)));
        }
        lines_[count_++] = span{start, length};
    }

    void build() {
        size_t start = 0;
        size_t end = SIZE_MAX;  // first carriage return of the line, if any
        size_t i = 0;
        for (; source_[i] != '\0'; ++i) {
            if (source_[i] == '\r' && end == SIZE_MAX) {
                end = i;
            } else if (source_[i] == '\n') {
                add(start, (end == SIZE_MAX ? i : end) - start);
                start = i + 1;
                end = SIZE_MAX;
            }
        }
        add(start, (end == SIZE_MAX ? i : end) - start);
    }

    const char *source_;
    span *lines_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

void diag_print_line(const ov_diag_entry *entry, diag_output &out) {
    const char *name = entry->location.source_name;
    out.text(name != nullptr ? name : "<source>");
    out.byte(':');
    out.number(entry->location.line);
    out.byte(':');
    out.number(entry->location.column);
    out.bytes(": ", 2);
    out.text(ov_diag_severity_name(entry->severity));
    out.byte(' ');
    out.text(entry->code);
    out.bytes(": ", 2);
    out.text(entry->message != nullptr ? entry->message : "unknown diagnostic");
    out.byte('\n');
}

int diag_digit_count(int32_t value) {
    int digits = 1;
    for (; value >= 10; value /= 10) {
        ++digits;
    }
    return digits;
}

void diag_print_excerpt(const ov_diag_entry *entry, diag_line_index &lines, diag_output &out) {
    int32_t line = entry->location.line;
    const char *text = nullptr;
    size_t text_length = 0;
    if (line < 1 || !lines.find(line, &text, &text_length)) {
        return;
    }
    size_t column = entry->location.column > 1 ? static_cast<size_t>(entry->location.column) : 1;
    size_t lead = column - 1;
    // The shown part of the line: all of it, or a window around the column.
    // In a window a column past the end of the line is marked at its end; the
    // one-line form above still names the real column.
    size_t first = 0;
    size_t last = text_length;
    if (text_length > kWholeLine || lead > kWholeLine) {
        lead = lead < text_length ? lead : text_length;
        first = lead > kWindowSide ? lead - kWindowSide : 0;
        last = text_length - lead > kWindowSide ? lead + kWindowSide : text_length;
    }
    int width = diag_digit_count(line);
    out.gutter(width, line);
    if (first > 0) {
        out.bytes(kEllipsis, kEllipsisLength);
    }
    out.bytes(text + first, last - first);
    if (last < text_length) {
        out.bytes(kEllipsis, kEllipsisLength);
    }
    out.byte('\n');

    out.gutter(width, 0);
    if (first > 0) {
        out.repeat(' ', kEllipsisLength);
    }
    // Tabs before the column are copied so that the caret lands under the same
    // character whatever the terminal's tab width; blanks also past the end.
    size_t inside = lead < text_length ? lead : text_length;
    size_t from = first;
    for (size_t i = first; i < inside; ++i) {
        if (text[i] == '\t') {
            out.repeat(' ', i - from);
            out.byte('\t');
            from = i + 1;
        }
    }
    out.repeat(' ', lead - from);
    out.byte('^');
    // The marker never runs past the end of the line (nor of the window); a
    // column at or past the end still gets its caret.
    uint64_t room = lead < last ? last - lead : 1;
    uint64_t span = entry->length < room ? entry->length : room;
    out.repeat('~', span > 1 ? static_cast<size_t>(span - 1) : 0);
    out.byte('\n');
}

// The closing line of a source whose listing was cut.
void diag_print_suppressed(const char *name, uint64_t suppressed, diag_output &out) {
    out.text(name != nullptr ? name : "<source>");
    out.bytes(": note: ", 8);
    out.number(static_cast<long long>(suppressed));
    out.text(suppressed == 1 ? " more diagnostic was" : " more diagnostics were");
    out.text(" suppressed after the first ");
    out.number(static_cast<long long>(kShownPerSource));
    out.byte('\n');
}

bool diag_same_source(const char *a, const char *b) {
    if (a == b) {
        return true;
    }
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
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
    diag_output out(stream);
    diag_line_index lines(source);
    const char *run_name = nullptr;
    uint64_t shown = 0;
    uint64_t suppressed = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        const ov_diag_entry *entry = &list->entries[i];
        const char *name = entry->location.source_name;
        if (i == 0 || !diag_same_source(name, run_name)) {
            if (suppressed != 0) {
                diag_print_suppressed(run_name, suppressed, out);
            }
            run_name = name;
            shown = 0;
            suppressed = 0;
        }
        if (shown == kShownPerSource) {
            ++suppressed;
            continue;
        }
        ++shown;
        diag_print_line(entry, out);
        if (source != nullptr) {
            diag_print_excerpt(entry, lines, out);
        }
    }
    if (suppressed != 0) {
        diag_print_suppressed(run_name, suppressed, out);
    }
}
