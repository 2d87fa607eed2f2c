// The options MAP of the HTTP built-ins: validation, in the MAP's order with the first fault
// reported, and application to the prepared request.
//
// Header fields a script gives are held to what an HTTP/1.1 field can carry without changing
// the request around it: token names, single-line values (no CR or LF, so no field or request
// can be smuggled in), and none of the fields that frame the message, which the transport
// writes itself.
#include <cstdlib>
#include <cstring>

#include "network/url/url_internal.h"
#include "network/url/url_request_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"

namespace {

// Checks the options MAP of a request and then copies its values into the prepared request, in two
// separate steps. zur_validate_options finds the kOptions row for each key, stores a pointer to
// the value under that index and runs the check for the row's kind. zur_apply_prepared_options
// reads those pointers without testing kinds or ranges again, so it needs a successful validation
// before it and the MAP unchanged in between. A null pointer means an absent option and leaves the
// request's default. The key, line and lookup helpers at the end also serve the credentials code.
enum option_kind : uint32_t {
    KIND_HEADERS,
    KIND_QUERY,
    KIND_INTEGER,
    KIND_LOGICAL,
    KIND_STRING,
    KIND_BASIC_AUTH,
};

// Ties an option's name to the check its value gets. The bounds are inclusive and are read only
// for KIND_INTEGER; the other rows carry zeros.
struct option_row {
    const char *name;
    option_kind kind;
    int64_t min;  // INTEGER options
    int64_t max;
};

// Indexed by zur_option.
constexpr option_row kOptions[] = {
    {"Headers", KIND_HEADERS, 0, 0},
    {"Query", KIND_QUERY, 0, 0},
    {"ConnectTimeoutMs", KIND_INTEGER, 1, 4294967295LL},
    {"TimeoutMs", KIND_INTEGER, 1, 4294967295LL},
    {"ReadTimeoutMs", KIND_INTEGER, 1, 4294967295LL},
    {"MaxResponseBytes", KIND_INTEGER, 1, 268435456LL},
    {"FollowRedirects", KIND_LOGICAL, 0, 0},
    {"MaxRedirects", KIND_INTEGER, 0, 20},
    {"VerifyTLS", KIND_LOGICAL, 0, 0},
    {"CAFile", KIND_STRING, 0, 0},
    {"TLSServerName", KIND_STRING, 0, 0},
    {"ContentType", KIND_STRING, 0, 0},
    {"BodyType", KIND_STRING, 0, 0},
    {"BearerToken", KIND_STRING, 0, 0},
    {"BasicAuth", KIND_BASIC_AUTH, 0, 0},
    {"Cookie", KIND_STRING, 0, 0},
    {"UserAgent", KIND_STRING, 0, 0},
    {"CookiePolicy", KIND_STRING, 0, 0},
    {"AllowInsecureAuth", KIND_LOGICAL, 0, 0},
    {"AllowCrossOriginBody", KIND_LOGICAL, 0, 0},
};
// Catches a missing row, not a misplaced one. The same number indexes this table and
// zur_options::values, so a row in the wrong place would check one option by the rules of another.
static_assert(sizeof(kOptions) / sizeof(kOptions[0]) == ZUR_OPTION_COUNT);

// Fields that frame the message: the transport writes them.
constexpr const char *kTransportHeaders[] = {"Host", "Content-Length", "Transfer-Encoding",
                                             "Connection"};

// An empty text passes the loop untouched and is refused by the final test.
bool is_token(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (!zur_is_token_byte(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return length != 0;
}

// Establishes what copy_headers relies on: every key is a usable name, every value is a STRING,
// and no name occurs twice.
bool validate_headers(const ov_value *headers, zarno_url_error *error) {
    if (headers->kind != OV_VALUE_MAP) {
        return zur_fail(error, ZARNO_URL_TYPE_ERROR, "ZUR1001",
                        "URL option 'Headers' must be a MAP");
    }
    const uint64_t count = ov_map_count(headers);
    // Refused before the loop, which also bounds the duplicate search below, since that compares
    // each name with all the earlier ones.
    if (count > ZUR_MAX_HEADERS) {
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                      "request contains more than %u headers", ZUR_MAX_HEADERS);
        return false;
    }
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(headers, i);
        const char *name = zur_key_text(&entry->key);
        const size_t name_length = name != nullptr ? ov_value_string_length(&entry->key) : 0;
        if (name == nullptr || !is_token(name, name_length)) {
            return zur_fail_option(error,
                                   "request header names must be non-empty HTTP token strings");
        }
        // Compared without regard to case, so "host" is refused like "Host".
        for (const char *refused : kTransportHeaders) {
            if (ov_ascii_iequal(name, refused)) {
                zur_error_set(error, ZARNO_URL_INVALID_OPTION, 0, "ZUR1008",
                              "request header '%s' is controlled by the URL transport", name);
                return false;
            }
        }
        // Beyond the line check this proves that the value is a STRING, which the length call
        // below needs.
        if (!zur_string_line_safe(&entry->value)) {
            return zur_fail_option(error,
                                   "request header values must be single-line STRING values");
        }
        const uint64_t field = name_length + ov_value_string_length(&entry->value) + 4;
        // A sum that wrapped round comes out smaller than one of its parts. The running total is
        // tested before the addition, so it cannot wrap either.
        if (field < name_length || total > UINT64_MAX - field) {
            return zur_fail(error, ZARNO_URL_LIMIT_EXCEEDED, "ZUR1007",
                            "request header size overflow");
        }
        total += field;
        if (total > ZUR_MAX_HEADER_BYTES) {
            zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                          "request headers exceed the %u-byte limit", ZUR_MAX_HEADER_BYTES);
            return false;
        }
        // Only earlier entries are compared, and their keys have passed zur_key_text, so no NULL
        // reaches the comparison. "Accept" and "accept" count as the same field.
        for (uint64_t j = 0; j < i; ++j) {
            if (ov_ascii_iequal(zur_key_text(&ov_map_entry_item(headers, j)->key), name)) {
                return zur_fail_option(error,
                                       "request header is specified more than once (name omitted)");
            }
        }
    }
    return true;
}

// The kind is tested before the number is read, since as.integer holds the value only for an
// INTEGER. The key is repeated in the message as the script spelled it. For MaxRedirects 0 and 20
// pass and 21 is refused.
bool validate_integer(const char *key, const option_row &row, const ov_value *value,
                      zarno_url_error *error) {
    if (value->kind == OV_VALUE_INTEGER && value->as.integer >= row.min &&
        value->as.integer <= row.max) {
        return true;
    }
    zur_error_set(error, ZARNO_URL_INVALID_OPTION, 0, "ZUR1008",
                  "URL option '%s' must be an INTEGER in the range %lld..%lld", key,
                  static_cast<long long>(row.min), static_cast<long long>(row.max));
    return false;
}

// Ignores case and reads the value as a C string. That covers the whole text, because
// zur_string_line_safe has already refused a NUL inside it.
bool string_is(const ov_value *value, const char *text) {
    return ov_ascii_iequal(ov_value_string_data(value), text);
}

// Makes the test common to all STRING options, then the extra rule of the few that have one.
// BearerToken and Cookie pass here with the line test alone; their syntax is checked later, when
// zur_apply_authentication uses them.
bool validate_string(const char *key, zur_option option, const ov_value *value,
                     zarno_url_error *error) {
    if (!zur_string_line_safe(value)) {
        zur_error_set(error, ZARNO_URL_TYPE_ERROR, 0, "ZUR1001",
                      "URL option '%s' must be a single-line STRING", key);
        return false;
    }
    const bool empty = ov_value_string_length(value) == 0;
    switch (option) {
        case ZUR_OPTION_CONTENT_TYPE:
        case ZUR_OPTION_USER_AGENT:
            if (empty) {
                zur_error_set(error, ZARNO_URL_INVALID_OPTION, 0, "ZUR1008",
                              "URL option '%s' cannot be empty", key);
                return false;
            }
            return true;
        case ZUR_OPTION_COOKIE_POLICY:
            // Only the two known words get past this point, so the apply step can test for "omit"
            // and take anything else as "manual".
            if (!string_is(value, "manual") && !string_is(value, "omit")) {
                return zur_fail_option(error, "CookiePolicy must be 'manual' or 'omit'");
            }
            return true;
        case ZUR_OPTION_BODY_TYPE:
            if (!string_is(value, "text") && !string_is(value, "json") &&
                !string_is(value, "form")) {
                return zur_fail_option(error, "BodyType must be 'text', 'json', or 'form'");
            }
            return true;
        default:
            return true;
    }
}

bool validate_value(const char *key, zur_option option, const ov_value *value,
                    zarno_url_error *error) {
    // The index is in range because the caller has already turned away names without a row.
    const option_row &row = kOptions[option];
    switch (row.kind) {
        case KIND_HEADERS:
            return validate_headers(value, error);
        case KIND_QUERY:
            // Only the kind is tested here; the entries of the Query MAP are not looked at.
            if (value->kind != OV_VALUE_MAP) {
                return zur_fail(error, ZARNO_URL_TYPE_ERROR, "ZUR1001",
                                "URL option 'Query' must be a MAP");
            }
            return true;
        case KIND_INTEGER:
            return validate_integer(key, row, value, error);
        case KIND_LOGICAL:
            if (value->kind != OV_VALUE_LOGICAL) {
                zur_error_set(error, ZARNO_URL_TYPE_ERROR, 0, "ZUR1001",
                              "URL option '%s' must be LOGICAL", key);
                return false;
            }
            return true;
        case KIND_BASIC_AUTH:
            return zur_validate_basic_auth(value, error);
        case KIND_STRING:
            return validate_string(key, option, value, error);
    }
    // Reached only by a kind without a case above, and no row of kOptions has one.
    return true;
}

// The cast loses nothing after validation: the largest bound in kOptions is 4294967295, the
// greatest uint32_t, and no lower bound is negative.
uint32_t number(const ov_value *value, uint32_t fallback) {
    return value != nullptr ? static_cast<uint32_t>(value->as.integer) : fallback;
}

// Only the low byte of the logical value decides, and the result is 0 or 1 whatever that byte
// holds.
uint8_t flag(const ov_value *value, uint8_t fallback) {
    return value != nullptr ? static_cast<uint8_t>((value->as.logical & 0xFF) != 0) : fallback;
}

// Copies a STRING option into an owned text of the request; an absent option keeps the text.
bool copy_text(const ov_value *value, char **slot, const char *option, zarno_url_error *error) {
    if (value == nullptr) {
        return true;
    }
    // The copy is made before the old text is freed, so on failure the request still owns a valid
    // text.
    char *copy = ov_try_strndup(ov_value_string_data(value), ov_value_string_length(value));
    if (copy == nullptr) {
        zur_error_set(error, ZARNO_URL_OUT_OF_MEMORY, 0, "ZUR1900", "cannot copy URL option '%s'",
                      option);
        return false;
    }
    std::free(*slot);
    *slot = copy;
    return true;
}

// Makes the request the owner of copies of all names and values, so its fields do not depend on
// the MAP afterwards. On failure the partly filled array stays in the request, to be released with
// it.
bool copy_headers(const ov_value *headers, zarno_url_prepared_request *request,
                  zarno_url_error *error) {
    const uint64_t count = ov_map_count(headers);
    // Asking calloc for zero elements may give NULL, which the test below would report as
    // exhausted memory.
    if (count == 0) {
        return true;
    }
    // The pointer is set without freeing an earlier array, so the request must arrive without
    // headers. The array is zeroed, so a field not yet reached holds null pointers.
    request->headers = static_cast<zarno_url_header_field *>(
        std::calloc(static_cast<size_t>(count), sizeof(zarno_url_header_field)));
    if (request->headers == nullptr) {
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot allocate request headers");
    }
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(headers, i);
        zarno_url_header_field &field = request->headers[i];
        field.name =
            ov_try_strndup(ov_value_string_data(&entry->key), ov_value_string_length(&entry->key));
        field.value = ov_try_strndup(ov_value_string_data(&entry->value),
                                   ov_value_string_length(&entry->value));
        // Counted before the check so that the free of a failed request sees the half-made
        // field.
        request->header_count = i + 1;
        if (field.name == nullptr || field.value == nullptr) {
            return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                            "cannot copy request headers");
        }
    }
    return true;
}

}  // namespace

// The gate between script keys and code that compares C strings: it answers NULL for a key that is
// no STRING, is empty or has a NUL inside. The text still belongs to the key and must not be
// freed.
const char *zur_key_text(const ov_value *key) {
    if (key == nullptr || key->kind != OV_VALUE_STRING) {
        return nullptr;
    }
    const char *text = ov_value_string_data(key);
    const uint64_t length = ov_value_string_length(key);
    // With a NUL inside, a comparison would see only the front part, so "Host", a NUL and more
    // bytes would pass for "Host".
    if (text == nullptr || length == 0 || std::memchr(text, '\0', length) != nullptr) {
        return nullptr;
    }
    return text;
}

// Accepts an empty text, a tab and bytes from 0x80 up. It refuses NUL along with the other control
// bytes, so a value that passes can be used as a C string without being cut short.
bool zur_string_line_safe(const ov_value *value) {
    if (value == nullptr || value->kind != OV_VALUE_STRING) {
        return false;
    }
    const auto *text = reinterpret_cast<const unsigned char *>(ov_value_string_data(value));
    const uint64_t length = ov_value_string_length(value);
    for (uint64_t i = 0; i < length; ++i) {
        if ((text[i] < 0x20 && text[i] != '\t') || text[i] == 0x7F) {
            return false;
        }
    }
    return true;
}

// Looks a name up without regard to case and, when count is given, reports how many keys match.
// The result points into the MAP. A value that is no MAP gives NULL and a count of 0, like a MAP
// without the name.
const ov_value *zur_map_get_ci(const ov_value *map, const char *name, size_t *count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (map == nullptr || map->kind != OV_VALUE_MAP) {
        return nullptr;
    }
    const ov_value *found = nullptr;
    const uint64_t entries = ov_map_count(map);
    for (uint64_t i = 0; i < entries; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(map, i);
        // This comparison takes the key's length, so keys need not pass zur_key_text first.
        if (entry->key.kind == OV_VALUE_STRING &&
            ov_ascii_iequal_text(ov_value_string_data(&entry->key),
                                 ov_value_string_length(&entry->key), name)) {
            // The loop goes on after a match because the count has to cover every entry; with
            // several matches the last one is returned.
            found = &entry->value;
            if (count != nullptr) {
                ++*count;
            }
        }
    }
    return found;
}

// Clears all slots first, so a slot that is still null afterwards means the option was not given.
// After a failure the slots are filled only up to the faulty entry and must not be applied.
// Conflicts between options, such as BasicAuth with BearerToken, are not tested here but when they
// are applied.
bool zur_validate_options(const ov_value *options, zur_options *found, zarno_url_error *error) {
    std::memset(found, 0, sizeof(*found));
    // No MAP at all is valid and leaves every option absent.
    if (options == nullptr) {
        return true;
    }
    if (options->kind != OV_VALUE_MAP) {
        return zur_fail(error, ZARNO_URL_TYPE_ERROR, "ZUR1001",
                        "URL request options must be a MAP");
    }
    const uint64_t count = ov_map_count(options);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(options, i);
        const char *key = zur_key_text(&entry->key);
        if (key == nullptr) {
            return zur_fail_option(error, "URL option names must be non-empty STRING values");
        }
        // A linear search that ignores case: "timeoutms" stops at index 3, the row of TimeoutMs.
        // Running off the table leaves option equal to ZUR_OPTION_COUNT.
        uint32_t option = 0;
        while (option < ZUR_OPTION_COUNT && !ov_ascii_iequal(key, kOptions[option].name)) {
            ++option;
        }
        if (option == ZUR_OPTION_COUNT) {
            // The name may be a secret a script put in the wrong place: never repeated.
            return zur_fail_option(error, "unknown URL request option (unrecognized name omitted)");
        }
        // The slot doubles as the record of names already seen, so "TimeoutMs" and "TIMEOUTMS" in
        // one MAP are caught as the same option.
        if (found->values[option] != nullptr) {
            zur_error_set(error, ZARNO_URL_INVALID_OPTION, 0, "ZUR1008",
                          "URL request option '%s' is specified more than once", key);
            return false;
        }
        // Stores a pointer into the MAP, not a copy, so the MAP must outlive its use.
        found->values[option] = &entry->value;
        if (!validate_value(key, static_cast<zur_option>(option), &entry->value, error)) {
            return false;
        }
    }
    return true;
}

// Needs a request that already carries its defaults, since absent options leave the fields as they
// are. Headers are copied here, before zur_apply_authentication looks among them for Authorization
// and Cookie.
bool zur_apply_prepared_options(const zur_options *options, zarno_url_prepared_request *request,
                                zarno_url_error *error) {
    // A null text here means that a default could not be allocated when the request was set up, so
    // that failure is reported now. Past this point content_type can be read without a null test.
    if (request->body_type == nullptr || request->content_type == nullptr ||
        request->ca_file == nullptr || request->tls_server_name == nullptr ||
        request->user_agent == nullptr) {
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot allocate default URL request options");
    }
    const ov_value *const *v = options->values;
    request->connect_timeout_ms =
        number(v[ZUR_OPTION_CONNECT_TIMEOUT_MS], request->connect_timeout_ms);
    request->timeout_ms = number(v[ZUR_OPTION_TIMEOUT_MS], request->timeout_ms);
    request->read_timeout_ms = number(v[ZUR_OPTION_READ_TIMEOUT_MS], request->read_timeout_ms);
    request->max_response_bytes =
        number(v[ZUR_OPTION_MAX_RESPONSE_BYTES], request->max_response_bytes);
    request->max_redirects = number(v[ZUR_OPTION_MAX_REDIRECTS], request->max_redirects);
    request->follow_redirects = flag(v[ZUR_OPTION_FOLLOW_REDIRECTS], request->follow_redirects);
    request->verify_tls = flag(v[ZUR_OPTION_VERIFY_TLS], request->verify_tls);
    request->allow_insecure_auth =
        flag(v[ZUR_OPTION_ALLOW_INSECURE_AUTH], request->allow_insecure_auth);
    request->allow_cross_origin_body =
        flag(v[ZUR_OPTION_ALLOW_CROSS_ORIGIN_BODY], request->allow_cross_origin_body);
    if (v[ZUR_OPTION_COOKIE_POLICY] != nullptr) {
        request->cookie_policy_omit = string_is(v[ZUR_OPTION_COOKIE_POLICY], "omit") ? 1 : 0;
    }
    // The chain stops at the first copy that fails. Texts replaced before it stay in the request,
    // which owns them.
    if (!copy_text(v[ZUR_OPTION_CA_FILE], &request->ca_file, "CAFile", error) ||
        !copy_text(v[ZUR_OPTION_TLS_SERVER_NAME], &request->tls_server_name, "TLSServerName",
                   error) ||
        !copy_text(v[ZUR_OPTION_USER_AGENT], &request->user_agent, "UserAgent", error) ||
        !copy_text(v[ZUR_OPTION_CONTENT_TYPE], &request->content_type, "ContentType", error) ||
        !copy_text(v[ZUR_OPTION_BODY_TYPE], &request->body_type, "BodyType", error)) {
        return false;
    }
    // Without Headers no Content-Type field can compete with the option, so the rest is skipped.
    if (v[ZUR_OPTION_HEADERS] == nullptr) {
        return true;
    }
    if (!copy_headers(v[ZUR_OPTION_HEADERS], request, error)) {
        return false;
    }
    const char *content_type = zur_prepared_header_value(request, "Content-Type");
    if (content_type == nullptr) {
        return true;
    }
    // A non-empty text is taken as a ContentType option that was given. This relies on the default
    // being empty and on validate_string refusing an empty option.
    if (request->content_type[0] != '\0') {
        return zur_fail_option(error,
                               "ContentType and Headers['Content-Type'] cannot both be specified");
    }
    // Brings the type from the header into content_type, so that later code finds it in one place
    // whichever way the script gave it. The field itself also stays in the header list.
    if (!zur_replace_owned_string(&request->content_type, content_type)) {
        zur_error_set(error, ZARNO_URL_OUT_OF_MEMORY, 0, "ZUR1900", "cannot copy URL option '%s'",
                      "Headers['Content-Type']");
        return false;
    }
    return true;
}
