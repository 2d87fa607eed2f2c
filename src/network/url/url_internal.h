// Shared by the files of the HTTP client: error recording, the text buffer, ASCII and UTF-8
// tests, the percent-encoder and the derived texts of a parsed URL.
//
// The client never ends the process on exhausted memory, so its text buffer is its own: an
// append that cannot allocate fails and leaves the text as it was, and the caller reports
// OUT_OF_MEMORY with the message of the step that failed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "network/url/url.h"
#include "runtime/platform/platform.h"  // ASCII comparisons of names and headers
#include "runtime/value.h"

// Limits of URL texts, in bytes.
inline constexpr uint32_t ZUR_MAX_URL = 65536;
inline constexpr uint32_t ZUR_MAX_HOST = 253;
inline constexpr uint32_t ZUR_MAX_LABEL = 63;
inline constexpr uint32_t ZUR_MAX_PATH = 65536;
inline constexpr uint32_t ZUR_MAX_QUERY = 65536;
inline constexpr uint32_t ZUR_MAX_FRAGMENT = 16384;
inline constexpr uint32_t ZUR_MAX_TARGET = 65536;
inline constexpr uint32_t ZUR_MAX_COMPONENT = 65536;
inline constexpr uint32_t ZUR_MAX_QUERY_PARAMS = 1024;

// ---- errors ----

// Gives an uninitialised record (size word not the record's) its size; empties an initialised
// one (message freed, status, native error and code cleared). NULL ignored.
void zur_error_reset(zarno_url_error *error);
// Records an error, replacing the one before: code cut to 15 characters ("ZUR1000" when NULL
// or empty), message formatted printf-style (NULL when formatting or memory fails).
void zur_error_set(zarno_url_error *error, uint32_t status, int32_t native_error, const char *code,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));

// zur_error_set with a fixed message, answering false, for the common failure path.
inline bool zur_fail(zarno_url_error *error, uint32_t status, const char *code,
                     const char *message) {
    zur_error_set(error, status, 0, code, "%s", message);
    return false;
}

// ---- texts ----

// Overwrites a heap text's bytes before freeing it (credentials); NULL ignored.
void zur_free_secret(char *text);
// Frees the text `*slot` held and stores a copy of `text`; false (slot unchanged) without memory.
[[nodiscard]] bool zur_replace_owned_string(char **slot, const char *text);

// Appends to an ov_text_buffer (first capacity 64, doubling). False, the text unchanged, when
// the size arithmetic would overflow or memory fails; the data is system-heap memory, freed
// with ov_text_buffer_free.
[[nodiscard]] bool zur_buffer_append_n(ov_text_buffer *buffer, const char *bytes, size_t length);
[[nodiscard]] bool zur_buffer_append(ov_text_buffer *buffer, const char *text);  // NULL: nothing
[[nodiscard]] bool zur_buffer_append_char(ov_text_buffer *buffer, char c);
// Hands the buffer's text to the caller (an allocated "" for an empty buffer) and empties the
// buffer; NULL when memory fails.
char *zur_buffer_take(ov_text_buffer *buffer);

// ---- the percent-encoder ----

enum zur_component_mode : uint32_t {
    ZUR_MODE_PATH = 0,
    ZUR_MODE_QUERY = 1,
    ZUR_MODE_FRAGMENT = 2,
    ZUR_MODE_COMPONENT = 3,
};

// Brings `length` bytes into canonical percent-encoded form (url_encode.cpp). Strict mode
// refuses control bytes instead of escaping them. OUT *out: NULL first, a new heap text on
// success.
[[nodiscard]] bool zur_canonicalize_component(const char *text, size_t length,
                                              zur_component_mode mode, size_t limit, bool strict,
                                              char **out, zarno_url_error *error);

// ---- parsed URLs ----

// Frees the eight texts and clears the record, whatever its size word says.
void zur_parts_release_owned(zarno_url_parts *parts);
// Recomputes `target` and `canonical_url` from the other texts; both are replaced only when
// both were built.
[[nodiscard]] bool zur_rebuild_derived(zarno_url_parts *parts, zarno_url_error *error);
// RFC 3986 section 5.2.4 on the literal segments "." and ".."; a new heap text, NULL when
// memory fails.
char *zur_remove_dot_segments(const char *path);

// Appends one "name=value" pair ("&" before every pair but the first) to a query being built:
// the name already encoded, the value's `value_length` bytes encoded here. Counts the pair in
// *pairs and holds the query to 1024 pairs and 65536 bytes. On failure the caller frees the
// buffer.
[[nodiscard]] bool zur_query_append(ov_text_buffer *query, size_t *pairs, const char *encoded_name,
                                    const char *value, size_t value_length, zarno_url_error *error);
