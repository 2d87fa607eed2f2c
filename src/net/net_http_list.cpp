/*
 * Looks for one token in a comma-separated header value by cutting out each element, trimming it
 * and comparing it whole, so "close" is not found in "closed".
 */
#include "net/net_http_list.h"

#include <cstring>

#include "runtime/platform/platform.h"

bool ov_net_http_list_has(const char *value, size_t length, const char *token, bool any_space) {
    if (value == nullptr)
        return false;
    const size_t token_length = std::strlen(token);
    auto is_trimmed = [any_space](char c) {
        return any_space ? ov_ascii_is_space((unsigned char)c) : c == ' ' || c == '\t';
    };
    const char *end = value + length;
    // The test is <= because a trailing comma leaves `at` equal to end: "a," has the elements "a"
    // and an empty one, which is compared too.
    for (const char *at = value; at <= end;) {
        const char *comma = static_cast<const char *>(std::memchr(at, ',', (size_t)(end - at)));
        const char *stop = comma != nullptr ? comma : end;
        const char *first = at;
        while (first < stop && is_trimmed(*first))
            ++first;
        const char *last = stop;
        while (last > first && is_trimmed(last[-1]))
            --last;
        if (ov_ascii_iequal_bytes(first, (size_t)(last - first), token, token_length))
            return true;
        if (comma == nullptr)
            break;
        at = comma + 1;
    }
    return false;
}
