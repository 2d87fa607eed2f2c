// The server against node ws clients: the full exchange both ways with a subprotocol,
// fragments, close codes from each side, 64 busy slots with a 65th client waiting in the
// backlog, and clients told "server stopped" when the server is closed or collected.
#include <map>

#include "network/ws_server/ws_fixture.h"

namespace {

using zt::integer;
using zt::text;

std::string url(uint16_t port) {
    return "ws://127.0.0.1:" + std::to_string(port) + "/relay";
}

class WsServerNodeTest : public WsServerTest {
protected:
    // The runtime is entered before the skip: TearDown runs for a skipped test too.
    void SetUp() override {
        WsServerTest::SetUp();
        if (!zt::node_ws_available()) {
            GTEST_SKIP() << "node and tests/network/peers/node_modules/ws are not installed";
        }
    }

    // The server with the longest handshake time-out: no test here measures it, and a loaded
    // machine can take longer than the default between a client's connect and its WSAUTHORIZE.
    zt::ws_result start(std::vector<std::pair<std::string, ov_value>> options) {
        options.emplace_back("HandshakeTimeoutMs", integer(30000));
        return WsServerTest::start(std::move(options));
    }
};

TEST_F(WsServerNodeTest, ExchangesTextAndBinaryBothWays) {
    ASSERT_TRUE(start({}).ok);
    zt::node_peer peer("{\"url\":\"" + url(port()) +
                       "\",\"protocols\":[\"chat\",\"v2.chat\"],\"steps\":[{\"text\":\"hello\"},"
                       "{\"binary\":[1,2,255]},{\"fragments\":[\"a\",\"b\",\"c\"]},{\"await\":2},"
                       "{\"close\":[1000,\"done\"]}]}");
    const ov_value *request = next_of("request", kArrivalMs);
    ASSERT_NE(request, nullptr);
    const ov_value *headers = ov_map_get_text(request, "Headers");
    EXPECT_EQ(member_text(headers, "sec-websocket-protocol"), "chat,v2.chat");
    EXPECT_EQ(member_text(headers, "sec-websocket-version"), "13");
    const int64_t id = member_integer(request, "ConnectionId");
    ASSERT_TRUE(
        on("WSAUTHORIZE", {integer(id), text("node"), integer(in_ms(60000)), text("v2.chat")}).ok);
    EXPECT_NE(peer.line_with("\"protocol\":\"v2.chat\"", 5000), "");
    ASSERT_NE(next_of("connected"), nullptr);
    EXPECT_EQ(member_text(next_of("text"), "Data"), "hello");
    const ov_value *binary = next();
    EXPECT_EQ(member_text(binary, "Event"), "binary");
    EXPECT_EQ(member_integer(binary, "Size"), 3);
    const ov_value *joined = next();
    EXPECT_EQ(member_text(joined, "Data"), "abc");

    ASSERT_TRUE(on("WSSENDTEXT", {integer(id), text("hi")}).ok);
    ov_value bytes = ov_value_array();
    ASSERT_TRUE(ov_array_append(&bytes, integer(9)));
    ASSERT_TRUE(on("WSSEND", {integer(id), bytes}).ok);
    EXPECT_NE(peer.line_with("\"text\":\"hi\"", 5000), "");
    EXPECT_NE(peer.line_with("\"binary\":[9]", 5000), "");

    const ov_value *closed = next_of("closed");
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(member_integer(closed, "Code"), 1000);
    EXPECT_EQ(member_text(closed, "Reason"), "done");
    EXPECT_TRUE(member_logical(closed, "Clean"));
    EXPECT_NE(peer.line_with("\"event\":\"close\",\"code\":1000", 5000), "");
    EXPECT_EQ(info_integer("BufferedBytes"), 54376);
}

TEST_F(WsServerNodeTest, ApplicationCloseCodeReachesTheClient) {
    ASSERT_TRUE(start({}).ok);
    zt::node_peer peer("{\"url\":\"" + url(port()) + "\"}");
    const int64_t id = authorize_next("node");
    ASSERT_GT(id, 0);
    ASSERT_NE(next_of("connected", 5000), nullptr);
    ASSERT_TRUE(on("WSCLOSE", {integer(id), integer(4001), text("go away")}).ok);
    EXPECT_NE(peer.line_with("\"code\":4001,\"reason\":\"go away\"", 5000), "");
    const ov_value *error = next_of("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(member_integer(error, "Code"), 4001);
    const ov_value *closed = next();
    EXPECT_EQ(member_text(closed, "Event"), "closed");
    EXPECT_TRUE(member_logical(closed, "Clean"));
}

// Five texts and a close from the application, twenty times over (one client after the other):
// each client reads the five texts, in order, and then the close; nothing is counted as dropped.
TEST_F(WsServerNodeTest, CloseWritesTheQueuedMessagesFirst) {
    ASSERT_TRUE(start({}).ok);
    constexpr int kRounds = 20;
    zt::node_peer peer("{\"url\":\"" + url(port()) + "\",\"clients\":" +
                       std::to_string(kRounds) + ",\"sequential\":true}");
    std::map<int, std::string> heard;  // by client: each text it read, then "close"
    int closed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int64_t id = authorize_next("node", 60000);
        ASSERT_GT(id, 0) << "round " << round;
        ASSERT_NE(next_of("connected", 5000), nullptr) << "round " << round;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(on("WSSENDTEXT", {integer(id), text("m" + std::to_string(i))}).ok);
        }
        ASSERT_TRUE(on("WSCLOSE", {integer(id), integer(1000), text("bye")}).ok);
        const ov_value *ended = next_of("closed", 5000);
        ASSERT_NE(ended, nullptr) << "round " << round;
        EXPECT_TRUE(member_logical(ended, "Clean")) << "round " << round;
        ++closed;
    }
    for (std::string line = peer.line(5000); !line.empty(); line = peer.line(5000)) {
        const size_t client = line.find("\"client\":");
        if (client == std::string::npos) {
            continue;
        }
        std::string &story = heard[std::stoi(line.substr(client + 9))];
        const size_t at = line.find("\"text\":\"");
        if (line.find("\"event\":\"message\"") != std::string::npos && at != std::string::npos) {
            story += line.substr(at + 8, line.find('"', at + 8) - at - 8) + " ";
        } else if (line.find("\"event\":\"close\"") != std::string::npos) {
            const bool bye = line.find("\"code\":1000,\"reason\":\"bye\"") != std::string::npos;
            story += bye ? "close" : line;
        }
    }
    int delivered = 0;
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(heard[round], "m0 m1 m2 m3 m4 close") << "round " << round;
        delivered += heard[round] == "m0 m1 m2 m3 m4 close" ? 1 : 0;
    }
    EXPECT_EQ(delivered, kRounds);
    EXPECT_EQ(closed, kRounds);
    EXPECT_EQ(peer.wait(5000), 0);
    EXPECT_EQ(info_integer("QueuedMessages"), 5 * kRounds);
    EXPECT_EQ(info_integer("DroppedMessages"), 0);
}

TEST_F(WsServerNodeTest, SixtyFifthClientWaitsForAFreeSlot) {
    ASSERT_TRUE(start({{"MaxConnections", integer(64)}}).ok);
    zt::node_peer peer("{\"url\":\"" + url(port()) +
                       "\",\"clients\":65,\"steps\":[{\"text\":\"hello %i\"},{\"await\":1},"
                       "{\"close\":[1000,\"\"]}]}");
    std::vector<int64_t> held;
    while (held.size() < 64) {
        const ov_value *request = next_of("request", kArrivalMs);
        ASSERT_NE(request, nullptr) << held.size();
        held.push_back(member_integer(request, "ConnectionId"));
    }
    EXPECT_EQ(next_of("request", 300), nullptr);
    EXPECT_EQ(info_integer("Connections"), 64);
    for (int64_t id : held) {
        ASSERT_TRUE(on("WSAUTHORIZE", {integer(id), text("many"), integer(in_ms(60000))}).ok);
    }
    // Echo every message; the 65th request comes once a slot is free.
    int closed = 0;
    int echoed = 0;
    bool authorized_late = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (closed < 65 && std::chrono::steady_clock::now() < end) {
        const ov_value *event = next(1000);
        if (event->kind != OV_VALUE_MAP) {
            continue;
        }
        const std::string kind = member_text(event, "Event");
        const int64_t id = member_integer(event, "ConnectionId");
        if (kind == "request") {
            ASSERT_TRUE(on("WSAUTHORIZE", {integer(id), text("late"), integer(in_ms(60000))}).ok);
            authorized_late = true;
        } else if (kind == "text") {
            ASSERT_TRUE(on("WSSENDTEXT", {integer(id), text(member_text(event, "Data"))}).ok);
            ++echoed;
        } else if (kind == "closed") {
            EXPECT_TRUE(member_logical(event, "Clean"));
            ++closed;
        }
    }
    EXPECT_TRUE(authorized_late);
    EXPECT_EQ(echoed, 65);
    EXPECT_EQ(closed, 65);
    EXPECT_EQ(peer.wait(10000), 0);
    EXPECT_EQ(info_integer("BufferedBytes"), 64 * 1648 + 1640);
}

// A 4 MiB message in 65,536 fragments of 64 bytes, with the ping settings left as they are:
// the server takes whole frames at the pace they arrive, and the echo comes back well inside
// the pong time-out (which, read a few frames a pass, it once missed).
TEST_F(WsServerNodeTest, MessageOfManySmallFragmentsIsEchoed) {
    ASSERT_TRUE(start({{"MaxMessageBytes", integer(4194304)},
                       {"MaxConnectionBytes", integer(12582912)},
                       {"MaxBufferedBytes", integer(16777216)}})
                    .ok);
    zt::node_peer peer("{\"url\":\"" + url(port()) +
                       "\",\"steps\":[{\"fragmented\":65536,\"size\":64},{\"await\":1},"
                       "{\"close\":[1000,\"\"]}]}");
    const int64_t id = authorize_next("node");
    ASSERT_GT(id, 0);
    ASSERT_NE(next_of("connected", 5000), nullptr);
    const ov_value *message = next_of("text", 20000);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(member_integer(message, "Size"), 4194304);
    ASSERT_TRUE(on("WSSENDTEXT", {integer(id), text(member_text(message, "Data"))}).ok);
    EXPECT_NE(peer.line_with("\"size\":4194304,\"same\":true", 20000), "");
    const ov_value *closed = next_of("closed", 5000);
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(member_integer(closed, "Code"), 1000);
    EXPECT_EQ(info_integer("BufferedBytes"), 32 * 1648 + 1640);
}

TEST_F(WsServerNodeTest, ClientsHearServerStoppedWhenTheServerGoes) {
    for (const bool collect : {false, true}) {
        ASSERT_TRUE(start({}).ok);
        zt::node_peer peer("{\"url\":\"" + url(port()) + "\"}");
        ASSERT_GT(authorize_next("node"), 0);
        ASSERT_NE(next_of("connected", 5000), nullptr);
        if (collect) {
            ov_value_release(&server_);
        } else {
            ASSERT_TRUE(on("WSCLOSE", {}).ok);
        }
        EXPECT_NE(peer.line_with("\"code\":1001,\"reason\":\"server stopped\"", 5000), "")
            << (collect ? "collected" : "closed");
    }
}

}  // namespace
