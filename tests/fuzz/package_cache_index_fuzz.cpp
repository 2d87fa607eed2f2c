// Feeds arbitrary text to the package cache's index parser. Beyond "no
// crash", an index it accepts must survive a rewrite: the records written
// back in the index format parse to the same records, and writing those again
// gives the same bytes, so an add never turns a readable index unreadable.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/package_cache_internal.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

// The index text of `list`, in a new buffer the caller frees.
char *written(const cache_record_list *list, size_t *length) {
    char *text = nullptr;
    FILE *out = open_memstream(&text, length);
    require(out != nullptr);
    ov_cache_index_write(list, out);
    require(fclose(out) == 0);
    return text;
}

bool same_text(const char *a, const char *b) {
    return strcmp(a, b) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cache_record_list list;
    if (!ov_cache_index_parse((const char *)data, size, &list)) {
        require(list.count == 0 && list.items == nullptr);
        return 0;
    }
    ov_cache_record_list_sort(&list);
    size_t length = 0;
    char *text = written(&list, &length);
    cache_record_list again;
    require(ov_cache_index_parse(text, length, &again));
    require(again.count == list.count);
    for (size_t i = 0; i < list.count; ++i) {
        const ov_package_cache_record &a = list.items[i];
        const ov_package_cache_record &b = again.items[i];
        require(same_text(a.name, b.name) && same_text(a.version, b.version) &&
                same_text(a.id, b.id) && same_text(a.path, b.path));
    }
    size_t second_length = 0;
    char *second = written(&again, &second_length);
    require(second_length == length && memcmp(second, text, length) == 0);
    free(second);
    free(text);
    ov_cache_record_list_free(&again);
    ov_cache_record_list_free(&list);
    return 0;
}
