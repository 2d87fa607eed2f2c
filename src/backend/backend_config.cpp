// The backend configuration, server.conf: an INI-like text read line by line.
//
//   line            meaning
//   # ... / ; ...   comment (only as the whole line: '#' after a value is part of the value)
//   [server]        the server section (case-insensitive; may appear more than once)
//   [route NAME]    a new route named NAME (trimmed; inner white space kept)
//   key = value     a setting of the current section; key and value trimmed
//
// Lines are at most 8191 bytes with their line feed; leading and trailing white space (CR
// included) is removed. The first problem found ends the reading with its line number, and the
// checks that need the whole file run after the last line. The file may be a pipe or a FIFO
// (runtime/platform/line_source.h bounds the waits and the size).
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "backend/backend_internal.h"
#include "runtime/platform/line_source.h"
#include "runtime/platform/text_copy.h"

namespace {

// Selects how apply_server_key checks a value and which type it writes through field_at: uint16_t
// for port, uint64_t for u64, uint32_t for u32, uint8_t for flag, and an owned char* for the
// remaining kinds. A kind that disagrees with the field's declared type would overwrite
// neighbouring bytes or leave part of the field stale.
enum class key_kind {
    address,          // non-empty, no CR or LF
    port,             // 0 .. 65535
    u64,              // within [min, max]
    u32,              // within [min, max]
    flag,             // boolean word
    tls_file,         // 1 .. 4096 bytes, no CR or LF; refused with ZBE1512
    tls_name,         // host name or address characters; refused with ZBE1512
    health_path,      // empty or a valid route path
    server_name,      // no CR or LF
    callable,         // any text
    service_callable  // 1 .. 512 bytes, no CR or LF
};

// A new setting of an existing kind needs a row in the table below, not a new branch. The bounds
// matter to the port, u64 and u32 kinds; the others leave them at 0.
struct server_key {
    const char *name;
    key_kind kind;
    size_t offset;  // of the field in backend_config
    uint64_t min;
    uint64_t max;
};

#define FIELD(name) offsetof(backend_config, name)
// listen and bind_address write the same field, so the later line in the file wins. The maxima of
// the port and u32 rows must fit 16 and 32 bits, because apply_server_key narrows the number after
// the range check.
const server_key kServerKeys[] = {
    {"listen", key_kind::address, FIELD(bind_address), 0, 0},
    {"bind_address", key_kind::address, FIELD(bind_address), 0, 0},
    {"port", key_kind::port, FIELD(port), 0, 65535},
    {"workers", key_kind::u64, FIELD(workers), 1, 128},
    {"queue_capacity", key_kind::u64, FIELD(queue_capacity), 1, 65536},
    {"backlog", key_kind::u64, FIELD(backlog), 1, 65535},
    {"max_request_bytes", key_kind::u64, FIELD(max_request_bytes), 1024, 67108864},
    {"max_body_bytes", key_kind::u64, FIELD(max_body_bytes), 0, 67108864},
    {"read_timeout_ms", key_kind::u32, FIELD(read_timeout_ms), 1, 3600000},
    {"write_timeout_ms", key_kind::u32, FIELD(write_timeout_ms), 1, 3600000},
    {"graceful_shutdown_ms", key_kind::u32, FIELD(graceful_shutdown_ms), 0, 3600000},
    {"tls_handshake_timeout_ms", key_kind::u32, FIELD(tls_handshake_timeout_ms), 1, 3600000},
    {"tls_certificate_file", key_kind::tls_file, FIELD(tls_certificate_file), 0, 0},
    {"tls_private_key_file", key_kind::tls_file, FIELD(tls_private_key_file), 0, 0},
    {"tls_server_name", key_kind::tls_name, FIELD(tls_server_name), 0, 0},
    {"startup_requires_zero", key_kind::flag, FIELD(startup_requires_zero), 0, 0},
    {"health_path", key_kind::health_path, FIELD(health_path), 0, 0},
    {"server_name", key_kind::server_name, FIELD(server_name), 0, 0},
    {"startup_handler", key_kind::callable, FIELD(startup_handler), 0, 0},
    {"shutdown_handler", key_kind::callable, FIELD(shutdown_handler), 0, 0},
    {"service_startup_handler", key_kind::service_callable, FIELD(service_startup_handler), 0, 0},
    {"service_tick_handler", key_kind::service_callable, FIELD(service_tick_handler), 0, 0},
    {"service_shutdown_handler", key_kind::service_callable, FIELD(service_shutdown_handler), 0,
     0},
    {"service_tick_ms", key_kind::u32, FIELD(service_tick_ms), 1, 1000},
    {"trace", key_kind::flag, FIELD(trace), 0, 0},
};
#undef FIELD

template <class T>
T &field_at(backend_config *config, size_t offset) {
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(config) + offset);
}

bool starts_with_route(const char *text) {
    return ov_ascii_istarts_with(text, "route");
}

// Trimming removes a CR at the ends of a value, but one in the middle gets this far and is caught
// here.
bool has_line_break(const char *text) {
    return std::strpbrk(text, "\r\n") != nullptr;
}

// Copies before freeing, so a failed allocation leaves the old value in place. The copy is needed
// because `value` points into the reader's line buffer, which is reused for the next line. A
// setting given twice thus replaces the first value without leaking it.
bool backend_config_replace(char **slot, const char *value) {
    char *copy = ov_try_strdup(value, "");
    if (copy == nullptr)
        return false;
    std::free(*slot);
    *slot = copy;
    return true;
}

// Works in place: leading white space is skipped by moving the pointer, trailing white space is
// cut with terminators. The result points into the given buffer, so it must not be freed and lives
// as long as that buffer does. Text of white space alone comes back as an empty string.
char *backend_trim(char *text) {
    while (ov_ascii_is_space((unsigned char)*text))
        ++text;
    size_t length = std::strlen(text);
    while (length > 0 && ov_ascii_is_space((unsigned char)text[length - 1]))
        text[--length] = '\0';
    return text;
}

// Takes decimal digits with one optional leading '+'. A '-', inner spaces, suffixes as in "10k"
// and a lone "+" are refused, and *out is written only on success, so a refused value leaves the
// caller's number alone.
bool backend_parse_u64(const char *text, uint64_t min, uint64_t max, uint64_t *out) {
    if (*text == '+')
        ++text;
    if (*text == '\0')
        return false;
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        if (!ov_ascii_is_digit((unsigned char)*text))
            return false;
        unsigned digit = (unsigned)(*text - '0');
        // Tests before multiplying, as unsigned overflow would wrap unnoticed. With value
        // 1844674407370955161 a digit 5 gives the bound 1844674407370955161 and passes, reaching
        // UINT64_MAX; a digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    if (value < min || value > max)
        return false;
    *out = value;
    return true;
}

// Compares whole words without regard to case, so "Yes" gives 1, while "y", "2" and an empty value
// match neither list and return false with *out unchanged.
bool backend_parse_bool(const char *text, uint8_t *out) {
    static const char *const kTrue[] = {"true", "yes", "1", "on"};
    static const char *const kFalse[] = {"false", "no", "0", "off"};
    for (const char *word : kTrue) {
        if (backend_ascii_equal(text, word)) {
            *out = 1;
            return true;
        }
    }
    for (const char *word : kFalse) {
        if (backend_ascii_equal(text, word)) {
            *out = 0;
            return true;
        }
    }
    return false;
}

bool valid_tls_name(const char *text) {
    size_t length = std::strlen(text);
    if (length == 0 || length > 253)
        return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (!ov_ascii_is_alnum(c) && c != '-' && c != '.' && c != ':')
            return false;
    }
    return true;
}

// Appends a zeroed route and returns a pointer into config->routes. The pointer holds until the
// next call, since growth may move the array; read_lines keeps just the newest one. Null means the
// error has been reported.
backend_route *backend_route_add(backend_config *config, const char *name,
                                 zarno_backend_error *error, size_t line) {
    if (config->route_count == config->route_capacity) {
        // Capacity goes 8, 16, 32 and so on, cut to BACKEND_MAX_ROUTES. Once it has reached that
        // limit, grown equals it, realloc is skipped and the null pointer leads into the same
        // ZBE1502 error as a failed allocation.
        size_t grown = config->route_capacity == 0 ? 8 : config->route_capacity * 2;
        if (grown > BACKEND_MAX_ROUTES)
            grown = BACKEND_MAX_ROUTES;
        void *routes = grown > config->route_capacity
                           ? std::realloc(config->routes, grown * sizeof(backend_route))
                           : nullptr;
        if (routes == nullptr) {
            backend_error_set(error, ZARNO_BACKEND_OUT_OF_MEMORY, 0, "ZBE1502",
                              "line %zu: cannot allocate another route", line);
            return nullptr;
        }
        config->routes = static_cast<backend_route *>(routes);
        config->route_capacity = grown;
    }
    backend_route *route = &config->routes[config->route_count];
    // realloc does not clear new memory, and backend_config_finish relies on null pointers to find
    // a route without method, path or handler.
    std::memset(route, 0, sizeof *route);
    route->name = ov_try_strdup(name, "");
    if (route->name == nullptr) {
        backend_error_set(error, ZARNO_BACKEND_OUT_OF_MEMORY, 0, "ZBE1502",
                          "line %zu: out of memory creating route", line);
        return nullptr;
    }
    route->parameter_count = 1;
    // Counted last: backend_config_free walks route_count entries, so a route whose name could not
    // be copied is not visited.
    ++config->route_count;
    return route;
}

bool invalid_value(zarno_backend_error *error, size_t line, bool server, const char *value,
                   const char *key, const char *code = "ZBE1503") {
    if (server)
        backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, code,
                          "line %zu: invalid value '%s' for [server] setting '%s'", line, value,
                          key);
    else
        backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, code,
                          "line %zu: invalid value '%s' for route setting '%s'", line, value, key);
    return false;
}

bool server_out_of_memory(zarno_backend_error *error, size_t line, const char *key) {
    backend_error_set(error, ZARNO_BACKEND_OUT_OF_MEMORY, 0, "ZBE1502",
                      "line %zu: out of memory storing [server] setting '%s'", line, key);
    return false;
}

// Looks the key up without regard to case, then lets the kind decide. Numbers and flags are stored
// and return inside the switch; the text kinds break out of it after their check and share the
// copy at the end. A refused value leaves the field as it was, with its default or an earlier
// line's value.
bool apply_server_key(backend_config *config, const char *key, const char *value, size_t line,
                      zarno_backend_error *error) {
    const server_key *found = nullptr;
    for (const server_key &candidate : kServerKeys) {
        if (backend_ascii_equal(candidate.name, key)) {
            found = &candidate;
            break;
        }
    }
    if (found == nullptr) {
        backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                          "line %zu: unknown [server] setting '%s'", line, key);
        return false;
    }
    size_t length = std::strlen(value);
    uint64_t number = 0;
    switch (found->kind) {
    case key_kind::port:
    case key_kind::u64:
    case key_kind::u32:
        // The row's bounds make the casts below lossless: "port = 70000" exceeds 65535 and is
        // refused here instead of becoming 4464.
        if (!backend_parse_u64(value, found->min, found->max, &number))
            return invalid_value(error, line, true, value, key);
        if (found->kind == key_kind::port)
            field_at<uint16_t>(config, found->offset) = (uint16_t)number;
        else if (found->kind == key_kind::u32)
            field_at<uint32_t>(config, found->offset) = (uint32_t)number;
        else
            field_at<uint64_t>(config, found->offset) = number;
        return true;
    case key_kind::flag:
        if (!backend_parse_bool(value, &field_at<uint8_t>(config, found->offset)))
            return invalid_value(error, line, true, value, key);
        return true;
    case key_kind::address:
        if (length == 0 || has_line_break(value))
            return invalid_value(error, line, true, value, key);
        break;
    case key_kind::tls_file:
        if (length == 0 || length > 4096 || has_line_break(value)) {
            backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1512",
                              "line %zu: %s requires a readable PEM file path", line, key);
            return false;
        }
        break;
    case key_kind::tls_name:
        if (!valid_tls_name(value)) {
            backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1512",
                              "tls_server_name requires a hostname or IP address without a "
                              "scheme, path or port");
            return false;
        }
        break;
    case key_kind::health_path:
        // An empty value is allowed and replaces the default path; backend_config_finish then
        // demands at least one route.
        if (length != 0 && !backend_valid_route_path(value))
            return invalid_value(error, line, true, value, key);
        break;
    case key_kind::server_name:
        if (has_line_break(value))
            return invalid_value(error, line, true, value, key);
        break;
    case key_kind::callable:
        break;
    case key_kind::service_callable:
        if (length == 0 || length > 512 || has_line_break(value))
            return invalid_value(error, line, true, value, key);
        break;
    }
    if (!backend_config_replace(&field_at<char *>(config, found->offset), value))
        return server_out_of_memory(error, line, key);
    return true;
}

// Checked text goes through `slot` to the shared copy at the end. The method and the parameter
// count are stored in their own branches, one because it is upper-cased, the other because it is a
// number. module takes any text, and backend_config_finish does not ask for it.
bool apply_route_key(backend_route *route, const char *key, const char *value, size_t line,
                     zarno_backend_error *error) {
    size_t length = std::strlen(value);
    // Declared ahead of the goto below, because C++ does not allow a jump past an initialised
    // variable into its scope.
    char **slot = nullptr;
    if (backend_ascii_equal(key, "method")) {
        if (length == 0 || length > 16)
            return invalid_value(error, line, false, value, key);
        for (size_t i = 0; i < length; ++i) {
            // Upper-casing first lets one test accept letters of both cases: "get" passes and is
            // stored as "GET", while "M-SEARCH" fails at the hyphen.
            if (!ov_ascii_is_upper(ov_ascii_to_upper((unsigned char)value[i])))
                return invalid_value(error, line, false, value, key);
        }
        char *upper = ov_try_strdup(value, "");
        if (upper == nullptr)
            goto out_of_memory;
        for (size_t i = 0; i < length; ++i)
            upper[i] = (char)ov_ascii_to_upper((unsigned char)upper[i]);
        std::free(route->method);
        route->method = upper;
        return true;
    }
    if (backend_ascii_equal(key, "path")) {
        if (!backend_valid_route_path(value))
            return invalid_value(error, line, false, value, key);
        slot = &route->path;
    } else if (backend_ascii_equal(key, "module")) {
        slot = &route->module;
    } else if (backend_ascii_equal(key, "handler")) {
        if (length == 0 || has_line_break(value))
            return invalid_value(error, line, false, value, key);
        slot = &route->handler;
    } else if (backend_ascii_equal(key, "parameters") ||
               backend_ascii_equal(key, "parameter_count")) {
        uint64_t count = 0;
        // Accepts 0 or 1; a route without this setting keeps the 1 given by backend_route_add.
        if (!backend_parse_u64(value, 0, 1, &count))
            return invalid_value(error, line, false, value, key);
        route->parameter_count = count;
        return true;
    } else {
        backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                          "line %zu: unknown route setting '%s'", line, key);
        return false;
    }
    if (backend_config_replace(slot, value))
        return true;
out_of_memory:
    backend_error_set(error, ZARNO_BACKEND_OUT_OF_MEMORY, 0, "ZBE1502",
                      "line %zu: out of memory storing route setting '%s'", line, key);
    return false;
}

// The source and the room for its lines; on the heap, since the two together are larger than
// a frame should be.
struct line_reader {
    ov_line_source source;
    char line[BACKEND_CONFIG_LINE_BYTES];
};

// The memory is uninitialised: a caller must set up `source`, from bytes or by opening a path,
// before read_lines, and release the reader with std::free.
line_reader *reader_create(zarno_backend_error *error) {
    auto *reader = static_cast<line_reader *>(std::malloc(sizeof(line_reader)));
    if (reader == nullptr)
        backend_error_set(error, ZARNO_BACKEND_OUT_OF_MEMORY, 0, "ZBE1502",
                          "out of memory reading backend configuration");
    return reader;
}

// Reads every line of the reader's source; `origin` names the file in the read error.
bool read_lines(line_reader *reader, const char *origin, backend_config *config,
                zarno_backend_error *error) {
    // The section and the current route carry over from line to line. `current` is non-null
    // whenever section is route, as it is assigned before the section changes and a failed
    // backend_route_add ends the loop.
    enum { none, server, route } section = none;
    backend_route *current = nullptr;
    size_t number = 0;
    bool ok = true;
    for (;;) {
        size_t length = 0;
        const ov_line_result got =
            ov_line_source_next(&reader->source, reader->line, sizeof reader->line, &length);
        // Counted before the result is examined, so an error names the line just read; blank and
        // comment lines count too, which keeps the number equal to the one an editor shows.
        ++number;
        if (got == OV_LINE_END)
            break;
        // Tested ahead of the general failure so that an oversized file is reported as a
        // configuration error (ZBE1503), not as an I/O error (ZBE1501).
        if (got == OV_LINE_FAILED && reader->source.system_error == EFBIG) {
            backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                              "backend configuration '%s' exceeds the %llu-byte limit", origin,
                              static_cast<unsigned long long>(OV_LINE_SOURCE_CONFIG_MAX_BYTES));
            ok = false;
            break;
        }
        if (got == OV_LINE_FAILED) {
            char reason[96];
            backend_error_set(error, ZARNO_BACKEND_IO_ERROR, reader->source.system_error,
                              "ZBE1501", "cannot read backend configuration '%s': %s", origin,
                              ov_line_source_failure_text(&reader->source, reason, sizeof reason));
            ok = false;
            break;
        }
        if (got == OV_LINE_TOO_LONG) {
            backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                              "line %zu exceeds the 8191-byte configuration limit", number);
            ok = false;
            break;
        }
        char *text = backend_trim(reader->line);
        if (text[0] == '\0' || text[0] == '#' || text[0] == ';')
            continue;
        if (text[0] == '[') {
            size_t length = std::strlen(text);
            if (text[length - 1] != ']' || length < 2) {
                backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                                  "line %zu: malformed section header", number);
                ok = false;
                break;
            }
            text[length - 1] = '\0';
            char *inside = backend_trim(text + 1);
            if (backend_ascii_equal(inside, "server")) {
                section = server;
                continue;
            }
            // The length test makes inside[5] a character of the text. "[Route api  v1]" gives the
            // name "api  v1", while "[routes x]" has an 's' at that place and ends as an unknown
            // section.
            if (std::strlen(inside) > 5 && starts_with_route(inside) &&
                ov_ascii_is_space((unsigned char)inside[5])) {
                char *name = backend_trim(inside + 5);
                if (name[0] == '\0') {
                    backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                                      "line %zu: route name is empty", number);
                    ok = false;
                    break;
                }
                // A repeated [route NAME] adds another route instead of reopening the first, since
                // names are not compared.
                current = backend_route_add(config, name, error, number);
                if (current == nullptr) {
                    ok = false;
                    break;
                }
                section = route;
                continue;
            }
            backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                              "line %zu: unknown section '[%s]'", number, inside);
            ok = false;
            break;
        }
        // Splits at the first '=', so a value may contain more of them: "path = /a=b" gives key
        // "path" and value "/a=b".
        char *equals = std::strchr(text, '=');
        if (equals == nullptr) {
            backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                              "line %zu: expected key = value", number);
            ok = false;
            break;
        }
        *equals = '\0';
        char *key = backend_trim(text);
        char *value = backend_trim(equals + 1);
        if (key[0] == '\0') {
            backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                              "line %zu: setting name is empty", number);
            ok = false;
            break;
        }
        if (section == none) {
            backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                              "line %zu: setting appears before a section", number);
            ok = false;
            break;
        }
        // Both helpers report the error themselves, so the loop just stops. Settings applied by
        // earlier lines stay in config, which remains the caller's to free.
        ok = section == server ? apply_server_key(config, key, value, number, error)
                               : apply_route_key(current, key, value, number, error);
        if (!ok)
            break;
    }
    return ok;
}

bool config_fail(zarno_backend_error *error, const char *code, const char *message) {
    backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, code, "%s", message);
    return false;
}

// Null (not set) and "" (a line with nothing after '=') count alike as absent.
bool text_set(const char *text) {
    return text != nullptr && text[0] != '\0';
}

}  // namespace

bool backend_ascii_equal(const char *a, const char *b) {
    return ov_ascii_casecmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// '?' and '#' begin the query and fragment of a URL, so they cannot be part of a path. The limit
// of 2048 bytes includes the leading '/', and null or empty text is refused.
bool backend_valid_route_path(const char *text) {
    if (text == nullptr || text[0] != '/')
        return false;
    size_t length = std::strlen(text);
    return length <= 2048 && std::strpbrk(text, "?#\r\n") == nullptr;
}

// Must run before backend_config_parse or backend_config_read: they free old strings and grow the
// route array on the strength of the zeroed pointers and counts.
bool backend_config_init(backend_config *config) {
    std::memset(config, 0, sizeof *config);
    config->port = 8080;
    config->workers = 4;
    config->queue_capacity = 128;
    config->backlog = 128;
    // The body limit must stay within the request limit even when a file changes one of them:
    // "max_request_bytes = 524288" alone fails in backend_config_finish, as the default body limit
    // 786432 is larger.
    config->max_request_bytes = 1048576;
    config->max_body_bytes = 786432;
    config->read_timeout_ms = 10000;
    config->write_timeout_ms = 10000;
    config->graceful_shutdown_ms = 10000;
    config->tls_handshake_timeout_ms = 5000;
    config->service_tick_ms = 25;
    config->bind_address = ov_try_strdup("127.0.0.1");
    config->health_path = ov_try_strdup("/__zarno/health");
    config->server_name = ov_try_strdup(BACKEND_DEFAULT_SERVER_NAME, "");
    if (config->bind_address == nullptr || config->health_path == nullptr ||
        config->server_name == nullptr) {
        backend_config_free(config);
        return false;
    }
    return true;
}

void backend_config_free(backend_config *config) {
    if (config == nullptr)
        return;
    // A new owned char* field of backend_config has to join this list, or its value leaks. Fields
    // that were not set are null, which free ignores, so a half-built config can be passed too.
    for (char **text : {&config->bind_address, &config->tls_certificate_file,
                        &config->tls_private_key_file, &config->tls_server_name,
                        &config->health_path, &config->server_name, &config->startup_handler,
                        &config->shutdown_handler, &config->service_startup_handler,
                        &config->service_tick_handler, &config->service_shutdown_handler})
        std::free(*text);
    // Goes up to route_count, not route_capacity, because the slots beyond it were not cleared.
    for (size_t i = 0; i < config->route_count; ++i) {
        backend_route *route = &config->routes[i];
        std::free(route->name);
        std::free(route->method);
        std::free(route->path);
        std::free(route->module);
        std::free(route->handler);
    }
    std::free(config->routes);
    std::memset(config, 0, sizeof *config);
}

// Holds the checks between settings, which can come in any order and so cannot be judged line by
// line. *tls_out is written only when a certificate is configured, so a caller should set it to
// null beforehand; a null tls_out skips the TLS preparation but none of the other checks.
bool backend_config_finish(backend_config *config, ssl_ctx_st **tls_out,
                           zarno_backend_error *error) {
    bool certificate = text_set(config->tls_certificate_file);
    bool key = text_set(config->tls_private_key_file);
    if (certificate != key)
        return config_fail(error, "ZBE1512",
                           "TLS requires both tls_certificate_file and tls_private_key_file");
    if (text_set(config->tls_server_name) && !certificate)
        return config_fail(error, "ZBE1512",
                           "tls_server_name requires tls_certificate_file and "
                           "tls_private_key_file");
    if (config->startup_requires_zero && !text_set(config->startup_handler))
        return config_fail(error, "ZBE1503", "startup_requires_zero requires a startup_handler");
    if ((text_set(config->service_startup_handler) ||
         text_set(config->service_shutdown_handler)) &&
        !text_set(config->service_tick_handler))
        return config_fail(error, "ZBE1513",
                           "service startup/shutdown handlers require service_tick_handler");
    if (config->max_body_bytes > config->max_request_bytes)
        return config_fail(error, "ZBE1503", "max_body_bytes cannot exceed max_request_bytes");
    for (size_t i = 0; i < config->route_count; ++i) {
        const backend_route *route = &config->routes[i];
        // A null test is enough, as apply_route_key refuses an empty method, path or handler.
        if (route->method == nullptr || route->path == nullptr || route->handler == nullptr) {
            backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                              "route '%s' requires method, path and handler", route->name);
            return false;
        }
        // Comparing with earlier routes covers each pair once, and their fields have already
        // passed the null check. "GET /a" and "GET /A" are distinct because paths compare exactly,
        // and "POST /a" may stand beside "GET /a".
        for (size_t j = 0; j < i; ++j) {
            const backend_route *earlier = &config->routes[j];
            if (backend_ascii_equal(earlier->method, route->method) &&
                std::strcmp(earlier->path, route->path) == 0) {
                backend_error_set(error, ZARNO_BACKEND_CONFIG_ERROR, 0, "ZBE1503",
                                  "duplicate route %s %s", route->method, route->path);
                return false;
            }
        }
    }
    if (config->route_count == 0 && !text_set(config->health_path))
        return config_fail(error, "ZBE1503",
                           "configuration defines neither routes nor a health path");
    // Comes last, so no later check can fail and leave a prepared context behind.
    if (certificate && tls_out != nullptr) {
        *tls_out = backend_tls_prepare(config, error);
        if (*tls_out == nullptr)
            return false;
    }
    return true;
}

// Applies the lines held in memory and stops there: the checks across settings are left to a
// separate call of backend_config_finish. `origin` serves the error messages.
bool backend_config_parse(const char *origin, const char *bytes, size_t length,
                          backend_config *config, zarno_backend_error *error) {
    line_reader *reader = reader_create(error);
    if (reader == nullptr)
        return false;
    ov_line_source_from_bytes(&reader->source, bytes, length);
    const bool ok = read_lines(reader, origin, config, error);
    std::free(reader);
    return ok;
}

bool backend_config_read(const char *path, backend_config *config, ssl_ctx_st **tls_out,
                         zarno_backend_error *error) {
    line_reader *reader = reader_create(error);
    if (reader == nullptr)
        return false;
    // A pipe or FIFO is read as a file is (a deployment script hands over /dev/stdin or a
    // process substitution), each wait for its bytes bounded, so that a FIFO without a writer
    // or a device that never ends cannot hold `serve` before it starts.
    if (!ov_line_source_open(&reader->source, path, OV_LINE_SOURCE_CONFIG_MAX_BYTES,
                             ov_line_source_config_wait_ms())) {
        // Saved at once because the calls below may change errno.
        int saved = errno;
        std::free(reader);
        backend_error_set(error, ZARNO_BACKEND_IO_ERROR, saved, "ZBE1501",
                          "cannot open backend configuration '%s': %s", path,
                          std::strerror(saved));
        return false;
    }
    bool ok = read_lines(reader, path, config, error);
    ov_line_source_close(&reader->source);
    std::free(reader);
    // After a failed read the whole-file checks are skipped, which keeps the first error and
    // avoids judging a half-filled config.
    return ok && backend_config_finish(config, tls_out, error);
}
