// A test runtime holding one WebSocket server value, with the built-ins called the way the
// interpreter calls them and events read back as plain members.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "network/support/ws_peers.h"
#include "network/ws_server/ws_server.h"
#include "runtime/platform/platform.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/value.h"

namespace zt {

inline ov_value text(const std::string &bytes) {
    return ov_value_string_n(bytes.data(), bytes.size());
}

inline ov_value integer(int64_t value) {
    return ov_value_integer(value);
}

struct ws_result {
    bool ok = false;
    std::string code;
    std::string message;
    ov_value value = ov_value_null();
};

}  // namespace zt

class WsServerTest : public EnteredRuntime {
protected:
    void TearDown() override {
        for (ov_value &event : events_) {
            ov_value_release(&event);
        }
        ov_value_release(&server_);
        EnteredRuntime::TearDown();
    }

    static void release(std::vector<ov_value> &values) {
        for (ov_value &value : values) {
            ov_value_release(&value);
        }
        values.clear();
    }

    // Calls a built-in; the arguments are released afterwards. The result value is kept by
    // the caller (release it) unless `keep` is false.
    zt::ws_result call(const char *name, std::vector<ov_value> arguments, bool keep = false) {
        zt::ws_result result;
        zarno_builtin_error pair{nullptr, nullptr};
        result.ok = zarno_ws_server_builtin_invoke(context_, name, arguments.data(),
                                                   arguments.size(), &result.value, &pair);
        result.code = pair.code != nullptr ? pair.code : "";
        result.message = pair.message != nullptr ? pair.message : "";
        release(arguments);
        if (!keep) {
            ov_value_release(&result.value);
        }
        return result;
    }

    // A call on the fixture's server: the server is passed first.
    zt::ws_result on(const char *name, std::vector<ov_value> rest, bool keep = false) {
        rest.insert(rest.begin(), ov_value_copy(server_));
        return call(name, std::move(rest), keep);
    }

    // Starts the fixture's server with these options; false with the failure kept.
    zt::ws_result start(std::vector<std::pair<std::string, ov_value>> options) {
        ov_value map = ov_value_map();
        for (auto &[key, value] : options) {
            EXPECT_TRUE(ov_map_set_text(&map, key.c_str(), value));
        }
        zt::ws_result result = call("WSSERVER", {map}, true);
        if (result.ok) {
            ov_value_release(&server_);
            server_ = result.value;
            result.value = ov_value_null();
        }
        return result;
    }

    int64_t info_integer(const char *key) {
        zt::ws_result info = on("WSINFO", {}, true);
        EXPECT_TRUE(info.ok) << info.message;
        const ov_value *member = ov_map_get_text(&info.value, key);
        const int64_t value = member != nullptr ? member->as.integer : -1;
        ov_value_release(&info.value);
        return value;
    }

    uint16_t port() { return static_cast<uint16_t>(info_integer("Port")); }

    // The next event within the time-out; the MAP is kept by the fixture (NULL value when
    // none came).
    const ov_value *next(int timeout_ms = 3000) {
        zt::ws_result result = on("WSNEXT", {zt::integer(timeout_ms)}, true);
        EXPECT_TRUE(result.ok) << result.message;
        events_.push_back(result.value);
        return &events_.back();
    }

    // The next event of this kind, skipping others; NULL when none came in time.
    const ov_value *next_of(const std::string &kind, int timeout_ms = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            const ov_value *event = next(100);
            if (event->kind == OV_VALUE_MAP && member_text(event, "Event") == kind) {
                return event;
            }
        }
        return nullptr;
    }

    static std::string member_text(const ov_value *map, const char *key) {
        const ov_value *member = ov_map_get_text(map, key);
        if (member == nullptr || member->kind != OV_VALUE_STRING) {
            return "<none>";
        }
        return std::string(ov_value_string_data(member), ov_value_string_length(member));
    }

    static int64_t member_integer(const ov_value *map, const char *key) {
        const ov_value *member = ov_map_get_text(map, key);
        return member != nullptr && member->kind == OV_VALUE_INTEGER ? member->as.integer : -1;
    }

    static bool member_logical(const ov_value *map, const char *key) {
        const ov_value *member = ov_map_get_text(map, key);
        return member != nullptr && member->kind == OV_VALUE_LOGICAL && (member->as.logical & 0xFF);
    }

    static int64_t in_ms(int64_t ms) {
        return static_cast<int64_t>(ov_platform_wall_time_ms()) + ms;
    }

    // How long a test waits for a client it started to connect: a bound no test measures, which
    // a client process that starts slowly on a loaded machine must not reach.
    static constexpr int kArrivalMs = 60000;

    // Lets the connection of the next request event in; its id, or -1.
    int64_t authorize_next(const char *identity = "alice", int64_t lifetime_ms = 60000) {
        const ov_value *request = next_of("request", kArrivalMs);
        if (request == nullptr) {
            return -1;
        }
        const int64_t id = member_integer(request, "ConnectionId");
        zt::ws_result granted =
            on("WSAUTHORIZE", {zt::integer(id), zt::text(identity), zt::integer(in_ms(lifetime_ms))});
        EXPECT_TRUE(granted.ok) << granted.message;
        return id;
    }

    // A raw client upgraded and open (its connected event taken); the id in *id.
    void open_raw(zt::raw_client &client, int64_t *id, const char *identity = "alice") {
        ASSERT_TRUE(client.connected());
        client.send(zt::ws_upgrade_request());
        *id = authorize_next(identity);
        ASSERT_GT(*id, 0);
        const std::string head = client.read_head(3000);
        ASSERT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
        ASSERT_NE(next_of("connected"), nullptr);
    }

    ov_value server_ = ov_value_null();
    std::deque<ov_value> events_;
};
