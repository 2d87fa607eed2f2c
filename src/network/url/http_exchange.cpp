// The driver of one built-in call: a concurrency slot, one exchange per request of the redirect
// chain with its loop detection and limit, the redirect policy, and the response MAP.
//
// Invariant: a call holds exactly one slot from the moment its compare-and-swap succeeds until
// zur_http_execute returns, on every path; the slot counter is the only state shared between
// calls, and no lock is taken.
//
// The redirect policy keeps credentials and bodies with their origin: a redirect to another
// origin drops every header field but a few harmless ones (the Authorization and Cookie fields
// among the dropped), clears TLSServerName so that the new host is verified by its own name,
// and refuses to replay a body unless the script allowed it. https never redirects to http.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "network/url/http_internal.h"
#include "network/url/url_internal.h"
#include "network/url/url_request_internal.h"
#include "runtime/json.h"
#include "runtime/platform/platform.h"
#include "runtime/text_format.h"

namespace {

constexpr uint32_t kMaxLoopKeys = 21;  // MaxRedirects is at most 20

struct loop_keys {
    char *keys[kMaxLoopKeys];
    uint32_t count;
};

void free_loop_keys(loop_keys *keys) {
    for (uint32_t i = 0; i < keys->count; ++i) {
        std::free(keys->keys[i]);
    }
    keys->count = 0;
}

bool redirect_timeout(zarno_url_error *error) {
    return zur_fail(error, ZARNO_URL_TIMEOUT, "ZUR2007",
                    "total request timeout expired during redirect handling");
}

// The identity of one request of the chain: method, scheme, host, port, path without dot
// segments and query. A chain that comes back to a key has looped.
char *loop_key(const zarno_url_prepared_request *request) {
    const zarno_url_parts &url = request->url;
    char *path = zur_remove_dot_segments(url.path);
    if (path == nullptr) {
        return nullptr;
    }
    char port[8];
    std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(url.port));
    ov_text_buffer key{};
    bool ok = zur_buffer_append(&key, request->method) && zur_buffer_append_char(&key, ' ') &&
              zur_buffer_append(&key, url.scheme_text) && zur_buffer_append(&key, "://") &&
              zur_buffer_append(&key, url.host) && zur_buffer_append_char(&key, ':') &&
              zur_buffer_append(&key, port) && zur_buffer_append(&key, path);
    if (url.has_query) {
        ok = ok && zur_buffer_append_char(&key, '?') && zur_buffer_append(&key, url.query);
    }
    std::free(path);
    char *text = ok ? zur_buffer_take(&key) : nullptr;
    ov_text_buffer_free(&key);
    return text;
}

bool is_redirect_status(uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_content(const char *name) {
    return std::strlen(name) >= 8 && ov_ascii_iequal_text(name, 8, "Content-");
}

bool any_of(const char *name, std::initializer_list<const char *> names) {
    for (const char *candidate : names) {
        if (ov_ascii_iequal(name, candidate)) {
            return true;
        }
    }
    return false;
}

// Drops the header fields a redirect may not carry on (wiped with the request's own freeing).
void filter_headers(zarno_url_prepared_request *request, bool rewritten, bool same_origin,
                    bool body_kept) {
    uint64_t i = 0;
    while (i < request->header_count) {
        const char *name = request->headers[i].name;
        bool keep = true;
        if (rewritten &&
            (starts_with_content(name) || any_of(name, {"Trailer", "Expect", "Digest"}))) {
            keep = false;
        } else if (!same_origin) {
            keep = any_of(name, {"User-Agent", "Accept", "Accept-Encoding", "Accept-Language"}) ||
                   (body_kept &&
                    any_of(name, {"Content-Type", "Content-Encoding", "Content-Language"}));
        }
        if (keep) {
            ++i;
        } else {
            zur_request_remove_header(request, i);
        }
    }
}

// Applies the redirect policy to a followable response. *followed false: the response is final.
bool follow_redirect(zarno_url_prepared_request *request, const zur_http_response *response,
                     uint32_t redirect_count, zarno_url_parts *target, bool *followed,
                     zarno_url_error *error) {
    *followed = false;
    const char *location = nullptr;
    uint32_t locations = 0;
    for (uint64_t i = 0; i < response->field_count; ++i) {
        if (std::strcmp(response->fields[i].name, "location") == 0) {
            location = response->fields[i].value;
            ++locations;
        }
    }
    if (locations == 0) {
        return true;
    }
    if (locations > 1) {
        return zur_fail(error, ZARNO_URL_REDIRECT_ERROR, "ZUR6002",
                        "redirect response contains multiple Location fields");
    }
    if (redirect_count >= request->max_redirects) {
        zur_error_set(error, ZARNO_URL_REDIRECT_ERROR, 0, "ZUR6001",
                      "HTTP redirect limit exceeded (MaxRedirects=%u)", request->max_redirects);
        return false;
    }
    if (!zarno_url_resolve_redirect(&request->url, location, target, error)) {
        return false;
    }
    const bool same_origin = zarno_url_same_origin(&request->url, target);
    const uint32_t status = response->status;
    const bool is_post = std::strcmp(request->method, "POST") == 0;
    const bool rewrite =
        ((status == 301 || status == 302 || status == 303) && is_post) ||
        (status == 303 && request->is_request && std::strcmp(request->method, "HEAD") != 0 &&
         std::strcmp(request->method, "GET") != 0);
    const bool body_kept = request->has_body && !rewrite;
    const bool body_replay = body_kept && (!request->is_request || request->body_length > 0);
    if (request->url.secure && !target->secure) {
        return zur_fail(error, ZARNO_URL_SECURITY_ERROR, "ZUR6004",
                        "HTTPS-to-HTTP redirects are forbidden");
    }
    if (body_replay && !same_origin && !request->allow_cross_origin_body) {
        return zur_fail(error, ZARNO_URL_SECURITY_ERROR, "ZUR6005",
                        request->is_request
                            ? "cross-origin request body replay is blocked; inspect the target "
                              "or explicitly allow the body"
                            : "cross-origin POST replay is blocked; inspect the target or "
                              "explicitly allow the body");
    }
    if (rewrite) {
        std::memcpy(request->method, "GET", 4);
        request->has_body = 0;
        request->body_kind = OV_VALUE_NULL;
        if (request->body != nullptr) {
            OPENSSL_cleanse(request->body, static_cast<size_t>(request->body_length));
        }
        std::free(request->body);
        request->body = nullptr;
        request->body_length = 0;
        // Both texts are owned and never NULL once prepared; emptying them needs no memory.
        if (request->content_type != nullptr) {
            request->content_type[0] = '\0';
        }
        if (request->body_type != nullptr) {
            request->body_type[0] = '\0';
        }
    }
    filter_headers(request, rewrite, same_origin, body_kept);
    if (!same_origin && request->tls_server_name != nullptr) {
        request->tls_server_name[0] = '\0';
    }
    zarno_url_parts_free(&request->url);
    request->url = *target;
    zarno_url_parts_init(target);
    *followed = true;
    return true;
}

bool set_member(ov_value *map, const char *key, ov_value value) {
    return ov_map_set(map, ov_value_string(key), value);
}

bool is_json_media_type(const char *content_type) {
    const char *end = std::strchr(content_type, ';');
    if (end == nullptr) {
        end = content_type + std::strlen(content_type);
    }
    while (content_type < end && (*content_type == ' ' || *content_type == '\t')) {
        ++content_type;
    }
    while (end > content_type && (end[-1] == ' ' || end[-1] == '\t')) {
        --end;
    }
    const size_t length = static_cast<size_t>(end - content_type);
    if (ov_ascii_iequal_text(content_type, length, "application/json")) {
        return true;
    }
    return length >= 18 && ov_ascii_iequal_text(content_type, 12, "application/") &&
           ov_ascii_iequal_text(end - 5, 5, "+json");
}

// The response MAP of the final response. A JSON body is decoded within
// ov_json_decoded_bound(MaxResponseBytes) (more than any body within that limit decodes to) and
// the memory room; one that does not fit is answered as any body that does not decode: the call
// succeeds with the body, NULL Json and a JsonError that says it was too large to decode. The
// deadline is the exchange's: a body read in time is decoded, however long that takes.
bool build_map(const zarno_url_prepared_request *request, const zur_http_response *response,
               uint32_t redirect_count, uint64_t start, ov_value *out, zarno_url_error *error) {
    const uint64_t elapsed_ms = zur_now_ms() - start;
    ov_value map = ov_value_map();
    ov_value headers = ov_value_map();
    ov_value values = ov_value_map();
    if (map.kind != OV_VALUE_MAP || headers.kind != OV_VALUE_MAP || values.kind != OV_VALUE_MAP) {
        ov_value_release(&map);
        ov_value_release(&headers);
        ov_value_release(&values);
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot allocate HTTP response maps");
    }
    bool ok = true;
    const char *content_type = nullptr;
    for (uint64_t i = 0; ok && i < response->field_count; ++i) {
        const zur_http_field &field = response->fields[i];
        ok = set_member(&headers, field.name, ov_value_string(field.value));
        if (std::strcmp(field.name, "content-type") == 0) {
            content_type = field.value;
        }
        bool seen = false;
        for (uint64_t k = 0; k < i && !seen; ++k) {
            seen = std::strcmp(response->fields[k].name, field.name) == 0;
        }
        if (!ok || seen) {
            continue;
        }
        ov_value array = ov_value_array();
        for (uint64_t k = i; ok && k < response->field_count; ++k) {
            if (std::strcmp(response->fields[k].name, field.name) == 0) {
                ok = ov_array_append(&array, ov_value_string(response->fields[k].value));
            }
        }
        if (ok) {
            ok = set_member(&values, field.name, array);
        } else {
            ov_value_release(&array);
        }
    }
    const char *body = response->body.data != nullptr ? response->body.data : "";
    const uint64_t body_length = response->body.length;
    ov_value json = ov_value_null();
    const char *json_error = "";
    char *decoder_message = nullptr;
    char *too_large = nullptr;
    if (ok && body_length > 0 && content_type != nullptr && is_json_media_type(content_type)) {
        if (std::memchr(body, '\0', body_length) != nullptr) {
            json_error = "JSON response body contains an embedded NUL byte";
        } else {
            const ov_json_decode_limits limits{ov_json_decoded_bound(request->max_response_bytes)};
            const ov_json_decode_status decoded =
                ov_json_decode_bounded(body, &limits, &json, &decoder_message);
            if (decoded == OV_JSON_DECODE_TOO_LARGE) {
                too_large = ov_text_format(nullptr, "JSON response is too large to decode: %s",
                                           decoder_message != nullptr ? decoder_message : "");
                json_error =
                    too_large != nullptr ? too_large : "JSON response is too large to decode";
            } else if (decoded != OV_JSON_DECODE_OK) {
                json_error = decoder_message != nullptr ? decoder_message : "invalid JSON response";
            }
            if (decoded != OV_JSON_DECODE_OK) {
                json = ov_value_null();
            }
        }
    }
    const uint32_t status = response->status;
    ok = ok && set_member(&map, "Ok", ov_value_logical(status >= 200 && status <= 299)) &&
         set_member(&map, "Status", ov_value_integer(status)) &&
         set_member(&map, "Reason", ov_value_string(response->reason)) &&
         set_member(&map, "Url", ov_value_string(request->url.canonical_url)) &&
         set_member(&map, "HttpVersion", ov_value_string(response->http_version));
    if (ok) {
        ok = set_member(&map, "Headers", headers);
    } else {
        ov_value_release(&headers);
    }
    headers = ov_value_null();
    if (ok) {
        ok = set_member(&map, "HeaderValues", values);
    } else {
        ov_value_release(&values);
    }
    values = ov_value_null();
    // The body may be hundreds of megabytes: a copy that does not fit fails the call.
    ov_value body_text = ov_value_null();
    ok = ok && ov_value_string_in(nullptr, body, body_length, &body_text) &&
         set_member(&map, "Body", body_text);
    if (ok) {
        ok = set_member(&map, "Json", json);
    } else {
        ov_value_release(&json);
    }
    ok = ok && set_member(&map, "JsonError", ov_value_string(json_error)) &&
         set_member(&map, "ContentType",
                    ov_value_string(content_type != nullptr ? content_type : "")) &&
         set_member(&map, "ContentLength", ov_value_integer(static_cast<int64_t>(body_length))) &&
         set_member(&map, "RedirectCount", ov_value_integer(redirect_count)) &&
         set_member(&map, "ElapsedMs", ov_value_integer(static_cast<int64_t>(elapsed_ms)));
    std::free(decoder_message);
    std::free(too_large);
    // A member refused its memory on the way (runtime/runtime.h): the MAP is not whole.
    if (!ok || ov_runtime_memory_refused()) {
        ov_value_release(&map);
        return zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                        "cannot construct HTTP response MAP");
    }
    *out = map;
    return true;
}

bool take_slot(uint64_t total_deadline, zarno_url_error *error) {
    const uint32_t limit = zarno_url_concurrency_limit();
    std::atomic<uint32_t> &active = zarno_url_concurrency_counter();
    for (;;) {
        const uint64_t now = zur_now_ms();
        if (now >= total_deadline) {
            zur_error_set(error, ZARNO_URL_TIMEOUT, 0, "ZUR7001",
                          "total request timeout expired waiting for an HTTP concurrency slot "
                          "(limit %u)",
                          limit);
            return false;
        }
        uint32_t seen = active.load(std::memory_order_acquire);
        if (seen < limit &&
            active.compare_exchange_strong(seen, seen + 1, std::memory_order_seq_cst)) {
            return true;
        }
        const uint64_t left = total_deadline - now;
        ov_platform_sleep_ms(left < 2 ? left : 2);
    }
}

}  // namespace

bool zur_http_execute(zarno_url_prepared_request *request, ov_value *out, zarno_url_error *error) {
    const uint64_t start = zur_now_ms();
    const uint64_t total_deadline = start + request->timeout_ms;
    if (!take_slot(total_deadline, error)) {
        return false;
    }
    loop_keys keys{};
    zur_http_response response{};
    zarno_url_parts target;
    zarno_url_parts_init(&target);
    uint32_t redirect_count = 0;
    bool ok = true;
    if (zur_now_ms() >= total_deadline) {
        ok = redirect_timeout(error);
    }
    while (ok) {
        char *key = loop_key(request);
        if (key == nullptr) {
            ok = zur_fail(error, ZARNO_URL_OUT_OF_MEMORY, "ZUR1900",
                          "cannot allocate redirect loop tracking");
            break;
        }
        bool repeated = false;
        for (uint32_t i = 0; i < keys.count && !repeated; ++i) {
            repeated = std::strcmp(keys.keys[i], key) == 0;
        }
        if (repeated || keys.count == kMaxLoopKeys) {
            std::free(key);
            ok =
                zur_fail(error, ZARNO_URL_REDIRECT_ERROR, "ZUR6003", "HTTP redirect loop detected");
            break;
        }
        keys.keys[keys.count++] = key;
        zur_http_response_free(&response);
        ok = zur_http_perform(request, total_deadline, &response, error);
        if (!ok || !request->follow_redirects || !is_redirect_status(response.status) ||
            response.field_count == 0) {
            break;
        }
        bool followed = false;
        ok = follow_redirect(request, &response, redirect_count, &target, &followed, error);
        if (!ok || !followed) {
            break;
        }
        if (zur_now_ms() >= total_deadline) {
            ok = redirect_timeout(error);
            break;
        }
        ++redirect_count;
    }
    if (ok) {
        ok = build_map(request, &response, redirect_count, start, out, error);
    }
    zarno_url_parts_free(&target);
    zur_http_response_free(&response);
    free_loop_keys(&keys);
    zarno_url_concurrency_counter().fetch_sub(1, std::memory_order_release);
    return ok;
}
