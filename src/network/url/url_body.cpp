// The body of URLPOST and URLREQUEST: bytes and a default content type from the body argument
// and the BodyType option.
//
//   BodyType   NULL                 STRING                   ARRAY or MAP
//   none       empty, no type       its bytes, text          JSON
//   "text"     empty, text          its bytes, text          refused
//   "json"     null, JSON           its bytes once valid     JSON
//   "form"     empty, form          refused                  MAP: form encoding; ARRAY refused
//
// A ContentType option or a Content-Type field always wins over the default.
#include <cstdlib>
#include <cstring>

#include "network/url/url_internal.h"
#include "network/url/url_request_internal.h"
#include "runtime/json.h"
#include "runtime/platform/text_copy.h"

namespace {

// Turns a script value into the request's owned body text, its length and a default content type.
// zur_prepare_post_body picks a branch by the value's kind and the body type; the branches end in
// post_body_copy for borrowed bytes or in post_body_take for a heap text, and both check the limit
// before they free the old body. The content type comes last, so when only that step fails, the
// new body is already in place. The request's content_type must not be NULL on entry.
constexpr const char *kText = "text/plain; charset=utf-8";
constexpr const char *kJson = "application/json; charset=utf-8";
constexpr const char *kForm = "application/x-www-form-urlencoded; charset=utf-8";

enum body_type { TYPE_NONE, TYPE_TEXT, TYPE_JSON, TYPE_FORM };

const char *builtin_name(const zarno_url_prepared_request *request) {
    return request->is_request ? "URLREQUEST" : "URLPOST";
}

// A length equal to ZUR_MAX_BODY still passes; one byte more is refused.
bool check_limit(zarno_url_prepared_request *request, uint64_t length, zarno_url_error *error) {
    if (length <= ZUR_MAX_BODY) {
        return true;
    }
    zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR5002",
                  "%s() body exceeds the %u-byte request limit", builtin_name(request),
                  static_cast<unsigned>(ZUR_MAX_BODY));
    return false;
}

// Replaces the body by a NUL-terminated copy of `length` bytes.
bool post_body_copy(zarno_url_prepared_request *request, const char *bytes, uint64_t length,
                    zarno_url_error *error) {
    if (!check_limit(request, length, error)) {
        return false;
    }
    char *copy = ov_try_strndup(bytes != nullptr ? bytes : "", static_cast<size_t>(length));
    if (copy == nullptr) {
        zur_error_set(error, ZARNO_URL_OUT_OF_MEMORY, 0, "ZUR1900",
                      "cannot allocate %s() request body", builtin_name(request));
        return false;
    }
    // Freed only once the copy exists, so that a refusal or a failed allocation leaves the old
    // body and its length as they were.
    std::free(request->body);
    request->body = copy;
    request->body_length = length;
    return true;
}

// Takes over a heap text built for the body, so that a large JSON or form body is not copied
// once more.
bool post_body_take(zarno_url_prepared_request *request, char *text, zarno_url_error *error) {
    // The length is found by the terminator, so a text handed over here must hold no NUL byte of
    // its own.
    const uint64_t length = std::strlen(text);
    if (!check_limit(request, length, error)) {
        // Ownership passes with the call, on refusal too; a caller must not free or use the text
        // afterwards.
        std::free(text);
        return false;
    }
    std::free(request->body);
    request->body = text;
    request->body_length = length;
    return true;
}

bool set_default_content_type(zarno_url_prepared_request *request, const char *content_type,
                              zarno_url_error *error) {
    // An empty content_type counts as not set. A NULL argument means that the body brings no
    // default, which is a success.
    if (content_type == nullptr || request->content_type[0] != '\0') {
        return true;
    }
    if (!zur_replace_owned_string(&request->content_type, content_type)) {
        zur_error_set(error, ZARNO_URL_OUT_OF_MEMORY, 0, "ZUR1900", "cannot copy URL option '%s'",
                      "ContentType");
        return false;
    }
    return true;
}

bool json_body(const ov_value *body, zarno_url_prepared_request *request, zarno_url_error *error) {
    char *text = nullptr;
    char *message = nullptr;
    if (!ov_json_encode_value(body, &text, &message)) {
        zur_error_set(error, ZARNO_URL_INVALID_OPTION, 0, "ZUR1008",
                      "cannot JSON-encode %s() body: %s", builtin_name(request),
                      message != nullptr ? message : "unsupported value");
        // Freed only after its text has gone into the error. It may be NULL, which free accepts.
        std::free(message);
        return false;
    }
    // The limit is applied only here, after the whole text has been built.
    return post_body_take(request, text, error);
}

// A STRING sent as JSON must be JSON: checked by decoding it, then sent as the script wrote it.
bool json_string_body(const ov_value *body, zarno_url_prepared_request *request,
                      zarno_url_error *error) {
    const char *text = ov_value_string_data(body);
    const uint64_t length = ov_value_string_length(body);
    // The decoder gets no length and so reads up to the first NUL: "{}", a NUL and further bytes
    // would pass as "{}", though the copy below is asked for the full length.
    if (length != 0 && std::memchr(text, '\0', length) != nullptr) {
        return zur_fail_option(error, "BodyType 'json' STRING cannot contain embedded NUL bytes");
    }
    ov_value decoded = ov_value_null();
    char *message = nullptr;
    if (!ov_json_decode_value(text, &decoded, &message)) {
        zur_error_set(error, ZARNO_URL_INVALID_OPTION, 0, "ZUR1008",
                      "BodyType 'json' STRING is not valid JSON: %s",
                      message != nullptr ? message : "invalid JSON");
        std::free(message);
        return false;
    }
    // The decoded value served only as proof. Releasing it before the copy leaves nothing to clean
    // up if the copy fails.
    ov_value_release(&decoded);
    return post_body_copy(request, text, length, error);
}

bool form_body(const ov_value *body, zarno_url_prepared_request *request, zarno_url_error *error) {
    char *text = nullptr;
    if (!zur_query_from_map(body, &text, error)) {
        // Only an out-of-memory error is reworded to name the form body; other errors stay as
        // zur_query_from_map left them.
        if (error != nullptr && error->status == ZARNO_URL_OUT_OF_MEMORY) {
            zur_error_set(error, ZARNO_URL_OUT_OF_MEMORY, 0, "ZUR1900",
                          "cannot allocate form request body");
        }
        return false;
    }
    return post_body_take(request, text, error);
}

}  // namespace

bool zur_prepare_post_body(const ov_value *body, zarno_url_prepared_request *request,
                           zarno_url_error *error) {
    // Letter case does not matter. A body type that is none of the three words, even an unknown
    // one, is not refused here but handled as TYPE_NONE.
    body_type type = TYPE_NONE;
    if (ov_ascii_iequal(request->body_type, "text")) {
        type = TYPE_TEXT;
    } else if (ov_ascii_iequal(request->body_type, "json")) {
        type = TYPE_JSON;
    } else if (ov_ascii_iequal(request->body_type, "form")) {
        type = TYPE_FORM;
    }
    // Declared at function level because body may point to it until the return.
    const ov_value null_body = ov_value_null();
    if (body == nullptr) {
        body = &null_body;
    }
    const char *content_type = nullptr;
    bool ok = true;
    switch (body->kind) {
        case OV_VALUE_NULL:
            content_type = type == TYPE_TEXT   ? kText
                           : type == TYPE_JSON ? kJson
                           : type == TYPE_FORM ? kForm
                                               : nullptr;
            // JSON has a spelling for null, so four bytes are sent; the other types give a body of
            // length 0.
            ok = type == TYPE_JSON ? post_body_copy(request, "null", 4, error)
                                   : post_body_copy(request, "", 0, error);
            break;
        case OV_VALUE_STRING:
            if (type == TYPE_FORM) {
                return zur_fail_option(error, "BodyType 'form' requires a MAP or NULL body");
            }
            // TYPE_NONE and TYPE_TEXT share this path: the STRING abc goes out as 3 bytes of text,
            // while under "json" it is refused, since abc without quotes is not JSON.
            content_type = type == TYPE_JSON ? kJson : kText;
            ok = type == TYPE_JSON ? json_string_body(body, request, error)
                                   : post_body_copy(request, ov_value_string_data(body),
                                                    ov_value_string_length(body), error);
            break;
        default:  // ARRAY or MAP: the preparation refused every other kind
            if (type == TYPE_TEXT) {
                return zur_fail_option(error, "BodyType 'text' requires a STRING or NULL body");
            }
            if (type == TYPE_FORM) {
                // Form encoding needs a name for each value, which an ARRAY cannot give.
                if (body->kind != OV_VALUE_MAP) {
                    return zur_fail_option(error, "BodyType 'form' requires a MAP or NULL body");
                }
                content_type = kForm;
                ok = form_body(body, request, error);
            } else {
                content_type = kJson;
                ok = json_body(body, request, error);
            }
            break;
    }
    // A failed body leaves content_type untouched.
    return ok && set_default_content_type(request, content_type, error);
}
