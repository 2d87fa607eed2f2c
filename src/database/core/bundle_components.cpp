/*
 * Turns component text into an array of records that own their strings, and releases such an
 * array. Parsing is one pass over the lines: each is cut down to its content, then either opens a
 * new record or sets a field of the last one opened. Lines that fit neither are skipped without an
 * error. The caller passes the array and its count back to the release function when done.
 */
#include "database/core/bundle_components.h"

#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"

namespace {

// [begin, end) without the comment and the surrounding white space.
void trim(const char *&begin, const char *&end) {
    // The comment goes first so that the blanks before it become trailing blanks: "a = b  # c"
    // ends as "a = b". A blank line ends with begin equal to end.
    const char *hash = static_cast<const char *>(std::memchr(begin, '#', end - begin));
    if (hash != nullptr) {
        end = hash;
    }
    while (begin < end && ov_ascii_is_space(static_cast<unsigned char>(*begin))) {
        ++begin;
    }
    while (end > begin && ov_ascii_is_space(static_cast<unsigned char>(end[-1]))) {
        --end;
    }
}

char *copy(const char *begin, const char *end) {
    return ov_xstrndup(begin, static_cast<size_t>(end - begin));
}

}  // namespace

bool zdb_required_parse(const char *text, size_t length, zdb_required_component **components,
                        size_t *count) {
    *components = nullptr;
    *count = 0;
    size_t capacity = 0;
    const char *cursor = text;
    const char *const stop = text + length;
    while (cursor < stop) {
        const char *newline = static_cast<const char *>(std::memchr(cursor, '\n', stop - cursor));
        const char *begin = cursor;
        const char *end = newline != nullptr ? newline : stop;
        cursor = end + 1;
        trim(begin, end);
        const size_t size = static_cast<size_t>(end - begin);
        if (size == 0) {
            continue;
        }
        if (size >= 3 && begin[0] == '[' && end[-1] == ']') {
            static constexpr char kPrefix[] = "database:";
            constexpr size_t prefix = sizeof(kPrefix) - 1;
            // With a prefix of 9 bytes, the shortest line accepted is "[database:]" at 11, which
            // gives an empty id; anything shorter would put the id's end before its start.
            if (size < prefix + 2 || std::memcmp(begin + 1, kPrefix, prefix) != 0) {
                continue;
            }
            if (*count == capacity) {
                // Capacity runs 0, 4, 8, 16; realloc of the initial null acts as malloc. The old
                // pointer is kept until success, so a failure can still free the records.
                const size_t grown_capacity = capacity == 0 ? 4 : capacity * 2;
                void *grown = std::realloc(*components, grown_capacity * sizeof(**components));
                if (grown == nullptr) {
                    zdb_required_free(*components, *count);
                    *components = nullptr;
                    *count = 0;
                    return false;
                }
                *components = static_cast<zdb_required_component *>(grown);
                capacity = grown_capacity;
            }
            (*components)[*count] = {copy(begin + 1 + prefix, end - 1), nullptr, nullptr};
            ++*count;
            continue;
        }
        // The first '=' splits the line, so "module = a=b" has the value "a=b".
        const char *equals = static_cast<const char *>(std::memchr(begin, '=', size));
        if (equals == nullptr || *count == 0) {
            continue;
        }
        const char *key_begin = begin;
        const char *key_end = equals;
        const char *value_begin = equals + 1;
        const char *value_end = end;
        trim(key_begin, key_end);
        trim(value_begin, value_end);
        const size_t key_size = static_cast<size_t>(key_end - key_begin);
        zdb_required_component &component = (*components)[*count - 1];
        char **slot = nullptr;
        // Comparing the size first makes the match exact; case counts too, so "Provider" is
        // ignored.
        if (key_size == 8 && std::memcmp(key_begin, "provider", 8) == 0) {
            slot = &component.provider;
        } else if (key_size == 6 && std::memcmp(key_begin, "module", 6) == 0) {
            slot = &component.module;
        }
        if (slot != nullptr) {
            // Null on the key's first appearance, the earlier copy on a repeat.
            std::free(*slot);
            *slot = copy(value_begin, value_end);
        }
    }
    return true;
}

void zdb_required_free(zdb_required_component *components, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        std::free(components[i].id);
        std::free(components[i].provider);
        std::free(components[i].module);
    }
    std::free(components);
}
