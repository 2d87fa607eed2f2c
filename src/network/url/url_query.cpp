// The Query option (and form bodies): a MAP of scalars, or of ARRAYs of scalars that repeat
// their name, turned into percent-encoded "name=value" pairs and merged after the parameters
// the URL text already has. Nothing is sorted or replaced: a server sees the parameters in the
// order the script wrote them.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/url/url_internal.h"
#include "network/url/url_request_internal.h"

namespace {

// Appends one parameter whose value is a scalar, in the value's text form.
bool append_value(ov_text_buffer *query, size_t *pairs, const char *name, const ov_value *value,
                  zarno_url_error *error) {
    // 40 bytes hold both number formats: the longest integer, "-9223372036854775808", takes 20
    // characters, and a double such as "-1.7976931348623157e+308" takes 24.
    char number[40];
    switch (value->kind) {
        case OV_VALUE_NULL:
            return zur_query_append(query, pairs, name, "", 0, error);
        case OV_VALUE_LOGICAL: {
            // Only the low byte of the stored value decides, so the bits above it cannot turn a
            // false value into "true".
            const char *text = (value->as.logical & 0xFF) != 0 ? "true" : "false";
            return zur_query_append(query, pairs, name, text, std::strlen(text), error);
        }
        case OV_VALUE_INTEGER: {
            const int length = std::snprintf(number, sizeof(number), "%" PRId64, value->as.integer);
            return zur_query_append(query, pairs, name, number, static_cast<size_t>(length), error);
        }
        case OV_VALUE_NUMBER: {
            // Infinity and NaN have no decimal digits to send; printf would write them as words
            // such as "inf" or "nan".
            if (!std::isfinite(value->as.number)) {
                return zur_fail_option(error, "query NUMBER values must be finite");
            }
            // 17 significant digits are enough for any double to be read back unchanged, at the
            // price of longer text: 0.1 is sent as "0.10000000000000001".
            const int length = std::snprintf(number, sizeof(number), "%.17g", value->as.number);
            return zur_query_append(query, pairs, name, number, static_cast<size_t>(length), error);
        }
        case OV_VALUE_DECIMAL: {
            // The text is a temporary made for this call, so the result is kept in ok until the
            // text has been freed.
            char *text = ov_value_to_string(value);
            const bool ok = zur_query_append(query, pairs, name, text, std::strlen(text), error);
            ov_value_string_free(text);
            return ok;
        }
        case OV_VALUE_STRING:
        case OV_VALUE_DATE:
        case OV_VALUE_DATETIME: {
            const char *text = ov_value_string_data(value);
            const uint64_t length = ov_value_string_length(value);
            // The length test comes first because an empty string may have a NULL data pointer,
            // which memchr must not be given; the append below replaces such a pointer with "".
            if (length != 0 && std::memchr(text, '\0', length) != nullptr) {
                return zur_fail_option(error, "query strings cannot contain embedded NUL bytes");
            }
            return zur_query_append(query, pairs, name, text != nullptr ? text : "", length, error);
        }
        default:
            return zur_fail(error, ZARNO_URL_TYPE_ERROR, "ZUR1001",
                            "query values must be scalar values or ARRAYs of scalar values");
    }
}

bool append_entry(ov_text_buffer *query, size_t *pairs, const ov_map_entry *entry,
                  zarno_url_error *error) {
    const char *key = zur_key_text(&entry->key);
    if (key == nullptr) {
        return zur_fail(error, ZARNO_URL_INVALID_OPTION, "ZUR1008",
                        "query parameter names must be non-empty STRING values");
    }
    // The name is encoded once and reused for each element of an ARRAY, then freed on the single
    // way out below.
    char *name = nullptr;
    if (!zur_canonicalize_component(key, ov_value_string_length(&entry->key), ZUR_MODE_COMPONENT,
                                    ZUR_MAX_COMPONENT, false, &name, error)) {
        return false;
    }
    bool ok = true;
    // An ARRAY [1, 2] under "tag" yields tag=1 and then tag=2, and an empty ARRAY adds no
    // parameter at all. Elements must be scalars themselves, so a nested ARRAY is refused. The ok
    // in the loop condition stops at the first failure and keeps its error.
    if (entry->value.kind == OV_VALUE_ARRAY) {
        const uint64_t count = ov_array_count(&entry->value);
        for (uint64_t i = 0; ok && i < count; ++i) {
            const ov_value *element = ov_array_at(&entry->value, i);
            ok = ov_value_kind_is_scalar(element->kind)
                     ? append_value(query, pairs, name, element, error)
                     : zur_fail(error, ZARNO_URL_TYPE_ERROR, "ZUR1001",
                                "query values must be scalar values or ARRAYs of scalar values");
        }
    } else {
        ok = append_value(query, pairs, name, &entry->value, error);
    }
    std::free(name);
    return ok;
}

}  // namespace

bool zur_query_from_map(const ov_value *map, char **out_text, zarno_url_error *error) {
    *out_text = nullptr;
    ov_text_buffer query{};
    // One running count serves the whole map, so zur_query_append can tell the first pair of the
    // query from later ones across entries. On success the caller owns the returned text; on
    // failure it gets NULL.
    size_t pairs = 0;
    const uint64_t count = ov_map_count(map);
    for (uint64_t i = 0; i < count; ++i) {
        if (!append_entry(&query, &pairs, ov_map_entry_item(map, i), error)) {
            ov_text_buffer_free(&query);
            return false;
        }
    }
    *out_text = zur_buffer_take(&query);
    if (*out_text == nullptr) {
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900", "cannot allocate query string");
    }
    return true;
}

// Expects query_text to be percent-encoded already, since it is appended as it stands. Without
// text there is nothing to do, and has_query keeps its value.
bool zur_apply_query(zarno_url_parts *url, const char *query_text, zarno_url_error *error) {
    if (query_text == nullptr || query_text[0] == '\0') {
        return true;
    }
    ov_text_buffer merged{};
    // The contents are tested and not has_query: a URL ending in a bare '?' has an empty query,
    // and joining to it would start the result with '&'. With "a=1" in the URL and "b=2" from the
    // option the result is "a=1&b=2".
    const bool keep_old = url->query != nullptr && url->query[0] != '\0';
    if ((keep_old &&
         (!zur_buffer_append(&merged, url->query) || !zur_buffer_append_char(&merged, '&'))) ||
        !zur_buffer_append(&merged, query_text)) {
        ov_text_buffer_free(&merged);
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900", "cannot allocate merged query");
    }
    // The limit applies to the sum, as two queries that each fit may not fit together. The check
    // precedes the free below, so a refusal leaves the URL's own query untouched.
    if (merged.length > ZUR_MAX_QUERY) {
        ov_text_buffer_free(&merged);
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                      "merged query exceeds the %u-byte limit", ZUR_MAX_QUERY);
        return false;
    }
    std::free(url->query);
    url->query = zur_buffer_take(&merged);
    url->has_query = 1;
    if (url->query == nullptr) {
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900", "cannot allocate merged query");
    }
    // The target and the canonical URL still contain the old query until they are rebuilt, and
    // their own limits are checked again there.
    return zur_rebuild_derived(url, error);
}
