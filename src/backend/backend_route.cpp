// Answering a parsed request: the health endpoint, route matching with path parameters, the
// request MAP, the routine call and the rules that turn its result into a response.
//
// Path matching treats runs of '/' as one and ignores a trailing '/': a pattern matches only
// paths with the same number of segments. Literal segments compare byte for byte without
// decoding; a parameter segment takes the percent-decoded path segment.
#include <cstdlib>
#include <cstring>

#include "backend/backend_internal.h"
#include "runtime/json.h"
#include "runtime/platform/text_copy.h"
#include "runtime/refusal_scope.h"
#include "vm/vm.h"
#include "vm/vm_session.h"

namespace {

// Expects a character that already passed ov_ascii_is_xdigit; other input gives a meaningless
// number. Lowering the case first lets one subtraction cover both forms: 'F' becomes 'f', and 'f'
// - 'a' + 10 is 15.
int hex_value(unsigned char c) {
    if (ov_ascii_is_digit(c))
        return c - '0';
    return ov_ascii_to_lower(c) - 'a' + 10;
}

// The two failures are kept apart because build_query answers them differently: a zero byte is the
// client's bad query, while lack of memory is a server failure.
enum class decode_result { ok, zero_byte, no_memory };

// Percent-decodes into a new text; a '%' not followed by two hex digits stays as it is.
decode_result url_decode(const char *bytes, size_t length, bool plus_as_space, char **out) {
    *out = nullptr;
    // Decoding never lengthens the text, since an escape turns three bytes into one, so the input
    // length plus the terminator is enough room.
    char *text = static_cast<char *>(std::malloc(length + 1));
    if (text == nullptr)
        return decode_result::no_memory;
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)bytes[i];
        // Both digits must lie inside the given length, because the segment or query piece is
        // usually followed by more text. With "%41" the length is 3 and 0 + 2 < 3 holds, giving
        // 'A'; with "%4" the test fails and the '%' is copied as it stands.
        if (c == '%' && i + 2 < length && ov_ascii_is_xdigit((unsigned char)bytes[i + 1]) &&
            ov_ascii_is_xdigit((unsigned char)bytes[i + 2])) {
            c = (unsigned char)(hex_value((unsigned char)bytes[i + 1]) * 16 +
                                hex_value((unsigned char)bytes[i + 2]));
            // The result is handed on as a C text without a length, so a decoded "%00" would
            // silently cut it short. The whole decode is refused instead, and *out stays null.
            if (c == 0) {
                std::free(text);
                return decode_result::zero_byte;
            }
            // Skips the two digits; the loop's own step then moves past the '%'.
            i += 2;
        } else if (c == '+' && plus_as_space) {
            c = ' ';
        }
        text[used++] = (char)c;
    }
    text[used] = '\0';
    *out = text;
    return decode_result::ok;
}

// Takes over `value` on success only; after false the caller still has to free it. `name` is
// borrowed with its length and is not terminated, as it points into the route pattern.
bool params_append(backend_params *params, const char *name, size_t name_length, char *value) {
    if (params->count == params->capacity) {
        // Capacity goes 0, 4, 8, 16 and so on. The realloc result is held apart from params->items
        // so that a failure leaves the old array intact for backend_params_free.
        size_t grown = params->capacity == 0 ? 4 : params->capacity * 2;
        void *items = std::realloc(params->items, grown * sizeof(backend_param));
        if (items == nullptr)
            return false;
        params->items = static_cast<backend_param *>(items);
        params->capacity = grown;
    }
    params->items[params->count++] = {name, name_length, value};
    return true;
}

// Frees the values but keeps the array and its capacity, so the next route tried can fill it
// again. backend_params_free releases the array too.
void params_clear(backend_params *params) {
    for (size_t i = 0; i < params->count; ++i)
        std::free(params->items[i].value);
    params->count = 0;
}

// ---------------------------------------------------------------------------
// The request MAP.

bool map_put(ov_value *map, const char *key, ov_value value) {
    return ov_map_set(map, ov_value_string(key), value);
}

bool backend_map_put_string(ov_value *map, const char *key, const char *text) {
    return map_put(map, key, ov_value_string(text));
}

// Has no key argument: the bytes go under "Body" whatever the caller has in mind. The length is
// passed along, so zero bytes inside a body do not end it.
bool backend_map_put_string_n(ov_value *map, const char *bytes, size_t length) {
    return map_put(map, "Body", ov_value_string_n(bytes, length));
}

// call_route turns these into answers: bad_query and invalid_json become 400 with different error
// names, failed becomes 500.
enum class map_result { ok, failed, bad_query, invalid_json };

// Splits the query at '&' and each piece at its first '='; both sides decoded with '+' as a
// space; a piece with an empty name is skipped; a later name replaces the earlier value.
map_result build_query(const char *query, ov_value *out) {
    *out = ov_value_map();
    if (out->kind != OV_VALUE_MAP)
        return map_result::failed;
    // For "a=1&b" the first piece gives a = "1" and the second, having no '=', gives b = "". An
    // empty query is one empty piece, which is skipped, so the MAP stays empty.
    const char *piece = query;
    for (;;) {
        const char *end = std::strchr(piece, '&');
        if (end == nullptr)
            end = piece + std::strlen(piece);
        // The search stops at the end of the piece; with strchr a piece without '=' would pick up
        // the '=' of a later one. Only the first '=' splits, so "a=b=c" gives a = "b=c".
        const char *equals = static_cast<const char *>(std::memchr(piece, '=', (size_t)(end - piece)));
        const char *name_end = equals != nullptr ? equals : end;
        char *name = nullptr;
        char *value = nullptr;
        decode_result decoded = url_decode(piece, (size_t)(name_end - piece), true, &name);
        if (decoded == decode_result::ok && equals != nullptr)
            decoded = url_decode(equals + 1, (size_t)(end - equals - 1), true, &value);
        // url_decode leaves its output null when it fails, so `value` holds nothing here and only
        // the name needs freeing. The partly filled MAP stays in *out for the caller to release.
        if (decoded != decode_result::ok) {
            std::free(name);
            return decoded == decode_result::zero_byte ? map_result::bad_query
                                                       : map_result::failed;
        }
        bool stored = true;
        if (name[0] != '\0')
            stored = map_put(out, name, ov_value_string(value != nullptr ? value : ""));
        std::free(name);
        std::free(value);
        if (!stored)
            return map_result::failed;
        // The end is tested before stepping over the '&', so `piece` never moves past the
        // terminator. A trailing '&' yields one last empty piece.
        if (*end == '\0')
            break;
        piece = end + 1;
    }
    return map_result::ok;
}

// The "Json" member may take at most `max_json_bytes` as the decoder counts them (and what fits
// in the memory room); a body that would take more does not decode, as invalid JSON does, with
// the decoder's message, which says it was too large.
map_result build_request_map(const backend_request *request, const char *request_id,
                             const backend_params *params, uint64_t max_json_bytes, ov_value *out,
                             char **json_error) {
    // The MAP is handed to *out at once, and call_route releases it on any result but ok. The
    // early returns below therefore need no cleanup of `map`.
    ov_value map = ov_value_map();
    *out = map;
    if (map.kind != OV_VALUE_MAP)
        return map_result::failed;
    // The chain stops at the first member that cannot be stored. A missing body is stored as an
    // empty STRING, so a routine finds "Body" either way.
    bool ok = backend_map_put_string(&map, "Method", request->method) &&
              map_put(&map, "Path", ov_value_string_n(request->path, request->path_length)) &&
              backend_map_put_string(&map, "Target", request->target) &&
              backend_map_put_string(&map, "QueryString", request->query) &&
              backend_map_put_string(&map, "HttpVersion", request->version) &&
              backend_map_put_string(&map, "RemoteAddress", request->remote_address) &&
              map_put(&map, "RemotePort", ov_value_integer(request->remote_port)) &&
              backend_map_put_string(&map, "RequestId", request_id) &&
              backend_map_put_string_n(&map, request->body != nullptr ? request->body : "",
                                       (size_t)request->body_length);
    if (!ok)
        return map_result::failed;
    ov_value headers = ov_value_map();
    if (headers.kind != OV_VALUE_MAP)
        return map_result::failed;
    for (uint64_t i = 0; i < request->header_count && ok; ++i) {
        const backend_header &header = request->headers[i];
        ok = map_put(&headers, header.name, ov_value_string_n(header.value, header.value_length));
    }
    // The MAP of headers is put into the request MAP before `ok` is looked at. A failure halfway
    // through the loop thus still leaves the headers owned by `map`, which the caller releases;
    // testing `ok` first would leave them behind. "Params" below follows the same order.
    if (!map_put(&map, "Headers", headers) || !ok)
        return map_result::failed;
    ov_value query;
    // build_query sets `query` before anything else, so it can be released on each failure path
    // even though it is declared without a value.
    map_result built = build_query(request->query, &query);
    if (built != map_result::ok) {
        ov_value_release(&query);
        return built;
    }
    if (!map_put(&map, "Query", query))
        return map_result::failed;
    ov_value params_map = ov_value_map();
    if (params_map.kind != OV_VALUE_MAP)
        return map_result::failed;
    for (size_t i = 0; i < params->count && ok; ++i) {
        const backend_param &param = params->items[i];
        // The name is given with its length because it points into the route pattern, where the
        // rest of the pattern may follow it.
        ok = ov_map_set(&params_map, ov_value_string_n(param.name, param.name_length),
                        ov_value_string(param.value));
    }
    if (!map_put(&map, "Params", params_map) || !ok)
        return map_result::failed;
    // "Json" is stored in every complete request MAP: it stays null when the request is not marked
    // as JSON or has an empty body.
    ov_value json = ov_value_null();
    if (request->json && request->body_length > 0) {
        // The decoder is given the body without its length, so it would take a zero byte as the
        // end and could accept the part before it. Such a body is refused beforehand as invalid
        // JSON.
        if (std::memchr(request->body, '\0', (size_t)request->body_length) != nullptr) {
            *json_error = ov_try_strdup("JSON request body contains a NUL byte");
            return *json_error != nullptr ? map_result::invalid_json : map_result::failed;
        }
        char *message = nullptr;
        const ov_json_decode_limits limits{max_json_bytes};
        const ov_json_decode_status decoded =
            ov_json_decode_bounded(request->body, &limits, &json, &message);
        if (decoded != OV_JSON_DECODE_OK) {
            *json_error = message;
            // A decode that fails without leaving a message is reported as a server failure, not
            // as the client's invalid JSON, so call_route always has a text to log for
            // invalid_json.
            return message != nullptr ? map_result::invalid_json : map_result::failed;
        }
    }
    return map_put(&map, "Json", json) ? map_result::ok : map_result::failed;
}

// ---------------------------------------------------------------------------
// The response a routine's result describes.

struct backend_response {
    // The defaults are what a NULL result gives: status 200, no content type and no body.
    int status = 200;
    const char *content_type = "";  // borrowed from the result or static
    // A borrowed body, content type or header points into the routine's result, so that result has
    // to stay alive until the response is sent. Only `owned` and the `headers` array are freed
    // with the response.
    const char *body = nullptr;     // borrowed from the result, or `owned`
    size_t body_length = 0;
    char *owned = nullptr;          // encoded JSON
    backend_header *headers = nullptr;
    size_t header_count = 0;
};

// Frees the header array but not the names and values in it, which belong to the result. Resetting
// to the defaults leaves no dangling pointers behind.
void backend_response_free(backend_response *response) {
    std::free(response->owned);
    std::free(response->headers);
    *response = backend_response();
}

bool is_string(const ov_value *value) {
    return value != nullptr && value->kind == OV_VALUE_STRING;
}

// A STRING with no zero byte, as a C text; null otherwise.
const char *whole_text(const ov_value *value) {
    // Callers go on to use strlen, strpbrk and comparisons that stop at a zero byte. Refusing such
    // a STRING here means the part they check is the whole text.
    if (!is_string(value))
        return nullptr;
    const char *data = ov_value_string_data(value);
    uint64_t length = ov_value_string_length(value);
    // A STRING without data counts as empty text, so that null keeps its one meaning of "not
    // usable as text".
    if (data == nullptr)
        return "";
    return std::memchr(data, '\0', (size_t)length) == nullptr ? data : nullptr;
}

// Scans the entries in order and returns the first whose key matches, so with both "Status" and
// "status" present the earlier entry wins. Keys that are not usable text are skipped. The returned
// pointer is borrowed from the MAP.
const ov_value *backend_map_get_ci(const ov_value *map, const char *name) {
    if (map == nullptr || map->kind != OV_VALUE_MAP)
        return nullptr;
    uint64_t count = ov_map_count(map);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(map, i);
        const char *key = whole_text(&entry->key);
        if (key != nullptr && backend_ascii_equal(key, name))
            return &entry->value;
    }
    return nullptr;
}

bool backend_response_set_content_type(backend_response *response, const ov_value *value) {
    const char *text = whole_text(value);
    // The text ends up in a header line, where a CR or LF would end that line early and turn the
    // rest into further header lines. The text may be at most 256 bytes long; an empty one is
    // accepted.
    if (text == nullptr || std::strlen(text) > 256 || std::strpbrk(text, "\r\n") != nullptr)
        return false;
    response->content_type = text;
    return true;
}

bool encode_json(const ov_value *value, backend_response *response, char **message) {
    char *text = nullptr;
    if (!ov_json_encode_value(value, &text, message))
        return false;
    // The encoder's text now belongs to the response: `body` is a second pointer to it, and
    // backend_response_free releases it once through `owned`.
    response->owned = text;
    response->body = text;
    response->body_length = std::strlen(text);
    return true;
}

// On false *problem holds a static text and the response may keep a partly filled array, which
// backend_response_free releases.
bool set_headers(const ov_value *headers, backend_response *response, const char **problem) {
    if (headers->kind != OV_VALUE_MAP) {
        *problem = "response Headers must be a MAP of STRING values";
        return false;
    }
    uint64_t count = ov_map_count(headers);
    // An empty MAP leaves `headers` null. It also avoids calloc with a count of zero, which may
    // return null and would then look like a failure.
    if (count == 0)
        return true;
    response->headers = static_cast<backend_header *>(std::calloc(count, sizeof(backend_header)));
    if (response->headers == nullptr) {
        *problem = "invalid response";
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(headers, i);
        const char *name = whole_text(&entry->key);
        const char *value = whole_text(&entry->value);
        // One bad entry fails the whole response instead of being left out. Names go through the
        // header name check, and values may not contain CR or LF, for the same reason as the
        // content type.
        if (name == nullptr || value == nullptr || !backend_header_name_valid(name) ||
            std::strpbrk(value, "\r\n") != nullptr) {
            *problem = "response Headers contains an invalid header name or value";
            return false;
        }
        // The count grows only after an entry has been checked, so header_count covers just the
        // filled slots. Name and value are borrowed from the result.
        response->headers[response->header_count++] = {name, value, std::strlen(value)};
    }
    return true;
}

// Fills the response from the result; false with the message (owned in *owned_message when
// it came from the encoder, else static in *problem).
bool response_from_result(const ov_value *result, backend_response *response,
                          const char **problem, char **owned_message) {
    // A result that is not a MAP is the body itself: NULL sends none, a STRING goes out as text,
    // and other kinds are encoded as JSON. A MAP describes the response through its members,
    // looked up without regard to case.
    switch (result->kind) {
    case OV_VALUE_NULL:
        return true;
    case OV_VALUE_STRING:
        response->body = ov_value_string_data(result);
        response->body_length = (size_t)ov_value_string_length(result);
        response->content_type = BACKEND_TEXT_TYPE;
        return true;
    case OV_VALUE_MAP:
        break;
    default:
        response->content_type = BACKEND_JSON_TYPE;
        return encode_json(result, response, owned_message);
    }
    const ov_value *status = backend_map_get_ci(result, "Status");
    if (status != nullptr) {
        // Unlike the other members, a Status that is present but NULL is an error and not the same
        // as leaving it out. The range check comes before the cast to int, so the value always
        // fits.
        if (status->kind != OV_VALUE_INTEGER || status->as.integer < 100 ||
            status->as.integer > 599) {
            *problem = "response Status must be an INTEGER from 100 through 599";
            return false;
        }
        response->status = (int)status->as.integer;
    }
    const ov_value *headers = backend_map_get_ci(result, "Headers");
    if (headers != nullptr && headers->kind != OV_VALUE_NULL &&
        !set_headers(headers, response, problem))
        return false;
    // Remembers that the routine chose a content type, so that the defaults for JSON and text
    // below do not replace it.
    bool typed = false;
    const ov_value *type = backend_map_get_ci(result, "ContentType");
    if (type != nullptr && type->kind != OV_VALUE_NULL) {
        if (!backend_response_set_content_type(response, type)) {
            *problem = "response ContentType must be a valid STRING";
            return false;
        }
        typed = true;
    }
    // Json is looked at before Body, so a MAP with both sends Json and ignores Body. A NULL Json
    // counts as absent and lets Body through.
    const ov_value *json = backend_map_get_ci(result, "Json");
    if (json != nullptr && json->kind != OV_VALUE_NULL) {
        if (!typed)
            response->content_type = BACKEND_JSON_TYPE;
        return encode_json(json, response, owned_message);
    }
    const ov_value *body = backend_map_get_ci(result, "Body");
    if (body != nullptr && body->kind != OV_VALUE_NULL) {
        if (body->kind == OV_VALUE_STRING) {
            response->body = ov_value_string_data(body);
            response->body_length = (size_t)ov_value_string_length(body);
            if (!typed)
                response->content_type = BACKEND_TEXT_TYPE;
            return true;
        }
        // A Body that is not a STRING is encoded like Json, so a MAP or an INTEGER can be given
        // there directly.
        if (!typed)
            response->content_type = BACKEND_JSON_TYPE;
        return encode_json(body, response, owned_message);
    }
    // Reached with neither Json nor Body, for example when a MAP gives just Status 204: the
    // status, headers and any content type go out without a body.
    return true;
}

// The text of a failed call for the log: the error value's text, else the session's
// message, else the fallback. Heap text.
char *call_failure_text(const ov_vm_execution_result *result, const ov_vm_session_error *error) {
    // The error's text is copied because it has to be returned with ov_value_string_free, while
    // the caller releases this function's result with free. The copy may be null when memory runs
    // out, which call_route allows for in its log line.
    if (result->value.kind == OV_VALUE_ERROR) {
        char *text = ov_value_to_string(&result->value);
        char *copy = ov_try_strdup(text, "");
        ov_value_string_free(text);
        return copy;
    }
    return ov_try_strdup(error->message != nullptr && error->message[0] != '\0'
                              ? error->message
                              : "Zarno runtime error", "");
}

// Bundles borrowed pointers for the helpers below. backend_answer_request builds it on its stack,
// so it must not be kept beyond that call.
struct answer_context {
    backend_worker *worker;
    backend_connection *connection;
    const backend_request *request;
    const char *request_id;
    uint64_t *sent;
};

void answer_error(const answer_context &answer, int status, const char *value) {
    backend_counters &counters = answer.worker->host->counters;
    // Statuses from 500 up count as server errors and the rest as client errors, so this is meant
    // for error statuses only. The send result is dropped: the request is already counted as an
    // error.
    backend_count(status >= 500 ? counters.server_errors : counters.client_errors);
    (void)backend_send_json_error(&answer.worker->host->config, answer.connection, status, value,
                                  answer.request_id, answer.request->is_head, answer.sent);
}

void answer_health(const answer_context &answer) {
    zarno_backend_host *host = answer.worker->host;
    const char *method = answer.request->method;
    // HEAD is let through with GET; the sender is told through is_head.
    if (!backend_ascii_equal(method, "GET") && !backend_ascii_equal(method, "HEAD")) {
        answer_error(answer, 405, "method_not_allowed");
        return;
    }
    char body[BACKEND_SMALL_BODY_BYTES];
    int length = std::snprintf(
        body, sizeof body, "{\"status\":\"ok\",\"workers\":%zu,\"completed\":%llu,\"request_id\":\"%s\"}",
        (size_t)host->config.workers,
        (unsigned long long)host->counters.completed.load(std::memory_order_relaxed),
        answer.request_id);
    // snprintf returns the length the text would have needed, so a value at or above the buffer
    // size means it was cut. Nothing is sent in that case, as broken JSON would go out, and a
    // server error is counted as with a failed send.
    if (length < 0 || (size_t)length >= sizeof body ||
        !backend_send_response_raw(&host->config, answer.connection, 200, BACKEND_JSON_TYPE, body,
                                   (size_t)length, answer.request->is_head, nullptr, 0,
                                   answer.sent))
        backend_count(host->counters.server_errors);
}

// Calls the route's routine and writes what it returns. Runs in the worker's session.
void call_route(const answer_context &answer, size_t route_index, const backend_params *params) {
    // The session's context is entered to build the MAP, left while the routine runs, then entered
    // again to read and release values. An enter that succeeds needs its matching leave, so a new
    // early return has to respect these stretches.
    backend_worker *worker = answer.worker;
    zarno_backend_host *host = worker->host;
    const backend_route &route = host->config.routes[route_index];
    ov_execution_context *context = ov_vm_session_context(worker->session);
    if (context == nullptr || ov_execution_context_enter(context) != OV_STATUS_OK) {
        answer_error(answer, 500, "internal_server_error");
        return;
    }
    ov_value map = ov_value_null();
    char *json_error = nullptr;
    // A body of max_body_bytes decodes to less than this whatever it holds, so the bound
    // refuses nothing the size limit lets in; the memory room refuses what would not fit.
    const uint64_t max_json_bytes = ov_json_decoded_bound(host->config.max_body_bytes);
    map_result built = map_result::failed;
    {
        const ov_runtime_refusal_scope refusal;
        built = build_request_map(answer.request, answer.request_id, params, max_json_bytes, &map,
                                  &json_error);
        // A member refused its memory on the way (runtime/runtime.h): the MAP is not whole.
        if (refusal.refused() && built == map_result::ok)
            built = map_result::failed;
    }
    // Released while the context is still entered, and before the returns below, none of which
    // touch the MAP again.
    if (built != map_result::ok)
        ov_value_release(&map);
    (void)ov_execution_context_leave(context);
    if (built == map_result::invalid_json) {
        // The decoder's message goes to the log only when tracing is on; the client gets just the
        // error name.
        if (host->config.trace)
            backend_log(host, "[%s] invalid JSON: %s\n", answer.request_id, json_error);
        std::free(json_error);
        answer_error(answer, 400, "invalid_json");
        return;
    }
    std::free(json_error);
    if (built == map_result::bad_query) {
        answer_error(answer, 400, "bad_request");
        return;
    }
    if (built != map_result::ok) {
        answer_error(answer, 500, "internal_server_error");
        return;
    }

    ov_vm_session_error session_error;
    ov_vm_session_error_init(&session_error);
    // route_callbacks is read with the same index as config.routes, so both have to keep the same
    // order. `map` must outlive the call and is released at the end.
    ov_vm_execution_result result = ov_vm_callback_invoke(
        worker->route_callbacks[route_index], &map, route.parameter_count, &session_error);
    // If entering fails, the pointer is cleared so that the leave at the end is skipped and the
    // calls stay paired.
    if (ov_execution_context_enter(context) != OV_STATUS_OK)
        context = nullptr;
    // A failed call logs its details under the request id and sends the client a plain 500, so the
    // routine's error text stays on the server.
    if (!result.ok) {
        char *text = call_failure_text(&result, &session_error);
        backend_log(host, "[%s] handler %s::%s failed: %s\n", answer.request_id,
                    route.module != nullptr && route.module[0] != '\0' ? route.module
                                                                        : host->primary_module,
                    route.handler, text != nullptr ? text : "Zarno runtime error");
        std::free(text);
        answer_error(answer, 500, "internal_server_error");
    } else {
        backend_response response;
        const char *problem = nullptr;
        char *owned_message = nullptr;
        // The message is either heap text from the encoder or a static text, and only the first is
        // freed. The client sees invalid_handler_response in both cases.
        if (!response_from_result(&result.value, &response, &problem, &owned_message)) {
            backend_log(host, "[%s] invalid handler response: %s\n", answer.request_id,
                        owned_message != nullptr ? owned_message
                        : problem != nullptr     ? problem
                                                 : "invalid response");
            std::free(owned_message);
            answer_error(answer, 500, "invalid_handler_response");
        } else if (!backend_send_response_raw(&host->config, answer.connection, response.status,
                                              response.content_type, response.body,
                                              response.body_length, answer.request->is_head,
                                              response.headers, response.header_count,
                                              answer.sent)) {
            // The send failed, so no error answer is attempted and only the counter records it.
            backend_count(host->counters.server_errors);
        }
        // The response goes before the result because it may point into the result's strings. For
        // the same reason the result is freed only after sending.
        backend_response_free(&response);
    }
    ov_vm_execution_result_free(&result);
    ov_value_release(&map);
    if (context != nullptr)
        (void)ov_execution_context_leave(context);
    ov_vm_session_error_free(&session_error);
}

}  // namespace

// Returns heap text that the caller frees. Null stands for both failures, so a decoded zero byte
// and a lack of memory cannot be told apart here.
char *backend_url_decode(const char *bytes, size_t length, bool plus_as_space) {
    char *text = nullptr;
    (void)url_decode(bytes, length, plus_as_space, &text);
    return text;
}

// Leaves the structure empty with null items, so it can be filled again or freed a second time
// without harm.
void backend_params_free(backend_params *params) {
    params_clear(params);
    std::free(params->items);
    params->items = nullptr;
    params->capacity = 0;
}

// For "/users/:id" and "/users//42/" the first round compares "users" with "users". The second
// skips one '/' in the pattern and two in the path, then stores id = "42". The last '/' is
// skipped, both sides are at their end, and the match holds. The names stored in `params` point
// into `pattern`, which must outlive them.
bool backend_match_path(const char *pattern, const char *path, size_t path_length,
                        backend_params *params) {
    size_t p = 0;
    size_t q = 0;
    size_t pattern_length = std::strlen(pattern);
    // Marks where this attempt starts, so a mismatch removes only the parameters added here and
    // leaves earlier ones alone.
    size_t first = params->count;
    for (;;) {
        while (p < pattern_length && pattern[p] == '/')
            ++p;
        while (q < path_length && path[q] == '/')
            ++q;
        // Both sides must run out together. If one still has a segment, the counts differ and the
        // path does not match.
        if (p == pattern_length || q == path_length) {
            if (p == pattern_length && q == path_length)
                return true;
            break;
        }
        size_t p_end = p;
        while (p_end < pattern_length && pattern[p_end] != '/')
            ++p_end;
        size_t q_end = q;
        while (q_end < path_length && path[q_end] != '/')
            ++q_end;
        // A parameter needs at least one character after the ':', so a segment that is just ":" is
        // compared as a literal.
        if (pattern[p] == ':' && p_end - p >= 2) {
            char *value = nullptr;
            // '+' stays a plus sign here, since its use as a space belongs to the query. A value
            // that cannot be decoded, such as one with "%00", makes the route not match.
            if (url_decode(path + q, q_end - q, false, &value) != decode_result::ok)
                break;
            if (!params_append(params, pattern + p + 1, p_end - p - 1, value)) {
                std::free(value);
                break;
            }
        } else if (p_end - p != q_end - q || std::memcmp(pattern + p, path + q, p_end - p) != 0) {
            break;
        }
        p = p_end;
        q = q_end;
    }
    // Undoes a partial match. With "/a/:x/b" against "/a/1/c" the value "1" was already stored
    // when the last segment differs, and it would otherwise leak into the next route tried.
    while (params->count > first)
        std::free(params->items[--params->count].value);
    return false;
}

// Returns the index of the first route that fits both path and method, or -1. A route further down
// with the same path is still tried after a method mismatch, so *method_mismatch can be true even
// when a route is found; it has meaning only with -1.
long backend_find_route(const backend_config *config, const char *method, const char *path,
                        size_t path_length, backend_params *params, bool *method_mismatch) {
    *method_mismatch = false;
    // HEAD is looked up as GET, so a GET route answers it too.
    const char *matching = backend_ascii_equal(method, "HEAD") ? "GET" : method;
    for (size_t i = 0; i < config->route_count; ++i) {
        const backend_route &route = config->routes[i];
        if (!backend_match_path(route.path, path, path_length, params))
            continue;
        if (backend_ascii_equal(route.method, matching))
            return (long)i;
        // The path matched, so its parameters are stored and must go before the next route is
        // tried. This empties the whole list, so `params` should come in empty.
        params_clear(params);
        *method_mismatch = true;
    }
    return -1;
}

void backend_answer_request(backend_worker *worker, backend_connection *connection,
                            backend_request *request, const char *request_id, uint64_t *sent) {
    const backend_config &config = worker->host->config;
    answer_context answer = {worker, connection, request, request_id, sent};
    const char *health = config.health_path;
    // The health path is compared byte for byte and before the routes, without the slash rules of
    // backend_match_path: with "/health" configured, "/health/" goes on to the routes. Comparing
    // lengths first keeps memcmp inside both texts. A null or empty path turns the endpoint off.
    if (health != nullptr && health[0] != '\0' && std::strlen(health) == request->path_length &&
        std::memcmp(health, request->path, request->path_length) == 0) {
        answer_health(answer);
        return;
    }
    backend_params params = {};
    bool mismatch = false;
    long route = backend_find_route(&config, request->method, request->path, request->path_length,
                                    &params, &mismatch);
    // 405 means some route has this path but none of those accepts the method; 404 means no path
    // matched.
    if (route < 0)
        answer_error(answer, mismatch ? 405 : 404, mismatch ? "method_not_allowed" : "not_found");
    else
        call_route(answer, (size_t)route, &params);
    backend_params_free(&params);
}
