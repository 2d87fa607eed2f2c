// The package cache index: parsing it whole or not at all, and rewriting it
// atomically. The format is in host/package_cache.h.
//
// The parser is strict because the writer is: every value the writer emits is
// a quoted text without control bytes, quotes or backslashes, so anything
// else in the file was not written by us and the index is refused as a whole
// rather than half trusted.
//
// The rewrite goes through a temporary sibling created exclusively under a
// name with a random part (never through a link someone planted at a guessed
// name) and renamed over the index, so readers see the old or the new index.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "host/package_cache_internal.h"
#include "host/package_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/temp_file.h"
#include "runtime/text_format.h"

namespace {

constexpr char kHeaderLine[] = "# Zarno package cache 1; deterministic index\n";
constexpr char kVersionLine[] = "cache_version = 1";
constexpr char kRecordLine[] = "[[package]]";
constexpr size_t kInitialCapacity = 8;

// A piece of the index text; not NUL-terminated.
struct span {
    const char *at;
    size_t length;

    bool is(const char *text) const {
        return strlen(text) == length && memcmp(at, text, length) == 0;
    }
};

span trim(span text) {
    while (text.length > 0 && ov_ascii_is_space((unsigned char)text.at[0])) {
        ++text.at;
        --text.length;
    }
    while (text.length > 0 && ov_ascii_is_space((unsigned char)text.at[text.length - 1]))
        --text.length;
    return text;
}

// The four keys of a record, in the order the writer puts them.
constexpr const char *kKeys[] = {"name", "version", "id", "path"};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// A record being read: one owned text per key, null while absent.
struct partial_record {
    bool open = false;
    char *values[kKeyCount] = {};

    void clear() {
        for (char *&value : values) {
            free(value);
            value = nullptr;
        }
        open = false;
    }
    bool complete() const {
        for (const char *value : values) {
            if (value == nullptr)
                return false;
        }
        return true;
    }
    // Hands the texts to `list`; the record must be complete.
    void append_to(cache_record_list *list) {
        ov_cache_record_list_append(list, values[0], values[1], values[2], values[3]);
        for (char *&value : values)
            value = nullptr;
        open = false;
    }
};

// key = "value": the key one of the four and not seen yet in this record, the
// value quoted with nothing inside that the writer would never emit.
bool parse_field(span line, partial_record *record) {
    const char *equals = (const char *)memchr(line.at, '=', line.length);
    if (equals == nullptr)
        return false;
    span key = trim({line.at, (size_t)(equals - line.at)});
    span value = trim({equals + 1, line.length - (size_t)(equals - line.at) - 1});
    if (value.length < 2 || value.at[0] != '"' || value.at[value.length - 1] != '"')
        return false;
    for (size_t i = 1; i + 1 < value.length; ++i) {
        unsigned char c = (unsigned char)value.at[i];
        if (c < 32 || c == '"' || c == '\\')
            return false;
    }
    for (size_t k = 0; k < kKeyCount; ++k) {
        if (!key.is(kKeys[k]))
            continue;
        if (record->values[k] != nullptr)
            return false;
        record->values[k] = ov_xstrndup(value.at + 1, value.length - 2);
        return true;
    }
    return false;
}

bool parse_lines(const char *text, size_t length, cache_record_list *list, partial_record *record) {
    size_t at = 0;
    while (at < length) {
        const char *end = (const char *)memchr(text + at, '\n', length - at);
        size_t line_length = end != nullptr ? (size_t)(end - (text + at)) : length - at;
        span line = trim({text + at, line_length});
        at += line_length + 1;
        if (line.length == 0 || line.at[0] == '#' || line.is(kVersionLine))
            continue;
        if (line.is(kRecordLine)) {
            if (record->open) {
                if (!record->complete())
                    return false;
                record->append_to(list);
            }
            record->open = true;
            continue;
        }
        if (!record->open || !parse_field(line, record))
            return false;
    }
    if (record->open) {
        if (!record->complete())
            return false;
        record->append_to(list);
    }
    return true;
}

// Name, then version, then id, each by bytes (versions are not compared as versions).
int cache_record_compare(const ov_package_cache_record *a, const ov_package_cache_record *b) {
    int order = strcmp(a->name, b->name);
    if (order == 0)
        order = strcmp(a->version, b->version);
    if (order == 0)
        order = strcmp(a->id, b->id);
    return order;
}

}  // namespace

void ov_cache_record_list_free(cache_record_list *list) {
    for (size_t i = 0; i < list->count; ++i) {
        ov_package_cache_record &record = list->items[i];
        free(record.name);
        free(record.version);
        free(record.id);
        free(record.path);
    }
    free(list->items);
    *list = {};
}

void ov_cache_record_list_append(cache_record_list *list, char *name, char *version, char *id,
                                 char *path) {
    if (list->count == list->capacity) {
        size_t capacity = list->capacity == 0 ? kInitialCapacity : list->capacity * 2;
        list->items = (ov_package_cache_record *)ov_xrealloc(
            list->items, capacity * sizeof(ov_package_cache_record));
        list->capacity = capacity;
    }
    list->items[list->count++] = {name, version, id, path};
}

void ov_cache_record_list_sort(cache_record_list *list) {
    if (list->count < 2)
        return;
    std::sort(list->items, list->items + list->count,
              [](const ov_package_cache_record &a, const ov_package_cache_record &b) {
                  return cache_record_compare(&a, &b) < 0;
              });
}

bool ov_cache_index_parse(const char *text, size_t length, cache_record_list *list) {
    *list = {};
    partial_record record;
    bool parsed = parse_lines(text, length, list, &record);
    record.clear();
    if (!parsed)
        ov_cache_record_list_free(list);
    return parsed;
}

void ov_cache_index_write(const cache_record_list *list, FILE *out) {
    fputs(kHeaderLine, out);
    fputs(kVersionLine, out);
    fputc('\n', out);
    for (size_t i = 0; i < list->count; ++i) {
        const ov_package_cache_record &record = list->items[i];
        fprintf(out, "\n%s\nname = \"%s\"\nversion = \"%s\"\nid = \"%s\"\npath = \"%s\"\n",
                kRecordLine, record.name, record.version, record.id, record.path);
    }
}

bool read_cache_index(const char *index_path, cache_record_list *list, ov_package_error *error) {
    *list = {};
    if (!ov_platform_file_exists(index_path))
        return true;
    size_t length = 0;
    char *text = ov_read_file(index_path, &length);
    if (text == nullptr) {
        ov_package_fail(error, OV_PACKAGE_CACHE_ERROR, 0, "cannot read package cache index '%s'",
                        index_path);
        return false;
    }
    bool parsed = ov_cache_index_parse(text, length, list);
    free(text);
    if (!parsed) {
        ov_package_fail(error, OV_PACKAGE_CACHE_ERROR, 0, "package cache index '%s' is malformed",
                        index_path);
    }
    return parsed;
}

bool ov_write_cache_index(const char *index_path, const char *root, const cache_record_list *list,
                          ov_package_error *error) {
    // The index lives directly in the root, which may have been removed since
    // the cache was opened.
    if (!ov_platform_create_directories(root)) {
        ov_package_fail(error, OV_PACKAGE_CACHE_ERROR, 0,
                        "cannot create package cache directory '%s'", root);
        return false;
    }
    char *stem = ov_text_format("", "%s.tmp.%llu", index_path,
                                (unsigned long long)ov_platform_current_thread_id());
    char *temporary = nullptr;
    int fd = ov_file_create_exclusive_temporary(stem, &temporary);
    FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (out == nullptr) {
        int saved_errno = errno;
        if (fd >= 0) {
            close(fd);
            (void)ov_platform_remove_file(temporary);
        }
        ov_package_fail(error, OV_PACKAGE_CACHE_ERROR, 0,
                        "cannot create package cache index '%s': %s",
                        temporary != nullptr ? temporary : stem, strerror(saved_errno));
        free(temporary);
        free(stem);
        return false;
    }
    free(stem);
    ov_cache_index_write(list, out);
    // A write that failed part-way leaves the stream's error flag set even when
    // the final flush succeeds; a shortened index must not replace a whole one.
    bool written = fflush(out) == 0 && ferror(out) == 0;
    if (fclose(out) != 0)
        written = false;
    if (!written || !ov_platform_atomic_replace(temporary, index_path)) {
        (void)ov_platform_remove_file(temporary);
        free(temporary);
        ov_package_fail(error, OV_PACKAGE_CACHE_ERROR, 0,
                        "cannot atomically write package cache index '%s'", index_path);
        return false;
    }
    free(temporary);
    return true;
}
