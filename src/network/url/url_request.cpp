// Preparation of an HTTP built-in request: the argument rules of URLGET, URLPOST and
// URLREQUEST, then, in this order, the options, the URL, the Query merge, the option values,
// credentials and cookies, and the body. A request is built aside and handed to the caller only
// when every step passed, so a failure never leaves a half-made request behind.
#include "network/url/url_request.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vm/builtin_error.h"
#include "network/url/rest_contract.h"
#include "network/url/url_internal.h"
#include "network/url/url_request_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"
#include "vm/builtins.h"

namespace {

constexpr const char *kDefaultUserAgent = "Zarno/0.29.0";

// Joins the counts and name from the built-in table with the positions from kShapes, so the checks
// below work from one record. The name pointer is borrowed from the table's definition.
struct builtin_row {
    const char *name;
    uint64_t min_count;
    uint64_t max_count;
    // Index of the URL argument. The value 1 also serves as the mark of URLREQUEST, whose method
    // text takes index 0; check_arguments and build both test for it.
    uint64_t url_at;
    uint64_t body_at;  // max_count when the built-in takes no body
};

// Where each built-in takes its URL and its body; its name and counts are its row's.
struct builtin_shape {
    uint32_t id;
    uint64_t url_at;
    uint64_t body_at;
};

// The body position is read against the table's maximum count: URLGET's 2 means "no body" only
// while its maximum is 2. A higher maximum would make argument 2 a body and turn the default
// method into POST.
constexpr builtin_shape kShapes[] = {
    {OV_BUILTIN_ID_URLGET, 0, 2},
    {OV_BUILTIN_ID_URLPOST, 0, 1},
    {OV_BUILTIN_ID_URLREQUEST, 1, 2},
};

// The row of built-in `id`; false when it is not one of the module's.
bool find_builtin(uint32_t id, builtin_row *row) {
    for (const builtin_shape &shape : kShapes) {
        if (shape.id == id) {
            // The definition is used at once, so each id listed in kShapes must also have an entry
            // in the built-in table.
            const ov_builtin_definition *definition = ov_builtin_definition_for_id(id);
            *row = {definition->name, definition->min_args, definition->max_args, shape.url_at,
                    shape.body_at};
            return true;
        }
    }
    return false;
}

// Releases the two texts but not the struct, which lives in the header array or on the stack. Both
// pointers are cleared so that the struct keeps no dangling address.
void free_field(zarno_url_header_field *field) {
    std::free(field->name);
    // Authorization and Cookie values are credentials; the others cost nothing to wipe too.
    zur_free_secret(field->value);
    field->name = nullptr;
    field->value = nullptr;
}

// The argument checks that come before anything is built. On success *method is the method's
// number.
bool check_arguments(const builtin_row &builtin, const ov_value *arguments, uint64_t count,
                     uint32_t *method, zarno_url_error *error) {
    const bool is_request = builtin.url_at == 1;
    *method = builtin.body_at == builtin.max_count ? ZARNO_REST_GET : ZARNO_REST_POST;
    // URLREQUEST replaces the default method set above with the one its first argument names.
    if (is_request) {
        if (arguments[0].kind != OV_VALUE_STRING) {
            return zur_fail(error, ZARNO_URL_TYPE_ERROR, "ZUR1001",
                            "URLREQUEST() method must be a STRING");
        }
        zarno_builtin_error pair{};
        // The order matters: the body rule needs the number that the method lookup stores in
        // *method. Whichever call fails fills pair, whose code and message are passed on.
        if (!zarno_rest_contract_method(ov_value_string_data(&arguments[0]),
                                        ov_value_string_length(&arguments[0]), method, &pair) ||
            !zarno_rest_contract_body(*method, arguments[builtin.body_at].kind == OV_VALUE_NULL,
                                      &pair)) {
            return zur_fail(error, ZARNO_URL_INVALID_ARGUMENT, pair.code, pair.message);
        }
    }
    const ov_value &url = arguments[builtin.url_at];
    const uint64_t url_length = ov_value_string_length(&url);
    if (url.kind != OV_VALUE_STRING ||
        (url_length != 0 && std::memchr(ov_value_string_data(&url), '\0', url_length) != nullptr)) {
        zur_error_set(error, ZARNO_URL_TYPE_ERROR, 0, "ZUR1001", "%s() URL must be a STRING",
                      builtin.name);
        return false;
    }
    // A URL of exactly ZUR_MAX_URL bytes is still accepted.
    if (url_length > ZUR_MAX_URL) {
        zur_error_set(error, ZARNO_URL_LIMIT_EXCEEDED, 0, "ZUR1007",
                      "URL exceeds the %u-byte limit", ZUR_MAX_URL);
        return false;
    }
    if (builtin.body_at < builtin.max_count) {
        const uint32_t kind = arguments[builtin.body_at].kind;
        if (kind != OV_VALUE_NULL && kind != OV_VALUE_STRING && kind != OV_VALUE_ARRAY &&
            kind != OV_VALUE_MAP) {
            zur_error_set(error, ZARNO_URL_TYPE_ERROR, 0, "ZUR1001",
                          "%s() body must be STRING, MAP, ARRAY, or NULL", builtin.name);
            return false;
        }
    }
    // Only a full argument list carries options. For URLREQUEST an explicit NULL in that place is
    // refused as well; leaving the argument out is the way to have none.
    if (is_request && count == builtin.max_count && arguments[count - 1].kind != OV_VALUE_MAP) {
        return zur_fail(error, ZARNO_URL_TYPE_ERROR, "ZUR1001",
                        "URLREQUEST() options must be a MAP when supplied");
    }
    return true;
}

// Every step after the options were validated, into a request the caller frees on failure.
bool build(const builtin_row &builtin, const ov_value *arguments, uint32_t method,
           const zur_options *options, zarno_url_prepared_request *request,
           zarno_url_error *error) {
    // The buffer holds 8 bytes, which the longest method name, "OPTIONS", fills exactly with its
    // terminator.
    std::snprintf(request->method, sizeof(request->method), "%s",
                  zarno_rest_contract_method_name(method));
    if (builtin.url_at == 1) {
        request->is_request = 1;
        // Turns off the default set by the initialiser. This has to precede
        // zur_apply_prepared_options, or it would overwrite what the script chose.
        request->follow_redirects = 0;
    }
    request->has_body = method == ZARNO_REST_POST || method == ZARNO_REST_PUT ||
                        method == ZARNO_REST_PATCH || method == ZARNO_REST_DELETE;
    const ov_value *body =
        builtin.body_at < builtin.max_count ? &arguments[builtin.body_at] : nullptr;
    request->body_kind = body != nullptr ? body->kind : OV_VALUE_NULL;
    // The Query merge below works on the parsed parts, so the URL has to be parsed first.
    if (!zarno_url_parse(ov_value_string_data(&arguments[builtin.url_at]), &request->url, error)) {
        return false;
    }
    if (const ov_value *query = options->values[ZUR_OPTION_QUERY]; query != nullptr) {
        // Starts as NULL so that the single free below is also right when no text was built.
        char *text = nullptr;
        const bool merged =
            zur_query_from_map(query, &text, error) && zur_apply_query(&request->url, text, error);
        std::free(text);
        if (!merged) {
            return false;
        }
    }
    // Runs left to right and stops at the first failure. The Headers option's fields are therefore
    // in the request before authentication runs, and GET, HEAD and OPTIONS skip the body step.
    return zur_apply_prepared_options(options, request, error) &&
           zur_apply_authentication(options, request, error) &&
           (!request->has_body || zur_prepare_post_body(body, request, error));
}

}  // namespace

zarno_url_prepared_request *zarno_url_prepared_request_init(zarno_url_prepared_request *request) {
    if (request == nullptr) {
        return nullptr;
    }
    // Zeroing first makes each pointer NULL, so the record can be freed even if a later allocation
    // fails.
    std::memset(request, 0, sizeof(*request));
    request->size = sizeof(*request);
    zarno_url_parts_init(&request->url);
    request->connect_timeout_ms = 5000;
    request->timeout_ms = 30000;
    request->read_timeout_ms = 30000;
    // 8 MiB, which is 8 * 1024 * 1024 bytes.
    request->max_response_bytes = 8388608;
    request->max_redirects = 5;
    request->follow_redirects = 1;
    request->verify_tls = 1;
    request->body_type = ov_try_strdup("");
    request->content_type = ov_try_strdup("");
    request->ca_file = ov_try_strdup("");
    request->tls_server_name = ov_try_strdup("");
    request->user_agent = ov_try_strdup(kDefaultUserAgent, "");
    return request;
}

void zarno_url_prepared_request_free(zarno_url_prepared_request *request) {
    if (request == nullptr) {
        return;
    }
    // A record that was zeroed or already freed has size 0 and skips the frees, so a second call
    // is harmless. The size word must be readable and set, so a fresh record needs the initialiser
    // first.
    if (request->size == sizeof(*request)) {
        zarno_url_parts_free(&request->url);
        std::free(request->body);
        std::free(request->body_type);
        std::free(request->content_type);
        std::free(request->ca_file);
        std::free(request->tls_server_name);
        std::free(request->user_agent);
        for (uint64_t i = 0; i < request->header_count; ++i) {
            free_field(&request->headers[i]);
        }
        std::free(request->headers);
    }
    std::memset(request, 0, sizeof(*request));
}

bool zur_request_add_header(zarno_url_prepared_request *request, const char *name,
                            const char *value, zarno_url_error *error) {
    // Recomputed from all fields on every call, so removing a field needs no bookkeeping. "Accept"
    // with "text/html" counts 6 + 9 + 4 = 19 bytes.
    uint64_t total = std::strlen(name) + std::strlen(value) + 4;
    for (uint64_t i = 0; i < request->header_count; ++i) {
        total += std::strlen(request->headers[i].name) + std::strlen(request->headers[i].value) + 4;
    }
    // The count is tested before the addition, so field 256 still fits and field 257 is refused. A
    // total of exactly 65536 bytes passes.
    if (request->header_count >= ZUR_MAX_HEADERS || total > ZUR_MAX_HEADER_BYTES) {
        return zur_fail(error, ZARNO_URL_LIMIT_EXCEEDED, "ZUR1007",
                        "generated request headers exceed the header limit");
    }
    zarno_url_header_field field{ov_try_strdup(name, ""), ov_try_strdup(value, "")};
    // The array grows only once both copies exist. If realloc fails, the old array stays valid and
    // still belongs to the request, so only the new copies are released.
    auto *grown =
        field.name != nullptr && field.value != nullptr
            ? static_cast<zarno_url_header_field *>(std::realloc(
                  request->headers, static_cast<size_t>(request->header_count + 1) * sizeof(field)))
            : nullptr;
    if (grown == nullptr) {
        free_field(&field);
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot allocate generated request header");
    }
    request->headers = grown;
    request->headers[request->header_count++] = field;
    return true;
}

uint64_t zur_prepared_header_index(const zarno_url_prepared_request *request, const char *name) {
    uint64_t i = 0;
    while (i < request->header_count && !ov_ascii_iequal(request->headers[i].name, name)) {
        ++i;
    }
    return i;
}

// The result is borrowed from the request and ends with the field, so it must not be kept across a
// removal.
const char *zur_prepared_header_value(const zarno_url_prepared_request *request, const char *name) {
    const uint64_t i = zur_prepared_header_index(request, name);
    return i < request->header_count ? request->headers[i].value : nullptr;
}

// The index must be below header_count. The "not found" result of zur_prepared_header_index equals
// header_count and has to be ruled out before calling.
void zur_request_remove_header(zarno_url_prepared_request *request, uint64_t index) {
    free_field(&request->headers[index]);
    // With 4 fields and index 1, two entries move up. The last slot then holds a duplicate of the
    // moved pointers, and lowering the count keeps them from being freed twice.
    std::memmove(
        &request->headers[index], &request->headers[index + 1],
        static_cast<size_t>(request->header_count - index - 1) * sizeof(zarno_url_header_field));
    --request->header_count;
}

bool zarno_url_prepare_builtin_request(const char *name, const ov_value *arguments, uint64_t count,
                                       zarno_url_prepared_request *request,
                                       zarno_url_error *error) {
    return zarno_url_prepare_builtin_request_for_id(ov_builtin_id_for_name(name), arguments, count,
                                                    request, error);
}

bool zarno_url_prepare_builtin_request_for_id(uint32_t id, const ov_value *arguments,
                                              uint64_t count, zarno_url_prepared_request *request,
                                              zarno_url_error *error) {
    zur_error_reset(error);
    builtin_row row;
    const builtin_row *builtin = find_builtin(id, &row) ? &row : nullptr;
    if (builtin == nullptr || request == nullptr || (arguments == nullptr && count > 0)) {
        return zur_fail(error, ZARNO_URL_INVALID_ARGUMENT, "ZUR1001",
                        "invalid URL built-in invocation");
    }
    // Must come before check_arguments, which indexes the arguments without a bounds test.
    if (count < builtin->min_count || count > builtin->max_count) {
        zur_error_set(error, ZARNO_URL_INVALID_ARGUMENT, 0, "ZUR1001",
                      "%s() expects %zu to %zu arguments", builtin->name,
                      static_cast<size_t>(builtin->min_count),
                      static_cast<size_t>(builtin->max_count));
        return false;
    }
    uint32_t method = 0;
    // Holds pointers into the caller's options MAP, so it is used only within this call.
    zur_options options;
    if (!check_arguments(*builtin, arguments, count, &method, error) ||
        !zur_validate_options(count == builtin->max_count ? &arguments[count - 1] : nullptr,
                              &options, error)) {
        return false;
    }
    zarno_url_prepared_request prepared;
    zarno_url_prepared_request_init(&prepared);
    if (!build(*builtin, arguments, method, &options, &prepared, error)) {
        zarno_url_prepared_request_free(&prepared);
        return false;
    }
    // Frees the caller's earlier request only now that nothing can fail. The assignment then hands
    // over every pointer, so prepared must not be freed after it.
    zarno_url_prepared_request_free(request);
    *request = prepared;
    return true;
}
