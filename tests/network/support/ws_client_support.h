// Helpers of the WebSocket client's tests: a fixture that makes clients and calls their methods
// with the outcome taken from the error record, and the node ws peer on a loopback port.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "network/support/scripted_server.h"
#include "network/websocket/websocket.h"
#include "network/websocket/ws_internal.h"
#include "runtime/support/entered_runtime.h"

namespace zt {

// The value is borrowed: there is no destructor here, and the fixture releases it in TearDown.
// Outcomes can therefore be copied freely but must not be used after the test.
struct ws_outcome {
    bool ok = false;
    uint32_t status = 0;
    std::string code;
    std::string message;
    ov_value value = ov_value_null();
};

// Copies the code and message into strings first, because freeing the error record ends the life
// of its text.
inline ws_outcome ws_taken(bool ok, zarno_websocket_error *error, ov_value value) {
    ws_outcome result{ok, error->status, error->code,
                      error->message != nullptr ? error->message : "", value};
    zarno_websocket_error_free(error);
    return result;
}

// Each value that comes back from a call goes through keep(), so tests can pass clients, events
// and results around without releasing them. They all stay alive until TearDown, even when a test
// ends early on a failed assertion.
class WebSocketClient : public EnteredRuntime {
protected:
    // The values were made through the runtime's context_, so they are released before the base
    // class takes the runtime down.
    void TearDown() override {
        for (ov_value &value : values_) {
            ov_value_release(&value);
        }
        values_.clear();
        EnteredRuntime::TearDown();
    }

    // A client from a specification with id "ws" and the URL; `adjust` changes other fields.
    template <typename Adjust>
    ws_outcome create(const char *url, Adjust adjust) {
        zarno_websocket_spec spec;
        zarno_websocket_spec_init(&spec);
        spec.id = "ws";
        spec.url = url;
        // Runs after the defaults are set, so a test can replace any field, including the id and
        // the URL. Text it puts in must live until the create call below returns.
        adjust(spec);
        zarno_websocket_error error;
        zarno_websocket_error_init(&error);
        ov_value value = zarno_websocket_create(context_, &spec, &error);
        keep(value);
        // Creation reports failure through a NULL value, so success is derived from the kind.
        return ws_taken(value.kind != OV_VALUE_NULL, &error, value);
    }
    ws_outcome create(const char *url) {
        return create(url, [](zarno_websocket_spec &) {});
    }
    // A client that must be made.
    template <typename Adjust>
    ov_value client(const std::string &url, Adjust adjust) {
        ws_outcome made = create(url.c_str(), adjust);
        // A failed expectation does not stop the test, because a function that returns a value
        // cannot use the ASSERT macros; the caller then goes on with a NULL value.
        EXPECT_TRUE(made.ok) << made.message;
        return made.value;
    }
    ov_value client(const std::string &url = "") {
        return client(url, [](zarno_websocket_spec &) {});
    }

    // Calls a method; the result is kept and released at the end of the test.
    ws_outcome call(ov_value websocket, const char *method, std::vector<ov_value> args = {}) {
        zarno_websocket_error error;
        zarno_websocket_error_init(&error);
        ov_value out = ov_value_null();
        const bool ok = zarno_websocket_invoke(context_, &websocket, method, args.data(),
                                               args.size(), &out, &error);
        // The arguments are used up here on success and on failure, so a caller must not pass a
        // value it still needs. The websocket itself is not released.
        for (ov_value &arg : args) {
            ov_value_release(&arg);
        }
        keep(out);
        return ws_taken(ok, &error, out);
    }
    ws_outcome member(ov_value websocket, const char *name) {
        zarno_websocket_error error;
        zarno_websocket_error_init(&error);
        ov_value out = ov_value_null();
        const bool ok = zarno_websocket_get_member(&websocket, name, &out, &error);
        keep(out);
        return ws_taken(ok, &error, out);
    }
    std::string text_member(ov_value websocket, const char *name) {
        ws_outcome read = member(websocket, name);
        return text_of(read.value);
    }
    int64_t integer_member(ov_value websocket, const char *name) {
        ws_outcome read = member(websocket, name);
        // -1 also stands for a failed read or a value of another kind, so it cannot be told from a
        // member that really is -1.
        return read.value.kind == OV_VALUE_INTEGER ? read.value.as.integer : -1;
    }
    static std::string text_of(const ov_value &value) {
        const char *data = ov_value_string_data(&value);
        // The marker keeps a value without string data apart from an empty string, which gives "".
        return data != nullptr ? std::string(data, ov_value_string_length(&value)) : "<none>";
    }
    static std::string map_text(const ov_value &map, const char *key) {
        ov_value *entry = ov_map_get_text(&map, key);
        return entry != nullptr ? text_of(*entry) : "<absent>";
    }
    static int64_t map_integer(const ov_value &map, const char *key) {
        ov_value *entry = ov_map_get_text(&map, key);
        return entry != nullptr && entry->kind == OV_VALUE_INTEGER ? entry->as.integer : -1;
    }
    static zws_client *record(ov_value websocket) { return zws_client_of(&websocket); }

    // Receives the next event MAP within `ms`; NULL value when none came.
    ov_value next_event(ov_value websocket, int64_t ms = 5000) {
        return call(websocket, "Receive", {ov_value_integer(ms)}).value;
    }
    // Skips events until one of `type` arrives within `ms`.
    ov_value event_of(ov_value websocket, const std::string &type, int64_t ms = 5000) {
        // The limit applies to each wait, not to the whole search: with 5000 ms and two other
        // events first, it may take up to 15000 ms. A result that is not a MAP ends the search and
        // is returned, so callers check the kind. Skipped events are gone from the queue.
        for (;;) {
            ov_value event = next_event(websocket, ms);
            if (event.kind != OV_VALUE_MAP || map_text(event, "type") == type) {
                return event;
            }
        }
    }

    void keep(ov_value value) {
        // Values of other kinds hold nothing on the heap and need no release.
        if (ov_value_kind_is_heap(value.kind)) {
            values_.push_back(value);
        }
    }

    std::vector<ov_value> values_;
};

inline ov_value text_arg(const std::string &text) {
    return ov_value_string_n(text.data(), text.size());
}

// The node ws server of tests/network/peers/ws_peer.mjs, plain or TLS.
class ws_node_peer {
public:
    explicit ws_node_peer(std::vector<std::string> options = {})
        : process_(argv(std::move(options)), "ready ") {
        if (process_.ready()) {
            // The first six characters are "ready ", so "ready 40123" gives port 40123. The script
            // must print the number straight after that word, at the start of the line.
            port_ = static_cast<uint16_t>(std::stoi(process_.ready_line().substr(6)));
        }
    }
    // The port stays 0 when node or the script did not start in time, so tests can check this
    // before connecting.
    bool ready() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string url(const std::string &path = "/", bool secure = false,
                    const std::string &host = "127.0.0.1") const {
        // The secure flag changes only the scheme; the peer must have been started with options
        // that make it speak TLS.
        return std::string(secure ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + path;
    }

private:
    // Static because it runs while process_ is being built, before the object is complete.
    static std::vector<std::string> argv(std::vector<std::string> options) {
        std::vector<std::string> all = {"node",
                                        std::string(ZARNO_TEST_DATA) + "/../network/peers/ws_peer.mjs"};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }
    child_process process_;
    uint16_t port_ = 0;
};

}  // namespace zt
