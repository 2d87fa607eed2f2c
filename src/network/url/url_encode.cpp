// The percent-encoder every URL text passes through, and the two exported uses of it: the
// component encoder and the query builder.
//
// What each mode keeps bare besides the unreserved bytes (letters, digits, "-", ".", "_", "~"):
//
//   mode       kept                                    "%XX" in the input
//   path       sub-delims ! $ & ' ( ) * + , ; =, : @ /  kept, hex in upper case
//   query      the same and ?                           kept, hex in upper case
//   fragment   the same and ?                           kept, hex in upper case
//   component  nothing                                  "%" escaped as %25
//
// Everything else becomes "%" and two upper-case hex digits, each byte of a multi-byte
// character on its own. An existing escape is normalised, never decoded, so the encoder never
// changes which bytes a server sees.
#include <cstdlib>
#include <cstring>

#include "network/url/url.h"
#include "network/url/url_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/utf8.h"

namespace {

// Turns text into percent-encoded form one byte at a time and joins encoded names and values into
// query strings. zur_canonicalize_component does the encoding: is_kept decides which bytes stay
// bare, and the result grows in a buffer that is handed to the caller at the end. The exported
// encoder calls it once; the query builder calls it for each name and leaves the value, the
// separators and the query limits to zur_query_append. The encoder and the builder free their own
// partial buffer on failure, whereas zur_query_append leaves the query to its caller.
constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
    return ov_ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delimiter(unsigned char c) {
    // strchr also finds the terminator of the list, so without the second test a NUL byte would
    // count as a delimiter and be written bare.
    return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0';
}

// "%" is kept in no mode. The encoder handles it before asking here, except in component mode,
// where the answer false turns it into %25.
bool is_kept(unsigned char c, zur_component_mode mode) {
    if (is_unreserved(c)) {
        return true;
    }
    if (mode == ZUR_MODE_COMPONENT) {
        return false;
    }
    if (is_sub_delimiter(c) || c == ':' || c == '@' || c == '/') {
        return true;
    }
    // In a path a bare "?" would start the query, so there it becomes %3F.
    return c == '?' && (mode == ZUR_MODE_QUERY || mode == ZUR_MODE_FRAGMENT);
}

// Gives up the partial text and records the failure; the constant false lets callers return the
// call itself.
bool fail_memory(ov_text_buffer *buffer, zarno_url_error *error, const char *message) {
    ov_text_buffer_free(buffer);
    zur_error_set(error, ZARNO_URL_OUT_OF_MEMORY, 0, "ZUR1900", "%s", message);
    return false;
}

}  // namespace

// A failed call can leave part of a pair behind, such as "&" and the name without a value, so the
// query cannot be used further after false.
bool zur_query_append(ov_text_buffer *query, size_t *pairs, const char *encoded_name,
                      const char *value, size_t value_length, zarno_url_error *error) {
    // Tested before the pair is added: the 1024th pair passes and the next one is refused.
    if (*pairs >= ZUR_MAX_QUERY_PARAMS) {
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                      "query contains more than %u parameters", ZUR_MAX_QUERY_PARAMS);
        return false;
    }
    char *encoded_value = nullptr;
    // Component mode escapes "&" and "=" inside the value, so they cannot be taken for separators:
    // "a&b" is stored as "a%26b".
    if (!zur_canonicalize_component(value, value_length, ZUR_MODE_COMPONENT, ZUR_MAX_COMPONENT,
                                    false, &encoded_value, error)) {
        return false;
    }
    const bool appended = (*pairs == 0 || zur_buffer_append_char(query, '&')) &&
                          zur_buffer_append(query, encoded_name) &&
                          zur_buffer_append_char(query, '=') &&
                          zur_buffer_append(query, encoded_value);
    std::free(encoded_value);
    if (!appended) {
        zur_error_set(error, ZARNO_URL_OUT_OF_MEMORY, 0, "ZUR1900", "cannot allocate query string");
        return false;
    }
    ++*pairs;
    // The length is known only after the append, so the buffer may run past the limit by this one
    // pair before it is refused. Exactly 65536 bytes pass.
    if (query->length > ZUR_MAX_QUERY) {
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                      "query exceeds the %u-byte limit", ZUR_MAX_QUERY);
        return false;
    }
    return true;
}

// The limit counts encoded bytes, not input bytes: a character of three UTF-8 bytes uses nine of
// it. *out stays NULL until the whole text is encoded, so a caller may free it after a failure.
bool zur_canonicalize_component(const char *text, size_t length, zur_component_mode mode,
                                size_t limit, bool strict, char **out, zarno_url_error *error) {
    *out = nullptr;
    if (text == nullptr && length != 0) {
        zur_error_set(error, ZARNO_URL_INVALID_ARGUMENT, 0, "ZUR1001",
                      "URL component encoder requires input and output");
        return false;
    }
    // Tested on the whole text first, because the loop below looks at single bytes and would
    // escape a broken sequence without noticing.
    if (!ov_utf8_valid(text, length)) {
        zur_error_set(error, ZARNO_URL_INVALID_URL, 0, "ZUR1002", "URL text must be valid UTF-8");
        return false;
    }
    ov_text_buffer buffer{};
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        bool appended;
        if (c == '%' && mode != ZUR_MODE_COMPONENT) {
            // The distance to the end is tested before the two digits are read. "%4" at the end of
            // the text leaves 2 bytes and is refused, and neither index passes the end.
            if (length - i < 3 || !ov_ascii_is_xdigit(bytes[i + 1]) ||
                !ov_ascii_is_xdigit(bytes[i + 2])) {
                ov_text_buffer_free(&buffer);
                zur_error_set(error, ZARNO_URL_INVALID_PERCENT_ENCODING, 0, "ZUR1006",
                              "URL contains an incomplete or invalid percent escape at byte %zu",
                              i);
                return false;
            }
            const char escape[3] = {'%', static_cast<char>(ov_ascii_to_upper(bytes[i + 1])),
                                    static_cast<char>(ov_ascii_to_upper(bytes[i + 2]))};
            appended = zur_buffer_append_n(&buffer, escape, 3);
            // Together with the loop's own step this moves past all three bytes, so "%2f" is
            // written once as "%2F" and its digits are not read again.
            i += 2;
        } else if (is_kept(c, mode)) {
            appended = zur_buffer_append_char(&buffer, static_cast<char>(c));
        } else if (strict && (c < 0x20 || c == 0x7F)) {
            // Control bytes are kept in no mode, so without strict they fall through to the escape
            // below and a line feed becomes %0A.
            ov_text_buffer_free(&buffer);
            zur_error_set(error, ZARNO_URL_INVALID_URL, 0, "ZUR1002",
                          "URL contains a control character at byte %zu", i);
            return false;
        } else {
            // The high four bits give the first digit and the low four the second: a space, 0x20,
            // becomes "%20", and the two bytes C3 A9 become "%C3%A9".
            const char escape[3] = {'%', kHex[c >> 4], kHex[c & 0x0F]};
            appended = zur_buffer_append_n(&buffer, escape, 3);
        }
        if (!appended) {
            return fail_memory(&buffer, error, "cannot allocate encoded URL component");
        }
        // Checked after each step of at most three bytes, so a huge input is given up soon after
        // the limit instead of being encoded to its end.
        if (buffer.length > limit) {
            ov_text_buffer_free(&buffer);
            zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                          "encoded URL component exceeds the %zu-byte limit", limit);
            return false;
        }
    }
    *out = zur_buffer_take(&buffer);
    if (*out == nullptr) {
        return fail_memory(&buffer, error, "cannot allocate encoded URL component");
    }
    return true;
}

bool zarno_url_encode_component(const char *text, char **out, zarno_url_error *error) {
    // Clears an earlier failure first, so that after a successful call the record does not still
    // describe the old one.
    zur_error_reset(error);
    if (text == nullptr || out == nullptr) {
        zur_error_set(error, ZARNO_URL_INVALID_ARGUMENT, 0, "ZUR1001",
                      "URL component encoder requires input and output");
        return false;
    }
    return zur_canonicalize_component(text, std::strlen(text), ZUR_MODE_COMPONENT,
                                      ZUR_MAX_COMPONENT, false, out, error);
}

// With no parameters the result is an allocated empty text, not NULL. The caller owns *out and
// frees it.
bool zarno_url_build_query(const zarno_url_query_param *params, size_t count, char **out,
                           zarno_url_error *error) {
    zur_error_reset(error);
    if (out == nullptr || (params == nullptr && count != 0)) {
        zur_error_set(error, ZARNO_URL_INVALID_ARGUMENT, 0, "ZUR1001",
                      "query builder requires parameters and output");
        return false;
    }
    *out = nullptr;
    // Refuses an oversized list before any work; otherwise zur_query_append would find out only
    // after encoding 1024 pairs.
    if (count > ZUR_MAX_QUERY_PARAMS) {
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                      "query contains more than %u parameters", ZUR_MAX_QUERY_PARAMS);
        return false;
    }
    ov_text_buffer query{};
    size_t pairs = 0;
    for (size_t i = 0; i < count; ++i) {
        const zarno_url_query_param &param = params[i];
        // A size of 0 stands for a caller that left the word unset; any other value must match
        // this build's structure exactly.
        if ((param.size != 0 && param.size != sizeof(param)) || param.name == nullptr ||
            param.name[0] == '\0') {
            ov_text_buffer_free(&query);
            zur_error_set(error, ZARNO_URL_INVALID_OPTION, 0, "ZUR1008",
                          "query parameter %zu requires a non-empty name", i + 1);
            return false;
        }
        char *name = nullptr;
        // A missing value is written as an empty one, giving "name=".
        const char *value = param.value != nullptr ? param.value : "";
        // When the name cannot be encoded, the append is skipped and name is still NULL, which
        // free accepts. Whichever step failed has already recorded the error.
        const bool appended =
            zur_canonicalize_component(param.name, std::strlen(param.name), ZUR_MODE_COMPONENT,
                                       ZUR_MAX_COMPONENT, false, &name, error) &&
            zur_query_append(&query, &pairs, name, value, std::strlen(value), error);
        std::free(name);
        if (!appended) {
            ov_text_buffer_free(&query);
            return false;
        }
    }
    *out = zur_buffer_take(&query);
    if (*out == nullptr) {
        return fail_memory(&query, error, "cannot allocate query string");
    }
    return true;
}
