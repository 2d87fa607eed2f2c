// The methods of a WEBSOCKET value: one table of names and argument counts, the configuration
// methods with the rule that freezes the configuration while a worker may read it, and the
// glue to Connect, Close and the queues.
//
// Header and query values end up in the upgrade request, so every control byte but tab is
// refused in them; header values may hold credentials and are wiped whenever they are freed.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "network/websocket/ws_internal.h"
#include "runtime/json.h"
#include "runtime/platform/text_copy.h"

namespace {

enum class outcome { ok, failed, incompatible };

struct call {
    zws_client *client;
    const ov_value *receiver;
    const char *name;  // as the table spells it
    const ov_value *args;
    uint64_t count;
    ov_value *out;
    zarno_websocket_error *error;
};

constexpr const char *kReserved[] = {"Host",
                                     "Upgrade",
                                     "Connection",
                                     "Sec-WebSocket-Key",
                                     "Sec-WebSocket-Version",
                                     "Sec-WebSocket-Protocol",
                                     "Sec-WebSocket-Extensions"};

const char *string_arg(const call &c, uint64_t index) {
    if (index >= c.count || c.args[index].kind != OV_VALUE_STRING) {
        return nullptr;
    }
    const char *data = ov_value_string_data(&c.args[index]);
    return data != nullptr ? data : "";
}

// An INTEGER argument from 0 to `max`; absent arguments keep *value.
bool integer_arg(const call &c, uint64_t index, uint64_t max, uint64_t *value) {
    if (index >= c.count) {
        return true;
    }
    if (c.args[index].kind != OV_VALUE_INTEGER || c.args[index].as.integer < 0 ||
        static_cast<uint64_t>(c.args[index].as.integer) > max) {
        return false;
    }
    *value = static_cast<uint64_t>(c.args[index].as.integer);
    return true;
}

// True when the STRING argument holds a NUL byte, which C texts would silently cut off.
bool holds_nul(const call &c, uint64_t index) {
    return index < c.count && c.args[index].kind == OV_VALUE_STRING &&
           std::strlen(string_arg(c, index)) != ov_value_string_length(&c.args[index]);
}

bool token_char(unsigned char ch) {
    return ov_ascii_is_alnum(ch) || (ch != 0 && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
}

outcome receiver(const call &c) {
    *c.out = ov_value_copy(*c.receiver);
    return outcome::ok;
}

outcome cannot_complete(const call &c) {
    zws_fail(c.error, ZWS_OUT_OF_MEMORY, "cannot complete WEBSOCKET method '%s'", c.name);
    return outcome::failed;
}

outcome flow_limit(const call &c) {
    zws_fail(c.error, ZWS_CONFIG_ERROR,
             "flow-controlled WebSocket configuration exceeds its documented limit");
    return outcome::failed;
}

bool frozen(const call &c) {
    return !zws_configuration_mutable(c.client, c.error);
}

uint64_t find_pair(const zws_pairs &pairs, const char *name, bool fold_case) {
    for (uint64_t i = 0; i < pairs.count; ++i) {
        if (fold_case ? ov_ascii_iequal(pairs.items[i].name, name)
                      : std::strcmp(pairs.items[i].name, name) == 0) {
            return i;
        }
    }
    return pairs.count;
}

// Replaces the value of pair `index`, or appends a new pair when index is the count.
bool store_pair(zws_pairs *pairs, uint64_t index, const char *name, const char *value) {
    char *value_copy = ov_try_strdup(value, "");
    if (value_copy == nullptr) {
        return false;
    }
    if (index < pairs->count) {
        zws_free_secret(pairs->items[index].value);
        pairs->items[index].value = value_copy;
        return true;
    }
    if (pairs->count == pairs->capacity) {
        const uint64_t capacity = pairs->capacity == 0 ? 8 : pairs->capacity * 2;
        zws_pair *grown = static_cast<zws_pair *>(
            std::realloc(pairs->items, static_cast<size_t>(capacity) * sizeof(zws_pair)));
        if (grown == nullptr) {
            zws_free_secret(value_copy);
            return false;
        }
        pairs->items = grown;
        pairs->capacity = capacity;
    }
    char *name_copy = ov_try_strdup(name, "");
    if (name_copy == nullptr) {
        zws_free_secret(value_copy);
        return false;
    }
    pairs->items[pairs->count++] = {name_copy, value_copy};
    return true;
}

bool remove_pair(zws_pairs *pairs, const char *name, bool fold_case) {
    const uint64_t index = find_pair(*pairs, name, fold_case);
    if (index == pairs->count) {
        return false;
    }
    zws_free_secret(pairs->items[index].name);
    zws_free_secret(pairs->items[index].value);
    std::memmove(pairs->items + index, pairs->items + index + 1,
                 static_cast<size_t>(pairs->count - index - 1) * sizeof(zws_pair));
    pairs->count -= 1;
    return true;
}

// Stores a header; false with the error recorded, or unrecorded when memory ran out.
bool set_header(zws_client *client, const char *name, const char *value,
                zarno_websocket_error *error) {
    if (client->flowControlled && name != nullptr && value != nullptr &&
        (std::strlen(name) > ZWS_FLOW_MAX_NAME || std::strlen(value) > ZWS_FLOW_MAX_VALUE)) {
        return zws_fail(error, ZWS_CONFIG_ERROR, "flow-controlled WebSocket header limit exceeded");
    }
    bool valid = name != nullptr && name[0] != '\0' && value != nullptr && zws_field_text_ok(value);
    for (const char *p = name; valid && *p != '\0'; ++p) {
        valid = token_char(static_cast<unsigned char>(*p));
    }
    for (const char *reserved : kReserved) {
        valid = valid && !ov_ascii_iequal(name, reserved);
    }
    if (!valid) {
        return zws_fail(error, ZWS_CONFIG_ERROR, "invalid or reserved WebSocket header '%s'",
                        name != nullptr ? name : "");
    }
    const uint64_t index = find_pair(client->headers, name, true);
    if (index == client->headers.count && client->flowControlled &&
        client->headers.count >= ZWS_FLOW_MAX_PAIRS) {
        return zws_fail(error, ZWS_CONFIG_ERROR, "flow-controlled WebSocket header limit exceeded");
    }
    return store_pair(&client->headers, index, name, value);
}

bool set_query(zws_client *client, const char *name, const char *value) {
    if (name == nullptr || name[0] == '\0' || value == nullptr || !zws_field_text_ok(name) ||
        !zws_field_text_ok(value)) {
        return false;
    }
    const uint64_t index = find_pair(client->queryParameters, name, false);
    if (client->flowControlled &&
        (std::strlen(name) > ZWS_FLOW_MAX_NAME || std::strlen(value) > ZWS_FLOW_MAX_VALUE ||
         (index == client->queryParameters.count &&
          client->queryParameters.count >= ZWS_FLOW_MAX_PAIRS))) {
        return false;
    }
    return store_pair(&client->queryParameters, index, name, value);
}

// A header method's common end: a stored header gives the receiver.
outcome header_result(const call &c, bool stored) {
    if (stored) {
        return receiver(c);
    }
    return outcome::failed;  // recorded, or left empty when memory ran out
}

// ---- configuration ----

// SetUrl and Connect with a URL: stored as written once it parses. Connect refuses the empty
// text that SetUrl takes as "no URL".
outcome store_url(const call &c, bool empty_clears) {
    const char *url = string_arg(c, 0);
    if (url == nullptr) {
        return outcome::incompatible;
    }
    if (frozen(c)) {
        return outcome::failed;
    }
    if (c.client->flowControlled && std::strlen(url) > ZWS_FLOW_MAX_URL) {
        return flow_limit(c);
    }
    if (url[0] != '\0' || !empty_clears) {
        zws_url parsed;
        if (!zws_url_parse(url, &parsed, c.error)) {
            return outcome::failed;
        }
        zws_url_free(&parsed);
    }
    char *copy = ov_try_strdup(url, "");
    if (copy == nullptr) {
        return cannot_complete(c);
    }
    std::free(c.client->url);
    c.client->url = copy;
    return outcome::ok;
}

outcome m_set_url(const call &c) {
    const outcome stored = store_url(c, true);
    return stored == outcome::ok ? receiver(c) : stored;
}

outcome m_set_subprotocols(const call &c) {
    const char *list = string_arg(c, 0);
    if (list == nullptr || !zws_field_text_ok(list)) {
        return outcome::incompatible;
    }
    if (frozen(c)) {
        return outcome::failed;
    }
    if (c.client->flowControlled && std::strlen(list) > ZWS_FLOW_MAX_SUBPROTOCOLS) {
        return flow_limit(c);
    }
    char *copy = ov_try_strdup(list, "");
    if (copy == nullptr) {
        return cannot_complete(c);
    }
    std::free(c.client->subprotocols);
    c.client->subprotocols = copy;
    return receiver(c);
}

outcome m_set_header(const call &c) {
    const char *name = string_arg(c, 0);
    const char *value = string_arg(c, 1);
    if (name == nullptr || value == nullptr) {
        return outcome::incompatible;
    }
    if (frozen(c)) {
        return outcome::failed;
    }
    if (holds_nul(c, 0) || holds_nul(c, 1)) {
        zws_fail(c.error, ZWS_CONFIG_ERROR, "invalid or reserved WebSocket header '%s'", name);
        return outcome::failed;
    }
    return header_result(c, set_header(c.client, name, value, c.error));
}

// RemoveHeader and RemoveQueryParameter; header names match in any letter case.
outcome remove_named(const call &c, zws_pairs *pairs, bool fold_case) {
    const char *name = string_arg(c, 0);
    if (name == nullptr) {
        return outcome::incompatible;
    }
    if (frozen(c)) {
        return outcome::failed;
    }
    *c.out = ov_value_logical(remove_pair(pairs, name, fold_case));
    return outcome::ok;
}

outcome clear_pairs(const call &c, zws_pairs *pairs) {
    if (frozen(c)) {
        return outcome::failed;
    }
    zws_pairs_clear(pairs);
    return receiver(c);
}

outcome m_remove_header(const call &c) {
    return remove_named(c, &c.client->headers, true);
}

outcome m_clear_headers(const call &c) {
    return clear_pairs(c, &c.client->headers);
}

// SetBearerToken, SetApiKey, SetFeedToken: a secret under a header whose name may be given.
outcome token_header(const call &c, const char *default_name, const char *prefix) {
    const char *token = string_arg(c, 0);
    const char *name = c.count > 1 ? string_arg(c, 1) : default_name;
    if (token == nullptr || name == nullptr) {
        return outcome::incompatible;
    }
    if (frozen(c)) {
        return outcome::failed;
    }
    if (prefix[0] != '\0' && c.client->flowControlled &&
        (std::strlen(token) > ZWS_FLOW_MAX_VALUE - 7 || std::strlen(name) > ZWS_FLOW_MAX_NAME)) {
        return flow_limit(c);
    }
    const size_t length = std::strlen(prefix) + std::strlen(token);
    char *value = static_cast<char *>(std::malloc(length + 1));
    if (value == nullptr) {
        return cannot_complete(c);
    }
    std::memcpy(value, prefix, std::strlen(prefix));
    std::memcpy(value + std::strlen(prefix), token, std::strlen(token) + 1);
    const bool stored = set_header(c.client, name, value, c.error);
    zws_free_secret(value);
    return header_result(c, stored);
}

outcome m_set_bearer(const call &c) {
    return token_header(c, "Authorization", "Bearer ");
}

outcome m_set_api_key(const call &c) {
    return token_header(c, "x-api-key", "");
}

outcome m_set_feed_token(const call &c) {
    return token_header(c, "x-feed-token", "");
}

outcome m_set_basic_auth(const call &c) {
    const char *user = string_arg(c, 0);
    const char *password = string_arg(c, 1);
    // A ':' in the user would move the split between user and password at the server.
    if (user == nullptr || password == nullptr || std::strchr(user, ':') != nullptr ||
        !zws_field_text_ok(user) || !zws_field_text_ok(password) ||
        std::strchr(user, '\t') != nullptr || std::strchr(password, '\t') != nullptr) {
        return outcome::incompatible;
    }
    if (frozen(c)) {
        return outcome::failed;
    }
    const size_t user_length = std::strlen(user);
    const size_t password_length = std::strlen(password);
    if (c.client->flowControlled &&
        (user_length > 1530 || password_length > 1530 || user_length + password_length > 1529)) {
        return flow_limit(c);
    }
    char *plain = static_cast<char *>(std::malloc(user_length + password_length + 2));
    if (plain == nullptr) {
        return cannot_complete(c);
    }
    std::memcpy(plain, user, user_length);
    plain[user_length] = ':';
    std::memcpy(plain + user_length + 1, password, password_length + 1);
    char *encoded = nullptr;
    const bool ok = zws_base64(reinterpret_cast<const uint8_t *>(plain),
                               user_length + password_length + 1, &encoded);
    zws_free_secret(plain);
    if (!ok) {
        return cannot_complete(c);
    }
    char *value = static_cast<char *>(std::malloc(std::strlen(encoded) + 7));
    if (value == nullptr) {
        zws_free_secret(encoded);
        return cannot_complete(c);
    }
    std::memcpy(value, "Basic ", 6);
    std::memcpy(value + 6, encoded, std::strlen(encoded) + 1);
    zws_free_secret(encoded);
    const bool stored = set_header(c.client, "Authorization", value, c.error);
    zws_free_secret(value);
    return header_result(c, stored);
}

outcome m_set_cookie(const call &c) {
    const char *cookie = string_arg(c, 0);
    if (cookie == nullptr) {
        return outcome::incompatible;
    }
    if (frozen(c)) {
        return outcome::failed;
    }
    return header_result(c, set_header(c.client, "Cookie", cookie, c.error));
}

outcome m_set_query(const call &c) {
    const char *name = string_arg(c, 0);
    const char *value = string_arg(c, 1);
    if (name == nullptr || value == nullptr) {
        return outcome::incompatible;
    }
    if (frozen(c)) {
        return outcome::failed;
    }
    if (!set_query(c.client, name, value)) {
        return cannot_complete(c);
    }
    return receiver(c);
}

outcome m_remove_query(const call &c) {
    return remove_named(c, &c.client->queryParameters, false);
}

outcome m_clear_query(const call &c) {
    return clear_pairs(c, &c.client->queryParameters);
}

outcome m_set_reconnect(const call &c) {
    if (c.args[0].kind != OV_VALUE_LOGICAL) {
        return outcome::incompatible;
    }
    ov_platform_mutex_lock(c.client->lock);
    uint64_t delay = c.client->reconnectDelay;
    uint64_t attempts = c.client->maxReconnectAttempts;
    ov_platform_mutex_unlock(c.client->lock);
    if (!integer_arg(c, 1, UINT32_MAX, &delay) || !integer_arg(c, 2, UINT32_MAX, &attempts)) {
        return outcome::incompatible;
    }
    ov_platform_mutex_lock(c.client->lock);
    c.client->reconnect = c.args[0].as.logical != 0;
    c.client->reconnectDelay = static_cast<uint32_t>(delay);
    c.client->maxReconnectAttempts = static_cast<uint32_t>(attempts);
    ov_platform_mutex_unlock(c.client->lock);
    return receiver(c);
}

outcome m_snapshot(const call &c) {
    zws_client *k = c.client;
    ov_value map = ov_value_map();
    ov_platform_mutex_lock(k->lock);
    bool ok = zws_map_set(&map, "id", ov_value_string(k->id)) &&
              zws_map_set(&map, "url", ov_value_string(k->url)) &&
              zws_map_set(&map, "state", ov_value_string(zws_state_name(k->state))) &&
              zws_map_set(&map, "connected", ov_value_logical(k->state == ZWS_OPEN)) &&
              zws_map_set(&map, "protocol", ov_value_string(k->protocol)) &&
              zws_map_set(&map, "pendingMessages", zws_count_value(k->eventCount)) &&
              zws_map_set(&map, "pendingSends", zws_count_value(k->pendingSends)) &&
              zws_map_set(&map, "lastError", ov_value_string(k->lastError)) &&
              zws_map_set(&map, "lastMessage",
                          k->flowControlled ? ov_value_string_n(k->lastMessage, k->lastMessageLength)
                                            : ov_value_string(k->lastMessage));
    if (ok && k->flowControlled) {
        ok = zws_map_set(&map, "reliable", ov_value_logical(k->reliable != 0)) &&
             zws_map_set(&map, "receiveBudgetBytes", zws_count_value(k->receiveBudgetBytes)) &&
             zws_map_set(&map, "receiveReservedBytes", zws_count_value(k->receiveReservedBytes)) &&
             zws_map_set(&map, "receiveQueuedBytes", zws_count_value(k->receiveQueuedBytes)) &&
             zws_map_set(&map, "sendBudgetBytes", zws_count_value(k->sendBudgetBytes)) &&
             zws_map_set(&map, "sendBufferedBytes", zws_count_value(k->sendBufferedBytes)) &&
             zws_map_set(&map, "pressureWaits", zws_count_value(k->pressureWaits));
    }
    ov_platform_mutex_unlock(k->lock);
    if (!ok) {
        ov_value_release(&map);
        return cannot_complete(c);
    }
    *c.out = map;
    return outcome::ok;
}

// ---- connecting and closing ----

outcome m_connect(const call &c) {
    if (c.count == 1) {
        const outcome stored = store_url(c, false);
        if (stored != outcome::ok) {
            return stored;
        }
    }
    if (!zws_connect_client(c.client, c.error)) {
        return outcome::failed;
    }
    *c.out = ov_value_logical(1);
    return outcome::ok;
}

outcome m_close(const call &c) {
    uint64_t code = OV_NET_WS_CLOSE_NORMAL;
    uint64_t timeout = 3000;
    const char *reason = "";
    if (!integer_arg(c, 0, 65535, &code) || !integer_arg(c, 2, UINT32_MAX, &timeout)) {
        return outcome::incompatible;
    }
    if (c.count > 1 && (reason = string_arg(c, 1)) == nullptr) {
        return outcome::incompatible;
    }
    if (code == 0) {
        code = OV_NET_WS_CLOSE_NORMAL;
    }
    if (c.count > 2 && timeout == 0) {
        timeout = 2500;
    }
    if (!zws_close_client(c.client, static_cast<uint32_t>(code), reason, timeout, c.error)) {
        return outcome::failed;
    }
    *c.out = ov_value_logical(1);
    return outcome::ok;
}

// ---- sending ----

outcome queued(const call &c, bool ok) {
    if (!ok) {
        return outcome::failed;
    }
    *c.out = ov_value_logical(1);
    return outcome::ok;
}

outcome m_send_text(const call &c) {
    const char *text = string_arg(c, 0);
    if (text == nullptr) {
        return outcome::incompatible;
    }
    const uint64_t length =
        c.client->flowControlled ? ov_value_string_length(&c.args[0]) : std::strlen(text);
    return queued(c, zws_queue_outgoing(c.client, OV_NET_WS_OPCODE_TEXT,
                                        reinterpret_cast<const uint8_t *>(text), length, nullptr,
                                        c.error));
}

outcome m_send_json(const call &c) {
    char *text = nullptr;
    char *message = nullptr;
    if (!ov_json_encode_value(&c.args[0], &text, &message)) {
        zws_fail(c.error, ZWS_INVALID_ARGUMENT, "cannot encode WebSocket JSON message: %s",
                 message != nullptr ? message : "JSON error");
        std::free(message);
        return outcome::failed;
    }
    const bool ok = zws_queue_outgoing(c.client, OV_NET_WS_OPCODE_TEXT,
                                       reinterpret_cast<const uint8_t *>(text), std::strlen(text),
                                       nullptr, c.error);
    std::free(text);
    return queued(c, ok);
}

outcome m_send_binary(const call &c) {
    if (c.args[0].kind != OV_VALUE_ARRAY) {
        return outcome::incompatible;
    }
    return queued(c, zws_queue_outgoing(c.client, OV_NET_WS_OPCODE_BINARY, nullptr,
                                        ov_array_count(&c.args[0]), &c.args[0], c.error));
}

outcome m_ping(const call &c) {
    const char *payload = c.count > 0 ? string_arg(c, 0) : "";
    if (payload == nullptr || std::strlen(payload) > OV_NET_WS_CONTROL_MAX) {
        return outcome::incompatible;
    }
    return queued(c, zws_queue_outgoing(c.client, OV_NET_WS_OPCODE_PING,
                                        reinterpret_cast<const uint8_t *>(payload),
                                        std::strlen(payload), nullptr, c.error));
}

// ---- receiving ----

outcome receive_with(const call &c, int32_t filter, ov_value *event) {
    uint64_t timeout = 0;
    if (!integer_arg(c, 0, UINT32_MAX, &timeout)) {
        return outcome::incompatible;
    }
    return zws_receive_event(c.client, timeout, filter, event, c.error) ? outcome::ok
                                                                        : outcome::failed;
}

outcome m_receive(const call &c) {
    return receive_with(c, -1, c.out);
}

// The "text" of a text event MAP, taken out of it.
ov_value event_text(ov_value *event) {
    ov_value text = ov_value_null();
    const ov_value *entry = ov_map_item_text(event, "text");
    if (entry != nullptr) {
        text = ov_value_copy(*entry);
    }
    ov_value_release(event);
    return text;
}

outcome m_receive_text(const call &c) {
    ov_value event = ov_value_null();
    const outcome result = receive_with(c, ZWS_EVENT_TEXT, &event);
    if (result == outcome::ok && event.kind == OV_VALUE_MAP) {
        *c.out = event_text(&event);
    }
    return result;
}

outcome m_receive_json(const call &c) {
    ov_value event = ov_value_null();
    const outcome result = receive_with(c, ZWS_EVENT_TEXT, &event);
    if (result != outcome::ok || event.kind != OV_VALUE_MAP) {
        return result;
    }
    ov_value text = event_text(&event);
    char *message = nullptr;
    const bool ok = ov_json_decode_value(ov_value_string_data(&text), c.out, &message);
    ov_value_release(&text);
    if (!ok) {
        zws_fail(c.error, ZWS_PROTOCOL_ERROR, "WebSocket text message is not valid JSON: %s",
                 message != nullptr ? message : "JSON error");
        std::free(message);
        return outcome::failed;
    }
    return outcome::ok;
}

outcome m_wait(const call &c) {
    uint64_t timeout = 0;
    if (!integer_arg(c, 0, UINT32_MAX, &timeout)) {
        return outcome::incompatible;
    }
    *c.out = ov_value_logical(zws_wait_events(c.client, timeout));
    return outcome::ok;
}

outcome m_drain(const call &c) {
    uint64_t max = UINT64_MAX;
    if (!integer_arg(c, 0, INT64_MAX, &max)) {
        return outcome::incompatible;
    }
    ov_value list = ov_value_array();
    for (uint64_t taken = 0; taken < max; ++taken) {
        ov_value event = ov_value_null();
        if (!zws_receive_event(c.client, 0, -1, &event, c.error)) {
            ov_value_release(&list);
            return outcome::failed;
        }
        if (event.kind == OV_VALUE_NULL) {
            break;
        }
        if (!ov_array_append(&list, event)) {
            ov_value_release(&list);
            return cannot_complete(c);
        }
    }
    *c.out = list;
    return outcome::ok;
}

outcome m_clear_messages(const call &c) {
    ov_platform_mutex_lock(c.client->lock);
    zws_events_clear_locked(c.client);
    ov_platform_condition_broadcast(c.client->signal);
    ov_platform_mutex_unlock(c.client->lock);
    return receiver(c);
}

struct method_row {
    const char *name;
    uint8_t min;
    uint8_t max;
    outcome (*run)(const call &);
};

constexpr method_row kMethods[] = {
    {"SetUrl", 1, 1, m_set_url},
    {"SetProtocols", 1, 1, m_set_subprotocols},
    {"SetSubprotocols", 1, 1, m_set_subprotocols},
    {"SetHeader", 2, 2, m_set_header},
    {"RemoveHeader", 1, 1, m_remove_header},
    {"ClearHeaders", 0, 0, m_clear_headers},
    {"SetBearerToken", 1, 2, m_set_bearer},
    {"SetApiKey", 1, 2, m_set_api_key},
    {"SetFeedToken", 1, 2, m_set_feed_token},
    {"SetBasicAuth", 2, 2, m_set_basic_auth},
    {"SetCookie", 1, 1, m_set_cookie},
    {"SetQueryParameter", 2, 2, m_set_query},
    {"AddQueryParameter", 2, 2, m_set_query},
    {"RemoveQueryParameter", 1, 1, m_remove_query},
    {"ClearQueryParameters", 0, 0, m_clear_query},
    {"SetReconnect", 1, 3, m_set_reconnect},
    {"Snapshot", 0, 0, m_snapshot},
    {"Connect", 0, 1, m_connect},
    {"Close", 0, 3, m_close},
    {"Disconnect", 0, 3, m_close},
    {"SendText", 1, 1, m_send_text},
    {"SendJSON", 1, 1, m_send_json},
    {"SendBinary", 1, 1, m_send_binary},
    {"Ping", 0, 1, m_ping},
    {"Receive", 0, 1, m_receive},
    {"Poll", 0, 1, m_receive},
    {"ReceiveText", 0, 1, m_receive_text},
    {"ReceiveJSON", 0, 1, m_receive_json},
    {"Wait", 0, 1, m_wait},
    {"Drain", 0, 1, m_drain},
    {"ClearMessages", 0, 0, m_clear_messages},
};

}  // namespace

bool zws_configuration_mutable(zws_client *client, zarno_websocket_error *error) {
    ov_platform_mutex_lock(client->lock);
    const bool mutable_now = client->state == ZWS_CLOSED || client->state == ZWS_FAULTED;
    ov_platform_mutex_unlock(client->lock);
    if (!mutable_now) {
        return zws_fail(error, ZWS_CONFIG_ERROR,
                        "WebSocket connection settings cannot be changed while it is active");
    }
    return true;
}

bool zarno_websocket_invoke(ov_execution_context *, const ov_value *value, const char *name,
                            const ov_value *arguments, uint64_t count, ov_value *out,
                            zarno_websocket_error *error) {
    if (out != nullptr) {
        *out = ov_value_null();
    }
    zws_client *client = zws_client_of(value);
    if (client == nullptr || name == nullptr || out == nullptr ||
        (count != 0 && arguments == nullptr)) {
        return zws_fail(error, ZWS_INVALID_ARGUMENT, "invalid WEBSOCKET method invocation");
    }
    for (const method_row &row : kMethods) {
        if (!ov_ascii_iequal(name, row.name)) {
            continue;
        }
        const call c{client, value, row.name, arguments, count, out, error};
        outcome result = count < row.min || count > row.max ? outcome::incompatible : row.run(c);
        if (result == outcome::incompatible &&
            (error == nullptr || error->size != sizeof *error || error->status == ZWS_OK)) {
            zws_fail(error, ZWS_INVALID_ARGUMENT,
                     "WEBSOCKET method '%s' received incompatible arguments", row.name);
        }
        if (result != outcome::ok) {
            ov_value_release(out);
            return false;
        }
        return true;
    }
    return zws_fail(error, ZWS_INVALID_ARGUMENT, "WEBSOCKET has no method '%s'", name);
}
