/*
 * Turns one built-in call into a plain C++ result that a test can check field by field. Arguments
 * go in as runtime values and are released after the call, whether or not it succeeded. The error
 * record is copied into strings before it is freed, and the response MAP stays with the outcome
 * until its destructor. The accessors all read that MAP through one null-tolerant lookup.
 */
#include "network/support/http_call.h"

#include "network/url/url.h"

namespace zt {

// Clearing the source's map leaves one owner; otherwise both destructors would release the same
// MAP.
http_outcome::http_outcome(http_outcome &&other) noexcept
    : ok(other.ok),
      status(other.status),
      code(std::move(other.code)),
      message(std::move(other.message)),
      map(other.map) {
    other.map = ov_value_null();
}

// A null or non-MAP input gives nullptr, so lookups can be chained without checks between them.
// Callers read the result in place and do not release it.
const ov_value *map_member(const ov_value *map, const char *key) {
    if (map == nullptr || map->kind != OV_VALUE_MAP) {
        return nullptr;
    }
    ov_value name = ov_value_string(key);
    const ov_value *found = ov_map_get(map, &name);
    ov_value_release(&name);
    return found;
}

const ov_value *http_outcome::member(const char *name) const {
    return map_member(&map, name);
}

std::string http_outcome::text(const char *name) const {
    const ov_value *value = member(name);
    if (value == nullptr || value->kind != OV_VALUE_STRING) {
        return "";
    }
    // Built from pointer and length, so a body with zero bytes keeps its full size.
    return std::string(ov_value_string_data(value), ov_value_string_length(value));
}

int64_t http_outcome::integer(const char *name) const {
    const ov_value *value = member(name);
    return value != nullptr && value->kind == OV_VALUE_INTEGER ? value->as.integer : -1;
}

bool http_outcome::logical(const char *name) const {
    const ov_value *value = member(name);
    // Only the low eight bits of the stored logical decide the result.
    return value != nullptr && value->kind == OV_VALUE_LOGICAL && (value->as.logical & 0xFF) != 0;
}

std::string http_outcome::header(const char *name) const {
    const ov_value *value = map_member(member("Headers"), name);
    if (value == nullptr || value->kind != OV_VALUE_STRING) {
        return "";
    }
    return std::string(ov_value_string_data(value), ov_value_string_length(value));
}

std::string http_outcome::describe() const {
    return ok ? "ok " + std::to_string(integer("Status")) : code + ": " + message;
}

ov_value text_value(const std::string &text) {
    return ov_value_string_n(text.data(), text.size());
}

ov_value options_map(std::vector<std::pair<std::string, ov_value>> entries) {
    ov_value map = ov_value_map();
    for (auto &[key, value] : entries) {
        (void)ov_map_set(&map, text_value(key), value);
    }
    return map;
}

http_outcome http_call(const char *name, std::vector<ov_value> arguments) {
    http_outcome outcome;
    zarno_url_error error;
    zarno_url_error_init(&error);
    outcome.ok = zarno_url_builtin_invoke(nullptr, name, arguments.data(), arguments.size(),
                                          &outcome.map, &error);
    outcome.status = error.status;
    outcome.code = error.code;
    // The message may be null, which std::string cannot be built from.
    outcome.message = error.message != nullptr ? error.message : "";
    zarno_url_error_free(&error);
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
    return outcome;
}

http_outcome url_get(const std::string &url, ov_value options) {
    if (options.kind == OV_VALUE_NULL) {
        // NULL options mean a call with one argument, not a second argument that is NULL.
        return http_call("URLGET", {text_value(url)});
    }
    return http_call("URLGET", {text_value(url), options});
}

}  // namespace zt
