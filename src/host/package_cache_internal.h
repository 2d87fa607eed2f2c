// The package cache's index: its records, the parser and the writer. Kept
// apart from the cache operations so the parser can be fuzzed on bytes alone.
#ifndef ZARNO_HOST_PACKAGE_CACHE_INTERNAL_H
#define ZARNO_HOST_PACKAGE_CACHE_INTERNAL_H

#include <stddef.h>
#include <stdio.h>

#include "host/package.h"

// One index record; every text owned.
struct ov_package_cache_record {
    char *name;
    char *version;
    char *id;
    char *path;  // relative to the root: "v1/<name>/<version>/<id>.zpkg"
};

// A growable list of records: room for 8 first, doubled as needed.
struct cache_record_list {
    ov_package_cache_record *items;
    size_t count;
    size_t capacity;
};

void ov_cache_record_list_free(cache_record_list *list);

// Takes over the four texts.
void ov_cache_record_list_append(cache_record_list *list, char *name, char *version, char *id,
                                 char *path);

void ov_cache_record_list_sort(cache_record_list *list);

// Parses `length` bytes of index text into *list (cleared first). False when
// the text is malformed; the list is then empty.
[[nodiscard]] bool ov_cache_index_parse(const char *text, size_t length, cache_record_list *list);

// Writes `list` in the index format to `out`; write errors stay in the
// stream's error flag for the caller to check.
void ov_cache_index_write(const cache_record_list *list, FILE *out);

// Reads the index at `index_path` into *list: an empty list when no regular
// file is there, status 13 when it cannot be read or is malformed.
[[nodiscard]] bool read_cache_index(const char *index_path, cache_record_list *list,
                                    ov_package_error *error);

// Writes `list` (sorted by the caller) to `index_path` through an exclusive
// temporary sibling that then replaces it. `root` names the cache in messages.
[[nodiscard]] bool ov_write_cache_index(const char *index_path, const char *root,
                                        const cache_record_list *list, ov_package_error *error);

#endif  // ZARNO_HOST_PACKAGE_CACHE_INTERNAL_H
