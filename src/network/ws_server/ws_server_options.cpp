// The WSSERVER options: one table of names, kinds and ranges read once into the settled
// configuration, then the two budget rules that keep one connection's largest message (in and
// out, with room for the request head) inside its budget and every connection inside the
// server's.
#include <cstring>

#include "network/ws_server/ws_server_internal.h"
#include "runtime/platform/platform.h"

namespace {

// Turns the application's option MAP into a settled zsv_options and holds the text checks shared
// with the handshake. zsv_options_read writes the defaults, looks each key up in kOptions and lets
// store check the value and write it at the row's offset. It compares fields with one another only
// after the last entry, since a MAP may name them in any order. The token and list functions split
// comma-separated header values without copying; the reactor uses them for the offered
// subprotocols.
constexpr const char *kOptionError =
    "Unknown, duplicate, invalid or inconsistent WebSocket server option.";

enum option_kind : uint8_t { integer_option, text_option };

struct option_row {
    const char *name;
    option_kind kind;
    uint64_t minimum;  // integers: the range; texts: the byte lengths
    uint64_t maximum;
    size_t field;  // offset in zsv_options
    uint8_t width;  // integers: 4 or 8 bytes
};

// Takes offset and width from the same member, so an integer row cannot claim a width its field
// does not have.
#define ZSV_FIELD(member) offsetof(zsv_options, member), sizeof(zsv_options::member)
// A row's index is also its bit in the seen mask. Text maxima leave out the terminator, so each
// text field needs one byte more than its maximum.
const option_row kOptions[] = {
    {"Port", integer_option, 0, 65535, ZSV_FIELD(port)},
    {"MaxConnections", integer_option, 1, 64, ZSV_FIELD(max_connections)},
    {"MaxEvents", integer_option, 1, 4096, ZSV_FIELD(max_events)},
    {"MaxMessageBytes", integer_option, 1, 16777216, ZSV_FIELD(max_message_bytes)},
    {"MaxConnectionBytes", integer_option, 16384, 67108864, ZSV_FIELD(max_connection_bytes)},
    {"MaxBufferedBytes", integer_option, 65536, 268435456, ZSV_FIELD(max_buffered_bytes)},
    {"HandshakeTimeoutMs", integer_option, 100, 30000, ZSV_FIELD(handshake_timeout_ms)},
    {"IdleTimeoutMs", integer_option, 100, 3600000, ZSV_FIELD(idle_timeout_ms)},
    {"PingIntervalMs", integer_option, 0, 3600000, ZSV_FIELD(ping_interval_ms)},
    {"PingTimeoutMs", integer_option, 100, 3600000, ZSV_FIELD(ping_timeout_ms)},
    {"MaxAuthLifetimeMs", integer_option, 100, 604800000, ZSV_FIELD(max_auth_lifetime_ms)},
    {"Path", text_option, 1, ZSV_PATH_MAX, offsetof(zsv_options, path), 0},
    {"Origin", text_option, 0, ZSV_ORIGIN_MAX, offsetof(zsv_options, origin), 0},
    {"Subprotocol", text_option, 0, ZSV_SUBPROTOCOL_MAX, offsetof(zsv_options, subprotocol), 0},
};
#undef ZSV_FIELD
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];
static_assert(kOptionCount <= 16, "the seen-mask below holds 16 options");

bool fail(zarno_builtin_error *pair, const char *code, const char *message) {
    pair->code = code;
    pair->message = message;
    return false;
}

// The handshake compares the path byte for byte between "GET " and " HTTP/1.1", so blanks and line
// breaks have no place in it. An empty path fails the first test.
bool path_valid(const char *path) {
    if (path[0] != '/') {
        return false;
    }
    return std::strpbrk(path, "?# \r\n\t") == nullptr;
}

bool store(const option_row &row, const ov_value *value, zsv_options *options) {
    char *field = reinterpret_cast<char *>(options) + row.field;
    if (row.kind == integer_option) {
        if (value->kind != OV_VALUE_INTEGER || value->as.integer < 0 ||
            static_cast<uint64_t>(value->as.integer) < row.minimum ||
            static_cast<uint64_t>(value->as.integer) > row.maximum) {
            return false;
        }
        const uint64_t number = static_cast<uint64_t>(value->as.integer);
        if (row.width == 4) {
            const uint32_t narrow = static_cast<uint32_t>(number);
            std::memcpy(field, &narrow, sizeof narrow);
        } else {
            std::memcpy(field, &number, sizeof number);
        }
        return true;
    }
    if (value->kind != OV_VALUE_STRING) {
        return false;
    }
    const char *bytes = ov_value_string_data(value);
    const uint64_t length = ov_value_string_length(value);
    // A zero byte inside is refused because later readers measure these fields with strlen; the
    // length test keeps memchr off an empty string.
    if (length < row.minimum || length > row.maximum ||
        (length > 0 && std::memchr(bytes, '\0', length) != nullptr)) {
        return false;
    }
    std::memcpy(field, bytes, length);
    field[length] = '\0';
    return true;
}

}  // namespace

// The zero fill leaves Origin and Subprotocol empty, which the handshake takes as no demand.
void zsv_options_default(zsv_options *options) {
    std::memset(options, 0, sizeof *options);
    options->port = 0;
    options->max_connections = 32;
    options->max_events = 128;
    options->max_message_bytes = 65536;
    options->max_connection_bytes = 1048576;
    options->max_buffered_bytes = 8388608;
    options->handshake_timeout_ms = 5000;
    options->idle_timeout_ms = 60000;
    options->ping_interval_ms = 15000;
    options->ping_timeout_ms = 10000;
    options->max_auth_lifetime_ms = 86400000;
    std::memcpy(options->path, "/relay", sizeof "/relay");
}

// Slots count at their full number, in use or not, so opening one adds nothing to the charge.
uint64_t zsv_fixed_charge(const zsv_options *options) {
    return options->max_connections * ZSV_SLOT_CHARGE + ZSV_SERVER_CHARGE;
}

// On failure options may already hold some of the MAP's values and must not be used.
bool zsv_options_read(const ov_value *map, zsv_options *options, zarno_builtin_error *pair) {
    zsv_options_default(options);
    if (map == nullptr || map->kind != OV_VALUE_MAP || ov_map_count(map) >= 16) {
        return fail(pair, "ZSV6001", "WSSERVER expects a bounded MAP of documented options.");
    }
    uint32_t seen = 0;
    const uint64_t count = ov_map_count(map);
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(map, i);
        if (entry->key.kind != OV_VALUE_STRING) {
            return fail(pair, "ZSV6002", kOptionError);
        }
        const char *name = ov_value_string_data(&entry->key);
        const uint64_t length = ov_value_string_length(&entry->key);
        if (length == 0 || length > 64 || std::memchr(name, '\0', length) != nullptr) {
            return fail(pair, "ZSV6002", kOptionError);
        }
        size_t row = 0;
        // Names match in any case, so Port and PORT reach the same row and the second counts as a
        // duplicate.
        while (row < kOptionCount && !ov_ascii_iequal(kOptions[row].name, name)) {
            ++row;
        }
        if (row == kOptionCount || (seen & (1u << row)) != 0 ||
            !store(kOptions[row], &entry->value, options)) {
            return fail(pair, "ZSV6002", kOptionError);
        }
        seen |= 1u << row;
    }
    const bool shaped = path_valid(options->path) &&
                        std::strpbrk(options->origin, "\r\n") == nullptr &&
                        (options->subprotocol[0] == '\0' || zsv_token(options->subprotocol));
    // A connection needs two messages plus 8704 bytes: the default message size 65536 gives
    // 139776, and the smallest MaxConnectionBytes, 16384, allows messages of up to 3840. The
    // server must hold one full connection on top of the fixed charge.
    const bool budgets =
        options->max_connection_bytes >= 2 * options->max_message_bytes + 8704 &&
        options->max_buffered_bytes >= options->max_connection_bytes + zsv_fixed_charge(options);
    if (!shaped || !budgets) {
        return fail(pair, "ZSV6002", kOptionError);
    }
    return true;
}

// strchr also finds the terminator, so without the separate test a zero byte would pass as a token
// character.
bool zsv_token_char(unsigned char c) {
    return ov_ascii_is_alnum(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool zsv_token_n(const char *text, size_t length) {
    if (length == 0) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (!zsv_token_char(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

bool zsv_token(const char *text) {
    return text != nullptr && zsv_token_n(text, std::strlen(text));
}

// Yields one element without its blanks as a range into the list, and returns where the next
// begins, or null after the last. "a, b" gives a, then b with null; "a," gives a, then an empty
// element with null.
const char *zsv_list_element(const char *at, const char *end, const char **first,
                             const char **last) {
    const char *comma = static_cast<const char *>(std::memchr(at, ',', end - at));
    const char *stop = comma != nullptr ? comma : end;
    while (at < stop && (*at == ' ' || *at == '\t')) {
        ++at;
    }
    while (stop > at && (stop[-1] == ' ' || stop[-1] == '\t')) {
        --stop;
    }
    *first = at;
    *last = stop;
    return comma != nullptr ? comma + 1 : nullptr;
}

// Elements must match in full, so chat does not match chat2. An empty token would match an empty
// element; the handshake asks only when a subprotocol is set.
bool zsv_has_token(const char *list, const char *token, bool ignore_case) {
    const size_t wanted = std::strlen(token);
    const char *end = list + std::strlen(list);
    for (const char *at = list; at != nullptr;) {
        const char *first = nullptr;
        const char *last = nullptr;
        at = zsv_list_element(at, end, &first, &last);
        if (static_cast<size_t>(last - first) != wanted) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < wanted && same; ++i) {
            const unsigned char a = static_cast<unsigned char>(first[i]);
            const unsigned char b = static_cast<unsigned char>(token[i]);
            same = ignore_case ? ov_ascii_to_lower(a) == ov_ascii_to_lower(b) : a == b;
        }
        if (same) {
            return true;
        }
    }
    return false;
}

// 1004 to 1006 and 1015 to 2999 are refused; 1005 and 1006 only report a close locally and may not
// stand in a frame.
bool zsv_close_code_valid(uint32_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}
